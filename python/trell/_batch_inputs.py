"""The inputs of trell.batch: a folder of pairs, walked recursively, or a CSV
file of pairs, turned into one task per pair with its place in the mirrored
output folder, plus the inputs that cannot become a task, with the reason.
"""

from __future__ import annotations

import csv
import os
import re
from dataclasses import dataclass
from typing import Dict, List, Tuple

from ._batch_tasks import PairTask, SequenceTask, output_paths, sequence_output

IMAGE_EXTENSIONS = {".png", ".jpg", ".jpeg", ".ppm", ".pgm", ".pbm", ".pnm"}
VIDEO_EXTENSIONS = {".mp4", ".avi", ".mkv", ".mov", ".webm", ".m4v", ".mpg", ".mpeg"}

_PAIR_NAME = re.compile(r"^(?P<name>.+)_(?P<index>[12])$")
_NUMBERED = re.compile(r"^(.+)_[0-9]+$")


@dataclass(frozen=True)
class Rejected:
    """An input that gives no task: its name and why."""

    name: str
    reason: str


@dataclass(frozen=True)
class SequenceInput:
    """A folder of frames or a video file: one task once trell-track exists.

    frames holds the folder's images in name order, or the one video file.
    """

    name: str
    frames: Tuple[str, ...]
    video: bool


def sequence_tasks(sequences: List[SequenceInput], outputs: str):
    """One task per sequence: a folder of frames or a video, tracked into
    name.tracks.txt in the mirrored output folder."""
    tasks = []
    for s in sequences:
        source = s.frames[0] if s.video else os.path.dirname(s.frames[0])
        folder, leaf = os.path.split(s.name)
        tasks.append(SequenceTask(s.name, os.path.abspath(source),
                                  sequence_output(os.path.join(os.path.abspath(outputs), folder),
                                                  leaf)))
    return tasks, []


def _split_pair_name(filename: str):
    stem, ext = os.path.splitext(filename)
    match = _PAIR_NAME.match(stem)
    if not match or ext.lower() not in IMAGE_EXTENSIONS:
        return None
    return match.group("name"), int(match.group("index"))


def is_inside(path: str, folder: str) -> bool:
    path, folder = os.path.realpath(path), os.path.realpath(folder)
    return path == folder or path.startswith(folder.rstrip(os.sep) + os.sep)


def discover_folder(root: str, outputs: str, color: bool):
    """Pairs name_1.EXT / name_2.EXT in root and its sub-folders (hidden ones
    and the output folder left out); a sub-folder of images without pairs is a
    frame sequence, a video file a video. Returns (tasks, sequences, rejected),
    tasks in path order."""
    tasks: List[PairTask] = []
    sequences: List[SequenceInput] = []
    rejected: List[Rejected] = []
    for folder, subfolders, files in os.walk(root):
        subfolders[:] = sorted(
            d for d in subfolders
            if not d.startswith(".") and not is_inside(os.path.join(folder, d), outputs)
        )
        relative = os.path.relpath(folder, root)
        relative = "" if relative == "." else relative
        images = sorted(
            f for f in files
            if not f.startswith(".") and os.path.splitext(f)[1].lower() in IMAGE_EXTENSIONS
        )
        pairs: Dict[str, Dict[int, str]] = {}
        loose = []
        for f in images:
            split = _split_pair_name(f)
            if split is None:
                loose.append(f)
            else:
                pairs.setdefault(split[0], {}).setdefault(split[1], f)
        for f in sorted(files):
            if not f.startswith(".") and os.path.splitext(f)[1].lower() in VIDEO_EXTENSIONS:
                name = os.path.join(relative, os.path.splitext(f)[0])
                sequences.append(SequenceInput(name, (os.path.join(folder, f),), True))
        # frame_1, frame_2, frame_3, ...: numbered frames, not a pair.
        numbered = {m.group(1) for m in map(_NUMBERED.match, (os.path.splitext(f)[0] for f in loose))
                    if m}
        if len(images) >= 2 and (not pairs or numbered & set(pairs)):
            frames = tuple(os.path.join(folder, f) for f in images)
            name = relative or os.path.basename(os.path.abspath(root))
            sequences.append(SequenceInput(name, frames, False))
            continue
        if len(loose) == 1:
            rejected.append(Rejected(os.path.join(relative, loose[0]),
                                     "not part of a pair (name_1 / name_2)"))
        elif loose:
            rejected.append(Rejected(os.path.join(relative, loose[0]),
                                     f"and {len(loose) - 1} more images not part of a pair "
                                     "(name_1 / name_2)"))
        for name, members in sorted(pairs.items()):
            display = os.path.join(relative, name)
            if set(members) != {1, 2}:
                have = members.get(1) or members.get(2)
                missing = f"{name}_{2 if 1 in members else 1}"
                rejected.append(Rejected(display, f"{have} has no partner {missing}"))
                continue
            tasks.append(PairTask(
                display,
                os.path.abspath(os.path.join(folder, members[1])),
                os.path.abspath(os.path.join(folder, members[2])),
                output_paths(os.path.abspath(os.path.join(outputs, relative)), name, color),
            ))
    return tasks, sequences, rejected


def discover_csv(path: str, outputs: str, color: bool):
    """Rows `image1,image2[,name]` of a CSV file (an optional header row whose
    first cell is "image1", blank rows and rows starting with # ignored).
    Image paths are relative to the CSV file's folder; name, the pair's place
    in the output folder, defaults to image1's path relative to that folder
    (its file name alone when it lies outside), without its extension and a
    trailing _1. Returns (tasks, sequences, rejected)."""
    base = os.path.dirname(os.path.abspath(path))
    tasks: List[PairTask] = []
    rejected: List[Rejected] = []
    used: Dict[str, int] = {}
    try:
        with open(path, newline="") as file:
            rows = list(csv.reader(file))
    except UnicodeDecodeError:
        raise ValueError(f"{path}: not a CSV file of pairs (image1,image2[,name]), a video "
                         "or a folder") from None
    for number, row in enumerate(rows, start=1):
        row = [cell.strip() for cell in row]
        if not row or not any(row) or row[0].startswith("#"):
            continue
        if number == 1 and row[0].lower() == "image1":
            continue
        where = f"{os.path.basename(path)} row {number}"
        if len(row) not in (2, 3) or not row[0] or not row[1]:
            rejected.append(Rejected(where, "expected image1,image2[,name]"))
            continue
        image1, image2 = (os.path.join(base, cell) for cell in row[:2])
        if len(row) == 3 and row[2]:
            name = os.path.normpath(row[2])
        else:
            relative = os.path.relpath(image1, base)
            if relative.split(os.sep)[0] == "..":
                relative = os.path.basename(image1)
            stem = os.path.splitext(relative)[0]
            name = stem[:-2] if stem.endswith("_1") else stem
        if os.path.isabs(name) or name.split(os.sep)[0] == "..":
            rejected.append(Rejected(where, f"output name {name} leaves the output folder"))
            continue
        if name in used:
            rejected.append(Rejected(where, f"output name {name} is used by row {used[name]}"))
            continue
        used[name] = number
        missing = [cell for cell, p in zip(row, (image1, image2)) if not os.path.isfile(p)]
        if missing:
            rejected.append(Rejected(name, f"{missing[0]}: no such file"))
            continue
        folder, leaf = os.path.split(name)
        tasks.append(PairTask(name, image1, image2,
                              output_paths(os.path.join(os.path.abspath(outputs), folder), leaf,
                                           color)))
    return tasks, [], rejected
