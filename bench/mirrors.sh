#!/usr/bin/env bash
# Mirrors benchmark: the launcher's whole download job (start_download through the headless host) of a
# 12-file corpus from two nginx servers on loopback, each scenario side by side with the same job from one
# healthy server alone:
#   (a) both servers healthy;
#   (b) the first server stops (fast shutdown, its connections cut) half-way through the job;
#   (c) the first server slowed to 1 MB/s per connection (nginx limit_rate);
#   (d) the first server serves one damaged file (same size, other bytes).
# Every run must end with the release installed and verified (download-complete, every file's SHA-256
# checked with sha256sum afterwards, outside the timing).
#
#   bash bench/mirrors.sh
#
# Settings (environment):
#   RUNS=3                 rounds; each round runs the single-server job and every scenario once, in turn
#   SCENARIOS="a b c d"
#   FILE_MIB=256           size of each of the 12 files (the download benchmark's big files)
#   BENCH_DIR=/tmp/vaelora-bench-mirrors   corpus, the two servers and the install target
#   BUILD_DIR=target       build folder for launcher-host (configured here when absent)
#   HTTP_PORT=18780        the first server; the second listens on HTTP_PORT + 1
#
# Prints one table: median wall time of each scenario and of the single server, their ratio, the goal and
# whether it was met, with the machine's load average. Both servers are stopped by their PIDs at the end.
set -uo pipefail

B=${BENCH_DIR:-/tmp/vaelora-bench-mirrors}
BUILD=${BUILD_DIR:-$(cd "$(dirname "$0")/.." && pwd)/target}
source "$(dirname "$0")/lib.sh"
RUNS=${RUNS:-3}
SCENARIOS=${SCENARIOS:-"a b c d"}
FILE_MIB=${FILE_MIB:-256}
PORT_A=${HTTP_PORT:-18780}
PORT_B=$((PORT_A + 1))
OS=linux
SRV=$B/srv
T=$B/target
CORPUS_STAMP="v1 12x${FILE_MIB}MiB"
PID_A=""
PID_B=""

declare -A GOAL=([a]=1.05 [b]=1.5 [c]=1.5 [d]=1.2)
declare -A WHAT=([a]="both healthy" [b]="first stops half-way" [c]="first at 1 MB/s per connection"
    [d]="first serves one damaged file")

stop_servers() {
    local pid
    for pid in $PID_A $PID_B; do
        nginx_stop "$pid" || say "nginx (pid $pid) does not stop"
    done
    PID_A=""
    PID_B=""
}
trap stop_servers EXIT

# start_server <a|b> <root> <port> <site directives>: sets PID_A or PID_B.
start_server() {
    local dir=$B/nginx-$1 pid
    if ss -ltn 2>/dev/null | grep -qE "127.0.0.1:$3\b"; then
        die "port $3 is in use (set HTTP_PORT)"
    fi
    mkdir -p "$dir"
    printf '%s\n' "$4" >"$dir/site.conf"
    nginx_write_conf "$dir" "$2" "$3" "" 2 off
    pid=$(nginx_start "$dir") || die "nginx $1 failed to start (see $dir/logs/error.log)"
    if [ "$1" = a ]; then PID_A=$pid; else PID_B=$pid; fi
}

# The corpus: 12 files of a deterministic keystream in $SRV/good, the same tree with f06.bin damaged in
# $SRV/damaged (hard links for the others), the request line and a sha256sum list.
make_corpus() {
    if [ -f "$B/.stamp" ] && [ "$(cat "$B/.stamp")" = "$CORPUS_STAMP" ] && [ -s "$B/request.json" ]; then
        return
    fi
    say "building the corpus under $SRV (12 x $FILE_MIB MiB)"
    rm -rf "$SRV" "$B/.stamp"
    local data=$SRV/good/$OS/data i name
    mkdir -p "$data" "$SRV/damaged/$OS/data"
    for i in $(seq 1 12); do
        name=$(printf 'f%02d.bin' "$i")
        head -c $((FILE_MIB * 1048576)) /dev/zero |
            openssl enc -aes-128-ctr -K "$(printf '%032x' $((i + 500)))" -iv "$(printf %032d 0)" -out "$data/$name" ||
            die "corpus"
        ln "$data/$name" "$SRV/damaged/$OS/data/$name"
    done
    rm "$SRV/damaged/$OS/data/f06.bin"
    head -c $((FILE_MIB * 1048576)) /dev/zero |
        openssl enc -aes-128-ctr -K "$(printf '%032x' 999)" -iv "$(printf %032d 0)" -out "$SRV/damaged/$OS/data/f06.bin"
    (cd "$data" && sha256sum f*.bin) >"$B/sums"
    awk -v mib="$FILE_MIB" 'BEGIN{printf "{\"id\":1,\"cmd\":\"start_download\",\"args\":{\"files\":["}
        {printf "%s{\"path\":\"%s\",\"size\":%d,\"sha256\":\"%s\"}", (NR>1?",":""), $2, mib*1048576, $1; p[NR]=$2}
        END{printf "],\"manifestPaths\":["; for (i=1;i<=NR;i++) printf "%s\"%s\"", (i>1?",":""), p[i];
            printf "],\"version\":\"bench\"}}\n"}' "$B/sums" >"$B/request.json"
    echo "$CORPUS_STAMP" >"$B/.stamp"
}

