#!/usr/bin/env bash
# Delta benchmark: an update of an installed release to a slightly changed one, by the launcher (check and
# download through the headless host, chunk indexes served), by rsync (daemon on loopback), by zsync (one
# .zsync per changed file, over HTTP) and by the launcher's whole-file path (indexes withheld), side by side
# on the same trees, served by nginx on loopback.
#
#   bash bench/delta.sh
#
# The release: a 512 MiB pack, a 64 MiB pack and 16 small files. Scenarios (each from the same installed
# release): 4 KiB overwritten in the middle of the big pack; 1 MiB inserted at its start; 1 MiB inserted in
# its middle and 1 MiB removed elsewhere; the 64 MiB pack renamed; a new 64 MiB file; nothing changed.
#
# Settings (environment):
#   RUNS=1                 rounds per scenario; each round runs every tool once, in turn
#   SCENARIOS="overwrite insert-start insert-remove rename new-file unchanged"
#   TOOLS="ours rsync zsync whole"
#   BENCH_DIR=/tmp/vaelora-delta-bench   trees, servers and installs (about 4 GiB)
#   BUILD_DIR=target       build folder for launcher-host and vaelora-publish (configured when absent)
#   HTTP_PORT=18380 RSYNC_PORT=18873
#
# Prints per scenario and tool: bytes on the wire (both directions), wall, CPU and peak memory, and whether
# each goal was met. nginx and the rsync daemon are stopped by their PIDs when the script ends.
set -uo pipefail

B=${BENCH_DIR:-/tmp/vaelora-delta-bench}
BUILD=${BUILD_DIR:-$(cd "$(dirname "$0")/.." && pwd)/target}
source "$(dirname "$0")/lib.sh"
RUNS=${RUNS:-1}
ALL_SCENARIOS="overwrite insert-start insert-remove rename new-file unchanged"
SCENARIOS=${SCENARIOS:-$ALL_SCENARIOS}
TOOLS=${TOOLS:-"ours rsync zsync whole"}
HTTP_PORT=${HTTP_PORT:-18380}
RSYNC_PORT=${RSYNC_PORT:-18873}
OS=linux
MiB=1048576
REL=$B/releases   # the plain release folders: v1 and one per scenario
SRV=$B/srv        # what nginx serves: one published tree per scenario, and the .zsync files
BASE=$B/base      # the installed v1: the launcher's install folder and a plain copy for rsync and zsync
T=$B/run
ROWS=$B/results.tsv
RSYNC_PID=""
CORPUS_STAMP="v1 512MiB+64MiB+16x256KiB index-format-2"

rsync_stop() {
    [ -n "$RSYNC_PID" ] && kill "$RSYNC_PID" 2>/dev/null
    RSYNC_PID=""
}
trap 'rsync_stop; bench_nginx_stop' EXIT

keystream() { # keystream <bytes> <seed>
    head -c "$1" /dev/zero | openssl enc -aes-128-ctr -K "$(printf '%032x' "$2")" -iv "$(printf %032d 0)"
}

# publish <release folder> <scenario>: "unchanged" is v1 published again under the same version.
publish() {
    local version=$2
    [ "$2" = unchanged ] && version=v1
    "$BUILD/bin/vaelora-publish" --input "$1" --version "$version" --out "$SRV/$2" >/dev/null || die "publish $2"
}

# A scenario's release: v1's files hard-linked, the changed ones written anew (never through a link).
make_scenario() {
    local s=$1 d=$REL/$1 big=$REL/v1/big.pak
    rm -rf "$d" && cp -al "$REL/v1" "$d"
    case $s in
        overwrite)
            rm "$d/big.pak"
            { head -c $((256 * MiB)) "$big"; keystream 4096 501; tail -c +$((256 * MiB + 4096 + 1)) "$big"; } >"$d/big.pak" ;;
        insert-start)
            rm "$d/big.pak"
            { keystream $MiB 502; cat "$big"; } >"$d/big.pak" ;;
        insert-remove)
            rm "$d/big.pak"
            { head -c $((128 * MiB)) "$big"; keystream $MiB 503; head -c $((384 * MiB)) "$big" | tail -c +$((128 * MiB + 1)); tail -c +$((385 * MiB + 1)) "$big"; } >"$d/big.pak" ;;
        rename)
            mkdir -p "$d/movies" && mv "$d/movie.pak" "$d/movies/intro-renamed.pak" ;;
        new-file)
            keystream $((64 * MiB)) 504 >"$d/extra.pak" ;;
        unchanged) ;;
    esac
}

