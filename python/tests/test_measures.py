"""flow_to_color, endpoint_error and angular_error against hand-worked fields."""

import math

import numpy as np
import pytest

import trell


def field(rows):
    return np.array(rows, dtype=np.float32)


def test_color_keys_and_pixel_order():
    # Vectors of length 10 with max_motion 1 reach full brightness (at 2.83 pixels).
    flow = field([[[10, 0], [0, 10], [0, 0]], [[-10, 0], [10, 10], [np.nan, 1]]])
    image = trell.flow_to_color(flow, max_motion=1.0)
    assert image.dtype == np.uint8 and image.shape == (2, 3, 3)
    expected = [
        [[255, 0, 0], [64, 64, 255], [0, 0, 0]],  # right: red, down: blue, none: black
        [[0, 255, 0], [255, 0, 255], [0, 0, 0]],  # left: green, diagonal: magenta, NaN: black
    ]
    assert image.tolist() == expected


def test_color_scale_defaults_to_the_longest_known_vector():
    # The unknown vector (1e10) does not set the scale; (2, 0) does, so it shows at
    # 1 / (2 sqrt 2) of full brightness: trunc(255 * 0.35355) = 90.
    flow = field([[[2, 0], [1, 0], [1e10, 0]]])
    image = trell.flow_to_color(flow)
    assert image[0, 0].tolist() == [90, 0, 0]
    assert image[0, 1].tolist() == [45, 0, 0]
    assert np.array_equal(image, trell.flow_to_color(flow, max_motion=2.0))
    # A field without motion is black rather than a division by zero.
    assert not trell.flow_to_color(np.zeros((2, 2, 2))).any()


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
