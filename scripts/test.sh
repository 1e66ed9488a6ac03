#!/usr/bin/env bash
# Installs what is missing, builds with tests and runs them in five stages:
#   1. the whole suite in a normal build;
#   2. the whole suite again under AddressSanitizer + UndefinedBehaviorSanitizer
#      (skip with TRELVO_TEST_SANITIZE=0);
#   3. the multi-threaded tests under ThreadSanitizer (skip with TRELVO_TEST_TSAN=0);
#   4. the client libraries built for Windows with MinGW-w64 and a smoke client
#      run under wine against ksxsim (skip with TRELVO_TEST_WINDOWS=0);
#   5. the Debian package built, installed and started (skip with TRELVO_TEST_PACKAGE=0).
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
  # Strict: any report fails the stage. Watched: the tests must pass and their
  # reports are counted and kept, without failing the stage, while the
  # receiver's hand-over from configure() to its thread is being reworked;
  # move a test to the strict list once it is clean, or set
  # TRELVO_TSAN_STRICT_ALL=1 to make every report fail.
  tsan_strict=(tst_hwapi_service tst_ksxachannels tst_ksxachannelsstress tst_enginethreads
    tst_ksxa_receiver tst_ksxa_stream)
  tsan_watched=()
  if [ "${TRELVO_TSAN_STRICT_ALL:-0}" = "1" ]; then
    tsan_strict+=("${tsan_watched[@]}")
    tsan_watched=()
  fi
  cmake -S "$root" -B "$build-tsan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTRELVO_BUILD_TESTS=ON \
    -DTRELVO_WERROR=ON -DTRELVO_TEST_HOOK=ON -DTRELVO_TSAN=ON -DTRELVO_BUILD_BENCHMARKS=OFF >/dev/null
  cmake --build "$build-tsan" -j"$(nproc)" --target ksxsim "${tsan_strict[@]}" "${tsan_watched[@]}"
  # ThreadSanitizer needs its fixed memory layout: no address-space
  # randomisation, which some kernels make too wide for it.
  norandom=(setarch "$(uname -m)" -R)
  regex="^($(IFS='|'; echo "${tsan_strict[*]}"))\$"
  (cd "$build-tsan" && "${norandom[@]}" ctest --output-on-failure -j2 --timeout 900 -R "$regex")
  if [ ${#tsan_watched[@]} -gt 0 ]; then
    logs="$build-tsan/tsan-reports"
    rm -rf "$logs" && mkdir -p "$logs"
    for t in "${tsan_watched[@]}"; do
      QT_QPA_PLATFORM=offscreen LC_ALL=C.UTF-8 QT_NO_GLIB=1 \
        KSXSIM_PATH="$build-tsan/bin/ksxsim" \
        TSAN_OPTIONS="suppressions=$root/tests/tsan.supp:exitcode=0:history_size=4:ignore_noninstrumented_modules=1:log_path=$logs/$t" \
        "${norandom[@]}" timeout 900 "$build-tsan/bin/$t" >"$logs/$t.out" 2>&1 ||
        { cat "$logs/$t.out"; echo "test.sh: $t failed under ThreadSanitizer" >&2; exit 1; }
      n=$(cat "$logs/$t".[0-9]* 2>/dev/null | grep -c "WARNING: ThreadSanitizer" || true)
      echo "ThreadSanitizer reports in $t: $n (logs in $logs)"
    done
  fi
  end "3 ThreadSanitizer"
fi

if [ "${TRELVO_TEST_WINDOWS:-1}" != "0" ]; then
  begin "Windows client libraries under wine"
  TRELVO_WIN_BUILD="$build-win" bash "$root/scripts/test-windows.sh" "$build/bin/ksxsim"
  end "4 Windows clients"
fi

# The Debian package from a plain build: contents, install, a run of the
# installed program under Xvfb, removal (skip with TRELVO_TEST_PACKAGE=0).
if [ "${TRELVO_TEST_PACKAGE:-1}" != "0" ]; then
  begin "the Debian package"
  bash "$root/scripts/test-package.sh" "$build-package"
  end "5 package"
fi
