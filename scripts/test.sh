#!/usr/bin/env bash
# Builds and runs every test suite in target/; runs every unit and integration suite again under
# AddressSanitizer and UndefinedBehaviorSanitizer (target-asan/) and the suites of the concurrent code under
# ThreadSanitizer (target-tsan/); builds the README's release configuration in target-release/ and checks
# its Debian package (install, start under a virtual display, removal); runs every fuzz target for a few
# seconds over its seeds (built in target-asan/); and cross-builds the back end for Windows (target-windows/)
# and runs its suites under wine.
# Every step runs even when an earlier one failed; a table at the end gives each step's result and time,
# and the exit code is non-zero when any step failed.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/build.sh
bash scripts/setup.sh

# The Windows cross build (its libraries, built once and cached in target-windows/deps, and the suites'
# programs) needs no other step's output, so it runs in the background at the lowest priority from the
# start: it takes the processor time the test runs leave idle, and the Windows step at the end waits for it.
# Its packages are installed first, in the foreground, so that no two package installs ever run at once.
bash scripts/setup-windows.sh --packages-only
mkdir -p target-windows
windows_log=target-windows/build.log
# In a session of its own, so that stopping the test command stops the whole build. Where the kernel groups
# each session's processes for scheduling (autogroup), the group gets the low priority too, or it would
# share the processor equally with the steps.
setsid -w nice -n 19 bash scripts/build-windows.sh --target windows-suites >"$windows_log" 2>&1 &
windows_build=$!
# setsid makes the build's first process the leader of the new session: wait until it is.
leads_its_session() { [ "$(ps -o sid= -p "$windows_build" | tr -d ' ')" = "$windows_build" ]; }
for _ in $(seq 100); do
    leads_its_session && break
    sleep 0.01
done
if leads_its_session && [ -w "/proc/$windows_build/autogroup" ]; then
    echo 19 >"/proc/$windows_build/autogroup" 2>/dev/null || true
fi
trap 'kill -- "-$windows_build" 2>/dev/null || true' EXIT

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
        results+=("$(printf '%-32s passed  %5ss' "$name" "$took")")
    else
        results+=("$(printf '%-32s FAILED  %5ss (exit %s)' "$name" "$took" "$status")")
        failed=1
    fi
}

tests() {
    cmake -S . -B target "${VAELORA_TEST_CONFIG[@]}" &&
        cmake --build target -j "$(nproc)" &&
        ctest --test-dir target --output-on-failure --timeout 1200
}

# The sanitizers stop a program at their first report, with its stack; a test that meets one fails.
sanitizer_env=(ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan-suppressions.txt")

asan() {
    cmake -S . -B target-asan "${VAELORA_ASAN_CONFIG[@]}" &&
        cmake --build target-asan -j "$(nproc)" --target test-suites &&
        env "${sanitizer_env[@]}" ctest --test-dir target-asan -L '^(unit|integration)$' --output-on-failure --timeout 1200
}

tsan() {
    local suites
    suites="$(printf '%s|' "${VAELORA_TSAN_SUITES[@]}" | sed 's/_test|/|/g; s/_/./g; s/|$//')"
    cmake -S . -B target-tsan "${VAELORA_TSAN_CONFIG[@]}" &&
        cmake --build target-tsan -j "$(nproc)" --target "${VAELORA_TSAN_SUITES[@]}" &&
        env "${sanitizer_env[@]}" ctest --test-dir target-tsan -R "^($suites)\$" --output-on-failure --timeout 1200
}

release() {
    cmake -S . -B target-release "${VAELORA_RELEASE_CONFIG[@]}" &&
        cmake --build target-release -j "$(nproc)" --target vaelora-launcher
}

step "formatting" bash scripts/check-format.sh
step "tests (target)" tests
step "asan+ubsan tests (target-asan)" asan
step "tsan tests (target-tsan)" tsan
step "release build" release
step "debian package" bash tests/package/deb.sh target-release
step "fuzz smoke (target-asan)" bash scripts/fuzz.sh 5

# Windows: the cross build started at the top and the suites labelled `windows`, run under wine against
# nginx on loopback.
windows() {
    local status=0
    wait "$windows_build" || status=$?
    # Only a failed build's log is shown: a CI run keeps the end of the output, which should be the reports
    # of the steps, not a build's progress lines.
    if [ "$status" != 0 ]; then
        cat "$windows_log"
        echo "the Windows build failed (exit $status)"
        return "$status"
    fi
    echo "the Windows build passed (its log: $windows_log)"
    ctest --test-dir target-windows -L windows --output-on-failure --timeout 1200
}
step "windows (target-windows)" windows

echo
echo "=== summary"
printf '%s\n' "${results[@]}"
exit "$failed"
