#!/usr/bin/env bash
# The Windows build: cross-compiled with Debian's mingw-w64, tested under Wine. Installs nothing
# (scripts/install-deps.sh does).
#
#   scripts/windows.sh build     the libraries' sysroot (scripts/windows-deps.sh, cached), then
#                                build-windows/ configured and built whole (build-windows/bin/
#                                CrashReporter.exe, the tests), then the zip of what ships (package)
#   scripts/windows.sh test      the zip's reporter run under Wine (from another folder, and whole
#                                against the Linux Collector), then every Windows test suite under
#                                Wine, through ctest
#   scripts/windows.sh package   the shipped programs built by clang and lld with PDB files
#                                (build-windows-ship/, no tests), the zip of them (CPack) and the zip
#                                of their PDB files in a symbol store's layout, both checked
#
# Environment: MORVEX_LINUX_BUILD, the Linux build whose Collector the whole-process test sends to
# (default build); JOBS (default: the number of cores); MORVEX_WINEPREFIX, the Wine prefix (default
# ${XDG_CACHE_HOME:-~/.cache}/morvex-windows/wineprefix, made on first use).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
JOBS=${JOBS:-$(nproc)}
BUILD=$ROOT/build-windows
SHIP=$ROOT/build-windows-ship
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
    sed -n '2,17p' "$0" | sed 's/^# \{0,1\}//' >&2
    exit 2
}

