"""The scene bank's truth and its scoring measure.

Truth: every texture is replaced by a ramp that encodes its own texture coordinates, so that a
frame-1 pixel and the point its true vector reaches in frame 2 must show the same value
wherever the vector is known, and a different one (another layer) where it is occluded.
"""
import os
import sys

import numpy as np
import pytest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from scene_bank import bank, photos, scenes  # noqa: E402
from scene_bank.flo import UNKNOWN, known, read_flo, write_flo  # noqa: E402
from score_bank import Score  # noqa: E402

import cv2  # noqa: E402

SMALL = {
    "layered": {"background": (5, 20), "objects": (20, 50), "count": 3},
    "viewpoint": {"scale": 0.62, "angle": 24},
    "slanted": {"objects": 1},
    "long": {"background": (10, 30), "objects": (40, 70), "count": 2},
}


_PHOTO = photos.photo


def _ramp_photo(name):
    """A texture of the photograph's size whose red and green encode x and y, blue the name."""
    height, width = _PHOTO(name).shape[:2]
    xs, ys = np.meshgrid(np.linspace(0.1, 0.9, width), np.linspace(0.1, 0.9, height))
    blue = np.full_like(xs, 0.1 + 0.8 * (sum(map(ord, name)) % 97) / 97)
    return np.stack([xs, ys, blue], axis=2).astype(np.float32)


@pytest.fixture
def ramps(monkeypatch):
    monkeypatch.setattr(photos, "photo", _ramp_photo)
    monkeypatch.setattr(scenes, "_weak", lambda texture, rng: texture)


def _sample(image, flow):
    height, width = flow.shape[:2]
    xs, ys = np.meshgrid(np.arange(width, dtype=np.float32), np.arange(height, dtype=np.float32))
    return cv2.remap(image, xs + flow[..., 0].astype(np.float32),
                     ys + flow[..., 1].astype(np.float32), cv2.INTER_LINEAR)


def _near_outline(top, radius=2):
    kernel = np.ones((2 * radius + 1, 2 * radius + 1), np.uint8)
    spread = top.astype(np.float32)
    return cv2.dilate(spread, kernel) != cv2.erode(spread, kernel)


@pytest.mark.parametrize("kind", sorted(SMALL))
def test_truth_carries_each_pixel_to_its_own_texture_point(ramps, kind):
    plan = scenes.PairPlan(kind, 0, 17, 200, 150, SMALL[kind])
    image1, image2, flow, full, (top1, top2), _ = bank.render_pair(
        plan, np.random.default_rng(17))
    seen = _sample(image2, np.where(known(flow)[..., None], flow, 0))
    difference = np.abs(seen - image1).max(axis=2)
    # Away from outlines in either frame, where colours of two layers blend.
    inside = ~_near_outline(top1) & (_sample(_near_outline(top2).astype(np.float32), full) == 0)
    good = known(flow) & inside
    # a ramp step of 0.8 over a photograph's width: 0.002 is below a tenth of a texture pixel
    assert good.mean() > 0.3
    assert np.percentile(difference[good], 99) < 0.002
    xs, ys = np.meshgrid(np.arange(200), np.arange(150))
    in_view = ((xs + full[..., 0] >= 0) & (xs + full[..., 0] <= 199)
               & (ys + full[..., 1] >= 0) & (ys + full[..., 1] <= 149))
    occluded = ~known(flow) & in_view & inside
    if occluded.sum() > 50:
        landed = np.abs(_sample(image2, full) - image1).max(axis=2)
        assert (landed[occluded] > 0.01).mean() > 0.8


def test_motion_boundaries_lie_on_outlines_not_on_smooth_motion(ramps):
    # A strong zoom and turn of one plane moves neighbours apart by more than a pixel, yet
    # has no motion boundary; objects over a background have one on both sides of each outline.
    view = scenes.PairPlan("viewpoint", 0, 3, 200, 150, {"scale": 1.55, "angle": 30})
    _, _, _, full, (top1, _), _ = bank.render_pair(view, np.random.default_rng(3))
    assert not bank.motion_boundaries(full, top1).any()
    layered = scenes.PairPlan("layered", 0, 3, 200, 150, SMALL["layered"])
    _, _, _, full, (top1, _), _ = bank.render_pair(layered, np.random.default_rng(3))
    band = bank.motion_boundaries(full, top1)
    outline = cv2.dilate((top1 > 0).astype(np.uint8), np.ones((3, 3))) != cv2.erode(
        (top1 > 0).astype(np.uint8), np.ones((3, 3)))
    assert band[outline].mean() > 0.9
    assert band[top1 == 0].any() and band[top1 > 0].any()


