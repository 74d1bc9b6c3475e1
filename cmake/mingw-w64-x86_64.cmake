# Cross-builds 64-bit Windows executables on Debian with mingw-w64 (GCC, posix threads), linked statically so
# they run under wine or on Windows without extra DLLs.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

# The libraries built from source by scripts/setup-windows.sh live beside the mingw-w64 runtime.
get_filename_component(VAELORA_WINDOWS_DEPS "${CMAKE_CURRENT_LIST_DIR}/../target-windows/deps/prefix" ABSOLUTE)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 ${VAELORA_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
# Never the host's headers or libraries: they belong to Linux.
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

find_program(VAELORA_WINE NAMES wine64 wine)
if(VAELORA_WINE)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${VAELORA_WINE})
endif()
