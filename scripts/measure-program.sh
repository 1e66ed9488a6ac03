#!/usr/bin/env bash
# CPU share (whole program and per thread) and resident memory of trelvo
# (simulator excluded) while it streams 32 AC channels with a given ADC
# frequency and display period.
#
# Usage: scripts/measure-program.sh [options] [build-dir] [seconds]
#   build-dir        default build-perf; configured with the test hook, which
#                    the script uses to check the readings and, if needed, to
#                    pick the ADC frequency as an operator would
#   seconds          length of the measuring window, default 60
# Options:
#   --xvfb           run under a real X server (xvfb-run, screen 1280x1024x24),
#                    so that every text change is laid out and painted; the
#                    default is the offscreen platform (nothing is painted)
#   --rate KHZ       ADC frequency: 20, 100 or 400 (default 400)
#   --display-ms N   Global/DisplayUpdateMs (default 100)
#   --minutes N      measuring window in minutes (instead of seconds)
#   --interval S     one progress line every S seconds (default 5)
#   --noise          run ksxsim with a copy of its built-in scenario in which
#                    every channel without noise gets Gaussian noise of
#                    0.05 % of its level (|dc| + amplitude), at least 100 µV
#                    RMS; channels that already have noise keep it
#   --scenario FILE  run ksxsim with this scenario instead
#   --keep DIR       copy the scratch directory (trelvo.ini, trelvo.log,
#                    scenario, outputs) to DIR at the end
# Prints the load average, one line per interval (CPU since the start and in
# the last interval, RSS, thread count) and a summary with the CPU of each
# thread (utime + stime deltas from /proc/<pid>/task/*/stat, names from comm).
# Linux only (/proc); needs python3 for the test hook's local socket.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

xvfb=0
rate=400
display_ms=100
interval=5
noise=0
scenario=""
keep=""
positional=()
while [ $# -gt 0 ]; do
  case "$1" in
  --xvfb) xvfb=1 ;;
  --rate) rate="$2"; shift ;;
  --display-ms) display_ms="$2"; shift ;;
  --minutes) minutes="$2"; shift ;;
  --interval) interval="$2"; shift ;;
  --noise) noise=1 ;;
  --scenario) scenario="$(realpath "$2")"; shift ;;
  --keep) keep="$2"; shift ;;
  -h | --help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
  -*) echo "measure-program: unknown option $1" >&2; exit 2 ;;
  *) positional+=("$1") ;;
  esac
  shift
done
build="$(realpath -m "${positional[0]:-$root/build-perf}")"
seconds="${positional[1]:-60}"
[ -n "${minutes:-}" ] && seconds=$((minutes * 60))

# ADC frequency: the index of KSXA/AdcFrequencyIndex and the selector's text.
case "$rate" in
20) freq_index=0 ;;
100) freq_index=1 ;;
400) freq_index=2 ;;
*) echo "measure-program: --rate must be 20, 100 or 400" >&2; exit 2 ;;
esac
freq_text="$rate кГц"
[ "$interval" -gt 0 ] && [ "$seconds" -ge "$interval" ] || {
  echo "measure-program: the window must be at least one interval long" >&2
  exit 2
}

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTRELVO_TEST_HOOK=ON \
  -DTRELVO_BUILD_TESTS=OFF -DTRELVO_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$build" -j2 --target trelvo ksxsim >/dev/null

work="$(mktemp -d)"
sim=""
prog=""
wrapper=""
cleanup() {
  [ -n "$prog" ] && kill "$prog" 2>/dev/null || true
  [ -n "$sim" ] && kill "$sim" 2>/dev/null || true
  # xvfb-run stops its X server once the program has gone.
  [ -n "$wrapper" ] && wait "$wrapper" 2>/dev/null || true
  wait 2>/dev/null || true
  if [ -n "$keep" ]; then
    mkdir -p "$keep" && cp -a "$work"/. "$keep"/ 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# All 32 channels (bit 16 and up switch the panel to 32 channels in common
# ground mode), all AC, 10 V range. AdcFrequencyIndex is read by builds that
# keep the ADC frequency in the settings; older builds ignore it, and the
# script then picks the frequency through the hook (below).
cat >"$work/trelvo.ini" <<INI
[Global]
DisplayUpdateMs=$display_ms
ModuleMode=0

[KSXA]
ChannelsEnabled=4294967295
ChannelsSetToDc=0
Channels16SelectedRange=0
Channels32SelectedRange=0
AdcFrequencyIndex=$freq_index
INI

sim_args=(--port 0)
if [ "$noise" = 1 ] && [ -z "$scenario" ]; then
  "$build/bin/ksxsim" --print-default-scenario >"$work/builtin.json"
  python3 - "$work/builtin.json" "$work/scenario.json" <<'PY'
import json, sys
src, dst = sys.argv[1], sys.argv[2]
with open(src, encoding="utf-8") as f:
    s = json.load(f)
s["_measure"] = "built-in scenario with noise on every channel: 0.05 % of |dc| + amplitude, at least 100 uV"
for crate in s.get("crates", []):
    for slot in crate.get("slots", []):
        if slot.get("type") != 2827:
            continue
        channels = slot.setdefault("channels", {})
        for n in range(1, 33):
            ch = channels.setdefault(str(n), {})
            if not ch.get("noise"):
                level = abs(ch.get("dc", 0.0)) + abs(ch.get("amplitude", 0.0))
                ch["noise"] = max(0.0005 * level, 100e-6)
with open(dst, "w", encoding="utf-8") as f:
    json.dump(s, f, indent=1)
PY
  scenario="$work/scenario.json"
fi
[ -n "$scenario" ] && sim_args+=(--scenario "$scenario")

"$build/bin/ksxsim" "${sim_args[@]}" >"$work/sim.out" 2>"$work/sim.err" &
sim=$!
port=""
for _ in $(seq 100); do
  port="$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/sim.out")"
  [ -n "$port" ] && break
  kill -0 "$sim" 2>/dev/null || break
  sleep 0.1
