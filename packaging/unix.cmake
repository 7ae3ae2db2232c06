# Unix install (bin/cleave, its manual page, the licence and the change log
# under share/doc/cleave) and the .deb made of it by `cpack` in the build
# folder.

include(GNUInstallDirs)

install(TARGETS cleave RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# A stripped install (cpack, or cmake --install --strip) also drops the
# compilers' .comment and .note sections, as Debian's dh_strip does.
if(CMAKE_STRIP)
  install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
      execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
                              \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/cleave\")
    endif()")
endif()

set(CLEAVE_MAINTAINER "the cleave authors <cleave@example.org>"
    CACHE STRING "The .deb's Maintainer field: a name and a mail address")

# The page and the change log carry the version; Debian wants both
# compressed with gzip -9n (no name or time stamp, so rebuilds are
# identical), and man and zless read them that way everywhere.
configure_file(doc/cleave.1.in cleave.1 @ONLY)
configure_file(packaging/debian/changelog.in changelog @ONLY)
find_program(CLEAVE_GZIP gzip REQUIRED)
foreach(doc cleave.1 changelog)
  add_custom_command(
    OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/${doc}.gz
    COMMAND ${CLEAVE_GZIP} -9nkf ${doc}
    DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/${doc}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    VERBATIM)
endforeach()
add_custom_target(cleave_docs ALL DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/cleave.1.gz ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz)

install(FILES ${CMAKE_CURRENT_BINARY_DIR}/cleave.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME copyright)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Library dependencies as dpkg-shlibdeps finds them in the built program.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${CLEAVE_MAINTAINER})
set(CLEAVE_HOMEPAGE "" CACHE STRING "The .deb's Homepage field, left out when empty")
if(CLEAVE_HOMEPAGE)
  set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${CLEAVE_HOMEPAGE})
endif()
# The extended description, below the summary CPack puts first; it indents
# the lines and turns the empty one into " ." as Debian wants.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "cleave cuts a file into a numbered set of part files of a size you choose
(1.44 MB, 15 MiB or any number of bytes) and puts such a set back together,
byte for byte. It is for getting big files past size limits: removable
media, FAT32's 4 GiB, upload and mail limits.

Parts are plain slices of the file, without headers. A join refuses a set
with a missing or damaged part, and replaces an existing file only when it
is complete. A failed or interrupted split leaves no set that could be
joined, and no output is ever written through a link.")
