# SPDX-License-Identifier: MIT
"""Segments a corpus on a Dask cluster: ``python3 -m quelt.batch``.

Without ``--scheduler`` it starts a local cluster of worker processes, one
per CPU this process may use, each running the engine on one thread. With
``--scheduler ADDRESS`` it uses a running cluster, whose workers must have
been started with ``OMP_THREAD_LIMIT`` set to their share of their
machine's CPUs and ``OMP_WAIT_POLICY=passive`` (OpenMP reads both when a
process starts; without them every worker spins 8 threads) and the
scheduler with ``distributed.scheduler.allowed-failures`` set to 1.

Each input appears in the output exactly once, as a JSON line
``{"file": ..., "segments": [...]}`` or ``{"file": ..., "error": ...}``,
written as results arrive. A file whose worker dies is run again; one that
kills a second worker is reported as an error.
"""
from __future__ import annotations

import argparse
import json
import os
import sys
import time
import wave
from typing import Any, Iterable, Optional, TextIO

from distributed.diagnostics.plugin import WorkerPlugin

import quelt

__all__ = ["local_cluster", "main", "run", "segment_file"]


def segment_file(path: str) -> dict[str, Any]:
    """One input's output line, as a dict; runs on a worker."""
    try:
        segs = quelt.segments(os.fsencode(path))
    except quelt.QueltError as e:
        return {"file": path, "error": e.message}
    seconds = 0.0
    try:
        with wave.open(path, "rb") as w:
            seconds = w.getnframes() / w.getframerate()
    except (OSError, EOFError, wave.Error, ZeroDivisionError):
        pass
    return {"file": path, "segments": [{"t0_ms": a, "t1_ms": b} for a, b in segs], "seconds": seconds}


class _LoadModel(WorkerPlugin):
    """A worker plugin: each worker process loads the model once."""

    name = "quelt-model"

    def __init__(self, model: str) -> None:
        self.model = model

    def setup(self, worker: Any = None) -> None:
        quelt.load(self.model)

    def teardown(self, worker: Any = None) -> None:
        quelt.unload()


def _read_list(source: str) -> list[str]:
    stream = sys.stdin if source == "-" else open(source, encoding="utf-8", errors="surrogateescape")
    with stream:
        return [line.rstrip("\n") for line in stream if line.rstrip("\n")]


def _done_files(path: str) -> set[str]:
    done: set[str] = set()
    try:
        with open(path, encoding="utf-8", errors="surrogateescape") as f:
            for line in f:
                try:
                    done.add(json.loads(line)["file"])
                except (ValueError, KeyError, TypeError):
                    pass  # a line cut short by an earlier run's end
    except FileNotFoundError:
        pass
    return done


def _usable_cpus() -> int:
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except (AttributeError, OSError):
        return max(1, os.cpu_count() or 1)


class _Progress:
    def __init__(self, total: int, enabled: bool) -> None:
        self.total, self.done, self.audio_s, self.enabled = total, 0, 0.0, enabled
        self.started = time.monotonic()

    def update(self, seconds: float) -> None:
        self.done += 1
        self.audio_s += seconds
        if not self.enabled:
            return
        elapsed = time.monotonic() - self.started
        speed = self.audio_s / elapsed if elapsed > 0 else 0.0
        width = 30
        filled = width * self.done // max(self.total, 1)
        sys.stderr.write(f"\r[{'#' * filled}{'.' * (width - filled)}] {self.done}/{self.total} files, "
                         f"{self.audio_s / 3600:.2f} h of audio, {speed:.0f}x real time")
        sys.stderr.flush()

    def finish(self) -> None:
        if self.enabled and self.done:
            sys.stderr.write("\n")


def _write(out: TextIO, line: dict[str, Any]) -> None:
    line.pop("seconds", None)
    out.write(json.dumps(line) + "\n")
    out.flush()


