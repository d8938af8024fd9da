"""Every kind of bad input is a ValueError with a message that says what is wrong."""

import os
import subprocess
import sys
import warnings

import numpy as np
import pytest

import trell

GOOD = np.zeros((30, 40, 3), np.uint8)
FIELD = np.zeros((4, 5, 2), np.float32)


def with_value(array, value, dtype=np.float32):
    changed = array.astype(dtype)
    changed[1, 2, 1] = value
    return changed


def case(id, arguments, message, **parameters):
    return pytest.param(arguments, parameters, message, id=id)


@pytest.mark.parametrize(
    "images, parameters, message",
    [
        case("sizes differ", (GOOD, GOOD[:, :39]), "differ in size: 30 x 40 and 30 x 39"),
        case("one dimension", (GOOD.ravel(), GOOD), r"shape \(3600,\)"),
        case("four dimensions", (GOOD[None], GOOD), "H x W x 3 colour or an H x W grey"),
        case("not an array", ("image", GOOD), "H x W x 3 colour"),
        case("None", (None, GOOD), "image1 must be an H x W x 3 colour .* numpy array, not None"),
        case("four channels", (np.zeros((30, 40, 4), np.uint8), GOOD), "image1 has 4 channels"),
        case("two channels", (GOOD, GOOD[..., :2]), "image2 has 2 channels"),
        case("int64", (GOOD.astype(np.int64), GOOD), "uint8, float32 or float64, not int64"),
        case("bool", (GOOD, GOOD.astype(bool)), "not bool"),
        case("too small", (GOOD[:24], GOOD[:24]), "24 x 40 pixels is too small"),
        case("too large", (np.broadcast_to(GOOD[:1], (70000, 40, 3)),) * 2, "too large"),
        case("NaN", (with_value(GOOD, np.nan), GOOD), r"image1 holds NaN or infinite .*\(1 NaN"),
        case("infinite", (GOOD, with_value(GOOD, -np.inf)), "image2 holds NaN or infinite"),
        case("beyond float32", (with_value(GOOD, 1e300, np.float64), GOOD), "1 infinite"),
        case("sigma < 0", (GOOD, GOOD), "sigma must be a finite number >= 0.0, not -1.0", sigma=-1),
        case("alpha NaN", (GOOD, GOOD), "alpha must be", alpha=float("nan")),
        case("beta infinite", (GOOD, GOOD), "beta must be", beta=float("inf")),
        case("gamma beyond float32", (GOOD, GOOD), "gamma must be", gamma=1e40),
        case("eta 1", (GOOD, GOOD), "eta must lie strictly between 0 and 1, not 1.0", eta=1.0),
        case("eta 0", (GOOD, GOOD), "eta must lie", eta=0),
        case("eta 1 in float32", (GOOD, GOOD), "eta must lie", eta=0.99999999),
        case("eta too close to 1", (GOOD, GOOD), "pyramid", eta=0.9999),
        case("outer 0", (GOOD, GOOD), "outer_iterations must be between 1 and", outer_iterations=0),
        case("inner 10001", (GOOD, GOOD), "inner_iterations must be", inner_iterations=10001),
        case("threads 0", (GOOD, GOOD), "threads must be between 1 and 1024, not 0", threads=0),
        case("threads 1025", (GOOD, GOOD), "threads must be", threads=1025),
        case("threads 1.5", (GOOD, GOOD), "threads must be a whole number, not 1.5", threads=1.5),
        case("threads True", (GOOD, GOOD), "threads must be a whole number, not True",
             threads=True),
        case("radius 7", (GOOD, GOOD), "search_radius must be between 8 and 40, not 7",
             search_radius=7),
        case("radius beyond the larger side", (GOOD, GOOD), "search_radius must be between 8 and 40",
             search_radius=41),
    ],
)
def test_flow_rejects(images, parameters, message):
    with pytest.raises(ValueError, match=message):
        trell.flow(*images, **parameters)


def test_a_malformed_thread_variable_is_refused_by_name():
    # The variable is read once per process, on first use: a fresh interpreter sees it.
    code = (
        "import numpy, trell\n"
        "image = numpy.zeros((30, 40, 3), numpy.uint8)\n"
        "try:\n"
        "    trell.flow(image, image)\n"
        "except ValueError as e:\n"
        "    print('ValueError:', e)\n"
        "print(trell.flow(image, image, threads=2)[0].shape)\n"
    )
    env = dict(os.environ, TRELL_NUM_THREADS="abc")
    run = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    assert "ValueError: TRELL_NUM_THREADS must be a whole number from 1 to 1024, not 'abc'" in run.stdout
    assert "(30, 40, 2)" in run.stdout  # an explicit count needs no variable


