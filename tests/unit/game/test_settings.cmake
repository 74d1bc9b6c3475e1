# The fake game is started by these tests.
add_dependencies(${target} test-program-fake_game)
