# The conditional and compressed document tests write the compressed copies a publisher writes.
function(vaelora_test_settings target folder)
    find_package(ZLIB REQUIRED)
    target_link_libraries(${target} PRIVATE ZLIB::ZLIB)
endfunction()
