#!/usr/bin/env bash
# Idle benchmark: the launcher's window resting on "Up to date" against the local content server, on a
# virtual display (Xvfb), as a player leaves it open while doing something else:
#
#   bash bench/idle.sh
#
# Prints the CPU used by all the launcher's processes (the launcher and its web engine's processes, read from
# /proc) over SECONDS, as a percentage of one core, in three phases:
#   focused      the window has the keyboard focus and its background animates
#   unfocused    another window holds the focus
#   reduced      focused, with the desktop's animations switched off (the page honours reduced motion):
#                the floor
# and in each phase how often the window is drawn (rendering updates per second, counted by the X server's
# damage reports on the window, which ask the page for nothing) with the share of the window each update
# covers, and the background's own frames while animating (the test build, through WebDriver: canvas redraws
# per second). Every phase counts the same way: the own CPU time of the processes alive at its start or
# started during it (how many ended during it is printed beside the figure).
#
# Goals: focused and animating at most 3 x the reduced-motion floor; at most 5 rendering updates a second
# while resting. A missed goal is printed as missed, with the machine's load.
#
# Settings (environment):
#   SECONDS_PER_PHASE=20
#   SETTLE_SECONDS=10      from the window's appearance to the start of a phase (start-up, the first check)
#   BUILD_DIR=target       build tree (configured as scripts/run.sh does when absent)
#   LAUNCHER, E2E_LAUNCHER the launcher and its test build to measure (default: from BUILD_DIR)
#   SHOT_DIR               when set, a screenshot of the resting window per phase goes there
#   BENCH_DIR=/tmp/vaelora-idle-bench   installation, user data and the content server's tree
#
# The launcher's content address is fixed when it is built: the local server listens on 127.0.0.1:8787,
# which must be free. Everything started is stopped by its pid when the script ends.
set -uo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(realpath -m "${BUILD_DIR:-$ROOT/target}")
B=${BENCH_DIR:-/tmp/vaelora-idle-bench}
PHASE=${SECONDS_PER_PHASE:-20}
SETTLE=${SETTLE_SECONDS:-10}
LAUNCHER=${LAUNCHER:-$BUILD/bin/vaelora-launcher}
E2E_LAUNCHER=${E2E_LAUNCHER:-$BUILD/bin/test-programs/vaelora-launcher-e2e}
X_FOCUS=$BUILD/bin/test-programs/x-focus
X_FRAMES=$BUILD/bin/test-programs/x-frames
TITLE="Vaelora Launcher"
PIDS=()
# Progress messages (say, die) as the other benchmarks write them; its nginx is not used here.
source "$ROOT/bench/lib.sh"

stop_all() {
    local pid
    for pid in "${PIDS[@]}"; do
        kill -TERM "$pid" 2>/dev/null || true
    done
    for pid in "${PIDS[@]}"; do
        wait "$pid" 2>/dev/null || true
    done
    PIDS=()
    VAELORA_BUILD_DIR=$BUILD VAELORA_CONTENT_DIR=$B/content bash "$ROOT/scripts/content-server.sh" stop \
        >/dev/null 2>&1 || true
}
trap stop_all EXIT
trap 'exit 130' INT TERM

build() {
    if [ ! -f "$BUILD/CMakeCache.txt" ]; then
        cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVAELORA_BUILD_TESTS=ON >&2 ||
            die "cannot configure $BUILD"
    fi
    cmake --build "$BUILD" -j "$(nproc)" --target vaelora-launcher vaelora-launcher-e2e x-focus x-frames \
        vaelora-publish demo-game >&2 || die "build failed"
}

# The demo release 1.0.0 published and installed, its version recorded: the launcher rests on "Up to date".
prepare() {
    rm -rf "$B"
    mkdir -p "$B/install/Game" "$B/user-data/vaelora/Launcher/data" "$B/user-config/gtk-3.0" "$B/reduced/gtk-3.0"
    curl -s -o /dev/null --max-time 2 http://127.0.0.1:8787/ && die "something already answers on 127.0.0.1:8787"
    VAELORA_BUILD_DIR=$BUILD VAELORA_CONTENT_DIR=$B/content VAELORA_CONTENT_PORT=8787 \
        bash "$ROOT/scripts/content-server.sh" start >&2 || die "the content server did not start"
    cp -r "$B/content/www/linux/data" "$B/install/Game/data"
    printf '{"version":"1.0.0","installed_at":"2026-01-01T00:00:00+00:00","files":{}}\n' \
        >"$B/user-data/vaelora/Launcher/data/state.json"
    printf '[Settings]\ngtk-enable-animations=0\n' >"$B/reduced/gtk-3.0/settings.ini"
}

