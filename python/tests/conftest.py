"""Shared fixtures: a small image pair and its flow, computed once."""

import os

import numpy as np
import pytest

import trell


@pytest.fixture(scope="session")
def small_pair():
    """A 64 x 48 uint8 pair from the synthetic scene, C-contiguous."""
    image1, image2, _ = trell.synthetic_scene(64, 48, seed=3)
    return (np.rint(image1).astype(np.uint8), np.rint(image2).astype(np.uint8))


@pytest.fixture(scope="session")
def small_flows(small_pair):
    """(forward, backward) of small_pair with the defaults."""
    return trell.flow(*small_pair)


@pytest.fixture(scope="session")
def trell_flow_tool():
    """The C++ command-line tool trell-flow, named by TRELL_FLOW_TOOL."""
    tool = os.environ.get("TRELL_FLOW_TOOL")
    if not tool or not os.access(tool, os.X_OK):
        pytest.skip("TRELL_FLOW_TOOL does not name the trell-flow program")
    return tool
