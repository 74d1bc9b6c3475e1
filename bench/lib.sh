# What the benchmarks share: progress messages, the peer tools, building the host, the corpora, nginx on
# loopback and timing. Sourced by a benchmark after it set B (its folder, below which NGX and RAW lie)
# and BUILD (the build tree for launcher-host).

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
source "$ROOT/scripts/lib/nginx.sh"
NGX=$B/nginx
RAW=$B/raw
NGX_PID=""
T_START=$(date +%s)

say() { printf '[%4ss] %s\n' "$(($(date +%s) - T_START))" "$*" >&2; }
die() {
    say "FATAL: $*"
    exit 1
}

bench_nginx_stop() {
    [ -n "$NGX_PID" ] || return 0
    nginx_stop "$NGX_PID" || say "nginx (pid $NGX_PID) does not stop"
    NGX_PID=""
}
trap bench_nginx_stop EXIT
trap 'exit 130' INT TERM

# bench_nginx_start <root> <worker processes> <http port> [<https port>]: the project's nginx configuration
# without an access log (it would cost time being measured); HTTPS with $NGX/tls/cert.pem and key.pem.
bench_nginx_start() {
    local root=$1 workers=$2 http_port=$3 https_port=${4:-} port
    for port in $http_port $https_port; do
        if ss -ltn 2>/dev/null | grep -qE "127.0.0.1:$port\b"; then
            die "port $port is in use (set HTTP_PORT / HTTPS_PORT)"
        fi
    done
    rm -f "$NGX/site.conf"
    nginx_write_conf "$NGX" "$root" "$http_port" "$https_port" "$workers" off
    NGX_PID=$(nginx_start "$NGX") || die "nginx failed to start (see $NGX/logs/error.log)"
}

# install_tools <command>:<Debian package> ...: installs the packages of the commands that are missing, plus
# nginx, openssl, GNU time and perl, which every benchmark uses.
# The interpreter itself, not a version manager's shim in PATH (a shim starts shells of its own on every run,
# about a second here, which would be counted as the measured tool's time).
python_path() { python3 -c 'import sys; print(sys.executable)'; }

install_tools() {
    local need=() item
    for item in nginx:nginx-light openssl:openssl perl:perl "$@"; do
        command -v "${item%%:*}" >/dev/null || need+=("${item#*:}")
    done
    [ -x /usr/bin/time ] || need+=(time)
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

# Builds launcher-host in $BUILD (configured like the test build when the tree is new); sets HOST.
build_host() {
    if [ ! -f "$BUILD/CMakeCache.txt" ]; then
        source "$ROOT/scripts/lib/build.sh"
        cmake -S "$ROOT" -B "$BUILD" "${VAELORA_TEST_CONFIG[@]}" >/dev/null || die "cmake configure failed"
    fi
    cmake --build "$BUILD" --target launcher-host -j 2 >/dev/null || die "building launcher-host failed"
    HOST=$BUILD/bin/launcher-host
    [ -x "$HOST" ] || die "no $HOST"
}

# The corpora: deterministic keystreams (AES-CTR of zeros), so the digests are the same at every build.
# make_big <folder>: 8 x 256 MiB.
make_big() {
    local i
    mkdir -p "$1"
    for i in 0 1 2 3 4 5 6 7; do
        head -c 268435456 /dev/zero | openssl enc -aes-128-ctr -K "$(printf '%032x' $((i + 1)))" -iv "$(printf %032d 0)" \
            -out "$1/b$i.bin" || die "corpus big"
    done
}

# make_many <folder>: 4,000 x 64 KiB in nested folders (pakA/catB/grpC/asset_0K.bin).
make_many() {
    mkdir -p "$(dirname "$1")"
    head -c $((4000 * 65536)) /dev/zero | openssl enc -aes-128-ctr -K "$(printf '%032x' 1000)" -iv "$(printf %032d 0)" | perl -e '
        my $r = shift; mkdir $r;
        for my $a (0..9) { mkdir "$r/pak$a"; for my $b (0..9) { mkdir "$r/pak$a/cat$b"; for my $c (0..3) {
            my $d = "$r/pak$a/cat$b/grp$c"; mkdir $d or die "mkdir $d: $!";
            for my $k (0..9) {
                my $got = read(STDIN, my $buf, 65536); die "short read" unless $got == 65536;
                open(my $fh, ">:raw", "$d/asset_0$k.bin") or die "$d: $!"; print $fh $buf; close $fh or die;
            } } } }' "$1" || die "corpus many"
}

# timed <log> <command...>: runs the command with its output in <log>; "wall user sys peak-KiB" of the run
# (its whole process tree) lands in $RAW/.t. Returns the command's exit code.
timed() {
    local log=$1
    shift
    /usr/bin/time -o "$RAW/.t" -f '%e %U %S %M' "$@" >"$log" 2>&1
}

# record <runs file> <ok>: appends the last timed run and whether it passed.
record() { echo "$(tail -1 "$RAW/.t") $2" >>"$1"; }

median() { sort -g | awk '{v[NR]=$1} END{if (!NR) {print "nan"; exit} printf "%.3f\n", (NR%2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }

# summary A B C -> "median wall, median CPU seconds, median CPU %, peak MiB, failures" of $RAW/A.B.C.runs.
summary() {
    local f=$RAW/$1.$2.$3.runs
    local wall cpus cpu rss fails
    wall=$(awk '{print $1}' "$f" | median)
    cpus=$(awk '{print $2+$3}' "$f" | median)
    cpu=$(awk '{print ($2+$3)/($1>0?$1:1)*100}' "$f" | median)
    rss=$(awk '{if ($4 > m) m = $4} END{printf "%.1f", m/1024}' "$f")
    fails=$(awk '$5 != 1 {n++} END{print n+0}' "$f")
    echo "$wall $cpus $cpu $rss $fails"
}
