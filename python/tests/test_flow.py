"""trell.flow: accuracy on the synthetic scene, agreement with the C++ entry,
input layouts, output silencing and threads."""

import io
import os
import re
import signal
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import trell


def same_bits(a, b):
    return a.dtype == b.dtype and a.shape == b.shape and a.tobytes() == b.tobytes()


def test_synthetic_scene_is_deterministic_with_a_known_flow():
    image1, image2, truth = trell.synthetic_scene(80, 60, seed=4)
    assert image1.shape == image2.shape == (60, 80, 3) and truth.shape == (60, 80, 2)
    assert image1.dtype == truth.dtype == np.float32
    assert 0 <= image1.min() and image1.max() <= 255
    unknown = np.abs(truth) > 1e9
    assert (unknown[..., 0] == unknown[..., 1]).all() and 0 < unknown.mean() < 0.5
    again = trell.synthetic_scene(80, 60, seed=4)
    other = trell.synthetic_scene(80, 60, seed=5)
    assert all(same_bits(a, b) for a, b in zip(again, (image1, image2, truth)))
    assert not np.array_equal(other[0], image1)


def test_flow_finds_the_scene_motion_in_both_directions():
    image1, image2, truth = trell.synthetic_scene(320, 240, seed=0)
    forward, backward = trell.flow(image1, image2)
    assert forward.shape == backward.shape == (240, 320, 2)
    assert forward.dtype == backward.dtype == np.float32
    error = trell.endpoint_error(forward, truth)
    assert error < 1.5
    assert error < trell.endpoint_error(np.zeros_like(truth), truth) / 5
    # Away from the moving objects and the borders the backward flow undoes the
    # small background motion.
    known = (np.abs(truth) < 8).all(axis=2)
    known[:20], known[-20:], known[:, :20], known[:, -20:] = False, False, False, False
    assert np.median(np.abs(forward + backward)[known]) < 0.25


@pytest.mark.parametrize("arguments, keywords", [
    ([], None), (["--refine"], {"refine": True}), (["--preset", "accurate"], {"preset": "accurate"}),
    (["--preset", "fast", "--outer", "2"], {"preset": "fast", "outer_iterations": 2}),
    (["--preset", "accurate", "--no-keypoints", "--no-prefer-interpolated"],
     {"preset": "accurate", "keypoints": False, "prefer_interpolated": False}),
])
def test_forward_flow_equals_the_cpp_entry(tmp_path, small_pair, small_flows, trell_flow_tool,
                                           arguments, keywords):
    names = []
    for k, image in enumerate(small_pair):
        name = tmp_path / f"frame{k}.ppm"
        height, width, _ = image.shape
        name.write_bytes(b"P6\n%d %d\n255\n" % (width, height) + image.tobytes())
        names.append(str(name))
    forward_file, backward_file = tmp_path / "f.flo", tmp_path / "b.flo"
    subprocess.run(
        [trell_flow_tool, *names, "-o", forward_file, "--backward", backward_file, "-q",
         *arguments],
        check=True,
    )
    flows = trell.flow(*small_pair, **keywords) if keywords else small_flows
    assert same_bits(trell.read_flo(forward_file), flows[0])
    assert same_bits(trell.read_flo(backward_file), flows[1])


def test_photographed_layers_with_occlusion_are_followed_and_refined(tmp_path, trell_flow_tool):
    # The scene bank's small pair: photographed objects over a photographed background, its
    # truth unknown where pixels are occluded or leave the image. The method stays within a
    # few pixels on it and the refinement, made for such footage, brings the error down.
    pair = os.path.join(os.path.dirname(__file__), "..", "..", "tests", "data",
                        "bank-layered-160x120")
    truth = trell.read_flo(os.path.join(pair, "truth.flo"))
    assert 0.7 < (np.abs(truth) < 1e9).all(axis=2).mean() < 0.95
    errors = {}
    for name, options in (("method", []), ("refined", ["--refine"])):
        forward = tmp_path / f"{name}.flo"
        subprocess.run([trell_flow_tool, os.path.join(pair, "image1.png"),
                        os.path.join(pair, "image2.png"), "-o", forward,
                        "--backward", tmp_path / f"{name}.backward.flo", "-q", *options],
                       check=True)
        errors[name] = trell.endpoint_error(trell.read_flo(forward), truth)
    assert errors["method"] < 3.5  # 3.01 px today
    assert errors["refined"] < 0.9 * errors["method"]  # 2.51 px today


