# Cross toolchain: MinGW-w64 targeting i686 Windows.
# Usage: cmake -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake [-DTOLVANE_WINDEPS=<prefix>] ...
# TOLVANE_WINDEPS points at the static Windows libraries built by scripts/windows-deps.sh.

set(CMAKE_SYSTEM_PROCESSOR i686)
set(TOLVANE_MINGW_TRIPLE i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw.cmake)
