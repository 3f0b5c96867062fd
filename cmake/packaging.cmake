# Packages of the installed tree (cpack --preset <preset>). Two components: the tool (the window
# program, the console runner and, on Linux, the live view's program its serve execs) and the
# virtual sensor, which a station with the real sensor does not need. On Linux a .deb per
# component and one .tar.gz of both; on Windows a .zip of the static executables, and an
# installer where makensis is at hand.
# Packages are made from what is built: cpack (and the install target) builds nothing first, so
# the check that packages beside other running tests never relinks a program under them.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VENDOR "Veltrano")
set(CPACK_PACKAGE_CONTACT "Veltrano production test <production-test@veltrano.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Production-line test tool for the Veltrano USB fingerprint sensor")
set(CPACK_PACKAGE_INSTALL_DIRECTORY ${PROJECT_NAME})
# One name for every version: an upgrade finds and replaces the version before it.
set(CPACK_PACKAGE_INSTALL_REGISTRY_KEY ${PROJECT_NAME})
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
set(CPACK_PACKAGE_CHECKSUM SHA256)
set(CPACK_STRIP_FILES ON)

set(CPACK_COMPONENTS_ALL tool virtualsensor)
set(CPACK_COMPONENT_TOOL_DISPLAY_NAME "Fingerprint test tool")
set(CPACK_COMPONENT_TOOL_DESCRIPTION "The test window and the console runner for test stations")
set(CPACK_COMPONENT_VIRTUALSENSOR_DISPLAY_NAME "Virtual sensor")
set(CPACK_COMPONENT_VIRTUALSENSOR_DESCRIPTION "Stands in for the sensor, its driver and the biometric service")