def local_cluster(n_workers: int) -> Any:
    """A local cluster of n_workers processes of one thread each, with the
    engine's OpenMP limits in their environment from the start."""
    import dask
    from distributed import LocalCluster

    # Passive waiting only for one thread: the engine opens a parallel
    # region per 32 ms window, and waking sleeping threads for each made 3
    # threads a worker 6x slower than letting them spin within its share.
    # Given both as the environment the workers are spawned with and as the
    # one they start in, so that nothing inherited from this process (where
    # a nanny leaves its spawn environment behind) takes their place.
    share = max(1, _usable_cpus() // n_workers)
    limits = {"OMP_THREAD_LIMIT": str(share), "OMP_WAIT_POLICY": "passive" if share == 1 else "active"}
    environ = dict(dask.config.get("distributed.nanny.pre-spawn-environ", {}))
    environ.update(limits)
    # A task may meet one worker's death and be run again; a second one
    # marks it as the cause.
    config = {"distributed.scheduler.allowed-failures": 1, "distributed.nanny.pre-spawn-environ": environ}
    with dask.config.set(config):
        return LocalCluster(n_workers=n_workers, threads_per_worker=1, processes=True,
                            dashboard_address=None, silence_logs=40, env=limits)


def run(paths: Iterable[str], model: str, out: TextIO, scheduler: Optional[str] = None,
        workers: Optional[int] = None, progress: bool = False) -> int:
    """Segments every path on the cluster at ``scheduler`` (or on a local
    one); returns how many failed."""
    from distributed import Client, as_completed
    from distributed.scheduler import KilledWorker

    paths = list(paths)
    cluster = local_cluster(workers or _usable_cpus()) if scheduler is None else None
    failed = 0
    try:
        with Client(scheduler or cluster) as client:
            plugin = _LoadModel(model)
            if hasattr(client, "register_plugin"):
                client.register_plugin(plugin)
            else:
                client.register_worker_plugin(plugin)
            futures = {client.submit(segment_file, p, pure=False): p for p in paths}
            bar = _Progress(len(futures), progress)
            for future in as_completed(futures):
                path = futures[future]
                try:
                    line = future.result()
                except KilledWorker:
                    line = {"file": path, "error": "it killed two worker processes; not tried again"}
                except Exception as e:  # noqa: BLE001 - every input gets its line
                    line = {"file": path, "error": f"{type(e).__name__}: {e}"}
                failed += "error" in line
                bar.update(line.get("seconds", 0.0))
                _write(out, line)
            bar.finish()
    finally:
        if cluster is not None:
            cluster.close()
    return failed


def main(argv: Optional[list[str]] = None) -> int:
    parser = argparse.ArgumentParser(prog="python3 -m quelt.batch", description=__doc__.split("\n\n")[0])
    parser.add_argument("paths", nargs="*", help="mono 16 kHz WAV files")
    parser.add_argument("--files-from", metavar="LIST", help="more paths, one a line (- for standard input)")
    parser.add_argument("-m", "--model", default=os.environ.get("QUELT_VAD_MODEL"),
                        help="the VAD model file (default: $QUELT_VAD_MODEL)")
    parser.add_argument("-o", "--output", metavar="FILE", help="where the JSON lines go (default: standard output)")
    parser.add_argument("--scheduler", metavar="ADDRESS", help="a running Dask scheduler (default: a local cluster)")
    parser.add_argument("--workers", type=int, metavar="N", help="local worker processes (default: one per usable CPU)")
    parser.add_argument("--resume", action="store_true", help="skip inputs already in the output file")
    parser.add_argument("--progress", action=argparse.BooleanOptionalAction, default=None,
                        help="a progress bar on standard error (default: when it is a terminal)")
    args = parser.parse_args(argv)
    paths = list(args.paths) + (_read_list(args.files_from) if args.files_from else [])
    if not args.model:
        parser.error("no model: give -m MODEL or set QUELT_VAD_MODEL")
    if not paths:
        parser.error("no input file")
    if args.workers is not None and args.workers < 1:
        parser.error("--workers needs a number of at least 1")
    if args.resume:
        if not args.output:
            parser.error("--resume needs -o FILE")
        done = _done_files(args.output)
        paths = [p for p in paths if p not in done]
    progress = sys.stderr.isatty() if args.progress is None else args.progress
    out = open(args.output, "a" if args.resume else "w", encoding="utf-8") if args.output else sys.stdout
    if args.resume and out.tell() > 0:
        with open(args.output, "rb") as f:
            f.seek(-1, os.SEEK_END)
            if f.read(1) != b"\n":
                out.write("\n")  # after a line that an earlier run's end cut short
    try:
        failed = run(paths, os.path.abspath(args.model), out, args.scheduler, args.workers, progress)
    finally:
        if out is not sys.stdout:
            out.close()
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
