"""flow_to_color, endpoint_error and angular_error against hand-worked fields."""

import math

import numpy as np
import pytest

import trell


def field(rows):
    return np.array(rows, dtype=np.float32)


WHITE = [255, 255, 255]


def test_wheel_colours_are_white_at_rest_and_saturate_with_length():
    flow = field([[[4, 0], [2, 0], [0, 0], [-4, 0]], [[0, 4], [0, -4], [8, 0], [1e10, 1e10]]])
    image = trell.flow_to_color(flow, max_motion=4.0)
    assert image.dtype == np.uint8 and image.shape == (2, 4, 3)
    assert image.tolist() == [
        [[255, 0, 0], [255, 127, 127], WHITE, [0, 208, 255]],  # right, half, none, left
        [[255, 229, 0], [88, 0, 255], [191, 0, 0], WHITE],  # down, up, beyond, unknown
    ]


def test_library_code_is_kept_and_unknown_is_white_in_both_codes():
    # Vectors of length 10 with max_motion 1 reach full brightness (at 2.83 pixels).
    flow = field([[[10, 0], [0, 10], [0, 0]], [[-10, 0], [10, 10], [np.nan, 1]]])
    image = trell.flow_to_color(flow, 1.0, code="trell")
    expected = [
        [[255, 0, 0], [64, 64, 255], [0, 0, 0]],  # right: red, down: blue, none: black
        [[0, 255, 0], [255, 0, 255], WHITE],  # left: green, diagonal: magenta, NaN: white
    ]
    assert image.tolist() == expected
    # Once magenta (1e10) and red (2e9) in Python while the tools painted them white.
    odd = field([[[1e10, 1e10], [2e9, 0], [np.inf, 0], [0, -np.nan]]])
    for code in ("wheel", "trell"):
        assert (trell.flow_to_color(odd, code=code) == 255).all(), code
    _, _, truth = trell.synthetic_scene(64, 48)
    unknown = (np.abs(truth) > 1e9).any(axis=2)
    assert unknown.any() and (trell.flow_to_color(truth)[unknown] == 255).all()
    with pytest.raises(ValueError, match='code must be "wheel" or "trell", not \'rgb\''):
        trell.flow_to_color(flow, code="rgb")


def test_color_scale_is_a_high_percentile_of_the_known_vectors():
    # Up to 100 known vectors: the longest; unknown ones do not count.
    flow = field([[[2, 0], [1, 0], [1e10, 0]]])
    assert np.array_equal(trell.flow_to_color(flow), trell.flow_to_color(flow, max_motion=2.0))
    # A wrong match over a few pixels does not wash out a field that moves 1 px.
    wide = np.zeros((40, 60, 2), np.float32)
    wide[..., 0] = 1
    wide[2, :21] = [61.5, 0]
    assert np.array_equal(trell.flow_to_color(wide), trell.flow_to_color(wide, max_motion=1.0))
    # A field without motion is white rather than a division by zero.
    assert (trell.flow_to_color(np.zeros((2, 2, 2))) == 255).all()


def test_errors_skip_unknown_reference_vectors():
    flow = field([[[0, 0], [1, 0], [3, 4]], [[5, 5], [1, 0], [0, 0]]])
    reference = field([[[0, 0], [1, 1], [0, 0]], [[2e9, 0], [0, 1], [-2e9, 7]]])
    # Known: (0,0) exact, (1,0) vs (1,1): 1, (3,4) vs (0,0): 5, (1,0) vs (0,1): sqrt 2.
    assert trell.endpoint_error(flow, reference) == pytest.approx((0 + 1 + 5 + math.sqrt(2)) / 4)
    angles = [
        0.0,
        math.acos(2 / math.sqrt(2 * 3)),
        math.acos(1 / math.sqrt(26)),
        math.acos(1 / 2),  # (1,0) vs (0,1): 60 degrees, not 90
    ]
    expected = math.degrees(sum(angles) / 4)
    assert trell.angular_error(flow, reference) == pytest.approx(expected, rel=1e-5)


def test_unknown_and_non_finite_flow_vectors_are_counted_and_left_out():
    # Once a ValueError here and 11111111 px in trell-eval; now both leave them out.
    flow = field([[[3, 4], [np.nan, 0], [0, np.inf]], [[1e10, 0], [0, -2e9], [0, 0]]])
    reference = np.zeros((2, 3, 2), np.float32)
    with pytest.warns(RuntimeWarning, match="flow: 4 of 6 vectors are unknown or not finite"):
        assert trell.endpoint_error(flow, reference) == pytest.approx(2.5)
    with pytest.warns(RuntimeWarning):
        angle = trell.angular_error(flow, reference)
    assert angle == pytest.approx(math.degrees(math.acos(1 / math.sqrt(26))) / 2, rel=1e-5)


def test_errors_of_an_all_unknown_reference_are_nan():
    flow = np.zeros((2, 2, 2), np.float32)
    reference = np.full((2, 2, 2), 1e10, np.float32)
    reference[0, 0] = [np.inf, 0]  # infinite is unknown as well
    assert math.isnan(trell.endpoint_error(flow, reference))
    assert math.isnan(trell.angular_error(flow, reference))


def test_errors_take_any_layout_and_float64():
    rng = np.random.default_rng(2)
    flow = rng.normal(size=(6, 9, 2)).astype(np.float32)
    reference = rng.normal(size=(6, 9, 2)).astype(np.float32)
    plain = trell.endpoint_error(flow, reference)
    assert trell.endpoint_error(np.asfortranarray(flow.astype(np.float64)), reference) == plain
    wide = np.zeros((6, 18, 2), np.float32)
    wide[:, ::2] = flow
    assert trell.endpoint_error(wide[:, ::2], reference) == plain
