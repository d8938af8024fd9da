"""The small layered pair with truth that the test suites use, made from photographs that
may be copied freely: coffee (CC0, Rachel Michetti), chelsea (CC0, Stefan van der Walt) and
astronaut (public domain, NASA) from scikit-image, in the shape of its horse (CC0, Andreas
Preuss).

    /usr/bin/python3 -m scene_bank.fixture DIR     (from bench/; the suites' copy is
                                                    tests/data/bank-layered-160x120)
"""
import sys

from . import bank, scenes

PLAN = scenes.PairPlan("layered", 0, 160120, 160, 120, {
    "background": (2, 6), "objects": (12, 30), "count": 2, "backgrounds": ["coffee"],
    "textures": ["chelsea", "astronaut"], "shapes": ["horse"]})


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    bank.write_pair(PLAN, sys.argv[1])
