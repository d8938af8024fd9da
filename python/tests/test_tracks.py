"""trell.track, the track files and the occlusion mask: tracks follow a known
motion, every input form gives the same tracks (arrays, a folder, the C++
tool), files round-trip and bad ones are rejected with the line."""

import os
import subprocess

import numpy as np
import pytest

import trell

SHIFT = 3  # pixels per frame: the crops move right, the content left


@pytest.fixture(scope="session")
def shifted_frames():
    """Four 96 x 72 uint8 crops of one textured image, each 3 px further right."""
    image, _, _ = trell.synthetic_scene(160, 120, seed=2)
    image = np.rint(image).astype(np.uint8)
    return [image[10:82, 20 + SHIFT * k : 116 + SHIFT * k] for k in range(4)]


@pytest.fixture(scope="session")
def shifted_tracks(shifted_frames):
    return trell.track(shifted_frames, outer_iterations=2, inner_iterations=4)


def same_tracks(a, b):
    return (
        a.frame_count == b.frame_count
        and len(a) == len(b)
        and all(np.array_equal(x, y) for x, y in zip(a, b))
        and np.array_equal(a.labels, b.labels)
    )


def test_tracks_follow_a_known_motion(shifted_tracks):
    s = shifted_tracks
    assert s.frame_count == 4 and len(s) == len(s.tracks) == len(s.labels) >= 12 * 9
    assert repr(s) == f"TrackSet({len(s)} tracks through 4 frames)"
    steps = []
    for t in s:
        assert t.dtype == np.float64 and t.shape[1] == 3
        assert np.array_equal(t[:, 0], np.arange(t[0, 0], t[0, 0] + len(t)))
        assert (t[:, 1] >= 0).all() and (t[:, 1] <= 95).all()
        steps.append(np.diff(t[:, 1:], axis=0))
    steps = np.concatenate(steps)
    assert len(steps) > 200
    assert np.median(np.abs(steps - [-SHIFT, 0])) < 0.1
    # Points leaving on the left end there; the cells emptied on the right
    # are seeded again in every frame.
    assert any(t[-1, 1] < SHIFT for t in s)
    assert any(t[0, 0] == 3 and t[0, 1] > 95 - 2 * SHIFT - 8 for t in s)
    assert not s.labels.any()


def test_arrays_folder_and_tool_give_the_same_tracks(
    tmp_path, shifted_frames, shifted_tracks, trell_flow_tool
):
    folder = tmp_path / "frames"
    folder.mkdir()
    for k, frame in enumerate(shifted_frames):
        height, width, _ = frame.shape
        (folder / f"frame{k}.ppm").write_bytes(
            b"P6\n%d %d\n255\n" % (width, height) + frame.tobytes()
        )
    quick = dict(outer_iterations=2, inner_iterations=4)
    assert same_tracks(trell.track(folder, **quick), shifted_tracks)
    assert same_tracks(trell.track(str(folder / "frame%d.ppm"), **quick), shifted_tracks)
    # Selection on arrays and on a folder picks the same frames.
    picked = dict(start=1, step=2, **quick)
    assert same_tracks(trell.track(shifted_frames, **picked), trell.track(folder, **picked))

    tool = os.path.join(os.path.dirname(trell_flow_tool), "trell-track")
    written = tmp_path / "tool.txt"
    subprocess.run(
        [tool, folder, "-o", written, "-q", "--outer", "2", "--inner", "4"],
        check=True,
        stdout=subprocess.DEVNULL,
    )
    mine = tmp_path / "mine.txt"
    trell.write_tracks(mine, shifted_tracks)
    assert mine.read_bytes() == written.read_bytes()

    # refine: off by default, and taken alike by the arrays' tracking and the tool's.
    assert same_tracks(trell.track(shifted_frames, refine=False, **quick), shifted_tracks)
    subprocess.run(
        [tool, folder, "-o", written, "-q", "--outer", "2", "--inner", "4", "--refine"],
        check=True,
        stdout=subprocess.DEVNULL,
    )
    trell.write_tracks(mine, trell.track(shifted_frames, refine=True, **quick))
    assert mine.read_bytes() == written.read_bytes()


