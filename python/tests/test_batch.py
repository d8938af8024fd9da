"""trell.batch on local clusters of two worker processes on 127.0.0.1: outputs
equal to trell.flow pair by pair, a killed worker, reruns, failures, the CSV
input and the command; and the way from --refine to trell.flow's keyword."""

import os
import re
import signal
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

pytest.importorskip("distributed")
pytest.importorskip("tqdm")

import trell  # noqa: E402
import trell.batch  # noqa: E402
from trell._batch_tasks import METHOD_DEFAULTS  # noqa: E402
from trell import _batchio  # noqa: E402

# name -> (width, height, seed): six pairs, in the top folder and two levels below.
PAIRS = {
    "a": (64, 48, 0),
    "b": (64, 48, 1),
    "clips/c": (64, 48, 2),
    "clips/d": (72, 48, 3),
    "clips/deep/e": (64, 56, 4),
    "clips/deep/f": (64, 48, 5),
}
TIMEOUT = 180  # seconds for one batch run of these pairs


def same_bits(a, b):
    return a.dtype == b.dtype and a.shape == b.shape and a.tobytes() == b.tobytes()


def write_pairs(root, pairs):
    for name, (width, height, seed) in pairs.items():
        image1, image2, _ = trell.synthetic_scene(width, height, seed=seed)
        os.makedirs(os.path.dirname(root / name), exist_ok=True)
        _batchio.write_png(f"{root / name}_1.png", np.rint(image1).astype(np.uint8))
        _batchio.write_png(f"{root / name}_2.png", np.rint(image2).astype(np.uint8))


def files_under(root):
    return sorted(
        os.path.relpath(os.path.join(folder, f), root)
        for folder, _, files in os.walk(root)
        for f in files
    )


def expected_files(names, color=False):
    kinds = ["forward.flo", "backward.flo"] + (["forward.png", "backward.png"] if color else [])
    return sorted(f"{name}.{kind}" for name in names for kind in kinds)


def bounded(function, *args, timeout=TIMEOUT, **kwargs):
    """function(*args, **kwargs) on a thread, failing the test after timeout."""
    outcome = {}

    def target():
        try:
            outcome["value"] = function(*args, **kwargs)
        except BaseException as error:  # handed to the test thread
            outcome["error"] = error

    thread = threading.Thread(target=target, daemon=True)
    thread.start()
    thread.join(timeout)
    assert not thread.is_alive(), f"no result within {timeout} s"
    if "error" in outcome:
        raise outcome["error"]
    return outcome["value"]


@pytest.fixture(scope="module")
def pair_folder(tmp_path_factory):
    root = tmp_path_factory.mktemp("pairs")
    write_pairs(root, PAIRS)
    return root


@pytest.fixture(scope="module")
def reference(pair_folder):
    """name -> (forward, backward) from trell.flow on the images as read back."""
    flows = {}
    for name in PAIRS:
        image1 = _batchio.load_image(f"{pair_folder / name}_1.png")
        image2 = _batchio.load_image(f"{pair_folder / name}_2.png")
        flows[name] = trell.flow(image1, image2)
    return flows


def assert_outputs_match(out, reference, names):
    for name in names:
        forward, backward = reference[name]
        assert same_bits(trell.read_flo(f"{out / name}.forward.flo"), forward), name
        assert same_bits(trell.read_flo(f"{out / name}.backward.flo"), backward), name


def listening_addresses(processes):
    addresses = set()
    for process in processes:
        for connection in process.net_connections(kind="inet"):
            if connection.status == "LISTEN":
                addresses.add(connection.laddr.ip)
    return addresses


def test_two_workers_on_loopback_give_the_flows_of_trell_flow(pair_folder, reference, tmp_path):
    import psutil

    out = tmp_path / "out"
    cluster = trell.batch._LocalCluster(2)
    try:
        workers = cluster.client.scheduler_info()["workers"]
        assert len(workers) == 2 and all(a.startswith("tcp://127.0.0.1:") for a in workers)
        me = psutil.Process()
        assert listening_addresses([me, *me.children(recursive=True)]) == {"127.0.0.1"}
        summary = bounded(trell.batch.run, pair_folder, out, cluster.client, threads=2,
                          color=True, progress=False)
        assert len({r.pid for r in summary.results}) == 2  # both workers took pairs
    finally:
        cluster.close()
    assert (summary.done, summary.skipped, summary.failed) == (6, 0, [])
    assert summary.seconds > 0 and summary.pairs_per_minute > 0
    assert files_under(out) == expected_files(PAIRS, color=True)
    assert_outputs_match(out, reference, PAIRS)
    for name in ("a", "clips/deep/e"):
        # One colour scale for the pair's two images, as trell-flow has it.
        scale = trell._trell._motion_scale(*reference[name])
        for k, direction in enumerate(("forward", "backward")):
            colour = _batchio.load_image(f"{out / name}.{direction}.png")
            expected = trell.flow_to_color(reference[name][k], max_motion=scale)
            assert same_bits(colour, expected.astype(np.float32)), (name, direction)
    # Every output gets the mode the umask gives, not a temporary file's 0600.
    mask = os.umask(0o022)
    os.umask(mask)
    for name in expected_files(PAIRS, color=True):
        assert os.stat(out / name).st_mode & 0o777 == 0o666 & ~mask, name


