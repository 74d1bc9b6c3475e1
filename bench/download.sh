#!/usr/bin/env bash
# Download benchmark: the launcher's whole download job (transfer, streaming digest, rename, the flush to disk
# before the version is recorded), driven through the headless host, side by side with curl (download only)
# and aria2c (download + sha-256 check), each also followed by `sync` (the durable peers: what our flush
# costs, they pay too), and curl followed by `openssl dgst -sha256` over what it fetched (the hashing
# peer: what checking every digest costs a tool that does not hash as it receives), all fetching the same
# corpora from nginx on loopback, over HTTP and HTTPS.
#
#   bash bench/download.sh
#
# Settings (environment):
#   RUNS=3                 rounds per corpus and scheme; each round runs every tool once, in turn
#   CORPORA="big many"     big = 8 x 256 MiB, many = 4000 x 64 KiB in nested folders
#   SCHEMES="http https"
#   TOOLS="ours curl curl+sync curl+sha256 aria2c aria2c+sync"
#   BENCH_DIR=/tmp/vaelora-bench   corpus, nginx and download targets (about 2.3 GiB + one download)
#   BUILD_DIR=target       build folder for launcher-host (configured here when absent)
#   HOST_BIN=              a launcher-host to measure instead of building one
#   BEFORE_HOST_BIN=       an earlier launcher-host (a copy of another build), run as the tool "before" in
#                          every round beside ours, so that before and after share one run and one load
#   HTTP_PORT=18280 HTTPS_PORT=18643
#
# Prints one table: median wall time, throughput, CPU (user+sys as % of one core) and peak memory of each
# tool, and our ratios against the peers; then each goal, met or MISSED, with the machine's load. nginx is
# stopped by its PID when the script ends.
set -uo pipefail

B=${BENCH_DIR:-/tmp/vaelora-bench}
BUILD=${BUILD_DIR:-$(cd "$(dirname "$0")/.." && pwd)/target}
source "$(dirname "$0")/lib.sh"
RUNS=${RUNS:-3}
CORPORA=${CORPORA:-"big many"}
SCHEMES=${SCHEMES:-"http https"}
TOOLS=${TOOLS:-"ours ${BEFORE_HOST_BIN:+before }curl curl+sync curl+sha256 aria2c aria2c+sync"}
HTTP_PORT=${HTTP_PORT:-18280}
HTTPS_PORT=${HTTPS_PORT:-18643}
OS=linux
SRV=$B/srv
MAN=$B/manifests
T=$B/target
ROWS=$B/results.tsv
CORPUS_STAMP="v1 big=8x256MiB many=4000x64KiB"

# One corpus's manifest (path, size, sha256 per line) and our request line.
make_manifests() {
    local c=$1 data=$SRV/$1/$OS/data
    (cd "$data" && find . -type f -printf '%P\n' | LC_ALL=C sort | xargs -d '\n' sha256sum) |
        while read -r sum path; do printf '%s\t%s\t%s\n' "$path" "$(stat -c %s "$data/$path")" "$sum"; done >"$MAN/$c.tsv"
    awk -F'\t' -v v="bench-$c" 'BEGIN{printf "{\"id\":1,\"cmd\":\"start_download\",\"args\":{\"files\":["}
        {printf "%s{\"path\":\"%s\",\"size\":%s,\"sha256\":\"%s\"}", (NR>1?",":""), $1, $2, $3; p[NR]=$1}
        END{printf "],\"manifestPaths\":["; for (i=1;i<=NR;i++) printf "%s\"%s\"", (i>1?",":""), p[i];
            printf "],\"version\":\"%s\"}}\n", v}' "$MAN/$c.tsv" >"$MAN/$c.request.json"
}

