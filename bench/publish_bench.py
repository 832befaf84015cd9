"""Publishing benchmarks against a loopback Apache (WebDAV over TLS, basic authentication),
started as the tests start it:

  1. build/bench/publish_bench: the tick with publishing off and on, and render-to-host latency;
  2. the worker's memory while idle: the stand-in player's resident memory with and without a
     [publish] section, once the first banner is up and the player idles.

Run from the repository root, after building:  python3 bench/publish_bench.py
"""
import os
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests"))
os.environ.setdefault("TOLVANE_PLAYER_DIR", os.path.join(ROOT, "build", "player"))

import servers  # noqa: E402
from end_to_end_test import PlayerFolder, RunningPlayer, free_port, settings  # noqa: E402

PASSWORD = "bench-password"


def resident_kib(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])


def idle_memory(apache, publishing):
    ini = settings(free_port())
    if publishing:
        ini += "[publish]\nurl=%s\nuser=uploader\npassword=%s\nca=%s\n" % (apache.url(), PASSWORD, apache.ca.cert)
    folder = PlayerFolder(ini)
    player = RunningPlayer(folder)
    try:
        player.wait_for_ticks(3)
        time.sleep(3)  # the first banner is up; the worker waits for the next one
        return resident_kib(player.process.pid)
    finally:
        player.end()
        player.close()
        folder.close()


def main():
    apache = servers.Apache("uploader", PASSWORD)
    try:
        env = dict(os.environ, TOLVANE_BENCH_URL=apache.url(), TOLVANE_BENCH_USER="uploader",
                   TOLVANE_BENCH_PASSWORD=PASSWORD, TOLVANE_BENCH_CA=apache.ca.cert)
        subprocess.run([os.path.join(ROOT, "build", "bench", "publish_bench")] + sys.argv[1:], env=env, check=True)
        rows = [(idle_memory(apache, False), idle_memory(apache, True)) for _ in range(3)]
        for off, on in rows:
            print("player resident memory: publishing off %d KiB, on %d KiB, difference %d KiB" % (off, on, on - off))
    finally:
        apache.close()


if __name__ == "__main__":
    main()
