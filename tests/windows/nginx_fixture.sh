#!/usr/bin/env bash
# The content server of the Windows integration suite: a real nginx on loopback, started before the suite
# and stopped after it by CTest (a fixture), since the suite itself runs under wine.
#   nginx_fixture.sh start <dir>   serves <dir>/www on free ports; writes the HTTP port to <dir>/port and the
#                                  HTTPS port to <dir>/https_port (its authority: <dir>/tls/ca.pem)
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
# HTTPS with a test authority of its own, which the system does not trust (the suite hands it over with
# --ca-file): the authority and the server's certificate for 127.0.0.1, made once per folder.
tls=$dir/tls
if [ ! -s "$tls/other-ca.pem" ]; then
    mkdir -p "$tls"
    openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj "/CN=Vaelora Windows Suite Authority" \
        -keyout "$tls/ca-key.pem" -out "$tls/ca.pem" 2>/dev/null
    openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" -keyout "$tls/key.pem" -out "$tls/server.csr" 2>/dev/null
    printf '%s\n' 'subjectAltName=DNS:localhost,IP:127.0.0.1' 'basicConstraints=CA:FALSE' 'extendedKeyUsage=serverAuth' >"$tls/ext.cnf"
    openssl x509 -req -in "$tls/server.csr" -CA "$tls/ca.pem" -CAkey "$tls/ca-key.pem" -CAcreateserial -days 30 \
        -extfile "$tls/ext.cnf" -out "$tls/cert.pem" 2>/dev/null
    # An authority that signed nothing the server shows.
    openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj "/CN=Vaelora Unrelated Authority" \
        -keyout "$tls/other-key.pem" -out "$tls/other-ca.pem" 2>/dev/null
fi

# Free ports: try random pairs until nginx binds both.
started=""
for _ in $(seq 20); do
    port=$((20000 + RANDOM % 30000))
    https_port=$((port + 1))
    nginx_write_conf "$dir" "$dir/www" "$port" "$https_port" 1 on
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
echo "$https_port" >"$dir/https_port"

for locale in de_DE ja_JP; do
    if [ ! -d "$dir/locales/$locale.UTF-8" ]; then
        mkdir -p "$dir/locales"
        localedef -i "$locale" -f UTF-8 "$dir/locales/$locale.UTF-8" 2>/dev/null || true
    fi
done
