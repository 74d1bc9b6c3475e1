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

ROOT=$(cd "$(dirname "$0")/.." && pwd)
B=${BENCH_DIR:-/tmp/vaelora-verify-bench}
BUILD=${BUILD_DIR:-$ROOT/target}
RUNS=${RUNS:-5}
CORPORA=${CORPORA:-"big many tiny"}
HTTP_PORT=${HTTP_PORT:-18380}
OS=linux
SRV=$B/srv
INST=$B/install
NGX=$B/nginx
RAW=$B/raw
CORPUS_STAMP="v1 big=8x256MiB many=4000x64KiB tiny=100000x1B"
NGX_PID=""
T_START=$(date +%s)

say() { printf '[%4ss] %s\n' "$(($(date +%s) - T_START))" "$*" >&2; }
die() {
    say "FATAL: $*"
    exit 1
}

nginx_stop() {
    [ -n "$NGX_PID" ] || return 0
    if kill -0 "$NGX_PID" 2>/dev/null; then
        kill -QUIT "$NGX_PID"
        for _ in $(seq 1 50); do
            kill -0 "$NGX_PID" 2>/dev/null || break
            sleep 0.1
        done
        kill -0 "$NGX_PID" 2>/dev/null && kill -TERM "$NGX_PID"
    fi
    NGX_PID=""
}
trap nginx_stop EXIT
trap 'exit 130' INT TERM

