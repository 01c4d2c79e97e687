# Cross build for 32-bit Windows on x86 with Debian's mingw-w64.
# The posix-thread compilers: GoogleTest needs std::mutex, which the
# win32-thread variant lacks. Programs built here run under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(CMAKE_C_COMPILER i686-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER i686-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER i686-w64-mingw32-windres)
set(CMAKE_STRIP i686-w64-mingw32-strip CACHE FILEPATH "strip for Windows binaries")
set(CMAKE_OBJDUMP i686-w64-mingw32-objdump CACHE FILEPATH "objdump for Windows binaries")

set(CMAKE_FIND_ROOT_PATH /usr/i686-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

find_program(FRAME_EXPORT_WINE wine)
if(FRAME_EXPORT_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${FRAME_EXPORT_WINE}")
endif()
