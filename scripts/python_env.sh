#!/usr/bin/env bash
# Makes the virtual environment that the Python tests and trell.batch run in:
# scripts/python_env.sh [VENV] (default build/venv). Debian's python3 with its
# site packages visible (numpy, pytest, pybind11 from scripts/setup.sh), plus
# the optional extra trell[batch] (dask, distributed, tqdm) from PyPI as
# pyproject.toml lists it. Idempotent: pip runs only when the environment is
# new or the extra's list has changed since the last run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
venv=${1:-$root/build/venv}
python=/usr/bin/python3
requirements=$("$python" -c '
import sys, tomllib
with open(sys.argv[1], "rb") as f:
    print("\n".join(tomllib.load(f)["project"]["optional-dependencies"]["batch"]))' \
  "$root/pyproject.toml")
stamp=$venv/trell-batch-requirements.txt
if [[ -f $stamp && $(<"$stamp") == "$requirements" ]] && "$venv/bin/python" -c '' 2>/dev/null; then
  exit 0
fi
echo "trell setup: Python environment $venv with $(echo $requirements)"
"$python" -m venv --system-site-packages "$venv"
printf '%s\n' "$requirements" >"$venv/requirements.tmp"
"$venv/bin/python" -m pip install --quiet --disable-pip-version-check -r "$venv/requirements.tmp"
mv "$venv/requirements.tmp" "$stamp"