start_display() {
    Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset 3>"$B/display" >"$B/xvfb.log" 2>&1 &
    PIDS+=($!)
    local display=""
    for _ in $(seq 100); do
        display=$(tr -d '[:space:]' <"$B/display")
        [ -n "$display" ] && break
        sleep 0.1
    done
    [ -n "$display" ] || die "Xvfb did not start"
    export DISPLAY=":$display"
}

# The processes of a tree (a process and all its descendants), one line each: "pid:start ticks", the start
# telling a pid used again from the first, the ticks its own CPU time (user + system). Children's times are
# left out: a helper of the web engine that ends during a phase and is reaped would otherwise bring its whole
# life's time into that phase, or take it out of it when its parent is outside the tree.
tree_ticks() {
    local root=$1
    # cat reads on past a process that ends between the listing and the read (awk would stop there).
    cat /proc/[0-9]*/stat 2>/dev/null | awk -v root="$root" '
        {
            pid = $1
            line = $0
            sub(/^[0-9]+ \(.*\) /, "", line)      # the name may hold spaces and parentheses
            split(line, f, " ")
            parent[pid] = f[2]; start[pid] = f[20]; ticks[pid] = f[12] + f[13]
        }
        END {
            for (pid in ticks) {
                p = pid
                while (p != "" && p != "0" && p != root) p = parent[p]
                if (p == root) print pid ":" start[pid], ticks[pid]
            }
        }'
}

window_id() {
    xwininfo -root -tree 2>/dev/null | awk -v t="\"$TITLE\":" 'index($0, t) && / 720x450\+/ {print $1; exit}'
}

# Starts a launcher with the bench's folders (XDG_CONFIG_HOME: $1), waits for its window, and gives it the
# keyboard focus. Sets LAUNCHER_PID.
open_launcher() {
    env VAELORA_INSTALL_DIR="$B/install" XDG_DATA_HOME="$B/user-data" XDG_CONFIG_HOME="$1" \
        LANGUAGE=en LANG=C.UTF-8 NO_AT_BRIDGE=1 "$LAUNCHER" >"$B/launcher.log" 2>&1 &
    LAUNCHER_PID=$!
    PIDS+=("$LAUNCHER_PID")
    for _ in $(seq 200); do
        [ -n "$(window_id)" ] && break
        kill -0 "$LAUNCHER_PID" 2>/dev/null || die "the launcher ended (see $B/launcher.log)"
        sleep 0.1
    done
    [ -n "$(window_id)" ] || die "the launcher's window did not appear"
    # Time to start and check against the server (longer on a busy machine), then the focus on the window.
    sleep "$SETTLE"
    "$X_FOCUS" --away-ms 100 "$TITLE" || die "cannot give the launcher's window the focus"
    sleep 1
}

# CPU of the process tree over one phase, as a percentage of one core: the time of every process that lives at
# its end, less what it had at its start (nothing for a process started during the phase). A process that ends
# during the phase takes its time in the phase with it (an idle helper's, next to nothing); how many did goes
# to the file $3. The window's rendering updates per second and the share of the window each one covers, over
# the same time, go to the file $2.
measure() {
    local pid=$1 frames=$2 ended=$3 counter
    "$X_FRAMES" --seconds "$PHASE" "$TITLE" >"$frames" 2>>"$B/x-frames.log" &
    counter=$!
    tree_ticks "$pid" >"$B/ticks.before"
    sleep "$PHASE"
    tree_ticks "$pid" >"$B/ticks.after"
    wait "$counter" || echo "? ?" >"$frames"
    if [ ! -s "$B/ticks.before" ] || [ ! -s "$B/ticks.after" ]; then
        echo "?" >"$ended"
        printf '?'
        return
    fi
    awk -v hz="$(getconf CLK_TCK)" -v s="$PHASE" -v ended="$ended" '
        FNR == NR { before[$1] = $2; next }
        { d += $2 - ($1 in before ? before[$1] : 0); alive[$1] = 1 }
        END {
            gone = 0
            for (p in before) if (!(p in alive)) gone++
            print gone > ended
            printf "%.2f", d / hz / s * 100
        }' "$B/ticks.before" "$B/ticks.after"
}

shot() {
    [ -n "${SHOT_DIR:-}" ] || return 0
    mkdir -p "$SHOT_DIR"
    import -window "$(window_id)" "$SHOT_DIR/$1.png" && say "screenshot $SHOT_DIR/$1.png"
}

stop_launcher() {
    kill -TERM "$LAUNCHER_PID" 2>/dev/null
    wait "$LAUNCHER_PID" 2>/dev/null
}

