# Run by CPack after it made the packages (CPACK_POST_BUILD_SCRIPTS): the .tar.gz is made again
# from the same staged tree with an entry for its top folder, which CPack's archive lacks. Without
# the entry, tar makes the folder with the unpacking user's umask, world-writable under umask 000,
# above bin/. Modes are taken as they should be, not as the staging umask left them.
foreach(package IN LISTS CPACK_PACKAGE_FILES)
    if(NOT package MATCHES "\\.tar\\.gz$")
        continue()
    endif()
    get_filename_component(top ${CPACK_TEMPORARY_DIRECTORY} NAME)
    get_filename_component(staging ${CPACK_TEMPORARY_DIRECTORY} DIRECTORY)
    execute_process(
        COMMAND tar --create --gzip --file ${package} --directory ${staging} --sort=name
                --owner=0 --group=0 --numeric-owner --mode=u+rwX,go+rX,go-w ${top}
        RESULT_VARIABLE failed)
    if(failed)
        message(FATAL_ERROR "could not remake ${package} with its top folder")
    endif()
endforeach()
