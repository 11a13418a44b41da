#!/usr/bin/env bash
# Builds the libraries the Windows build needs and Debian does not ship for mingw-w64 (OpenSSL,
# curl on it, zstd, lz4, libuv, minizip) from Debian's own source packages of the release, static,
# into a sysroot, with their licence texts in share/licenses/<name>/; zlib comes from
# libz-mingw-w64-dev. The sysroot is cached by the versions and this script's own text, so a
# second run on the same machine only prints its path.
#
#   scripts/windows-deps.sh            builds (or finds) the sysroot; its path is the last line
#
# Pinned to the release: the security archive's source files are not served.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
JOBS=${JOBS:-$(nproc)}
RELEASE=bookworm
PACKAGES=(openssl curl libzstd lz4 libuv1 zlib cpp-httplib)
CACHE=${MORVEX_WINDOWS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/morvex-windows}
HOST=x86_64-w64-mingw32
CC_W="$HOST-gcc-posix"
AR_W="$HOST-ar"

log() { echo "windows-deps: $*" >&2; }

# A deb-src entry beside the deb one already configured, for the release only. The archive comes
# from the deb822 entry of a container image or the one-line sources.list of an installed system.
ensure_sources() {
    local list=/etc/apt/sources.list.d/morvex-deb-src.sources
    if [ ! -e "$list" ]; then
        local uri
        uri=$(awk '/^URIs:/ {print $2; exit}' /etc/apt/sources.list.d/debian.sources 2>/dev/null || true)
        if [ -z "$uri" ]; then
            uri=$(awk '$1 == "deb" && $0 ~ / '"$RELEASE"' / {for (i = 2; i <= NF; i++) if ($i ~ /^https?:/) {print $i; exit}}' \
                /etc/apt/sources.list 2>/dev/null || true)
        fi
        uri=${uri:-http://deb.debian.org/debian}
        printf 'Types: deb-src\nURIs: %s\nSuites: %s\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' \
            "$uri" "$RELEASE" | $SUDO tee "$list" >/dev/null
    fi
    # Also after an update that failed half-way: the source index must be there.
    if [ -z "$(apt-cache showsrc --only-source zlib 2>/dev/null)" ]; then
        $SUDO apt-get update -qq
    fi
}

versions() {
    local p
    for p in "${PACKAGES[@]}"; do
        # Only the release's deb-src entry is configured, so its newest version is the release's.
        printf '%s %s\n' "$p" "$(apt-cache showsrc --only-source "$p" 2>/dev/null | awk '/^Version:/ {print $2}' | sort -V | tail -1)"
    done
}

ensure_sources
# One build at a time: a second run waits for the first and then finds its sysroot complete.
mkdir -p "$CACHE"
exec 9>"$CACHE/.lock"
flock 9
KEY=$( (versions; cat "$0"; dpkg-query -W -f='${Version}' g++-mingw-w64-x86-64-posix libz-mingw-w64-dev) | sha256sum | cut -c1-16)
SYSROOT="$CACHE/sysroot-$KEY"
if [ -e "$SYSROOT/.complete" ]; then
    echo "$SYSROOT"
    exit 0
fi
log "building the sysroot $SYSROOT"
SRC="$CACHE/src-$KEY"
rm -rf "$SYSROOT" "$SRC"
mkdir -p "$SYSROOT/include" "$SYSROOT/lib" "$SRC"
(cd "$SRC" && apt-get source -qq "${PACKAGES[@]/%//$RELEASE}" >/dev/null 2>&1) || {
    log "apt-get source failed"
    exit 1
}
srcdir() { find "$SRC" -maxdepth 1 -mindepth 1 -type d -name "$1-*" | head -1; }
# Runs one library's build with its output in a log, shown only when the build fails.
step() {
    local name=$1
    shift
    log "$name"
    # In the background, so that set -e holds inside (it does not in a tested command).
    (set -e; "$@") >>"$SRC/$name.log" 2>&1 &
    if ! wait $!; then
        tail -40 "$SRC/$name.log" >&2
        log "$name failed (whole log: $SRC/$name.log)"
        exit 1
    fi
}

build_openssl() {
    cd "$(srcdir openssl)"
    ./Configure mingw64 --cross-compile-prefix=$HOST- no-shared no-tests \
        --prefix="$SYSROOT" --libdir=lib CC=gcc-posix CXX=g++-posix
    make -j"$JOBS" build_libs
    make install_dev
}

build_curl() {
    cd "$(srcdir curl)"
    ./configure --host=$HOST CC=$CC_W --prefix="$SYSROOT" --disable-shared --enable-static \
        --with-openssl="$SYSROOT" --with-zlib=/usr/$HOST --without-libpsl --without-brotli \
        --without-zstd --without-nghttp2 --without-libidn2 --without-librtmp --without-libssh2 \
        --disable-ldap --disable-ldaps --disable-rtsp --disable-dict --disable-telnet --disable-tftp \
        --disable-pop3 --disable-imap --disable-smb --disable-smtp --disable-gopher --disable-mqtt \
        --disable-ftp --disable-file --disable-manual LIBS="-lcrypt32 -lws2_32 -lbcrypt"
    make -j"$JOBS" -C lib
    make -C lib install
    make -C include install
    install -m 0644 libcurl.pc "$SYSROOT/lib/pkgconfig/"
}

build_zstd() {
    cd "$(srcdir libzstd)/lib"
    make -j"$JOBS" CC=$CC_W AR=$AR_W libzstd.a
    install -m 0644 libzstd.a "$SYSROOT/lib/"
    install -m 0644 zstd.h zstd_errors.h zdict.h "$SYSROOT/include/"
}

build_lz4() {
    cd "$(srcdir lz4)/lib"
    make -j"$JOBS" CC=$CC_W AR=$AR_W liblz4.a
    install -m 0644 liblz4.a "$SYSROOT/lib/"
    install -m 0644 lz4.h lz4hc.h lz4frame.h "$SYSROOT/include/"
}

build_libuv() {
    cd "$(srcdir libuv1)"
    cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/toolchain-mingw64.cmake" \
        -DCMAKE_BUILD_TYPE=Release -DLIBUV_BUILD_TESTS=OFF -DLIBUV_BUILD_BENCH=OFF
    cmake --build build-win -j"$JOBS" --target uv_a
    install -m 0644 build-win/libuv_a.a "$SYSROOT/lib/libuv.a"
    cp -r include/. "$SYSROOT/include/"
}

# zlib's contrib/minizip, compiled directly as Debian's own minizip package does.
build_minizip() {
    cd "$(srcdir zlib)/contrib/minizip"
    mkdir -p "$SYSROOT/include/minizip"
    local f
    for f in ioapi iowin32 zip unzip mztools; do
        $CC_W -O2 -c "$f.c" -o "$f.o" -I/usr/$HOST/include
    done
    $AR_W rcs "$SYSROOT/lib/libminizip.a" ioapi.o iowin32.o zip.o unzip.o mztools.o
    install -m 0644 ioapi.h iowin32.h zip.h unzip.h mztools.h crypt.h "$SYSROOT/include/minizip/"
}

# The tests' HTTP server: Debian's binary package splits cpp-httplib into a header of declarations
# and a shared library; its source package's header is the whole library, used header-only.
install_httplib() {
    install -m 0644 "$(srcdir cpp-httplib)/httplib.h" "$SYSROOT/include/"
}

# pkg-config files for the libraries whose builds above install none, so that the project finds every
# library the same way on both platforms (the toolchain file points pkg-config here).
write_pc_files() {
    local pc="$SYSROOT/lib/pkgconfig"
    mkdir -p "$pc"
    pcfile() { # name version libs [requires]
        printf 'prefix=%s\nlibdir=${prefix}/lib\nincludedir=${prefix}/include\n\nName: %s\nDescription: %s (static, mingw-w64)\nVersion: %s\nRequires: %s\nLibs: -L${libdir} %s\nCflags: -I${includedir}\n' \
            "$SYSROOT" "$1" "$1" "$2" "${4:-}" "$3" >"$pc/$1.pc"
    }
    pcfile libzstd "$(sed -n 's/^#define ZSTD_VERSION_MAJOR *//p' "$SYSROOT/include/zstd.h").$(sed -n 's/^#define ZSTD_VERSION_MINOR *//p' "$SYSROOT/include/zstd.h").$(sed -n 's/^#define ZSTD_VERSION_RELEASE *//p' "$SYSROOT/include/zstd.h")" -lzstd
    pcfile liblz4 "$(sed -n 's/^#define LZ4_VERSION_MAJOR *\([0-9]*\).*/\1/p' "$SYSROOT/include/lz4.h").$(sed -n 's/^#define LZ4_VERSION_MINOR *\([0-9]*\).*/\1/p' "$SYSROOT/include/lz4.h").$(sed -n 's/^#define LZ4_VERSION_RELEASE *\([0-9]*\).*/\1/p' "$SYSROOT/include/lz4.h")" -llz4
    pcfile libuv "$(sed -n 's/^#define UV_VERSION_MAJOR *//p' "$SYSROOT/include/uv/version.h").$(sed -n 's/^#define UV_VERSION_MINOR *//p' "$SYSROOT/include/uv/version.h").$(sed -n 's/^#define UV_VERSION_PATCH *//p' "$SYSROOT/include/uv/version.h")" \
        "-luv -lws2_32 -liphlpapi -luserenv -lpsapi -luser32 -ldbghelp -lole32 -lshell32 -ladvapi32"
    pcfile minizip "$(sed -n 's/^#define ZLIB_VERSION "\(.*\)"/\1/p' "$(srcdir zlib)/zlib.h")" -lminizip zlib
}

# The licence texts of everything the Windows programs link in, for the zip that ships them: each
# library's own licence file with Debian's copyright file of its source package, and those of the
# installed mingw-w64 packages for zlib, the compiler's runtime (with GCC's runtime library
# exception) and mingw-w64's C runtime and threads.
collect_licences() {
    local licences="$SYSROOT/share/licenses"
    put() { # name file...
        local name=$1 file
        shift
        mkdir -p "$licences/$name"
        for file in "$@"; do
            install -m 0644 "$file" "$licences/$name/$(basename "$file")"
        done
    }
    put openssl "$(srcdir openssl)/LICENSE.txt" "$(srcdir openssl)/debian/copyright"
    put curl "$(srcdir curl)/COPYING" "$(srcdir curl)/debian/copyright"
    put zstd "$(srcdir libzstd)/LICENSE" "$(srcdir libzstd)/debian/copyright"
    put lz4 "$(srcdir lz4)/lib/LICENSE" "$(srcdir lz4)/debian/copyright"
    put libuv "$(srcdir libuv1)/LICENSE" "$(srcdir libuv1)/debian/copyright"
    put zlib "$(srcdir zlib)/LICENSE" /usr/share/doc/libz-mingw-w64-dev/copyright
    # minizip is zlib's contrib/minizip, under zlib's licence; Debian's file has its own stanza.
    put minizip "$(srcdir zlib)/LICENSE" "$(srcdir zlib)/debian/copyright"
    put gcc /usr/share/doc/gcc-mingw-w64-x86-64-posix-runtime/copyright
    put mingw-w64 /usr/share/doc/mingw-w64-x86-64-dev/copyright
}

started=$SECONDS
step OpenSSL build_openssl
step curl build_curl
step zstd build_zstd
step lz4 build_lz4
step libuv build_libuv
step minizip build_minizip
step cpp-httplib install_httplib
step pkg-config write_pc_files
step licences collect_licences
versions >"$SYSROOT/VERSIONS"
rm -rf "$SRC"
touch "$SYSROOT/.complete"
log "built in $((SECONDS - started)) s"
echo "$SYSROOT"
