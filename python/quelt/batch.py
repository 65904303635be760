# SPDX-License-Identifier: MIT
"""Segments a corpus on a Dask cluster: ``python3 -m quelt.batch``.

Every input gets exactly one line, byte for byte the line of
``quelt-segments -f jsonl``, in the order of the inputs. Without
``--scheduler`` a local cluster runs one worker process per usable CPU;
with it, a running cluster's workers do the work (see the README for the
environment they need). Workers run one file at a time; a file whose
worker dies is run again, and one that ends a second worker is reported
as an error.
"""
from __future__ import annotations

import argparse
import os
import signal
import sys
import time
from typing import Any, Callable, Dict, Iterable, List, Optional, TextIO, Tuple

import quelt
from quelt import _core, _jsonl
from quelt._library import QueltError, USER_THREAD_LIMIT, usable_cpus

__all__ = ["local_cluster", "main", "run", "segment_line"]

PROG = "quelt.batch"


class StartupError(Exception):
    """What stops the batch before any work: one line, exit status 2."""


Result = Tuple[str, float, bool]  # the line, the recording's length, whether it holds an error
Settings = Dict[str, float]  # quelt.document's keywords

# The detection settings' options, as quelt-segments names them, in the
# core's order.
SETTING_OPTIONS = ("--threshold", "--neg-threshold", "--min-silence", "--min-speech", "--pad", "--max-speech")


def _error(name: str, message: str) -> Result:
    return _jsonl.line(name, _jsonl.error_document(message)), 0.0, True


def segment_line(path: str, name: str, settings: Settings) -> Result:
    """One input's line; runs on a worker. path is absolute, name is the
    input as given."""
    if "\0" in path:
        return _error(name, f"{name}: a path cannot hold a NUL byte")
    doc, seconds = quelt.document(path, name=name, **settings)
    return _jsonl.line(name, doc), seconds, doc.startswith('{"error":')


def _plugin(model: str, verbose: bool, local: bool) -> Any:
    from distributed.diagnostics.plugin import WorkerPlugin

    class LoadModel(WorkerPlugin):
        """Each worker process loads the model once. A local cluster's
        workers leave Ctrl-C to the batch, which ends them."""

        name = "quelt-model"

        def setup(self, worker: Any = None) -> None:
            if local:
                try:
                    signal.signal(signal.SIGINT, signal.SIG_IGN)
                except ValueError:
                    pass  # not the main thread: started ignoring it
            quelt.verbose(verbose)
            quelt.load(model)

        def teardown(self, worker: Any = None) -> None:
            quelt.unload()

    return LoadModel()


def engine_threads(threads: Optional[int]) -> int:
    """Each worker's engine threads: ``threads``, else one; a user's own
    OMP_THREAD_LIMIT caps them, or stands for them."""
    if USER_THREAD_LIMIT:
        return min(threads, USER_THREAD_LIMIT) if threads else USER_THREAD_LIMIT
    return threads or 1


