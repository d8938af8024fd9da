#!/usr/bin/env bash
# Installs the Python package trell into a virtual environment (default build/venv) made from
# Debian's interpreter, whatever python3 comes first on PATH (a pyenv one, say): the
# environment sees Debian's numpy and pybind11 (and cv2 from python3-opencv, if installed),
# and pip fetches only the build backend, scikit-build-core, from PyPI.
#   scripts/python-venv.sh [--venv-only] [VENV]
# --venv-only makes the environment and installs nothing into it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
python=/usr/bin/python3
venv_only=0
if [[ ${1:-} == --venv-only ]]; then
  venv_only=1
  shift
fi
venv=${1:-$root/build/venv}
"$root/scripts/setup.sh"
"$python" -m venv --system-site-packages "$venv"
((venv_only)) && exit 0
"$venv/bin/pip" install "$root"
echo "trell: installed into $venv (run $venv/bin/python)"
