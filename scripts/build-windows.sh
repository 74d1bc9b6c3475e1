#!/usr/bin/env bash
# Cross-builds the launcher's back end for 64-bit Windows into target-windows/: every subsystem, the Windows
# platform layer, launcher-host.exe, vaelora-publish.exe, the test programs and the unit tests (everything
# but the window). Installs the toolchain and builds the libraries first when they are missing.
#   bash scripts/build-windows.sh [--target <name>...]
set -euo pipefail
cd "$(dirname "$0")/.."

source scripts/lib/build.sh
bash scripts/setup-windows.sh

# A test tree: optimised at -O1 with line tables, like the sanitizer trees (about a third less compile time
# than -O2 with full debug information). As there, g++ 12 reads std::variant's inlined destructors at -O1 as
# uses of uninitialised members; the Linux trees at -O2 and -O3 keep that warning.
cmake -S . -B target-windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1" \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -Wno-maybe-uninitialized" \
    -DVAELORA_BUILD_TESTS=ON -DVAELORA_BUILD_WINDOW=OFF "${VAELORA_CACHE_ARGS[@]}"
cmake --build target-windows -j"${VAELORA_JOBS:-2}" "$@"
