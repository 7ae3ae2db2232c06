# cleave.exe for 32-bit Windows (Debian package g++-mingw-w64-i686).
set(CLEAVE_MINGW_ARCH i686)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