def local_cluster(n_workers: int, memory_limit: Optional[str] = None, verbose: bool = False,
                  threads: Optional[int] = None) -> Any:
    """A local cluster of n_workers processes of one task at a time each,
    with the engine's thread limit in their environment from the start, and
    no memory limit unless one is given."""
    import logging

    import dask
    from distributed import LocalCluster

    # Given both as the environment the workers are spawned with and as the
    # one they start in, so that nothing inherited from this process (where
    # a nanny leaves its spawn environment behind) takes their place. A
    # user's OMP_WAIT_POLICY passes through as it is.
    env = {"OMP_THREAD_LIMIT": str(engine_threads(threads)), "QUELT_VERBOSE": "1" if verbose else "0"}
    if "OMP_WAIT_POLICY" in os.environ:
        env["OMP_WAIT_POLICY"] = os.environ["OMP_WAIT_POLICY"]
    environ = dict(dask.config.get("distributed.nanny.pre-spawn-environ", {}))
    environ.update(env)
    # One task a worker, so that a worker's death is blamed on its own
    # file alone; a task may meet one death and be run again.
    config = {"distributed.scheduler.allowed-failures": 1, "distributed.scheduler.worker-saturation": 1.0,
              "distributed.nanny.pre-spawn-environ": environ}
    # Workers inherit an ignored SIGINT: a terminal's Ctrl-C reaches the
    # whole process group, and the batch ends them itself.
    previous = signal.signal(signal.SIGINT, signal.SIG_IGN)
    try:
        with dask.config.set(config):
            # No dashboard; the scheduler's own HTTP endpoints on a port of the
            # system's choosing, since another cluster may hold 8787.
            return LocalCluster(n_workers=n_workers, threads_per_worker=1, processes=True, dashboard_address=None,
                                scheduler_kwargs={"dashboard_address": "127.0.0.1:0"},
                                silence_logs=logging.WARNING if verbose else logging.CRITICAL, env=env,
                                memory_limit=memory_limit or 0)
    finally:
        signal.signal(signal.SIGINT, previous)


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
        sys.stderr.write(f"\r\033[K[{'#' * filled}{'.' * (width - filled)}] {self.done}/{self.total} files, "
                         f"{self.audio_s / 3600:.2f} h of audio, {speed:.0f}x real time")
        sys.stderr.flush()

    def finish(self) -> None:
        if self.enabled and self.done:
            sys.stderr.write("\n")
            sys.stderr.flush()


def _killed_line(client: Any, name: str, error: Any, memory_limit: Optional[str]) -> Result:
    """The line of a file that ended two workers: for memory, when the
    nannies say so."""
    reason = "it ended two worker processes; not tried again"
    try:
        address = error.last_worker.address
        events = client.get_events("worker-restart-memory")
        if any(e.get("worker") == address for _, e in events):
            limit = f"the --memory-limit of {memory_limit}" if memory_limit else "its memory limit"
            reason = f"its workers were ended for using more than {limit} while segmenting it; not tried again"
    except Exception:  # noqa: BLE001 - the plain reason stands
        pass
    return _error(name, reason)


def run(inputs: Iterable[str], model: str, out: Optional[TextIO], scheduler: Optional[str] = None,
        workers: Optional[int] = None, progress: bool = False, settings: Optional[Settings] = None,
        memory_limit: Optional[str] = None, verbose: bool = False, threads: Optional[int] = None,
        arrived: Optional[Callable[[int, str], None]] = None) -> int:
    """Segments every input on the cluster at ``scheduler`` (or on a local
    one) and writes their lines to ``out`` in input order; returns how many
    failed. ``arrived``, when given, hears of each line (and its input's
    index) as soon as it is known, in any order. Inputs are paths as given;
    the workers get them made absolute."""
    from distributed import Client, as_completed
    from distributed.scheduler import KilledWorker

    names = list(inputs)
    cluster = local_cluster(workers or usable_cpus(), memory_limit, verbose, threads) if scheduler is None else None
    failed = 0
    try:
        with Client(scheduler or cluster) as client:
            try:
                client.register_plugin(_plugin(model, verbose, scheduler is None))
            except Exception as e:  # noqa: BLE001 - the workers' own reason
                raise StartupError(f"the workers cannot load the model: {e}") from None
            n_workers = max(1, len(client.scheduler_info().get("workers", {})))
            window = 4 * n_workers  # results that come back early wait here
            bar = _Progress(len(names), progress)
            futures: Dict[Any, int] = {}
            ready: Dict[int, Result] = {}
            pending = as_completed()
            submitted = written = 0
            while written < len(names):
                while submitted < len(names) and submitted - written < window:
                    name = names[submitted]
                    path = os.path.abspath(name)
                    future = client.submit(segment_line, path, name, settings or {}, pure=False)
                    futures[future] = submitted
                    pending.add(future)
                    submitted += 1
                future = next(pending)
                index = futures.pop(future)
                try:
                    ready[index] = future.result()
                except KilledWorker as e:
                    ready[index] = _killed_line(client, names[index], e, memory_limit)
                except Exception as e:  # noqa: BLE001 - every input gets its line
                    ready[index] = _error(names[index], f"{type(e).__name__}: {e}")
                future.release()
                if arrived is not None:
                    arrived(index, ready[index][0])
                while written in ready:
                    text, seconds, is_error = ready.pop(written)
                    failed += is_error
                    if out is not None:
                        out.write(text + "\n")
                        out.flush()
                    bar.update(seconds)
                    written += 1
            bar.finish()
    finally:
        if cluster is not None:
            cluster.close()
    return failed


