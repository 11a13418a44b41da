#!/usr/bin/env bash
# The Windows build: cross-compiled with Debian's mingw-w64, tested under Wine. Installs nothing
# (scripts/install-deps.sh does).
#
#   scripts/windows.sh build     the libraries' sysroot (scripts/windows-deps.sh, cached), then
#                                build-windows/ configured and built whole (build-windows/bin/
#                                CrashReporter.exe, the tests), then the zip of what ships (package)
#   scripts/windows.sh test      the zip's reporter run under Wine, then every Windows test suite
#                                under Wine, through ctest
#   scripts/windows.sh package   only the zip (CPack) of an already built tree, its contents checked
#
# Environment: MORVEX_LINUX_BUILD, the Linux build whose Collector the whole-process test sends to
# (default build); JOBS (default: the number of cores); MORVEX_WINEPREFIX, the Wine prefix (default
# ${XDG_CACHE_HOME:-~/.cache}/morvex-windows/wineprefix, made on first use).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
JOBS=${JOBS:-$(nproc)}
BUILD=$ROOT/build-windows
LINUX_BUILD=${MORVEX_LINUX_BUILD:-build}
case $LINUX_BUILD in /*) ;; *) LINUX_BUILD=$ROOT/$LINUX_BUILD ;; esac
WINE64=/usr/lib/wine/wine64
WINESERVER=/usr/lib/wine/wineserver
CACHE=${XDG_CACHE_HOME:-$HOME/.cache}/morvex-windows
export WINEPREFIX=${MORVEX_WINEPREFIX:-$CACHE/wineprefix}
# No debug channels, and no download of Wine's .NET and browser add-ons.
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# The reporter shows its dialog wherever a display answers: the runs here must not wait for a
# player. The dialog's own suite starts an X server of its own.
unset DISPLAY WAYLAND_DISPLAY

log() { echo "windows.sh: $*" >&2; }
usage() {
    sed -n '2,14p' "$0" | sed 's/^# \{0,1\}//' >&2
    exit 2
}

stage=""
wineserver_started=0
finish() {
    local rc=$?
    if [ "$wineserver_started" = 1 ]; then
        # The server started for this run, and any Wine process a test left behind in this prefix.
        "$WINESERVER" -k >/dev/null 2>&1 || true
    fi
    if [ "$rc" -ne 0 ] && [ -n "$stage" ]; then
        log "FAILED in stage '$stage' (exit $rc)"
    fi
    exit "$rc"
}
trap finish EXIT
trap 'log "interrupted"; exit 130' INT
trap 'log "terminated"; exit 143' TERM

# Runs one stage and prints its time.
run_stage() {
    local name=$1 started=$SECONDS
    shift
    stage=$name
    log "== $name"
    "$@"
    log "$name took $((SECONDS - started)) s"
    stage=""
}

need() {
    local tool
    for tool in "$@"; do
        if ! command -v "$tool" >/dev/null && [ ! -x "$tool" ]; then
            log "$tool is missing: run scripts/install-deps.sh"
            exit 1
        fi
    done
}

SYSROOT=""
sysroot() {
    need x86_64-w64-mingw32-g++-posix dpkg-source
    # The sysroot's path is the script's last line; its progress goes to stderr.
    SYSROOT=$(scripts/windows-deps.sh | tail -1)
    [ -e "$SYSROOT/.complete" ] || {
        log "scripts/windows-deps.sh gave no sysroot"
        return 1
    }
    log "sysroot $SYSROOT"
}

configure() {
    local launcher=()
    if command -v ccache >/dev/null; then
        launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
    fi
    local collector=$LINUX_BUILD/bin/Collector
    if [ ! -x "$collector" ]; then
        log "no Linux Collector at $collector: the whole-process test is left out (build the Linux side first)"
        collector=""
    fi
    mkdir -p "$BUILD"
    cmake -S . -B "$BUILD" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/toolchain-mingw64.cmake" \
        -DMORVEX_WINDOWS_SYSROOT="$SYSROOT" -DCMAKE_BUILD_TYPE=Release "${launcher[@]}" \
        -DMORVEX_LINUX_COLLECTOR="$collector" >"$BUILD/configure.log" 2>&1 || {
        cat "$BUILD/configure.log" >&2
        return 1
    }
}

compile() {
    local out=$BUILD/build.log rc=0
    # The whole output is kept; on failure the failed targets are named at the end.
    cmake --build "$BUILD" -j"$JOBS" >"$out" 2>&1 || rc=$?
    if [ "$rc" -ne 0 ]; then
        grep -v '^\[[0-9]*/[0-9]*\] ' "$out" | tail -60 >&2
        local failed
        # Ninja names each failed output: an object file's target is its CMakeFiles/<target>.dir.
        failed=$(sed -n 's/^FAILED: \(\[code=[0-9]*\] \)\{0,1\}//p' "$out" |
            sed 's|.*CMakeFiles/\([^/]*\)\.dir/.*|\1|' | sort -u | tr '\n' ' ')
        log "the build failed (whole log: $out); failed targets: ${failed:-see the log}"
        return "$rc"
    fi
    [ -f "$BUILD/bin/CrashReporter.exe" ] || {
        log "no $BUILD/bin/CrashReporter.exe after the build"
        return 1
    }
}

