#!/usr/bin/env bash
# Builds the Debian package from a plain build (no test hook, no sanitizer),
# checks its contents and dependencies, installs it, starts the installed
# ksxsim and the installed trelvo under Xvfb in a scratch directory, waits
# (bounded) until the program has opened the module and readings stream,
# closes it and removes the package again.
#
# Usage: scripts/test-package.sh [build-dir]   (default build-package)
# Needs root or sudo (apt-get install/remove). TRELVO_PACKAGE_KEEP=1 leaves
# the package installed.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(realpath -m "${1:-$root/build-package}")"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

fail() {
  echo "test-package: FAIL: $*" >&2
  exit 1
}
step() { echo "== test-package: $*"; }

bash "$root/scripts/install-deps.sh"

step "plain build in $build"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DTRELVO_TEST_HOOK=OFF -DTRELVO_SANITIZE=OFF \
  -DTRELVO_BUILD_TESTS=OFF -DTRELVO_BUILD_BENCHMARKS=OFF -DTRELVO_WERROR=ON >/dev/null
# Low priority: the machine is often shared with other builds and measurements.
nice -n 10 cmake --build "$build" -j"$(nproc)" --target trelvo ksxsim
rm -f "$build"/trelvo_*.deb
(cd "$build" && cpack -G DEB >/dev/null) || fail "cpack -G DEB"
deb="$(ls "$build"/trelvo_*.deb 2>/dev/null | head -n 1)"
[ -n "$deb" ] || fail "no trelvo_*.deb in $build"
step "package $(basename "$deb")"

step "contents"
contents="$(dpkg-deb -c "$deb" | awk '{print $NF}')"
for f in ./usr/bin/trelvo ./usr/bin/ksxsim ./usr/share/applications/trelvo.desktop \
  ./usr/share/icons/hicolor/64x64/apps/trelvo.png ./usr/share/trelvo/ksxsim/default.json \
  ./usr/share/trelvo/ksxsim/README.md; do
  grep -qxF "$f" <<<"$contents" || fail "$f missing from the package"
  echo "  $f"
done

step "dependencies"
depends="$(dpkg-deb -f "$deb" Depends)"
echo "  $depends"
for p in libqt5widgets5 libqt5gui5 libqt5core5a libfftw3-double3 libquazip1-qt5-1 zlib1g \
  libqwt-qt5-6 qttranslations5-l10n; do
  grep -qE "(^|, )$p( |,|$)" <<<"$depends" || fail "the package does not depend on $p"
done

