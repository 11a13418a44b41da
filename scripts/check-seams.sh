#!/usr/bin/env bash
# The platform seams: no POSIX or Windows header, intrinsic, OS type or file mode in a shared file,
# every platform file named only inside a platform block of CMake (with its WIN32 branch beside it).
# Runs its own self-test first (bad snippets in a temporary tree must each fail). The rules are at the
# top of scripts/lib/check_seams.py.
set -euo pipefail
cd "$(dirname "$0")/.."
exec python3 scripts/lib/check_seams.py "$(pwd)"
