# SPDX-License-Identifier: MIT
"""Where the speech is in a recording.

The quelt library holds one voice-activity-detection model for the whole
process: load it with :func:`load` (or :class:`Model`), then ask for the
:func:`segments` of WAV files or of sample buffers, from any thread. Times
are whole milliseconds from the first sample; samples are mono 32-bit
floats at 16,000 per second.

The library is found through the environment variable ``QUELT_LIBRARY``
(a path), else through the system's loader.
"""
from __future__ import annotations

import ctypes
import ctypes.util
import json
import os
import threading
from array import array
from typing import TYPE_CHECKING, Any, NamedTuple, Optional, Union

if TYPE_CHECKING:
    import numpy

__all__ = ["Model", "QueltError", "Segment", "load", "segments", "unload", "version"]

PathLike = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
Samples = Union["numpy.ndarray", array, memoryview]


class QueltError(Exception):
    """A failure reported by the library; ``message`` is its text exactly."""

    def __init__(self, message: str) -> None:
        super().__init__(message)
        self.message = message


class Segment(NamedTuple):
    """One stretch of speech, in milliseconds from the first sample."""

    t0_ms: int
    t1_ms: int


_lib: Optional[ctypes.CDLL] = None
_lib_lock = threading.Lock()


def _open_library() -> ctypes.CDLL:
    tried = []
    candidates = []
    if os.environ.get("QUELT_LIBRARY"):
        candidates.append(os.environ["QUELT_LIBRARY"])
    else:
        found = ctypes.util.find_library("quelt")
        tried.append("ctypes.util.find_library('quelt') found " + (found or "nothing"))
        candidates += [found] if found else []
        candidates.append("libquelt.so.1")
    for name in candidates:
        try:
            lib = ctypes.CDLL(name)
            break
        except OSError as e:
            tried.append(f"{name}: {e}")
    else:
        raise QueltError("cannot find the quelt library (set QUELT_LIBRARY to its path); tried: " + "; ".join(tried))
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
    return lib


def _library() -> ctypes.CDLL:
    global _lib
    with _lib_lock:
        if _lib is None:
            _lib = _open_library()
        return _lib


def _last_error(lib: ctypes.CDLL) -> str:
    return lib.quelt_last_error().decode("utf-8", "replace")


def _take(lib: ctypes.CDLL, pointer: Optional[int]) -> list[Segment]:
    """The segments of a returned document, which is freed on every path."""
    if not pointer:
        raise QueltError(_last_error(lib))
    try:
        doc = json.loads(ctypes.string_at(pointer).decode("utf-8"))
    finally:
        lib.quelt_free_string(pointer)
    if "error" in doc:
        raise QueltError(doc["error"])
    return [Segment(s["t0_ms"], s["t1_ms"]) for s in doc["segments"]]


def version() -> str:
    """The library's version, such as "1.0.0"."""
    return _library().quelt_version().decode()


def load(path: PathLike) -> None:
    """Loads the VAD model at ``path`` for the whole process, replacing any
    earlier one. On failure no model is left loaded."""
    lib = _library()
    if lib.quelt_load(os.fsencode(path)) != 0:
        raise QueltError(_last_error(lib))


def unload() -> None:
    """Frees the process's model, if any."""
    _library().quelt_unload()


def _float32_buffer(samples: Any) -> tuple[Any, int, Any]:
    """A pointer to mono float32 samples, their count, and what keeps them alive."""
    try:
        import numpy
    except ImportError:
        numpy = None
    if numpy is not None and isinstance(samples, numpy.ndarray):
        if samples.ndim != 1:
            raise ValueError(f"samples must be one channel, a 1-D array; got shape {samples.shape}")
        if not numpy.issubdtype(samples.dtype, numpy.number) or numpy.iscomplexobj(samples):
            raise TypeError(f"samples must be real numbers; got dtype {samples.dtype}")
        pcm = numpy.ascontiguousarray(samples, dtype=numpy.float32)
        return pcm.ctypes.data, pcm.size, pcm
    view = memoryview(samples)
    if view.ndim != 1:
        raise ValueError(f"samples must be one channel, a 1-D buffer; got {view.ndim} dimensions")
    if view.format != "f" or view.itemsize != 4:
        raise TypeError(f"samples must be 32-bit floats ('f'); got format '{view.format}'")
    if not view.c_contiguous:
        view = memoryview(view.tobytes()).cast("f")
    if view.nbytes == 0:
        return None, 0, view
    if view.readonly:
        keep = (ctypes.c_float * len(view)).from_buffer_copy(view)
    else:
        keep = (ctypes.c_float * len(view)).from_buffer(view)
    return ctypes.addressof(keep), len(view), keep


def segments(source: Union[PathLike, Samples]) -> list[Segment]:
    """The speech segments of a WAV file or of a sample buffer.

    ``source`` is a path (``str``, ``bytes`` or ``os.PathLike``) of a mono
    16 kHz PCM16 or float32 WAV file, or mono samples at 16 kHz: a 1-D
    ``numpy.ndarray`` (other numeric dtypes are converted to float32), an
    ``array('f')`` or a float32 ``memoryview``. Raises :class:`QueltError`
    with the library's message when it answers with an error.
    """
    lib = _library()
    if isinstance(source, (str, bytes, os.PathLike)):
        return _take(lib, lib.quelt_segments_file(os.fsencode(source)))
    pointer, count, keep = _float32_buffer(source)
    if count > 0x7FFFFFFF:
        raise ValueError(f"at most 2147483647 samples a call; got {count}")
    result = _take(lib, lib.quelt_segments_pcm(pointer, count))
    del keep
    return result


class Model:
    """Loads a model on entry and unloads it on exit::

        with quelt.Model("ggml-silero-v6.2.0.bin"):
            print(quelt.segments("talk.wav"))

    The model belongs to the whole process, as with :func:`load`.
    """

    def __init__(self, path: PathLike) -> None:
        self.path = path

    def __enter__(self) -> "Model":
        load(self.path)
        return self

    def __exit__(self, *exc: object) -> None:
        unload()