def _read_list(source: str) -> List[str]:
    """One path a line; empty lines are skipped, and one CR before the
    line's end is taken to be part of a CRLF ending."""
    stream = sys.stdin if source == "-" else open(source, encoding="utf-8", errors="surrogateescape", newline="")
    with stream:
        lines = stream.read().split("\n")
    return [x[:-1] if x.endswith("\r") else x for x in lines if x not in ("", "\r")]


def _repaired(path: str, inputs: List[str]) -> Tuple[Dict[str, str], List[str]]:
    """The lines of an earlier run to keep, by the name they give: whole
    lines that hold segments. Lines with errors are dropped to be tried
    again, and so is a line cut short by the end of an earlier run; every
    file keeps one line. Also the kept lines of files that are not among
    the inputs, in their order."""
    import json

    by_name: Dict[str, str] = {}
    try:
        with open(path, encoding="utf-8", errors="surrogateescape", newline="") as f:
            text = f.read()
    except FileNotFoundError:
        return {}, []
    for raw in text.split("\n"):
        try:
            doc = json.loads(raw)
            name = doc["file"]
        except (ValueError, KeyError, TypeError):
            continue  # cut short, or not a line of ours
        if "segments" in doc and name not in by_name:
            by_name[name] = raw
    # A line names its file as quelt-segments writes names.
    kept = {n: by_name[json.loads(_jsonl.json_string(n))] for n in inputs
            if json.loads(_jsonl.json_string(n)) in by_name}
    ours = {json.loads(_jsonl.json_string(n)) for n in inputs}
    return kept, [raw for name, raw in by_name.items() if name not in ours]


def _check_output(output: str, inputs: List[str], model: str, files_from: Optional[str]) -> None:
    """By quelt-segments' rule: never an input (a recording, the model or
    the list), nor an existing recording."""
    try:
        st = os.stat(output)
    except OSError:
        return
    if os.path.isdir(output):
        raise StartupError(f"-o {output} is a folder; it is not replaced")
    if not os.path.isfile(output):
        return  # a device or a FIFO, written in place
    read = [(model, "is the model")]
    if files_from == "-":
        read.append((sys.stdin.fileno(), "is the list of inputs"))
    elif files_from:
        read.append((files_from, "is the list of inputs"))
    for source, why in read + [(name, "is one of the inputs") for name in inputs]:
        try:
            s = os.stat(source)
        except (OSError, ValueError):
            continue
        if (s.st_dev, s.st_ino) == (st.st_dev, st.st_ino):
            raise StartupError(f"-o {output} {why}; it is not replaced")
    try:
        _core.Source(path=os.fsencode(output)).close()
    except QueltError:
        return  # not something the core reads
    raise StartupError(f"-o {output} is a recording; it is not replaced")


