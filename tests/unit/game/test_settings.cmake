# The fake game is started by these tests.
function(vaelora_test_settings target folder)
    add_dependencies(${target} test-program-fake_game)
endfunction()