stage=""
wineserver_started=0
xvfb_pid=""
desktop_pid=""
finish() {
    local rc=$?
    if [ -n "$desktop_pid" ]; then
        kill "$desktop_pid" 2>/dev/null || true
    fi
    if [ "$wineserver_started" = 1 ]; then
        # The server started for this run, and any Wine process a test left behind in this prefix.
        "$WINESERVER" -k >/dev/null 2>&1 || true
    fi
    if [ -n "$xvfb_pid" ]; then
        kill "$xvfb_pid" 2>/dev/null || true
        wait "$xvfb_pid" 2>/dev/null || true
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

launcher=()
if command -v ccache >/dev/null; then
    launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

configure() {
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

# What ships is built by clang and lld, which write the PDB files real Windows reads (the GCC build's
# DWARF it does not), with the same sysroot and C++ runtime; only the installed programs are built.
ship_build() {
    need clang++ ld.lld llvm-readobj llvm-pdbutil llvm-strip
    [ -n "$SYSROOT" ] || sysroot
    mkdir -p "$SHIP"
    cmake -S . -B "$SHIP" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/toolchain-mingw64-clang.cmake" \
        -DMORVEX_WINDOWS_SYSROOT="$SYSROOT" -DCMAKE_BUILD_TYPE=Release -DMORVEX_BUILD_TESTS=OFF \
        "${launcher[@]}" >"$SHIP/configure.log" 2>&1 || {
        cat "$SHIP/configure.log" >&2
        return 1
    }
    cmake --build "$SHIP" -j"$JOBS" >"$SHIP/build.log" 2>&1 || {
        grep -v '^\[[0-9]*/[0-9]*\] ' "$SHIP/build.log" | tail -60 >&2
        log "the clang build of the shipped programs failed (whole log: $SHIP/build.log)"
        return 1
    }
}

# The zip of the shipped tree, and a look at it with Python's zipfile; then the symbols zip: each
# shipped program's PDB file under <name>.pdb/<GUID><age>/<name>.pdb, as a symbol store files it,
# after checking with LLVM's readers that the program as shipped (stripped) names that PDB's GUID
# and age.
package() {
    rm -f "$SHIP"/morvex-crash-reporter-*-win64.zip "$SHIP"/morvex-crash-reporter-*-win64-symbols.zip
    (cd "$SHIP" && cpack -G ZIP >"$SHIP/cpack.log" 2>&1) || {
        cat "$SHIP/cpack.log" >&2
        return 1
    }
    local zip
    zip=$(ls "$SHIP"/morvex-crash-reporter-*-win64.zip)
    python3 - "$zip" "$SHIP/bin" <<'PY'
import os, re, subprocess, sys, tempfile, zipfile
path, bindir = sys.argv[1], sys.argv[2]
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

def run(*args):
    return subprocess.run(args, check=True, capture_output=True, text=True).stdout

def key_of_program(text):
    guid = re.search(r"PDBGUID: \(((?:[0-9A-F]{2} ?){16})\)", text)
    age = re.search(r"PDBAge: (\d+)", text)
    name = re.search(r"PDBFileName: (\S+)", text)
    if not (guid and age and name):
        return None
    b = guid.group(1).split()
    return ("".join(b[3::-1] + b[5:3:-1] + b[7:5:-1] + b[8:]) + "%X" % int(age.group(1)), name.group(1))

def key_of_pdb(text):
    guid = re.search(r"GUID: \{([0-9A-F-]{36})\}", text)
    age = re.search(r"\n\s*Age: (\d+)", text)
    return guid.group(1).replace("-", "") + "%X" % int(age.group(1)) if guid and age else None

symbols = path[: -len(".zip")] + "-symbols.zip"
with tempfile.TemporaryDirectory() as work, zipfile.ZipFile(path) as z, \
        zipfile.ZipFile(symbols, "w", zipfile.ZIP_DEFLATED) as out:
    for entry in z.namelist():
        if not entry.lower().endswith((".exe", ".dll")):
            continue
        shipped = z.extract(entry, work)
        program = os.path.basename(entry)
        key = key_of_program(run("llvm-readobj", "--coff-debug-directory", shipped))
        pdb_name = os.path.splitext(program)[0] + ".pdb"
        pdb = os.path.join(bindir, pdb_name)
        if key is None or not os.path.exists(pdb):
            sys.exit("windows.sh: %s has no CodeView record or no %s" % (program, pdb))
        if key[1] != pdb_name:
            sys.exit("windows.sh: %s names %s, not %s" % (program, key[1], pdb_name))
        pdb_key = key_of_pdb(run("llvm-pdbutil", "dump", "--summary", pdb))
        if pdb_key != key[0]:
            sys.exit("windows.sh: %s is %s, its PDB %s is %s" % (program, key[0], pdb, pdb_key))
        out.write(pdb, "%s/%s/%s" % (pdb_name, key[0], pdb_name))
        print("windows.sh: %s -> %s/%s/%s" % (program, pdb_name, key[0], pdb_name), file=sys.stderr)
    if not out.namelist():
        sys.exit("windows.sh: %s holds no program" % path)
PY
}

wine_prefix() {
    need "$WINE64" "$WINESERVER"
    # A prefix named by MORVEX_WINEPREFIX that Wine has made already may be in use by other runs:
    # it is used as it is, never removed or made again. Only the script's own half-made prefix is.
    if [ ! -e "$WINEPREFIX/.morvex-ready" ] && [ -n "${MORVEX_WINEPREFIX:-}" ] &&
        [ -f "$WINEPREFIX/system.reg" ]; then
        log "using the Wine prefix $WINEPREFIX as it is"
        return 0
    fi
    if [ ! -e "$WINEPREFIX/.morvex-ready" ]; then
        log "making the Wine prefix $WINEPREFIX"
        if [ -z "${MORVEX_WINEPREFIX:-}" ]; then
            rm -rf "$WINEPREFIX"
        fi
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

# A private X server for the test suites: with a display Wine's DXGI and Direct3D 11 list an adapter
# and its monitor, which the video-output test checks (it skips without one). -displayfd lets the
# server pick a free display and say its number once it accepts connections.
start_xvfb() {
    if ! command -v Xvfb >/dev/null; then
        log "no Xvfb: the tests that need a display skip"
        return 0
    fi
    local number_file
    number_file=$(mktemp "${TMPDIR:-/tmp}/morvex-xvfb.XXXXXX")
    Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset 3>"$number_file" >/dev/null 2>&1 &
    xvfb_pid=$!
    local waited=0
    while [ ! -s "$number_file" ] && [ "$waited" -lt 200 ] && kill -0 "$xvfb_pid" 2>/dev/null; do
        sleep 0.1
        waited=$((waited + 1))
    done
    local number
    number=$(tr -dc '0-9' <"$number_file")
    rm -f "$number_file"
    if [ -z "$number" ]; then
        log "Xvfb did not start: the tests that need a display skip"
        kill "$xvfb_pid" 2>/dev/null || true
        xvfb_pid=""
        return 0
    fi
    export DISPLAY=":$number"
    log "Xvfb on $DISPLAY"
    # The desktop Wine made without a display (for the zip's reporter) outlives its program for a
    # moment; a program with the display that starts meanwhile joins it and finds no adapter.
    waited=0
    while pgrep -f 'explorer.exe /desktop' >/dev/null && [ "$waited" -lt 100 ]; do
        sleep 0.1
        waited=$((waited + 1))
    done
    # The desktop is made by the first program that opens it and keeps that program's standard
    # handles: made by a test under ctest, it held the test's output pipe open until the last
    # program of the session ended, and ctest waited minutes for that test. A program of our own,
    # with no pipe, makes it first and keeps it for the whole run (the server's end stops it).
    "$WINE64" notepad.exe </dev/null >/dev/null 2>&1 &
    desktop_pid=$!
    waited=0
    while ! pgrep -f 'explorer.exe /desktop' >/dev/null && [ "$waited" -lt 100 ]; do
        sleep 0.1
        waited=$((waited + 1))
    done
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
    zip=$(ls "$SHIP"/morvex-crash-reporter-*-win64.zip 2>/dev/null | head -1)
    [ -n "$zip" ] || {
        log "no zip in $SHIP: run scripts/windows.sh build"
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
    # The shipped (clang-built) reporter as a whole process against the Linux Collector.
    local collector=$LINUX_BUILD/bin/Collector linux_reporter=$LINUX_BUILD/bin/CrashReporter rc=0
    [ -x "$linux_reporter" ] || linux_reporter=""
    if [ -x "$collector" ]; then
        python3 code/tests/tools/CrashReporter/windows_send_test.py --reporter "$reporter" \
            --emulator "$WINE64" --collector "$collector" --linux-reporter "$linux_reporter" || rc=$?
    else
        log "no Linux Collector at $collector: the shipped reporter's whole-process test is left out"
    fi
    rm -rf "$work"
    return "$rc"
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
    run_stage "ship build" ship_build
    run_stage package package
    ;;
test)
    run_stage "wine prefix" wine_prefix
    start_wineserver
    # Without a display: its --test would show the dialog and wait for a person.
    run_stage "zip's reporter" run_package
    start_xvfb
    run_stage tests run_tests
    ;;
package)
    run_stage "ship build" ship_build
    run_stage package package
    ;;
*) usage ;;
esac
log "$command done in $((SECONDS - started)) s"
