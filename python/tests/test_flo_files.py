"""read_flo and write_flo: the .flo layout, round trips and their failures."""

import os
import pathlib
import struct

import numpy as np
import pytest

import trell


def test_layout_is_width_height_then_interleaved_rows(tmp_path):
    # H x W = 1 x 2 with u = (1, 2), v = (3, 4).
    flow = np.array([[[1, 3], [2, 4]]], dtype=np.float32)
    path = tmp_path / "a.flo"
    trell.write_flo(path, flow)
    assert path.read_bytes() == b"PIEH" + struct.pack("<2i4f", 2, 1, 1, 3, 2, 4)


def test_round_trip_keeps_every_bit(tmp_path):
    rng = np.random.default_rng(5)
    flow = rng.normal(0, 30, (7, 5, 2)).astype(np.float32)
    flow[0, 0] = [1e10, 1e10]  # unknown
    flow[1, 2] = [np.nan, -np.inf]
    flow[3, 4] = [-0.0, np.finfo(np.float32).tiny / 4]  # subnormal
    for path in (tmp_path / "f.flo", str(tmp_path / "s.flo")):  # PathLike and str
        trell.write_flo(path, flow)
        back = trell.read_flo(path)
        assert back.dtype == np.float32 and back.shape == (7, 5, 2)
        assert back.tobytes() == flow.tobytes()


def test_float64_and_strided_flows_are_written_as_float32(tmp_path):
    flow = np.arange(3 * 4 * 2, dtype=np.float64).reshape(3, 4, 2) / 3
    view = np.asfortranarray(flow)[:, ::-1]
    trell.write_flo(tmp_path / "v.flo", view)
    assert np.array_equal(trell.read_flo(tmp_path / "v.flo"), view.astype(np.float32))


@pytest.mark.parametrize(
    "contents, error, message",
    [
        (None, FileNotFoundError, "No such file"),
        (b"PIEF" + struct.pack("<2i", 1, 1) + bytes(8), ValueError, "no PIEH tag"),
        (b"PIEH" + struct.pack("<2i", 2, 2) + bytes(8), ValueError, "broken .flo file"),
        (b"PIEH" + struct.pack("<2i", 1, 1) + bytes(12), ValueError, "broken .flo file"),
        (b"PIEH" + struct.pack("<2i", 0, 5), ValueError, "invalid size 0x5"),
        (b"PIEH\x01", ValueError, "header cut short"),
    ],
    ids=["missing", "wrong tag", "short", "trailing bytes", "zero width", "cut header"],
)
def test_read_rejects(tmp_path, contents, error, message):
    path = tmp_path / "bad.flo"
    if contents is not None:
        path.write_bytes(contents)
    with pytest.raises(error, match=message):
        trell.read_flo(path)


def test_read_of_a_folder_is_an_os_error(tmp_path):
    with pytest.raises(IsADirectoryError):
        trell.read_flo(tmp_path)


@pytest.mark.skipif(os.geteuid() == 0, reason="root reads every file")
def test_read_of_an_unreadable_file_is_a_permission_error(tmp_path):
    path = tmp_path / "locked.flo"
    trell.write_flo(path, np.zeros((1, 1, 2), np.float32))
    path.chmod(0)
    with pytest.raises(PermissionError):
        trell.read_flo(path)


def test_failed_write_raises_and_leaves_nothing(tmp_path):
    with pytest.raises(OSError, match="does not exist"):
        trell.write_flo(tmp_path / "nowhere" / "f.flo", np.zeros((2, 2, 2), np.float32))
    target = tmp_path / "f.flo"
    trell.write_flo(target, np.ones((2, 2, 2), np.float32))
    with pytest.raises(ValueError, match="H x W x 2"):
        trell.write_flo(target, np.zeros((2, 2, 3), np.float32))
    # The earlier file is untouched and no temporary file is left beside it.
    assert np.array_equal(trell.read_flo(target), np.ones((2, 2, 2), np.float32))
    assert sorted(p.name for p in pathlib.Path(tmp_path).iterdir()) == ["f.flo"]


def test_a_name_without_flo_warns_in_python_not_about_a_temporary_file(tmp_path, capfd):
    # Once the library's line about the temporary file (".q.tmp-XXXXXX.png should have ...").
    path = tmp_path / "q.png"
    with pytest.warns(UserWarning, match="q.png' does not end in .flo"):
        trell.write_flo(path, np.ones((2, 3, 2), np.float32))
    assert capfd.readouterr().out == ""
    assert trell.read_flo(path).shape == (2, 3, 2)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["q.png"]
