#!/usr/bin/env bash
# The content server of the Windows integration suite: a real nginx on loopback, started before the suite
# and stopped after it by CTest (a fixture), since the suite itself runs under wine.
#   nginx_fixture.sh start <dir>   serves <dir>/www on a free port; writes the port to <dir>/port
#   nginx_fixture.sh stop <dir>    stops it by the pid in <dir>/nginx.pid
# Each test publishes below its own folder of <dir>/www; folders named "throttled-*" are served slowly to
# plain requests and at full speed to ranged ones, so a transfer can be cut off midway and resumed.
# Start also compiles the locales the language tests run wine under into <dir>/locales (LOCPATH).
set -euo pipefail
source "$(cd "$(dirname "$0")/../../scripts/lib" && pwd)/nginx.sh"
action=$1
dir=$2

if [ "$action" = stop ]; then
    if [ -s "$dir/nginx.pid" ]; then
        nginx_stop "$(cat "$dir/nginx.pid")"
    fi
    exit 0
fi

if [ -s "$dir/nginx.pid" ] && kill -0 "$(cat "$dir/nginx.pid")" 2>/dev/null; then
    nginx_stop "$(cat "$dir/nginx.pid")"
fi
rm -rf "$dir/www" "$dir/logs"
mkdir -p "$dir/www"
cat >"$dir/site.conf" <<'CONF'
location ~ ^/throttled- {
    set $limit_rate 1m;
    if ($http_range) {
        set $limit_rate 0;
    }
}
CONF
# A free port: try random ones until nginx binds one.
started=""
for _ in $(seq 20); do
    port=$((20000 + RANDOM % 30000))
    nginx_write_conf "$dir" "$dir/www" "$port" "" 1 on
    if nginx_start "$dir" >/dev/null 2>"$dir/start-error.log"; then
        started=1
        break
    fi
done
if [ -z "$started" ]; then
    cat "$dir/start-error.log" >&2
    exit 1
fi
echo "$port" >"$dir/port"

for locale in de_DE ja_JP; do
    if [ ! -d "$dir/locales/$locale.UTF-8" ]; then
        mkdir -p "$dir/locales"
        localedef -i "$locale" -f UTF-8 "$dir/locales/$locale.UTF-8" 2>/dev/null || true
    fi
done
