# The Windows build: gen_tolvane.dll, our Win32 test host and the Windows tests, cross-built with
# MinGW-w64 (cmake/mingw-i686.cmake for the product, cmake/mingw-x86_64.cmake for the Wine tests).
# libgd, the text layout libraries and curl come static from the prefix scripts/windows-deps.sh
# builds.

if(NOT TOLVANE_WINDEPS OR NOT EXISTS "${TOLVANE_WINDEPS}/lib/libgd.a"
   OR NOT EXISTS "${TOLVANE_WINDEPS}/lib/libcurl.a")
  message(FATAL_ERROR "Set TOLVANE_WINDEPS to the prefix printed by scripts/windows-deps.sh")
endif()

# Everything static: the module and the programs import only the system's own libraries.
set(TOLVANE_STATIC_LINK -static -static-libgcc -static-libstdc++)

# libgd built without its DLL markings (NONDLL), as its own build was; BGDWIN32 selects the
# Windows declarations. zlib is MinGW's own, linked by path and last.
add_library(windeps_gd INTERFACE)
target_include_directories(windeps_gd SYSTEM INTERFACE ${TOLVANE_WINDEPS}/include)
target_compile_definitions(windeps_gd INTERFACE BGDWIN32 NONDLL)
target_link_libraries(windeps_gd INTERFACE
  ${TOLVANE_WINDEPS}/lib/libgd.a
  ${TOLVANE_WINDEPS}/lib/libpng16.a
  ${TOLVANE_WINDEPS}/lib/libjpeg.a
  ${TOLVANE_WINDEPS}/lib/libfreetype.a
  /usr/${TOLVANE_MINGW_TRIPLE}/lib/libz.a)

# Text layout: FriBidi for the bidi algorithm, HarfBuzz (on FreeType's faces) for shaping. The
# include folders are the ones pkg-config names on Linux, so the sources include alike.
add_library(windeps_text INTERFACE)
target_include_directories(windeps_text SYSTEM INTERFACE
  ${TOLVANE_WINDEPS}/include/harfbuzz ${TOLVANE_WINDEPS}/include/fribidi
  ${TOLVANE_WINDEPS}/include/freetype2)
target_link_libraries(windeps_text INTERFACE
  ${TOLVANE_WINDEPS}/lib/libharfbuzz.a
  ${TOLVANE_WINDEPS}/lib/libfribidi.a
  ${TOLVANE_WINDEPS}/lib/libfreetype.a
  /usr/${TOLVANE_MINGW_TRIPLE}/lib/libz.a)

# Transfers: curl on the system's own TLS (Schannel) and libssh2 on its own cryptography
# (WinCNG); what they import is Windows' own.
add_library(windeps_curl INTERFACE)
target_include_directories(windeps_curl SYSTEM INTERFACE ${TOLVANE_WINDEPS}/include)
target_compile_definitions(windeps_curl INTERFACE CURL_STATICLIB)
target_link_libraries(windeps_curl INTERFACE
  ${TOLVANE_WINDEPS}/lib/libcurl.a
  ${TOLVANE_WINDEPS}/lib/libssh2.a
  /usr/${TOLVANE_MINGW_TRIPLE}/lib/libz.a
  ws2_32 crypt32 secur32 bcrypt advapi32)

# ---- The plugin -----------------------------------------------------------------------------
add_library(tolvane_core STATIC
  src/eventlog.cpp
  src/fontset.cpp
  src/inifile.cpp
  src/makesig.cpp
  src/publisher.cpp
  src/sigserver.cpp
  src/textlayout.cpp
  src/platform/win32.cpp)
target_include_directories(tolvane_core PUBLIC src)
target_link_libraries(tolvane_core PUBLIC windeps_gd windeps_text windeps_curl ws2_32)

# gen_tolvane.dll: exports winampGetGeneralPurposePlugin alone, imports only the system's DLLs.
add_library(gen_tolvane MODULE
  src/dllmain.cpp
  src/platform/win32_module.cpp
  src/platform/win32_exports.def)
target_link_libraries(gen_tolvane PRIVATE tolvane_core)
# Stripped in release builds: the symbols would more than double its size.
target_link_options(gen_tolvane PRIVATE ${TOLVANE_STATIC_LINK} $<$<CONFIG:Release>:-s>)
set_target_properties(gen_tolvane PROPERTIES PREFIX "")

# ---- Our stand-in for the player, and a reference renderer for the tests ------------------------
add_executable(tolvane-host hosts/win32/host.cpp)
target_include_directories(tolvane-host PRIVATE src)
target_link_libraries(tolvane-host PRIVATE ws2_32)
target_link_options(tolvane-host PRIVATE ${TOLVANE_STATIC_LINK})

add_executable(tolvane-render hosts/win32/render.cpp)
target_link_libraries(tolvane-render PRIVATE tolvane_core)
target_link_options(tolvane-render PRIVATE ${TOLVANE_STATIC_LINK})

