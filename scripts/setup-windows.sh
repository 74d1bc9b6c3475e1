#!/usr/bin/env bash
# Installs the Windows cross toolchain and wine, and builds once the libraries that Debian ships no mingw-w64
# package for (libcurl with Schannel, brotli, OpenSSL's libcrypto, GoogleTest) into target-windows/deps/. Safe
# to run again: it installs only what is missing and rebuilds a library only when its own recipe changed.
#   bash scripts/setup-windows.sh [--packages-only]
# --packages-only installs the packages and stops (the test command installs first, then builds in the
# background while other steps run).
set -euo pipefail
packages_only=0
if [ "${1:-}" = --packages-only ]; then
    packages_only=1
fi
cd "$(dirname "$0")/.."
root=$(pwd)

DEBIAN_PACKAGES=(
    g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix mingw-w64-tools binutils-mingw-w64-x86-64
    libz-mingw-w64-dev
    wine wine64 libwine
    cmake ninja-build pkg-config dpkg-dev
    nlohmann-json3-dev libasio-dev googletest
)

sudo=""
[ "$(id -u)" = 0 ] || sudo="sudo"

missing=()
for pkg in "${DEBIAN_PACKAGES[@]}"; do
    if [ "$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null)" != "install ok installed" ]; then
        missing+=("$pkg")
    fi
done

# Source packages come from the same mirrors as the binaries; keep the entry in a file of our own so the
# system's sources stay untouched.
src_list=/etc/apt/sources.list.d/vaelora-deb-src.sources
updated=0
if [ ! -f "$src_list" ]; then
    printf '%s\n' 'Types: deb-src' 'URIs: http://deb.debian.org/debian' 'Suites: bookworm bookworm-updates' \
        'Components: main' 'Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg' '' \
        'Types: deb-src' 'URIs: http://deb.debian.org/debian-security' 'Suites: bookworm-security' \
        'Components: main' 'Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg' |
        $sudo tee "$src_list" >/dev/null
    $sudo apt-get update -q
    updated=1
fi
if [ "${#missing[@]}" -gt 0 ]; then
    echo "setup-windows: installing ${missing[*]}"
    [ "$updated" = 1 ] || $sudo apt-get update -q
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
if [ "$packages_only" = 1 ]; then
    exit 0
fi

deps=$root/target-windows/deps
prefix=$deps/prefix
mkdir -p "$deps/src" "$prefix"
toolchain=$root/cmake/mingw-w64-x86_64.cmake
jobs=${VAELORA_JOBS:-2}

# A library is rebuilt when its recipe changes: its build function below, the shared helpers it calls, or the
# toolchain file. Editing one library's recipe leaves the others' builds in place.
recipe() { { declare -f "build_$1" debian_source cmake_dep; cat "$toolchain"; } | sha256sum | cut -d' ' -f1; }
# Builds one library unless its stamp matches its recipe, and says how long the build took.
ensure() {
    local name=$1 stamp=$deps/$1.stamp want
    want=$(recipe "$name")
    if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then
        return
    fi
    echo "setup-windows: building $name"
    local start=$SECONDS
    "build_$name"
    echo "$want" >"$stamp"
    echo "setup-windows: $name built in $((SECONDS - start)) s"
}

# Unpacks Debian's source of a package (with Debian's patches applied) and prints its folder.
debian_source() {
    local pkg=$1
    local dir
    dir=$(find "$deps/src" -maxdepth 1 -type d -name "$pkg-*" | head -n1)
    if [ -z "$dir" ]; then
        # Newest suite first; a mirror that lacks one suite's files (some security mirrors keep no sources)
        # falls back to the next.
        local suite
        for suite in bookworm-security bookworm-updates bookworm; do
            if (cd "$deps/src" && apt-get source -q "$pkg/$suite" >&2); then
                break
            fi
            rm -rf "${deps:?}/src/$pkg"[-_]*
        done
        dir=$(find "$deps/src" -maxdepth 1 -type d -name "$pkg-*" | head -n1)
    fi
    echo "$dir"
}

