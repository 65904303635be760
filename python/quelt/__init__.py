# SPDX-License-Identifier: MIT
"""Where the speech is in a recording.

The quelt library holds one voice-activity-detection model for the whole
process: load it with :func:`load` (or :class:`Model`), then ask for the
:func:`segments` of recordings or of sample arrays, from any thread. A
recording is a path or a file-like object of any format FFmpeg reads,
decoded as quelt-segments decodes it; times are whole milliseconds on the
original's timeline.

The library is found through the environment variable ``QUELT_LIBRARY``
(a path), else through the system's loader. The engine's diagnostics are
off unless :func:`verbose` (or ``QUELT_VERBOSE=1``) turns them on, and it
runs on one thread unless the first :func:`load` asks for more with
``threads=``, or ``OMP_THREAD_LIMIT`` says otherwise: the package sets that
limit when it is imported, before OpenMP is loaded.
"""
from __future__ import annotations

from ._library import cap_engine_threads

cap_engine_threads()  # before anything loads OpenMP

import io  # noqa: E402
import json  # noqa: E402
import math  # noqa: E402
import os  # noqa: E402
from array import array  # noqa: E402
from typing import TYPE_CHECKING, Any, List, NamedTuple, Optional, Tuple, Union  # noqa: E402

from . import _jsonl  # noqa: E402
from ._decode import (DecodeError, Opened, array_to_mono, decode_opened, library_wav_samples,  # noqa: E402
                      open_content, open_path)
from ._library import (QueltError, is_verbose, last_error, library, path_bytes, set_engine_threads,  # noqa: E402
                       take, verbose)
from ._settings import Settings, apply_settings, frame_energy  # noqa: E402
from ._live import SpeechStart, Stream, live  # noqa: E402

if TYPE_CHECKING:
    import numpy

__all__ = ["DecodeError", "Model", "QueltError", "Segment", "SpeechStart", "Stream", "decode", "is_verbose", "live",
           "load", "segments", "unload", "verbose", "version"]

PathLike = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]
Source = Union[PathLike, Any]


class Segment(NamedTuple):
    """One stretch of speech: ``t0_ms`` and ``t1_ms`` in milliseconds from
    the first sample, ``start`` and ``end`` in seconds."""

    t0_ms: int
    t1_ms: int

    @property
    def start(self) -> float:
        return self.t0_ms / 1000

    @property
    def end(self) -> float:
        return self.t1_ms / 1000


def version() -> str:
    """The library's version, such as "1.0.0"."""
    return library().quelt_version().decode()


def load(path: PathLike, *, threads: Optional[int] = None) -> None:
    """Loads the VAD model at ``path`` for the whole process, replacing any
    earlier one. On failure no model is left loaded.

    ``threads`` is the engine's thread count (default 1; a user's
    ``OMP_THREAD_LIMIT`` caps it). OpenMP fixes it once for the process,
    when it is loaded, so only the first load can choose it; a later one
    that asks for another count raises ValueError. More threads help only
    on an idle machine, and little: files in parallel are faster."""
    if threads is not None:
        set_engine_threads(threads)
    lib = library()
    if lib.quelt_load(path_bytes(path)) != 0:
        raise QueltError(last_error(lib))


def unload() -> None:
    """Frees the process's model, if any."""
    library().quelt_unload()


class Model:
    """The process's model, loaded when it is made and unloaded by
    :meth:`close` or at the end of a ``with`` block::

        with quelt.Model("ggml-silero-v6.2.0.bin"):
            print(quelt.segments("talk.m4a"))
    """

    def __init__(self, path: PathLike, *, threads: Optional[int] = None) -> None:
        self.path = path
        load(path, threads=threads)

    def close(self) -> None:
        unload()

    def __enter__(self) -> "Model":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


def _is_path(source: Any) -> bool:
    return isinstance(source, (str, os.PathLike))


def _is_content(source: Any) -> bool:
    """A file's bytes, or a file-like object read as content."""
    return isinstance(source, (bytes, bytearray)) or (hasattr(source, "read") and
                                                      not isinstance(source, (array, memoryview)))


def _open(source: Any, name: Optional[str] = None) -> Opened:
    if _is_path(source):
        raw = path_bytes(source)
        return open_path(raw, name if name is not None else os.fsdecode(raw))
    if isinstance(source, (bytes, bytearray)):
        return open_content(io.BytesIO(source), name="the bytes")
    return open_content(source)


def decode(source: Source) -> Tuple["numpy.ndarray", float]:
    """A recording (a path or a file-like object) as mono 16 kHz float32
    samples in a numpy array, and the original's length in seconds: the
    samples that :func:`segments` hands the engine."""
    if not (_is_path(source) or _is_content(source)):
        raise TypeError(f"decode takes a path, a file's bytes or a file-like object; got {type(source).__name__}")
    f = _open(source)
    try:
        return decode_opened(f)
    finally:
        os.close(f.fd)