if(WIN32)
    # A Windows user's documents: the user's guide in place of the developers' README, the
    # licence, the notices of what the static programs carry and the licences those name, all as
    # text files with Windows line endings.
    set(windows_texts
        docs/users-guide.txt "User's guide.txt"
        LICENSE LICENSE.txt
        THIRD-PARTY-NOTICES.txt THIRD-PARTY-NOTICES.txt
        docs/licenses/LGPL-3.0.txt licenses/LGPL-3.0.txt
        docs/licenses/GPL-3.0.txt licenses/GPL-3.0.txt)
    # The notices name the Debian source versions the static libraries were built from, which the
    # scripts/windows-* scripts record in each library's folder (debian-source); the build's log
    # says them too.
    set(notice_versions)
    set(fallback_QT ${Qt5Core_VERSION})
    set(fallback_SQLITE ${SQLite3_VERSION})
    set(fallback_LIBPQ ${PostgreSQL_VERSION_STRING})
    foreach(library QT SQLITE LIBPQ)
        set(recorded ${MINGW_${library}_PREFIX}/debian-source)
        if(MINGW_${library}_PREFIX AND EXISTS ${recorded})
            file(STRINGS ${recorded} source LIMIT_COUNT 1)
            string(REGEX REPLACE "^[^ ]+ " "" debian_version "${source}")
            # The upstream version: Debian's without its revision and repack suffix.
            string(REGEX REPLACE "-[^-]*$" "" upstream "${debian_version}")
            string(REGEX REPLACE "\\+.*$" "" upstream "${upstream}")
            message(STATUS "Windows ${library}: built from Debian's ${source}")
        else()
            set(debian_version "(the one this build's library came from; not recorded)")
            set(upstream ${fallback_${library}})
        endif()
        list(APPEND notice_versions @${library}_DEBIAN_VERSION@ "${debian_version}" @${library}_VERSION@ "${upstream}")
    endforeach()
    while(windows_texts)
        list(POP_FRONT windows_texts source target)
        file(READ ${PROJECT_SOURCE_DIR}/${source} text)
        set(replacements ${notice_versions})
        while(replacements)
            list(POP_FRONT replacements token value)
            string(REPLACE "${token}" "${value}" text "${text}")
        endwhile()
        string(REPLACE "\n" "\r\n" text "${text}")
        # The notices quote licences word for word, authors' names as they spell them, in UTF-8;
        # the byte-order mark says so to Notepad and to the installer's licence page.
        if(target STREQUAL "THIRD-PARTY-NOTICES.txt")
            string(ASCII 239 187 191 byteOrderMark)
            string(PREPEND text "${byteOrderMark}")
        endif()
        file(WRITE ${CMAKE_BINARY_DIR}/windows-texts/${target} "${text}")
        get_filename_component(folder ${target} DIRECTORY)
        install(FILES ${CMAKE_BINARY_DIR}/windows-texts/${target} DESTINATION ./${folder} COMPONENT tool)
    endwhile()
    # The licence page shows the tool's licence, then the notices.
    file(READ ${CMAKE_BINARY_DIR}/windows-texts/LICENSE.txt licence)
    file(READ ${CMAKE_BINARY_DIR}/windows-texts/THIRD-PARTY-NOTICES.txt notices)
    string(REPLACE "${byteOrderMark}" "" notices "${notices}")
    file(WRITE ${CMAKE_BINARY_DIR}/windows-texts/licence-page.txt "${byteOrderMark}${licence}\r\n\r\n${notices}")
    set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_BINARY_DIR}/windows-texts/licence-page.txt)

    set(CPACK_GENERATOR ZIP)
    # The archive is the installed tree as it is: both programs beside each other and the README.
    set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
    find_program(MAKENSIS makensis)
    if(MAKENSIS)
        list(APPEND CPACK_GENERATOR NSIS)
        set(CPACK_NSIS_EXECUTABLE ${MAKENSIS})
        set(CPACK_NSIS_PACKAGE_NAME ${PROJECT_NAME})
        set(CPACK_NSIS_DISPLAY_NAME "${PROJECT_NAME} ${PROJECT_VERSION}")
        set(CPACK_NSIS_MUI_ICON ${PROJECT_SOURCE_DIR}/app/res/tool.ico)
        set(CPACK_NSIS_MUI_UNIICON ${PROJECT_SOURCE_DIR}/app/res/tool.ico)
        # The uninstall list shows the runner's icon, the tool's at every size.
        set(CPACK_NSIS_INSTALLED_ICON_NAME "bin\\\\fingerprint-test.exe")
        set(CPACK_PACKAGE_EXECUTABLES VeltranoFingerprintTest ${PROJECT_NAME})
        # An older version is uninstalled first (silently too), so no file of it stays behind
        # and there is one uninstall entry.
        set(CPACK_NSIS_ENABLE_UNINSTALL_BEFORE_INSTALL ON)
        # The options page: the programs' folder on the PATH, for everyone or this user.
        set(CPACK_NSIS_MODIFY_PATH ON)
        # The last page offers to start the window, through the shell, which asks for the
        # administrator rights it needs when the installer runs without them.
        set(CPACK_NSIS_MUI_FINISHPAGE_RUN VeltranoFingerprintTest.exe)
        set(uninstallKey "Software\\\\Microsoft\\\\Windows\\\\CurrentVersion\\\\Uninstall\\\\${CPACK_PACKAGE_INSTALL_REGISTRY_KEY}")
        # CPack writes its own CPACK_NSIS_DEFINES, so what the installer needs at the script's top
        # level (its version block, the finish page's start, the vendor key's removal) goes into
        # CMake's own template at that place, in the build folder that CPack takes templates from.
        set(nsisTopLevel "
  !include FileFunc.nsh
  VIProductVersion ${PROJECT_VERSION}.0
  VIFileVersion ${PROJECT_VERSION}.0
  VIAddVersionKey /LANG=1033 ProductName ${PROJECT_NAME}
  VIAddVersionKey /LANG=1033 ProductVersion ${PROJECT_VERSION}
  VIAddVersionKey /LANG=1033 FileVersion ${PROJECT_VERSION}
  VIAddVersionKey /LANG=1033 CompanyName ${CPACK_PACKAGE_VENDOR}
  VIAddVersionKey /LANG=1033 FileDescription \"${PROJECT_NAME} installer\"
  VIAddVersionKey /LANG=1033 LegalCopyright \"Copyright (c) ${CPACK_PACKAGE_VENDOR}. MIT licence.\"
  !define MUI_STARTMENUPAGE_DEFAULTFOLDER ${PROJECT_NAME}
  !define MUI_FINISHPAGE_RUN_FUNCTION StartWindowProgram
  Function StartWindowProgram
    ExecShell open \"$INSTDIR\\bin\\VeltranoFingerprintTest.exe\"
  FunctionEnd
  ; The product's key goes with the uninstall; the vendor's goes too once nothing else is in it.
  Function un.onUninstSuccess
    DeleteRegKey /ifempty HKLM \"Software\\${CPACK_PACKAGE_VENDOR}\"
    DeleteRegKey /ifempty HKCU \"Software\\${CPACK_PACKAGE_VENDOR}\"
  FunctionEnd
")
        file(READ ${CMAKE_ROOT}/Modules/Internal/CPack/NSIS.template.in nsisTemplate)
        string(REPLACE "@CPACK_NSIS_DEFINES@" "@CPACK_NSIS_DEFINES@${nsisTopLevel}" nsisTemplate "${nsisTemplate}")
        file(WRITE ${CMAKE_BINARY_DIR}/cpack-templates/NSIS.template.in "${nsisTemplate}")
        list(APPEND CMAKE_MODULE_PATH ${CMAKE_BINARY_DIR}/cpack-templates)
        set(CPACK_NSIS_EXTRA_INSTALL_COMMANDS "
  \\\${GetSize} \\\"$INSTDIR\\\" \\\"/S=0K\\\" $0 $1 $2
  IntFmt $0 \\\"0x%08X\\\" $0
  WriteRegDWORD SHCTX \\\"${uninstallKey}\\\" EstimatedSize $0")
        set(CPACK_NSIS_CREATE_ICONS_EXTRA "
  CreateShortCut \\\"$SMPROGRAMS\\\\$STARTMENU_FOLDER\\\\User's guide.lnk\\\" \\\"$INSTDIR\\\\User's guide.txt\\\"")
        set(CPACK_NSIS_DELETE_ICONS_EXTRA "
  Delete \\\"$SMPROGRAMS\\\\$MUI_TEMP\\\\User's guide.lnk\\\"")
    endif()
else()
    install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT tool)
    # Debian's place for each package's licence.
    install(FILES cmake/debian-copyright DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/veltrano-fingerprint-test
            RENAME copyright COMPONENT tool)
    install(FILES cmake/debian-copyright DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/veltrano-virtual-sensor
            RENAME copyright COMPONENT virtualsensor)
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
    # The console runner loads libpq only when a line database is named (records/line/libpq.h), so
    # a station that keeps its records alone runs without it; dpkg-shlibdeps does not see it.
    set(CPACK_DEBIAN_TOOL_PACKAGE_RECOMMENDS libpq5)
