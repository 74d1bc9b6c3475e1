# A virtual display and a picture of the launcher's window, for scripts that show the launcher without a
# screen. Sourced; the caller stops the display with `display_stop` (a trap on EXIT is the usual place).

display_pid=""

# Starts Xvfb on the first free display number and exports DISPLAY. Returns non-zero when it cannot.
display_start() {
    local n display=""
    for n in $(seq 99 199); do
        if [ ! -e "/tmp/.X11-unix/X$n" ] && [ ! -e "/tmp/.X$n-lock" ]; then
            display=":$n"
            break
        fi
    done
    [ -n "$display" ] || { echo "no free X display number" >&2; return 1; }
    Xvfb "$display" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
    display_pid=$!
    for _ in $(seq 50); do
        [ -e "/tmp/.X11-unix/X${display#:}" ] && break
        kill -0 "$display_pid" 2>/dev/null || { echo "Xvfb did not start" >&2; display_pid=""; return 1; }
        sleep 0.1
    done
    export DISPLAY="$display"
}

display_stop() {
    if [ -n "$display_pid" ] && kill -0 "$display_pid" 2>/dev/null; then
        kill -TERM "$display_pid" 2>/dev/null || true
        wait "$display_pid" 2>/dev/null || true
    fi
    display_pid=""
}

# The X id of the launcher's 720 x 450 window, empty when there is none.
launcher_window() {
    xwininfo -root -tree 2>/dev/null | awk '/"[^"]*[Vv]aelora[^"]*": \(/ && / 720x450\+/ {print $1; exit}'
}

# <file>: saves the launcher's window alone when it can be found, else the whole screen.
screenshot_launcher() {
    local window
    window="$(launcher_window)"
    if [ -n "$window" ]; then
        import -window "$window" "$1"
    else
        import -window root "$1"
    fi
}
