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
source scripts/lib/display.sh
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
stop_all() {
    trap - EXIT INT TERM
    if [ -n "$launcher_pid" ] && kill -0 "$launcher_pid" 2>/dev/null; then
        kill -TERM "$launcher_pid" 2>/dev/null || true
        wait "$launcher_pid" 2>/dev/null || true
    fi
    display_stop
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
display_start || { echo "run: no virtual display" >&2; exit 1; }

delay="${VAELORA_SCREENSHOT_DELAY:-10}"
echo "run: no display; running the launcher on the virtual display $DISPLAY for $delay s"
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
screenshot_launcher "$shot"
echo "run: screenshot saved to $shot"