endif()

if(WIN32 AND MAKENSIS)
    # What a station engineer meets in the installer's pages and the uninstall entry.
    include(${CMAKE_CURRENT_LIST_DIR}/nsis-station.cmake)
endif()

# Each Windows program's link map, beside it: tests/install/check-notices.cmake reads there every
# library member the program carries, to hold THIRD-PARTY-NOTICES.txt to it.
if(WIN32)
    foreach(program VeltranoFingerprintTest fingerprint-test)
        get_target_property(folder ${program} BINARY_DIR)
        target_link_options(${program} PRIVATE LINKER:-Map=${folder}/${program}.map)
    endforeach()
endif()

# The source archive, VeltranoFingerprintTest-<version>-source.zip: the tool's source as it builds,
# handed out beside the Windows packages so that a station can relink the static programs with a
# Qt of its own (THIRD-PARTY-NOTICES.txt says how), without asking anyone for it. Made with
# cpack --config <build>/CPackSourceConfig.cmake; build folders and Git's data stay out.
set(CPACK_SOURCE_GENERATOR ZIP)
set(CPACK_SOURCE_PACKAGE_FILE_NAME ${PROJECT_NAME}-${PROJECT_VERSION}-source)
# What Git ignores (.gitignore) stays out too.
set(CPACK_SOURCE_IGNORE_FILES "^${PROJECT_SOURCE_DIR}/\\.git(/|$)" "^${PROJECT_SOURCE_DIR}/(build[^/]*|out)/" "\\.user$")

include(CPack)