scratch="$(mktemp -d)"
sim=""
wrapper=""
prog=""
installed=0
cleanup() {
  [ -n "$prog" ] && kill "$prog" 2>/dev/null || true
  [ -n "$sim" ] && kill "$sim" 2>/dev/null || true
  [ -n "$wrapper" ] && wait "$wrapper" 2>/dev/null || true
  wait 2>/dev/null || true
  if [ "$installed" = 1 ] && [ "${TRELVO_PACKAGE_KEEP:-0}" != 1 ]; then
    echo "== test-package: removing the package"
    $SUDO env DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq trelvo >/dev/null || true
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT

step "installing with apt-get"
export DEBIAN_FRONTEND=noninteractive
# The package lists may be old on a fresh machine: refresh them once if the
# first try cannot find a dependency.
if ! $SUDO apt-get install -y -qq "$deb" >"$scratch/apt.log" 2>&1; then
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq "$deb" >"$scratch/apt.log" 2>&1 || {
    cat "$scratch/apt.log" >&2
    fail "apt-get install $deb"
  }
fi
installed=1
for f in /usr/bin/trelvo /usr/bin/ksxsim /usr/share/applications/trelvo.desktop \
  /usr/share/icons/hicolor/64x64/apps/trelvo.png /usr/share/trelvo/ksxsim/default.json; do
  [ -e "$f" ] || fail "$f not installed"
done
desktop-file-validate /usr/share/applications/trelvo.desktop || fail "desktop-file-validate"
# The end-to-end tests' remote control reads this variable; a packaged
# program must not contain it.
if grep -q TRELVO_TEST_HOOK /usr/bin/trelvo; then fail "the packaged trelvo has the test hook"; fi
command -v trelvo >/dev/null || fail "trelvo not on PATH"

step "starting the installed ksxsim and trelvo under Xvfb in $scratch"
cd "$scratch"
/usr/bin/ksxsim --port 0 --scenario /usr/share/trelvo/ksxsim/default.json >sim.out 2>sim.err &
sim=$!
port=""
for _ in $(seq 100); do
  port="$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' sim.out)"
  [ -n "$port" ] && break
  kill -0 "$sim" 2>/dev/null || break
  sleep 0.1
done
[ -n "$port" ] || { cat sim.err >&2; fail "the installed ksxsim did not start"; }

# The wrapper writes the program's pid (exec keeps it), the X display and its
# authority file, so the script can look at both while xvfb-run runs them.
env -u QT_QPA_PLATFORM KSX_SERVICE_PORT="$port" xvfb-run -a -s "-screen 0 1600x1000x24" \
  sh -c 'echo "$$ $DISPLAY $XAUTHORITY" >trelvo.pid; exec trelvo' >trelvo.out 2>trelvo.err &
wrapper=$!
for _ in $(seq 300); do
  [ -s trelvo.pid ] && break
  kill -0 "$wrapper" 2>/dev/null || break
  sleep 0.1
done
[ -s trelvo.pid ] || { cat trelvo.err >&2; fail "the installed trelvo did not start"; }
read -r prog display xauthority <trelvo.pid
export XAUTHORITY="$xauthority"

# Bounded waits; generous, as the machine may be busy.
log_text() { iconv -f CP1251 -t UTF-8 trelvo.log 2>/dev/null || true; }
# Bytes the service has sent on all its connections (TCP counters from ss).
streamed() {
  { ss -tinH state established "( sport = :$port )" 2>/dev/null || true; } |
    awk '{for (i = 1; i <= NF; ++i) if ($i ~ /^bytes_sent:/) {split($i, f, ":"); s += f[2]}} END {print s + 0}'
}

title=""
for _ in $(seq 300); do
  kill -0 "$prog" 2>/dev/null || { cat trelvo.err >&2; fail "trelvo ended"; }
  title="$(DISPLAY="$display" xdotool search --onlyvisible --name 'KSXA' getwindowname 2>/dev/null | head -n 1 || true)"
  [ -n "$title" ] && break
  sleep 0.1
done
[ -n "$title" ] || fail "no window of trelvo within 30 s"
echo "  window: $title"

# The module is open and readings stream once the service sends sample
# words: at the default 20 kHz that is 80 kB/s. With the open-module line in
# the log, wait for it as well.
ok=0
read0="$(streamed)"
for _ in $(seq 300); do
  kill -0 "$prog" 2>/dev/null || { cat trelvo.err >&2; fail "trelvo ended"; }
  if [ $(($(streamed) - read0)) -gt 200000 ]; then
    ok=1
    break
  fi
  sleep 0.1
done
[ "$ok" = 1 ] || { log_text >&2; fail "the service sent no sample words within 30 s"; }
echo "  sample words stream: $(($(streamed) - read0)) bytes sent by the service"
if grep -rqF "Открыт модуль" "$root/modules" "$root/ui" "$root/engine" 2>/dev/null; then
  for _ in $(seq 300); do
    log_text | grep -qF "Открыт модуль" && break
    sleep 0.1
  done
  log_text | grep -F "Открыт модуль" || { log_text >&2; fail "no \"Открыт модуль\" line in trelvo.log"; }
fi
sleep 2 # a few display passes
if log_text | grep -E '^\[[^]]* E\]'; then
  fail "critical messages in trelvo.log"
fi

step "closing trelvo"
# As a window manager closes a window: WM_DELETE_WINDOW to the main window,
# so the program goes through its normal shutdown (Xvfb has no window
# manager, and this xdotool has no command that sends it).
window="$(DISPLAY="$display" xdotool search --onlyvisible --name 'KSXA' | head -n 1)"
DISPLAY="$display" python3 - "$window" <<'PY' || fail "could not send WM_DELETE_WINDOW"
import ctypes, sys
x = ctypes.CDLL("libX11.so.6")
x.XOpenDisplay.restype = ctypes.c_void_p
x.XOpenDisplay.argtypes = [ctypes.c_char_p]
x.XInternAtom.restype = ctypes.c_ulong
x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
x.XFlush.argtypes = [ctypes.c_void_p]
x.XCloseDisplay.argtypes = [ctypes.c_void_p]

class ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong),
                ("message_type", ctypes.c_ulong), ("format", ctypes.c_int),
                ("data", ctypes.c_long * 5)]

class Event(ctypes.Union):
    _fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]

x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                         ctypes.POINTER(Event)]
display = x.XOpenDisplay(None)
if not display:
    sys.exit("cannot open the X display")
window = int(sys.argv[1])
event = Event()
event.xclient.type = 33  # ClientMessage
event.xclient.window = window
event.xclient.message_type = x.XInternAtom(display, b"WM_PROTOCOLS", 0)
event.xclient.format = 32
event.xclient.data[0] = x.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
event.xclient.data[1] = 0  # CurrentTime
if not x.XSendEvent(display, window, 0, 0, ctypes.byref(event)):
    sys.exit("XSendEvent failed")
x.XFlush(display)
x.XCloseDisplay(display)
PY
for _ in $(seq 200); do
  kill -0 "$prog" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$prog" 2>/dev/null; then
  kill "$prog"
  fail "trelvo did not close within 20 s"
fi
wait "$wrapper" 2>/dev/null || true
wrapper=""
prog=""
log_text | grep -qF "Завершение работы" || { log_text >&2; fail "trelvo did not finish normally"; }
log_text | sed 's/^/  log: /'
echo "test-package: OK"
