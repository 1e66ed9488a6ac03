# Debian package of the program and the simulated crate service:
#   cmake -S . -B build-package -DCMAKE_BUILD_TYPE=Release -DTRELVO_BUILD_TESTS=OFF
#   cmake --build build-package && (cd build-package && cpack -G DEB)
# The dependencies come from dpkg-shlibdeps on the installed binaries, plus the
# packages the program loads at run time that no linker sees.

set(CPACK_PACKAGE_NAME "trelvo")
set(CPACK_PACKAGE_VENDOR "TARKEL")
set(CPACK_PACKAGE_CONTACT "TARKEL bench software <bench@tarkel.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Bench program for the KSXA 32-channel ADC module")
set(CPACK_PACKAGE_DESCRIPTION
    "trelvo drives one KSXA ADC module in a KSX crate through the crate service and shows, per channel, the DC value or the AC RMS and frequency. The package also holds ksxsim, a simulated crate service with a default scenario, for rehearsing without hardware.")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_INSTALL_DIRECTORY "trelvo")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR "DEB")

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "science")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Listed by hand: Qt's Russian translations are loaded at start-up and no
# linker sees them; Qwt draws the channel window's plots (dpkg-shlibdeps also
# finds it once linked). The xcb platform plugin comes with libqt5gui5.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qttranslations5-l10n, libqwt-qt5-6")

# Test builds carry a remote control for the end-to-end tests and sanitizer
# builds need their runtime: neither may end up on an operator's machine.
# cpack reads CPackConfig.cmake, so in such a build it stops with this message.
if(TRELVO_TEST_HOOK OR TRELVO_SANITIZE)
  file(WRITE "${CMAKE_BINARY_DIR}/CPackConfig.cmake"
       "message(FATAL_ERROR \"This build has TRELVO_TEST_HOOK or TRELVO_SANITIZE on and must not be packaged: \"
  \"package from a plain build (scripts/test-package.sh shows how).\")\n")
  file(REMOVE "${CMAKE_BINARY_DIR}/CPackSourceConfig.cmake")
else()
  include(CPack)
endif()
