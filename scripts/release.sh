#!/usr/bin/env bash
# The release command: builds the 32-bit plugin, gen_tolvane.dll, for the player on Windows and
# packs it with its resource folder as dist/tolvane-VERSION-win32.zip (VERSION is the file of that
# name). Runs on Debian 12, or under WSL on Windows; installs what it needs first.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

bash scripts/setup.sh
jobs=$(nproc)

# The banner template is drawn by the Linux build's own tool.
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$jobs" --target resources >/dev/null

prefix=$(bash scripts/windows-deps.sh i686 | tail -1)
cmake -S . -B build-win32 -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake -DTOLVANE_WINDEPS="$prefix" \
  -DCMAKE_BUILD_TYPE=Release -DTOLVANE_BANNER="$root/build/player/Plugins/gen_tolvane/banner.png" \
  -DTOLVANE_DIST_DIR="$root/dist" >/dev/null
cmake --build build-win32 -j"$jobs" --target dist

echo "dist/tolvane-$(head -n1 VERSION)-win32.zip: unpack it into the player's Plugins folder."
