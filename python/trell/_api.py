"""The functions of trell that take arrays: plain Python signatures over the
extension module, so that a mistyped keyword is an ordinary TypeError, and the
checks and warnings that belong to Python."""

import inspect
import os
import sys
import textwrap
import warnings
from typing import Callable, NamedTuple, Optional, Union

import numpy as np

from . import _trell


class Progress(NamedTuple):
    """What trell.flow has done, handed to its progress callable.

    direction is "forward" or "backward"; stage "matching" (descriptors and
    their matching, at the start of a direction), "solving" (before each of
    the `levels` steps of the coarse-to-fine solve; `level` of them are done),
    "refining" (with refine=True, before each of the `levels` refinement
    steps, once both directions are solved) or "done". fraction (0-1) estimates how much of the direction's work is
    done.
    """

    direction: str
    stage: str
    level: int
    levels: int
    fraction: float


class _ProgressBar:
    """trell.flow(progress=True): one bar redrawn on a terminal, plain lines
    (one per stage) on anything else, on standard error."""

    def __init__(self, directions: int, stream=None):
        self.stream = stream if stream is not None else sys.stderr
        self.directions = directions
        self.done = {"forward": 0.0, "backward": 0.0}
        self.terminal = hasattr(self.stream, "isatty") and self.stream.isatty()
        self.shown = -1

    def __call__(self, p: Progress) -> None:
        if not self.terminal:
            stepped = p.stage in ("solving", "refining")
            if stepped and p.level > 0:
                return
            unit = "levels" if p.stage == "solving" else "steps"
            what = f"{p.stage} ({p.levels} {unit})" if stepped else p.stage
            print(f"trell: {p.direction}: {what}", file=self.stream, flush=True)
            return
        self.done[p.direction] = p.fraction
        fraction = sum(self.done.values()) / self.directions
        percent = int(100 * fraction)
        if percent == self.shown and p.stage in ("solving", "refining"):
            return
        self.shown = percent
        filled = int(30 * fraction)
        bar = "#" * filled + "." * (30 - filled)
        self.stream.write(f"\rtrell [{bar}] {percent:3d}% {p.direction}: {p.stage}\033[K")
        self.stream.flush()

    def finish(self) -> None:
        if self.terminal and self.shown >= 0:
            self.stream.write("\n")
            self.stream.flush()


def _prepared_image(image, name: str):
    """The image as the extension takes it: uint16 scaled to 0-255 as the tools scale 16-bit
    PNGs; a UserWarning for float values all in 0-1 (scale them) or outside 0-255."""
    if image is None or isinstance(image, (str, bytes, os.PathLike)):
        raise ValueError(f"{name} must be an H x W x 3 colour or an H x W grey numpy array, "
                         f"not {'None' if image is None else type(image).__name__}"
                         + (" (read the file first)" if image is not None else ""))
    array = np.asanyarray(image)
    if array.dtype == np.uint16:
        return array.astype(np.float32) * np.float32(255.0 / 65535.0)
    if array.dtype.kind != "f" or array.size == 0:
        return image
    finite = array[np.isfinite(array)]
    if finite.size == 0:
        return image  # the extension names the NaN or infinite values
    low, high = finite.min(), finite.max()
    if 0 <= low and 0 < high <= 1:
        warnings.warn(
            f"{name} holds values in 0-1 only, but trell takes images in 0-255: "
            f"multiply it by 255 (the flow of 0-1 images is much less accurate)",
            UserWarning,
            stacklevel=3,
        )
    elif low < 0 or high > 255:
        warnings.warn(
            f"{name} holds values from {low:g} to {high:g}, outside the 0-255 that trell "
            "takes images in: the result may be poor",
            UserWarning,
            stacklevel=3,
        )
    return image


def _whole(name: str, value) -> int:
    """A whole-number parameter: an int or numpy integer (True, 1.5 and "3" are refused; the
    extension checks the range)."""
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, (int, np.integer)):
        raise ValueError(f"{name} must be a whole number, not {value!r}"[:200])
    return int(value)


