# A test build of the headless host with the suite's release key compiled in, the way a release build gets
# RELEASE_PUBLIC_KEY; the suite signs its releases with the matching private key.
file(READ ${CMAKE_CURRENT_LIST_DIR}/test-release-key.pub _vaelora_test_release_key)
string(STRIP "${_vaelora_test_release_key}" _vaelora_test_release_key)
add_executable(launcher-host-signed ${PROJECT_SOURCE_DIR}/tools/launcher_host/main.cpp)
target_link_libraries(launcher-host-signed PRIVATE launcher_core)
target_compile_definitions(launcher-host-signed PRIVATE
    VAELORA_TEST_RELEASE_PUBLIC_KEY="${_vaelora_test_release_key}")
vaelora_warnings(launcher-host-signed)

function(vaelora_test_settings target folder)
    add_dependencies(${target} launcher-host-signed test-program-fake_installer)
    target_compile_definitions(${target} PRIVATE
        VAELORA_TEST_RELEASE_KEY_FILE="${folder}/test-release-key")
    if(TARGET vaelora-publish)
        add_dependencies(${target} vaelora-publish)
    endif()
endfunction()
