#!/usr/bin/env bash
# Verification benchmark: check_updates through the headless host, full verification (sizes and SHA-256 of
# every file) and the quick pass (sizes only), side by side with the peers on the same warm files:
#   full verification  vs  two parallel `openssl dgst -sha256` processes over the same files
#   quick pass         vs  `find -type f -printf '%s\n'` over the same tree
#
#   bash bench/verify.sh
#
# Settings (environment):
#   RUNS=5                       rounds; each round runs ours and the peer once, in turn
#   CORPORA="big many tiny"      big = 8 x 256 MiB, many = 4000 x 64 KiB in nested folders,
#                                tiny = 100,000 x 1 byte in nested folders (quick pass only)
#   BENCH_DIR=/tmp/vaelora-verify-bench   corpus, manifests and nginx (about 2.3 GiB)
#   BUILD_DIR=target             build folder for launcher-host (configured here when absent)
#   HTTP_PORT=18380
#
# The host fetches version.txt and manifest.json from nginx on loopback and reads the files from its data
# folder. Prints median wall times, CPU, the host's peak memory and the ratios ours/peer. nginx is stopped by
# its PID when the script ends.
set -uo pipefail

B=${BENCH_DIR:-/tmp/vaelora-verify-bench}
BUILD=${BUILD_DIR:-$(cd "$(dirname "$0")/.." && pwd)/target}
source "$(dirname "$0")/lib.sh"
RUNS=${RUNS:-5}
CORPORA=${CORPORA:-"big many tiny"}
HTTP_PORT=${HTTP_PORT:-18380}
OS=linux
SRV=$B/srv
INST=$B/install
CORPUS_STAMP="v1 big=8x256MiB many=4000x64KiB tiny=100000x1B"

# The corpus's files lie in the installation's data folder; the content server holds only the two documents.
data_of() { echo "$INST/$1/Game/data"; }

make_manifest() {
    local c=$1 data
    data=$(data_of "$c")
    mkdir -p "$SRV/$c/$OS"
    (cd "$data" && find . -type f -printf '%P\n' | LC_ALL=C sort >"$B/$c.list" &&
        xargs -d '\n' -n 2000 sha256sum <"$B/$c.list") |
        while read -r sum path; do printf '%s\t%s\n' "$path" "$sum"; done >"$B/$c.sums"
    (cd "$data" && xargs -d '\n' -n 2000 stat -c '%s' <"$B/$c.list") | paste - "$B/$c.sums" |
        awk -F'\t' 'BEGIN{printf "{\"version\":\"bench-1\",\"generated_at\":\"2026-01-01T00:00:00+00:00\",\"hash\":\"-\",\"files\":["}
            {printf "%s\n{\"path\":\"%s\",\"size\":%s,\"sha256\":\"%s\"}", (NR>1?",":""), $2, $1, $3}
            END{print "]}"}' >"$SRV/$c/$OS/manifest.json"
    echo "bench-1" >"$SRV/$c/$OS/version.txt"
    [ "$(grep -c '"path"' "$SRV/$c/$OS/manifest.json")" = "$(wc -l <"$B/$c.list")" ] || die "manifest of $c incomplete"
}

make_corpus() {
    if [ -f "$B/.stamp" ] && [ "$(cat "$B/.stamp")" = "$CORPUS_STAMP" ]; then
        return
    fi
    say "building the corpus under $INST (deterministic keystream, stable digests)"
    rm -rf "$SRV" "$INST" "$B/.stamp"
    local tiny
    tiny=$(data_of tiny)
    mkdir -p "$(dirname "$tiny")"
    make_big "$(data_of big)"
    make_many "$(data_of many)"
    perl -e '
        my $r = shift; mkdir $r; my $n = 0;
        for my $a (0..9) { mkdir "$r/d$a"; for my $b (0..9) { mkdir "$r/d$a/e$b"; for my $c (0..9) {
            my $d = "$r/d$a/e$b/f$c"; mkdir $d or die "mkdir $d: $!";
            for my $k (0..99) {
                open(my $fh, ">:raw", "$d/t$k.bin") or die "$d: $!"; print $fh chr($n++ % 256); close $fh or die;
            } } } }' "$tiny" || die "corpus tiny"
    for c in big many tiny; do make_manifest "$c"; done
    sync
    echo "$CORPUS_STAMP" >"$B/.stamp"
}