def die_while_writing_the_first_flow(marker):
    """Run on each worker: the first flow file that any of them writes (the one that creates
    marker) is left half written, and its worker process is killed at once."""
    from trell import _batch_tasks

    write_flo = _batch_tasks._write_flo

    def write_half_then_die(path, flow):
        try:
            fd = os.open(marker, os.O_CREAT | os.O_EXCL | os.O_WRONLY)
        except FileExistsError:
            return write_flo(path, flow)
        with open(path, "wb") as file:
            file.write(b"PIEH")
        os.write(fd, f"{os.getpid()} {path}".encode())
        os.close(fd)
        os.kill(os.getpid(), signal.SIGKILL)

    _batch_tasks._write_flo = write_half_then_die


def test_a_killed_worker_loses_no_pair_and_leaves_no_partial_file(pair_folder, reference,
                                                                  tmp_path):
    out, marker = tmp_path / "out", tmp_path / "killed"
    cluster = trell.batch._LocalCluster(2)
    try:
        cluster.client.run(die_while_writing_the_first_flow, str(marker))
        summary = bounded(trell.batch.run, pair_folder, out, cluster.client, threads=1,
                          progress=False)
    finally:
        cluster.close()
    pid, partial = marker.read_text().split(" ", 1)
    stem = os.path.basename(partial)[1:].split(".tmp-")[0].rsplit(".", 1)[0]
    name = os.path.normpath(os.path.join(os.path.relpath(os.path.dirname(partial), out), stem))
    assert (summary.done, summary.failed) == (6, [])
    # The pair the dead worker held was finished by another process.
    assert [r.pid for r in summary.results if r.name == name] not in ([], [int(pid)])
    assert files_under(out) == expected_files(PAIRS)  # no temporary files either
    assert_outputs_match(out, reference, PAIRS)


def test_a_rerun_computes_only_what_is_missing(pair_folder, reference, tmp_path):
    out = tmp_path / "out"
    first = bounded(trell.batch.run, pair_folder, out, workers=2, threads=1, progress=False)
    assert (first.done, first.skipped) == (6, 0)
    stamps = {f: os.stat(out / f).st_mtime_ns for f in files_under(out)}

    again = bounded(trell.batch.run, pair_folder, out, workers=2, threads=1, progress=False)
    assert (again.done, again.skipped, again.failed, again.results) == (0, 6, [], [])
    assert {f: os.stat(out / f).st_mtime_ns for f in files_under(out)} == stamps

    # One output gone, and what a killed attempt at that pair left behind.
    os.unlink(out / "clips/deep/e.backward.flo")
    (out / "clips/deep/.e.forward.tmp-x1y2z3.flo").write_bytes(b"PIEH")
    (out / "clips/deep/.e.backward.tmp-q7.flo").write_bytes(b"")
    last = bounded(trell.batch.run, pair_folder, out, workers=2, threads=1, progress=False)
    assert (last.done, last.skipped) == (1, 5)
    assert [r.name for r in last.results] == ["clips/deep/e"]
    assert files_under(out) == expected_files(PAIRS)
    assert_outputs_match(out, reference, PAIRS)
    unchanged = {f: s for f, s in stamps.items() if not f.startswith("clips/deep/e.")}
    assert {f: os.stat(out / f).st_mtime_ns for f in unchanged} == unchanged


