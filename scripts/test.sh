#!/usr/bin/env bash
# Builds everything in target/ and runs every test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B target -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVAELORA_BUILD_TESTS=ON
cmake --build target -j "$(nproc)"
ctest --test-dir target --output-on-failure --timeout 1200
