# The part of the cross builds for Windows with Debian's mingw-w64 that the
# two architectures share. The toolchain file of each sets
# CMAKE_SYSTEM_PROCESSOR, the compilers' prefix FRAME_EXPORT_MINGW and the
# Wine loader's name FRAME_EXPORT_WINE_NAME, and then includes this one.
# The posix-thread compilers: GoogleTest needs std::mutex, which the
# win32-thread variant lacks. Programs built here run under Wine.
set(CMAKE_SYSTEM_NAME Windows)

set(CMAKE_C_COMPILER ${FRAME_EXPORT_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${FRAME_EXPORT_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${FRAME_EXPORT_MINGW}-windres)
set(CMAKE_STRIP ${FRAME_EXPORT_MINGW}-strip CACHE FILEPATH "strip for Windows binaries")
set(CMAKE_OBJDUMP ${FRAME_EXPORT_MINGW}-objdump CACHE FILEPATH "objdump for Windows binaries")

set(CMAKE_FIND_ROOT_PATH /usr/${FRAME_EXPORT_MINGW})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

# The loader of this architecture itself. Debian's /usr/bin/wine picks the
# 32-bit loader whenever wine32 is installed, even where the kernel cannot
# run it, and Debian 12 has no /usr/bin/wine64: both loaders are in
# /usr/lib/wine.
find_program(FRAME_EXPORT_WINE NAMES ${FRAME_EXPORT_WINE_NAME} HINTS /usr/lib/wine)
if(FRAME_EXPORT_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${FRAME_EXPORT_WINE}")
endif()