def _threads(threads) -> Optional[int]:
    return None if threads is None else _whole("threads", threads)


# The method's options, from the library's one table of them: each row's keyword, its
# command-line flag, kind ("number", "whole", "switch"), range in words and help.
METHOD_OPTIONS = tuple(_trell._method_options())
_KIND_TYPES = {"number": float, "whole": int, "switch": bool}


def _method_given(function: str, preset, method: dict) -> dict:
    """The method keywords of a call (None: the preset's); TypeError for another keyword or a
    preset that is not a str, as for any Python function."""
    if not isinstance(preset, str):
        raise TypeError(f"preset must be a str, not {type(preset).__name__}")
    keywords = {o["keyword"] for o in METHOD_OPTIONS}
    for name in method:
        if name not in keywords:
            raise TypeError(f"{function}() got an unexpected keyword argument '{name}'")
    return method


def _method_entries() -> str:
    """The method keywords as entries of a numpy-style Parameters section."""
    defaults = _trell._preset_options("method")
    entries = []
    for o in METHOD_OPTIONS:
        text = o["help"][0].upper() + o["help"][1:]
        if o["kind"] != "switch" and o["range"] not in text:
            text += f"; {o['range']}"
        default = defaults[o["keyword"]]
        shown = format(default, ".7g") if o["kind"] == "number" else repr(default)
        entries.append(f"{o['keyword']} : {_KIND_TYPES[o['kind']].__name__}\n"
                       + textwrap.fill(f"{text} (default {shown}).", 72, initial_indent="    ",
                                       subsequent_indent="    "))
    return "\n".join(entries)


def _with_method_keywords(function, before: str):
    """Gives function(..., **method) the signature its callers see: every method keyword,
    keyword-only with the default None (the preset's), before the parameter `before`; and in
    its docstring the keywords' entries in place of "{method}", or their names in place of
    "{method names}"."""
    signature = inspect.signature(function)
    own = [p for p in signature.parameters.values() if p.kind is not p.VAR_KEYWORD]
    at = [p.name for p in own].index(before)
    method = [inspect.Parameter(o["keyword"], inspect.Parameter.KEYWORD_ONLY, default=None,
                                annotation=Optional[_KIND_TYPES[o["kind"]]])
              for o in METHOD_OPTIONS]
    function.__signature__ = signature.replace(parameters=own[:at] + method + own[at:])
    names = ", ".join(o["keyword"] for o in METHOD_OPTIONS)
    doc = function.__doc__.replace("{method names}", names)
    if "    {method}" in doc:
        doc = doc.replace("    {method}", textwrap.indent(_method_entries(), "    "))
    function.__doc__ = doc
    return function


