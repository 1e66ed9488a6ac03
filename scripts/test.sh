#!/usr/bin/env bash
# Installs what is missing, builds with tests and runs them in four stages:
#   1. the whole suite in a normal build;
#   2. the whole suite again under AddressSanitizer + UndefinedBehaviorSanitizer
#      (skip with TRELVO_TEST_SANITIZE=0);
#   3. the multi-threaded tests under ThreadSanitizer (skip with TRELVO_TEST_TSAN=0);
#   4. the client libraries built for Windows with MinGW-w64 and a smoke client
#      run under wine against ksxsim (skip with TRELVO_TEST_WINDOWS=0).
# Prints the time each stage took.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${TRELVO_TEST_BUILD:-$root/build-test}"
bash "$root/scripts/install-deps.sh"
export QT_QPA_PLATFORM=offscreen

timings=()
stage_start=0
begin() {
  echo "== $1 =="
  stage_start=$SECONDS
}
end() {
  timings+=("$(printf '%-40s %4d s' "$1" $((SECONDS - stage_start)))")
}
report() {
  echo "== stage times =="
  printf '%s\n' "${timings[@]}"
}
trap report EXIT

begin "normal build and the whole suite"
bash "$root/scripts/build.sh" "$build" -DTRELVO_BUILD_TESTS=ON -DTRELVO_WERROR=ON -DTRELVO_TEST_HOOK=ON
(cd "$build" && ctest --output-on-failure -j2 --timeout 900)
end "1 normal"

if [ "${TRELVO_TEST_SANITIZE:-1}" != "0" ]; then
  begin "the whole suite again under AddressSanitizer + UndefinedBehaviorSanitizer"
  bash "$root/scripts/build.sh" "$build-asan" -DTRELVO_BUILD_TESTS=ON \
    -DTRELVO_WERROR=ON -DTRELVO_TEST_HOOK=ON -DTRELVO_SANITIZE=ON -DTRELVO_BUILD_BENCHMARKS=OFF
  (cd "$build-asan" && ctest --output-on-failure -j2 --timeout 900)
  end "2 AddressSanitizer"
fi

if [ "${TRELVO_TEST_TSAN:-1}" != "0" ]; then
  begin "the multi-threaded tests under ThreadSanitizer"
  # The channel panel, the receiver and the stream, the engine's threads, and
  # the client libraries called from several threads.
  tsan_tests=(tst_ksxachannels tst_ksxachannelsstress tst_ksxa_receiver tst_ksxa_stream
              tst_enginethreads tst_hwapi_service)
  cmake -S "$root" -B "$build-tsan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTRELVO_BUILD_TESTS=ON \
    -DTRELVO_WERROR=ON -DTRELVO_TEST_HOOK=ON -DTRELVO_TSAN=ON -DTRELVO_BUILD_BENCHMARKS=OFF >/dev/null
  cmake --build "$build-tsan" -j"$(nproc)" --target ksxsim "${tsan_tests[@]}"
  regex="^($(IFS='|'; echo "${tsan_tests[*]}"))\$"
  # ThreadSanitizer needs its fixed memory layout: run without address-space
  # randomisation where the kernel's randomisation is too wide for it.
  (cd "$build-tsan" && setarch "$(uname -m)" -R ctest --output-on-failure -j2 --timeout 900 -R "$regex")
  end "3 ThreadSanitizer"
fi

if [ "${TRELVO_TEST_WINDOWS:-1}" != "0" ]; then
  begin "Windows client libraries under wine"
  TRELVO_WIN_BUILD="$build-win" bash "$root/scripts/test-windows.sh" "$build/bin/ksxsim"
  end "4 Windows clients"
fi
