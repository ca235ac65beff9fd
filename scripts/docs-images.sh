#!/usr/bin/env bash
# Makes the pictures of docs/images from simulated wheels:
#   alpaca-setup-index.png, alpaca-setup-wheel.png  the Alpaca server's setup
#       pages, in headless Chromium;
#   alpaca-wheel-{day,night}-{390x844,1280x800}.png  the wheel's whole page on
#       a phone and a desktop, in day and night mode;
#   kstars-indi-panel.png  KStars' INDI Control Panel showing the INDI driver's
#       wheel, under Xvfb (skipped, and said so, when KStars cannot run here).
# Builds what it needs in $ZEL_DOCS_IMAGES_BUILD (default build/docs-images).
# Every server listens on 127.0.0.1 on a free port, and every process started
# here is stopped by its PID on the way out. Not part of CI: run it after a
# change to what the pictures show, and commit the pictures.
#   scripts/docs-images.sh [--no-kstars]
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
OUT=$ROOT/docs/images
BUILD="${ZEL_DOCS_IMAGES_BUILD:-build/docs-images}"
KSTARS=1
[ "${1:-}" = "--no-kstars" ] && KSTARS=0
export DEBIAN_FRONTEND=noninteractive
PACKAGES=(build-essential cmake ninja-build pkg-config libudev-dev python3 curl libboost-dev
  nlohmann-json3-dev libindi-dev indi-bin chromium)
[ $KSTARS = 1 ] && PACKAGES+=(kstars xvfb xdotool imagemagick dbus)
. scripts/lib/packages.sh
zel_install_packages "${PACKAGES[@]}"

cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEL_BUILD_TESTS=OFF \
  -DZEL_BUILD_BENCH=OFF -DZEL_BUILD_FUZZ=OFF -DZEL_BUILD_VM_TEST=OFF -DZEL_BUILD_DOCS=OFF >/dev/null
cmake --build "$BUILD" -j 4 --target zel-alpaca indi_zel_wheel zelwheel ZEL_filter_sim
BIN=$ROOT/$BUILD/tools
mkdir -p "$OUT"

