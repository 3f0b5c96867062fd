# Shared part of the MinGW-w64 cross toolchains; the including file sets MINGW_TRIPLET and
# CMAKE_SYSTEM_PROCESSOR. A Qt for Windows outside /usr/<triplet> (scripts/windows-qt prints one)
# is given as -DMINGW_QT_PREFIX=<folder>.
set(CMAKE_SYSTEM_NAME Windows)

# The -posix variant carries the C++ thread support; -static makes every program run on its own,
# without the toolchain's runtime DLLs beside it.
set(CMAKE_C_COMPILER ${MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${MINGW_TRIPLET}-windres)
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)

# Packages are searched for only below these roots, so a Qt elsewhere must be one of them: neither
# CMAKE_PREFIX_PATH nor Qt5_DIR reaches past the restriction.
set(CMAKE_FIND_ROOT_PATH /usr/${MINGW_TRIPLET})
if(MINGW_QT_PREFIX)
    list(APPEND CMAKE_FIND_ROOT_PATH ${MINGW_QT_PREFIX})
endif()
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
