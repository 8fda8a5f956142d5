# tessaplume_add_test(<name> [LABELS ...] [TIMEOUT seconds] [RESOURCE_LOCK ...])
# Builds tests/<name>.cpp into its own folder (a settings file next to a binary is that binary's
# own) and registers it with CTest under the headless environment the service needs. Tests that
# name the same resource lock never run at the same time.
function(tessaplume_add_test name)
    cmake_parse_arguments(ARG "" "TIMEOUT" "LABELS;RESOURCE_LOCK" ${ARGN})
    if(NOT ARG_TIMEOUT)
        set(ARG_TIMEOUT 300)
    endif()
    add_executable(${name} ${name}.cpp)
    target_link_libraries(${name} PRIVATE TessaplumeService TessaplumeTestSupport Qt6::Test)
    set_target_properties(${name} PROPERTIES
        RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/${name})
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES
        TIMEOUT ${ARG_TIMEOUT}
        LABELS "${ARG_LABELS}"
        ENVIRONMENT "QT_QPA_PLATFORM=offscreen;QTWEBENGINE_DISABLE_SANDBOX=1;LANGUAGE=en_US")
    if(ARG_RESOURCE_LOCK)
        set_tests_properties(${name} PROPERTIES RESOURCE_LOCK "${ARG_RESOURCE_LOCK}")
    endif()
endfunction()