# What the peers read, a curl config and a metalink per scheme: written at every run, since they name this
# run's ports.
make_peer_lists() {
    local c=$1 s port base
    for s in http https; do
        port=$HTTP_PORT
        [ $s = https ] && port=$HTTPS_PORT
        base="$s://127.0.0.1:$port/$c/$OS/data/"
        awk -F'\t' -v base="$base" '{printf "url = \"%s%s\"\noutput = \"%s\"\n", base, $1, $1}' "$MAN/$c.tsv" >"$MAN/$c.$s.curl"
        awk -F'\t' -v base="$base" 'BEGIN{print "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"; print "<metalink xmlns=\"urn:ietf:params:xml:ns:metalink\">"}
            {printf "<file name=\"%s\"><size>%s</size><hash type=\"sha-256\">%s</hash><url>%s%s</url></file>\n", $1, $2, $3, base, $1}
            END{print "</metalink>"}' "$MAN/$c.tsv" >"$MAN/$c.$s.meta4"
    done
}

make_corpus() {
    if [ -f "$B/.stamp" ] && [ "$(cat "$B/.stamp")" = "$CORPUS_STAMP" ] && [ -s "$MAN/many.tsv" ] && [ -s "$NGX/tls/cert.pem" ]; then
        return
    fi
    say "building the corpus under $SRV (deterministic keystream, stable digests)"
    rm -rf "$SRV" "$MAN" "$B/.stamp"
    mkdir -p "$MAN" "$NGX/tls"
    make_big "$SRV/big/$OS/data"
    make_many "$SRV/many/$OS/data"
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 365 -subj /CN=127.0.0.1 \
        -addext subjectAltName=IP:127.0.0.1 -keyout "$NGX/tls/key.pem" -out "$NGX/tls/cert.pem" 2>/dev/null || die "certificate"
    make_manifests big
    make_manifests many
    echo "$CORPUS_STAMP" >"$B/.stamp"
}

# The folder holds exactly the corpus's files and bytes, nothing else.
tree_ok() {
    local corpus=$1 dir=$2 want got
    want=$(awk -F'\t' '{n++; s+=$2} END{printf "%d %.0f", n, s}' "$MAN/$corpus.tsv")
    got=$(find "$dir" -type f -printf '%s\n' 2>/dev/null | awk '{n++; s+=$1} END{printf "%d %.0f", n, s}')
    [ "$want" = "$got" ] || {
        echo "tree mismatch in $dir: want $want, got $got"
        return 1
    }
}

# run CORPUS SCHEME TOOL ROUND: one fresh download; appends "wall user sys rss_kib ok" to the tool's runs.
run_tool() {
    local c=$1 s=$2 tool=$3 round=$4 port=$HTTP_PORT ca=() log rc ok=1
    [ "$s" = https ] && port=$HTTPS_PORT
    local id=$c.$s.$tool then=()
    log=$RAW/$id.$round.log
    rm -rf "$T" && mkdir -p "$T" && sync
    # A durable peer runs the same download, then `sync`; the hashing peer, then the digest of every file it
    # fetched; both in the same timed process tree.
    case $tool in
        *+sync) then=(sh -c '"$0" "$@" && sync') ;;
        *+sha256)
            then=(env PEER="$T/peer" sh -c '"$0" "$@" && cd "$PEER" &&
                find . -type f -print0 | xargs -0 openssl dgst -sha256 >/dev/null')
            ;;
    esac
    case ${tool%+*} in
        ours | before)
            local host=$HOST
            [ "$tool" = before ] && host=$BEFORE_HOST_BIN
            [ "$s" = https ] && ca=(--ca-file "$NGX/tls/cert.pem")
            timed "$log" env VAELORA_INSTALL_DIR="$T/install" XDG_DATA_HOME="$T/xdg-data" XDG_CONFIG_HOME="$T/xdg-config" \
                "$host" --content-url "$s://127.0.0.1:$port/$c" "${ca[@]}" <"$MAN/$c.request.json"
            rc=$?
            grep -q '"event":"download-complete"' "$log" || ok=0
            tree_ok "$c" "$T/install/Game/data" >>"$log" || ok=0
            ;;
        curl)
            [ "$s" = https ] && ca=(--cacert "$NGX/tls/cert.pem")
            timed "$log" "${then[@]}" curl -sS --fail -Z --parallel-max 12 --create-dirs \
                --output-dir "$T/peer" -K "$MAN/$c.$s.curl" "${ca[@]}"
            rc=$?
            tree_ok "$c" "$T/peer" >>"$log" || ok=0
            ;;
        aria2c)
            [ "$s" = https ] && ca=(--ca-certificate="$NGX/tls/cert.pem")
            timed "$log" "${then[@]}" aria2c -d "$T/peer" -M "$MAN/$c.$s.meta4" -j12 -x1 \
                --check-integrity=true --file-allocation=none --console-log-level=warn --summary-interval=0 \
                "${ca[@]}"
            rc=$?
            tree_ok "$c" "$T/peer" >>"$log" || ok=0
            ;;
    esac
    [ "$rc" = 0 ] || ok=0
    [ $ok = 1 ] || say "  $id round $round FAILED, see $log"
    record "$RAW/$id.runs" $ok
}