def test_refine_false_is_the_default_and_refined_flows_keep_their_form(small_pair, small_flows):
    off = trell.flow(*small_pair, refine=False)
    assert same_bits(off[0], small_flows[0]) and same_bits(off[1], small_flows[1])
    forward, backward = trell.flow(*small_pair, refine=True)
    assert forward.shape == backward.shape == (48, 64, 2)
    assert forward.dtype == backward.dtype == np.float32
    assert np.isfinite(forward).all() and np.isfinite(backward).all()
    # With the forward flow alone (no backward flow to check it against) the call still gives
    # the forward flow, and None for the backward one.
    forward_only, none = trell.flow(*small_pair, refine=True, backward=False)
    assert none is None and forward_only.shape == (48, 64, 2)
    assert np.isfinite(forward_only).all()


def test_the_switches_a_preset_turns_on_can_be_turned_off(small_pair):
    # Each reaches the library: the flow changes, except for the refinement's schedule, which
    # keeps the values.
    accurate, _ = trell.flow(*small_pair, preset="accurate")
    for keyword in ("keypoints", "prefer_interpolated", "refine"):
        assert trell.preset_options("accurate")[keyword]
        off, _ = trell.flow(*small_pair, preset="accurate", **{keyword: False})
        assert not same_bits(off, accurate), keyword
    assert not trell.preset_options("accurate")["refine_side_by_side"]
    side_by_side, _ = trell.flow(*small_pair, preset="accurate", refine_side_by_side=True)
    assert same_bits(side_by_side, accurate)


def test_a_preset_fills_the_options_not_given_and_method_is_the_default(small_pair, small_flows):
    method = trell.flow(*small_pair, preset="method")
    assert same_bits(method[0], small_flows[0]) and same_bits(method[1], small_flows[1])
    accurate = trell.preset_options("accurate")
    assert accurate["refine"] and accurate["interpolate"] and accurate["fit_search_radius"]
    given = trell.preset_options("accurate", refine=False, search_radius=100, alpha=None)
    assert given == {**accurate, "refine": False, "search_radius": 100, "fit_search_radius": False}
    # The preset's wide radius is fitted to a 64 x 48 pair; the same radius given is refused.
    forward, _ = trell.flow(*small_pair, preset="accurate", backward=False)
    assert forward.shape == (48, 64, 2) and np.isfinite(forward).all()
    with pytest.raises(ValueError, match="search_radius must be between 8 and 64, not 320"):
        trell.flow(*small_pair, preset="accurate", search_radius=320)
    with pytest.raises(TypeError, match="unexpected keyword argument 'radius'"):
        trell.preset_options("fast", radius=3)


@pytest.mark.parametrize("call", [
    lambda p: trell.preset_options(p),
    lambda p: trell.flow(np.zeros((30, 30, 3)), np.zeros((30, 30, 3)), preset=p),
    lambda p: trell.track([np.zeros((30, 30, 3))] * 2, preset=p),
])
def test_an_unknown_preset_is_a_value_error_naming_the_presets(call):
    with pytest.raises(ValueError, match=r"^unknown preset 'best' \(presets: method, accurate, fast\)$"):
        call("best")


def test_every_input_form_gives_the_same_flow(small_pair, small_flows):
    image1, image2 = small_pair
    kept = image1.copy()
    bgr = np.ascontiguousarray(image1[..., ::-1])
    padded = np.zeros((2 * image1.shape[0], image1.shape[1] + 3, 3), np.uint8)
    padded[::2, 3:] = image1
    forms = {
        "float64": (image1.astype(np.float64), image2.astype(np.float64)),
        "float32 Fortran order": (np.asfortranarray(image1, np.float32), image2),
        "big-endian float64": (image1.astype(">f8"), image2.astype(">f8")),
        "strided view": (padded[::2, 3:], image2),
        "reversed channel view": (bgr[..., ::-1], image2),
    }
    for name, (a, b) in forms.items():
        forward, backward = trell.flow(a, b)
        assert same_bits(forward, small_flows[0]), name
        assert same_bits(backward, small_flows[1]), name
    assert np.array_equal(image1, kept)


def test_grey_images_are_expanded_to_three_channels(small_pair):
    grey1, grey2 = (image[..., 1] for image in small_pair)
    expanded = [np.repeat(g[..., None], 3, axis=2) for g in (grey1, grey2)]
    quick = dict(outer_iterations=1, inner_iterations=2)
    expected = trell.flow(*expanded, **quick)
    for form in ((grey1, grey2), (grey1[..., None], grey2[..., None])):  # H x W and H x W x 1
        for a, b in zip(trell.flow(*form, **quick), expected):
            assert same_bits(a, b)


def test_forward_only_gives_the_same_forward_flow(small_pair, small_flows):
    forward, backward = trell.flow(*small_pair, backward=False)
    assert same_bits(forward, small_flows[0]) and backward is None


