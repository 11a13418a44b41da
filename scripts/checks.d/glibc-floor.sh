#!/usr/bin/env bash
# The crash hook loads on the C library 2.17 and later: neither its shared library nor the objects of
# its static archive may need a symbol version above GLIBC_2.17. Reads the versions they need with
# readelf and names every symbol that needs a newer one.
# Expects the Release build in build/ (BUILD_DIR picks another).
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${BUILD_DIR:-$PWD/build}
floor_minor=17
# Where the build puts them (bin/ and lib/), not the copies packaging leaves in the build folder.
shared=$(find "$build/bin" -maxdepth 1 -name 'libmorvex-crash-hook.so.*' -type f | head -n 1)
archive=$(find "$build/lib" -maxdepth 1 -name 'libMorvexCrashHookStatic.a' -type f | head -n 1)
[ -n "$shared" ] || { echo "glibc-floor: no libmorvex-crash-hook.so in $build" >&2; exit 1; }
[ -n "$archive" ] || { echo "glibc-floor: no libMorvexCrashHookStatic.a in $build" >&2; exit 1; }

# "symbol GLIBC_2.N" for every versioned symbol a file needs: from the dynamic symbols of the shared
# library, from the .symver bindings of the archive's objects (whose other references get the
# version of whatever C library a game links with).
needs() {
    readelf --wide --dyn-syms "$1" | awk '$7 == "UND" && $8 ~ /@GLIBC_/ { split($8, a, "@"); print a[1], a[2] }'
}
fail=0
check() {
    local file=$1 label=$2
    while read -r symbol version; do
        minor=${version#GLIBC_2.}
        minor=${minor%%.*}
        if [ "$minor" -gt "$floor_minor" ]; then
            echo "glibc-floor: $label needs $symbol from $version (the floor is GLIBC_2.$floor_minor)" >&2
            fail=1
        fi
    done < <(needs "$file")
}
check "$shared" "$(basename "$shared")"

work=$(mktemp -d "${TMPDIR:-/tmp}/morvex-glibc-floor.XXXXXX")
trap 'rm -rf "$work"' EXIT
(cd "$work" && ar x "$archive")
for object in "$work"/*.o; do
    # An object's undefined symbols carry a version only where the source binds one; those must be
    # old enough too.
    while read -r symbol version; do
        minor=${version#GLIBC_2.}
        minor=${minor%%.*}
        if [ "$minor" -gt "$floor_minor" ]; then
            echo "glibc-floor: $(basename "$archive")($(basename "$object")) binds $symbol to $version" >&2
            fail=1
        fi
    done < <(readelf --wide --syms "$object" | awk '$7 == "UND" && $8 ~ /@GLIBC_/ { split($8, a, "@"); print a[1], a[2] }')
done
# What the shared library names as needed must exist on such a system.
if readelf --dynamic "$shared" | grep -q 'NEEDED.*libc.so.6'; then :; else
    echo "glibc-floor: $(basename "$shared") does not name libc.so.6" >&2
    fail=1
fi
[ "$fail" = 0 ] || exit 1
echo "glibc-floor: $(basename "$shared") and $(basename "$archive") need nothing newer than GLIBC_2.$floor_minor"
