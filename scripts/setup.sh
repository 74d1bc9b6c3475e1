#!/usr/bin/env bash
# Installs everything the launcher needs to build, run and test on Debian 12. Safe to run again: it installs
# only what is missing and runs `apt-get update` at most once.
set -euo pipefail
cd "$(dirname "$0")/.."

DEBIAN_PACKAGES=(
    # build
    build-essential cmake ninja-build pkg-config git clang-format
    # back end
    libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libasio-dev libbrotli-dev
    # window
    libgtk-3-dev libwebkit2gtk-4.1-dev
    # tests: GoogleTest, nginx, a display server, WebKitGTK's WebDriver, a browser for the page
    googletest libgtest-dev nginx-light openssl curl xvfb xauth x11-utils imagemagick webkit2gtk-driver chromium
    # end-to-end tests: a private network namespace for the content server on the launcher's address
    iproute2
    # fonts the page needs under a bare X server: flags in the language list, Hindi; the logo renderer
    fonts-noto-color-emoji fonts-lohit-deva librsvg2-bin
    # the page
    nodejs npm
)

missing=()
for pkg in "${DEBIAN_PACKAGES[@]}"; do
    if [ "$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null)" != "install ok installed" ]; then
        missing+=("$pkg")
    fi
done
# Node and npm may come from elsewhere than Debian (a newer Node is fine); only install them when absent.
if command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1; then
    filtered=()
    for pkg in "${missing[@]}"; do
        case "$pkg" in nodejs | npm) ;; *) filtered+=("$pkg") ;; esac
    done
    missing=("${filtered[@]+"${filtered[@]}"}")
fi

if [ "${#missing[@]}" -gt 0 ]; then
    echo "setup: installing ${missing[*]}"
    sudo=""
    [ "$(id -u)" = 0 ] || sudo="sudo"
    # The nginx package would start a system-wide server where an init system allows it; the tests and the
    # demo run their own on loopback, so keep package scripts from starting services during the install.
    made_policy=0
    if [ ! -e /usr/sbin/policy-rc.d ]; then
        printf '#!/bin/sh\nexit 101\n' | $sudo tee /usr/sbin/policy-rc.d >/dev/null
        $sudo chmod +x /usr/sbin/policy-rc.d
        made_policy=1
    fi
    $sudo apt-get update -q
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
    if [ "$made_policy" = 1 ]; then
        $sudo rm -f /usr/sbin/policy-rc.d
    fi
fi

# The page's packages, exactly as locked.
if [ -f frontend/package-lock.json ]; then
    stamp=frontend/node_modules/.vaelora-lock-stamp
    if [ ! -f "$stamp" ] || ! cmp -s frontend/package-lock.json "$stamp"; then
        echo "setup: installing the page's npm packages"
        (cd frontend && npm ci --no-audit --no-fund)
        cp frontend/package-lock.json "$stamp"
    fi
fi
