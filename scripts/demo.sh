#!/usr/bin/env bash
# The run command: installs what the demo needs, builds the plugin, its resource folder and the
# stand-in player, then plays the demo playlist while the plugin serves its signature.
# Arguments go to the player (try --help).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh demo

# A build folder of its own: the test build keeps its tests and benchmarks configured.
cmake -S . -B build-demo -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF -DTOLVANE_BENCHMARKS=OFF >/dev/null
cmake --build build-demo -j"$(nproc)" --target tolvane-player

echo
echo "Open http://localhost:5620/"
echo "The picture follows the demo playlist; reload to see it change."
echo "Type next, previous, pause, play, stop, title TEXT or about; quit or Ctrl-C ends the demo."
echo
exec build-demo/player/tolvane-player "$@"