@pytest.mark.parametrize(
    "function, arguments, message",
    [
        (trell.flow_to_color, (GOOD,), r"an H x W x 2 flow field, not .* \(30, 40, 3\)"),
        (trell.flow_to_color, (FIELD[:0],), "flow is empty"),
        (trell.flow_to_color, (FIELD.astype(np.int32),), "float32 or float64, not int32"),
        (trell.flow_to_color, (FIELD, 0.0), "max_motion must be a finite number > 0"),
        (trell.flow_to_color, (FIELD, float("nan")), "max_motion must be"),
        (trell.endpoint_error, (FIELD, FIELD[:, :4]), r"shape: \(4, 5, 2\) and \(4, 4, 2\)"),
        (trell.endpoint_error, (np.full((4, 5, 2), np.nan), FIELD), "no known vector: all 20"),
        (trell.angular_error, (np.full((4, 5, 2), 1e10), FIELD), "no known vector"),
        (trell.angular_error, (FIELD, with_value(FIELD, np.nan)), "reference holds 1 NaN"),
        (trell.write_flo, ("x.flo", GOOD[..., 0]), "H x W x 2"),
        (trell.synthetic_scene, (0, 10), "width must be between 1 and 65535, not 0"),
        (trell.synthetic_scene, (10, -3), "height must be"),
        (trell.synthetic_scene, (65535, 65535), "too large"),
        (trell.synthetic_scene, (10, 10, -1), "seed must be >= 0"),
    ],
    ids=lambda value: value.__name__ if callable(value) else None,
)
def test_utilities_reject(function, arguments, message):
    with pytest.raises(ValueError, match=message):
        function(*arguments)


def test_a_mistyped_keyword_is_a_short_type_error():
    # Once a TypeError that printed both images in full (about 100 lines).
    with pytest.raises(TypeError) as caught:
        trell.flow(GOOD, GOOD, outer=3)
    assert "outer" in str(caught.value) and len(str(caught.value)) < 120
    with pytest.raises(TypeError, match="colour"):
        trell.flow_to_color(FIELD, colour="wheel")


def test_track_takes_the_method_keywords_and_refuses_others_in_one_line(small_pair):
    frames = list(small_pair)
    with pytest.raises(TypeError) as caught:
        trell.track(frames, outer=3)
    assert "outer" in str(caught.value) and len(str(caught.value)) < 120
    with pytest.raises(ValueError, match="threads must be a whole number, not 1.5"):
        trell.track(frames, threads=1.5)
    with pytest.raises(ValueError, match="search_radius must be between 8 and"):
        trell.track(frames, search_radius=7)
    tracks = trell.track(frames, threads=1, search_radius=20, outer_iterations=1,
                         inner_iterations=1)
    assert tracks.frame_count == 2


def test_uint16_images_are_scaled_as_the_tools_read_16_bit_pngs(small_pair):
    quick = dict(outer_iterations=1, inner_iterations=1, backward=False)
    wide = [image.astype(np.uint16) * 257 for image in small_pair]  # 255 -> 65535
    expected = trell.flow(*(w.astype(np.float32) * np.float32(255 / 65535) for w in wide), **quick)
    assert trell.flow(*wide, **quick)[0].tobytes() == expected[0].tobytes()
    with pytest.warns(UserWarning, match="image1 holds values from [0-9]+ to [0-9]+, outside the 0-255"):
        trell.flow(*(w.astype(np.float32) for w in wide), **quick)


def test_float_images_in_0_to_1_get_a_warning_to_scale_them(small_pair):
    quick = dict(outer_iterations=1, inner_iterations=1, backward=False)
    image1, image2 = (image.astype(np.float32) / 255 for image in small_pair)
    with pytest.warns(UserWarning, match="image1 holds values in 0-1 only.*multiply it by 255"):
        trell.flow(image1, image2 * 255, **quick)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        trell.flow(*small_pair, **quick)  # uint8 in 0-1 would be odd, but it is 0-255 data
        trell.flow(image1 * 255, image2 * 255, **quick)


def test_eta_takes_the_range_of_the_library_and_the_tool():
    # trell-flow accepts 0.001; the module once refused anything outside 0.01-0.99.
    forward, backward = trell.flow(GOOD, GOOD, eta=0.001, outer_iterations=1, inner_iterations=1)
    assert forward.shape == (30, 40, 2) and backward.shape == (30, 40, 2)
