#!/usr/bin/env bash
# Installs what is missing, builds with tests and runs every test: first in a
# normal build, then the whole suite again in an AddressSanitizer +
# UndefinedBehaviorSanitizer build (skip that with TRELVO_TEST_SANITIZE=0).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${TRELVO_TEST_BUILD:-$root/build-test}"
bash "$root/scripts/install-deps.sh"
export QT_QPA_PLATFORM=offscreen

bash "$root/scripts/build.sh" "$build" -DTRELVO_BUILD_TESTS=ON -DTRELVO_WERROR=ON -DTRELVO_TEST_HOOK=ON
(cd "$build" && ctest --output-on-failure -j2 --timeout 900)

if [ "${TRELVO_TEST_SANITIZE:-1}" != "0" ]; then
  echo "== the whole suite again under AddressSanitizer + UndefinedBehaviorSanitizer =="
  bash "$root/scripts/build.sh" "$build-asan" -DTRELVO_BUILD_TESTS=ON \
    -DTRELVO_WERROR=ON -DTRELVO_TEST_HOOK=ON -DTRELVO_SANITIZE=ON -DTRELVO_BUILD_BENCHMARKS=OFF
  (cd "$build-asan" && ctest --output-on-failure -j2 --timeout 900)
fi