def as_mono(samples: Any, sample_rate: float) -> "numpy.ndarray":
    """Mono 16 kHz float32 samples of an array (see array_to_mono), the rate
    converted with soxr HQ."""
    import numpy

    mono = array_to_mono(samples)
    if sample_rate != 16000 and len(mono):
        import soxr

        mono = soxr.resample(mono, sample_rate, 16000, quality="HQ").astype(numpy.float32, copy=False)
    return mono


def _samples_document(samples: "numpy.ndarray") -> str:
    if len(samples) > 0x7FFFFFFF:
        raise ValueError(f"at most 2147483647 samples a call at 16 kHz; got {len(samples)}")
    lib = library()
    pointer = samples.ctypes.data if len(samples) else None
    return take(lib, lib.quelt_segments_pcm(pointer, len(samples)))


def _with_settings(doc: str, settings: Settings, seconds: float, samples: Optional["numpy.ndarray"]) -> str:
    if not settings.any() or not doc.startswith('{"segments":'):
        return doc
    pairs = [(s["t0_ms"], s["t1_ms"]) for s in json.loads(doc)["segments"]]
    energy = frame_energy(samples) if settings.max_speech_s > 0 and samples is not None else []
    final = apply_settings(pairs, settings, math.floor(seconds * 1000 + 0.5), energy)
    return _jsonl.segments_document(final)


def document(source: Source, *, sample_rate: Optional[float] = None, settings: Settings = Settings(),
             name: Optional[str] = None) -> Tuple[str, float]:
    """The document that ``quelt-segments -f json`` prints for a source,
    and the recording's length in seconds. Raises DecodeError for a
    recording that cannot be read."""
    settings.check()
    if _is_path(source) or _is_content(source):
        if sample_rate is not None and isinstance(source, (bytes, bytearray)):
            raise TypeError("bytes are read as a recording's content, which says its own rate; for raw samples "
                            "pass an array, such as numpy.frombuffer(data, numpy.int16), with sample_rate=")
        if sample_rate is not None:
            raise TypeError("sample_rate is for sample arrays; a recording says its own rate")
        f = _open(source, name)
        try:
            n = library_wav_samples(f)
            samples = None
            if n:
                lib = library()
                doc = take(lib, lib.quelt_segments_file(f.path.encode()))
                seconds = n / 16000
                if settings.max_speech_s > 0 and doc.startswith('{"segments":'):
                    samples, _ = decode_opened(f)
            else:
                samples, seconds = decode_opened(f)
                doc = _samples_document(samples)
        finally:
            os.close(f.fd)
        return _with_settings(doc, settings, seconds, samples), seconds
    if sample_rate is None:
        raise TypeError("segments of samples need sample_rate=, the samples' rate in Hz")
    if not sample_rate > 0:
        raise ValueError(f"sample_rate must be positive; got {sample_rate!r}")
    mono = as_mono(source, sample_rate)
    if len(mono) == 0:
        raise ValueError("the samples are empty: there is nothing to segment")
    frames = len(source) if not hasattr(source, "shape") else source.shape[0]
    seconds = frames / sample_rate
    return _with_settings(_samples_document(mono), settings, seconds, mono), seconds


def segments(source: Source, *, sample_rate: Optional[float] = None, min_speech_ms: int = 0, min_silence_ms: int = 0,
             pad_ms: int = 0, max_speech_s: float = 0.0) -> List[Segment]:
    """The speech segments of a recording or of samples.

    ``source`` is a recording: a path (``str`` or ``os.PathLike``), a
    file's ``bytes``, or a file-like object read as content, of any format
    quelt-segments reads; or samples with their ``sample_rate`` in Hz: a
    numpy array (1-D mono, or 2-D frames by channels; integer PCM is scaled
    by its full range, floats taken as they are), an ``array`` or a
    ``memoryview``. Samples at another rate than 16 kHz are resampled.

    The detection settings are applied as quelt-segments applies them, in
    this order: ``min_silence_ms`` joins segments across shorter gaps,
    ``min_speech_ms`` drops shorter segments, ``pad_ms`` widens each side
    within the recording, and ``max_speech_s`` splits longer segments at
    their quietest 32 ms frame.

    Raises :class:`QueltError` with the library's message when it answers
    with an error, and :class:`DecodeError` for a recording that cannot be
    read.
    """
    settings = Settings(min_silence_ms, min_speech_ms, pad_ms, max_speech_s)
    doc, _ = document(source, sample_rate=sample_rate, settings=settings)
    if doc.startswith('{"error":'):
        raise QueltError(json.loads(doc)["error"])
    return [Segment(s["t0_ms"], s["t1_ms"]) for s in json.loads(doc)["segments"]]
