# The table of names checks the publisher's rules directly against the launcher's.
if(TARGET vaelora_publish)
    target_link_libraries(${target} PRIVATE vaelora_publish)
    target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tools/publish)
endif()
