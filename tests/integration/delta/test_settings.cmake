# The suite publishes its releases with the real publisher (chunk indexes included).
function(vaelora_test_settings target folder)
    add_dependencies(${target} vaelora-publish)
endfunction()
