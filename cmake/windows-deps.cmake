# Libraries for the Windows build: libcurl (Schannel), brotli, OpenSSL's libcrypto and GoogleTest, cross-built
# from Debian's sources into target-windows/deps/prefix by scripts/setup-windows.sh. Hashing uses CNG (bcrypt),
# TLS uses Schannel.
find_package(CURL CONFIG REQUIRED)
find_library(BROTLI_DEC_LIB NAMES brotlidec REQUIRED)
find_library(BROTLI_ENC_LIB NAMES brotlienc REQUIRED)
find_library(BROTLI_COMMON_LIB NAMES brotlicommon REQUIRED)
find_path(BROTLI_INCLUDE_DIR brotli/decode.h REQUIRED)
add_library(vaelora_brotli INTERFACE)
target_include_directories(vaelora_brotli INTERFACE ${BROTLI_INCLUDE_DIR})
target_link_libraries(vaelora_brotli INTERFACE ${BROTLI_DEC_LIB} ${BROTLI_ENC_LIB} ${BROTLI_COMMON_LIB})
add_library(PkgConfig::BROTLI ALIAS vaelora_brotli)
# Static libcurl names brotlidec but not the brotlicommon that it needs after it.
set_property(TARGET CURL::libcurl APPEND PROPERTY INTERFACE_LINK_LIBRARIES ${BROTLI_DEC_LIB} ${BROTLI_COMMON_LIB})

find_path(NLOHMANN_JSON_INCLUDE_DIR nlohmann/json.hpp REQUIRED)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_include_directories(nlohmann_json::nlohmann_json INTERFACE ${NLOHMANN_JSON_INCLUDE_DIR})

# OpenSSL's libcrypto (static, built by scripts/setup-windows.sh) for the release signatures; SHA-256 itself
# goes through CNG.
find_path(OPENSSL_INCLUDE_DIR openssl/evp.h REQUIRED)
find_library(OPENSSL_CRYPTO_LIBRARY NAMES libcrypto.a crypto REQUIRED)
add_library(OpenSSL::Crypto STATIC IMPORTED)
set_target_properties(OpenSSL::Crypto PROPERTIES IMPORTED_LOCATION ${OPENSSL_CRYPTO_LIBRARY}
                                                 INTERFACE_INCLUDE_DIRECTORIES ${OPENSSL_INCLUDE_DIR})
# What a static libcrypto needs from the system: sockets (BIO), CNG and the crypto API (random seeding),
# users and the desktop (its Windows entropy and error paths).
set_property(TARGET OpenSSL::Crypto PROPERTY INTERFACE_LINK_LIBRARIES bcrypt ws2_32 crypt32 advapi32 user32 gdi32)

set(VAELORA_CRYPTO_LIBS bcrypt OpenSSL::Crypto)

# zlib (the publisher's gzip copies) from Debian's mingw-w64 package, linked statically like everything else.
set(ZLIB_USE_STATIC_LIBS ON)
set(VAELORA_TLS_LIBS crypt32)

# Unicode Win32 entry points throughout; Windows 10 is the oldest supported version.
add_compile_definitions(UNICODE _UNICODE _WIN32_WINNT=0x0A00 WINVER=0x0A00 NOMINMAX WIN32_LEAN_AND_MEAN)
add_compile_definitions(CURL_STATICLIB)

# Tests and build-time tools run under wine, in a wine prefix of this build tree's own, quietly, and without
# the prompts to install wine's .NET and HTML engines.
find_program(VAELORA_WINE NAMES wine64 wine)
if(VAELORA_WINE)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_COMMAND} -E env WINEPREFIX=${CMAKE_BINARY_DIR}/wine-prefix
        WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml= ${VAELORA_WINE})
endif()
