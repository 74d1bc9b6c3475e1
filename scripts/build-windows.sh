#!/usr/bin/env bash
# Cross-builds the launcher's back end for 64-bit Windows into target-windows/: every subsystem, the Windows
# platform layer, launcher-host.exe, vaelora-publish.exe, the test programs and the unit tests (everything
# but the window). Installs the toolchain and builds the libraries first when they are missing.
#   bash scripts/build-windows.sh [--target <name>...]
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup-windows.sh

launcher=()
if command -v ccache >/dev/null 2>&1; then
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
cmake -S . -B target-windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVAELORA_BUILD_TESTS=ON -DVAELORA_BUILD_WINDOW=OFF "${launcher[@]}"
cmake --build target-windows -j"${VAELORA_JOBS:-2}" "$@"
