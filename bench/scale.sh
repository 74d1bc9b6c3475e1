#!/usr/bin/env bash
# Scale benchmark: check_updates over generated releases of many entries (paths like
# content/dNNNN/asset_NNNNNNN.bin), served by nginx on loopback, side by side with a naive Python check:
#   first install  (no installed version, no file present: every entry is listed for download)
#                  vs  python3: json.load of manifest.json fetched from the same server + os.stat of every path
#   quick pass     (installed version current, every file present; 100,000 entries only)
#                  vs  `find -type f -printf '%s\n'` over the same tree
#   bytes          response bodies (nginx's $body_bytes_sent) of one check of an unchanged release (after a
#                  first check) and of a changed release (a new version with one entry changed)
#
#   bash bench/scale.sh                   10,000, 100,000 and 1,000,000 entries
#   bash bench/scale.sh 10000 100000      only these sizes
#
# Settings (environment):
#   RUNS=3                        rounds per size below 1,000,000 (1,000,000 runs once)
#   BENCH_DIR=/tmp/vaelora-scale-bench   releases, installs and nginx (about 250 MiB for 1,000,000 entries)
#   BUILD_DIR=target              build folder for launcher-host (configured here when absent)
#   HTTP_PORT=18480
#
# Prints one table: median wall time and peak memory of each tool, with our ratios and the goals. nginx is
# stopped by its PID when the script ends; the folder stays for inspection (remove it when done).
set -uo pipefail