# Files of a scenario that differ from v1 (new or changed), with the v1 file that seeds zsync.
changed_files() { # changed_files <scenario> -> "path seed" lines
    local s=$1 p
    (cd "$REL/$s" && find . -type f -printf '%P\n' | LC_ALL=C sort) | while read -r p; do
        if [ "$s" = rename ] && [ "$p" = movies/intro-renamed.pak ]; then
            echo "$p movie.pak"
        elif [ ! -e "$REL/v1/$p" ]; then
            echo "$p -"
        elif ! cmp -s "$REL/v1/$p" "$REL/$s/$p"; then
            echo "$p $p"
        elif [ "$s" = unchanged ] && [ "$p" = big.pak ]; then
            echo "$p $p"  # zsync has no check of its own: it is run over the big pack
        fi
    done
}

make_corpus() {
    if [ -f "$B/.stamp" ] && [ "$(cat "$B/.stamp")" = "$CORPUS_STAMP" ] && [ -d "$BASE/plain" ]; then
        return
    fi
    say "building the releases under $REL and publishing them (deterministic keystreams)"
    rm -rf "$REL" "$SRV" "$BASE" "$B/.stamp"
    mkdir -p "$REL/v1/small" "$SRV" "$BASE"
    keystream $((512 * MiB)) 500 >"$REL/v1/big.pak" || die "corpus"
    keystream $((64 * MiB)) 510 >"$REL/v1/movie.pak" || die "corpus"
    local i s
    for i in $(seq 1 16); do keystream $((256 * 1024)) $((600 + i)) >"$REL/v1/small/s$i.dat"; done
    printf '#!/bin/sh\necho bench\n' >"$REL/v1/Vaelora"
    publish "$REL/v1" v1
    for s in $ALL_SCENARIOS; do
        make_scenario "$s"
        publish "$REL/$s" "$s"
        mkdir -p "$SRV/zsync/$s"
        changed_files "$s" | while read -r p _; do
            mkdir -p "$(dirname "$SRV/zsync/$s/$p")"
            (cd "$SRV/zsync/$s" && zsyncmake -u "http://127.0.0.1:$HTTP_PORT/$s/$OS/data/$p" \
                -o "$SRV/zsync/$s/$p.zsync" "$REL/$s/$p" >/dev/null) || die "zsyncmake $s $p"
        done
    done
    cp -a "$REL/v1" "$BASE/plain"
    echo "$CORPUS_STAMP" >"$B/.stamp"
}

