# Cross build for 32-bit Windows on x86 with Debian's mingw-w64: the
# shipped exe. Its tests run under 32-bit Wine, in a 32-bit prefix.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(FRAME_EXPORT_MINGW i686-w64-mingw32)
set(FRAME_EXPORT_WINE_NAME wine)
set(FRAME_EXPORT_WINE_ARCH win32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
