# What an install puts where, and the packages CPack makes of it. Every
# artefact takes its version from the project() line: the manual page, the
# .deb, the zip and, through ${PROJECT_VERSION}, the .exe's version resource.

set(CPACK_PACKAGE_NAME cleave)
set(CPACK_PACKAGE_VENDOR "the cleave authors")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "split a file into numbered parts and join them back")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
# Debug information stays in the build folder; users get the lean program.
set(CPACK_STRIP_FILES ON)
# The install tree's folders read rwxr-xr-x whatever the packager's umask.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

if(WIN32)
  include(${CMAKE_CURRENT_LIST_DIR}/windows.cmake)
else()
  include(${CMAKE_CURRENT_LIST_DIR}/unix.cmake)
endif()

include(CPack)
