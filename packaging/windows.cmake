# The Windows zip: cleave-VERSION-windows.zip holding 64-bit\cleave.exe,
# 32-bit\cleave.exe, README.txt and LICENSE.txt (both with CRLF line ends,
# for Notepad). Each processor's build installs its program into its own
# folder; the 64-bit build's `cpack` takes in the 32-bit build named by
# CLEAVE_ZIP_ALSO, so one zip holds both:
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
#     -DCLEAVE_ZIP_ALSO=build-win32
#   cmake --build build-win && (cd build-win && cpack)

if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(cleave_exe_folder 64-bit)
else()
  set(cleave_exe_folder 32-bit)
endif()
install(TARGETS cleave RUNTIME DESTINATION ${cleave_exe_folder})

configure_file(packaging/windows/README.txt.in README.txt @ONLY NEWLINE_STYLE CRLF)
configure_file(LICENSE LICENSE.txt @ONLY NEWLINE_STYLE CRLF)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/README.txt ${CMAKE_CURRENT_BINARY_DIR}/LICENSE.txt DESTINATION .)

set(CLEAVE_ZIP_ALSO "" CACHE PATH "Build folder of the other Windows processor whose cleave.exe the zip holds too")
set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_FILE_NAME cleave-${PROJECT_VERSION}-windows)
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};cleave;ALL;/")
if(CLEAVE_ZIP_ALSO)
  get_filename_component(also "${CLEAVE_ZIP_ALSO}" ABSOLUTE BASE_DIR "${CMAKE_SOURCE_DIR}")
  list(APPEND CPACK_INSTALL_CMAKE_PROJECTS "${also};cleave;ALL;/")
endif()