def test_progress_reports_each_stage_and_level(small_pair, capsys):
    quick = dict(outer_iterations=1, inner_iterations=1)
    reports = []
    trell.flow(*small_pair, progress=reports.append, **quick)
    assert all(isinstance(r, trell.Progress) for r in reports)
    for direction in ("forward", "backward"):
        mine = [r for r in reports if r.direction == direction]
        assert [r.stage for r in mine[:2]] == ["matching", "solving"] and mine[-1].stage == "done"
        solving = [r for r in mine if r.stage == "solving"]
        assert [r.level for r in solving] == list(range(len(solving)))
        assert all(r.levels == len(solving) for r in solving)
        fractions = [r.fraction for r in mine]
        assert fractions == sorted(fractions) and fractions[0] == 0 and fractions[-1] == 1
    # The directions run side by side: their reports interleave and either may end the call.
    assert reports[-1].stage == "done"

    # progress=True: plain lines on a standard error that is not a terminal.
    trell.flow(*small_pair, progress=True, backward=False, **quick)
    lines = capsys.readouterr().err.splitlines()
    assert lines[0] == "trell: forward: matching" and lines[-1] == "trell: forward: done"
    assert len(lines) == 3 and lines[1].startswith("trell: forward: solving (")


class Terminal(io.StringIO):
    def isatty(self):
        return True


def test_progress_bar_on_a_terminal_is_one_line_redrawn(small_pair, monkeypatch):
    terminal = Terminal()
    monkeypatch.setattr(sys, "stderr", terminal)
    trell.flow(*small_pair, progress=True, outer_iterations=1, inner_iterations=1)
    shown = terminal.getvalue()
    assert shown.startswith("\rtrell [") and shown.endswith("\n") and shown.count("\n") == 1
    # The directions run side by side: whichever finishes last takes the bar to 100 %.
    assert re.search(r"\rtrell \[#{30}\] 100% (forward|backward): done", shown)


def test_an_exception_in_the_progress_callable_stops_the_flow(small_pair):
    def stop(report):
        if report.stage == "solving" and report.level == 2:
            raise LookupError("enough")

    with pytest.raises(LookupError, match="enough"):
        trell.flow(*small_pair, progress=stop)
    with pytest.raises(TypeError, match="progress must be None, True or a callable"):
        trell.flow(*small_pair, progress="yes")


def test_synthetic_scene_defaults_to_the_demo(tmp_path, trell_flow_tool):
    # Once seed 0 against the demo's 1, and unrounded values against its PNG files: the
    # README's figures did not reproduce.
    assert all(
        same_bits(a, b)
        for a, b in zip(trell.synthetic_scene(64, 48), trell.synthetic_scene(64, 48, seed=1))
    )
    image1, image2, _ = trell.synthetic_scene(64, 48)
    assert np.array_equal(image1, np.rint(image1))
    subprocess.run(
        [trell_flow_tool, "--demo", tmp_path, "--demo-size", "64x48", "-q"],
        check=True, stdout=subprocess.DEVNULL,
    )
    forward, backward = trell.flow(image1, image2)
    assert same_bits(trell.read_flo(tmp_path / "forward.flo"), forward)
    assert same_bits(trell.read_flo(tmp_path / "backward.flo"), backward)


# Standard error: trell.flow silences standard output while it runs. The forward direction's
# report at solving level 10 waits until the interrupt has arrived (Python's C-level handler
# writes each signal to the wakeup pipe at once, on whatever thread it lands), so the reports
# that follow are those made after it. The handler raises nothing: only the library's own
# reaction to the signal can end the call, and the call must still raise KeyboardInterrupt.
INTERRUPTED_CHILD = """
import os, signal, sys, threading, trell
image1, image2, _ = trell.synthetic_scene(640, 480)
arrived, wakeup = os.pipe()
os.set_blocking(wakeup, False)
signal.set_wakeup_fd(wakeup)
signal.signal(signal.SIGINT, lambda signum, frame: None)
interrupted = False
after = []

def report(p):
    global interrupted
    if interrupted:
        after.append(f"{p.direction}:{p.stage}:{p.level}")
    elif p.direction == "forward" and p.stage == "solving" and p.level == 10:
        print("solving", file=sys.stderr, flush=True)
        os.read(arrived, 1)
        interrupted = True

try:
    trell.flow(image1, image2, progress=report)
    print("finished", file=sys.stderr, flush=True)
except KeyboardInterrupt:
    print("interrupted", *after, file=sys.stderr, flush=True)
# Nothing was left running, locked or half done: the next call works.
print("threads", threading.active_count(), file=sys.stderr, flush=True)
forward, _ = trell.flow(image1[:64, :64], image2[:64, :64], backward=False, outer_iterations=1)
print("again", forward.shape, file=sys.stderr, flush=True)
"""


