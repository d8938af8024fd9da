"""scripts/python-venv.sh makes its environment from Debian's interpreter, whatever python3
comes first on PATH (the pip install itself needs PyPI and is not run here)."""

import os
import pathlib
import shutil
import subprocess

import pytest

SCRIPT = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "python-venv.sh"


@pytest.mark.skipif(not shutil.which("dpkg-query"), reason="needs Debian's package tools")
def test_the_environment_sees_debians_numpy_whatever_python3_comes_first(tmp_path):
    # Once the README's `python3 -m venv` took the first python3 on PATH (a pyenv one, say):
    # pip then fetched numpy from PyPI and Debian's cv2 could not be imported.
    shadow = tmp_path / "shadow"
    shadow.mkdir()
    fake = shadow / "python3"
    fake.write_text("#!/bin/sh\necho 'not the interpreter to use' >&2\nexit 3\n")
    fake.chmod(0o755)
    environment = dict(os.environ, PATH=f"{shadow}:{os.environ['PATH']}")
    venv = tmp_path / "venv"
    subprocess.run([SCRIPT, "--venv-only", venv], check=True, env=environment)
    found = subprocess.run(
        [venv / "bin" / "python", "-c", "import numpy, sys; print(sys.base_prefix, numpy.__file__)"],
        check=True, capture_output=True, text=True,
    ).stdout.split()
    assert found[0] == "/usr" and found[1].startswith("/usr/lib/python3/dist-packages/")