# The headless host driven like the page: a check, then the download of what it lists.
write_driver() {
    cat >"$B/drive.py" <<'EOF'
import json, subprocess, sys
host = subprocess.Popen(sys.argv[1:], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
def send(i, cmd, args):
    host.stdin.write(json.dumps({"id": i, "cmd": cmd, "args": args}) + "\n")
    host.stdin.flush()
def until(pred):
    for line in host.stdout:
        msg = json.loads(line)
        if pred(msg):
            return msg
    sys.exit("host ended early")
send(1, "check_updates", {})
check = until(lambda m: m.get("id") == 1)
if "ok" not in check:
    sys.exit("check failed: %s" % check)
ok = check["ok"]
if ok["files_to_download"]:
    send(2, "start_download", {"files": ok["files_to_download"], "manifestPaths": ok["manifest_paths"],
                               "version": ok["remote_version"]})
    end = until(lambda m: m.get("event") in ("download-complete", "download-error"))
    if end["event"] != "download-complete":
        sys.exit("download failed: %s" % end)
host.stdin.close()
sys.exit(host.wait())
EOF
}

rsync_start() {
    local conf=$B/rsyncd.conf
    {
        echo "pid file = $B/rsyncd.pid"
        echo "use chroot = no"
        echo "[rel]"
        echo "    path = $REL"
        echo "    read only = yes"
        [ "$(id -u)" = 0 ] && echo "    uid = root" && echo "    gid = root"
    } >"$conf"
    rm -f "$B/rsyncd.pid"
    rsync --daemon --config="$conf" --port="$RSYNC_PORT" --address=127.0.0.1 || die "rsync daemon"
    for _ in $(seq 50); do [ -s "$B/rsyncd.pid" ] && break; sleep 0.1; done
    RSYNC_PID=$(cat "$B/rsyncd.pid")
}

# Bytes nginx received and sent (headers included) for the requests logged after line <mark>.
wire_since() { tail -n +$(($1 + 1)) "$NGX/logs/access.log" | awk '{for (i = 1; i <= NF; i++) { if ($i ~ /^in=/) n += substr($i, 4); if ($i ~ /^out=/) n += substr($i, 5) } } END{printf "%.0f", n}'; }
log_lines() { wc -l <"$NGX/logs/access.log"; }

# The installed v1 as the launcher keeps it: one full install through the host from the v1 tree.
make_base_install() {
    [ -d "$BASE/install/Game/data" ] && return
    say "installing v1 once through the host"
    rm -rf "$T" && mkdir -p "$T"
    ln -sfn v1 "$SRV/current"
    env VAELORA_INSTALL_DIR="$BASE/install" XDG_DATA_HOME="$BASE/install/xdg-data" XDG_CONFIG_HOME="$BASE/install/xdg-config" \
        "$PY" -S "$B/drive.py" "$HOST" --content-url "http://127.0.0.1:$HTTP_PORT/current" >"$B/base.log" 2>&1 ||
        die "the v1 install failed (see $B/base.log)"
}

# Everything but the launcher's own records matches the release folder.
tree_ok() { diff -rq --exclude=xdg-data --exclude=xdg-config "$REL/$1" "$2" >/dev/null; }

# run_tool <scenario> <tool> <round>: one update from the installed v1; appends "wall user sys rss ok" and
# the wire bytes.
run_tool() {
    local s=$1 tool=$2 round=$3 log rc ok=1 mark bytes=0 id=$1.$2.delta
    log=$RAW/$id.$round.log
    rm -rf "$T" && mkdir -p "$T"
    case $tool in
        ours | whole)
            cp -a "$BASE/install" "$T/install"
            # One address for every release, as a player's launcher has: it serves the scenario's tree, and
            # for "unchanged" the very tree the installed release came from.
            local tree=$s
            [ "$s" = unchanged ] && tree=v1
            ln -sfn "$tree" "$SRV/current"
            [ "$tool" = whole ] && mv "$SRV/$tree/$OS/index" "$SRV/$tree/$OS/index.withheld"
            sync
            mark=$(log_lines)
            timed "$log" env VAELORA_INSTALL_DIR="$T/install" XDG_DATA_HOME="$T/install/xdg-data" XDG_CONFIG_HOME="$T/install/xdg-config" \
                "$PY" -S "$B/drive.py" "$HOST" --content-url "http://127.0.0.1:$HTTP_PORT/current"
            rc=$?
            [ "$tool" = whole ] && mv "$SRV/$tree/$OS/index.withheld" "$SRV/$tree/$OS/index"
            bytes=$(wire_since "$mark")
            tree_ok "$s" "$T/install/Game/data" || ok=0
            ;;
        rsync)
            cp -a "$BASE/plain" "$T/plain"
            sync
            timed "$log" rsync -a --delete --stats "rsync://127.0.0.1:$RSYNC_PORT/rel/$s/" "$T/plain/"
            rc=$?
            bytes=$(awk '/^Total bytes sent:/ {gsub(",", "", $4); n += $4} /^Total bytes received:/ {gsub(",", "", $4); n += $4} END{printf "%.0f", n}' "$log")
            tree_ok "$s" "$T/plain" || ok=0
            ;;
        zsync)
            cp -a "$BASE/plain" "$T/plain"
            sync
            mark=$(log_lines)
            changed_files "$s" >"$T/changed"
            timed "$log" bash -c '
                while read -r p seed; do
                    args=()
                    [ "$seed" != - ] && args=(-i "'"$T/plain"'/$seed")
                    mkdir -p "$(dirname "'"$T/plain"'/$p")"
                    zsync -q "${args[@]}" -o "'"$T/plain"'/$p" "http://127.0.0.1:'"$HTTP_PORT"'/zsync/'"$s"'/$p.zsync" || exit 1
                    rm -f "'"$T/plain"'/$p.zs-old"
                done <"'"$T/changed"'"'
            rc=$?
            # zsync updates named files only: what the release removed goes as rsync --delete would.
            [ "$s" = rename ] && rm -f "$T/plain/movie.pak"
            bytes=$(wire_since "$mark")
            tree_ok "$s" "$T/plain" || ok=0
            ;;
    esac
    [ "$rc" = 0 ] || ok=0
    [ $ok = 1 ] || say "  $id round $round FAILED, see $log"
    record "$RAW/$id.runs" $ok
    echo "$bytes" >>"$RAW/$id.bytes"
}

