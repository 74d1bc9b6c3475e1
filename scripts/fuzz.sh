#!/usr/bin/env bash
# Builds the fuzz targets (tests/fuzz) in target-asan/, the tree of the AddressSanitizer tests, and runs each
# for SECONDS (default 60) over its seeds in tests/fuzz/corpus/<target>/ and what earlier runs found in
# target-asan/fuzz-corpus/<target>/. Prints one line per target: executions, executions per second, and the
# input that broke it, if one did (kept as target-asan/fuzz-findings/<target>-crash-...; add it to the
# target's seeds once fixed).
#
#   bash scripts/fuzz.sh [SECONDS]
#
# Exit code 0 only when no target broke.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/build.sh
seconds="${1:-60}"
case "$seconds" in '' | *[!0-9]* | 0) echo "usage: scripts/fuzz.sh [SECONDS]" >&2; exit 2 ;; esac
build=target-asan

cmake -S . -B "$build" "${VAELORA_ASAN_CONFIG[@]}" >/dev/null
cmake --build "$build" -j "$(nproc)" --target fuzz-targets

mkdir -p "$build/fuzz-findings"
rows=()
broken=0
reports=()
for seeds in tests/fuzz/corpus/*/; do
    name="$(basename "$seeds")"
    work="$build/fuzz-corpus/$name"
    log="$build/fuzz-findings/$name.log"
    mkdir -p "$work"
    status=0
    # New inputs go to the first folder; the seeds are only read. Value profiles stand in for the edge
    # coverage g++ cannot give the engine.
    "$build/bin/fuzz/$name" -max_total_time="$seconds" -use_value_profile=1 -timeout=10 -rss_limit_mb=2048 \
        -max_len=65536 -print_final_stats=1 -artifact_prefix="$build/fuzz-findings/$name-" \
        "$work" "$seeds" >"$log" 2>&1 || status=$?
    runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)"
    speed="$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)"
    if [ "$status" = 0 ]; then
        result="ok"
    else
        broken=1
        artifact="$(sed -n 's/.*Test unit written to //p' "$log" | tail -1)"
        result="BROKEN: ${artifact:-exit $status} (see $log)"
        reports+=("$log")
    fi
    rows+=("$(printf '%-18s %6ss %12s runs %9s/s  %s' "$name" "$seconds" "${runs:-?}" "${speed:-?}" "$result")")
done

# A broken target's report (the check or sanitizer that stopped it, its stack, and the input, which
# libFuzzer also prints in base64) goes to the output too, since a CI run keeps only what was printed.
for log in "${reports[@]}"; do
    echo
    echo "--- the end of $log"
    tail -n 60 "$log"
done
echo
printf '%s\n' "${rows[@]}"
exit "$broken"
