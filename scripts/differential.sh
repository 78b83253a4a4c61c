#!/usr/bin/env bash
# Runs N generated packages (default 40) from SEED (default 1) through
# Stub32.exe under Wine and through stubsim, four at a time, and prints every
# disagreement. Needs both builds (scripts/test.sh makes them).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root/tests/e2e"
export PYTHONDONTWRITEBYTECODE=1
exec python3 differential.py "${1:-40}" "${2:-1}"
