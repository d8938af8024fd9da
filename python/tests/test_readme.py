"""The README's Python example runs as written (its C++ example is a CTest case). Blocks
fenced as ```python run; ```py blocks are sketches that need the reader's own files."""

import pathlib
import re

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