# cell CORPUS SCHEME TOOL COLUMN: one value of the table (4 wall, 6 CPU seconds, 8 peak MiB, 9 failures).
cell() {
    awk -F'\t' -v c="$1" -v s="$2" -v t="$3" -v k="$4" '$1 == c && $2 == s && $3 == t {print $k}' "$ROWS"
}

# ratio_of CORPUS SCHEME WHO PEER COLUMN: WHO's value over PEER's, or "" when either was not measured.
ratio_of() {
    local a b
    a=$(cell "$1" "$2" "$3" "$5")
    b=$(cell "$1" "$2" "$4" "$5")
    [ -n "$a" ] && [ -n "$b" ] || return 0
    awk -v a="$a" -v b="$b" 'BEGIN{if (b > 0 && a == a + 0) printf "%.2f", a / b}'
}

# goal_line TEXT VALUE LIMIT OP LOAD: one goal, "met" or "MISSED" with the load; a value that was not
# measured (its peer not run) is said so, never taken as met.
goal_line() {
    local text=$1 value=$2 limit=$3 op=$4 load=$5 verdict
    if [ -z "$value" ] || [ "$value" = nan ]; then
        verdict="not measured"
    elif awk -v v="$value" -v l="$limit" -v op="$op" 'BEGIN{exit !((op == "<=") ? (v <= l) : (v < l))}'; then
        verdict="met"
    else
        verdict="MISSED (load average $load)"
    fi
    printf '  %-44s %8s %s %-4s %s\n' "$text" "$value" "$op" "$limit" "$verdict"
}

# The issue's goals, exactly: wall at most 0.8 x curl over http and 0.9 x over https, at most 0.7 x
# curl followed by sync; CPU at most 1.0 x curl's on every corpus; peak memory below 40 MiB. A run with
# any failed download meets nothing. The earlier build ("before"), when run, is held to the same goals.
print_goals() {
    local load=$1 c s who wall_goal fails
    echo
    echo "goals (median of $RUNS; ours / peer):"
    for who in ours before; do
        case " $TOOLS " in *" $who "*) ;; *) continue ;; esac
        for c in $CORPORA; do
            for s in $SCHEMES; do
                wall_goal=0.8
                [ "$s" = https ] && wall_goal=0.9
                fails=$(cell "$c" "$s" "$who" 9)
                if [ "${fails:-1}" != 0 ]; then
                    printf '  %s %s %s: %s of the downloads failed: every goal MISSED\n' "$who" "$c" "$s" "${fails:-all}"
                    continue
                fi
                goal_line "$who $c $s wall / curl" "$(ratio_of "$c" "$s" "$who" curl 4)" "$wall_goal" "<=" "$load"
                goal_line "$who $c $s wall / curl+sync" "$(ratio_of "$c" "$s" "$who" curl+sync 4)" 0.7 "<=" "$load"
                goal_line "$who $c $s CPU / curl" "$(ratio_of "$c" "$s" "$who" curl 6)" 1.0 "<=" "$load"
                goal_line "$who $c $s peak memory (MiB)" "$(cell "$c" "$s" "$who" 8)" 40 "<" "$load"
            done
        done
    done
}

