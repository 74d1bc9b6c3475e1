# A test build of the headless host with the suite's release keys compiled in, the way a release build gets
# RELEASE_PUBLIC_KEYS: the primary, whose private key signs the suite's releases, and an offline backup.
file(READ ${CMAKE_CURRENT_LIST_DIR}/test-release-key.pub _vaelora_test_release_key)
string(STRIP "${_vaelora_test_release_key}" _vaelora_test_release_key)
file(READ ${CMAKE_CURRENT_LIST_DIR}/test-backup-key.pub _vaelora_test_backup_key)
string(STRIP "${_vaelora_test_backup_key}" _vaelora_test_backup_key)
add_executable(launcher-host-signed ${PROJECT_SOURCE_DIR}/tools/launcher_host/main.cpp)
target_link_libraries(launcher-host-signed PRIVATE launcher_core)
target_compile_definitions(launcher-host-signed PRIVATE
    VAELORA_TEST_RELEASE_PUBLIC_KEYS="${_vaelora_test_release_key},${_vaelora_test_backup_key}")
vaelora_warnings(launcher-host-signed)

# A wrong wall clock for the publisher and the host: clock_shift.c, preloaded. In a tree built with
# AddressSanitizer its run time must be loaded first, so it heads the preload list.
add_library(clock-shift MODULE ${CMAKE_CURRENT_LIST_DIR}/clock_shift.c)
target_compile_options(clock-shift PRIVATE -Wall -Wextra -Werror)
target_link_libraries(clock-shift PRIVATE ${CMAKE_DL_LIBS})
set(_vaelora_clock_preload "$<TARGET_FILE:clock-shift>")
if(VAELORA_SANITIZE MATCHES "address")
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so
                    OUTPUT_VARIABLE _vaelora_asan_runtime OUTPUT_STRIP_TRAILING_WHITESPACE)
    set(_vaelora_clock_preload "${_vaelora_asan_runtime}:${_vaelora_clock_preload}")
endif()

function(vaelora_test_settings target folder)
    add_dependencies(${target} launcher-host-signed test-program-fake_installer clock-shift)
    target_compile_definitions(${target} PRIVATE
        VAELORA_TEST_CLOCK_PRELOAD="${_vaelora_clock_preload}"
        VAELORA_TEST_RELEASE_KEY_FILE="${folder}/test-release-key"
        VAELORA_TEST_BACKUP_KEY_FILE="${folder}/test-backup-key")
    if(TARGET vaelora-publish)
        add_dependencies(${target} vaelora-publish)
    endif()
endfunction()