done
[ -n "$port" ] || { echo "ksxsim did not start:" >&2; cat "$work/sim.err" >&2; exit 1; }

hook="$work/hook"
# The wrapper writes the program's own pid (exec keeps it), so the figures are
# the program's even when xvfb-run stands between.
launch=(sh -c 'echo $$ >"$0"; exec "$@"' "$work/trelvo.pid" "$build/bin/trelvo")
if [ "$xvfb" = 1 ]; then
  platform="xcb under Xvfb (xvfb-run, screen 1280x1024x24)"
  (cd "$work" && unset QT_QPA_PLATFORM && KSX_SERVICE_PORT="$port" TRELVO_TEST_HOOK="$hook" \
    exec xvfb-run -a -s "-screen 0 1280x1024x24" "${launch[@]}" 2>"$work/trelvo.err") &
else
  platform="offscreen (nothing is painted)"
  (cd "$work" && KSX_SERVICE_PORT="$port" TRELVO_TEST_HOOK="$hook" QT_QPA_PLATFORM=offscreen \
    exec "${launch[@]}" 2>"$work/trelvo.err") &
fi
wrapper=$!
for _ in $(seq 200); do
  [ -s "$work/trelvo.pid" ] && break
  kill -0 "$wrapper" 2>/dev/null || break
  sleep 0.1
done
prog="$(cat "$work/trelvo.pid" 2>/dev/null || true)"
[ -n "$prog" ] || { echo "trelvo did not start:" >&2; cat "$work/trelvo.err" >&2; exit 1; }

# Sends one request to the hook. With a widget name and a key, prints that
# key of that widget from a dump; otherwise prints the answer line.
ask() {
  python3 - "$hook" "$@" <<'PY'
import json, socket, sys, time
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
if len(sys.argv) > 4:
    answer = json.loads(data.decode())
    for w in answer.get("widgets", []):
        if w.get("name") == sys.argv[3]:
            print(w.get(sys.argv[4], ""))
            break
else:
    print(data.decode().strip())
PY
}
# True once the last channel's field shows a reading: a number, or "OL" where
# the scenario drives that channel past its range.
reading_shows() {
  ask '{"cmd":"dump"}' lineEditVoltageCh32 text 2>/dev/null | grep -qE '^([-0-9]|OL$)'
}

# Wait until the module streams (the program opens and starts it by itself),
# then make sure the wanted frequency is in use; choosing it restarts
# acquisition.
ok=0
for _ in $(seq 150); do
  reading_shows && { ok=1; break; }
  kill -0 "$prog" 2>/dev/null || break
  sleep 0.2
done
[ "$ok" = 1 ] || {
  echo "no reading within 30 s" >&2
  tail -n 20 "$work/trelvo.err" >&2 || true
  exit 1
}
if [ "$(ask '{"cmd":"dump"}' comboBoxFrequency currentText)" != "$freq_text" ]; then
  ask "{\"cmd\":\"select\",\"name\":\"comboBoxFrequency\",\"index\":$freq_index}" >/dev/null
  frequency_set="through the hook (comboBoxFrequency index $freq_index)"
else
  frequency_set="from trelvo.ini (KSXA/AdcFrequencyIndex=$freq_index)"
fi
sleep 5 # settle after the restart
[ "$(ask '{"cmd":"dump"}' comboBoxFrequency currentText)" = "$freq_text" ] ||
  { echo "$freq_text not selected" >&2; exit 1; }
reading_shows || { echo "no reading after selecting $freq_text" >&2; exit 1; }

xvfb_pid=""
if [ "$xvfb" = 1 ]; then
  # Xvfb is a sibling of the program under the same xvfb-run shell.
  xvfb_pid="$(pgrep -P "$(awk '{print $4}' "/proc/$prog/stat")" -x Xvfb | head -n 1 || true)"
fi

