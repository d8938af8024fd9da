"""What a worker of trell.batch does for one task: one pair of images in, its
flow files (and colour images) out, every output written under a temporary
name beside its target and renamed only once all of them are written.

Completeness is decided from the final names alone, so a task that dies at
any point leaves nothing that looks finished; the temporary files of a dead
attempt are removed by the next attempt at the same task.
"""

from __future__ import annotations

import os
import re
import tempfile
import time
from dataclasses import dataclass, field
from typing import List, Optional, Tuple

import numpy as np

# The method's parameters by their keyword names in trell.flow, with the values of its "method"
# preset: every keyword of trell.flow that also is an option of trell-flow (the rest say how a
# call runs, or name the preset).
_NOT_METHOD = {"image1", "image2", "quiet", "backward", "progress", "threads", "preset"}


def _method_defaults() -> dict:
    import inspect

    from ._api import flow, preset_options

    method = preset_options("method")
    return {name: method[name] for name in inspect.signature(flow).parameters
            if name not in _NOT_METHOD}


METHOD_DEFAULTS = _method_defaults()


@dataclass(frozen=True)
class PairTask:
    """One pair: the two images and the files it writes (absolute paths).

    name is the pair's place in the output folder without extension
    ("clips/a/frame"), for messages; outputs holds the forward and the
    backward .flo file, then their colour images when asked for.
    """

    name: str
    image1: str
    image2: str
    outputs: Tuple[str, ...]

    def complete(self) -> bool:
        return all(os.path.isfile(path) for path in self.outputs)


@dataclass(frozen=True)
class SequenceTask:
    """One sequence: a folder of frames or a video, tracked as trell-track does, into one
    track file (an absolute path; name.tracks.txt in the mirrored output folder)."""

    name: str
    source: str
    outputs: Tuple[str, ...]

    def complete(self) -> bool:
        return all(os.path.isfile(path) for path in self.outputs)


def sequence_output(folder: str, name: str) -> Tuple[str, ...]:
    return (os.path.join(folder, name + ".tracks.txt"),)


@dataclass(frozen=True)
class TaskOptions:
    """What every task of one run shares: the method's parameters, the colour
    images and their scale, and the thread count of one trell call (None: the
    worker's share from threads_by_host, else the library's own rule)."""

    method: dict = field(default_factory=lambda: dict(METHOD_DEFAULTS))
    color: bool = False
    max_motion: Optional[float] = None
    threads: Optional[int] = None
    threads_by_host: Tuple[Tuple[str, int], ...] = ()


@dataclass
class TaskResult:
    name: str
    status: str  # "done" or "failed"
    reason: str = ""
    flow_seconds: float = 0.0  # the trell call
    task_seconds: float = 0.0  # the whole task on the worker: reading, flow, writing
    threads: int = 0
    host: str = ""
    pid: int = 0
    frames: int = 0  # the frames a sequence task tracked; 2 for a pair


def output_paths(folder: str, name: str, color: bool) -> Tuple[str, ...]:
    """The files of the pair `name` in `folder`: name.forward.flo,
    name.backward.flo and, with colour, name.forward.png, name.backward.png."""
    base = os.path.join(folder, name)
    paths = [base + ".forward.flo", base + ".backward.flo"]
    if color:
        paths += [base + ".forward.png", base + ".backward.png"]
    return tuple(paths)


def _temporary_pattern(target: str) -> "re.Pattern[str]":
    # Ours are ".<stem>.tmp-XXXX<ext>", as the tools name theirs; the PNG writer
    # stages its own file beside ours (one more leading dot).
    stem, ext = os.path.splitext(os.path.basename(target))
    return re.compile(r"^\.+" + re.escape(stem) + r"\.tmp-[^/]*" + re.escape(ext) + "$")


def remove_stale_temporaries(targets) -> int:
    """Removes the temporary files that earlier attempts at these targets left
    behind (a killed worker); returns how many."""
    removed = 0
    by_folder = {}
    for target in targets:
        by_folder.setdefault(os.path.dirname(target), []).append(_temporary_pattern(target))
    for folder, patterns in by_folder.items():
        try:
            names = os.listdir(folder)
        except FileNotFoundError:
            continue
        for name in names:
            if name.startswith(".") and any(p.match(name) for p in patterns):
                try:
                    os.unlink(os.path.join(folder, name))
                    removed += 1
                except FileNotFoundError:
                    pass
    return removed


def _creation_mask() -> int:
    mask = os.umask(0o022)
    os.umask(mask)
    return mask


def _temporary_beside(target: str) -> str:
    stem, ext = os.path.splitext(os.path.basename(target))
    fd, path = tempfile.mkstemp(prefix=f".{stem}.tmp-", suffix=ext, dir=os.path.dirname(target))
    try:
        # mkstemp creates the file for its owner only; the output gets the mode the umask
        # gives, as every other file of trell does.
        os.fchmod(fd, 0o666 & ~_creation_mask())
    finally:
        os.close(fd)
    return path