main() {
    install_tools rsync:rsync zsync:zsync python3:python3
    PY=$(python_path)
    build_host
    cmake --build "$BUILD" --target vaelora-publish -j 2 >/dev/null || die "building vaelora-publish failed"
    mkdir -p "$B" "$RAW"
    make_corpus
    write_driver
    rm -f "$NGX/site.conf"
    nginx_write_conf "$NGX" "$SRV" "$HTTP_PORT" "" 2 on
    NGX_PID=$(nginx_start "$NGX") || die "nginx failed to start (see $NGX/logs/error.log)"
    rsync_start
    make_base_install
    rm -f "$RAW"/*.runs "$RAW"/*.bytes "$RAW"/*.log
    local s r tool
    for s in $SCENARIOS; do
        for ((r = 1; r <= RUNS; r++)); do
            for tool in $TOOLS; do
                run_tool "$s" "$tool" "$r"
            done
            say "$s round $r: $(for tool in $TOOLS; do printf '%s %ss %sB  ' $tool "$(tail -1 "$RAW/$s.$tool.delta.runs" | cut -d' ' -f1)" "$(tail -1 "$RAW/$s.$tool.delta.bytes")"; done)"
        done
    done
    rm -rf "$T"
    rsync_stop
    bench_nginx_stop

    : >"$ROWS"
    local load
    load="load $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
    echo
    printf '%-14s %-6s %12s %8s %7s %9s %5s\n' scenario tool "wire bytes" "wall(s)" "CPU(s)" "peak MiB" fails
    for s in $SCENARIOS; do
        for tool in $TOOLS; do
            local wall cpus cpu rss fails bytes
            read -r wall cpus cpu rss fails < <(summary "$s" "$tool" delta)
            bytes=$(median <"$RAW/$s.$tool.delta.bytes")
            printf '%-14s %-6s %12.0f %8s %7.2f %9s %5s\n' "$s" "$tool" "$bytes" "$wall" "$cpus" "$rss" "$fails"
            printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$s" "$tool" "$bytes" "$wall" "$cpus" "$rss" "$fails" >>"$ROWS"
        done
    done
    echo
    echo "goals: bytes <= 1.2 x rsync (0 for the rename); wall <= 1.0 x rsync; peak memory <= 1.2 x the whole-file path"
    printf '%-14s %-28s %-26s %s\n' scenario "bytes ours/rsync" "wall ours/rsync" "peak ours/whole"
    for s in $SCENARIOS; do
        local ob rb ow rw om wm bytes_goal wall_goal mem_goal
        ob=$(awk -F'\t' -v s="$s" '$1 == s && $2 == "ours" {print $3}' "$ROWS")
        rb=$(awk -F'\t' -v s="$s" '$1 == s && $2 == "rsync" {print $3}' "$ROWS")
        ow=$(awk -F'\t' -v s="$s" '$1 == s && $2 == "ours" {print $4}' "$ROWS")
        rw=$(awk -F'\t' -v s="$s" '$1 == s && $2 == "rsync" {print $4}' "$ROWS")
        om=$(awk -F'\t' -v s="$s" '$1 == s && $2 == "ours" {print $6}' "$ROWS")
        wm=$(awk -F'\t' -v s="$s" '$1 == s && $2 == "whole" {print $6}' "$ROWS")
        if [ "$s" = rename ]; then
            # The renamed file's bytes: nothing of it may cross the wire (the documents of the check may).
            bytes_goal=$(awk -v o="$ob" 'BEGIN{printf "%.0f B besides the documents: %s", o, (o < 1048576) ? "met" : "missed"}')
        else
            bytes_goal=$(awk -v o="$ob" -v r="$rb" 'BEGIN{x = (r > 0) ? o / r : (o > 0 ? 1e9 : 0); printf "%.2f %s", x, (x <= 1.2) ? "met" : "missed"}')
        fi
        wall_goal=$(awk -v o="$ow" -v r="$rw" 'BEGIN{x = (r > 0) ? o / r : 0; printf "%.2f %s", x, (x <= 1.0) ? "met" : "missed"}')
        mem_goal=$(awk -v o="$om" -v w="$wm" 'BEGIN{x = (w > 0) ? o / w : 0; printf "%.2f %s", x, (x <= 1.2) ? "met" : "missed"}')
        printf '%-14s %-28s %-26s %s\n' "$s" "$bytes_goal" "$wall_goal" "$mem_goal"
    done
    echo
    echo "$load (1/5/15 min): other work on the machine slows every tool; a missed wall goal under load is"
    echo "      reported as missed all the same."
    echo "wire bytes = request and response bytes with headers (nginx's access log) for ours, whole and zsync; rsync's"
    echo "      --stats bytes sent plus received. ours = launcher-host's check and download (indexes served); whole = the"
    echo "      same with the indexes withheld; zsync = one zsync run per changed file, seeded by its old copy."
    echo "wall, CPU(s) = median of $RUNS runs (user+sys of the process tree); peak MiB = largest resident set."
    echo "raw runs and logs: $RAW   table: $ROWS"
}

main "$@"
