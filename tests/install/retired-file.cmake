# Run by cpack while it stages an older version's installer (check-installer.sh): a file of the
# tool's that the version being checked no longer has, which an upgrade must remove.
file(WRITE "${CMAKE_INSTALL_PREFIX}/bin/retired.txt" "only the older version had this file\n")