cmake_dep() {
    local name=$1 srcdir=$2
    shift 2
    if [ -z "$srcdir" ]; then
        echo "setup-windows: cannot fetch the source of $name" >&2
        exit 1
    fi
    rm -rf "$deps/build-$name"
    cmake -S "$srcdir" -B "$deps/build-$name" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
        -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF "$@" >/dev/null
    cmake --build "$deps/build-$name" -j"$jobs" >/dev/null
    cmake --install "$deps/build-$name" >/dev/null
    rm -rf "$deps/build-$name"
}

# Header-only libraries: Debian's copies, placed in the prefix so the cross build never sees the host's other
# headers in /usr/include.
mkdir -p "$prefix/include"
rm -rf "$prefix/include/nlohmann" "$prefix/include/asio" "$prefix/include/asio.hpp"
cp -r /usr/include/nlohmann /usr/include/asio /usr/include/asio.hpp "$prefix/include/"

build_brotli() {
    cmake_dep brotli "$(debian_source brotli)" -DBROTLI_DISABLE_TESTS=ON -DBROTLI_BUNDLED_MODE=OFF
    # Brotli always builds DLLs beside its static libraries; keep only the static ones, under the plain names
    # that libcurl and the launcher look for, so nothing links against a DLL.
    for lib in brotlicommon brotlidec brotlienc; do
        if [ -f "$prefix/lib/lib$lib-static.a" ]; then
            mv -f "$prefix/lib/lib$lib-static.a" "$prefix/lib/lib$lib.a"
        fi
        rm -f "$prefix/lib/lib$lib.dll.a" "$prefix/bin/lib$lib.dll"
    done
}

# HTTP and HTTPS only, TLS through Schannel and the system's trust store.
build_curl() {
    cmake_dep curl "$(debian_source curl)" -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DCURL_STATICLIB=ON \
        -DHTTP_ONLY=ON -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBPSL=OFF \
        -DUSE_LIBIDN2=OFF -DUSE_NGHTTP2=OFF -DCURL_ZLIB=OFF -DCURL_ZSTD=OFF -DCURL_BROTLI=ON \
        -DCMAKE_PREFIX_PATH="$prefix" -DENABLE_UNIX_SOCKETS=OFF -DCURL_DISABLE_LDAP=ON \
        -DCURL_DISABLE_LDAPS=ON -DENABLE_MANUAL=OFF
}

# Only libcrypto, static, for the release signatures (ed25519 keys in PEM, signing and checking, base64):
# no TLS library, programs or tests, and the algorithms nothing here uses left out.
build_openssl() {
    local srcdir
    srcdir=$(debian_source openssl)
    if [ -z "$srcdir" ]; then
        echo "setup-windows: cannot fetch the source of openssl" >&2
        exit 1
    fi
    local build=$deps/build-openssl
    rm -rf "$build"
    cp -r "$srcdir" "$build"
    (
        cd "$build"
        CC=x86_64-w64-mingw32-gcc-posix AR=x86_64-w64-mingw32-ar RANLIB=x86_64-w64-mingw32-ranlib \
            RC=x86_64-w64-mingw32-windres ./Configure mingw64 --prefix="$prefix" --libdir=lib \
            no-shared no-module no-tests no-asm no-engine no-dso no-ui-console \
            no-comp no-ssl no-tls no-dtls no-ocsp no-cms no-ts no-srp no-psk no-ct no-cmp no-legacy no-srtp \
            no-sm2 no-sm3 no-sm4 no-idea no-seed no-rc2 no-rc4 no-rc5 no-md4 no-mdc2 no-whirlpool no-camellia \
            no-aria no-bf no-cast no-des no-dsa no-dh no-ec2m no-siphash no-scrypt no-rmd160 no-ocb \
            no-siv no-gost no-chacha no-poly1305 no-blake2 no-padlockeng no-capieng no-afalgeng no-autoload-config >/dev/null
        make -j"$jobs" build_generated >/dev/null
        make -j"$jobs" libcrypto.a >/dev/null
    )
    rm -rf "$prefix/include/openssl"
    mkdir -p "$prefix/include" "$prefix/lib"
    cp -r "$build/include/openssl" "$prefix/include/"
    cp "$build/libcrypto.a" "$prefix/lib/"
    rm -rf "$build"
}

build_gtest() {
    cmake_dep gtest /usr/src/googletest -Dgtest_disable_pthreads=OFF
}

ensure brotli
ensure curl
ensure openssl
ensure gtest
