# Precompiled headers: the standard library and JSON headers that nearly every source includes (and
# GoogleTest for the tests) are parsed once per build tree instead of once per source, which is most of a
# source's compile time. Each kind of target reuses the header of one anchor built with the same flags:
# g++ refuses a precompiled header built with other flags, and -Winvalid-pch with -Werror makes that a
# build error rather than a silent slow-down.
# A release build goes without: g++ 12 loses the system-header mark of headers it loads from a precompiled
# header, so its flow warnings about the standard library's own inlined code (false positives at -O3) would
# become errors there. What ships is compiled exactly as the sources say.
if(VAELORA_RELEASE_BUILD)
    set(pch_default OFF)
else()
    set(pch_default ON)
endif()
option(VAELORA_PRECOMPILED_HEADERS "Precompile the headers most sources include" ${pch_default})

set(VAELORA_PCH_HEADERS
    <algorithm> <array> <atomic> <chrono> <cstdint> <cstdio> <expected> <filesystem> <fstream> <functional>
    <map> <memory> <mutex> <optional> <span> <string> <string_view> <system_error> <thread> <utility> <vector>
    <nlohmann/json.hpp>)

# vaelora_precompiled_anchor(<anchor> <extra-headers...>): an object library of one empty source whose
# precompiled header other targets reuse. The caller gives it the flags of the targets that reuse it.
function(vaelora_precompiled_anchor anchor)
    set(source ${PROJECT_BINARY_DIR}/generated/${anchor}.cpp)
    if(NOT EXISTS ${source})
        file(WRITE ${source} "// Anchor of a precompiled header; no code of its own.\n")
    endif()
    add_library(${anchor} OBJECT ${source})
    target_link_libraries(${anchor} PRIVATE nlohmann_json::nlohmann_json)
    vaelora_warnings(${anchor})
    if(VAELORA_PRECOMPILED_HEADERS)
        target_precompile_headers(${anchor} PRIVATE ${VAELORA_PCH_HEADERS} ${ARGN})
    endif()
endfunction()

# vaelora_precompiled(<target> <anchor>): the target's sources start from the anchor's precompiled header.
function(vaelora_precompiled target anchor)
    if(VAELORA_PRECOMPILED_HEADERS)
        target_precompile_headers(${target} REUSE_FROM ${anchor})
    endif()
endfunction()
