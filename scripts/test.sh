#!/usr/bin/env bash
# Installs what is missing, builds the four builds (win32, win64, host,
# release) and runs every test group.
# Fails on the first group that fails.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

bash scripts/setup.sh
jobs=$(nproc)

cmake --preset win32 >/dev/null
cmake --build --preset win32 -j"$jobs"
# The authors' tools for Windows; the e2e group runs them under Wine.
cmake --preset win64 >/dev/null
cmake --build --preset win64 -j"$jobs"
cmake --preset host >/dev/null
cmake --build --preset host -j"$jobs"
# The tools as authors get them; the release group installs and archives them.
cmake --preset release >/dev/null
cmake --build --preset release -j"$jobs"

status=0
for label in unit image e2e release; do
    echo "== $label"
    ctest --test-dir build/host -L "^${label}\$" --output-on-failure -j"$jobs" || status=1
done

# The fuzz targets live in a clang build of their own; each runs briefly.
echo "== fuzz"
bash scripts/fuzz-build.sh
ctest --test-dir build/fuzz -L '^fuzz$' --output-on-failure || status=1
exit $status
