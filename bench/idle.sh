#!/usr/bin/env bash
# What the plugin costs while nobody looks: the stand-in player with the plugin, playing the demo
# playlist (a new title every 5 s) on a port of its own, with no client but ours.
#
# First the server thread's wake-ups in the 10 s after one request (whose client, as browsers
# do, closes its end a few seconds after reading the image) (its voluntary and involuntary
# context switches, from /proc/PID/task/TID/status), three times; then the whole player's
# processor time and resident memory over SECONDS of no requests at all.
#
# Usage: bench/idle.sh [PLAYER_DIR]   (default: build/player, built). Environment: SECONDS_IDLE
# (default 600), PORT (default 18090).
set -euo pipefail
cd "$(dirname "$0")/.."

player_dir=${1:-build/player}
idle_seconds=${SECONDS_IDLE:-600}
port=${PORT:-18090}

work=$(mktemp -d)
pid=
cleanup() {
    [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

cp -r "$player_dir" "$work/player"
sed -i "s/^port=.*/port=$port/" "$work/player/Plugins/gen_tolvane/tolvane.ini"
# The player quits at the end of its input: give it one that never ends.
sleep $((idle_seconds + 120)) | "$work/player/tolvane-player" >/dev/null 2>&1 &
pid=$(pgrep -n -f "^$work/player/tolvane-player" || true)
for _ in $(seq 50); do
    [ -n "$pid" ] && curl -sf -o /dev/null "http://127.0.0.1:$port/" && break
    sleep 0.1
    pid=$(pgrep -n -f "^$work/player/tolvane-player" || true)
done
[ -n "$pid" ] || { echo "the player did not start" >&2; exit 1; }

# The server thread is the one that waits in epoll.
server_tid=
for task in /proc/"$pid"/task/*; do
    if grep -q epoll "$task/wchan" 2>/dev/null; then server_tid=${task##*/}; fi
done
[ -n "$server_tid" ] || { echo "no thread waits in epoll" >&2; exit 1; }

# One request as a browser makes it: reads the image to the server's end, and closes its own end
# of the connection only a few seconds later.
fetch_and_stay() {
    python3 - "$port" <<'EOF'
import socket, sys, time
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
s.sendall(b"GET /sig.jpg HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
while s.recv(65536):
    pass
time.sleep(3)
s.close()
EOF
}

switches() {
    awk '/^(voluntary|nonvoluntary)_ctxt_switches/ { n += $2 } END { print n }' \
        /proc/"$pid"/task/"$server_tid"/status
}

sleep 3  # let the start-up's own request settle
echo "server thread wake-ups in the 10 s after one request (its client closes 3 s after the image):"
for round in 1 2 3; do
    before=$(switches)
    fetch_and_stay
    sleep 10
    after=$(switches)
    echo "  round $round: $((after - before))"
done

ticks() { awk '{ print $14 + $15 }' /proc/"$pid"/stat; }
hz=$(getconf CLK_TCK)
start_ticks=$(ticks)
start=$(date +%s.%N)
sleep "$idle_seconds"
end_ticks=$(ticks)
end=$(date +%s.%N)
awk -v t=$((end_ticks - start_ticks)) -v hz="$hz" -v a="$start" -v b="$end" \
    'BEGIN { printf "processor time over %.0f s idle: %.2f s, %.3f %% of a core\n", b - a, t / hz, 100 * t / hz / (b - a) }'
grep -E '^(VmRSS|VmHWM)' /proc/"$pid"/status
