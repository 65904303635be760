# SPDX-License-Identifier: MIT
"""Where the speech is in a recording.

The quelt library holds one voice-activity-detection model for the whole
process: load it with :func:`load` (or :class:`Model`), then ask for the
:func:`segments` of recordings or of sample arrays, from any thread. A
recording is a path, a file's bytes or a file object of any format that
quelt-segments reads, decoded and detected by the same core
(libquelt-core), so the answers are quelt-segments' own; times are whole
milliseconds on the original's timeline.

The libraries are found through the environment variables
``QUELT_LIBRARY`` and ``QUELT_CORE_LIBRARY`` (paths; the core is looked
for beside ``QUELT_LIBRARY`` too), else through the system's loader. The
engine's and the decoder's diagnostics are off unless :func:`verbose` (or
``QUELT_VERBOSE=1``) turns them on, and the engine runs on one thread
unless the first :func:`load` asks for more with ``threads=``, or
``OMP_THREAD_LIMIT`` says otherwise: the package sets that limit when it
is imported, before OpenMP is loaded.
"""
from __future__ import annotations

from ._library import cap_engine_threads

cap_engine_threads()  # before anything loads OpenMP

import os  # noqa: E402
from array import array  # noqa: E402
from typing import TYPE_CHECKING, Any, Callable, List, Optional, Tuple, Union  # noqa: E402

from . import _core, _jsonl, _samples  # noqa: E402
from ._events import AudioSegment, Event, Probability, Segment, SpeechStart  # noqa: E402
from ._library import (DecodeError, QueltError, is_verbose, last_error, library, path_bytes,  # noqa: E402
                       set_engine_threads, verbose)
from ._live import Stream, live  # noqa: E402

if TYPE_CHECKING:
    import numpy

__all__ = ["AudioSegment", "DecodeError", "Model", "Probability", "QueltError", "Segment", "SpeechStart", "Stream",
           "decode", "is_verbose", "live", "load", "probabilities", "segments", "unload", "verbose", "version"]

PathLike = Union[str, "os.PathLike[str]", "os.PathLike[bytes]"]
Source = Union[PathLike, bytes, bytearray, Any]


def version() -> str:
    """The library's version, such as "1.0.0"."""
    return library().quelt_version().decode()


def load(path: Union[PathLike, bytes], *, threads: Optional[int] = None) -> None:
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
    raw = path_bytes(path)
    _core.process_model.replace(None)
    if lib.quelt_load(raw) != 0:
        raise QueltError(last_error(lib))
    try:
        model = _core.Model(raw)
    except BaseException:
        lib.quelt_unload()
        raise
    _core.process_model.replace(model)


def unload() -> None:
    """Frees the process's model, if any; streams that use it keep it until
    they end."""
    _core.process_model.replace(None)
    library().quelt_unload()


class Model:
    """The process's model, loaded when it is made and unloaded by
    :meth:`close` or at the end of a ``with`` block::

        with quelt.Model("ggml-silero-v6.2.0.bin"):
            print(quelt.segments("talk.m4a"))
    """

    def __init__(self, path: Union[PathLike, bytes], *, threads: Optional[int] = None) -> None:
        self.path = path
        load(path, threads=threads)

    def close(self) -> None:
        unload()

    def __enter__(self) -> "Model":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


def _is_recording(source: Any) -> bool:
    """A path, a file's bytes or a file object, rather than samples."""
    return isinstance(source, (str, os.PathLike, bytes, bytearray)) or (
        hasattr(source, "read") and not isinstance(source, (array, memoryview)))


def _detect(source: Source, sample_rate: Optional[float], settings: _core.Settings, take: Callable[[List[Event]], None],
            name: Optional[str] = None) -> float:
    """Hands the events of a recording or of samples to take as they come;
    returns the length in seconds."""
    if _is_recording(source):
        if sample_rate is not None:
            if isinstance(source, (bytes, bytearray)):
                raise TypeError("bytes are read as a recording's content, which says its own rate; for raw samples "
                                "pass an array, such as numpy.frombuffer(data, numpy.int16), with sample_rate=")
            raise TypeError("sample_rate is for sample arrays; a recording says its own rate")
        with _core.Source(source, name=os.fsencode(name) if name is not None else None) as src:
            stream = _core.process_model.stream(src.rate, src.channels, settings)
            try:
                src.events(stream, take)
            finally:
                stream.close()
            return src.seconds
    if sample_rate is None:
        raise TypeError("segments of samples need sample_rate=, the samples' rate in Hz")
    rate = _core.whole_rate(sample_rate)
    samples, encoding, channels = _samples.frames(source)
    if samples.size == 0:
        raise ValueError("the samples are empty: there is nothing to segment")
    try:
        stream = _core.process_model.stream(rate, channels, settings, ValueError)
    except ValueError as e:
        if samples.ndim == 2 and samples.shape[1] > samples.shape[0]:
            raise ValueError(f"{e} (samples are (frames, channels); for channels first, pass samples.T)") from None
        raise
    try:
        for chunk in _samples.chunks(samples, channels):
            take(stream.push(chunk, encoding))
        take(stream.finish())
    finally:
        stream.close()
    return samples.size // channels / rate


