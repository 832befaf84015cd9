# The MinGW-w64 cross toolchain, shared by cmake/mingw-i686.cmake and cmake/mingw-x86_64.cmake,
# which set TOLVANE_MINGW_TRIPLE and the processor before they include this.

set(CMAKE_SYSTEM_NAME Windows)

# The -posix variants use the winpthreads thread model, which std::thread and
# std::mutex need; the -win32 variants lack them in this GCC version.
set(CMAKE_C_COMPILER   ${TOLVANE_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TOLVANE_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER  ${TOLVANE_MINGW_TRIPLE}-windres)

# Prefix holding the cross-built libraries (gd, png, jpeg, freetype).
# Taken from the cache variable or, failing that, the environment.
set(TOLVANE_WINDEPS "$ENV{TOLVANE_WINDEPS}" CACHE PATH "Prefix with the static Windows libraries")
# try_compile() projects re-read this file; pass the prefix on to them.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TOLVANE_WINDEPS)

# Search only the MinGW sysroot (and the libraries prefix), never the build
# machine's /usr, so no Linux header or library is picked up by mistake.
set(CMAKE_FIND_ROOT_PATH /usr/${TOLVANE_MINGW_TRIPLE})
if(TOLVANE_WINDEPS)
  list(APPEND CMAKE_FIND_ROOT_PATH "${TOLVANE_WINDEPS}")
endif()
# Prefixes given through CMAKE_PREFIX_PATH are Windows prefixes too.
foreach(p IN LISTS CMAKE_PREFIX_PATH)
  list(APPEND CMAKE_FIND_ROOT_PATH "${p}")
endforeach()

# Programs (code generators etc.) run on the build machine; headers,
# libraries and CMake packages must come from the target roots.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
