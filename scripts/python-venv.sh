#!/usr/bin/env bash
# Python environments made from Debian's interpreter, whatever python3 comes first on PATH (a
# pyenv one, say): the environment sees Debian's numpy and pybind11 (and cv2 from
# python3-opencv, if installed); pip fetches only what Debian does not have from PyPI.
#   scripts/python-venv.sh [VENV]             trell installed into VENV (default build/venv)
#   scripts/python-venv.sh --batch [VENV]     the same with trell[batch] (Dask, distributed,
#                                             tqdm) and the command trell-batch
#   scripts/python-venv.sh --venv-only [VENV] the environment alone
#   scripts/python-venv.sh --test-env [VENV]  the environment with trell[batch]'s dependencies
#                                             as pyproject.toml lists them and the versions
#                                             python/tests/requirements.txt states, for the
#                                             test suite (which puts the build tree's module
#                                             on PYTHONPATH); pip runs only when the
#                                             environment is new or the list has changed
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
python=/usr/bin/python3
mode=install
case ${1:-} in
  --batch | --venv-only | --test-env)
    mode=${1#--}
    shift
    ;;
esac
venv=${1:-$root/build/venv}
"$root/scripts/setup.sh"

if [[ $mode == test-env ]]; then
  requirements=$("$python" -c '
import sys, tomllib
with open(sys.argv[1], "rb") as f:
    print("\n".join(tomllib.load(f)["project"]["optional-dependencies"]["batch"]))' \
    "$root/pyproject.toml")
  requirements+=$'\n'$(sed -e 's/[[:space:]]*#.*//' -e '/^$/d' "$root/python/tests/requirements.txt")
  stamp=$venv/trell-batch-requirements.txt
  if [[ -f $stamp && $(<"$stamp") == "$requirements" ]] && "$venv/bin/python" -c '' 2>/dev/null; then
    exit 0
  fi
  echo "trell setup: Python environment $venv with $(echo $requirements)"
  "$python" -m venv --system-site-packages "$venv"
  printf '%s\n' "$requirements" >"$venv/requirements.tmp"
  "$venv/bin/python" -m pip install --quiet --disable-pip-version-check -r "$venv/requirements.tmp"
  mv "$venv/requirements.tmp" "$stamp"
  exit 0
fi

"$python" -m venv --system-site-packages "$venv"
case $mode in
  venv-only) exit 0 ;;
  batch) "$venv/bin/pip" install "$root[batch]" ;;
  *) "$venv/bin/pip" install "$root" ;;
esac
echo "trell: installed into $venv (run $venv/bin/python)"
