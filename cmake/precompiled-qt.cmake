# Qt's headers precompiled once per tree and reused by every target (PRECOMPILE_QT, on in the
# Windows and sanitizer presets). Most of a translation unit's compile time is the parse of Qt's
# headers (<QtTest> alone is all of QtCore), which each of the tree's 200 files did again.
#
# A precompiled header is only valid where the macros it mentions are defined as when it was made,
# and Qt's headers mention the QT_<MODULE>_LIB macros that each Qt module a target links adds
# (<QtTest> picks its GUI and widget helpers by them). So the targets are grouped by the Qt
# modules they link, directly or through the libraries they link, and each group reuses the
# header of one target made with exactly those modules. Targets with compile options of their own
# (a sanitizer turned off, say) and those without Qt compile as before.
#
# The plain build (preset default) keeps parsing each file's own includes, so a file that uses a
# class without including its header still fails there.
option(PRECOMPILE_QT "Precompile Qt's headers once for all targets of the tree" OFF)

# The Qt modules whose usage requirements a target linking LIBRARY gets, as a list of their names
# (Core, ...): LIBRARY itself when it is one, and what its interface links, on down.
function(precompiled_qt_interface library out)
    get_property(known GLOBAL PROPERTY PRECOMPILED_QT_INTERFACE_${library} SET)
    if(known)
        get_property(modules GLOBAL PROPERTY PRECOMPILED_QT_INTERFACE_${library})
        set(${out} "${modules}" PARENT_SCOPE)
        return()
    endif()
    # A cycle of libraries ends here instead of recursing for ever.
    set_property(GLOBAL PROPERTY PRECOMPILED_QT_INTERFACE_${library} "")
    set(modules "")
    if(library MATCHES "^Qt5::(Core|Gui|Widgets|Network|Test)$")
        list(APPEND modules ${CMAKE_MATCH_1})
    endif()
    # $<LINK_ONLY:...> (a static library's private dependencies) carries no usage requirements.
    get_target_property(interface ${library} INTERFACE_LINK_LIBRARIES)
    foreach(linked IN LISTS interface)
        if(TARGET "${linked}")
            precompiled_qt_interface(${linked} more)
            list(APPEND modules ${more})
        endif()
    endforeach()
    list(REMOVE_DUPLICATES modules)
    set_property(GLOBAL PROPERTY PRECOMPILED_QT_INTERFACE_${library} "${modules}")
    set(${out} "${modules}" PARENT_SCOPE)
endfunction()

# The Qt modules TARGET compiles with, sorted.
function(precompiled_qt_modules target out)
    set(modules "")
    get_target_property(direct ${target} LINK_LIBRARIES)
    foreach(linked IN LISTS direct)
        if(TARGET "${linked}")
            precompiled_qt_interface(${linked} more)
            list(APPEND modules ${more})
        endif()
    endforeach()
    list(REMOVE_DUPLICATES modules)
    list(SORT modules)
    set(${out} "${modules}" PARENT_SCOPE)
endfunction()

# Called once, at the end of the top-level CMakeLists.txt, when every target exists.
function(precompile_qt_headers)
    if(NOT PRECOMPILE_QT)
        return()
    endif()
    set(headers_Core <QtCore/QtCore>)
    set(headers_Test <QtTest/QtTest>)
    set(headers_Network <QtNetwork/QtNetwork>)
    # Not the whole of QtGui: its OpenGL headers would bring <windows.h> into every file.
    set(headers_Gui <QtGui/QGuiApplication> <QtGui/QImage> <QtGui/QColor>)
    set(headers_Widgets <QtWidgets/QApplication> <QtWidgets/QWidget> <QtWidgets/QMainWindow>)

    # Every target starts with the options of the folders above it, all of them set here at the top.
    get_property(common DIRECTORY ${PROJECT_SOURCE_DIR} PROPERTY COMPILE_OPTIONS)
    file(WRITE ${CMAKE_BINARY_DIR}/precompiled-qt.cpp "")
    set(keys "")
    set(directories ${PROJECT_SOURCE_DIR})
    while(directories)
        list(POP_FRONT directories directory)
        get_property(children DIRECTORY ${directory} PROPERTY SUBDIRECTORIES)
        list(APPEND directories ${children})
        get_property(targets DIRECTORY ${directory} PROPERTY BUILDSYSTEM_TARGETS)
        foreach(target IN LISTS targets)
            get_target_property(type ${target} TYPE)
            if(NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
                continue()
            endif()
            get_target_property(options ${target} COMPILE_OPTIONS)
            if(NOT options)
                set(options "")
            endif()
            get_target_property(own ${target} PRECOMPILE_HEADERS)
            get_target_property(sources ${target} SOURCES)
            list(FILTER sources INCLUDE REGEX "\\.(cpp|cc|cxx)$")
            if(NOT options STREQUAL common OR own OR NOT sources)
                continue()
            endif()
            precompiled_qt_modules(${target} modules)
            if(NOT modules)
                continue()
            endif()
            string(JOIN "" key ${modules})
            list(APPEND keys ${key})
            list(APPEND group_${key} ${target})
            set(modules_${key} ${modules})
        endforeach()
    endwhile()

    # A header is made once per group and takes 100 to 150 MB: a group of one or two targets
    # would spend more on it than it saves.
    list(REMOVE_DUPLICATES keys)
    foreach(key IN LISTS keys)
        list(LENGTH group_${key} size)
        if(size LESS 3)
            continue()
        endif()
        set(headers "")
        set(libraries "")
        foreach(module IN LISTS modules_${key})
            list(APPEND headers ${headers_${module}})
            list(APPEND libraries Qt5::${module})
        endforeach()
        set(pch precompiled_qt_${key})
        add_library(${pch} OBJECT ${CMAKE_BINARY_DIR}/precompiled-qt.cpp)
        target_link_libraries(${pch} PRIVATE ${libraries})
        target_precompile_headers(${pch} PRIVATE ${headers})
        set_target_properties(${pch} PROPERTIES AUTOMOC OFF AUTOUIC OFF AUTORCC OFF)
        foreach(target IN LISTS group_${key})
            target_precompile_headers(${target} REUSE_FROM ${pch})
        endforeach()
    endforeach()
endfunction()
