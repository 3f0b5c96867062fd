# The Windows build of the tool's executable (Qt 5.15 for Windows, MSVC or MinGW). From
# app/CMakeLists.txt, under WIN32:
#   include(windows/windows.cmake)
#   windows_executable(VeltranoFingerprintTest)
# setupapi and advapi32 come with the device library.

# The plugins a static Qt links into the program. It needs the platform integration (no window
# opens without it), the ICO reader (every picture it shows is an ICO file) and the system's
# default widget style; the other image formats go along where the Qt build has them.
set(WINDOWS_REQUIRED_QT_PLUGINS
    Qt5::QWindowsIntegrationPlugin
    Qt5::QWindowsVistaStylePlugin
    Qt5::QICOPlugin)
set(WINDOWS_OPTIONAL_QT_PLUGINS
    Qt5::QGifPlugin
    Qt5::QICNSPlugin
    Qt5::QJpegPlugin
    Qt5::QTgaPlugin
    Qt5::QTiffPlugin
    Qt5::QWbmpPlugin
    Qt5::QWebpPlugin)

function(windows_executable target)
    set(resources ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/app.rc)

    # A GUI program: no console window beside the test window.
    set_target_properties(${target} PROPERTIES WIN32_EXECUTABLE ON)

    # The icon and the manifest; app.rc names the icon relative to its own folder.
    target_sources(${target} PRIVATE ${resources})
    set_property(SOURCE ${resources} APPEND PROPERTY INCLUDE_DIRECTORIES
                 ${CMAKE_CURRENT_FUNCTION_LIST_DIR})

    # app.rc carries the one manifest; MSVC's linker would otherwise embed one of its own as
    # resource 1 and fail on the duplicate.
    if(MSVC)
        target_link_options(${target} PRIVATE /MANIFEST:NO)
    endif()

    get_target_property(qtCoreType Qt5::Core TYPE)
    if(qtCoreType STREQUAL "STATIC_LIBRARY")
        set(plugins)
        foreach(plugin IN LISTS WINDOWS_REQUIRED_QT_PLUGINS)
            if(NOT TARGET ${plugin})
                message(FATAL_ERROR "The static Qt build lacks ${plugin}, which the program needs")
            endif()
            list(APPEND plugins ${plugin})
        endforeach()
        foreach(plugin IN LISTS WINDOWS_OPTIONAL_QT_PLUGINS)
            if(TARGET ${plugin})
                list(APPEND plugins ${plugin})
            endif()
        endforeach()
        # Links each plugin and adds its import stub (the Q_IMPORT_PLUGIN line) to the target.
        qt5_import_plugins(${target} INCLUDE ${plugins})
    endif()
endfunction()