# ---- Tests of the platform layer, run under Wine by scripts/test-windows.sh ----------------------
option(TOLVANE_WINDOWS_TESTS "Build the Windows tests (googletest from its Debian sources)" ON)
set(TOLVANE_GTEST_SOURCE /usr/src/googletest CACHE PATH "googletest's sources")
if(TOLVANE_WINDOWS_TESTS)
  set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  add_subdirectory(${TOLVANE_GTEST_SOURCE} googletest EXCLUDE_FROM_ALL SYSTEM)
  add_executable(platform_test tests/win32/platform_test.cpp)
  target_include_directories(platform_test PRIVATE tests)
  target_link_libraries(platform_test PRIVATE tolvane_core gtest_main)
  target_link_options(platform_test PRIVATE ${TOLVANE_STATIC_LINK})
  # The text layout under Wine, with the table of titles the Linux tests draw.
  add_executable(text_test tests/win32/text_test.cpp)
  target_include_directories(text_test PRIVATE tests)
  target_link_libraries(text_test PRIVATE tolvane_core gtest_main)
  target_link_options(text_test PRIVATE ${TOLVANE_STATIC_LINK})
endif()

# ---- The release zip: the module and its resource folder, as the player's Plugins folder holds
# them. The banner is drawn by the Linux build's tolvane-banner (target resources); its path is
# passed in as TOLVANE_BANNER.
set(TOLVANE_BANNER "" CACHE FILEPATH "The banner template, banner.png, drawn by the Linux build")
set(package_dir ${CMAKE_BINARY_DIR}/package)
set(package_zip ${CMAKE_BINARY_DIR}/gen_tolvane-${CMAKE_SYSTEM_PROCESSOR}.zip)
add_custom_command(
  OUTPUT ${package_zip}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${package_dir} ${package_zip}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${package_dir}/gen_tolvane
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:gen_tolvane> ${package_dir}/gen_tolvane.dll
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/assets/tolvane.ini ${package_dir}/gen_tolvane/tolvane.ini
  COMMAND ${CMAKE_COMMAND} -E copy ${TOLVANE_BANNER} ${package_dir}/gen_tolvane/banner.png
  COMMAND ${CMAKE_COMMAND} -E copy ${TOLVANE_FONT} ${package_dir}/gen_tolvane/DejaVuSans.ttf
  COMMAND ${CMAKE_COMMAND} -E copy ${TOLVANE_FONT_LICENSE} ${package_dir}/gen_tolvane/DejaVuSans-LICENSE.txt
  COMMAND ${CMAKE_COMMAND} -E copy ${TOLVANE_CJK_FONT} ${package_dir}/gen_tolvane/DroidSansFallbackFull.ttf
  COMMAND ${CMAKE_COMMAND} -E copy ${TOLVANE_CJK_FONT_LICENSE} ${package_dir}/gen_tolvane/DroidSansFallback-LICENSE.txt
  COMMAND ${CMAKE_COMMAND} -E copy ${TOLVANE_KOREAN_FONT} ${package_dir}/gen_tolvane/NanumGothic.ttf
  COMMAND ${CMAKE_COMMAND} -E copy ${TOLVANE_KOREAN_FONT_LICENSE} ${package_dir}/gen_tolvane/NanumGothic-LICENSE.txt
  COMMAND ${CMAKE_COMMAND} -E copy ${TOLVANE_SYMBOL_FONT} ${package_dir}/gen_tolvane/Symbola.ttf
  COMMAND ${CMAKE_COMMAND} -E copy ${TOLVANE_SYMBOL_FONT_LICENSE} ${package_dir}/gen_tolvane/Symbola-LICENSE.txt
  COMMAND ${CMAKE_COMMAND} -E chdir ${package_dir}
          ${CMAKE_COMMAND} -E tar cf ${package_zip} --format=zip gen_tolvane.dll gen_tolvane
  DEPENDS gen_tolvane ${CMAKE_SOURCE_DIR}/assets/tolvane.ini ${TOLVANE_BANNER} ${TOLVANE_FONT} ${TOLVANE_FONT_LICENSE}
          ${TOLVANE_CJK_FONT} ${TOLVANE_CJK_FONT_LICENSE} ${TOLVANE_KOREAN_FONT} ${TOLVANE_KOREAN_FONT_LICENSE}
          ${TOLVANE_SYMBOL_FONT} ${TOLVANE_SYMBOL_FONT_LICENSE}
  COMMENT "Packing ${package_zip}")
add_custom_target(release DEPENDS ${package_zip})

# The product's zip under its release name, built by scripts/release.sh from the i686 build.
set(TOLVANE_DIST_DIR ${CMAKE_SOURCE_DIR}/dist CACHE PATH "Where the release zip is put")
set(dist_zip ${TOLVANE_DIST_DIR}/tolvane-${PROJECT_VERSION}-win32.zip)
add_custom_command(
  OUTPUT ${dist_zip}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${TOLVANE_DIST_DIR}
  COMMAND ${CMAKE_COMMAND} -E copy ${package_zip} ${dist_zip}
  DEPENDS ${package_zip}
  COMMENT "Release zip ${dist_zip}")
add_custom_target(dist DEPENDS ${dist_zip})