class _Output:
    """-o FILE, kept true however the run ends: the lines kept from an
    earlier run first, then each new line appended and flushed as it
    arrives, so that a killed batch leaves every finished line there; once
    all are in, the file is written whole again in input order. A device or
    a FIFO is written in place, in input order."""

    def __init__(self, path: str, names: List[str], kept: Dict[str, str], foreign: List[str]) -> None:
        self.path, self.names, self.foreign = path, names, foreign
        self.lines: Dict[int, str] = {i: kept[n] for i, n in enumerate(names) if n in kept}
        self.in_place = os.path.exists(path) and not os.path.isfile(path)
        self.stream: Optional[TextIO] = None
        if self.in_place:
            self.stream = open(path, "w", encoding="utf-8", errors="surrogateescape", newline="\n")
            return
        self._replace(list(self.lines.values()) + foreign)
        self.stream = open(path, "a", encoding="utf-8", errors="surrogateescape", newline="\n")

    def _replace(self, lines: List[str]) -> None:
        folder, base = os.path.split(self.path)
        temp = os.path.join(folder, f".{base}.{os.getpid()}.{time.monotonic_ns() & 0xFFFFFFFFFFFF:012x}.tmp")
        try:
            with open(temp, "x", encoding="utf-8", errors="surrogateescape", newline="\n") as f:
                f.writelines(line + "\n" for line in lines)
            os.replace(temp, self.path)
        finally:
            if os.path.exists(temp):
                os.unlink(temp)

    def arrived(self, index: int, line: str) -> None:
        self.lines[index] = line
        if not self.in_place and self.stream is not None:
            self.stream.write(line + "\n")
            self.stream.flush()

    def ordered(self) -> List[str]:
        return [self.lines[i] for i in sorted(self.lines)] + self.foreign

    def finish(self) -> None:
        """Every line is in: the file in input order."""
        assert self.stream is not None
        if self.in_place:
            self.stream.writelines(line + "\n" for line in self.ordered())
            self.stream.close()
        else:
            self.stream.close()
            self._replace(self.ordered())
        self.stream = None

    def close(self) -> None:
        if self.stream is not None:
            self.stream.close()
            self.stream = None


def _remove_stale_temps(path: str) -> None:
    """What a batch killed before it could clean up left beside -o."""
    folder, base = os.path.split(path)
    prefix = f".{base}."
    try:
        names = os.listdir(folder or ".")
    except OSError:
        return
    for name in names:
        parts = name[len(prefix):].split(".") if name.startswith(prefix) else []
        if len(parts) != 3 or parts[2] != "tmp" or not parts[0].isdigit():
            continue
        try:
            os.kill(int(parts[0]), 0)
            continue  # its writer still runs
        except ProcessLookupError:
            pass
        except OSError:
            continue
        try:
            os.unlink(os.path.join(folder, name))
        except OSError:
            pass


class _Stopped(BaseException):
    """SIGINT or SIGTERM arrived; not an Exception, so that nothing on the
    way takes it for a failure of one file."""

    def __init__(self, signum: int) -> None:
        super().__init__(signum)
        self.signum = signum


def _stop(signum: int, frame: Any) -> None:
    # Once: the cluster's closing is not interrupted again.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    raise _Stopped(signum)


def _parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(prog="python3 -m quelt.batch", description=__doc__.split("\n\n")[0])
    p.add_argument("paths", nargs="*", help="recordings of any format quelt-segments reads")
    p.add_argument("--files-from", metavar="LIST", help="more paths, one a line (- for standard input)")
    p.add_argument("-m", "--model", default=os.environ.get("QUELT_VAD_MODEL"),
                   help="the VAD model file (default: $QUELT_VAD_MODEL)")
    p.add_argument("-o", "--output", metavar="FILE", help="where the JSON lines go (default: standard output)")
    p.add_argument("--scheduler", metavar="ADDRESS", help="a running Dask scheduler (default: a local cluster)")
    p.add_argument("--workers", type=int, metavar="N", help="local worker processes (default: one per usable CPU)")
    p.add_argument("--threads", type=int, metavar="N",
                   help="the engine's threads in each local worker (default: 1; more only help on an idle "
                        "machine, and little)")
    p.add_argument("--memory-limit", metavar="SIZE",
                   help="the most memory a local worker may use, such as 4GB (default: no limit)")
    p.add_argument("--resume", action="store_true",
                   help="keep the lines of -o FILE that hold segments; run the rest again")
    p.add_argument("--progress", action=argparse.BooleanOptionalAction, default=None,
                   help="a progress bar on standard error (default: when it is a terminal)")
    p.add_argument("--verbose", action="store_true", help="let the engine's and the decoder's diagnostics through")
    # Their ranges are the core's, as quelt-segments --help gives them.
    p.add_argument("--threshold", metavar="P", help="speech where a 32 ms window's probability is at least P "
                                                    "(default 0.5)")
    p.add_argument("--neg-threshold", metavar="P", help="speech goes on until it falls below P (default: the "
                                                        "threshold - 0.15, at least 0.01)")
    p.add_argument("--min-silence", metavar="MS", help="join segments whose gap is shorter")
    p.add_argument("--min-speech", metavar="MS", help="then drop segments that are shorter")
    p.add_argument("--pad", metavar="MS", help="then widen each side by MS, merging overlaps")
    p.add_argument("--max-speech", metavar="SECONDS", help="then split longer segments at their quietest 32 ms")
    return p