WORK=$(mktemp -d)
PIDS=()
cleanup() {
  local pid
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
wait_port() {
  local i
  for i in $(seq 100); do
    python3 -c "import socket,sys; socket.create_connection(('127.0.0.1', $1), 0.2)" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "nothing listens on port $1" >&2
  return 1
}

# One settings file for every front end here: the simulated wheels' filter
# names and focus offsets, as a user would have set them.
export HOME=$WORK/home ZEL_FILTER_CONFIG=$WORK/wheels.json
mkdir -p "$HOME"
"$BIN/zelwheel/zelwheel" --simulate 2 names 0 L R G B Ha OIII SII , names 1 Ha OIII SII "UV/IR" Dark >/dev/null

echo "== Alpaca setup pages"
PORT=$(free_port)
"$BIN/alpaca/zel-alpaca" --simulate 2 --bind 127.0.0.1 --port "$PORT" --no-discovery \
  --location "Backyard observatory" >"$WORK/alpaca.log" 2>&1 &
PIDS+=($!)
wait_port "$PORT"
# Focus offsets through the setup page's own form, then wheel 0 connected and
# moved, so that its page shows a position.
form=(-d alias=LRGB)
offsets=(0 12 10 15 -40 -35 -38)
names=(L R G B Ha OIII SII)
for i in "${!offsets[@]}"; do form+=(-d "name$i=${names[$i]}" -d "offset$i=${offsets[$i]}"); done
# The simulated wheels are listed soon after the port opens: wait for the page.
for i in $(seq 100); do
  curl -sf -o /dev/null "http://127.0.0.1:$PORT/setup/v1/filterwheel/0/setup" && break
  sleep 0.1
done
curl -sf -o /dev/null -H "Origin: http://127.0.0.1:$PORT" "${form[@]}" "http://127.0.0.1:$PORT/setup/v1/filterwheel/0/setup"
api="http://127.0.0.1:$PORT/api/v1/filterwheel/0"
curl -sf -o /dev/null -X PUT -d Connected=true -d ClientID=1 -d ClientTransactionID=1 "$api/connected"
curl -sf -o /dev/null -X PUT -d Position=4 -d ClientID=1 -d ClientTransactionID=2 "$api/position"
for i in $(seq 100); do
  curl -sf "$api/position?ClientID=1&ClientTransactionID=3" | grep -q '"Value":4' && break
  sleep 0.1
done
shot() {
  # A dead proxy for everything but loopback (which the browser never
  # proxies): the pages need nothing else.
  chromium --headless $( [ "$(id -u)" = 0 ] && echo --no-sandbox ) --disable-gpu --disable-background-networking --hide-scrollbars --proxy-server=http://127.0.0.1:9 \
    --user-data-dir="$WORK/chromium" --no-first-run \
    --window-size="$2" --screenshot="$OUT/$1" "http://127.0.0.1:$PORT$3" >/dev/null 2>&1
  test -s "$OUT/$1"
  echo "   $OUT/$1"
}
shot alpaca-setup-index.png 900,420 /setup
shot alpaca-setup-wheel.png 900,900 /setup/v1/filterwheel/0/setup
# Day and night, phone and desktop: driven over DevTools by the browser
# test's own driver, which chooses night mode as a user does.
python3 - "$PORT" "$OUT" <<'PY'
import base64, json, os, sys
sys.path.insert(0, "tools/alpaca")
from test_setup_browser import Browser
port, out = sys.argv[1:]
page = "http://127.0.0.1:%s/setup/v1/filterwheel/0/setup" % port
b = Browser("chromium")
try:
    b.open(page)
    for theme in ("day", "night"):
        for width, height in ((390, 844), (1280, 800)):
            b.send("Emulation.setDeviceMetricsOverride", {"width": width, "height": height,
                                                          "deviceScaleFactor": 1, "mobile": width < 600})
            b.eval("localStorage.setItem('zel-alpaca-theme', %s); true" % json.dumps(theme))
            b.navigate(page)
            b.wait_for("document.getElementById('current-name').textContent !== ''")
            size = b.eval("[document.documentElement.scrollWidth, document.documentElement.scrollHeight]")
            shot = b.send("Page.captureScreenshot", {"format": "png", "captureBeyondViewport": True, "clip": {
                "x": 0, "y": 0, "width": size[0], "height": size[1], "scale": 1}})["data"]
            name = os.path.join(out, "alpaca-wheel-%s-%dx%d.png" % (theme, width, height))
            with open(name, "wb") as f:
                f.write(base64.b64decode(shot))
            print("   " + name)
finally:
    b.close()
PY

if [ $KSTARS = 0 ]; then
  exit 0
fi
echo "== KStars' INDI Control Panel"
# KStars needs a display and a session bus; both are private to this run.
cat >"$WORK/kstars.sh" <<'EOF'
set -euo pipefail
PIDS=()
trap 'for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done' EXIT
DISPLAY_NO=$(( 90 + RANDOM % 400 ))
Xvfb ":$DISPLAY_NO" -screen 0 1280x900x24 -nolisten tcp >/dev/null 2>&1 &
PIDS+=($!)
export DISPLAY=":$DISPLAY_NO"
sleep 2
ZEL_SIMULATION=1 ZEL_SIM_WHEELS=1 indiserver -p "$INDI_PORT" -u "$WORK/indi.sock" "$BIN/indi/indi_zel_wheel" \
  >"$WORK/indiserver.log" 2>&1 &
PIDS+=($!)
kstars >"$WORK/kstars.log" 2>&1 &
PIDS+=($!)
call() { dbus-send --session --print-reply --dest=org.kde.kstars /KStars/INDI "org.kde.kstars.INDI.$@" >/dev/null; }
for i in $(seq 60); do call getDevices 2>/dev/null && break; sleep 1; done
# The first-run wizard would cover the panel.
for w in $(xdotool search --name "Startup Wizard" 2>/dev/null); do xdotool windowclose "$w" || true; done
call connect string:127.0.0.1 int32:"$INDI_PORT"
DEV="ZEL 123456789ABCD001"
for i in $(seq 30); do
  dbus-send --session --print-reply --dest=org.kde.kstars /KStars/INDI org.kde.kstars.INDI.getDevices \
    | grep -q "$DEV" && break
  sleep 1
done
call setSwitch string:"$DEV" string:CONNECTION string:CONNECT string:On
call sendProperty string:"$DEV" string:CONNECTION
sleep 3
call setNumber string:"$DEV" string:FILTER_SLOT string:FILTER_SLOT_VALUE double:5
call sendProperty string:"$DEV" string:FILTER_SLOT
sleep 4
panel=$(xdotool search --name "INDI Control Panel" | head -1)
xdotool windowsize "$panel" 800 560
sleep 1
import -window "$panel" "$OUT/kstars-indi-panel.png"
EOF
if INDI_PORT=$(free_port) WORK=$WORK BIN=$BIN OUT=$OUT timeout 180 dbus-run-session -- bash "$WORK/kstars.sh" \
    2>"$WORK/kstars-run.log"; then
  echo "   $OUT/kstars-indi-panel.png"
else
  echo "   skipped: KStars did not run here (its log: $WORK/kstars.log)" >&2
  tail -5 "$WORK/kstars-run.log" >&2 || true
fi