tck="$(getconf CLK_TCK)"
cpu() { awk '{print $14 + $15}' "/proc/$1/stat" 2>/dev/null || echo 0; }
rss() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }
elapsed() { awk -v a="$(date +%s.%N)" -v b="$t0" 'BEGIN {print a - b}'; }
# Thread name by id, from the start of the window on.
declare -A thread0 tname
snapshot_threads() {
  for task in /proc/"$prog"/task/*; do
    id="${task##*/}"
    [ -n "${tname[$id]:-}" ] || tname[$id]="$(cat "$task/comm" 2>/dev/null || echo '?')"
    if [ "$1" = start ]; then
      thread0[$id]="$(awk '{print $14 + $15}' "$task/stat" 2>/dev/null || echo 0)"
    fi
  done
}

echo "platform: $platform"
echo "ADC frequency: $freq_text, set $frequency_set; 32 AC channels; DisplayUpdateMs=$display_ms"
if [ "$noise" = 1 ] && [ "$scenario" = "$work/scenario.json" ]; then
  echo "scenario: built-in, with noise added by this script where a channel had none"
else
  echo "scenario: ${scenario:-built-in}"
fi
echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
snapshot_threads start
p0="$(cpu "$prog")"
s0="$(cpu "$sim")"
x0="$([ -n "$xvfb_pid" ] && cpu "$xvfb_pid" || echo 0)"
t0="$(date +%s.%N)"
echo "seconds  CPU%-total  CPU%-interval  RSS-kB  threads  load-1min"
min_rss=""
max_rss=0
first_rss=""
prev_p="$p0"
prev_t=0
for i in $(seq "$interval" "$interval" "$seconds"); do
  sleep "$interval"
  kill -0 "$prog" 2>/dev/null || { echo "trelvo ended during the run" >&2; exit 1; }
  t="$(elapsed)"
  p="$(cpu "$prog")"
  r="$(rss "$prog")"
  n="$(ls /proc/"$prog"/task | wc -l)"
  snapshot_threads during
  [ -n "$first_rss" ] || first_rss="$r"
  { [ -z "$min_rss" ] || [ "$r" -lt "$min_rss" ]; } && min_rss="$r"
  if [ "$r" -gt "$max_rss" ]; then max_rss="$r"; fi
  awk -v i="$i" -v p="$((p - p0))" -v dp="$((p - prev_p))" -v t="$t" -v dt="$(awk -v a="$t" -v b="$prev_t" 'BEGIN {print a - b}')" \
    -v tck="$tck" -v r="$r" -v n="$n" -v l="$(cut -d' ' -f1 /proc/loadavg)" \
    'BEGIN {printf "%7d  %10.2f  %13.2f  %6d  %7d  %9s\n", i, 100 * p / tck / t, 100 * dp / tck / dt, r, n, l}'
  prev_p="$p"
  prev_t="$t"
done
t="$(elapsed)"
p1="$(cpu "$prog")"
s1="$(cpu "$sim")"
x1="$([ -n "$xvfb_pid" ] && cpu "$xvfb_pid" || echo 0)"
echo "load average at end: $(cut -d' ' -f1-3 /proc/loadavg)"
awk -v p="$((p1 - p0))" -v s="$((s1 - s0))" -v x="$((x1 - x0))" -v xv="$xvfb_pid" -v t="$t" -v tck="$tck" \
  -v lo="$min_rss" -v hi="$max_rss" -v first="$first_rss" -v last="$(rss "$prog")" \
  'BEGIN {
     printf "program: %.2f %% of one core (%.2f CPU s) over %.1f s; RSS %d -> %d kB, range %d..%d kB (spread %d kB)\n",
            100 * p / tck / t, p / tck, t, first, last, lo, hi, hi - lo
     printf "ksxsim (not counted): %.2f %% of one core\n", 100 * s / tck / t
     if (xv != "") printf "Xvfb (not counted): %.2f %% of one core\n", 100 * x / tck / t
   }'
echo "per thread (ids in creation order; the first is the GUI thread):"
printf "  %-8s %-16s %8s %8s\n" id name "CPU%" "CPU-s"
for id in $(printf '%s\n' "${!tname[@]}" | sort -n); do
  if [ -r "/proc/$prog/task/$id/stat" ]; then
    now="$(awk '{print $14 + $15}' "/proc/$prog/task/$id/stat")"
    gone=""
  else
    now="${thread0[$id]:-0}" # ended during the window: its last ticks are lost
    gone=" (ended)"
  fi
  awk -v id="$id" -v name="${tname[$id]}$gone" -v p="$((now - ${thread0[$id]:-0}))" -v t="$t" -v tck="$tck" \
    'BEGIN {printf "  %-8s %-16s %8.2f %8.2f\n", id, name, 100 * p / tck / t, p / tck}'
done
# The log is in Windows-1251; critical lines are marked " E]".
log="$(iconv -f CP1251 -t UTF-8 "$work/trelvo.log" 2>/dev/null || true)"
echo "log lines: $(grep -c . <<<"$log" || true), of them critical: $(grep -c ' E\]' <<<"$log" || true)"
grep ' E\]' <<<"$log" | sed 's/^/  /' || true
ask '{"cmd":"close"}' >/dev/null || true
for _ in $(seq 100); do
  kill -0 "$prog" 2>/dev/null || break
  sleep 0.1
done
