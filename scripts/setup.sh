#!/usr/bin/env bash
# Installs the Debian packages the build, the tests, the demo and the Windows cross-build need.
# Idempotent: when everything is already there it touches nothing and returns at once.
#   setup.sh        everything
#   setup.sh demo   only what building and running the demo needs
set -euo pipefail

demo=(
  build-essential cmake pkg-config libgd-dev fonts-dejavu-core
  # text layout and the fallback fonts for scripts and symbols DejaVu Sans lacks
  libfribidi-dev libharfbuzz-dev fonts-droid-fallback fonts-nanum fonts-symbola
  # publishing the banner to a web host
  libcurl4-openssl-dev libssl-dev
)
rest=(
  # tests and benchmarks
  googletest libgtest-dev libbenchmark-dev curl ca-certificates zip
  # server load test and the browser test
  nginx-light wrk chromium chromium-driver python3
  # the shaping oracle, and the servers the publishing tests upload to
  libharfbuzz-bin apache2 vsftpd openssh-server openssh-client openssl python3-botocore
  # Windows: cross compilers, zlib, Wine to run the x86_64 build
  g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix libz-mingw-w64-dev binutils-mingw-w64
  wine64 dpkg-dev
)

case "${1:-all}" in
  demo) packages=("${demo[@]}") ;;
  all) packages=("${demo[@]}" "${rest[@]}") ;;
  *) echo "usage: setup.sh [demo]" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# s3rver, the S3-compatible host of the publishing tests, comes from npm: Node.js and npm from
# Debian, unless some node and npm are already there.
if [ "${1:-all}" = all ]; then
  command -v node >/dev/null || missing+=(nodejs)
  command -v npm >/dev/null || missing+=(npm)
fi

# Into the cache, outside the clone, one folder per version; the tests look for it there.
install_s3rver() {
  local version=3.7.1
  local dir="${TOLVANE_CACHE:-$HOME/.cache/tolvane}/npm/s3rver-$version"
  [ -x "$dir/node_modules/.bin/s3rver" ] && return 0
  mkdir -p "$dir"
  npm install --prefix "$dir" --no-audit --no-fund --loglevel=error "s3rver@$version"
}

if [ ${#missing[@]} -eq 0 ]; then
  [ "${1:-all}" = demo ] || install_s3rver
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "setup: missing packages (${missing[*]}); run as root to install them" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update
# The test servers are started by the tests themselves, on loopback: keep the packages from
# starting them as system services at install time.
policy=/usr/sbin/policy-rc.d
own_policy=
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' >"$policy" && chmod +x "$policy" && own_policy=1
fi
trap '[ -z "$own_policy" ] || rm -f "$policy"' EXIT
apt-get install -y --no-install-recommends "${missing[@]}"
[ "${1:-all}" = demo ] || install_s3rver