def flow(
    image1,
    image2,
    *,
    quiet: bool = True,
    backward: bool = True,
    progress: Union[None, bool, Callable[[Progress], None]] = None,
    threads: Optional[int] = None,
    preset: str = "method",
    **method,
):
    """Forward and backward optical flow between two images.

    The method's options (the keywords from sigma to refine_zeta
    below, the library's one table of them) come from `preset`; each one
    given (not None) replaces the preset's. The defaults named below are the "method"
    preset's.

    Parameters
    ----------
    image1, image2 : numpy.ndarray
        H x W x 3 colour images in RGB order (uint8, uint16 scaled by
        255 / 65535 as the tools read 16-bit PNGs, or float32 / float64 with
        values in the 0-255 range), or H x W or H x W x 1 grey images, which
        are expanded to three equal channels. The method treats the three
        channels alike, so OpenCV's BGR arrays (cv2.imread) give the same flow
        without conversion.
        Both of one size, each side at least 25 pixels. Any memory layout is
        accepted; the values are copied and never changed. A float image
        whose values all lie in 0-1 gets a UserWarning: scale it to 0-255.
    {method}
    quiet : bool
        The library prints progress and timing lines on standard output.
        quiet=True (the default) drops those lines and nothing else: what
        other threads of the process print meanwhile is untouched. With
        quiet=False the lines go to descriptor 1, which is the terminal or a
        pipe even where sys.stdout has been replaced.
    backward : bool
        False computes only the forward flow (about half the time) and
        returns None in its place.
    progress : None, True or callable
        A callable gets a trell.Progress before each stage and pyramid level
        (from the thread that computes, with the GIL held); an exception it
        raises stops the computation and is raised here. True shows a
        progress bar on standard error (plain lines when it is not a
        terminal).
    threads : int or None
        Threads to compute with, 1 to 1024. None (the default) takes
        TRELL_NUM_THREADS, else OMP_NUM_THREADS, else every CPU this process
        may run on (its affinity mask and CPU quota). Results are the same
        bits for every thread count.
    preset : str
        "method" (the default: the method as published, bit for bit),
        "accurate" (the most accurate on real footage and large motion: a
        search radius of up to 320 px fitted to the image, interpolate and
        refine) or "fast" (the fastest within 10 % of the method's error).

    Returns
    -------
    (forward, backward) : tuple of numpy.ndarray
        float32 H x W x 2 fields (channel 0 horizontal): forward from image1
        to image2, backward from image2 to image1 (None with backward=False).

    Raises
    ------
    ValueError
        For images of different sizes, wrong dimensions, channel counts or
        dtypes, too small or too large, holding NaN or infinite values, and
        for parameters out of range, and for a TRELL_NUM_THREADS that is not a
        whole number from 1 to 1024.
    KeyboardInterrupt
        Ctrl-C stops the computation at the library's next check (between
        its stages and levels and inside its loops: within half a second at
        any size), frees everything and raises KeyboardInterrupt.

    The computation releases the GIL and runs on the threads chosen above,
    both directions side by side. The library keeps process-wide state, so
    calls from several threads run one after the other.
    """
    _method_given("flow", preset, method)
    image1 = _prepared_image(image1, "image1")
    image2 = _prepared_image(image2, "image2")
    bar = None
    callback = None
    if progress is True:
        bar = _ProgressBar(2 if backward else 1)
        callback = bar
    elif callable(progress):
        callback = progress
    elif progress not in (None, False):
        raise TypeError(f"progress must be None, True or a callable, not {type(progress).__name__}")
    report = None if callback is None else (lambda *fields: callback(Progress(*fields)))
    try:
        return _trell._flow(image1, image2, _method_given("flow", preset, method), bool(quiet),
                            bool(backward), report, _threads(threads), preset)
    finally:
        if bar is not None:
            bar.finish()


def preset_options(preset: str = "method", **given) -> dict:
    """The method's options of a preset as keywords of trell.flow, with every one of `given`
    that is not None in place of the preset's.

    preset is "method", "accurate" or "fast" (ValueError otherwise). The result also holds
    fit_search_radius: True while the search radius is the preset's, which the library fits
    to the image size; a search_radius given is checked against the images instead.
    """
    if not isinstance(preset, str):
        raise TypeError(f"preset must be a str, not {type(preset).__name__}")
    options = _trell._preset_options(preset)
    for name, value in given.items():
        if name not in options or name == "fit_search_radius":
            raise TypeError(f"preset_options() got an unexpected keyword argument '{name}'")
        if value is not None:
            options[name] = value
            if name == "search_radius":
                options["fit_search_radius"] = False
    return options


def write_flo(path: Union[str, "os.PathLike[str]"], flow) -> None:
    """Write a flow field as a .flo file.

    flow is an H x W x 2 float32 or float64 array (float64 is rounded to
    float32). The file is written under a temporary name beside path and
    renamed, so a failure leaves no partial file. A name that does not end in
    ".flo" is written all the same, with a UserWarning. Raises ValueError for
    a flow of the wrong shape or dtype and OSError when the file cannot be
    written.
    """
    if not os.fspath(path).endswith(".flo"):
        warnings.warn(f"{os.fspath(path)!r} does not end in .flo; written as a .flo file all "
                      "the same", UserWarning, stacklevel=2)
    _trell._write_flo(path, flow)


