#!/usr/bin/env bash
# The Windows half of the test command (scripts/test.sh runs it): cross-builds gen_tolvane.dll
# for i686, the product, and for x86_64, which Wine can run here; packs both release zips;
# checks both modules as files; and runs the x86_64 build under wine64 in our Win32 host.
#
#   scripts/test-windows.sh            build, pack and test
#   scripts/test-windows.sh --build    build and pack only (the release zip: build-win32/gen_tolvane-i686.zip)
#
# Wine runs in a throwaway prefix, removed at the end together with every Wine process.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

bash scripts/setup.sh
jobs=$(nproc)

# The banner template is drawn by the Linux build's own tool.
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$jobs" --target resources >/dev/null
banner=$root/build/player/Plugins/gen_tolvane/banner.png

for arch in i686 x86_64; do
  case $arch in i686) dir=build-win32 ;; x86_64) dir=build-win64 ;; esac
  prefix=$(bash scripts/windows-deps.sh "$arch" | tail -1)
  # The release zip under its versioned name too, kept in the build folder: dist/ is the release
  # command's.
  cmake -S . -B "$dir" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-$arch.cmake -DTOLVANE_WINDEPS="$prefix" \
    -DCMAKE_BUILD_TYPE=Release -DTOLVANE_BANNER="$banner" -DTOLVANE_DIST_DIR="$root/$dir/dist" >/dev/null
  cmake --build "$dir" -j"$jobs" --target all release $([ $arch = i686 ] && echo dist)
done

[ "${1:-}" = --build ] && exit 0

# ---- Wine ------------------------------------------------------------------------------------
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver
scratch=$(mktemp -d -t tolvane-wine.XXXXXX)
export WINEPREFIX=$scratch/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" LC_ALL=C.UTF-8
cleanup() {
  # Ends every process of this prefix, ours and Wine's own services alike.
  "$wineserver" -k 2>/dev/null || true
  "$wineserver" -w 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The null display driver: message boxes block as on Windows, with no display at all. It is set
# once, when the prefix is made, and wineserver -w writes the registry out before the tests run.
timeout 300 "$wine" wineboot -i >/dev/null 2>&1
timeout 120 "$wine" reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1
timeout 120 "$wineserver" -w

TOLVANE_WIN32_DIR=$root/build-win32 TOLVANE_WIN64_DIR=$root/build-win64 WINE=$wine \
  PYTHONDONTWRITEBYTECODE=1 timeout 900 python3 tests/win32/windows_test.py -v
