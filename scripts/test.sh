#!/usr/bin/env bash
# Installs what is missing, builds with tests and runs every test.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${TRELVO_TEST_BUILD:-$root/build-test}"
bash "$root/scripts/install-deps.sh"
bash "$root/scripts/build.sh" "$build" -DTRELVO_BUILD_TESTS=ON -DTRELVO_WERROR=ON -DTRELVO_TEST_HOOK=ON
cd "$build"
export QT_QPA_PLATFORM=offscreen
ctest --output-on-failure -j2 --timeout 600