def flow_to_color(flow, max_motion: Optional[float] = None, *, code: str = "wheel"):
    """Colour coding of a flow field.

    Returns an H x W x 3 uint8 image in RGB order (OpenCV's cv2.imwrite
    expects BGR: pass image[..., ::-1]). With code="wheel" (the default), the
    colour wheel of the optical-flow benchmarks: white at rest, the hue gives
    the direction (right red, down yellow, left light blue, up violet), the
    saturation the length, full at max_motion pixels and dimmed beyond.
    code="trell" is the library's own coding: black at rest, the brightness
    gives the length, full at 2 * sqrt(2) * max_motion pixels. max_motion
    defaults to the 99th percentile of the known vectors' lengths (the
    longest for fields of up to 100 vectors; 1 without motion), so that a few
    wrong vectors cannot wash out the rest; pass one value to compare several
    fields. Unknown vectors (a component beyond +-1e9) and NaN or infinite
    ones are white in both codes.
    """
    return _trell._flow_to_color(flow, max_motion, code)


def _errors(flow, reference):
    endpoint, angular, unknown, pixels = _trell._errors(flow, reference)
    if unknown == pixels:
        raise ValueError(f"flow has no known vector: all {pixels} are unknown (beyond +-1e9) "
                         "or not finite")
    if unknown:
        warnings.warn(f"flow: {unknown} of {pixels} vectors are unknown or not finite and are "
                      "left out", RuntimeWarning, stacklevel=3)
    return endpoint, angular


def endpoint_error(flow, reference) -> float:
    """Average endpoint error of flow against reference, in pixels.

    Both are H x W x 2 arrays of one shape. A vector with a component beyond
    +-1e9 is unknown; the average covers the pixels where both fields are
    known (NaN where there is none). Unknown, NaN or infinite vectors of flow
    are left out with a RuntimeWarning that counts them, as trell-eval counts
    them. Raises ValueError when flow has no known vector at all, and for
    NaN in reference.
    """
    return _errors(flow, reference)[0]


def angular_error(flow, reference) -> float:
    """Average angular error of flow against reference, in degrees.

    The angle between the space-time vectors (u, v, 1), the library's
    measure, over the pixels where both fields are known, with the same rules
    as endpoint_error.
    """
    return _errors(flow, reference)[1]


def track(
    frames,
    *,
    grid: int = 8,
    structure: float = 0.25,
    fb_relative: float = 0.01,
    fb_absolute: float = 0.5,
    boundary_relative: float = 0.01,
    boundary_absolute: float = 0.002,
    start: int = 0,
    count: int = 0,
    step: int = 1,
    progress=False,
    quiet: bool = True,
    threads: Optional[int] = None,
    preset: str = "method",
    **method,
):
    given = _method_given("track", preset, method)
    if isinstance(frames, np.ndarray) and frames.ndim < 3:
        raise ValueError("frames must be an iterable of images or the name of a folder, pattern "
                         f"or video, not one array of shape {frames.shape}")
    return _trell._track(
        frames, given, grid=_whole("grid", grid), structure=structure, fb_relative=fb_relative,
        fb_absolute=fb_absolute, boundary_relative=boundary_relative,
        boundary_absolute=boundary_absolute, start=_whole("start", start),
        count=_whole("count", count), step=_whole("step", step), progress=progress, quiet=quiet,
        threads=_threads(threads), preset=preset,
    )


# The extension's text, without its signature line (the one above is the real one).
track.__doc__ = _trell._track.__doc__.split("\n\n", 1)[1]
_with_method_keywords(flow, before="quiet")
_with_method_keywords(track, before="start")
