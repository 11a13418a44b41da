#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the demo need.
set -euo pipefail
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends \
    build-essential cmake ninja-build pkg-config clang clang-format libclang-rt-14-dev \
    libgtest-dev libgmock-dev libbenchmark-dev libmimalloc-dev libx11-dev libxrandr-dev \
    libcurl4-openssl-dev libssl-dev zlib1g-dev libminizip-dev libzstd-dev liblz4-dev libuv1-dev \
    libcpp-httplib-dev libdw-dev libgtk-3-dev libglib2.0-dev-bin librsvg2-common \
    python3 zip unzip curl time bc openssl ca-certificates xvfb xauth xdotool imagemagick lldb faketime strace fonts-noto-cjk fonts-thai-tlwg >/dev/null
# The Windows build (scripts/windows.sh): mingw-w64 with POSIX threads, Wine without its 32-bit half,
# zlib for mingw, GoogleTest's sources, and dpkg-dev for the source packages scripts/windows-deps.sh
# builds the other libraries from; lld and llvm for the shipped programs' clang build with PDB files
# (llvm-readobj and llvm-pdbutil read their CodeView records back).
$SUDO apt-get install -y -qq --no-install-recommends \
    g++-mingw-w64-x86-64-posix mingw-w64-tools wine64 wine libz-mingw-w64-dev dpkg-dev googletest \
    debian-archive-keyring lld llvm >/dev/null

# The other crash-processing stack the dump tests read the dumps with (minidump_stackwalk,
# minidump_dump, dump_syms), prebuilt, in a cache folder outside the repository; the tests skip
# without them. Another folder: MORVEX_BREAKPAD_TOOLS at configure or test time.
TOOLS="${HOME}/.cache/morvex-tools"
# Debian's npm, unless the machine has one already (a node of another origin conflicts with it).
if ! command -v npm >/dev/null; then
    $SUDO apt-get install -y -qq --no-install-recommends npm >/dev/null
fi
if [ ! -x "${TOOLS}/node_modules/minidump/bin/linux-x64/minidump_stackwalk" ]; then
    mkdir -p "${TOOLS}"
    # Not fatal: without the registry the tests that need the tools say so and skip.
    (cd "${TOOLS}" && npm install --ignore-scripts --no-audit --no-fund minidump >/dev/null) ||
        echo "install-deps: the minidump tools could not be installed; the tests that read dumps with them skip" >&2
fi