def test_ctrl_c_stops_the_flow_at_the_next_check():
    # Once it took effect only when the whole computation had ended (4.9 s later). How fast it
    # ends is measured by bench/interrupt_latency.py.
    child = subprocess.Popen(
        [sys.executable, "-c", INTERRUPTED_CHILD],
        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
    )
    try:
        assert child.stderr.readline() == "solving\n"
        child.send_signal(signal.SIGINT)
        _, rest = child.communicate()
    finally:
        child.kill()
        child.wait()
        child.stderr.close()
    lines = rest.splitlines()
    assert child.returncode == 0, rest
    assert lines[0].startswith("interrupted") and lines[1:] == ["threads 1", "again (64, 64, 2)"]
    after = lines[0].split()[1:]
    # The forward direction stops at the check that follows its report; the backward one, side
    # by side, at its next check: at most the one report that comes with it, never "done".
    assert not [r for r in after if r.startswith("forward:")], after
    assert len(after) <= 1 and not any(":done:" in r for r in after), after


def test_ctrl_c_while_a_call_sets_up_its_handler_ends_the_call(small_pair, monkeypatch):
    # The call asks the threading module whether it runs on the main thread: Python code, in
    # which Python's handler raises the KeyboardInterrupt of a Ctrl-C that has just come. It
    # was cleared there, and the whole computation then ran deaf to Ctrl-C (25 s at 640 x 480
    # with the accurate preset).
    def interrupted():
        raise KeyboardInterrupt

    monkeypatch.setattr(threading, "current_thread", interrupted)
    with pytest.raises(KeyboardInterrupt):
        trell.flow(*small_pair)
    with pytest.raises(KeyboardInterrupt):
        trell.track(list(small_pair))


def test_quiet_silences_the_library_lines_only_while_it_runs(capfd, small_pair):
    quick = dict(outer_iterations=1, inner_iterations=1)
    print("before")
    trell.flow(*small_pair, **quick)
    print("after")
    assert capfd.readouterr().out == "before\nafter\n"
    trell.flow(*small_pair, quiet=False, **quick)
    lines = capfd.readouterr().out.splitlines()
    assert sum(line.startswith("Total time = ") for line in lines) == 2  # one per direction


def test_quiet_keeps_what_other_threads_print_meanwhile(capfd, small_pair):
    # A quiet call once pointed descriptor 1 at /dev/null, dropping other threads' lines.
    done = threading.Event()
    written = []

    def chatter():
        while not done.is_set() or not written:
            line = f"line {len(written)}\n"
            os.write(1, line.encode())
            written.append(line)
            time.sleep(0.002)

    writer = threading.Thread(target=chatter)
    writer.start()
    try:
        trell.flow(*small_pair, outer_iterations=1, inner_iterations=2)
    finally:
        done.set()
        writer.join()
    assert capfd.readouterr().out == "".join(written)


def test_thread_counts_give_the_same_bits(small_pair, small_flows):
    for threads in (1, 3):
        forward, backward = trell.flow(*small_pair, threads=threads)
        assert same_bits(forward, small_flows[0]) and same_bits(backward, small_flows[1])


def test_concurrent_calls_take_turns_and_release_the_gil(capfd, small_pair, small_flows):
    # The first call, at its first report, waits until the second has been started; the second
    # then waits for its turn inside the library while the first goes on reporting, which needs
    # the GIL from the first call's threads: a call that kept the GIL while it waited, or while
    # it computed, would never end.
    results, order = [None, None], []
    first_reporting, second_started = threading.Event(), threading.Event()

    def report(k, p):
        if k == 0 and not first_reporting.is_set():
            first_reporting.set()
            assert second_started.wait(300)
        order.append(k)

    def work(k):
        if k == 1:
            second_started.set()
        results[k] = trell.flow(*small_pair, progress=lambda p: report(k, p))

    first = threading.Thread(target=work, args=(0,), daemon=True)
    second = threading.Thread(target=work, args=(1,), daemon=True)
    first.start()
    assert first_reporting.wait(300)
    second.start()
    for t in (first, second):
        t.join(300)
        assert not t.is_alive(), "a call never ended"
    # One call after the other: every report of the second after every report of the first.
    assert order == sorted(order) and order.count(0) == order.count(1) > 0
    # Interleaved silencing would have left standard output on /dev/null.
    os.write(1, b"after\n")
    assert capfd.readouterr().out == "after\n"
    for forward, backward in results:
        assert same_bits(forward, small_flows[0]) and same_bits(backward, small_flows[1])


def test_search_radius_80_is_the_default_and_other_radii_run(small_pair, small_flows):
    at_80 = trell.flow(*small_pair, search_radius=80)
    assert same_bits(at_80[0], small_flows[0]) and same_bits(at_80[1], small_flows[1])
    for radius in (8, 64):
        forward, backward = trell.flow(*small_pair, search_radius=radius)
        assert forward.shape == backward.shape == (48, 64, 2)
        assert np.isfinite(forward).all() and np.isfinite(backward).all()
