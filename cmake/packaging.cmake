# Packages of the installed tree (cpack --preset <preset>). Two components: the tool (the window
# program and the console runner) and the virtual sensor, which a station with the real sensor
# does not need. On Linux a .deb per component and one .tar.gz of both; on Windows a .zip of the
# static executables, and an installer where makensis is at hand.
# Packages are made from what is built: cpack (and the install target) builds nothing first, so
# the check that packages beside other running tests never relinks a program under them.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VENDOR "Veltrano")
set(CPACK_PACKAGE_CONTACT "Veltrano production test <production-test@veltrano.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Production-line test tool for the Veltrano USB fingerprint sensor")
set(CPACK_PACKAGE_INSTALL_DIRECTORY ${PROJECT_NAME})
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
set(CPACK_PACKAGE_CHECKSUM SHA256)
set(CPACK_STRIP_FILES ON)

set(CPACK_COMPONENTS_ALL tool virtualsensor)
set(CPACK_COMPONENT_TOOL_DISPLAY_NAME "Fingerprint test tool")
set(CPACK_COMPONENT_TOOL_DESCRIPTION "The test window and the console runner for test stations")
set(CPACK_COMPONENT_VIRTUALSENSOR_DISPLAY_NAME "Virtual sensor")
set(CPACK_COMPONENT_VIRTUALSENSOR_DESCRIPTION "Stands in for the sensor, its driver and the biometric service")

if(WIN32)
    set(CPACK_GENERATOR ZIP)
    # The archive is the installed tree as it is: both programs beside each other and the README.
    set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
    find_program(MAKENSIS makensis)
    if(MAKENSIS)
        list(APPEND CPACK_GENERATOR NSIS)
        set(CPACK_NSIS_EXECUTABLE ${MAKENSIS})
        set(CPACK_NSIS_DISPLAY_NAME "${PROJECT_NAME} ${PROJECT_VERSION}")
        set(CPACK_NSIS_MUI_ICON ${PROJECT_SOURCE_DIR}/app/res/tool.ico)
        set(CPACK_NSIS_MUI_UNIICON ${PROJECT_SOURCE_DIR}/app/res/tool.ico)
        set(CPACK_NSIS_INSTALLED_ICON_NAME bin/VeltranoFingerprintTest.exe)
        set(CPACK_PACKAGE_EXECUTABLES VeltranoFingerprintTest ${PROJECT_NAME})
    endif()
else()
    set(CPACK_GENERATOR DEB TGZ)
    set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
    set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/archive-top-folder.cmake)
    set(CPACK_DEB_COMPONENT_INSTALL ON)
    set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
    set(CPACK_DEBIAN_PACKAGE_SECTION utils)
    # The Qt libraries each program links, as dpkg-shlibdeps finds them.
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
    set(CPACK_DEBIAN_TOOL_PACKAGE_NAME veltrano-fingerprint-test)
    set(CPACK_DEBIAN_VIRTUALSENSOR_PACKAGE_NAME veltrano-virtual-sensor)
    # Without a sensor of its own, a Linux machine runs the tool only against the virtual one.
    set(CPACK_DEBIAN_TOOL_PACKAGE_SUGGESTS veltrano-virtual-sensor)
endif()

include(CPack)
