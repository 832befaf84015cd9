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

# The port the demo's settings name: the first port= of the first [settings] section, read as
# the plugin reads it (names in any case, blanks and quotes around the value dropped, the number
# from the value's start), or the plugin's default.
ini=build-demo/player/Plugins/gen_tolvane/tolvane.ini
port=$(awk '
  { sub(/\r$/, ""); line = $0; gsub(/^[ \t]+|[ \t]+$/, "", line) }
  line ~ /^\[.*\]/ {
    name = tolower(line); sub(/^\[[ \t]*/, "", name); sub(/[ \t]*\][^]]*$/, "", name)
    if (inside) exit
    inside = !seen && name == "settings"; seen = seen || inside; next
  }
  inside && line !~ /^;/ && index(line, "=") {
    key = tolower(substr(line, 1, index(line, "=") - 1)); gsub(/[ \t]+$/, "", key)
    if (key != "port") next
    value = substr(line, index(line, "=") + 1); gsub(/^[ \t]+/, "", value); sub(/^["\047]/, "", value)
    print (match(value, /^[+-]?[0-9]+/) ? substr(value, 1, RLENGTH) + 0 : 0); exit
  }' "$ini")

echo
echo "Open http://localhost:${port:-5620}/   (settings: $ini)"
echo "The picture follows the demo playlist; reload to see it change."
echo "Type next, previous, pause, play, stop, title TEXT or about; quit or Ctrl-C ends the demo."
echo
exec build-demo/player/tolvane-player "$@"
