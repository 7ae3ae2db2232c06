# cleave.exe for 64-bit Windows (Debian package g++-mingw-w64-x86-64).
set(CLEAVE_MINGW_ARCH x86_64)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