@pytest.fixture(scope="module")
def folder_with_faults(tmp_path_factory):
    root = tmp_path_factory.mktemp("faults")
    write_pairs(root, {"good": (64, 48, 0), "sub/good": (64, 48, 1)})
    write_pairs(root, {"cut": (64, 48, 2), "sizes": (64, 48, 3)})
    write_pairs(root, {"sizes_other": (80, 48, 3)})
    (root / "cut_2.png").write_bytes((root / "cut_2.png").read_bytes()[:300])
    os.replace(root / "sizes_other_2.png", root / "sizes_2.png")
    os.unlink(root / "sizes_other_1.png")
    write_pairs(root, {"lone": (64, 48, 4)})
    os.unlink(root / "lone_2.png")
    (root / "notes.txt").write_text("not an image\n")
    write_pairs(root, {"frames/frame": (64, 48, 5)})  # frame_1, frame_2, frame_3: a sequence
    os.link(root / "frames/frame_1.png", root / "frames/frame_3.png")
    return root


def test_bad_pairs_fail_with_their_reasons_and_the_rest_complete(folder_with_faults, tmp_path):
    out = tmp_path / "out"
    summary = bounded(trell.batch.run, folder_with_faults, out, workers=2, threads=1,
                      color=True, progress=False)
    assert summary.done == 3
    reasons = dict(summary.failed)
    assert sorted(reasons) == ["cut", "lone", "sizes"]
    expected = {
        "cut": r"^cut_2\.png: broken PNG file: ",
        "sizes": r"^sizes_1\.png is 64x48 but sizes_2\.png is 80x48: the images must have one size$",
        "lone": r"^lone_1\.png has no partner lone_2$",
    }
    for name, pattern in expected.items():
        assert re.search(pattern, reasons[name]), (name, reasons[name])
    # frame_1, frame_2, frame_3: a sequence, tracked.
    assert files_under(out) == sorted(expected_files(["good", "sub/good"], color=True)
                                      + ["frames.tracks.txt"])
    assert trell.read_tracks(out / "frames.tracks.txt").frame_count == 3
    assert "3 failed" in str(summary) and "failed: sizes: sizes_1.png is 64x48" in str(summary)
    assert "frames per second" in str(summary) and summary.frames_per_second > 0


def test_csv_rows_name_their_outputs(pair_folder, reference, tmp_path):
    out = tmp_path / "out"
    table = tmp_path / "pairs.csv"
    table.write_text(
        "image1,image2,name\n"
        f"{pair_folder}/a_1.png,{pair_folder}/a_2.png,first\n"
        "# a comment\n"
        f"{pair_folder}/clips/c_1.png,{pair_folder}/clips/c_2.png,\n"
        f"{pair_folder}/b_1.png,{pair_folder}/b_2.png,first\n"
        f"{pair_folder}/b_1.png,{pair_folder}/missing.png,second\n"
        f"{pair_folder}/b_1.png\n"
    )
    summary = bounded(trell.batch.run, table, out, workers=1, threads=2, progress=False)
    # Without a name: image1's name (its path relative to the CSV file's folder
    # when it lies inside) less _1.
    c_name = "c"
    assert summary.done == 2
    assert dict(summary.failed) == {
        "pairs.csv row 5": "output name first is used by row 2",
        "second": f"{pair_folder}/missing.png: no such file",
        "pairs.csv row 7": "expected image1,image2[,name]",
    }
    assert files_under(out) == expected_files(["first", c_name])
    assert same_bits(trell.read_flo(out / "first.forward.flo"), reference["a"][0])


def test_the_command_prints_the_summary_and_fails_on_failures(folder_with_faults, tmp_path):
    out = tmp_path / "out"
    command = [sys.executable, "-m", "trell.batch", str(folder_with_faults), str(out),
               "--workers", "2", "--threads", "1", "--outer", "2"]
    done = subprocess.run(command, capture_output=True, text=True, timeout=TIMEOUT)
    assert done.returncode == 1, done.stderr
    assert done.stdout.startswith("6 tasks: 3 done, 0 skipped, 3 failed in ")
    assert "failed: lone: lone_1.png has no partner lone_2" in done.stdout
    assert files_under(out) == sorted(expected_files(["good", "sub/good"])
                                      + ["frames.tracks.txt"])
    image1 = _batchio.load_image(folder_with_faults / "good_1.png")
    image2 = _batchio.load_image(folder_with_faults / "good_2.png")
    forward, _ = trell.flow(image1, image2, outer_iterations=2)
    assert same_bits(trell.read_flo(out / "good.forward.flo"), forward)

    (tmp_path / "binary.dat").write_bytes(b"\xc0\x80\xff" * 100)
    for inputs, outputs, message in (
        (tmp_path / "nothing", out, "nothing: no such folder or CSV file"),
        (tmp_path / "binary.dat", out,
         "binary.dat: not a CSV file of pairs (image1,image2[,name]), a video or a folder"),
        (folder_with_faults, folder_with_faults, "must not be the input folder or hold it"),
    ):
        bad = subprocess.run([sys.executable, "-m", "trell.batch", str(inputs), str(outputs)],
                             capture_output=True, text=True, timeout=60)
        assert bad.returncode == 1 and bad.stderr.startswith("trell-batch: "), bad.stderr
        assert message in bad.stderr and bad.stderr.count("\n") == 1