install_tools() {
    local need=()
    command -v nginx >/dev/null || need+=(nginx-light)
    command -v openssl >/dev/null || need+=(openssl)
    [ -x /usr/bin/time ] || need+=(time)
    command -v perl >/dev/null || need+=(perl)
    [ ${#need[@]} = 0 ] && return
    say "installing ${need[*]}"
    local made_policy=0
    # Keep the nginx package from starting a system-wide server during the install.
    if [ ! -e /usr/sbin/policy-rc.d ]; then
        printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d && chmod +x /usr/sbin/policy-rc.d && made_policy=1
    fi
    apt-get update -q >/dev/null && DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
        "${need[@]}" >/dev/null || die "apt-get install ${need[*]} failed"
    [ $made_policy = 1 ] && rm -f /usr/sbin/policy-rc.d
}

build_host() {
    if [ ! -f "$BUILD/CMakeCache.txt" ]; then
        cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null || die "cmake configure failed"
    fi
    cmake --build "$BUILD" --target launcher-host -j 2 >/dev/null || die "building launcher-host failed"
    HOST=$BUILD/bin/launcher-host
    [ -x "$HOST" ] || die "no $HOST"
}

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
    local big many tiny i
    big=$(data_of big)
    many=$(data_of many)
    tiny=$(data_of tiny)
    mkdir -p "$big" "$(dirname "$many")" "$(dirname "$tiny")"
    for i in 0 1 2 3 4 5 6 7; do
        head -c 268435456 /dev/zero | openssl enc -aes-128-ctr -K "$(printf '%032x' $((i + 1)))" -iv "$(printf %032d 0)" \
            -out "$big/b$i.bin" || die "corpus big"
    done
    head -c $((4000 * 65536)) /dev/zero | openssl enc -aes-128-ctr -K "$(printf '%032x' 1000)" -iv "$(printf %032d 0)" | perl -e '
        my $r = shift; mkdir $r;
        for my $a (0..9) { mkdir "$r/pak$a"; for my $b (0..9) { mkdir "$r/pak$a/cat$b"; for my $c (0..3) {
            my $d = "$r/pak$a/cat$b/grp$c"; mkdir $d or die "mkdir $d: $!";
            for my $k (0..9) {
                my $got = read(STDIN, my $buf, 65536); die "short read" unless $got == 65536;
                open(my $fh, ">:raw", "$d/asset_0$k.bin") or die "$d: $!"; print $fh $buf; close $fh or die;
            } } } }' "$many" || die "corpus many"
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

nginx_start() {
    mkdir -p "$NGX/logs" "$NGX/tmp"
    if ss -ltn 2>/dev/null | grep -qE "127.0.0.1:$HTTP_PORT\b"; then
        die "port $HTTP_PORT is in use (set HTTP_PORT)"
    fi
    cat >"$NGX/nginx.conf" <<CONF
worker_processes 1;
pid $NGX/nginx.pid;
error_log $NGX/logs/error.log warn;
events { worker_connections 256; }
http {
    default_type application/octet-stream;
    sendfile on;
    client_body_temp_path $NGX/tmp/body;  proxy_temp_path $NGX/tmp/proxy;
    fastcgi_temp_path $NGX/tmp/fastcgi;   uwsgi_temp_path $NGX/tmp/uwsgi;   scgi_temp_path $NGX/tmp/scgi;
    access_log off;
    server { listen 127.0.0.1:$HTTP_PORT; root $SRV; }
}
CONF
    rm -f "$NGX/nginx.pid"
    nginx -p "$NGX/" -c "$NGX/nginx.conf" -e "$NGX/logs/error.log" || die "nginx failed to start"
    for _ in $(seq 1 50); do
        [ -s "$NGX/nginx.pid" ] && break
        sleep 0.1
    done
    NGX_PID=$(cat "$NGX/nginx.pid")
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
    VAELORA_INSTALL_DIR=$INST/$c XDG_DATA_HOME=$B/xdg-data XDG_CONFIG_HOME=$B/xdg-config \
        /usr/bin/time -o "$RAW/.t" -f '%e %U %S %M' \
        "$HOST" --content-url "http://127.0.0.1:$HTTP_PORT/$c" <"$B/request.json" >"$log" 2>&1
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
    echo "$(tail -1 "$RAW/.t") $ok" >>"$RAW/$c.$mode.ours.runs"
}

run_peer() {
    local c=$1 mode=$2 round=$3 data n log
    data=$(data_of "$c")
    log=$RAW/$c.$mode.peer.$round.log
    if [ "$mode" = full ]; then
        # Two openssl processes, each over its half of the list, each writing its own output file.
        n=$((($(wc -l <"$B/$c.list") + 1) / 2))
        (cd "$data" && /usr/bin/time -o "$RAW/.t" -f '%e %U %S %M' \
            xargs -d '\n' -P 2 -n "$n" sh -c 'openssl dgst -sha256 -r "$@" > "$0.$$"' "$RAW/ossl" <"$B/$c.list") >"$log" 2>&1
        local ok=1
        [ "$(cat "$RAW"/ossl.* | wc -l)" = "$(wc -l <"$B/$c.list")" ] || ok=0
        rm -f "$RAW"/ossl.*
    else
        /usr/bin/time -o "$RAW/.t" -f '%e %U %S %M' find "$data" -type f -printf '%s\n' >"$RAW/find.out" 2>"$log"
        local ok=1
        [ "$(wc -l <"$RAW/find.out")" = "$(wc -l <"$B/$c.list")" ] || ok=0
    fi
    [ $ok = 1 ] || say "  peer $c $mode round $round FAILED, see $log"
    echo "$(tail -1 "$RAW/.t") $ok" >>"$RAW/$c.$mode.peer.runs"
}

median() { sort -g | awk '{v[NR]=$1} END{if (!NR) {print "nan"; exit} printf "%.3f\n", (NR%2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }

summary() {
    local f=$RAW/$1.$2.$3.runs
    local wall cpu rss fails
    wall=$(awk '{print $1}' "$f" | median)
    cpu=$(awk '{print ($2+$3)/($1>0?$1:1)*100}' "$f" | median)
    rss=$(awk '{if ($4 > m) m = $4} END{printf "%.1f", m/1024}' "$f")
    fails=$(awk '$5 != 1 {n++} END{print n+0}' "$f")
    echo "$wall $cpu $rss $fails"
}

main() {
    install_tools
    build_host
    mkdir -p "$B" "$RAW"
    make_corpus
    nginx_start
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
    nginx_stop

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
            read -r wall cpu rss fails < <(summary "$c" "$mode" "$who")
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
