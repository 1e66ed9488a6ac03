#!/usr/bin/env bash
# CPU share and resident memory of the whole program (simulator excluded)
# while it streams 32 AC channels at 400 kHz with a 100 ms display period.
#
# Usage: scripts/measure-program.sh [build-dir] [seconds]
#   build-dir  default build-perf; configured with the test hook, which the
#              script uses to pick "400 кГц" as an operator would
#   seconds    length of the measuring window, default 60
# Prints one line per 5 s (CPU since the window began, RSS) and a summary.
# Linux only (/proc).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build-perf}"
seconds="${2:-60}"

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTRELVO_TEST_HOOK=ON \
  -DTRELVO_BUILD_TESTS=OFF -DTRELVO_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$build" -j2 --target trelvo ksxsim >/dev/null

work="$(mktemp -d)"
sim=""
prog=""
cleanup() {
  [ -n "$prog" ] && kill "$prog" 2>/dev/null || true
  [ -n "$sim" ] && kill "$sim" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# All 32 channels (bit 16 and up switch the panel to 32 channels), all AC,
# 10 V range, display period 100 ms.
cat >"$work/trelvo.ini" <<'INI'
[Global]
DisplayUpdateMs=100
ModuleMode=0

[KSXA]
ChannelsEnabled=4294967295
ChannelsSetToDc=0
Channels16SelectedRange=0
Channels32SelectedRange=0
INI

"$build/bin/ksxsim" --port 0 >"$work/sim.out" 2>"$work/sim.err" &
sim=$!
port=""
for _ in $(seq 100); do
  port="$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/sim.out")"
  [ -n "$port" ] && break
  sleep 0.1
done
[ -n "$port" ] || { echo "ksxsim did not start" >&2; exit 1; }

hook="$work/hook"
(cd "$work" && KSX_SERVICE_PORT="$port" TRELVO_TEST_HOOK="$hook" QT_QPA_PLATFORM=offscreen \
  exec "$build/bin/trelvo" 2>"$work/trelvo.err") &
prog=$!

# Sends one request to the hook and prints the answer line.
ask() {
  python3 - "$hook" "$1" <<'PY'
import socket, sys, time
path, request = sys.argv[1], sys.argv[2]
for _ in range(100):
    try:
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.connect(path)
        break
    except OSError:
        time.sleep(0.1)
else:
    sys.exit("test hook not reachable")
s.settimeout(10)
s.sendall(request.encode() + b"\n")
data = b""
while not data.endswith(b"\n"):
    chunk = s.recv(1 << 20)
    if not chunk:
        break
    data += chunk
print(data.decode().strip())
PY
}

# Wait until the module streams (the program opens and starts it by itself),
# then choose 400 kHz, which restarts acquisition.
for _ in $(seq 100); do
  ask '{"cmd":"dump"}' | grep -q '"name":"lineEditVoltageCh32"[^}]*"text":"[-0-9]' && break
  sleep 0.2
done
ask '{"cmd":"select","name":"comboBoxFrequency","index":2}' >/dev/null
sleep 5 # settle after the restart
ask '{"cmd":"dump"}' | grep -q '"currentText":"400 кГц"' || { echo "400 kHz not selected" >&2; exit 1; }

tck="$(getconf CLK_TCK)"
cpu() { awk '{print $14 + $15}' "/proc/$1/stat"; }
rss() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }
p0="$(cpu "$prog")"
s0="$(cpu "$sim")"
declare -A thread0
for task in /proc/"$prog"/task/*; do
  thread0[${task##*/}]="$(awk '{print $14 + $15}' "$task/stat")"
done
t0="$(date +%s.%N)"
echo "seconds  program-CPU%  program-RSS-kB"
min_rss=""
max_rss=0
for i in $(seq 5 5 "$seconds"); do
  sleep 5
  now="$(date +%s.%N)"
  p="$(cpu "$prog")"
  r="$(rss "$prog")"
  [ -z "$min_rss" ] || [ "$r" -lt "$min_rss" ] && min_rss="$r"
  [ "$r" -gt "$max_rss" ] && max_rss="$r"
  awk -v i="$i" -v p="$((p - p0))" -v t="$(awk -v a="$now" -v b="$t0" 'BEGIN {print a - b}')" -v tck="$tck" -v r="$r" \
    'BEGIN {printf "%7d  %11.2f  %14d\n", i, 100 * p / tck / t, r}'
done
t="$(awk -v a="$(date +%s.%N)" -v b="$t0" 'BEGIN {print a - b}')"
p1="$(cpu "$prog")"
s1="$(cpu "$sim")"
awk -v p="$((p1 - p0))" -v s="$((s1 - s0))" -v t="$t" -v tck="$tck" -v lo="$min_rss" -v hi="$max_rss" \
  'BEGIN {
     printf "program: %.2f %% of one core over %.1f s; RSS %d..%d kB (spread %d kB)\n", 100 * p / tck / t, t, lo, hi, hi - lo
     printf "ksxsim (not counted): %.2f %% of one core\n", 100 * s / tck / t
   }'
echo "per thread (main thread first; ids in creation order):"
for task in $(ls /proc/"$prog"/task | sort -n); do
  now="$(awk '{print $14 + $15}' "/proc/$prog/task/$task/stat")"
  awk -v id="$task" -v name="$(cat "/proc/$prog/task/$task/comm")" -v p="$((now - ${thread0[$task]:-0}))" \
    -v t="$t" -v tck="$tck" 'BEGIN {if (p > 0) printf "  %-8s %-16s %6.2f %%\n", id, name, 100 * p / tck / t}'
done
echo "log lines: $(wc -l <"$work/trelvo.log" 2>/dev/null || echo 0)"
ask '{"cmd":"close"}' >/dev/null || true
