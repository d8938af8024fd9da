"""Reading and writing .flo files with numpy: tag "PIEH", width, height, interleaved u, v."""
import os

import numpy as np

# A component beyond 1e9 in absolute value marks an unknown vector.
UNKNOWN = 1e10
UNKNOWN_LIMIT = 1e9


def write_flo(path, flow):
    """Writes an H x W x 2 float field; the file appears under its name only when complete."""
    flow = np.ascontiguousarray(flow, dtype="<f4")
    height, width = flow.shape[:2]
    temporary = path + ".tmp"
    with open(temporary, "wb") as f:
        f.write(b"PIEH")
        f.write(np.array([width, height], dtype="<i4").tobytes())
        f.write(flow.tobytes())
    os.replace(temporary, path)


def read_flo(path):
    """Reads a .flo file as float32 H x W x 2; raises ValueError on a malformed file."""
    with open(path, "rb") as f:
        data = f.read()
    if len(data) < 12 or data[:4] != b"PIEH":
        raise ValueError(f"{path}: not a .flo file")
    width, height = (int(v) for v in np.frombuffer(data[4:12], dtype="<i4"))
    if width <= 0 or height <= 0 or len(data) != 12 + 8 * width * height:
        raise ValueError(f"{path}: size {width}x{height} does not match its {len(data)} bytes")
    return np.frombuffer(data[12:], dtype="<f4").reshape(height, width, 2).copy()


def known(flow):
    """Bool H x W: where the vector is known."""
    return np.all(np.abs(flow) <= UNKNOWN_LIMIT, axis=2)
