#!/usr/bin/env bash
# Streams from ksxsim through the client library like the program's receiver
# and reports, for both sides, whether they keep up and their CPU use.
# Usage: scripts/measure-sim.sh [build-dir] [seconds] [rate-Hz] [channels]
# Needs a build with the ksxstream target (-DTRELVO_BUILD_BENCHMARKS=ON, the default).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
seconds="${2:-20}"
rate="${3:-400000}"
channels="${4:-32}"
out="$(mktemp)"
"$build/bin/ksxsim" --port 0 >"$out" &
sim=$!
trap 'kill "$sim" 2>/dev/null || true; wait "$sim" 2>/dev/null || true; rm -f "$out"' EXIT
port=""
for _ in $(seq 100); do
  port="$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$out")"
  [ -n "$port" ] && break
  sleep 0.05
done
[ -n "$port" ] || { echo "measure-sim: ksxsim did not start" >&2; exit 1; }

ticks() { awk '{ print $14 + $15 }' "/proc/$sim/stat"; }
hz="$(getconf CLK_TCK)"
before="$(ticks)"
start="$(date +%s.%N)"
status=0
KSX_SERVICE_PORT="$port" "$build/bin/ksxstream" --seconds "$seconds" --rate "$rate" ${KSXSTREAM_ARGS:-} \
  --channels "$channels" || status=$?
after="$(ticks)"
end="$(date +%s.%N)"
awk -v t="$((after - before))" -v hz="$hz" -v a="$start" -v b="$end" \
  'BEGIN { s = t / hz; w = b - a; printf "ksxsim cpu %.3f s = %.2f %% of one core (over %.1f s)\n", s, 100 * s / w, w }'
exit "$status"