main() {
    install_tools curl:curl aria2c:aria2
    if [ -n "${HOST_BIN:-}" ]; then
        HOST=$HOST_BIN
        [ -x "$HOST" ] || die "no $HOST"
    else
        build_host
    fi
    mkdir -p "$B" "$RAW"
    make_corpus
    make_peer_lists big
    make_peer_lists many
    bench_nginx_start "$SRV" 2 "$HTTP_PORT" "$HTTPS_PORT"
    curl -fsS -o /dev/null --cacert "$NGX/tls/cert.pem" "https://127.0.0.1:$HTTPS_PORT/big/$OS/data/b0.bin" ||
        die "nginx does not serve the corpus"
    rm -f "$RAW"/*.runs "$RAW"/*.log
    local c s r tool
    for c in $CORPORA; do
        say "warming $c into the page cache"
        find "$SRV/$c" -type f -print0 | xargs -0 cat >/dev/null
        for s in $SCHEMES; do
            for ((r = 1; r <= RUNS; r++)); do
                for tool in $TOOLS; do
                    run_tool "$c" "$s" "$tool" "$r"
                done
                say "$c $s round $r: $(for tool in $TOOLS; do printf '%s %ss  ' $tool "$(tail -1 "$RAW/$c.$s.$tool.runs" | cut -d' ' -f1)"; done)"
            done
        done
    done
    rm -rf "$T"
    bench_nginx_stop

    : >"$ROWS"
    echo
    local load
    load=$(cut -d' ' -f1-3 /proc/loadavg)
    printf '%-6s %-6s %-11s %8s %6s %7s %6s %9s %5s  %-12s %s\n' corpus scheme tool "wall(s)" "MB/s" "CPU(s)" "CPU%" "peak MiB" fails \
        "wall ours/x" "CPU ours/x"
    for c in $CORPORA; do
        local bytes
        bytes=$(awk -F'\t' '{s+=$2} END{printf "%.0f", s}' "$MAN/$c.tsv")
        for s in $SCHEMES; do
            local ours_wall ours_cpus
            read -r ours_wall ours_cpus _ < <(summary "$c" "$s" ours)
            for tool in $TOOLS; do
                local wall cpus cpu rss fails mbs wratio="-" cratio="-"
                read -r wall cpus cpu rss fails < <(summary "$c" "$s" "$tool")
                mbs=$(awk -v b="$bytes" -v w="$wall" 'BEGIN{printf "%.0f", (w > 0) ? b/1e6/w : 0}')
                if [ "$tool" != ours ]; then
                    wratio=$(awk -v o="$ours_wall" -v w="$wall" 'BEGIN{printf "%.2f", (w > 0) ? o/w : 0}')
                    cratio=$(awk -v o="$ours_cpus" -v w="$cpus" 'BEGIN{printf "%.2f", (w > 0) ? o/w : 0}')
                fi
                printf '%-6s %-6s %-11s %8s %6s %7.2f %6.0f %9s %5s  %-12s %s\n' "$c" "$s" "$tool" "$wall" "$mbs" "$cpus" "$cpu" \
                    "$rss" "$fails" "$wratio" "$cratio"
                printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$c" "$s" "$tool" "$wall" "$mbs" "$cpus" "$cpu" "$rss" \
                    "$fails" "$wratio" "$cratio" >>"$ROWS"
            done
        done
    done
    echo
    echo "load: $load (1/5/15 min, at the end of the runs) on $(nproc) cores: other work on the machine slows"
    echo "      every tool; CPU(s) and its ratio depend far less on it than wall time does."
    echo "wall = median of $RUNS fresh downloads; CPU(s) = median user+sys seconds of the tool's process tree;"
    echo "CPU% = (user+sys)/wall (100 = one core);"
    echo "peak MiB = largest resident set over the runs. ours = launcher-host's whole job: transfer, streaming"
    echo "sha-256, rename, flush to disk, install-state save; curl = download only; aria2c = download + sha-256"
    echo "check; +sync = the same followed by sync; curl+sha256 = curl, then openssl dgst -sha256 over its files.${BEFORE_HOST_BIN:+ before = $BEFORE_HOST_BIN, the same job.}"
    print_goals "$load"
    echo "raw runs and logs: $RAW   table: $ROWS"
}

main "$@"
