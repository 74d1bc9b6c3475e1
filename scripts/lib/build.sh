# Build settings shared by the scripts that configure build trees. Sourced.

# The compiler cache, where one is installed (a fresh machine may have none).
VAELORA_CACHE_ARGS=()
if command -v ccache >/dev/null 2>&1; then
    VAELORA_CACHE_ARGS=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

# target/: everything, with the tests (the run command uses the same tree).
VAELORA_TEST_CONFIG=(-G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVAELORA_BUILD_TESTS=ON "${VAELORA_CACHE_ARGS[@]}")

# target-release/: the README's release build, word for word apart from the cache.
VAELORA_RELEASE_CONFIG=(-G Ninja -DCMAKE_BUILD_TYPE=Release -DCONTENT_BASE_URL=https://content.example.net
    -DVAELORA_BUILD_TESTS=OFF "${VAELORA_CACHE_ARGS[@]}")
