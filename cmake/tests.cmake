# Every test of the project is registered through add_project_test, so each carries its labels and
# a time limit, and is named <folder>.<name> after the tests/ folder that declares it.
#
#   add_project_test(<name> LABELS <label>...
#                    [SOURCES <file>...]          default tst_<name>.cpp, built as tst_<name>
#                    [LIBRARIES <library>...]
#                    [PROGRAMS <MACRO>=<target>...] the path of each program, as a macro of the test
#                    [COMMAND <command>...]       run this instead of building a test program
#                    [DEPENDS <target>...]        what COMMAND needs built
#                    [ENVIRONMENT <VAR=value>...]
#                    [FIXTURES_SETUP|FIXTURES_CLEANUP|FIXTURES_REQUIRED <fixture>...]
#                    [RESOURCE_LOCK <resource>...]  tests holding one run one at a time
#                    [TIMEOUT <seconds>]           default 120
#                    [COST <seconds>])             about how long it takes on 2 cores, for the long ones
#
# Labels say what a test needs and which runs select it (ctest -L):
#   unit         in one process, over the scripted platform or pure functions
#   e2e          real programs talking over the virtual sensor's socket
#   gui          a window (run on the offscreen platform)
#   reliability  property, fault-matrix, soak and close-during-run checks
#   windows      the Windows build's checks, under Wine or on the executables
#   tsan         the threaded parts the ThreadSanitizer run takes
#   fuzz         the fuzz targets replaying their seed corpora
#   install      the installed tree and the packages
#   postgres     a private PostgreSQL cluster (the line database)
#   browser      pages drawn by headless Chromium
# Each label also has a target, tests-<label>, that builds what its tests run.
set(PROJECT_TEST_LABELS unit e2e gui reliability windows tsan fuzz install postgres browser)

# ctest starts the tests of highest COST first. A tree tested before orders them by the times it
# measured; a fresh one (scripts/test on a clean clone) knows only COST, so a long test without it
# would start last and run alone at the end while the other cores idle.
#
# A hung run must fail well before CI gives up on the whole job.
set(PROJECT_TEST_DEFAULT_TIMEOUT 120)

function(add_project_test name)
    cmake_parse_arguments(PARSE_ARGV 1 arg "" "TIMEOUT;COST"
                          "LABELS;SOURCES;LIBRARIES;PROGRAMS;COMMAND;DEPENDS;ENVIRONMENT;FIXTURES_SETUP;FIXTURES_CLEANUP;FIXTURES_REQUIRED;RESOURCE_LOCK")
    get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
    set(test ${folder}.${name})
    if(arg_UNPARSED_ARGUMENTS)
        message(FATAL_ERROR "${test}: unknown arguments ${arg_UNPARSED_ARGUMENTS}")
    endif()
    if(NOT arg_LABELS)
        message(FATAL_ERROR "${test}: a test needs at least one label")
    endif()
    foreach(label IN LISTS arg_LABELS)
        if(NOT label IN_LIST PROJECT_TEST_LABELS)
            message(FATAL_ERROR "${test}: unknown label ${label} (known: ${PROJECT_TEST_LABELS})")
        endif()
    endforeach()

    set(built ${arg_DEPENDS})
    if(arg_COMMAND)
        set(command ${arg_COMMAND})
    else()
        set(target tst_${name})
        if(NOT arg_SOURCES)
            set(arg_SOURCES tst_${name}.cpp)
        endif()
        add_executable(${target} ${arg_SOURCES})
        target_link_libraries(${target} PRIVATE ${arg_LIBRARIES})
        foreach(program IN LISTS arg_PROGRAMS)
            if(NOT program MATCHES "^([A-Z_]+)=(.+)$")
                message(FATAL_ERROR "${test}: PROGRAMS takes MACRO=target, not ${program}")
            endif()
            target_compile_definitions(${target} PRIVATE ${CMAKE_MATCH_1}="$<TARGET_FILE:${CMAKE_MATCH_2}>")
            add_dependencies(${target} ${CMAKE_MATCH_2})
        endforeach()
        set(command ${target})
        list(APPEND built ${target})
    endif()

    if(NOT arg_TIMEOUT)
        set(arg_TIMEOUT ${PROJECT_TEST_DEFAULT_TIMEOUT})
    endif()
    # No test reads the machine's own station settings (/etc/veltrano): an empty name is no file. A
    # test of the settings names a file of its own.
    list(PREPEND arg_ENVIRONMENT FINGERPRINT_TEST_SETTINGS=)
    if("gui" IN_LIST arg_LABELS)
        list(APPEND arg_ENVIRONMENT QT_QPA_PLATFORM=offscreen)
    endif()
    if("gui" IN_LIST arg_LABELS AND NOT arg_COMMAND)
        link_offscreen_platform(tst_${name})
    endif()
    add_test(NAME ${test} COMMAND ${command})
    set_property(GLOBAL APPEND PROPERTY PROJECT_TESTS ${test})
    set_tests_properties(${test} PROPERTIES LABELS "${arg_LABELS}" TIMEOUT ${arg_TIMEOUT})
    if(arg_COST)
        set_tests_properties(${test} PROPERTIES COST ${arg_COST})
    endif()
    if(arg_ENVIRONMENT)
        set_tests_properties(${test} PROPERTIES ENVIRONMENT "${arg_ENVIRONMENT}")
    endif()
    # Under Wine, the build's shared prefix is removed after the last test (tests/windows).
    if(CMAKE_CROSSCOMPILING_EMULATOR AND NOT arg_FIXTURES_CLEANUP)
        list(APPEND arg_FIXTURES_REQUIRED wine-shared-prefix)
    endif()
    foreach(property FIXTURES_SETUP FIXTURES_CLEANUP FIXTURES_REQUIRED RESOURCE_LOCK)
        if(arg_${property})
            set_tests_properties(${test} PROPERTIES ${property} "${arg_${property}}")
        endif()
    endforeach()

    foreach(label IN LISTS arg_LABELS)
        project_test_label_target(${label} ${built})
    endforeach()
endfunction()

# Window tests run on the offscreen platform, which a static Qt has only when it is linked in.
function(link_offscreen_platform target)
    get_target_property(qtCoreType Qt5::Core TYPE)
    if(qtCoreType STREQUAL "STATIC_LIBRARY")
        qt5_import_plugins(${target} INCLUDE Qt5::QOffscreenIntegrationPlugin)
    endif()
endfunction()

# Adds targets to what tests-<label> builds: the test programs themselves, and whatever a run
# with that label needs beyond them (a preloaded library, say).
function(project_test_label_target label)
    if(NOT TARGET tests-${label})
        add_custom_target(tests-${label})
    endif()
    if(ARGN)
        add_dependencies(tests-${label} ${ARGN})
    endif()
endfunction()

# Every test of the tree, wherever it was added, must have come through add_project_test: a bare
# add_test would carry no label, and no script would ever select it. Called once, at the end of
# the top-level CMakeLists.txt.
function(check_project_tests)
    get_property(registered GLOBAL PROPERTY PROJECT_TESTS)
    set(directories ${PROJECT_SOURCE_DIR})
    while(directories)
        list(POP_FRONT directories directory)
        get_property(children DIRECTORY ${directory} PROPERTY SUBDIRECTORIES)
        list(APPEND directories ${children})
        get_property(tests DIRECTORY ${directory} PROPERTY TESTS)
        foreach(test IN LISTS tests)
            if(NOT test IN_LIST registered)
                message(FATAL_ERROR "test ${test} (${directory}) was added without add_project_test, so it carries no labels")
            endif()
        endforeach()
    endwhile()
endfunction()
