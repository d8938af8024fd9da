"""The README's Python example runs as written (its C++ example is a CTest case). Blocks
fenced as ```python run; ```python NAME.py blocks run as the script NAME.py, in a fresh
interpreter, on a small folder of inputs; ```py blocks are sketches that need the reader's
own files."""

import os
import pathlib
import re
import subprocess
import sys

import numpy as np
import pytest

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"


def test_readme_python_example_runs(tmp_path, monkeypatch, capsys):
    blocks = re.findall(r"```python\n(.*?)```", README.read_text(), re.S)
    assert blocks, "README.md has no Python example"
    monkeypatch.chdir(tmp_path)
    for block in blocks:
        exec(compile(block, str(README), "exec"), {})
    # The demo's figure, which the README promises the example reproduces.
    assert "endpoint error 0.5811 px" in capsys.readouterr().out
    assert (tmp_path / "forward.flo").stat().st_size == 12 + 8 * 640 * 480


def test_readme_batch_script_runs_as_a_script(tmp_path):
    # Saved as a file, a local cluster of processes needs the __main__ guard (once it failed
    # with "Nanny failed to start" in about 100 lines).
    pytest.importorskip("distributed")
    pytest.importorskip("tqdm")
    import trell
    from trell import _batchio

    scripts = dict(re.findall(r"```python (\S+\.py)\n(.*?)```", README.read_text(), re.S))
    assert "flows.py" in scripts
    (tmp_path / "flows.py").write_text(scripts["flows.py"])
    (tmp_path / "clips").mkdir()
    image1, image2, _ = trell.synthetic_scene(64, 48, seed=1)
    _batchio.write_png(str(tmp_path / "clips/walk_1.png"), np.rint(image1).astype(np.uint8))
    _batchio.write_png(str(tmp_path / "clips/walk_2.png"), np.rint(image2).astype(np.uint8))
    run = subprocess.run([sys.executable, "flows.py"], cwd=tmp_path, capture_output=True,
                         text=True, timeout=300, env=dict(os.environ, TRELL_NUM_THREADS="2"))
    assert run.returncode == 0, run.stderr
    assert run.stdout.startswith("1 0 []\n"), run.stdout
    assert sorted(os.listdir(tmp_path / "flows")) == [
        "walk.backward.flo", "walk.backward.png", "walk.forward.flo", "walk.forward.png"]
