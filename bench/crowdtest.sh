#!/usr/bin/env bash
# The reader's fetch times while one address crowds the server: bench/crowd against our server
# (bench/serve_main) on 127.0.0.1, with 600 and then 2000 slow connections from 127.0.0.2 (a
# byte a second each, opened again as soon as the server closes them) and 100 fetches from
# 127.0.0.1. Each size runs ROUNDS times (default 3).
#
# Usage: bench/crowdtest.sh [BUILD_DIR]   (default: build, configured). Environment: PORT
# (default 18082), ROUNDS.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build}
port=${PORT:-18082}
rounds=${ROUNDS:-3}

cmake --build "$build" --target serve_main crowd sample_jpeg >/dev/null

work=$(mktemp -d)
pid=
cleanup() {
    [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

body=$("$build/bench/sample_jpeg" "$work/sig.jpg")
"$build/bench/serve_main" "$port" "$work/sig.jpg" >/dev/null &
pid=$!
for _ in $(seq 50); do
    curl -sf -o /dev/null "http://127.0.0.1:$port/" && break
    sleep 0.1
done

echo "JPEG of $body bytes, 100 fetches from 127.0.0.1 per run"
printf '%-12s %9s %9s %9s %7s %16s\n' connections p50 p99 max errors 'reopened/s'
for connections in 600 2000; do
    for _ in $(seq "$rounds"); do
        read -r n p50 p99 max errors reopened < <(timeout 300 "$build/bench/crowd" "$port" "$body" "$connections" 100)
        printf '%-12s %7sms %7sms %7sms %7s %16s\n' "$n" "$p50" "$p99" "$max" "$errors" "$reopened"
    done
done
