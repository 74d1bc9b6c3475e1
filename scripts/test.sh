#!/usr/bin/env bash
# Builds and runs every test suite in target/, then builds the README's release configuration in
# target-release/ and checks its Debian package (install, start under a virtual display, removal), and
# runs every fuzz target for a few seconds over its seeds (target-fuzz/).
# Every step runs even when an earlier one failed; a table at the end gives each step's result and time,
# and the exit code is non-zero when any step failed.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/build.sh
bash scripts/setup.sh

results=()
failed=0
# step <name> <command...>: runs the command, records whether it passed and how long it took. Inside a step
# `set -e` does not apply (bash ignores it under `||`), so the step functions chain their commands with &&.
step() {
    local name="$1" start status=0
    shift
    start=$(date +%s)
    echo "=== $name"
    "$@" || status=$?
    local took=$(($(date +%s) - start))
    if [ "$status" = 0 ]; then
        results+=("$(printf '%-28s passed  %5ss' "$name" "$took")")
    else
        results+=("$(printf '%-28s FAILED  %5ss (exit %s)' "$name" "$took" "$status")")
        failed=1
    fi
}

tests() {
    cmake -S . -B target "${VAELORA_TEST_CONFIG[@]}" &&
        cmake --build target -j "$(nproc)" &&
        ctest --test-dir target --output-on-failure --timeout 1200
}

release() {
    cmake -S . -B target-release "${VAELORA_RELEASE_CONFIG[@]}" &&
        cmake --build target-release -j "$(nproc)" --target vaelora-launcher
}

step "tests (target)" tests
step "release build" release
step "debian package" bash tests/package/deb.sh target-release
step "fuzz smoke (target-fuzz)" bash scripts/fuzz.sh 5

# Windows: the cross build in target-windows/ (its libraries built once and cached in target-windows/deps)
# and the suites labelled `windows`, run under wine against nginx on loopback.
windows() {
    bash scripts/build-windows.sh --target windows-suites &&
        ctest --test-dir target-windows -L windows --output-on-failure --timeout 1200
}
step "windows (target-windows)" windows

echo
echo "=== summary"
printf '%s\n' "${results[@]}"
exit "$failed"