def test_pairs_repeat_bit_for_bit():
    plan = scenes.PairPlan("photometric", 0, 5, 160, 120,
                           {"background": (5, 20), "objects": (10, 30), "count": 2,
                            "change": "all"})
    first, second = bank.make_pair(plan), bank.make_pair(plan)
    for a, b in zip(first[0] + [first[1], first[2]], second[0] + [second[1], second[2]]):
        assert np.array_equal(a, b)


def test_the_bank_writes_each_pair_whole_and_keeps_it(tmp_path):
    plan = scenes.PairPlan("layered", 0, 9, 160, 120, SMALL["layered"])
    (path,) = bank.ensure(str(tmp_path), [plan], log=lambda line: None)
    assert sorted(os.listdir(path)) == ["boundaries.png", "image1.png", "image2.png",
                                        "scene.json", "truth.flo"]
    truth = read_flo(os.path.join(path, "truth.flo"))
    assert truth.shape == (120, 160, 2) and 0.3 < known(truth).mean() < 1
    assert np.all(truth[~known(truth)] == UNKNOWN)
    stamp = os.path.getmtime(os.path.join(path, "truth.flo"))
    bank.ensure(str(tmp_path), [plan], log=lambda line: None)
    assert os.path.getmtime(os.path.join(path, "truth.flo")) == stamp
    assert not [p for p in os.listdir(tmp_path) if p.endswith(".tmp")]


def test_score_pools_known_pixels_by_true_length():
    truth = np.zeros((4, 10, 2), np.float32)
    truth[:, :5, 0] = 10  # < 20 px
    truth[:, 5:, 0] = 150  # > 120 px
    truth[0] = UNKNOWN
    flow = truth + np.array([3.0, 4.0], np.float32)  # 5 px off everywhere
    flow[:, 5:] += np.array([6.0, 8.0], np.float32)  # 15 px off beyond 120
    flow[0] = np.nan  # unknown truth: never scored
    flow[1, 0] = np.nan  # a vector the method does not give: scored as no motion (10 px off)
    flow[1, 1] = UNKNOWN
    boundaries = np.zeros((4, 10), bool)
    boundaries[:, 4:6] = True
    score = Score()
    score.add(flow, truth, boundaries, 1.5)
    score.add(None, truth, boundaries, 9.0)  # a failed run
    assert score.mean("whole") == pytest.approx((13 * 5 + 2 * 10 + 15 * 15) / 30)
    assert score.mean("< 20") == pytest.approx((13 * 5 + 2 * 10) / 15)
    assert score.mean("> 120") == pytest.approx(15.0)
    assert score.mean("boundaries") == pytest.approx((3 * 5 + 3 * 15) / 6)
    assert score.mean("40–80") is None
    assert score.counts["whole"] == 30 and score.failed == 1 and score.seconds == [1.5]


def test_flo_files_round_trip_and_refuse_a_short_file(tmp_path):
    flow = np.random.default_rng(1).normal(size=(3, 5, 2)).astype(np.float32)
    path = str(tmp_path / "f.flo")
    write_flo(path, flow)
    assert np.array_equal(read_flo(path), flow)
    with open(path, "r+b") as f:
        f.truncate(40)
    with pytest.raises(ValueError, match="does not match"):
        read_flo(path)


def test_the_suites_fixture_is_what_its_generator_writes(tmp_path):
    from scene_bank import fixture

    committed = os.path.join(os.path.dirname(__file__), "..", "..", "tests", "data",
                             "bank-layered-160x120")
    bank.write_pair(fixture.PLAN, str(tmp_path / "pair"))
    fresh = read_flo(str(tmp_path / "pair" / "truth.flo"))
    assert np.array_equal(read_flo(os.path.join(committed, "truth.flo")), fresh)
    for name in ("image1.png", "image2.png"):
        a = cv2.imread(os.path.join(committed, name)).astype(int)
        b = cv2.imread(str(tmp_path / "pair" / name)).astype(int)
        assert np.abs(a - b).max() <= 1  # OpenCV's resampling may round differently


def test_a_failing_peer_is_counted_failed_and_not_cached(tmp_path, monkeypatch):
    import score_bank

    def refuses(image1, image2):
        raise cv2.error("match_num<SHRT_MAX")

    monkeypatch.setitem(score_bank.PEERS, "RLOF", refuses)
    plan = scenes.PairPlan("layered", 0, 9, 96, 72, {"background": (1, 3), "objects": (3, 6),
                                                      "count": 1})
    (pair,) = bank.ensure(str(tmp_path / "bank"), [plan], log=lambda line: None)
    flow, seconds = score_bank.run_peer("RLOF", pair, str(tmp_path / "out"))
    assert flow is None and seconds is None
    assert not os.path.exists(tmp_path / "out")
