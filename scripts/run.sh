#!/usr/bin/env bash
# Installs what is missing, builds, starts the simulated crate service with the
# default scenario and then the program in normal mode. The program works in
# run/ (trelvo.ini, trelvo.log); closing its window stops the simulator too.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build"
bash "$root/scripts/install-deps.sh"
bash "$root/scripts/build.sh" "$build" -DTRELVO_BUILD_TESTS=OFF -DTRELVO_BUILD_BENCHMARKS=OFF

mkdir -p "$root/run"
cd "$root/run"
port="${KSX_SERVICE_PORT:-11111}"
"$build/bin/ksxsim" --port "$port" --scenario "$root/ksxsim/scenarios/default.json" &
sim=$!
trap 'kill "$sim" 2>/dev/null || true; wait "$sim" 2>/dev/null || true' EXIT
# Give the service a moment to listen; the program's refresh also copes with a late start.
for _ in $(seq 50); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  sleep 0.1
done

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "run: no display; starting the program under xvfb-run" >&2
  xvfb-run -a -s "-screen 0 1600x1000x24" "$build/bin/trelvo" "$@"
else
  "$build/bin/trelvo" "$@"
fi