def _segments_of(events: List[Event], into: List[Segment]) -> None:
    into.extend(e for e in events if isinstance(e, Segment))


def decode(source: Source) -> Tuple["numpy.ndarray", float]:
    """A recording (a path, a file's bytes or a file object) as mono 16 kHz
    float32 samples in a numpy array, and the original's length in seconds:
    the samples that :func:`segments` hands the engine."""
    if not _is_recording(source):
        raise TypeError(f"decode takes a path, a file's bytes or a file-like object; got {type(source).__name__}")
    with _core.Source(source) as src:
        return src.mono_16k(), src.seconds


def document(source: Source, *, sample_rate: Optional[float] = None, name: Optional[str] = None,
             threshold: Optional[float] = None, neg_threshold: Optional[float] = None, min_silence_ms: float = 0,
             min_speech_ms: float = 0, pad_ms: float = 0, max_speech_s: float = 0.0) -> Tuple[str, float]:
    """The document that ``quelt-segments -f json`` prints for a source
    (its segments, or its error), and the recording's length in seconds
    (0 after an error). ``name`` names the recording in messages."""
    settings = _core.detection(threshold, neg_threshold, min_silence_ms, min_speech_ms, pad_ms, max_speech_s)
    found: List[Segment] = []
    try:
        seconds = _detect(source, sample_rate, settings, lambda events: _segments_of(events, found), name)
    except QueltError as e:
        return _jsonl.error_document(e.message), 0.0
    return _jsonl.segments_document((s.t0_ms, s.t1_ms) for s in found), seconds


def segments(source: Source, *, sample_rate: Optional[float] = None, threshold: Optional[float] = None,
             neg_threshold: Optional[float] = None, min_speech_ms: float = 0, min_silence_ms: float = 0,
             pad_ms: float = 0, max_speech_s: float = 0.0) -> List[Segment]:
    """The speech segments of a recording or of samples.

    ``source`` is a recording: a path (``str`` or ``os.PathLike``), a
    file's ``bytes``, or a file object, of any format quelt-segments reads
    (a pipe is read from its descriptor, as it arrives); or samples with
    their ``sample_rate`` in Hz (1000 to 768000): a numpy array (1-D mono,
    or 2-D frames by channels; int16 and float32 go to the core as they
    are, other integers are scaled by their full range and other floats
    taken as float32), an ``array`` or a ``memoryview``. The core mixes
    them to mono and resamples them to 16 kHz.

    ``threshold`` (default 0.5) is the probability at or above which a
    32 ms window is speech, ``neg_threshold`` (default: the threshold -
    0.15, at least 0.01) the one below which speech ends. Then the
    settings in this order: ``min_silence_ms`` joins segments across
    shorter gaps, ``min_speech_ms`` drops shorter segments, ``pad_ms``
    widens each side within the recording, and ``max_speech_s`` splits
    longer segments at their quietest 32 ms. A setting that is no number
    raises TypeError; one out of range ValueError with the core's message.

    Raises :class:`DecodeError` for a recording that cannot be read and
    :class:`QueltError` when no model is loaded.
    """
    settings = _core.detection(threshold, neg_threshold, min_silence_ms, min_speech_ms, pad_ms, max_speech_s)
    found: List[Segment] = []
    _detect(source, sample_rate, settings, lambda events: _segments_of(events, found))
    return found


def probabilities(source: Source, *, sample_rate: Optional[float] = None, threshold: Optional[float] = None,
                  neg_threshold: Optional[float] = None) -> "numpy.ndarray":
    """Each 32 ms window's speech probability, in order, as float32: what
    ``quelt-segments -f probs`` prints (before its rounding to 4 decimals).
    ``source`` and ``sample_rate`` are as for :func:`segments`; the
    thresholds are checked as there, though no probability depends on
    them."""
    import numpy

    settings = _core.detection(threshold, neg_threshold, 0, 0, 0, 0.0, probabilities=True)
    windows = array("f")
    _detect(source, sample_rate, settings,
            lambda events: windows.extend(e.p for e in events if isinstance(e, Probability)))
    return numpy.array(windows, dtype=numpy.float32)

