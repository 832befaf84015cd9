#!/usr/bin/env bash
# Load test of the signature server against nginx on the same JPEG, both on 127.0.0.1, both one
# worker thread. Each run is bench/loadclient at 1, 16 and 128 connections (a new connection per
# request, every response read to its end and checked); the two servers take turns run by run,
# and each figure is the median of its runs. A last pair of runs holds one silent connection
# open throughout and reports the longest time without a completed response.
#
# Usage: bench/loadtest.sh [BUILD_DIR]   (default: build, configured; the script builds
# serve_main, loadclient and sample_jpeg there). Environment: SECONDS_PER_RUN (default 1), ROUNDS (default 9; many
# short runs, since figures on a virtual machine drift by tens of percent from one second to
# the next), SILENT_SECONDS (default 6, past the server's 5 s request deadline),
# SERVER_CPUS and CLIENT_CPUS (taskset lists, default both 0: on a virtual machine a wake-up
# across processors costs so much, and varies so, that it would drown what we measure; on one
# processor the figures compare what each server costs).
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build}
seconds=${SECONDS_PER_RUN:-1}
rounds=${ROUNDS:-9}
silent_seconds=${SILENT_SECONDS:-6}
nginx_port=${NGINX_PORT:-18080}
our_port=${OUR_PORT:-18081}
server_cpus=${SERVER_CPUS:-0}
client_cpus=${CLIENT_CPUS:-0}

cmake --build "$build" --target serve_main loadclient sample_jpeg >/dev/null

work=$(mktemp -d)
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

body=$("$build/bench/sample_jpeg" "$work/sig.jpg")

mkdir -p "$work/nginx/logs"
cat >"$work/nginx/nginx.conf" <<EOF
daemon off;
master_process off;
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log warn;
events { worker_connections 1024; }
http {
    access_log off;
    sendfile on;
    tcp_nopush on;
    keepalive_timeout 0;
    client_body_temp_path $work/nginx/body;
    proxy_temp_path $work/nginx/proxy;
    fastcgi_temp_path $work/nginx/fastcgi;
    uwsgi_temp_path $work/nginx/uwsgi;
    scgi_temp_path $work/nginx/scgi;
    server {
        listen 127.0.0.1:$nginx_port;
        root $work;
        location / {
            default_type image/jpeg;
            add_header Cache-control no-cache;
            try_files /sig.jpg =404;
        }
    }
}
EOF
taskset -c "$server_cpus" nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/logs/error.log" &
nginx_pid=$!
pids+=($nginx_pid)
taskset -c "$server_cpus" "$build/bench/serve_main" "$our_port" "$work/sig.jpg" >/dev/null &
our_pid=$!
pids+=($our_pid)

for port in "$nginx_port" "$our_port"; do
    for _ in $(seq 50); do
        curl -sf -o /dev/null "http://127.0.0.1:$port/" && break
        sleep 0.1
    done
    curl -sf -o /dev/null "http://127.0.0.1:$port/" || { echo "server on port $port did not start" >&2; exit 1; }
done

# Processor time the server's threads have had, in nanoseconds.
cpu_ns() { cat /proc/"$1"/task/*/schedstat | awk '{ n += $1 } END { print n }'; }

# One run against PORT (server PID) with CONNECTIONS: prints the load client's "requests req_per_s
# p50_ms p99_ms errors longest_gap_ms" and the server's processor time per request in us.
run() {
    local before after result
    before=$(cpu_ns "$2")
    result=$(taskset -c "$client_cpus" "$build/bench/loadclient" "$1" "$body" "$3" "$seconds")
    after=$(cpu_ns "$2")
    echo "$result $(awk -v a="$before" -v b="$after" -v n="${result%% *}" 'BEGIN { printf "%.1f", n ? (b - a) / n / 1000 : 0 }')"
}

median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

echo "JPEG of $body bytes, $seconds s per run, median of $rounds runs per figure"
printf '%-11s %11s %11s %7s %10s %10s %7s %7s %14s\n' connections nginx_req/s our_req/s ratio nginx_p99 our_p99 ratio errors 'cpu us/req (nginx / ours)'
for connections in 1 16 128; do
    : >"$work/nginx.runs"
    : >"$work/ours.runs"
    for round in $(seq "$rounds"); do
        # Alternate which server goes first, so that neither always meets a warmer machine.
        if [ $((round % 2)) -eq 1 ]; then order="nginx ours"; else order="ours nginx"; fi
        for server in $order; do
            if [ "$server" = nginx ]; then
                run "$nginx_port" "$nginx_pid" "$connections" >>"$work/$server.runs"
            else
                run "$our_port" "$our_pid" "$connections" >>"$work/$server.runs"
            fi
        done
    done
    nginx_rps=$(awk '{ print $2 }' "$work/nginx.runs" | median)
    our_rps=$(awk '{ print $2 }' "$work/ours.runs" | median)
    nginx_p99=$(awk '{ print $4 }' "$work/nginx.runs" | median)
    our_p99=$(awk '{ print $4 }' "$work/ours.runs" | median)
    nginx_cpu=$(awk '{ print $7 }' "$work/nginx.runs" | median)
    our_cpu=$(awk '{ print $7 }' "$work/ours.runs" | median)
    errors=$(awk '{ n += $5 } END { print n }' "$work/nginx.runs" "$work/ours.runs")
    printf '%-11s %11s %11s %6.2fx %8sms %8sms %6.2fx %7s %6s / %-6s\n' "$connections" "$nginx_rps" "$our_rps" \
        "$(awk -v a="$our_rps" -v b="$nginx_rps" 'BEGIN { print a / b }')" "$nginx_p99" "$our_p99" \
        "$(awk -v a="$our_p99" -v b="$nginx_p99" 'BEGIN { print a / b }')" "$errors" "$nginx_cpu" "$our_cpu"
done

echo
echo "One silent connection held open for ${silent_seconds} s while 16 connections load the server:"
printf '%-8s %11s %10s %7s %12s\n' server req/s p99 errors longest_gap
for server in nginx ours; do
    if [ "$server" = nginx ]; then port=$nginx_port; else port=$our_port; fi
    read -r _ rps _ p99 errors gap < <(taskset -c "$client_cpus" "$build/bench/loadclient" "$port" "$body" 16 \
        "$silent_seconds" silent)
    printf '%-8s %11s %8sms %7s %10sms\n' "$server" "$rps" "$p99" "$errors" "$gap"
done
