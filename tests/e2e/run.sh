#!/usr/bin/env bash
# Runs the end-to-end scenarios (launcher.test.mjs) against a build tree:
#
#   bash tests/e2e/run.sh <build-dir> [--test-name-pattern=<pattern>]
#
# The launcher's content address is fixed when it is built (http://127.0.0.1:8787 in test builds). Run as
# root, the scenarios get a network namespace of their own, so their nginx on that port never meets a demo
# server or anything else on the machine; otherwise they use the machine's loopback and need the port free.
# Pictures go to <build-dir>/e2e-screenshots/<scenario>/, working folders (logs included) to
# <build-dir>/e2e-work/. Every process the run starts is stopped by its pid when it ends, also on failure.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"

die() {
    echo "e2e: $*" >&2
    exit 1
}

if [ "${1:-}" = "--in-namespace" ]; then
    shift
    # A new network namespace has a loopback interface that is down.
    ip link set lo up || die "cannot bring up the loopback interface of the private network namespace"
else
    [ $# -ge 1 ] || die "usage: tests/e2e/run.sh <build-dir> [--test-name-pattern=<pattern>]"
    build="$(realpath "$1")"
    for program in Xvfb WebKitWebDriver node nginx import xwininfo openssl curl; do
        command -v "$program" >/dev/null 2>&1 || [ -x "/usr/sbin/$program" ] ||
            die "$program is missing (run scripts/setup.sh)"
    done
    for program in bin/vaelora-launcher bin/test-programs/vaelora-launcher-e2e bin/test-programs/x-focus bin/vaelora-publish \
        bin/demo/Vaelora bin/test-programs/fake_installer; do
        [ -x "$build/$program" ] || die "$build/$program is missing (build the tree first)"
    done
    if [ "$(id -u)" = 0 ] && command -v unshare >/dev/null 2>&1 && command -v ip >/dev/null 2>&1 &&
        unshare --net true 2>/dev/null; then
        exec unshare --net -- bash "$0" --in-namespace "$build" "${@:2}"
    fi
    echo "e2e: no private network namespace (needs root, unshare and ip); using the machine's loopback"
fi

build="$(realpath "$1")"
shift
work="$build/e2e-work"
shots="$build/e2e-screenshots"
pids="$work/pids"

if curl -s -o /dev/null --max-time 2 http://127.0.0.1:8787/; then
    die "something already answers on 127.0.0.1:8787, the launcher's content address (a demo server? stop it with scripts/content-server.sh stop)"
fi

rm -rf "$work" "$shots"
mkdir -p "$work" "$shots"
: >"$pids"

cleanup() {
    local pid
    while read -r pid; do
        if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
            kill -TERM "$pid" 2>/dev/null || true
        fi
    done <"$pids"
    sleep 0.5
    while read -r pid; do
        if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
            kill -KILL "$pid" 2>/dev/null || true
        fi
    done <"$pids"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# A display of the run's own, on the first free display number.
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset 3>"$work/display" >"$work/xvfb.log" 2>&1 &
echo $! >>"$pids"
display=""
for _ in $(seq 100); do
    display="$(tr -d '[:space:]' <"$work/display")"
    [ -n "$display" ] && break
    sleep 0.1
done
[ -n "$display" ] || die "Xvfb did not start (see $work/xvfb.log)"
echo "e2e: display :$display, screenshots in $shots"

start=$SECONDS
status=0
DISPLAY=":$display" VAELORA_E2E_BUILD="$build" VAELORA_E2E_WORK="$work" VAELORA_E2E_SHOTS="$shots" \
    VAELORA_E2E_PIDS="$pids" node --test --test-concurrency=1 "$@" "$here/launcher.test.mjs" ||
    status=$?
echo "e2e: finished in $((SECONDS - start)) s"
exit "$status"
