#!/usr/bin/env bash
# The Debian package as a player's machine meets it: builds it with cpack in a release build tree, checks
# what it holds and declares, installs it with apt-get, starts the installed launcher on a virtual display,
# saves a picture of its window, and removes the package again (also when a step fails).
#
#   bash tests/package/deb.sh <release build tree> [screenshot.png]
#
# Needs root (or sudo) for apt-get. Exit code 0 only when every step passed.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$(realpath "${1:?usage: tests/package/deb.sh <release build tree> [screenshot.png]}")"
shot="$(realpath -m "${2:-$build/screenshots/installed-launcher.png}")"
source "$root/scripts/lib/display.sh"

sudo=""
[ "$(id -u)" = 0 ] || sudo="sudo"
work="$(mktemp -d)"
installed=0
launcher_pid=""

fail() {
    echo "package: FAILED: $*" >&2
    exit 1
}

cleanup() {
    if [ -n "$launcher_pid" ] && kill -0 "$launcher_pid" 2>/dev/null; then
        kill -TERM "$launcher_pid" 2>/dev/null || true
        wait "$launcher_pid" 2>/dev/null || true
    fi
    display_stop
    if [ "$installed" = 1 ]; then
        DEBIAN_FRONTEND=noninteractive $sudo apt-get remove -y -q vaelora-launcher >/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

# 1. Build the package from the release tree.
rm -f "$build"/vaelora-launcher_*.deb
(cd "$build" && cpack -G DEB >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log" >&2; fail "cpack -G DEB"; }
deb="$(ls "$build"/vaelora-launcher_*.deb)"
echo "package: built $deb"

# 2. Its files and its declared dependencies.
contents="$(dpkg-deb -c "$deb")"
for path in ./usr/bin/vaelora-launcher ./usr/share/applications/vaelora-launcher.desktop \
    ./usr/share/icons/hicolor/256x256/apps/vaelora-launcher.png \
    ./usr/share/icons/hicolor/scalable/apps/vaelora-launcher.svg; do
    grep -qF " $path" <<<"$contents" || fail "$deb lacks $path"
done
depends="$(dpkg-deb -f "$deb" Depends)"
echo "package: Depends: $depends"
for library in libwebkit2gtk-4.1 libgtk-3 libcurl4 libssl3 libbrotli ca-certificates; do
    grep -q "$library" <<<"$depends" || fail "Depends does not name $library"
done

# 3. Install it as a user would.
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "$deb" >"$work/apt.log" 2>&1 ||
    { cat "$work/apt.log" >&2; fail "apt-get install $deb"; }
installed=1
[ -x /usr/bin/vaelora-launcher ] || fail "/usr/bin/vaelora-launcher is not there after the install"
echo "package: installed"

# 4. The installed launcher shows its window (the content server is unreachable here; the window stays).
display_start || fail "no virtual display"
mkdir -p "$work/user-data" "$(dirname "$shot")"
XDG_DATA_HOME="$work/user-data" VAELORA_INSTALL_DIR="$work/install" /usr/bin/vaelora-launcher \
    >"$work/launcher.log" 2>&1 &
launcher_pid=$!
window=""
for _ in $(seq 300); do
    kill -0 "$launcher_pid" 2>/dev/null || { cat "$work/launcher.log" >&2; fail "the installed launcher ended"; }
    window="$(launcher_window)"
    [ -n "$window" ] && break
    sleep 0.1
done
[ -n "$window" ] || fail "no 720 x 450 launcher window within 30 s"
# Give the page time to draw, then keep a picture; a page that drew nothing is one flat colour.
sleep "${VAELORA_SCREENSHOT_DELAY:-5}"
kill -0 "$launcher_pid" 2>/dev/null || { cat "$work/launcher.log" >&2; fail "the installed launcher ended"; }
screenshot_launcher "$shot"
colours="$(identify -format '%k' "$shot")"
[ "$colours" -gt 16 ] || fail "the window shows no page ($colours colours in $shot)"
echo "package: the installed launcher runs; screenshot $shot ($colours colours)"

# 5. Remove it again.
kill -TERM "$launcher_pid" 2>/dev/null || true
wait "$launcher_pid" 2>/dev/null || true
launcher_pid=""
DEBIAN_FRONTEND=noninteractive $sudo apt-get remove -y -q vaelora-launcher >"$work/apt.log" 2>&1 ||
    { cat "$work/apt.log" >&2; fail "apt-get remove vaelora-launcher"; }
installed=0
[ ! -e /usr/bin/vaelora-launcher ] || fail "/usr/bin/vaelora-launcher is still there after the removal"
echo "package: removed; passed"
