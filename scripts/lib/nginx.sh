# nginx on loopback with the project's one configuration (scripts/lib/nginx.conf.in). Sourced.

nginx_template="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/nginx.conf.in"

# The nginx program, or nothing when it is not installed.
nginx_binary() {
    command -v nginx 2>/dev/null || { [ -x /usr/sbin/nginx ] && echo /usr/sbin/nginx; } || true
}

# nginx_write_conf <dir> <root> <http port> <https port or ""> <worker processes> <access log: on|off>
# Writes <dir>/nginx.conf serving <root>; the caller's own directives go to <dir>/site.conf (made empty when
# absent), the HTTPS certificate to <dir>/tls/cert.pem and key.pem.
nginx_write_conf() {
    local dir="$1" root="$2" http_port="$3" https_port="$4" workers="$5" access="$6"
    local user="" access_log="off" line
    mkdir -p "$dir/logs" "$dir/tmp"
    [ -f "$dir/site.conf" ] || : >"$dir/site.conf"
    # Started by root, nginx would hand requests to workers running as "nobody", who may not be allowed
    # into the served folder (a home folder of mode 0700); the workers run as the folder's owner instead.
    if [ "$(id -u)" = 0 ]; then
        user="user $(stat -c %U "$root") $(stat -c %G "$root");"
    fi
    [ "$access" = on ] && access_log="$dir/logs/access.log vaelora"
    while IFS= read -r line; do
        if [ "${line#@HTTPS@}" != "$line" ]; then
            [ -n "$https_port" ] || continue
            line="${line#@HTTPS@}"
        fi
        line="${line//@DIR@/"$dir"}"
        line="${line//@ROOT@/"$root"}"
        line="${line//@WORKERS@/"$workers"}"
        line="${line//@USER@/"$user"}"
        line="${line//@ACCESS_LOG@/"$access_log"}"
        line="${line//@HTTP_PORT@/"$http_port"}"
        line="${line//@HTTPS_PORT@/"$https_port"}"
        printf '%s\n' "$line"
    done <"$nginx_template" >"$dir/nginx.conf"
}

# nginx_start <dir>: checks and starts the server configured in <dir> (it detaches); prints the master's pid.
nginx_start() {
    local dir="$1" nginx
    nginx="$(nginx_binary)"
    [ -n "$nginx" ] || { echo "nginx is not installed (run scripts/setup.sh)" >&2; return 1; }
    rm -f "$dir/nginx.pid"
    "$nginx" -t -q -p "$dir/" -c "$dir/nginx.conf" -e "$dir/logs/error.log" || return 1
    # The server outlives the caller: it must not keep the caller's output open (a pipe reading it would
    # wait for the server to end), so what it says at start goes to a file.
    if ! "$nginx" -p "$dir/" -c "$dir/nginx.conf" -e "$dir/logs/error.log" </dev/null >/dev/null 2>"$dir/logs/start.log"; then
        cat "$dir/logs/start.log" >&2
        return 1
    fi
    for _ in $(seq 50); do
        [ -s "$dir/nginx.pid" ] && break
        sleep 0.1
    done
    [ -s "$dir/nginx.pid" ] || return 1
    cat "$dir/nginx.pid"
}

# nginx_stop <pid>: a graceful stop (the master waits for its workers), TERM when that takes over 5 s.
# Returns non-zero when the process is still there after that.
nginx_stop() {
    local pid="$1"
    kill -QUIT "$pid" 2>/dev/null || return 0
    for _ in $(seq 50); do
        kill -0 "$pid" 2>/dev/null || return 0
        sleep 0.1
    done
    kill -TERM "$pid" 2>/dev/null || true
    sleep 1
    ! kill -0 "$pid" 2>/dev/null
}
