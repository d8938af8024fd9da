#!/usr/bin/env python3
"""The README's picture of the refinement: the slanted-floor demo scene with and without
--refine, as colour images side by side (first image, true flow, the method's flow, the
refined flow; one row per seed), one colour scale for the three fields of a row, with the
endpoint errors printed.

    PYTHONPATH=build/python python3 bench/refine/figure.py [--build build] [--out docs/refine-plane.png]
"""
import argparse
import os
import struct
import subprocess
import tempfile
import zlib

import numpy as np
import trell

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def read_png(path):
    """An 8-bit RGB, non-interlaced PNG (what the tools write) as an H x W x 3 array."""
    data = open(path, "rb").read()
    pos, idat, width, height = 8, b"", 0, 0
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour = struct.unpack(">IIBB", body[:10])
            assert depth == 8 and colour == 2, "8-bit RGB expected"
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    raw = np.frombuffer(zlib.decompress(idat), np.uint8).reshape(height, 1 + 3 * width)
    out = np.zeros((height, 3 * width), np.int32)
    for y in range(height):
        kind, line = raw[y, 0], raw[y, 1:].astype(np.int32)
        up = out[y - 1] if y else np.zeros_like(line)
        if kind in (0, 2):
            out[y] = (line + (up if kind == 2 else 0)) & 255
        else:  # sub, average and Paeth depend on the pixel to the left
            row = np.zeros_like(line)
            for x in range(3 * width):
                a = row[x - 3] if x >= 3 else 0
                b, c = up[x], (up[x - 3] if x >= 3 else 0)
                if kind == 1:
                    p = a
                elif kind == 3:
                    p = (a + b) // 2
                else:
                    pa, pb, pc = abs(b - c), abs(a - c), abs(a + b - 2 * c)
                    p = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
                row[x] = (line[x] + p) & 255
            out[y] = row
    return out.reshape(height, width, 3).astype(np.uint8)


def write_png(path, rgb):
    height, width, _ = rgb.shape
    raw = b"".join(b"\x00" + rgb[y].astype(np.uint8).tobytes() for y in range(height))

    def chunk(kind, body):
        return (struct.pack(">I", len(body)) + kind + body +
                struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF))

    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
                chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--out", default=os.path.join(ROOT, "docs", "refine-plane.png"))
    parser.add_argument("--seeds", default="1,3", help="one row per seed of the scene")
    args = parser.parse_args()
    rows = [figure_row(os.path.join(args.build, "tools", "trell-flow"), seed)
            for seed in args.seeds.split(",")]
    gap = np.full((8, rows[0].shape[1], 3), 255, np.uint8)
    picture = np.concatenate([p for row in rows for p in (row, gap)][:-1], axis=0)
    small = picture[::2, ::2]  # half size keeps the README light
    write_png(args.out, small)
    print(f"written {args.out} ({small.shape[1]} x {small.shape[0]})")


def figure_row(tool, seed):
    with tempfile.TemporaryDirectory() as work:
        runs = {}
        for name, extra in (("method", []), ("refined", ["--refine"])):
            folder = os.path.join(work, name)
            subprocess.run([tool, "--demo", folder, "--demo-scene", "plane", "--demo-seed",
                            seed, "--quiet"] + extra, check=True, capture_output=True)
            runs[name] = trell.read_flo(os.path.join(folder, "forward.flo"))
        truth = trell.read_flo(os.path.join(work, "method", "reference.flo"))
        image = read_png(os.path.join(work, "method", "image1.png"))
    scale = float(np.percentile(np.hypot(*truth[np.abs(truth[..., 0]) < 1e9].T), 99))
    gap = np.full((image.shape[0], 8, 3), 255, np.uint8)
    panels = [image, trell.flow_to_color(truth, scale)]
    for name in ("method", "refined"):
        panels.append(trell.flow_to_color(runs[name], scale))
        print(f"seed {seed}, {name}: endpoint error "
              f"{trell.endpoint_error(runs[name], truth):.2f} px")
    return np.concatenate([p for panel in panels for p in (panel, gap)][:-1], axis=1)


if __name__ == "__main__":
    main()
