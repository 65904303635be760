# SPDX-License-Identifier: MIT
"""The quelt library through ctypes: finding it, its seven functions, and
the engine's log, which stays quiet unless asked for."""
from __future__ import annotations

import ctypes
import ctypes.util
import os
import threading
from typing import List, Optional

from ._jsonl import error_document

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
    library, or with soxr): the engine gets one thread unless the user's own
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
        if _lib is not None or openmp_loaded():
            raise ValueError(f"threads={threads}: this process's engine threads are already fixed at {current}, "
                             f"since OpenMP reads its limit once, when it is loaded; give threads= to the first "
                             f"load, before anything loads OpenMP (such as soxr), or set OMP_THREAD_LIMIT before "
                             f"Python starts")
        os.environ["OMP_THREAD_LIMIT"] = str(wanted)


_LOG_CALLBACK = ctypes.CFUNCTYPE(None, ctypes.c_int, ctypes.c_char_p, ctypes.c_void_p)


@_LOG_CALLBACK
def _quiet(level: int, text: Optional[bytes], user: Optional[int]) -> None:
    pass


_lib: Optional[ctypes.CDLL] = None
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


def _open() -> ctypes.CDLL:
    tried = []
    candidates = []
    if os.environ.get("QUELT_LIBRARY"):
        candidates.append(os.environ["QUELT_LIBRARY"])
    else:
        found = ctypes.util.find_library("quelt")
        tried.append("ctypes.util.find_library('quelt') found " + (found or "nothing"))
        candidates += [found] if found else []
        candidates.append("libquelt.so.1")
    lib = open_first(candidates, tried, "quelt", "QUELT_LIBRARY")
    lib.quelt_load.argtypes = [ctypes.c_char_p]
    lib.quelt_load.restype = ctypes.c_int
    lib.quelt_unload.argtypes = []
    lib.quelt_unload.restype = None
    # Documents come back as raw pointers, so that they can be freed.
    lib.quelt_segments_pcm.argtypes = [ctypes.c_void_p, ctypes.c_int]
    lib.quelt_segments_pcm.restype = ctypes.c_void_p
    lib.quelt_segments_file.argtypes = [ctypes.c_char_p]
    lib.quelt_segments_file.restype = ctypes.c_void_p
    lib.quelt_free_string.argtypes = [ctypes.c_void_p]
    lib.quelt_free_string.restype = None
    lib.quelt_last_error.argtypes = []
    lib.quelt_last_error.restype = ctypes.c_char_p  # the library's buffer: never freed
    lib.quelt_version.argtypes = []
    lib.quelt_version.restype = ctypes.c_char_p
    # The engine's log setters, found among the libraries that this one
    # loaded (a handle's symbols include those of its dependencies).
    for setter in ("whisper_log_set", "ggml_log_set"):
        getattr(lib, setter).argtypes = [_LOG_CALLBACK, ctypes.c_void_p]
        getattr(lib, setter).restype = None
    _set_engine_log(lib, _verbose)
    return lib


def _set_engine_log(lib: ctypes.CDLL, verbose: bool) -> None:
    callback = _LOG_CALLBACK() if verbose else _quiet  # a null callback restores the default
    lib.whisper_log_set(callback, None)
    lib.ggml_log_set(callback, None)


def library() -> ctypes.CDLL:
    global _lib
    with _lock:
        if _lib is None:
            _lib = _open()
        return _lib


def verbose(on: bool = True) -> None:
    """Lets the engine's and the decoder's diagnostics through to standard
    error, or (with False) silences them again, as they are by default.
    ``QUELT_VERBOSE=1`` in the environment turns them on from the start."""
    global _verbose
    with _lock:
        _verbose = on
        if _lib is not None:
            _set_engine_log(_lib, on)


def is_verbose() -> bool:
    return _verbose


def last_error(lib: ctypes.CDLL) -> str:
    return lib.quelt_last_error().decode("utf-8", "replace")


def take(lib: ctypes.CDLL, pointer: Optional[int]) -> str:
    """The text of a returned document, which is freed; the last error's
    error document when the library could not write one."""
    if not pointer:
        return error_document(last_error(lib))
    try:
        return ctypes.string_at(pointer).decode("utf-8")
    finally:
        lib.quelt_free_string(pointer)


def path_bytes(path: "os.PathLike[str] | os.PathLike[bytes] | str | bytes") -> bytes:
    """A path for the library, refused as open() refuses it when it holds a
    NUL byte (which the C side would cut it at)."""
    raw = os.fsencode(path)
    if b"\0" in raw:
        raise ValueError("embedded null byte")
    return raw
