# The console runner's Windows resources: the tool's icon, a manifest that runs it with the rights
# of whoever starts it (a line controller cannot answer an elevation prompt), and a version block
# from project(). The window program's resources are app/windows/ and stay as they are.
function(runner_resources target icon)
    set(RUNNER_ICON ${icon})
    set(RUNNER_MANIFEST ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/fingerprint-test.manifest)
    configure_file(${CMAKE_CURRENT_FUNCTION_LIST_DIR}/fingerprint-test.rc.in
                   ${CMAKE_CURRENT_BINARY_DIR}/fingerprint-test.rc @ONLY)
    target_sources(${target} PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/fingerprint-test.rc)
    if(MSVC)
        target_link_options(${target} PRIVATE /MANIFEST:NO)
    endif()
endfunction()