def test_progress_is_reported_per_frame(shifted_frames):
    calls = []
    trell.track(
        iter(shifted_frames[:3]),
        outer_iterations=1,
        inner_iterations=1,
        progress=lambda done, total: calls.append((done, total)),
    )
    assert calls == [(1, None), (2, None), (3, None)]  # an iterator has no length


def test_track_files_round_trip(tmp_path, shifted_tracks):
    path = tmp_path / "t.txt"
    trell.write_tracks(path, shifted_tracks)
    back = trell.read_tracks(path)
    assert same_tracks(back, shifted_tracks)  # positions are float32 values: exact
    rows = [np.array([[2, 1.5, 2.0], [3, 2.25, 3.0]]), [[0, 7, 8]]]
    trell.write_tracks(path, rows, frame_count=6, labels=[4, -1])
    assert path.read_text() == "6\n2\n4 2\n1.5 2 2\n2.25 3 3\n-1 1\n7 8 0\n"
    back = trell.read_tracks(path)
    assert back.frame_count == 6 and back.labels.tolist() == [4, -1]
    assert np.array_equal(back[0], rows[0])


@pytest.mark.parametrize(
    "text, where",
    [
        ("", ":1: the file is empty"),
        ("5\n2\n0 1\n1 2 0\n", ":5: the file ends before track 2 of 2"),
        ("5\n1\n0 -2\n", ":3: track 1 of 1 has length -2"),
        ("5\n1\n0 1\n1 y 0\n", ':4: y is not a finite number: "y"'),
    ],
)
def test_malformed_track_files_name_the_line(tmp_path, text, where):
    path = tmp_path / "bad.txt"
    path.write_text(text)
    with pytest.raises(ValueError) as error:
        trell.read_tracks(path)
    assert str(error.value).startswith(str(path) + where)


def test_bad_input_is_refused_clearly(tmp_path, shifted_frames):
    frame = shifted_frames[0]
    with pytest.raises(FileNotFoundError):
        trell.read_tracks(tmp_path / "missing.txt")
    with pytest.raises(ValueError, match="only one frame; tracking needs at least two"):
        trell.track([frame])
    with pytest.raises(ValueError, match=r"frames\[1\] has shape \(71, 96\) but frames\[0\]"):
        trell.track([frame, frame[1:]])
    with pytest.raises(ValueError, match="grid must be between 1 and 1024, not 0"):
        trell.track([frame, frame], grid=0)
    with pytest.raises(ValueError, match="fb_absolute must be a finite number >= 0"):
        trell.track([frame, frame], fb_absolute=float("nan"))
    with pytest.raises(OSError, match="cannot open: No such file or directory"):
        trell.track(tmp_path / "nothing")
    (tmp_path / "empty").mkdir()
    with pytest.raises(OSError, match="the folder has no frames"):
        trell.track(tmp_path / "empty")
    with pytest.raises(ValueError, match=r"tracks\[0\]: frame 5.0 in row 1 does not follow"):
        trell.write_tracks(tmp_path / "t.txt", [[[0, 1, 1], [5, 1, 1]]])
    with pytest.raises(ValueError, match="frame_count must be above"):
        trell.write_tracks(tmp_path / "t.txt", [[[3, 1, 1]]], frame_count=3)
    with pytest.raises(OSError, match="does not exist"):
        trell.write_tracks(tmp_path / "no" / "t.txt", [[[0, 1, 1]]])
    assert sorted(os.listdir(tmp_path)) == ["empty"]


def test_occlusion_marks_what_fails_the_check():
    forward = np.zeros((6, 20, 2), np.float32)
    backward = np.zeros((6, 20, 2), np.float32)
    forward[..., 0] = 3
    backward[..., 0] = -3
    backward[:, 10:13, 0] = 2  # the targets of columns 7..9 disagree
    mask = trell.occlusion(forward, backward)
    assert mask.dtype == np.bool_ and mask.shape == (6, 20)
    expected = np.zeros(20, bool)
    expected[7:10] = True
    expected[17:] = True  # carried out of the frame
    assert (mask == expected).all()
    with pytest.raises(ValueError, match="differ in shape"):
        trell.occlusion(forward, backward[1:])
