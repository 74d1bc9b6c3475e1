#!/usr/bin/env bash
# Installs what is missing, builds, and opens the launcher on the demo release served by the local content
# server (scripts/content-server.sh), which it starts when the build's content address is the local default
# and stops again when it ends (Ctrl-C, or the launcher's window closed).
#
# With no display ($DISPLAY empty) the launcher runs on a virtual display (Xvfb) for a few seconds
# (VAELORA_SCREENSHOT_DELAY, default 10), a screenshot is saved to <build>/screenshots/launcher.png, and
# everything stops.
#
# A demo run never touches a real installation: unless VAELORA_INSTALL_DIR is already set, the game is
# installed into <build>/demo-install/Game/data, and the launcher's settings and install state (kept in the
# user's data folder, $XDG_DATA_HOME) go to <build>/demo-install/user-data.
#
# VAELORA_BUILD_DIR picks another build tree than target/ (it is configured the same way).
set -euo pipefail
cd "$(dirname "$0")/.."
root="$(pwd)"
source scripts/lib/build.sh
build="$(realpath -m "${VAELORA_BUILD_DIR:-$root/target}")"
export VAELORA_BUILD_DIR="$build"

bash scripts/setup.sh
# The same configuration as scripts/test.sh: both share one build tree.
cmake -S . -B "$build" "${VAELORA_TEST_CONFIG[@]}"
if ! ninja -C "$build" -t targets all | grep '^vaelora-launcher:' >/dev/null; then
    echo "run: the launcher window is not built yet (this source tree has no vaelora-launcher target)." >&2
    echo "run: nothing was started." >&2
    exit 1
fi
cmake --build "$build" -j "$(nproc)" --target vaelora-launcher vaelora-publish demo-game
launcher="$build/bin/vaelora-launcher"

server_started=0
launcher_pid=""
xvfb_pid=""
stop_all() {
    trap - EXIT INT TERM
    if [ -n "$launcher_pid" ] && kill -0 "$launcher_pid" 2>/dev/null; then
        kill -TERM "$launcher_pid" 2>/dev/null || true
        wait "$launcher_pid" 2>/dev/null || true
    fi
    if [ -n "$xvfb_pid" ] && kill -0 "$xvfb_pid" 2>/dev/null; then
        kill -TERM "$xvfb_pid" 2>/dev/null || true
        wait "$xvfb_pid" 2>/dev/null || true
    fi
    if [ "$server_started" = 1 ]; then
        bash scripts/content-server.sh stop
    fi
}
trap stop_all EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

export VAELORA_CONTENT_PORT=8787
content_url="$(sed -n 's/^CONTENT_BASE_URL:STRING=//p' "$build/CMakeCache.txt")"
if [ "$content_url" = "http://127.0.0.1:8787" ]; then
    if ! bash scripts/content-server.sh status >/dev/null; then
        server_started=1
        bash scripts/content-server.sh start
    else
        bash scripts/content-server.sh status
    fi
else
    echo "run: this build's content server is $content_url; the local content server is not started"
fi

if [ -z "${VAELORA_INSTALL_DIR:-}" ]; then
    export VAELORA_INSTALL_DIR="$build/demo-install"
    export XDG_DATA_HOME="$build/demo-install/user-data"
    mkdir -p "$XDG_DATA_HOME"
fi
echo "run: the game installs into $VAELORA_INSTALL_DIR/Game/data"

if [ -n "${DISPLAY:-}" ]; then
    echo "run: opening $launcher (close its window or press Ctrl-C to stop)"
    "$launcher" &
    launcher_pid=$!
    status=0
    wait "$launcher_pid" || status=$?
    launcher_pid=""
    exit "$status"
fi

# No display: a virtual one on the first free display number.
display=""
for n in $(seq 99 199); do
    if [ ! -e "/tmp/.X11-unix/X$n" ] && [ ! -e "/tmp/.X$n-lock" ]; then
        display=":$n"
        break
    fi
done
[ -n "$display" ] || { echo "run: no free X display number" >&2; exit 1; }
Xvfb "$display" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
for _ in $(seq 50); do
    [ -e "/tmp/.X11-unix/X${display#:}" ] && break
    kill -0 "$xvfb_pid" 2>/dev/null || { echo "run: Xvfb did not start" >&2; exit 1; }
    sleep 0.1
done
export DISPLAY="$display"

delay="${VAELORA_SCREENSHOT_DELAY:-10}"
echo "run: no display; running the launcher on the virtual display $display for $delay s"
"$launcher" &
launcher_pid=$!
sleep "$delay"
if ! kill -0 "$launcher_pid" 2>/dev/null; then
    status=0
    wait "$launcher_pid" || status=$?
    launcher_pid=""
    echo "run: the launcher ended by itself with exit code $status before the screenshot" >&2
fi

mkdir -p "$build/screenshots"
shot="$build/screenshots/launcher.png"
# The launcher's window alone when it can be found, else the whole screen.
window="$(xwininfo -root -tree 2>/dev/null | awk '/"[^"]*[Vv]aelora[^"]*": \(/ && / 720x450\+/ {print $1; exit}')"
if [ -n "$window" ]; then
    import -window "$window" "$shot"
else
    import -window root "$shot"
fi
echo "run: screenshot saved to $shot"
