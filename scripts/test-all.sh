#!/usr/bin/env bash
# Installs what is needed, checks the formatting and the platform seams, builds, and runs every test:
# a Release build (full optimisation finds its own warnings), then the same suites under
# AddressSanitizer + UndefinedBehaviorSanitizer, then the checks of scripts/checks.d/, then the
# Windows build (cross-compiled, its suites under Wine). Each stage prints its time.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
JOBS=${JOBS:-$(nproc)}
started=$SECONDS
stage_name=""
stage_started=$SECONDS
# Prints the time of the stage that ends, then the name of the next one.
stage() {
    if [ -n "$stage_name" ]; then echo "== $stage_name took $((SECONDS - stage_started)) s"; fi
    stage_name=$1
    stage_started=$SECONDS
    [ -z "$1" ] || echo "== $1"
}

if [ "${SKIP_INSTALL:-0}" != "1" ]; then
    stage packages
    scripts/install-deps.sh
fi
stage format
scripts/check-format.sh
stage seams
scripts/check-seams.sh

stage "build (Release)"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j"$JOBS"
stage tests
(cd build && ctest -j"$JOBS" --output-on-failure --timeout 300)

stage "build (AddressSanitizer + UndefinedBehaviorSanitizer)"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DMORVEX_SANITIZE=address,undefined >/dev/null
cmake --build build-asan -j"$JOBS"
stage "tests under sanitizers"
(cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest -j"$JOBS" --output-on-failure --timeout 600)

# Further checks (fuzzing, ThreadSanitizer, GUI runs) each live in scripts/checks.d/, run in order.
for check in scripts/checks.d/*.sh; do
    [ -e "$check" ] || continue
    stage "$(basename "$check")"
    bash "$check"
done
# The Windows build: the libraries' sysroot (cached), the cross build and its zip, then the suites
# under Wine, whose whole-process test sends to the Collector of the Release build above.
stage "Windows build"
MORVEX_LINUX_BUILD=build scripts/windows.sh build
stage "Windows tests"
MORVEX_LINUX_BUILD=build scripts/windows.sh test
stage ""
echo "== all tests passed in $(((SECONDS - started) / 60)) min $(((SECONDS - started) % 60)) s"
