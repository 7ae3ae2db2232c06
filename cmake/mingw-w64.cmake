# Cross-compiles cleave.exe for Windows with Debian's MinGW-w64; included by
# the toolchain file of each processor, which sets CLEAVE_MINGW_ARCH.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR ${CLEAVE_MINGW_ARCH})
# The POSIX thread model, whose std::thread and std::mutex the win32 model
# of GCC 12 lacks; -static links its winpthreads into the program.
set(CMAKE_C_COMPILER ${CLEAVE_MINGW_ARCH}-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER ${CLEAVE_MINGW_ARCH}-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER ${CLEAVE_MINGW_ARCH}-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${CLEAVE_MINGW_ARCH}-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
