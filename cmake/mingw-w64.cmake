# Shared part of the MinGW-w64 cross toolchains; the including file sets MINGW_TRIPLET and
# CMAKE_SYSTEM_PROCESSOR. The libraries Debian has no Windows build of come from folders outside
# /usr/<triplet>, each printed by a script of ours: Qt as -DMINGW_QT_PREFIX=<folder>
# (scripts/windows-qt), SQLite as -DMINGW_SQLITE_PREFIX (scripts/windows-sqlite) and libpq as
# -DMINGW_LIBPQ_PREFIX (scripts/windows-libpq).
set(CMAKE_SYSTEM_NAME Windows)

# The -posix variant carries the C++ thread support; -static makes every program run on its own,
# without the toolchain's runtime DLLs beside it.
set(CMAKE_C_COMPILER ${MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${MINGW_TRIPLET}-windres)
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)

# Packages, libraries and headers are searched for only below these roots, so a library elsewhere
# must be one of them: neither CMAKE_PREFIX_PATH nor Qt5_DIR reaches past the restriction.
set(CMAKE_FIND_ROOT_PATH /usr/${MINGW_TRIPLET} ${MINGW_QT_PREFIX} ${MINGW_SQLITE_PREFIX} ${MINGW_LIBPQ_PREFIX})
# A library whose script's recipe changed comes in a new folder. What was found in the old one is
# forgotten, so it is looked for again instead of linked from a folder that may be gone.
get_property(cacheEntries GLOBAL PROPERTY CACHE_VARIABLES)
foreach(prefix MINGW_QT_PREFIX MINGW_SQLITE_PREFIX MINGW_LIBPQ_PREFIX)
    set(previous "$CACHE{${prefix}_SEARCHED}")
    if(previous AND NOT previous STREQUAL "${${prefix}}")
        foreach(entry IN LISTS cacheEntries)
            string(FIND "$CACHE{${entry}}" "${previous}/" at)
            if(at EQUAL 0)
                unset(${entry} CACHE)
            endif()
        endforeach()
    endif()
    set(${prefix}_SEARCHED "${${prefix}}" CACHE INTERNAL "")
endforeach()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Tests and check programs run under Wine, in the build folder's shared prefix. A test that needs
# a Wine session of its own (services it registers, the test driver, a display) runs its command
# through WINE_PRIVATE_PREFIX, which sets WINEPREFIX to a prefix of its own for it, removed when
# it ends. Both are cheap copies of one template prefix per build (cmake/wine-copy).
# The prefixes are of the build's own width: a 32-bit build's test driver loads only into a 32-bit
# Wine.
find_program(MINGW_WINE wine)
if(MINGW_WINE)
    if(MINGW_TRIPLET MATCHES "^i686")
        set(wineArch win32)
    else()
        set(wineArch win64)
    endif()
    set(CMAKE_CROSSCOMPILING_EMULATOR
        env WINEARCH=${wineArch} ${CMAKE_CURRENT_LIST_DIR}/wine-emulator ${CMAKE_BINARY_DIR}/wineprefix)
    set(WINE_PRIVATE_PREFIX
        env WINEARCH=${wineArch} ${CMAKE_CURRENT_LIST_DIR}/wine-private-prefix ${CMAKE_BINARY_DIR}/wine-template)
endif()
