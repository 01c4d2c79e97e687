# Cross build of the same sources for 64-bit Windows, with Debian's
# mingw-w64: not shipped, but its tests run under 64-bit Wine where the
# kernel runs no 32-bit programs, and so no 32-bit Wine.
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(FRAME_EXPORT_MINGW x86_64-w64-mingw32)
set(FRAME_EXPORT_WINE_NAME wine64)
set(FRAME_EXPORT_WINE_ARCH win64)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