# ours CORPUS MODE: one check_updates; MODE full (no installed version: every file is digested) or quick
# (the installed version is current: sizes only, then the stale-file walk).
run_ours() {
    local c=$1 mode=$2 round=$3 log state
    log=$RAW/$c.$mode.ours.$round.log
    state=$B/xdg-data/vaelora/Launcher/data/state.json
    mkdir -p "$(dirname "$state")" "$B/xdg-config"
    if [ "$mode" = quick ]; then
        echo '{"version":"bench-1","installed_at":"2026-01-01T00:00:00+00:00","files":{}}' >"$state"
        echo '{"id":1,"cmd":"check_updates","args":{}}' >"$B/request.json"
    else
        rm -f "$state"
        echo '{"id":1,"cmd":"check_updates","args":{"fullVerify":true}}' >"$B/request.json"
    fi
    timed "$log" env VAELORA_INSTALL_DIR="$INST/$c" XDG_DATA_HOME="$B/xdg-data" XDG_CONFIG_HOME="$B/xdg-config" \
        "$HOST" --content-url "http://127.0.0.1:$HTTP_PORT/$c" <"$B/request.json"
    local ok=1 events
    grep -q '"files_to_download":\[\]' "$log" || ok=0
    events=$(grep -c '"event":"verify-progress"' "$log")
    if [ "$mode" = full ]; then
        [ "$events" = "$(wc -l <"$B/$c.list")" ] || ok=0
    else
        grep -q '"up_to_date":true' "$log" || ok=0
        [ "$events" = 0 ] || ok=0
    fi
    [ $ok = 1 ] || say "  ours $c $mode round $round FAILED, see $log"
    record "$RAW/$c.$mode.ours.runs" $ok
}

run_peer() {
    local c=$1 mode=$2 round=$3 data n log
    data=$(data_of "$c")
    log=$RAW/$c.$mode.peer.$round.log
    if [ "$mode" = full ]; then
        # Two openssl processes, each over its half of the list, each writing its own output file.
        n=$((($(wc -l <"$B/$c.list") + 1) / 2))
        (cd "$data" && timed "$log" xargs -d '\n' -P 2 -n "$n" sh -c 'openssl dgst -sha256 -r "$@" > "$0.$$"' \
            "$RAW/ossl" <"$B/$c.list")
        local ok=1
        [ "$(cat "$RAW"/ossl.* | wc -l)" = "$(wc -l <"$B/$c.list")" ] || ok=0
        rm -f "$RAW"/ossl.*
    else
        timed "$log" find "$data" -type f -printf '%s\n'
        local ok=1
        [ "$(wc -l <"$log")" = "$(wc -l <"$B/$c.list")" ] || ok=0
    fi
    [ $ok = 1 ] || say "  peer $c $mode round $round FAILED, see $log"
    record "$RAW/$c.$mode.peer.runs" $ok
}

main() {
    install_tools
    build_host
    mkdir -p "$B" "$RAW"
    make_corpus
    bench_nginx_start "$SRV" 1 "$HTTP_PORT"
    rm -f "$RAW"/*.runs "$RAW"/*.log
    local c mode r
    local plan=()
    for c in $CORPORA; do
        case $c in
            big | many) plan+=("$c:full") ;;
            tiny) plan+=("$c:quick") ;;
            *) die "unknown corpus $c" ;;
        esac
    done
    for item in "${plan[@]}"; do
        c=${item%%:*}
        mode=${item##*:}
        say "warming $c into the page cache"
        find "$(data_of "$c")" -type f -print0 | xargs -0 cat >/dev/null
        for ((r = 1; r <= RUNS; r++)); do
            run_ours "$c" "$mode" "$r"
            run_peer "$c" "$mode" "$r"
            say "$c $mode round $r: ours $(tail -1 "$RAW/$c.$mode.ours.runs" | cut -d' ' -f1)s, peer $(tail -1 "$RAW/$c.$mode.peer.runs" | cut -d' ' -f1)s"
        done
    done
    bench_nginx_stop

    echo
    printf '%-5s %-6s %-34s %8s %6s %9s %6s  %s\n' corpus check tool "wall(s)" "CPU%" "peak MiB" fails "ratio ours/peer (goal)"
    for item in "${plan[@]}"; do
        c=${item%%:*}
        mode=${item##*:}
        local ours_wall peer_name goal
        ours_wall=$(summary "$c" "$mode" ours | cut -d' ' -f1)
        if [ "$mode" = full ]; then
            peer_name="2 x openssl dgst -sha256"
            goal=$([ "$c" = big ] && echo "<= 0.80" || echo "<= 1.00")
        else
            peer_name="find -printf '%s'"
            goal="<= 1.00"
        fi
        for who in ours peer; do
            read -r wall _ cpu rss fails < <(summary "$c" "$mode" "$who")
            local name ratio="-"
            name="launcher-host check_updates"
            [ "$who" = peer ] && name=$peer_name && ratio=$(awk -v o="$ours_wall" -v w="$wall" 'BEGIN{printf "%.2f", (w > 0) ? o/w : 0}')" ($goal)"
            printf '%-5s %-6s %-34s %8s %6.0f %9s %6s  %s\n' "$c" "$mode" "$name" "$wall" "$cpu" "$rss" "$fails" "$ratio"
        done
    done
    echo
    echo "wall = median of $RUNS runs on warm files; CPU% = (user+sys)/wall (100 = one core); peak MiB = largest"
    echo "resident set. ours = the whole launcher-host process: start, fetch and parse of version.txt and"
    echo "manifest.json, then full verification (big, many) or the quick pass and the stale-file walk (tiny)."
    echo "goal for our peak memory during full verification: < 32 MiB.   raw runs and logs: $RAW"
}

main "$@"