def _prepare(args: argparse.Namespace, parser: argparse.ArgumentParser) -> Tuple[List[str], Settings]:
    paths = list(args.paths) + (_read_list(args.files_from) if args.files_from else [])
    if not args.model:
        parser.error("no model: give -m MODEL or set QUELT_VAD_MODEL")
    if not paths:
        parser.error("no input file")
    if args.workers is not None and args.workers < 1:
        parser.error("--workers needs a number of at least 1")
    if args.threads is not None and not 1 <= args.threads <= 1024:
        parser.error("--threads needs a number from 1 to 1024")
    if args.threads is not None and args.scheduler:
        parser.error("--threads is for the local cluster; set OMP_THREAD_LIMIT on the workers of a running one")
    if args.resume and not args.output:
        parser.error("--resume needs -o FILE")
    if args.memory_limit and args.scheduler:
        parser.error("--memory-limit is for the local cluster; set it on the workers of a running one")
    try:
        import distributed  # noqa: F401
    except ImportError:
        raise StartupError("the batch runs on Dask's distributed module, which is missing "
                           "(Debian: apt install python3-distributed)") from None
    try:
        quelt.load(args.model)
        quelt.unload()
    except QueltError as e:
        raise StartupError(e.message) from None
    except ValueError as e:
        raise StartupError(f"-m: {e}") from None
    # The settings' ranges and messages are the core's, with our names.
    given = {name: getattr(args, option[2:].replace("-", "_"))
             for name, option in zip(_core.setting_names(), SETTING_OPTIONS)}
    try:
        settings = _core.parse_settings({k: v for k, v in given.items() if v is not None}, SETTING_OPTIONS)
    except ValueError as e:
        parser.error(str(e))
    if args.output:
        _check_output(args.output, paths, args.model, args.files_from)
    return paths, settings


def main(argv: Optional[List[str]] = None) -> int:
    parser = _parser()
    args = parser.parse_args(argv)
    try:
        paths, settings = _prepare(args, parser)
    except StartupError as e:
        print(f"{PROG}: {e}", file=sys.stderr)
        return 2
    kept, foreign = _repaired(args.output, paths) if args.resume else ({}, [])
    todo = [i for i, p in enumerate(paths) if p not in kept]
    progress = sys.stderr.isatty() if args.progress is None else args.progress
    out: Optional[_Output] = None
    signal.signal(signal.SIGINT, _stop)
    signal.signal(signal.SIGTERM, _stop)
    try:
        if args.output:
            _remove_stale_temps(args.output)
            out = _Output(args.output, paths, kept, foreign)
        arrived = (lambda k, line: out.arrived(todo[k], line)) if out is not None else None
        failed = run([paths[i] for i in todo], os.path.abspath(args.model), None if out else sys.stdout,
                     args.scheduler, args.workers, progress, settings, args.memory_limit, args.verbose,
                     args.threads, arrived)
        if out is not None:
            out.finish()
    except _Stopped as e:
        # What finished is in -o, for --resume.
        if out is not None:
            out.close()
        return 128 + e.signum
    except StartupError as e:
        print(f"{PROG}: {e}", file=sys.stderr)
        return 2
    except OSError as e:
        if isinstance(e, BrokenPipeError) and out is None:
            # The reader went away: end as other filters do.
            os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
            signal.signal(signal.SIGPIPE, signal.SIG_DFL)
            os.kill(os.getpid(), signal.SIGPIPE)
            return 1
        print(f"{PROG}: cannot write {args.output or 'standard output'}: {e.strerror or e}", file=sys.stderr)
        return 1
    finally:
        if out is not None:
            out.close()
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
