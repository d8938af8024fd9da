"""Optical flow over whole collections on a Dask cluster.

    python -m trell.batch PAIRS OUTPUT [--color] [--scheduler ADDRESS] ...
    trell-batch pairs.csv OUTPUT

or from Python

    >>> import trell.batch
    >>> summary = trell.batch.run("pairs", "flows")  # doctest: +SKIP
    >>> print(summary)  # doctest: +SKIP

The input is a folder of pairs (name_1.png / name_2.png, in any sub-folder)
or a CSV file of pairs; the output folder mirrors it with name.forward.flo
and name.backward.flo (and name.forward.png, name.backward.png with
color=True) for each pair. Each pair is one Dask task. Every output is
written under a temporary name and renamed, and a rerun skips the pairs whose
outputs all exist, so an interrupted run resumes where it stopped. A pair
that cannot be computed (an unreadable image, images of different sizes) is
reported with its reason and does not stop the others; a pair whose worker
dies is computed again on another worker.

Without a client or a scheduler address the run starts its own local cluster
of worker processes that listens on the loopback address only and shares the
machine's cores among its workers (workers x threads per worker = cores).
Needs the optional extra trell[batch] (dask, distributed, tqdm).
"""

from __future__ import annotations

import argparse
import dataclasses
import os
import sys
import time
import uuid
from dataclasses import dataclass, field
from typing import List, Optional, Tuple

from ._api import METHOD_OPTIONS
from ._batch_inputs import (
    VIDEO_EXTENSIONS,
    SequenceInput,
    discover_csv,
    discover_folder,
    is_inside,
    sequence_tasks,
)
from ._batch_tasks import (
    METHOD_DEFAULTS,
    PairTask,
    SequenceTask,
    TaskOptions,
    TaskResult,
    remove_stale_temporaries,
    run_pair,
    run_sequence,
)

__all__ = ["Summary", "default_split", "run", "main"]

# Threads per worker of the default local cluster. bench/batch_throughput.py
# at 640 x 480 on 15 cores (shared with other work, so runs differ by up to
# 1.6x): 7 x 2 gave 68 and 66 pairs per minute over 60 pairs, 15 x 1 56 and
# 65, 5 x 3 48; over 30 pairs 15 x 1 and 7 x 2 were level (64 / 63, 45 / 40),
# ahead of 5 x 3, 3 x 5 and 1 x 15. Two threads also let a call run its two
# directions side by side, halving the time of one pair against 15 x 1.
DEFAULT_THREADS_PER_WORKER = 2


@dataclass
class Summary:
    """What a run did: tasks done, skipped (complete already) and failed with
    their reasons, the wall-clock time, and every task's result."""

    done: int = 0
    skipped: int = 0
    failed: List[Tuple[str, str]] = field(default_factory=list)
    seconds: float = 0.0
    results: List[TaskResult] = field(default_factory=list)

    interrupted: bool = False
    unfinished: int = 0  # tasks neither done nor failed when the run was interrupted

    @property
    def tasks(self) -> int:
        return self.done + self.skipped + len(self.failed) + self.unfinished

    @property
    def pairs_per_minute(self) -> float:
        sequences = sum(1 for r in self.results if r.status == "done" and r.frames != 2)
        pairs = self.done - sequences
        return 60.0 * pairs / self.seconds if self.seconds > 0 else 0.0

    @property
    def frames_per_second(self) -> float:
        """Frames of the finished sequences per second of the run, across the cluster."""
        frames = sum(r.frames for r in self.results if r.status == "done" and r.frames != 2)
        return frames / self.seconds if self.seconds > 0 else 0.0

    def __str__(self) -> str:
        rate = f"{self.pairs_per_minute:.1f} pairs per minute"
        if any(r.frames != 2 for r in self.results if r.status == "done"):
            rate += f", {self.frames_per_second:.2f} frames per second"
        lines = [
            f"{self.tasks} tasks: {self.done} done, {self.skipped} skipped, "
            f"{len(self.failed)} failed"
            + (f", {self.unfinished} unfinished" if self.interrupted else "")
            + f" in {self.seconds:.1f} s ({rate})"
            + (" before the interrupt" if self.interrupted else "")
        ]
        lines += [f"failed: {name}: {reason}" for name, reason in self.failed]
        return "\n".join(lines)


def usable_cores() -> int:
    """The CPUs this process may run on."""
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


