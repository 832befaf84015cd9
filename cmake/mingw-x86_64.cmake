# Cross toolchain: MinGW-w64 targeting x86_64 Windows.
# Usage: cmake -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-x86_64.cmake [-DTOLVANE_WINDEPS=<prefix>] ...
# TOLVANE_WINDEPS points at the static Windows libraries built by scripts/windows-deps.sh.

set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(TOLVANE_MINGW_TRIPLE x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw.cmake)
