#!/usr/bin/env bash
# Windows stage: cross-compiles the client libraries (hwapi/src) and the plain
# C++ smoke client (tests/winsmoke) with MinGW-w64, warnings as errors, then
# runs the client under wine against the Linux ksxsim serving
# tests/winsmoke/scenario.json. Fails on a build warning, a wrong reading or a
# wrong error code. It also checks that the client does notice a wrong reading
# and a wrong code, against a scenario altered on purpose.
#
# Usage: scripts/test-windows.sh [path to a Linux ksxsim]
# Without the argument ksxsim is built in $TRELVO_WIN_BUILD-host.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="${TRELVO_WIN_BUILD:-$root/build-win}"
ksxsim="${1:-}"

if [ -z "$ksxsim" ]; then
  cmake -S "$root" -B "$out-host" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTRELVO_BUILD_TESTS=OFF \
    -DTRELVO_BUILD_BENCHMARKS=OFF >/dev/null
  cmake --build "$out-host" -j"$(nproc)" --target ksxsim
  ksxsim="$out-host/bin/ksxsim"
fi
[ -x "$ksxsim" ] || { echo "test-windows: no ksxsim at $ksxsim" >&2; exit 1; }

echo "== MinGW-w64 build of the client libraries and the smoke client =="
cmake -S "$root/tests/winsmoke" -B "$out" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$root/tests/winsmoke/mingw-toolchain.cmake" >/dev/null
cmake --build "$out" -j"$(nproc)"
exe="$out/winsmoke.exe"

wine="$(command -v wine || true)"
[ -n "$wine" ] || wine=/usr/lib/wine/wine64
tmp="$(mktemp -d)"
export WINEPREFIX="$tmp/wineprefix" WINEARCH=win64 WINEDEBUG=-all
# A console program: no X server needed.
unset DISPLAY WAYLAND_DISPLAY
simpid=""
cleanup() {
  if [ -n "$simpid" ]; then kill "$simpid" 2>/dev/null || true; wait "$simpid" 2>/dev/null || true; fi
  # Ends only the wine server of this run's own prefix.
  if [ -d "$WINEPREFIX" ]; then wineserver -k 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT

# Starts ksxsim on a free port with scenario $1 and sets $port.
start_sim() {
  "$ksxsim" --port 0 --scenario "$1" >"$tmp/sim.out" 2>"$tmp/sim.err" &
  simpid=$!
  port=""
  for _ in $(seq 1 100); do
    port="$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9][0-9]*\)$/\1/p' "$tmp/sim.out")"
    [ -n "$port" ] && return 0
    kill -0 "$simpid" 2>/dev/null || break
    sleep 0.1
  done
  echo "test-windows: ksxsim did not start" >&2
  cat "$tmp/sim.err" >&2
  return 1
}

stop_sim() {
  kill "$simpid" 2>/dev/null || true
  wait "$simpid" 2>/dev/null || true
  simpid=""
}

# Runs the client against the running ksxsim; its exit status.
run_client() {
  KSX_SERVICE_PORT="$port" timeout 300 "$wine" "$exe" </dev/null
}

echo "== the smoke client under wine against ksxsim =="
start_sim "$root/tests/winsmoke/scenario.json"
run_client
stop_sim

echo "== the same client must notice a wrong reading and a wrong error code =="
sed -e 's/"dc": 1.25/"dc": 1.26/' -e 's/"start": 19/"start": 18/' \
  "$root/tests/winsmoke/scenario.json" >"$tmp/altered.json"
start_sim "$tmp/altered.json"
if run_client 2>"$tmp/client.err"; then
  echo "test-windows: the client passed against an altered scenario" >&2
  exit 1
fi
cat "$tmp/client.err"
for what in "sample 0 reads" "KSXA_Start W1/4 returned 18"; do
  grep -q "$what" "$tmp/client.err" || { echo "test-windows: not reported: $what" >&2; exit 1; }
done
stop_sim
echo "test-windows: passed"
