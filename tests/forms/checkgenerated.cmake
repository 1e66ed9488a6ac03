# Regenerates a form with its generator script and compares it with the
# committed file. Called by ctest as
#   cmake -DPYTHON=<python3> -DSCRIPT=<generator> -DCOMMITTED=<form> -DOUTPUT=<scratch file> -P checkgenerated.cmake
foreach(var PYTHON SCRIPT COMMITTED OUTPUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "checkgenerated: ${var} is not set")
  endif()
endforeach()

file(REMOVE "${OUTPUT}")
execute_process(COMMAND "${PYTHON}" "${SCRIPT}" "${OUTPUT}" RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "checkgenerated: ${SCRIPT} failed (${result})")
endif()
if(NOT EXISTS "${OUTPUT}")
  message(FATAL_ERROR "checkgenerated: ${SCRIPT} wrote no ${OUTPUT}")
endif()

execute_process(COMMAND "${CMAKE_COMMAND}" -E compare_files "${COMMITTED}" "${OUTPUT}"
                RESULT_VARIABLE differs)
if(differs)
  find_program(DIFF diff)
  if(DIFF)
    execute_process(COMMAND "${DIFF}" -u "${COMMITTED}" "${OUTPUT}")
  endif()
  message(FATAL_ERROR "${COMMITTED} differs from what ${SCRIPT} writes: "
                      "edit the script, run it, and commit both")
endif()