def test_a_scheduler_address_shares_each_hosts_cores_among_its_worker_threads(pair_folder,
                                                                             reference, tmp_path):
    from distributed import LocalCluster

    out = tmp_path / "out"
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                      dashboard_address=None,
                      scheduler_kwargs={"dashboard": False, "dashboard_address": "127.0.0.1:0"},
                      ) as cluster:
        summary = bounded(trell.batch.run, pair_folder, out, scheduler=cluster.scheduler_address,
                          progress=False)
    assert (summary.done, summary.failed) == (6, [])
    share = max(1, trell.batch.usable_cores() // 2)
    assert {(r.host, r.threads) for r in summary.results} == {("127.0.0.1", share)}
    assert_outputs_match(out, reference, PAIRS)


def test_a_folder_of_numbered_frames_and_a_video_are_sequences(tmp_path):
    """The input folder itself holding numbered frames is one sequence (once one line per
    frame, "not part of a pair"); a video named as the input is one too (once read as a CSV
    file)."""
    frames = tmp_path / "walk"
    frames.mkdir()
    for k in range(3):
        image, _, _ = trell.synthetic_scene(64, 48, seed=k)
        _batchio.write_png(str(frames / f"frame_{k:04d}.png"), np.rint(image).astype(np.uint8))
    (tmp_path / "broken.mp4").write_bytes(b"no video here" * 20)
    out = tmp_path / "out"
    summary = bounded(trell.batch.run, frames, out, workers=1, threads=2, progress=False,
                      outer_iterations=1, inner_iterations=2)
    assert (summary.done, summary.failed) == (1, [])
    expected = trell.track(str(frames), threads=2, outer_iterations=1, inner_iterations=2)
    trell.write_tracks(tmp_path / "expected.txt", expected)
    assert (out / "walk.tracks.txt").read_bytes() == (tmp_path / "expected.txt").read_bytes()
    assert os.listdir(out) == ["walk.tracks.txt"]  # no temporary file
    summary = bounded(trell.batch.run, tmp_path / "broken.mp4", out, workers=1, threads=1,
                      progress=False)
    assert summary.done == 0 and [name for name, _ in summary.failed] == ["broken"]
    assert "not an image or a video FFmpeg can read" in summary.failed[0][1]


def test_ctrl_c_prints_the_summary_so_far_and_exits_130(tmp_path):
    """One pair finishes; the other waits on an image that is a pipe nobody writes to, so the
    run is still going when Ctrl-C comes, whatever the machine's speed."""
    inputs = tmp_path / "in"
    write_pairs(inputs, {"good": (64, 48, 0), "waits": (64, 48, 1)})
    os.unlink(inputs / "waits_1.png")
    os.mkfifo(inputs / "waits_1.png")
    out = tmp_path / "out"
    command = [sys.executable, "-m", "trell.batch", str(inputs), str(out), "--workers", "2",
               "--threads", "1", "--no-progress"]
    run = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                           start_new_session=True,
                           preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    try:
        deadline = time.monotonic() + TIMEOUT
        while not (out / "good.backward.flo").exists():
            assert run.poll() is None and time.monotonic() < deadline, run.stderr.read()
            time.sleep(0.05)
        os.killpg(run.pid, signal.SIGINT)  # as the terminal sends it: to the whole group
        stdout, stderr = run.communicate(timeout=TIMEOUT)
    finally:
        if run.poll() is None:
            os.killpg(run.pid, signal.SIGKILL)
    assert run.returncode == 130, stderr
    assert stderr == "trell-batch: interrupted\n"
    assert re.match(r"^2 tasks: 1 done, 0 skipped, 0 failed, 1 unfinished in .* before the interrupt\n$",
                    stdout), stdout
    assert files_under(out) == expected_files(["good"])


def test_every_method_keyword_of_trell_flow_is_on_every_entry():
    import inspect

    from trell._batch_tasks import METHOD_DEFAULTS

    flow = inspect.signature(trell.flow).parameters
    track = inspect.signature(trell.track).parameters
    # Every method keyword is on both entries and left to the preset unless given.
    for name in METHOD_DEFAULTS:
        assert flow[name].default is None and track[name].default is None, name
    assert flow["preset"].default == track["preset"].default == "method"
    assert "threads" in track and "search_radius" in METHOD_DEFAULTS
    options = {a.dest for a in trell.batch._parser()._actions}
    assert set(METHOD_DEFAULTS) | {"threads", "preset"} <= options
    # All of them come from the library's one table, under trell-flow's option names.
    table = trell._api.METHOD_OPTIONS
    assert [o["keyword"] for o in table] == list(METHOD_DEFAULTS)
    flags = {s for a in trell.batch._parser()._actions for s in a.option_strings}
    assert {o["flag"] for o in table} <= flags and "--outer" in flags


# The options given reach run() beside the preset; those not given are left to the preset.
@pytest.mark.parametrize("flags, expected", [
    ([], {"preset": "method", "outer_iterations": 2}),
    (["--refine"], {"preset": "method", "outer_iterations": 2, "refine": True}),
    (["--preset", "accurate", "--interpolate"],
     {"preset": "accurate", "outer_iterations": 2, "interpolate": True}),
    # A switch the preset turns on, off again.
    (["--preset", "accurate", "--no-keypoints", "--no-refine", "--prefer-interpolated"],
     {"preset": "accurate", "outer_iterations": 2, "keypoints": False, "refine": False,
      "prefer_interpolated": True}),
])
def test_the_command_passes_the_preset_and_the_options_given(monkeypatch, flags, expected):
    seen = {}

    def run(inputs, outputs, **keywords):
        seen.update(keywords)
        return trell.batch.Summary()

    monkeypatch.setattr(trell.batch, "run", run)
    assert trell.batch.main(["pairs", "flows", "--outer", "2", *flags]) == 0
    method = {k: v for k, v in seen.items() if k == "preset" or k in METHOD_DEFAULTS}
    assert method == expected


def test_an_unknown_preset_is_refused_before_any_work(tmp_path, capsys):
    with pytest.raises(ValueError, match="unknown preset 'best'"):
        trell.batch.run(tmp_path, tmp_path / "out", preset="best")
    assert not (tmp_path / "out").exists()
    with pytest.raises(SystemExit) as exit:
        trell.batch.main([str(tmp_path), str(tmp_path / "out"), "--preset", "best"])
    assert exit.value.code == 2
    assert "invalid choice: 'best'" in capsys.readouterr().err


def test_a_task_hands_refine_to_trell_flow(pair_folder, tmp_path, monkeypatch):
    from trell._batch_tasks import METHOD_DEFAULTS, PairTask, TaskOptions, output_paths, run_pair

    flow, keywords = trell.flow, []

    def recording_flow(image1, image2, **given):
        keywords.append(given)
        return flow(image1, image2, **given)

    monkeypatch.setattr(trell, "flow", recording_flow)
    task = PairTask("a", f"{pair_folder / 'a'}_1.png", f"{pair_folder / 'a'}_2.png",
                    output_paths(str(tmp_path), "a", False))
    options = TaskOptions(method={**METHOD_DEFAULTS, "refine": True}, threads=2)
    assert run_pair(task, options).status == "done"
    assert [k["refine"] for k in keywords] == [True]
    image1 = _batchio.load_image(task.image1)
    image2 = _batchio.load_image(task.image2)
    forward, backward = flow(image1, image2, refine=True)
    assert same_bits(trell.read_flo(task.outputs[0]), forward)
    assert same_bits(trell.read_flo(task.outputs[1]), backward)


@pytest.mark.parametrize("error", [MemoryError, RuntimeError])
def test_a_failing_library_call_fails_the_pair_not_the_worker(pair_folder, tmp_path, monkeypatch,
                                                              error):
    from trell._batch_tasks import METHOD_DEFAULTS, PairTask, TaskOptions, output_paths, run_pair

    line = "Cuda error in file 'driver/trell.cpp' in line 60 : out of memory."

    def failing_flow(image1, image2, **given):
        raise error(line)

    monkeypatch.setattr(trell, "flow", failing_flow)
    task = PairTask("a", f"{pair_folder / 'a'}_1.png", f"{pair_folder / 'a'}_2.png",
                    output_paths(str(tmp_path), "a", False))
    result = run_pair(task, TaskOptions(method=dict(METHOD_DEFAULTS), threads=1))
    assert result.status == "failed" and result.reason == line
    assert not any(os.path.exists(path) for path in task.outputs)
