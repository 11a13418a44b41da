#!/usr/bin/env bash
# Times the crash hook from a crash to the dump written (and the reporter started) in the example game
# holding 0, 1 and 4 GiB of written heap: CrashDemoGame --time-crash prints how long the hook took,
# measured inside the game from just before its crash to the handler that runs after the hook's.
# The dump holds 1 MiB of memory (the threads' stacks), so the figure is the hook's and the writer's
# own work, not the copying of heap. Prints the median and the range of RUNS runs (default 5) per size.
# BUILD_DIR picks the build folder (default build); SIZES overrides the sizes in MiB.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${BUILD_DIR:-$root/build}
runs=${RUNS:-5}
sizes=${SIZES:-"0 1024 4096"}
game=$build/bin/CrashDemoGame
writer=$build/bin/CrashDumpWriter
[ -x "$game" ] && [ -x "$writer" ] || { echo "bench-crash-to-dump: build CrashDemoGame and CrashDumpWriter first" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/morvex-bench-crash.XXXXXX")
trap 'rm -rf "$work"' EXIT
printf '%-10s %12s %12s %12s\n' "heap MiB" "median ms" "min ms" "max ms"
for mib in $sizes; do
    times=()
    for _ in $(seq "$runs"); do
        rm -rf "$work/dumps" "$work/user"
        out=$("$game" --reporter /nonexistent/CrashReporter --writer "$writer" --dumps "$work/dumps" \
            --user "$work/user" --crash segv --max-dump-bytes 1048576 --touch-heap-mib "$mib" --time-crash 2>&1 || true)
        us=$(sed -n 's/^crash handled in \([0-9]*\) us$/\1/p' <<<"$out")
        ls "$work/dumps"/*.dmp >/dev/null 2>&1 || { echo "$out" >&2; echo "bench-crash-to-dump: no dump at $mib MiB" >&2; exit 1; }
        [ -n "$us" ] || { echo "$out" >&2; exit 1; }
        times+=("$us")
    done
    sorted=($(printf '%s\n' "${times[@]}" | sort -n))
    n=${#sorted[@]}
    awk -v mib="$mib" -v med="${sorted[$((n / 2))]}" -v lo="${sorted[0]}" -v hi="${sorted[$((n - 1))]}" \
        'BEGIN { printf "%-10s %12.1f %12.1f %12.1f\n", mib, med / 1000, lo / 1000, hi / 1000 }'
done
