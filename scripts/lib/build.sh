# Build settings shared by the scripts that configure build trees. Sourced.

# The compiler cache, where one is installed (a fresh machine may have none).
VAELORA_CACHE_ARGS=()
if command -v ccache >/dev/null 2>&1; then
    VAELORA_CACHE_ARGS=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
    # The trees build with precompiled headers, which the cache takes only with these allowances.
    export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
fi

# target/: everything, with the tests (the run command and the benchmarks use the same tree). Optimised as
# usual, with line tables only: backtraces stay readable, and the full debug information cost about a
# quarter of the compile time.
VAELORA_TEST_CONFIG=(-G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" -DVAELORA_BUILD_TESTS=ON "${VAELORA_CACHE_ARGS[@]}")

# target-release/: the README's release build, word for word apart from the cache.
VAELORA_RELEASE_CONFIG=(-G Ninja -DCMAKE_BUILD_TYPE=Release -DCONTENT_BASE_URL=https://content.example.net
    -DVAELORA_BUILD_TESTS=OFF "${VAELORA_CACHE_ARGS[@]}")

# Sanitizer trees: -O1 with line tables only, which keeps every report and its stack readable and builds
# much faster than the optimised test tree.
VAELORA_SANITIZER_FLAGS=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1")

# target-asan/: AddressSanitizer and UndefinedBehaviorSanitizer (with the C++ library's own bounds checks)
# under every unit and integration suite, and the fuzz targets built from the same instrumented libraries.
VAELORA_ASAN_CONFIG=(-G Ninja "${VAELORA_SANITIZER_FLAGS[@]}"
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -D_GLIBCXX_ASSERTIONS"
    -DVAELORA_BUILD_TESTS=ON -DVAELORA_SANITIZE=address,undefined -DVAELORA_FUZZ=ON "${VAELORA_CACHE_ARGS[@]}")

# target-tsan/: ThreadSanitizer under the suites of the concurrent code; no window (GTK and WebKit are not
# instrumented, so the sanitizer cannot see their locking).
VAELORA_TSAN_CONFIG=(-G Ninja "${VAELORA_SANITIZER_FLAGS[@]}" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1"
    -DVAELORA_BUILD_TESTS=ON -DVAELORA_BUILD_WINDOW=OFF -DVAELORA_SANITIZE=thread "${VAELORA_CACHE_ARGS[@]}")
# The suites TSan runs: download, catalogue, the command table and its pool, the page bridge and outbox,
# the headless host, the game watch.
VAELORA_TSAN_SUITES=(unit_app_test unit_catalogue_test unit_download_test unit_game_test unit_shell_test
    integration_catalogue_test integration_download_test integration_game_test integration_host_test)