def default_split(cores: Optional[int] = None) -> Tuple[int, int]:
    """(workers, threads per worker) of the default local cluster on `cores`
    cores: DEFAULT_THREADS_PER_WORKER threads each, as many workers as fit."""
    cores = cores or usable_cores()
    threads = min(DEFAULT_THREADS_PER_WORKER, cores)
    workers = max(1, cores // threads)
    return workers, max(1, cores // workers)


def _usable_cores_on_worker() -> int:
    return usable_cores()


def _threads_by_host(client) -> Tuple[Tuple[str, int], ...]:
    """Each host's cores divided among the Dask threads of its workers (one
    trell call per Dask thread), so that a cluster started with
    `dask worker --nworkers N` does not run N calls on all cores each."""
    from distributed.comm import get_address_host

    cores = client.run(_usable_cores_on_worker)
    workers = client.scheduler_info(n_workers=-1)["workers"]
    slots, host_cores = {}, {}
    for address, info in workers.items():
        host = get_address_host(address)
        slots[host] = slots.get(host, 0) + info.get("nthreads", 1)
        if address in cores:
            host_cores[host] = cores[address]
    return tuple(
        sorted((host, max(1, host_cores[host] // slots[host])) for host in host_cores)
    )


def _discover(inputs: str, outputs: str, color: bool):
    if os.path.isdir(inputs):
        if is_inside(inputs, outputs):
            raise ValueError(f"{outputs}: the output folder must not be the input folder "
                             "or hold it")
        tasks, sequences, rejected = discover_folder(inputs, outputs, color)
    elif os.path.isfile(inputs) and os.path.splitext(inputs)[1].lower() in VIDEO_EXTENSIONS:
        name = os.path.splitext(os.path.basename(inputs))[0]
        tasks, sequences, rejected = [], [SequenceInput(name, (inputs,), True)], []
    elif os.path.isfile(inputs):
        tasks, sequences, rejected = discover_csv(inputs, outputs, color)
    else:
        raise FileNotFoundError(f"{inputs}: no such folder or CSV file")
    more, refused = sequence_tasks(sequences, outputs)
    return tasks + more, rejected + refused


class _LocalCluster:
    """A local cluster of worker processes on the loopback address, without
    dashboards, closed on exit."""

    def __init__(self, workers: int):
        import signal
        import threading

        # The workers ignore Ctrl-C (a disposition their processes inherit): the terminal sends
        # it to every process of the group, and this process alone stops the run, cancels what
        # is pending and closes the cluster, instead of each worker printing its tracebacks.
        # (Python sets signal handlers on its main thread only; elsewhere Ctrl-C reaches no
        # run anyway.)
        if threading.current_thread() is not threading.main_thread():
            self._start(workers)
            return
        previous = signal.signal(signal.SIGINT, signal.SIG_IGN)
        try:
            self._start(workers)
        finally:
            signal.signal(signal.SIGINT, previous)

    def _start(self, workers: int):
        import logging

        from distributed import Client, LocalCluster

        self.cluster = LocalCluster(
            n_workers=workers,
            threads_per_worker=1,
            processes=True,
            host="127.0.0.1",
            scheduler_port=0,
            dashboard_address=None,
            worker_dashboard_address=None,
            # The scheduler's HTTP server (health and metrics routes) is
            # started even without a dashboard: on loopback, on a free port.
            scheduler_kwargs={"dashboard": False, "dashboard_address": "127.0.0.1:0"},
            silence_logs=logging.ERROR,
        )
        self.client = Client(self.cluster)

    def close(self):
        self.client.close()
        self.cluster.close()


def run(
    inputs,
    outputs,
    client=None,
    *,
    scheduler: Optional[str] = None,
    security=None,
    workers: Optional[int] = None,
    threads: Optional[int] = None,
    color: bool = False,
    max_motion: Optional[float] = None,
    progress: Optional[bool] = None,
    preset: str = "method",
    **method,
) -> Summary:
    """Computes the flow of every pair under `inputs` into `outputs`.

    inputs: a folder of pairs (name_1.EXT / name_2.EXT, in any sub-folder) or
    a CSV file of rows image1,image2[,name]. outputs: the folder (created if
    missing) that mirrors it: name.forward.flo, name.backward.flo and, with
    color, name.forward.png and name.backward.png (colour scale max_motion,
    default the 99th percentile of the vector lengths of the pair's two fields
    together). A sub-folder of frames without pairs (or the input folder
    itself), a video file in it, or `inputs` naming one video, is a sequence:
    one task that tracks it as trell.track does into name.tracks.txt.

    The cluster: `client`, a distributed.Client, is used as it is and left
    open; otherwise `scheduler` is the address of a running scheduler (with
    `security`, a distributed.Security, for TLS); otherwise a local cluster
    of `workers` processes on 127.0.0.1 is started and closed again (default
    split: default_split()). threads: the thread count of each trell call;
    by default the cores of a worker's host divided among its hosts' Dask
    threads. The method's parameters are trell.flow's keywords (sigma, alpha,
    beta, gamma, eta, outer_iterations, inner_iterations, search_radius,
    refine, interpolate, keypoints, dense_matches, prefer_interpolated,
    refine_side_by_side, refine_zeta)
    and preset ("method", "accurate" or "fast"): each parameter given
    replaces the preset's.

    progress: a progress bar on standard error (default: when it is a
    terminal). Returns the Summary; pairs that fail are in Summary.failed,
    not raised. Ctrl-C cancels what is pending, closes the cluster and raises
    KeyboardInterrupt with the Summary so far as its `summary` attribute (the
    finished tasks' outputs are complete). Raises FileNotFoundError when `inputs` does not exist,
    ValueError when `outputs` is the input folder or holds it or workers or
    threads is below 1 or the preset unknown, TypeError for an unknown method
    parameter.
    """
    unknown = set(method) - set(METHOD_DEFAULTS)
    if unknown:
        raise TypeError(f"run() got unknown method parameters: {', '.join(sorted(unknown))}")
    from ._api import preset_options

    preset_options(preset)  # an unknown preset is a ValueError before any work
    for name, value in (("workers", workers), ("threads", threads)):
        if value is not None and value < 1:
            raise ValueError(f"{name} must be at least 1, not {value}")
    start = time.perf_counter()
    inputs, outputs = os.fspath(inputs), os.fspath(outputs)
    tasks, rejected = _discover(inputs, outputs, color)
    summary = Summary(failed=[(r.name, r.reason) for r in rejected])
    pending = [task for task in tasks if not task.complete()]
    summary.skipped = len(tasks) - len(pending)
    if pending:
        os.makedirs(outputs, exist_ok=True)
        given = {key: value for key, value in method.items() if value is not None}
        options = TaskOptions(method={"preset": preset, **given}, color=color,
                              max_motion=max_motion, threads=threads)
        local = None
        own_client = None
        try:
            if client is None and scheduler is not None:
                from distributed import Client

                client = own_client = Client(scheduler, security=security)
            elif client is None:
                n, per_worker = default_split()
                if workers:
                    n, per_worker = workers, max(1, usable_cores() // workers)
                local = _LocalCluster(n)
                client = local.client
                if threads is None:
                    options = dataclasses.replace(options, threads=per_worker)
            if options.threads is None:
                options = dataclasses.replace(options, threads_by_host=_threads_by_host(client))
            root = inputs if os.path.isdir(inputs) else os.path.dirname(inputs)
            _compute(client, pending, options, os.path.abspath(root), summary, progress)
        except KeyboardInterrupt as interrupt:
            # The finished tasks are complete on disk, some maybe not yet reported: the summary
            # counts them from their files.
            reported = {r.name for r in summary.results}
            late = sum(1 for t in pending if t.name not in reported and t.complete())
            summary.done += late
            summary.unfinished = len(pending) - len(summary.results) - late
            summary.interrupted = True
            summary.seconds = time.perf_counter() - start
            interrupt.summary = summary
            raise
        finally:
            if own_client is not None:
                own_client.close()
            if local is not None:
                local.close()
            # Whatever a dead attempt left behind and no later attempt removed.
            remove_stale_temporaries(out for task in pending for out in task.outputs)
    summary.seconds = time.perf_counter() - start
    return summary


def _compute(client, tasks: List[PairTask], options: TaskOptions, input_root: str,
             summary: Summary, progress: Optional[bool]) -> None:
    from distributed import as_completed
    from tqdm import tqdm

    run_id = uuid.uuid4().hex[:8]
    futures = {
        client.submit(run_sequence if isinstance(task, SequenceTask) else run_pair, task,
                      options, input_root, key=f"trell-{run_id}-{task.name}", pure=False): task
        for task in tasks
    }
    if progress is None:
        progress = sys.stderr.isatty()
    with tqdm(total=len(futures), unit="task", file=sys.stderr, disable=not progress,
              dynamic_ncols=True) as bar:
        try:
            for future in as_completed(futures):
                task = futures[future]
                try:
                    result = future.result()
                except Exception as error:  # a worker that died too often, a lost connection
                    result = TaskResult(task.name, "failed",
                                        f"{type(error).__name__}: {error}".rstrip(": "))
                summary.results.append(result)
                if result.status == "done":
                    summary.done += 1
                else:
                    summary.failed.append((result.name, result.reason))
                bar.set_postfix(failed=len(summary.failed), refresh=False)
                bar.update()
        except BaseException:
            client.cancel(list(futures))
            raise


def _parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(
        prog="trell-batch",
        description="Optical flow of every pair in a folder (name_1 / name_2 images, in any "
        "sub-folder) or a CSV file (image1,image2[,name]) on a Dask cluster, into a folder "
        "that mirrors the input. Reruns skip the pairs already done.",
    )
    p.add_argument("inputs", help="folder of pairs, or CSV file of pairs")
    p.add_argument("outputs", help="output folder (created if missing)")
    p.add_argument("--color", action="store_true", help="also write the colour images (.png)")
    p.add_argument("--max-motion", type=float, metavar="PX",
                   help="motion in pixels at full saturation of the colour wheel (white at "
                   "rest); default: the 99th percentile of the vector lengths of both fields "
                   "of the pair together, one scale for its two images")
    group = p.add_argument_group("method")
    # The library's table of the method's options: trell-flow's names, kinds and help. None
    # means not given: the preset's value stands.
    for o in METHOD_OPTIONS:
        text = o["help"].replace("%", "%%")
        if o["kind"] == "switch":
            # --refine turns it on, --no-refine off, beside a preset too.
            group.add_argument(o["flag"], dest=o["keyword"], action=argparse.BooleanOptionalAction,
                               default=None, help=text)
        else:
            if o["range"] not in text:
                text += f"; {o['range']}"
            number = o["kind"] == "number"
            default = METHOD_DEFAULTS[o["keyword"]]
            group.add_argument(o["flag"], dest=o["keyword"], type=float if number else int,
                               default=None, help=f"{text} (default: the preset's, "
                               f"{format(default, '.7g') if number else default} for method)")
    group.add_argument("--preset", choices=["method", "accurate", "fast"], default="method",
                       help="method (the default: the method exactly), accurate (the most "
                       "accurate on real footage and large motion) or fast (the fastest within "
                       "10 %% of method's error); the options given beside it override it")
    cluster = p.add_argument_group("cluster")
    cluster.add_argument("--scheduler", metavar="ADDRESS",
                         help="a running Dask scheduler (default: a local cluster on 127.0.0.1)")
    cluster.add_argument("--workers", type=int, metavar="N",
                         help="worker processes of the local cluster (default: the cores / "
                         f"{DEFAULT_THREADS_PER_WORKER} thread(s) per worker)")
    cluster.add_argument("--threads", type=int, metavar="N",
                         help="threads of each flow computation (default: the worker's share "
                         "of its host's cores)")
    cluster.add_argument("--tls-ca-file", metavar="FILE", help="TLS: CA certificate")
    cluster.add_argument("--tls-cert", metavar="FILE", help="TLS: client certificate")
    cluster.add_argument("--tls-key", metavar="FILE", help="TLS: client key")
    p.add_argument("--no-progress", action="store_true", help="no progress bar")
    p.add_argument("-q", "--quiet", action="store_true", help="print only the failures")
    return p


def main(argv=None) -> int:
    """The command trell-batch: returns 0 when every task is done or skipped,
    1 when some failed, 2 for bad arguments."""
    args = _parser().parse_args(argv)
    for name in ("workers", "threads"):
        value = getattr(args, name)
        if value is not None and value < 1:
            _parser().error(f"--{name} must be at least 1, not {value}")
    security = None
    if args.tls_ca_file or args.tls_cert or args.tls_key:
        from distributed.security import Security

        security = Security(tls_ca_file=args.tls_ca_file, tls_client_cert=args.tls_cert,
                            tls_client_key=args.tls_key, require_encryption=True)
    method = {key: getattr(args, key) for key in METHOD_DEFAULTS if getattr(args, key) is not None}
    try:
        summary = run(args.inputs, args.outputs, scheduler=args.scheduler, security=security,
                      workers=args.workers, threads=args.threads, color=args.color,
                      max_motion=args.max_motion,
                      progress=False if (args.no_progress or args.quiet) else None,
                      preset=args.preset, **method)
    except (OSError, ValueError) as error:
        print(f"trell-batch: {error}", file=sys.stderr)
        return 1
    except KeyboardInterrupt as interrupt:
        summary = getattr(interrupt, "summary", None)
        if summary is not None:
            print(summary)
        print("trell-batch: interrupted", file=sys.stderr)
        return 130
    if args.quiet:
        for name, reason in summary.failed:
            print(f"failed: {name}: {reason}")
    else:
        print(summary)
    return 1 if summary.failed else 0


if __name__ == "__main__":
    # Run as `python -m trell.batch`: the module proper, so that Dask pickles
    # the task function as trell._batch_tasks.run_pair, not as __main__'s.
    from trell.batch import main as _main

    sys.exit(_main())
