#!/usr/bin/env bash
# Builds static Windows (MinGW-w64) libpng, libjpeg-turbo, freetype, libgd, fribidi, harfbuzz,
# libssh2 and curl from Debian's own source packages and caches the result outside the clone.
# curl uses the system's own TLS (Schannel) and libssh2 the system's own cryptography (WinCNG),
# so the module needs no library beyond Windows' own.
#
#   scripts/windows-deps.sh ARCH        ARCH = i686 | x86_64
#
# The last line of stdout is the install prefix, so callers can do
#   prefix=$(scripts/windows-deps.sh i686 | tail -1)
#
# Cache layout, under ${TOLVANE_CACHE:-$HOME/.cache/tolvane}/windows-deps:
#   downloads/        Debian source packages (.dsc + tarballs), shared by all builds
#   build-ARCH/       scratch sources, build trees and logs; removed after a good build
#   KEY/ARCH/         the finished prefix (include/, lib/, .stamp)
# KEY is a short hash of the source package versions, this script, the
# toolchain files and the compiler versions: a change to any of them builds
# into a fresh prefix. A prefix only appears once complete (it is moved into
# place in one rename), so a present KEY/ARCH with its .stamp is ready to use.
#
# Needs root only for the first run on a machine (to add the deb-src entry and
# install missing build packages).
set -euo pipefail

usage() { echo "usage: $0 i686|x86_64" >&2; exit 2; }
[ $# -eq 1 ] || usage
arch=$1
case "$arch" in i686|x86_64) ;; *) usage ;; esac
triple=$arch-w64-mingw32
sysroot=/usr/$triple

say() { echo "windows-deps($arch): $*" >&2; }
die() { say "error: $*"; exit 1; }

script_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo_dir=$(dirname "$script_dir")
toolchain=$repo_dir/cmake/mingw-$arch.cmake
[ -f "$toolchain" ] || die "missing $toolchain"

cache_root=${TOLVANE_CACHE:-$HOME/.cache/tolvane}/windows-deps
downloads=$cache_root/downloads
mkdir -p "$cache_root" "$downloads"

# Debian source package names.
src_packages=(libpng1.6 libjpeg-turbo freetype libgd2 fribidi harfbuzz libssh2 curl)

# --- locking ---------------------------------------------------------------
# One lock for apt and the shared download directory, one per architecture
# for the build itself, so two arches can build side by side and a second run
# for the same arch waits and then finds the finished prefix.
exec 8>"$cache_root/.lock-apt"
exec 9>"$cache_root/.lock-$arch"
apt_lock()   { flock 8; }
apt_unlock() { flock -u 8; }

# --- build packages ----------------------------------------------------------
ensure_packages() {
  local needed=(g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix libz-mingw-w64-dev
                binutils-mingw-w64 dpkg-dev cmake) missing=() p
  for p in "${needed[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  [ "$(id -u)" -eq 0 ] || die "missing packages: ${missing[*]} (run as root, or install them)"
  say "installing ${missing[*]}"
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y \
    --no-install-recommends "${missing[@]}" >&2
}

