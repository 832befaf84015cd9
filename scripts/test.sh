#!/usr/bin/env bash
# The one test command: installs what is missing, configures, builds and runs every test, then
# runs them once more under AddressSanitizer and LeakSanitizer (the server's threads and sockets,
# and the plugin's start-up and shut-down inside the player, are where a leak or a use after free
# would hide).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

jobs=$(nproc)
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs"

cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLVANE_SANITIZE=ON -DTOLVANE_BENCHMARKS=OFF >/dev/null
cmake --build build-asan -j"$jobs" --target unit_tests tolvane-player
ASAN_OPTIONS=detect_leaks=1 ctest --test-dir build-asan --output-on-failure -j"$jobs"