# Stops the first server (fast shutdown) once half the corpus has been written below the install folder.
stop_first_half_way() {
    local half=$((12 * FILE_MIB * 1048576 / 2)) got
    while :; do
        got=$(du -sb "$T/install" 2>/dev/null | cut -f1)
        [ "${got:-0}" -ge "$half" ] && break
        sleep 0.05
    done
    kill -TERM "$PID_A" 2>/dev/null
}

# run <name> <addresses>: one fresh download; appends "wall user sys rss_kib ok" to $RAW/<name>.runs.
run_job() {
    local name=$1 addresses=$2 round=$3 log ok=1
    log=$RAW/$name.$round.log
    rm -rf "$T" && mkdir -p "$T" && sync
    local watcher=""
    if [ "$name" = b ]; then
        stop_first_half_way &
        watcher=$!
    fi
    timed "$log" env VAELORA_INSTALL_DIR="$T/install" XDG_DATA_HOME="$T/xdg-data" XDG_CONFIG_HOME="$T/xdg-config" \
        "$HOST" --content-url "$addresses" <"$B/request.json" || ok=0
    [ -n "$watcher" ] && { kill "$watcher" 2>/dev/null; wait "$watcher" 2>/dev/null; }
    grep -q '"event":"download-complete"' "$log" || ok=0
    (cd "$T/install/Game/data" && sha256sum --quiet -c "$B/sums") >>"$log" 2>&1 || ok=0
    [ $ok = 1 ] || say "  $name round $round FAILED, see $log"
    record "$RAW/$name.runs" $ok
}

# The first server as a scenario needs it (stopped and started afresh for each run).
first_server_for() {
    if [ -n "$PID_A" ]; then
        nginx_stop "$PID_A" || die "nginx a (pid $PID_A) does not stop"
    fi
    PID_A=""
    case $1 in
        c) start_server a "$SRV" "$PORT_A" "limit_rate 1m;" ;;
        *) start_server a "$SRV" "$PORT_A" "" ;;
    esac
}

main() {
    install_tools
    build_host
    mkdir -p "$B" "$RAW"
    make_corpus
    start_server b "$SRV" "$PORT_B" ""
    rm -f "$RAW"/*.runs "$RAW"/*.log
    say "warming the corpus into the page cache"
    cat "$SRV"/good/$OS/data/* "$SRV"/damaged/$OS/data/f06.bin >/dev/null
    local single="http://127.0.0.1:$PORT_B/good" r s first
    for ((r = 1; r <= RUNS; r++)); do
        run_job single "$single" "$r"
        local line="round $r: single $(tail -1 "$RAW/single.runs" | cut -d' ' -f1)s"
        for s in $SCENARIOS; do
            first_server_for "$s"
            first="http://127.0.0.1:$PORT_A/good"
            [ "$s" = d ] && first="http://127.0.0.1:$PORT_A/damaged"
            run_job "$s" "$first $single" "$r"
            line+="  ($s) $(tail -1 "$RAW/$s.runs" | cut -d' ' -f1)s"
        done
        say "$line"
    done
    rm -rf "$T"
    stop_servers

    local single_wall load
    single_wall=$(awk '{print $1}' "$RAW/single.runs" | median)
    load=$(cut -d' ' -f1-3 /proc/loadavg)
    echo
    printf '%-4s %-34s %9s %11s %7s %8s %6s  %s\n' case scenario "wall(s)" "single(s)" ratio goal fails result
    for s in $SCENARIOS; do
        local wall fails ratio verdict
        wall=$(awk '{print $1}' "$RAW/$s.runs" | median)
        fails=$(awk '$5 != 1 {n++} END{print n+0}' "$RAW/$s.runs")
        ratio=$(awk -v w="$wall" -v o="$single_wall" 'BEGIN{printf "%.2f", (o > 0) ? w/o : 0}')
        if [ "$fails" = 0 ] && awk -v r="$ratio" -v g="${GOAL[$s]}" 'BEGIN{exit !(r <= g)}'; then
            verdict=met
        else
            verdict="MISSED (load $load)"
        fi
        printf '(%s)  %-34s %9s %11s %7s %8s %6s  %s\n' "$s" "${WHAT[$s]}" "$wall" "$single_wall" "$ratio" \
            "<= ${GOAL[$s]}x" "$fails" "$verdict"
    done
    echo
    echo "goals: (a) at most 1.05 x, (b) at most 1.5 x, (c) at most 1.5 x, (d) at most 1.2 x the wall time of"
    echo "       the same job from one healthy server alone; every run ends with the release installed and verified."
    echo "load: $load (1/5/15 min) on $(nproc) cores; other work on the machine slows every run."
    echo "wall = median of $RUNS fresh downloads of 12 x $FILE_MIB MiB over HTTP on loopback; raw runs and logs: $RAW"
}

main "$@"
