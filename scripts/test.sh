#!/usr/bin/env bash
# The one test command: installs what is missing, configures, builds and runs every test, then
# runs them once more under AddressSanitizer and LeakSanitizer (the server's threads and sockets,
# the plugin's start-up and shut-down inside the player, and a hundred loads and unloads of the
# module in a row, are where a leak or a use after free would hide).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

jobs=$(nproc)
# Every runner's output also goes to a log, from which the closing line counts the tests run.
log=$(mktemp -t tolvane-tests.XXXXXX)
trap 'rm -f "$log"' EXIT

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs" | tee -a "$log"

cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLVANE_SANITIZE=ON -DTOLVANE_BENCHMARKS=OFF >/dev/null
cmake --build build-asan -j"$jobs" --target unit_tests tolvane-player
ASAN_OPTIONS=detect_leaks=1 ctest --test-dir build-asan --output-on-failure -j"$jobs" | tee -a "$log"

# The Windows module: both architectures cross-built and checked, the x86_64 one run under Wine.
bash scripts/test-windows.sh 2>&1 | tee -a "$log"

# Reached only when every runner passed.
passed=$(sed -n -e 's/.* tests failed out of \([0-9]*\)$/\1/p' -e 's/^Ran \([0-9]*\) tests\? in .*/\1/p' "$log" |
  awk '{ n += $1 } END { print n }')
echo "tests: $passed passed, 0 failed"
