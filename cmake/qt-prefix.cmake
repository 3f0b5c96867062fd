# qt_prefix_beside_executable(target): gives the Windows program an embedded qt.conf
# (:/qt/etc/qt.conf, which Qt reads before any other) whose prefix is the executable's own folder.
# Without it Qt takes its prefix from the path static Qt was configured in, baked into QtCore; on
# Windows a path like /tmp/qt5-mingw64 names that folder on the current drive, so a program
# started elsewhere on C: would read qtlogging.ini (and look for plugins) in C:\tmp\qt5-mingw64,
# a folder any user may create. The executable's folder is as trusted as the executable.
# Windows only: on Linux the shared Qt's own prefix is where its plugins are.
function(qt_prefix_beside_executable target)
    target_sources(${target} PRIVATE ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/qt-prefix/qt-prefix.qrc)
endfunction()
