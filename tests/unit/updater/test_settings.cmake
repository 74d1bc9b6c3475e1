# The fake installer is started by these tests.
add_dependencies(${target} test-program-fake_installer)