def _remove(path: str) -> None:
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass


def _write_flo(path: str, flow: np.ndarray) -> None:
    # "PIEH", width and height as int32, then u, v interleaved row by row as
    # float32, little-endian.
    height, width, _ = flow.shape
    with open(path, "wb") as file:
        file.write(b"PIEH" + np.array([width, height], "<i4").tobytes())
        file.write(np.ascontiguousarray(flow, "<f4").tobytes())


def _worker_host() -> str:
    try:
        from distributed import get_worker
        from distributed.comm import get_address_host

        return get_address_host(get_worker().address)
    except (ImportError, ValueError):
        return ""


def _threads_for(options: TaskOptions, host: str) -> Optional[int]:
    if options.threads:
        return options.threads
    return dict(options.threads_by_host).get(host)


def _relative_reason(message: str, roots) -> str:
    for root in roots:
        if root:  # an empty root would strip every separator from the message
            message = message.replace(root.rstrip(os.sep) + os.sep, "")
    return message


def run_pair(task: PairTask, options: TaskOptions, input_root: str = "") -> TaskResult:
    """Computes one pair and writes its outputs; never raises for a bad pair
    (an unreadable image, images of different sizes, a failed write, the
    library running out of memory or failing on the device): those come back
    as a failed TaskResult with the reason, and the worker goes on."""
    import trell
    from trell import _batchio, _trell

    start = time.perf_counter()
    host = _worker_host()
    result = TaskResult(task.name, "failed", host=host, pid=os.getpid())
    remove_stale_temporaries(task.outputs)
    staged: List[Tuple[str, str]] = []
    try:
        image1 = _batchio.load_image(task.image1)
        image2 = _batchio.load_image(task.image2)
        if image1.shape != image2.shape:
            (h1, w1), (h2, w2) = image1.shape[:2], image2.shape[:2]
            raise ValueError(
                f"{task.image1} is {w1}x{h1} but {task.image2} is {w2}x{h2}: "
                "the images must have one size"
            )
        threads = _threads_for(options, host)
        result.threads = threads or 0
        flow_start = time.perf_counter()
        forward, backward = trell.flow(image1, image2, threads=threads, **options.method)
        result.flow_seconds = time.perf_counter() - flow_start

        fields = (forward, backward)
        # One colour scale for both fields, as trell-flow has it.
        max_motion = options.max_motion
        if max_motion is None and len(task.outputs) > 2:
            max_motion = _trell._motion_scale(forward, backward)
        for k, target in enumerate(task.outputs):
            os.makedirs(os.path.dirname(target), exist_ok=True)
            temporary = _temporary_beside(target)
            staged.append((temporary, target))
            if k < 2:
                _write_flo(temporary, fields[k])
            else:
                colour = trell.flow_to_color(fields[k - 2], max_motion=max_motion)
                _batchio.write_png(temporary, colour)
        for temporary, target in staged:
            os.replace(temporary, target)
        staged.clear()
        result.status = "done"
        result.frames = 2
    except (ValueError, OSError, MemoryError, RuntimeError) as error:
        result.reason = _relative_reason(str(error), [input_root])
    finally:
        for temporary, _ in staged:
            _remove(temporary)
    result.task_seconds = time.perf_counter() - start
    return result


def run_sequence(task: SequenceTask, options: TaskOptions, input_root: str = "") -> TaskResult:
    """Tracks one sequence and writes its track file under a temporary name, renamed at the
    end; never raises for a bad sequence (unreadable frames, frames of different sizes):
    those come back as a failed TaskResult with the reason."""
    import trell

    start = time.perf_counter()
    host = _worker_host()
    result = TaskResult(task.name, "failed", host=host, pid=os.getpid())
    remove_stale_temporaries(task.outputs)
    target = task.outputs[0]
    temporary = None
    try:
        threads = _threads_for(options, host)
        result.threads = threads or 0
        flow_start = time.perf_counter()
        tracks = trell.track(task.source, threads=threads, **options.method)
        result.flow_seconds = time.perf_counter() - flow_start
        os.makedirs(os.path.dirname(target), exist_ok=True)
        temporary = _temporary_beside(target)
        trell.write_tracks(temporary, tracks)
        os.replace(temporary, target)
        temporary = None
        result.status = "done"
        result.frames = tracks.frame_count
    except (ValueError, OSError) as error:
        result.reason = _relative_reason(str(error), [input_root])
    finally:
        if temporary is not None:
            _remove(temporary)
    result.task_seconds = time.perf_counter() - start
    return result