# Frames per second while animating, read inside the test build's page through WebDriver.
frame_rate() {
    node --input-type=module - "$ROOT/tests/e2e/webdriver.mjs" "$E2E_LAUNCHER" "$TITLE" <<'JS'
import { spawn } from 'node:child_process';
import net from 'node:net';
const [driverModule, binary, title] = process.argv.slice(2);
const { Session, driverReady } = await import(driverModule);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const port = await new Promise((resolve) => {
  const s = net.createServer().listen(0, '127.0.0.1', () => {
    const { port } = s.address();
    s.close(() => resolve(port));
  });
});
const base = `http://127.0.0.1:${port}`;
const driver = spawn('WebKitWebDriver', [`--port=${port}`], { stdio: 'ignore' });
let session = null;
try {
  for (let i = 0; i < 100 && !(await driverReady(base)); i++) await sleep(100);
  session = await Session.create(base, { browserName: title, binary });
  for (let i = 0; i < 300; i++) {
    const state = await session.execute("return document.querySelector('.window')?.dataset.state ?? null");
    if (state === 'up_to_date') break;
    await sleep(100);
  }
  await sleep(2000);
  // Background frames: the canvas's redraws. Counted by wrapping its clear call only: a frame callback
  // here would itself make the page render at the display's rate.
  const draws = await session.execute(`
    return new Promise((resolve) => {
      const proto = CanvasRenderingContext2D.prototype;
      const clear = proto.clearRect;
      let draws = 0;
      proto.clearRect = function (...args) { draws++; return clear.apply(this, args); };
      setTimeout(() => {
        proto.clearRect = clear;
        resolve(draws / 10);
      }, 10000);
    });`);
  console.log(draws.toFixed(1));
} finally {
  await session?.delete().catch(() => {});
  driver.kill('SIGTERM');
}
JS
}

[ "${SKIP_BUILD:-0}" = 1 ] || build
for program in "$LAUNCHER" "$E2E_LAUNCHER" "$X_FOCUS" "$X_FRAMES"; do
    [ -x "$program" ] || die "$program is missing"
done
prepare
start_display

say "focused: the launcher rests on \"Up to date\" with the keyboard focus ($PHASE s)"
open_launcher "$B/user-config"
focused=$(measure "$LAUNCHER_PID" "$B/frames.focused" "$B/ended.focused")
shot focused

say "unfocused: another window holds the focus ($PHASE s)"
"$X_FOCUS" --away-ms $(((PHASE + 3) * 1000)) "$TITLE" &
holder=$!
sleep 1
unfocused=$(measure "$LAUNCHER_PID" "$B/frames.unfocused" "$B/ended.unfocused")
wait "$holder"
stop_launcher

say "reduced motion: the desktop's animations off ($PHASE s)"
open_launcher "$B/reduced"
reduced=$(measure "$LAUNCHER_PID" "$B/frames.reduced" "$B/ended.reduced")
shot reduced
stop_launcher

say "background frames while animating (test build, WebDriver)"
read -r background < <(
    export VAELORA_INSTALL_DIR="$B/install" XDG_DATA_HOME="$B/user-data" XDG_CONFIG_HOME="$B/user-config" \
        LANGUAGE=en LANG=C.UTF-8 NO_AT_BRIDGE=1
    frame_rate
) || die "cannot measure the frame rate"

load=$(cut -d' ' -f1-3 /proc/loadavg)
read -r updates_focused area_focused <"$B/frames.focused"
read -r updates_unfocused area_unfocused <"$B/frames.unfocused"
read -r updates_reduced area_reduced <"$B/frames.reduced"
printf '\nidle launcher, all its processes, %% of one core over %s s (%s)\n' "$PHASE" "$LAUNCHER"
printf '  %-34s %6s %%   %6s rendering updates/s, each %4s %% of the window   (%s processes ended)\n' \
    "focused, animating" "$focused" "$updates_focused" "$area_focused" "$(cat "$B/ended.focused")" \
    "unfocused" "$unfocused" "$updates_unfocused" "$area_unfocused" "$(cat "$B/ended.unfocused")" \
    "focused, reduced motion (floor)" "$reduced" "$updates_reduced" "$area_reduced" "$(cat "$B/ended.reduced")"
printf '  %-34s %6s /s\n' "background frames while animating" "$background"

# The goals, each met or missed; a miss names the machine's load (1, 5, 15 minutes).
verdict() {
    if awk -v v="$1" -v g="$2" 'BEGIN { exit !(v != "?" && v + 0 <= g + 0) }'; then
        echo "met"
    else
        echo "MISSED (load average $load)"
    fi
}
ceiling=$(awk -v r="$reduced" 'BEGIN { printf "%.2f", 3 * r }')
printf '\ngoal: focused and animating at most 3 x the floor (%s %%): %s %% -> %s\n' "$ceiling" "$focused" \
    "$(verdict "$focused" "$ceiling")"
printf 'goal: at most 5 rendering updates a second while resting: %s /s -> %s\n' "$updates_focused" \
    "$(verdict "$updates_focused" 5)"
