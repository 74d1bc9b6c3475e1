#!/usr/bin/env bash
# The local content server: nginx on the loopback address serving a release tree made by vaelora-publish
# from the demo game. Its configuration, pid file, logs, temporary folders and the tree all live below
# <build>/content-server/; nothing system-wide is changed and no system service is used.
#
#   scripts/content-server.sh start               start serving (publishes demo release 1 first when the
#                                                 tree holds no release yet)
#   scripts/content-server.sh stop                stop the server started here, by its pid
#   scripts/content-server.sh status              say whether it runs, where, and which release it serves
#   scripts/content-server.sh publish-demo [1|2]  publish demo release 1.0.0 (1, the default) or 1.1.0 (2);
#                                                 the server may be running: the new release goes live
#                                                 with its manifest swapped last
#
# Settings (environment):
#   VAELORA_BUILD_DIR     build tree holding bin/vaelora-publish and bin/demo/Vaelora (default: target)
#   VAELORA_CONTENT_DIR   server folder (default: <build>/content-server)
#   VAELORA_CONTENT_PORT  port on 127.0.0.1 (default: 8787, the launcher's default content address)
#   VAELORA_CONTENT_RATE  bytes per second per connection, nginx syntax like 2m (default: unlimited), to
#                         watch downloads progress
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
source "$root/scripts/lib/nginx.sh"
build="$(realpath -m "${VAELORA_BUILD_DIR:-$root/target}")"
dir="$(realpath -m "${VAELORA_CONTENT_DIR:-$build/content-server}")"
port="${VAELORA_CONTENT_PORT:-8787}"
rate="${VAELORA_CONTENT_RATE:-}"
platform="linux"
www="$dir/www"
conf="$dir/nginx.conf"
pid_file="$dir/nginx.pid"
url="http://127.0.0.1:$port"

die() {
    echo "content-server: $*" >&2
    exit 1
}

case "$port" in '' | *[!0-9]*) die "VAELORA_CONTENT_PORT must be a port number, not '$port'" ;; esac
case "$rate" in '' | [0-9]*[0-9kKmMgG]) ;; *) die "VAELORA_CONTENT_RATE must look like 500k or 2m, not '$rate'" ;; esac

# The pid of our nginx master, if it runs: the pid file's process must be nginx started with our config.
server_pid() {
    [ -s "$pid_file" ] || return 1
    local pid
    pid="$(cat "$pid_file")"
    case "$pid" in '' | *[!0-9]*) return 1 ;; esac
    [ -r "/proc/$pid/cmdline" ] || return 1
    tr '\0' ' ' <"/proc/$pid/cmdline" | grep -qF -- "$conf" || return 1
    echo "$pid"
}

published_version() {
    if [ -f "$www/$platform/version.txt" ]; then
        tr -d '\r\n' <"$www/$platform/version.txt"
    fi
}

# The project's nginx configuration with this server's own rules: an optional rate limit, no caching of the
# documents that name the current release, and the publisher's lock file hidden.
write_config() {
    mkdir -p "$www"
    cat >"$dir/site.conf" <<CONF
# Written by scripts/content-server.sh at every start; edits are lost.
${rate:+limit_rate $rate;}

# Static files with ranges (partial downloads resume with "Range: bytes=N-").
location / {
    try_files \$uri =404;
}
# The documents that name the current release change in place: caches must ask again.
location ~ /(version\.txt|manifest\.json|latest\.json)\$ {
    add_header Cache-Control "no-cache";
    try_files \$uri =404;
}
location = /.vaelora-publish.lock {
    return 404;
}
CONF
    nginx_write_conf "$dir" "$www" "$port" "" 1 on
}

# Copies the demo release <version> into a staging folder: the demo game program, the files common to
# both releases, the release's own files, and two larger generated packs (the same bytes every time).
stage_demo() {
    local version="$1" stage="$2" world_key="$3"
    local demo="$root/demo/game/data"
    rm -rf "$stage"
    mkdir -p "$stage/content/music"
    cp "$build/bin/demo/Vaelora" "$stage/Vaelora"
    cp -R "$demo/common/." "$stage/"
    cp -R "$demo/$version/." "$stage/"
    pack "$stage/content/world.pak" $((16 * 1024 * 1024)) "$world_key"
    pack "$stage/content/music/theme.pak" $((8 * 1024 * 1024)) 03030303030303030303030303030303
}

# <file> <size> <key>: deterministic pseudo-random bytes (AES-CTR of zeros).
pack() {
    head -c "$2" /dev/zero | openssl enc -aes-128-ctr -nosalt -K "$3" -iv 00000000000000000000000000000000 >"$1"
}

publish_demo() {
    local which="${1:-1}" version key
    case "$which" in
        1) version=1.0.0 key=01010101010101010101010101010101 ;;
        2) version=1.1.0 key=02020202020202020202020202020202 ;;
        *) die "publish-demo takes 1 (release 1.0.0) or 2 (release 1.1.0), not '$which'" ;;
    esac
    local publisher="$build/bin/vaelora-publish"
    if [ ! -x "$publisher" ] || [ ! -x "$build/bin/demo/Vaelora" ]; then
        die "build the publisher and the demo game first: cmake --build $build --target vaelora-publish demo-game"
    fi
    mkdir -p "$www"
    local stage="$dir/staging/$version"
    stage_demo "$version" "$stage" "$key"
    "$publisher" --input "$stage" --version "$version" --out "$www" --platform "$platform" --prune
    rm -rf "$stage"
}

start() {
    local pid
    if pid="$(server_pid)"; then
        echo "content-server: already running at $url (pid $pid), serving release $(published_version)"
        return 0
    fi
    [ -n "$(nginx_binary)" ] || die "nginx is not installed (run scripts/setup.sh)"
    if [ ! -f "$www/$platform/manifest.json" ]; then
        publish_demo 1
    fi
    write_config
    nginx_start "$dir" >/dev/null || die "nginx did not start (is port $port taken? see $dir/logs/error.log)"
    for _ in $(seq 50); do
        if server_pid >/dev/null && curl -fsS -o /dev/null "$url/$platform/version.txt" 2>/dev/null; then
            echo "content-server: running at $url (pid $(server_pid)), serving release $(published_version)"
            echo "content-server: tree $www, logs $dir/logs"
            return 0
        fi
        sleep 0.1
    done
    die "nginx started but $url/$platform/version.txt does not answer (see $dir/logs/error.log)"
}

stop() {
    local pid
    if ! pid="$(server_pid)"; then
        echo "content-server: not running"
        rm -f "$pid_file"
        return 0
    fi
    nginx_stop "$pid" || die "nginx (pid $pid) does not stop"
    echo "content-server: stopped (pid $pid)"
}

status() {
    local pid
    if pid="$(server_pid)"; then
        echo "content-server: running at $url (pid $pid), serving release $(published_version)"
        return 0
    fi
    local version
    version="$(published_version)"
    echo "content-server: not running (published release: ${version:-none})"
    return 3
}

case "${1:-}" in
    start) start ;;
    stop) stop ;;
    status) status ;;
    publish-demo) publish_demo "${2:-1}" ;;
    *)
        echo "usage: scripts/content-server.sh start|stop|status|publish-demo [1|2]" >&2
        exit 2
        ;;
esac