# The zip of the Windows tree, and a look at it with Python's zipfile.
package() {
    [ -f "$BUILD/CPackConfig.cmake" ] || {
        log "$BUILD is not configured: run scripts/windows.sh build"
        return 1
    }
    rm -f "$BUILD"/morvex-crash-reporter-*-win64.zip
    (cd "$BUILD" && cpack -G ZIP >"$BUILD/cpack.log" 2>&1) || {
        cat "$BUILD/cpack.log" >&2
        return 1
    }
    local zip
    zip=$(ls "$BUILD"/morvex-crash-reporter-*-win64.zip)
    python3 - "$zip" <<'PY'
import sys, zipfile
path = sys.argv[1]
with zipfile.ZipFile(path) as z:
    bad = z.testzip()
    if bad:
        sys.exit("windows.sh: %s: %s is damaged" % (path, bad))
    names = [n.split("/", 1)[1] for n in z.namelist() if "/" in n and not n.endswith("/")]
expected = ["CrashReporter.exe", "crash-reporter.cfg.example", "ca-certificates.crt",
            "strings/english/crashreporter.txt"]
licences = ["openssl", "curl", "zstd", "lz4", "libuv", "zlib", "minizip", "gcc", "mingw-w64"]
missing = [n for n in expected if n not in names]
missing += ["licenses/%s/" % l for l in licences if not any(n.startswith("licenses/%s/" % l) for n in names)]
if missing:
    sys.exit("windows.sh: %s lacks %s" % (path, ", ".join(missing)))
print("windows.sh: %s: %d files" % (path, len(names)), file=sys.stderr)
PY
}

wine_prefix() {
    need "$WINE64" "$WINESERVER"
    if [ ! -e "$WINEPREFIX/.morvex-ready" ]; then
        log "making the Wine prefix $WINEPREFIX"
        rm -rf "$WINEPREFIX"
        mkdir -p "$(dirname "$WINEPREFIX")" "$CACHE"
        # No display is needed: the tests of this build open no window.
        DISPLAY="" "$WINE64" wineboot --init >"$CACHE/wineboot.log" 2>&1 || {
            cat "$CACHE/wineboot.log" >&2
            return 1
        }
        "$WINESERVER" -w
        touch "$WINEPREFIX/.morvex-ready"
    fi
}

# One long-lived server for the whole run: without it each test program's start costs a second.
# wineserver -p returns once its server is ready, or at once (exit 2) when one already runs for
# this prefix; then that one serves the run and is left as it was.
start_wineserver() {
    local rc=0
    "$WINESERVER" -p || rc=$?
    if [ "$rc" -eq 0 ]; then
        wineserver_started=1
        # The prefix's services start with the session's first program: before the tests, not
        # inside the time of the first suite's listing.
        "$WINE64" cmd.exe /c exit >/dev/null 2>&1 || true
    else
        log "using the Wine server already running for $WINEPREFIX"
    fi
}

# The zip as a studio gets it: unpacked by Python's zipfile, its reporter run under Wine from another
# folder, where it must find its string tables beside itself.
run_package() {
    local zip work out
    zip=$(ls "$BUILD"/morvex-crash-reporter-*-win64.zip 2>/dev/null | head -1)
    [ -n "$zip" ] || {
        log "no zip in $BUILD: run scripts/windows.sh build"
        return 1
    }
    work=$(mktemp -d "${TMPDIR:-/tmp}/morvex-winzip.XXXXXX")
    python3 -c 'import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])' "$zip" "$work/game"
    local reporter
    reporter=$(ls "$work"/game/*/CrashReporter.exe)
    mkdir -p "$work/elsewhere"
    out=$(cd "$work/elsewhere" && "$WINE64" "$reporter" --version 2>&1) || {
        log "the zip's reporter: --version failed: $out"
        rm -rf "$work"
        return 1
    }
    case $out in "Morvex Crash Reporter "*) ;; *)
        log "the zip's reporter: --version says: $out"
        rm -rf "$work"
        return 1
        ;;
    esac
    out=$(cd "$work/elsewhere" && "$WINE64" "$reporter" --test 2>&1) || true
    if grep -q "No string tables" <<<"$out"; then
        log "the zip's reporter does not find its string tables: $out"
        rm -rf "$work"
        return 1
    fi
    log "the zip's reporter runs from another folder: ${out:+$(head -1 <<<"$out")}"
    rm -rf "$work"
}

run_tests() {
    [ -f "$BUILD/CTestTestfile.cmake" ] || {
        log "$BUILD is not built: run scripts/windows.sh build"
        return 1
    }
    (cd "$BUILD" && ctest -j"$JOBS" --output-on-failure --timeout 600)
}

command=${1:-}
started=$SECONDS
case $command in
build)
    run_stage sysroot sysroot
    run_stage configure configure
    run_stage build compile
    run_stage package package
    ;;
test)
    run_stage "wine prefix" wine_prefix
    start_wineserver
    run_stage "zip's reporter" run_package
    run_stage tests run_tests
    ;;
package)
    run_stage package package
    ;;
*) usage ;;
esac
log "$command done in $((SECONDS - started)) s"
