# SPDX-License-Identifier: MIT
"""The shared libraries through ctypes: finding them, the engine's thread
limit, and the diagnostics, which stay quiet unless asked for."""
from __future__ import annotations

import ctypes
import ctypes.util
import os
import threading
from typing import Dict, List

NO_MODEL = "no VAD model loaded \u2014 call quelt_load first"


class QueltError(Exception):
    """A failure reported by the library, or of decoding a recording;
    ``message`` is its text exactly."""

    def __init__(self, message: str) -> None:
        super().__init__(message)
        self.message = message

    def __str__(self) -> str:
        if self.message == NO_MODEL:
            return self.message + " (from Python: quelt.load(path), or with quelt.Model(path): ...)"
        return self.message


class DecodeError(QueltError):
    """A recording that cannot be read or decoded; ``message`` says which
    and why, as quelt-segments says it."""


def usable_cpus() -> int:
    """The CPUs this process may use, counted as the library counts them:
    the affinity mask, capped by the tightest cgroup v2 cpu.max quota."""
    try:
        n = len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        n = os.cpu_count() or 1
    try:
        with open("/proc/self/cgroup", encoding="utf-8", errors="replace") as f:
            line = next((x for x in f if x.startswith("0::")), "")
        d = "/sys/fs/cgroup" + line[3:].strip() if line else ""
        while d:
            try:
                with open(os.path.join(d, "cpu.max"), encoding="ascii") as f:
                    quota, period = f.read().split()[:2]
                if quota != "max" and int(quota) > 0 and int(period) > 0:
                    n = min(n, -(-int(quota) // int(period)))
            except (OSError, ValueError):
                pass
            if d == "/sys/fs/cgroup":
                break
            d = os.path.dirname(d)
    except OSError:
        pass
    return max(1, n)


def _user_thread_limit() -> int:
    try:
        return max(0, int(os.environ.get("OMP_THREAD_LIMIT", "0")))
    except ValueError:
        return 0


# The user's own limit, read before the package sets one.
USER_THREAD_LIMIT = _user_thread_limit()


def cap_engine_threads() -> None:
    """OpenMP reads its thread limit once, when it is first loaded (with the
    libraries): the engine gets one thread unless the user's own
    OMP_THREAD_LIMIT or the first load's ``threads=`` says otherwise. Its
    threads spin at a barrier in every 32 ms window, so on a busy machine
    one descheduled thread stalls the rest."""
    if "OMP_THREAD_LIMIT" not in os.environ:
        os.environ["OMP_THREAD_LIMIT"] = "1"


def openmp_loaded() -> bool:
    try:
        with open("/proc/self/maps", encoding="utf-8", errors="replace") as f:
            return any("libgomp" in line for line in f)
    except OSError:
        return True  # cannot tell: take the limit as fixed


def set_engine_threads(threads: int) -> None:
    """The engine's threads for this process, before OpenMP is loaded; a
    user's own OMP_THREAD_LIMIT caps them."""
    if isinstance(threads, bool) or not isinstance(threads, int):
        raise TypeError(f"threads must be an int; got {type(threads).__name__}")
    if not 1 <= threads <= 1024:
        raise ValueError(f"threads must be from 1 to 1024; got {threads}")
    wanted = min(threads, USER_THREAD_LIMIT) if USER_THREAD_LIMIT else threads
    current = _user_thread_limit()
    if wanted == current:
        return
    with _lock:
        if _libs or openmp_loaded():
            raise ValueError(f"threads={threads}: this process's engine threads are already fixed at {current}, "
                             f"since OpenMP reads its limit once, when it is loaded; give threads= to the first "
                             f"load, before anything loads OpenMP, or set OMP_THREAD_LIMIT before Python starts")
        os.environ["OMP_THREAD_LIMIT"] = str(wanted)


_libs: Dict[str, ctypes.CDLL] = {}
_lock = threading.Lock()
_verbose = os.environ.get("QUELT_VERBOSE", "") not in ("", "0")


def open_first(candidates: List[str], tried: List[str], what: str, variable: str) -> ctypes.CDLL:
    """The first of the shared libraries named that loads."""
    for name in candidates:
        try:
            return ctypes.CDLL(name)
        except OSError as e:
            tried.append(f"{name}: {e}")
    raise QueltError(f"cannot find the {what} library (set {variable} to its path); tried: " + "; ".join(tried))


def find(stem: str, variable: str) -> ctypes.CDLL:
    """lib{stem}: the path in the variable, else (but for the library itself)
    the one beside QUELT_LIBRARY, else the system loader's."""
    tried: List[str] = []
    candidates = []
    if os.environ.get(variable):
        candidates.append(os.environ[variable])
    else:
        if variable != "QUELT_LIBRARY" and os.environ.get("QUELT_LIBRARY"):
            candidates.append(os.path.join(os.path.dirname(os.environ["QUELT_LIBRARY"]), f"lib{stem}.so.1"))
        found = ctypes.util.find_library(stem)
        tried.append(f"ctypes.util.find_library('{stem}') found " + (found or "nothing"))
        candidates += [found] if found else []
        candidates.append(f"lib{stem}.so.1")
    return open_first(candidates, tried, stem, variable)


def _declare(lib: ctypes.CDLL, name: str, restype: object, *argtypes: object) -> None:
    f = getattr(lib, name)
    f.restype = restype
    f.argtypes = list(argtypes)


def _open_quelt() -> ctypes.CDLL:
    lib = find("quelt", "QUELT_LIBRARY")
    _declare(lib, "quelt_load", ctypes.c_int, ctypes.c_char_p)
    _declare(lib, "quelt_unload", None)
    _declare(lib, "quelt_last_error", ctypes.c_char_p)  # the library's buffer: never freed
    _declare(lib, "quelt_version", ctypes.c_char_p)
    return lib


def _libraries() -> Dict[str, ctypes.CDLL]:
    with _lock:
        if not _libs:
            from . import _core

            quelt = _open_quelt()
            lib = find("quelt-core", "QUELT_CORE_LIBRARY")
            _core.declare(lib)
            # One switch for the engine's and the decoder's logs, which the
            # library's model shares.
            lib.quelt_core_verbose(int(_verbose))
            _libs.update(quelt=quelt, core=lib)
        return _libs


def library() -> ctypes.CDLL:
    """libquelt, which holds the process's model."""
    return _libraries()["quelt"]


def core() -> ctypes.CDLL:
    """libquelt-core, which decodes and detects."""
    return _libraries()["core"]


def verbose(on: bool = True) -> None:
    """Lets the engine's and the decoder's diagnostics through to standard
    error, or (with False) silences them again, as they are by default.
    ``QUELT_VERBOSE=1`` in the environment turns them on from the start."""
    global _verbose
    with _lock:
        _verbose = bool(on)
        if _libs:
            _libs["core"].quelt_core_verbose(int(_verbose))


def is_verbose() -> bool:
    return _verbose


def last_error(lib: ctypes.CDLL) -> str:
    return lib.quelt_last_error().decode("utf-8", "replace")


def path_bytes(path: "os.PathLike[str] | os.PathLike[bytes] | str | bytes") -> bytes:
    """A path for the libraries, refused as open() refuses it when it holds a
    NUL byte (which the C side would cut it at)."""
    raw = os.fsencode(path)
    if b"\0" in raw:
        raise ValueError("embedded null byte")
    return raw