B=${BENCH_DIR:-/tmp/vaelora-scale-bench}
BUILD=${BUILD_DIR:-$(cd "$(dirname "$0")/.." && pwd)/target}
source "$(dirname "$0")/lib.sh"
RUNS=${RUNS:-3}
HTTP_PORT=${HTTP_PORT:-18480}
OS=linux
SRV=$B/srv
INST=$B/install
SIZES=("$@")
[ ${#SIZES[@]} -gt 0 ] || SIZES=(10000 100000 1000000)
QUICK_SIZE=100000
GEN_STAMP=v1

# gen_release <entries> <version> <changed: 0|1>: writes $SRV/r<entries>/$OS/{version.txt,manifest.json,
# manifest.json.gz} as the publisher lays them out. Entry i lies in folder d(i/1000) with size 1 + i % 16 and
# a made-up digest; a changed release has another version and another size for entry 0.
gen_release() {
    local n=$1 version=$2 changed=$3 dir=$SRV/r$1/$OS
    mkdir -p "$dir"
    perl -e '
        my ($n, $version, $changed) = @ARGV;
        $| = 0;
        print "{\n  \"version\": \"$version\",\n  \"generated_at\": \"2026-01-01T00:00:00+00:00\",\n";
        print "  \"hash\": \"-\",\n  \"files\": [\n";
        for my $i (0 .. $n - 1) {
            my $size = 1 + $i % 16;
            $size += 100 if $changed && $i == 0;
            my $x = ($i * 2654435761) % 4294967296;
            printf "    {\n      \"path\": \"content/d%04d/asset_%07d.bin\",\n      \"size\": %d,\n      \"sha256\": \"%08x%056x\"\n    }%s\n",
                int($i / 1000), $i, $size, $x, $i, ($i == $n - 1 ? "" : ",");
        }
        print "  ]\n}\n";' "$n" "$version" "$changed" >"$dir/manifest.json.tmp" || die "generating r$n"
    gzip -6 -c "$dir/manifest.json.tmp" >"$dir/manifest.json.gz.tmp" || die "gzip r$n"
    mv "$dir/manifest.json.tmp" "$dir/manifest.json"
    mv "$dir/manifest.json.gz.tmp" "$dir/manifest.json.gz"
    echo "$version" >"$dir/version.txt"
}

# The installed files of the quick pass: every entry of r$QUICK_SIZE with its size (its bytes are not read).
make_quick_install() {
    local data=$INST/quick/Game/data
    [ -f "$INST/quick/.stamp" ] && [ "$(cat "$INST/quick/.stamp")" = "$GEN_STAMP $QUICK_SIZE" ] && return
    rm -rf "$INST/quick"
    mkdir -p "$data"
    perl -e '
        my ($root, $n) = @ARGV;
        for my $i (0 .. $n - 1) {
            my $d = sprintf("%s/content/d%04d", $root, int($i / 1000));
            if ($i % 1000 == 0) { system("mkdir", "-p", $d) == 0 or die "mkdir $d"; }
            open(my $fh, ">:raw", sprintf("%s/asset_%07d.bin", $d, $i)) or die "$d: $!";
            print $fh "x" x (1 + $i % 16); close $fh or die;
        }' "$data" "$QUICK_SIZE" || die "quick install"
    echo "$GEN_STAMP $QUICK_SIZE" >"$INST/quick/.stamp"
}

make_releases() {
    local n
    for n in "${SIZES[@]}"; do
        if [ -f "$SRV/r$n/.stamp" ] && [ "$(cat "$SRV/r$n/.stamp")" = "$GEN_STAMP" ]; then
            continue
        fi
        say "generating a release of $n entries"
        gen_release "$n" bench-1 0
        echo "$GEN_STAMP" >"$SRV/r$n/.stamp"
    done
}

# host_env <profile> <install>: the environment of one launcher-host run (its own state folders).
host_run() {
    local profile=$1 install=$2 log=$3
    shift 3
    timed "$log" env VAELORA_INSTALL_DIR="$install" XDG_DATA_HOME="$B/profiles/$profile/data" \
        XDG_CONFIG_HOME="$B/profiles/$profile/config" "$HOST" --content-url "http://127.0.0.1:$HTTP_PORT/r$n" \
        <"$B/request.json"
}

# A first install: no state, nothing stored from an earlier check, no data folder.
run_first() {
    local n=$1 round=$2 log ok=1
    log=$RAW/first.$n.ours.$round.log
    rm -rf "$B/profiles/first"
    echo '{"id":1,"cmd":"check_updates","args":{}}' >"$B/request.json"
    host_run first "$INST/empty" "$log"
    grep -q "\"total_bytes\":$(total_of "$n")," "$log" || ok=0
    [ "$(grep -c '"event":"verify-progress"' "$log")" = "$n" ] || ok=0
    [ $ok = 1 ] || say "  ours first $n round $round FAILED, see $log"
    record "$RAW/first.$n.ours.runs" $ok
    rm -f "$log"  # up to 250 MB at 1,000,000 entries; the check above read it
}

run_first_python() {
    local n=$1 round=$2 log
    log=$RAW/first.$n.peer.$round.log
    timed "$log" "$PY" -c '
import json, os, sys, urllib.request
base, data = sys.argv[1], sys.argv[2]
with urllib.request.urlopen(base + "/version.txt") as r:
    version = r.read().decode().strip()
with urllib.request.urlopen(base + "/manifest.json") as r:
    manifest = json.load(r)
missing = []
for entry in manifest["files"]:
    try:
        if os.stat(os.path.join(data, entry["path"])).st_size == entry["size"]:
            continue
    except OSError:
        pass
    missing.append(entry)
print(len(missing), sum(e["size"] for e in missing))
' "http://127.0.0.1:$HTTP_PORT/r$n/$OS" "$INST/empty/Game/data"
    local ok=1
    [ "$(cat "$log")" = "$n $(total_of "$n")" ] || ok=0
    [ $ok = 1 ] || say "  python first $n round $round FAILED, see $log"
    record "$RAW/first.$n.peer.runs" $ok
}

# Sum of the sizes 1 + i % 16 over i < n.
total_of() { awk -v n="$1" 'BEGIN{f=int(n/16); r=n%16; printf "%d", f*136 + r*(r+1)/2}'; }

run_quick() {
    local round=$1 log ok=1 state
    log=$RAW/quick.ours.$round.log
    state=$B/profiles/quick/data/vaelora/Launcher/data/state.json
    mkdir -p "$(dirname "$state")"
    echo '{"version":"bench-1","installed_at":"2026-01-01T00:00:00+00:00","files":{}}' >"$state"
    echo '{"id":1,"cmd":"check_updates","args":{}}' >"$B/request.json"
    n=$QUICK_SIZE host_run quick "$INST/quick" "$log"
    grep -q '"up_to_date":true' "$log" || ok=0
    [ "$(grep -c '"event":"verify-progress"' "$log")" = 0 ] || ok=0
    [ $ok = 1 ] || say "  ours quick round $round FAILED, see $log"
    record "$RAW/quick.ours.runs" $ok
}

run_find() {
    local round=$1 log ok=1
    log=$RAW/quick.peer.$round.log
    timed "$log" find "$INST/quick/Game/data" -type f -printf '%s\n'
    [ "$(wc -l <"$log")" = "$QUICK_SIZE" ] || ok=0
    record "$RAW/quick.peer.runs" $ok
}

# Response bytes of the checks in the access log since line <from>.
bytes_since() { tail -n +"$(($1 + 1))" "$NGX/logs/access.log" | sed -n 's/.* sent=\([0-9]*\) .*/\1/p' | awk '{s+=$1} END{print s+0}'; }
log_lines() { wc -l <"$NGX/logs/access.log"; }

# Bytes of an unchanged check (after a first one stored what it fetched) and of a changed release.
run_bytes() {
    local n=$1 from
    rm -rf "$B/profiles/bytes"
    echo '{"id":1,"cmd":"check_updates","args":{}}' >"$B/request.json"
    host_run bytes "$INST/empty" "$RAW/bytes.$n.1.log"
    from=$(log_lines)
    host_run bytes "$INST/empty" "$RAW/bytes.$n.2.log"
    echo "$(bytes_since "$from")" >"$RAW/bytes.$n.unchanged"
    cp -p "$SRV/r$n/$OS/manifest.json" "$SRV/r$n/$OS/version.txt" "$SRV/r$n/$OS/manifest.json.gz" "$B/"
    gen_release "$n" bench-2 1
    from=$(log_lines)
    host_run bytes "$INST/empty" "$RAW/bytes.$n.3.log"
    echo "$(bytes_since "$from")" >"$RAW/bytes.$n.changed"
    grep -q '"remote_version":"bench-2"' "$RAW/bytes.$n.3.log" || say "  changed check of $n FAILED, see $RAW/bytes.$n.3.log"
    stat -c %s "$SRV/r$n/$OS/manifest.json" >"$RAW/bytes.$n.plain"
    stat -c %s "$SRV/r$n/$OS/manifest.json.gz" >"$RAW/bytes.$n.gz"
    mv "$B/manifest.json" "$B/version.txt" "$B/manifest.json.gz" "$SRV/r$n/$OS/"
    rm -f "$RAW"/bytes.$n.[123].log
}

ratio() { awk -v o="$1" -v p="$2" 'BEGIN{printf "%.2f", (p > 0) ? o/p : 0}'; }

main() {
    install_tools python3:python3
    PY=$(python_path)
    build_host
    mkdir -p "$B" "$RAW" "$INST/empty"
    make_releases
    local n r has_quick=0
    for n in "${SIZES[@]}"; do [ "$n" = $QUICK_SIZE ] && has_quick=1; done
    [ $has_quick = 1 ] && make_quick_install
    rm -f "$NGX/site.conf"
    nginx_write_conf "$NGX" "$SRV" "$HTTP_PORT" "" 1 on
    NGX_PID=$(nginx_start "$NGX") || die "nginx failed to start (see $NGX/logs/error.log)"
    rm -f "$RAW"/*.runs "$RAW"/*.log "$RAW"/bytes.*
    for n in "${SIZES[@]}"; do
        local runs=$RUNS
        [ "$n" -ge 1000000 ] && runs=1
        for ((r = 1; r <= runs; r++)); do
            run_first "$n" "$r"
            run_first_python "$n" "$r"
            say "first install $n round $r: ours $(tail -1 "$RAW/first.$n.ours.runs" | cut -d' ' -f1,4)," \
                "python $(tail -1 "$RAW/first.$n.peer.runs" | cut -d' ' -f1,4) (s, KiB)"
        done
        run_bytes "$n"
        say "bytes $n: unchanged $(cat "$RAW/bytes.$n.unchanged"), changed $(cat "$RAW/bytes.$n.changed")"
    done
    if [ $has_quick = 1 ]; then
        find "$INST/quick" -type f >/dev/null
        for ((r = 1; r <= RUNS; r++)); do
            run_quick "$r"
            run_find "$r"
            say "quick pass round $r: ours $(tail -1 "$RAW/quick.ours.runs" | cut -d' ' -f1)s, find $(tail -1 "$RAW/quick.peer.runs" | cut -d' ' -f1)s"
        done
    fi
    bench_nginx_stop

    echo
    printf '%-9s %-13s %-28s %8s %9s %6s  %s\n' entries check tool "wall(s)" "peak MiB" fails "ratio ours/peer (goal)"
    for n in "${SIZES[@]}"; do
        local ow orss pw prss ofail pfail mem_goal
        read -r ow _ _ orss ofail < <(summary first "$n" ours)
        read -r pw _ _ prss pfail < <(summary first "$n" peer)
        mem_goal=""
        [ "$n" = 100000 ] && mem_goal=" (goal <= 48)"
        [ "$n" = 1000000 ] && mem_goal=" (goal <= 300)"
        printf '%-9s %-13s %-28s %8s %9s %6s  %s\n' "$n" "first install" "launcher-host check_updates" "$ow" "$orss$mem_goal" "$ofail" \
            "$(awk -v o="$ow" -v n="$n" 'BEGIN{printf "%.2f us/entry", o/n*1e6}')"
        printf '%-9s %-13s %-28s %8s %9s %6s  %s\n' "$n" "first install" "python json.load + os.stat" "$pw" "$prss" "$pfail" \
            "$(ratio "$ow" "$pw") (goal <= 0.50 at 1,000,000)"
    done
    if [ $has_quick = 1 ]; then
        local ow pw ofail pfail orss
        read -r ow _ _ orss ofail < <(summary_quick ours)
        read -r pw _ _ _ pfail < <(summary_quick peer)
        printf '%-9s %-13s %-28s %8s %9s %6s  %s\n' $QUICK_SIZE "quick pass" "launcher-host check_updates" "$ow" "$orss" "$ofail" ""
        printf '%-9s %-13s %-28s %8s %9s %6s  %s\n' $QUICK_SIZE "quick pass" "find -printf '%s'" "$pw" "-" "$pfail" "$(ratio "$ow" "$pw") (goal <= 1.00)"
    fi
    echo
    printf '%-9s %16s %16s %16s %16s\n' entries "unchanged (B)" "changed (B)" "manifest.json" "manifest.json.gz"
    for n in "${SIZES[@]}"; do
        printf '%-9s %16s %16s %16s %16s\n' "$n" "$(cat "$RAW/bytes.$n.unchanged")" "$(cat "$RAW/bytes.$n.changed")" \
            "$(cat "$RAW/bytes.$n.plain")" "$(cat "$RAW/bytes.$n.gz")"
    done
    echo
    echo "wall = median of $RUNS runs (1 at 1,000,000 entries); peak MiB = largest resident set of the process."
    echo "ours = the whole launcher-host process: start, fetch of version.txt and manifest.json, the check, the"
    echo "answer and one verify-progress event per entry. Bytes = response bodies of one check (goal: unchanged"
    echo "100,000 < 2048 B; changed = the gzip size of the manifest). Raw runs: $RAW"
}

# summary over the quick pass's runs files (named without a size).
summary_quick() {
    cp "$RAW/quick.$1.runs" "$RAW/q.x.$1.runs"
    summary q x "$1"
}

main "$@"
