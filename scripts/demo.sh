#!/usr/bin/env bash
# The main job, shown: installs what is missing, builds Stub32.exe, the
# sample installer, the package builder and stubsim, packs a sample package
# and runs it under Wine in a virtual display, then walks the package
# author's path (icon, version fields, signature, the matrix page), printing
# step by step what happened and saving screenshots under build/demo/. The
# scenes themselves are in tests/e2e/demo.py.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

. "$root/scripts/common.sh"

# A fresh clone has nothing installed or cross-built yet; a set-up already
# done takes seconds and says nothing.
quiet bash scripts/setup.sh

echo "demo: building Stub32.exe and the sample installer (cmake --preset win32)"
quiet cmake --preset win32
quiet cmake --build --preset win32 -j"$(nproc)"
printf 'demo: %s, %s bytes\n' build/win32/Stub32.exe "$(stat -c %s build/win32/Stub32.exe)"
echo "demo: building the package builder stubpack and stubsim (cmake --preset host)"
quiet cmake --preset host
quiet cmake --build --preset host --target stubpack stubsim -j"$(nproc)"
echo

# Debian's python3: the harness needs nothing beyond the standard library.
python=/usr/bin/python3
[[ -x $python ]] || python=python3
PYTHONDONTWRITEBYTECODE=1 exec "$python" "$root/tests/e2e/demo.py" \
    --stub "$root/build/win32/Stub32.exe" --probe "$root/build/win32/probe.exe" \
    --stubpack "$root/build/host/tools/stubpack/stubpack" \
    --stubsim "$root/build/host/tools/stubsim/stubsim" --out "$root/build/demo" "$@"
