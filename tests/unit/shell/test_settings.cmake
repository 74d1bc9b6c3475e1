# The asset store and page bridge, with a small page packed by the same build step as the launcher's.
function(vaelora_test_settings target folder)
    vaelora_pack_page(unit_shell_fixture_assets ${folder}/fixture-page fixture_page_assets)
    target_link_libraries(${target} PRIVATE vaelora_shell unit_shell_fixture_assets PkgConfig::BROTLI)
endfunction()