# --- deb-src entry -------------------------------------------------------------
codename=$( . /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")
src_list=/etc/apt/sources.list.d/tolvane-src.sources

apt_update() {
  say "apt-get update"
  apt-get -o DPkg::Lock::Timeout=600 update >&2 || apt-get -o DPkg::Lock::Timeout=600 update >&2
}

# Adds deb-src twins of the existing Debian entries (same URIs, suites and
# keyring).
add_deb_src() {
  [ "$(id -u)" -eq 0 ] || die "no deb-src entry for $codename main; run once as root to add $src_list"
  local base=/etc/apt/sources.list.d/debian.sources tmp
  tmp=$(mktemp)
  if [ -f "$base" ]; then
    sed -e '/^#/d' -e 's/^Types:.*/Types: deb-src/' "$base" >"$tmp"
  else
    printf '%s\n' 'Types: deb-src' 'URIs: http://deb.debian.org/debian' \
      "Suites: $codename $codename-updates" 'Components: main' \
      'Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg' >"$tmp"
  fi
  install -m 0644 "$tmp" "$src_list"
  rm -f "$tmp"
  say "added $src_list"
}

# Lines "VERSION FILE SIZE SHA256" for every file of every version of source
# package $1 that the apt indexes list. (apt-cache is used rather than
# 'apt-get source --print-uris', which takes a second per call.)
source_files() {
  apt-cache showsrc --only-source "$1" 2>/dev/null | awk '
    /^Version:/ { ver = $2 }
    /^Checksums-Sha256:/ { sums = 1; next }
    /^[^ ]/ { sums = 0 }
    sums && NF == 3 { print ver, $3, $2, $1 }' | sort -u
}

# True when every "FILE SIZE SHA256" line on stdin names an intact file in downloads/.
downloaded() {
  local file size hash
  while read -r file size hash; do
    [ "$(stat -c %s "$downloads/$file" 2>/dev/null || echo -1)" = "$size" ] || return 1
    [ "$(sha256sum <"$downloads/$file" | cut -c1-64)" = "$hash" ] || return 1
  done
}

sort_versions_desc() { # Debian version order, highest first
  local out=() v i j
  while read -r v; do out+=("$v"); done
  for ((i = 1; i < ${#out[@]}; i++)); do
    v=${out[i]}
    for ((j = i - 1; j >= 0; j--)); do
      dpkg --compare-versions "${out[j]}" lt "$v" || break
      out[j+1]=${out[j]}
    done
    out[j+1]=$v
  done
  [ ${#out[@]} -eq 0 ] || printf '%s\n' "${out[@]}"
}

# Picks the version of source package $1 to build, makes sure its files are in
# downloads/ and prints their "FILE SIZE SHA256" lines. That is the highest
# version listed, as with 'apt-get source'. Mirrors sometimes list a fresh
# upload whose files they do not carry yet: then the next lower version is
# used, and the missing one is not asked for again for a day (a marker file
# in downloads/).
resolve() {
  local pkg=$1 all v files marker log=$downloads/download.log
  all=$(source_files "$pkg")
  [ -n "$all" ] || die "apt lists no source package $pkg"
  for v in $(awk '{print $1}' <<<"$all" | sort -u | sort_versions_desc); do
    files=$(awk -v v="$v" '$1 == v {print $2, $3, $4}' <<<"$all")
    if downloaded <<<"$files"; then echo "$files"; return 0; fi
    marker=$downloads/.unavailable-$pkg-$v
    [ -n "$(find "$marker" -mmin -1440 2>/dev/null)" ] && continue
    say "downloading source package $pkg $v"
    if (cd "$downloads" && apt-get -o APT::Sandbox::User=root source --download-only \
          --only-source "$pkg=$v" >"$log" 2>&1) && downloaded <<<"$files"; then
      rm -f "$marker"
      echo "$files"
      return 0
    fi
    grep -E '^(E|W):' "$log" | head -3 >&2 || true
    say "warning: $pkg $v cannot be downloaded from this mirror; trying an older version"
    touch "$marker"
  done
  die "no downloadable version of source package $pkg"
}

apt_lock
ensure_packages
# A deb-src entry is there when apt knows the sources of the packages.
if [ -z "$(source_files "${src_packages[0]}")" ]; then
  [ -f "$src_list" ] || add_deb_src
  [ "$(id -u)" -eq 0 ] || die "apt has no source index (apt-get update needed)"
  apt_update
fi
files=
for p in "${src_packages[@]}"; do
  f=$(resolve "$p") || exit 1
  files+=$f$'\n'
done
files=${files%$'\n'}
apt_unlock

# --- cache key ---------------------------------------------------------------
# Both arches' toolchain files and compilers go in, so that both prefixes of
# one state of the sources sit side by side under the same KEY.
key=$( {
  echo "$files"
  cat "${BASH_SOURCE[0]}" "$repo_dir"/cmake/mingw*.cmake
  i686-w64-mingw32-gcc-posix --version | head -1
  x86_64-w64-mingw32-gcc-posix --version | head -1
} | sha256sum | cut -c1-12)
prefix=$cache_root/$key/$arch
stamp=$prefix/.stamp

if [ -f "$stamp" ]; then echo "$prefix"; exit 0; fi

flock 9
# Another run may have finished it while we waited.
if [ -f "$stamp" ]; then echo "$prefix"; exit 0; fi
# A prefix without its stamp is not ours to trust: redo it.
[ -d "$prefix" ] && rm -rf "$prefix"

start=$(date +%s)
say "building into $prefix"

# --- work area ----------------------------------------------------------------
work=$cache_root/build-$arch
rm -rf "$work"
mkdir -p "$work/src"
# Installed with DESTDIR into a staging tree next to the final prefix, so the
# paths written into .pc and CMake files are already the final ones and the
# finished tree can be renamed into place in one step.
stage=$cache_root/$key/.stage-$arch
rm -rf "$stage"
mkdir -p "$stage"
staged=$stage$prefix
export DESTDIR=$stage

cleanup() {
  local rc=$?
  rm -rf "$stage"
  [ $rc -eq 0 ] || say "failed; logs in $work"
}
trap cleanup EXIT

# Flags meant for the build machine's compiler must not reach the cross builds.
unset CC CXX CFLAGS CXXFLAGS CPPFLAGS LDFLAGS
# Keep the build machine's pkg-config files out of the cross builds.
export PKG_CONFIG_LIBDIR=$staged/lib/pkgconfig
export PKG_CONFIG_PATH=
export PKG_CONFIG_SYSROOT_DIR=
jobs=$(nproc)

run_logged() { # LOG CMD... : run quietly, show the tail of the log on failure
  local log=$1; shift
  if ! "$@" >>"$log" 2>&1; then
    say "command failed: $*"
    tail -40 "$log" >&2
    exit 1
  fi
}

extract() { # SRCPKG -> prints the extracted source directory
  local dsc
  dsc=$(awk -v p="$1_" 'index($1, p) == 1 && $1 ~ /\.dsc$/ {print $1}' <<<"$files")
  [ -n "$dsc" ] || die "no .dsc for $1"
  # The files were checked against the signed Sources index by apt.
  run_logged "$work/extract.log" dpkg-source --no-check -x "$downloads/$dsc" "$work/src/$1"
  echo "$work/src/$1"
}

zlib_args=(-DZLIB_INCLUDE_DIR="$sysroot/include" -DZLIB_LIBRARY="$sysroot/lib/libz.a")

cmake_build() { # NAME SRCDIR CMAKE-ARGS...
  local name=$1 src=$2; shift 2
  local bld=$work/build/$name log=$work/build/$name.log
  mkdir -p "$bld"
  say "$name: configure, build, install (log: $log)"
  run_logged "$log" cmake -S "$src" -B "$bld" \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DTOLVANE_WINDEPS="$staged" \
    -DCMAKE_PREFIX_PATH="$staged" \
    -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DCMAKE_BUILD_TYPE=Release \
    -DBUILD_SHARED_LIBS=OFF \
    "$@"
  run_logged "$log" cmake --build "$bld" -j "$jobs"
  run_logged "$log" cmake --install "$bld"
}

# --- zlib ---------------------------------------------------------------------
[ -f "$sysroot/lib/libz.a" ] || die "missing $sysroot/lib/libz.a (package libz-mingw-w64-dev)"

# --- libpng -------------------------------------------------------------------
src=$(extract libpng1.6)
cmake_build libpng "$src" "${zlib_args[@]}" \
  -DPNG_SHARED=OFF -DPNG_STATIC=ON -DPNG_TESTS=OFF -DPNG_EXECUTABLES=OFF

# --- libjpeg-turbo --------------------------------------------------------------
src=$(extract libjpeg-turbo)
cmake_build libjpeg-turbo "$src" \
  -DENABLE_SHARED=OFF -DENABLE_STATIC=ON -DWITH_SIMD=OFF -DWITH_TURBOJPEG=OFF \
  -DWITH_JAVA=OFF

# --- freetype ---------------------------------------------------------------------
src=$(extract freetype)
cmake_build freetype "$src" "${zlib_args[@]}" \
  -DFT_REQUIRE_ZLIB=ON -DFT_DISABLE_BZIP2=ON -DFT_DISABLE_PNG=ON \
  -DFT_DISABLE_HARFBUZZ=ON -DFT_DISABLE_BROTLI=ON

# --- libgd ----------------------------------------------------------------------
# gd 2.3.3 has no switch for its small tools (gdtopng, ...); they get built and
# are dropped below. NONDLL: plain static symbols, no dllimport/dllexport; the
# consumer compiles with -DBGDWIN32 -DNONDLL to match (gd's CMake adds BGDWIN32).
src=$(extract libgd2)
cmake_build libgd "$src" "${zlib_args[@]}" \
  -DBUILD_STATIC_LIBS=ON -DBUILD_TEST=OFF \
  -DENABLE_PNG=ON -DENABLE_JPEG=ON -DENABLE_FREETYPE=ON \
  -DENABLE_FONTCONFIG=OFF -DENABLE_XPM=OFF -DENABLE_TIFF=OFF -DENABLE_WEBP=OFF \
  -DENABLE_HEIF=OFF -DENABLE_AVIF=OFF -DENABLE_RAQM=OFF -DENABLE_LIQ=OFF \
  -DENABLE_ICONV=OFF \
  -DCMAKE_C_FLAGS="-DNONDLL" -DCMAKE_CXX_FLAGS="-DNONDLL"

# --- fribidi -----------------------------------------------------------------------
# Autotools only; its Unicode tables come generated in the tarball, so only the library is built.
src=$(extract fribidi)
log=$work/build/fribidi.log
mkdir -p "$work/build"
say "fribidi: configure, build, install (log: $log)"
( cd "$src" &&
  run_logged "$log" ./configure --host="$triple" --prefix="$prefix" --enable-static \
    --disable-shared CC="$triple-gcc-posix" CFLAGS=-O2 &&
  run_logged "$log" make -C lib -j "$jobs" &&
  run_logged "$log" make -C lib install &&
  run_logged "$log" make install-pkgconfigDATA )

# --- harfbuzz -----------------------------------------------------------------------
# The shaping engine alone, on FreeType's faces; no subsetter, no glib, ICU or graphite.
src=$(extract harfbuzz)
cmake_build harfbuzz "$src" \
  -DHB_HAVE_FREETYPE=ON -DHB_BUILD_SUBSET=OFF -DHB_BUILD_UTILS=OFF -DHB_HAVE_GLIB=OFF \
  -DHB_HAVE_ICU=OFF -DHB_HAVE_GRAPHITE2=OFF -DHB_HAVE_GOBJECT=OFF -DHB_HAVE_INTROSPECTION=OFF \
  -DFREETYPE_INCLUDE_DIRS="$staged/include/freetype2" -DFREETYPE_LIBRARY="$staged/lib/libfreetype.a"

# --- libssh2 ------------------------------------------------------------------------
src=$(extract libssh2)
cmake_build libssh2 "$src" \
  -DCRYPTO_BACKEND=WinCNG -DENABLE_ZLIB_COMPRESSION=OFF -DBUILD_EXAMPLES=OFF -DBUILD_TESTING=OFF

# --- curl ---------------------------------------------------------------------------
# Transfers for publishing: HTTP(S), FTP(S) and SFTP; nothing it would look for elsewhere.
src=$(extract curl)
cmake_build curl "$src" "${zlib_args[@]}" \
  -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DCURL_STATICLIB=ON -DENABLE_MANUAL=OFF \
  -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DCURL_WINDOWS_SSPI=ON \
  -DCURL_USE_LIBSSH2=ON -DLIBSSH2_INCLUDE_DIR="$staged/include" \
  -DLIBSSH2_LIBRARY="$staged/lib/libssh2.a" \
  -DUSE_LIBIDN2=OFF -DUSE_WIN32_IDN=OFF -DCURL_USE_LIBPSL=OFF -DUSE_NGHTTP2=OFF \
  -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON \
  -DENABLE_UNICODE=OFF

# --- check, stamp, move into place ----------------------------------------------
# The Windows tools (cjpeg.exe, gdtopng.exe, ...) and the docs are of no use here.
rm -rf "$staged/bin" "$staged/share"
for f in include/gd.h include/png.h include/jpeglib.h include/freetype2/ft2build.h \
         include/fribidi/fribidi.h include/harfbuzz/hb-ft.h include/libssh2.h include/curl/curl.h \
         lib/libgd.a lib/libjpeg.a lib/libfreetype.a lib/libfribidi.a lib/libharfbuzz.a \
         lib/libssh2.a lib/libcurl.a; do
  [ -f "$staged/$f" ] || die "build finished but $f is missing"
done
[ -f "$staged/lib/libpng16.a" ] || [ -f "$staged/lib/libpng.a" ] \
  || die "build finished but libpng16.a is missing"
{
  echo "arch $arch"
  echo "key $key"
  awk '$1 ~ /\.dsc$/ {print "source", $1}' <<<"$files"
  echo "built $(date -u +%Y-%m-%dT%H:%M:%SZ) in $(( $(date +%s) - start ))s"
} >"$staged/.stamp"
mkdir -p "$(dirname "$prefix")"
mv -T "$staged" "$prefix"
rm -rf "$work"
say "done in $(( $(date +%s) - start ))s"
echo "$prefix"
