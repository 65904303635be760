# SPDX-License-Identifier: MIT
"""Live streams: speech segments while the audio still arrives, through
the quelt-live library, each stream with an engine context of its own."""
from __future__ import annotations

import ctypes
import ctypes.util
import json
import os
import threading
from typing import TYPE_CHECKING, Any, Iterator, List, NamedTuple, Optional, Union

from ._decode import DecodeError, array_to_mono, mix_to_mono
from ._library import QueltError, is_verbose, library, open_first, path_bytes
from ._settings import Settings

if TYPE_CHECKING:
    import numpy


class SpeechStart(NamedTuple):
    """A segment that begins at ``t_ms`` is certain; it comes before that
    segment and is never taken back."""

    t_ms: int

    @property
    def start(self) -> float:
        return self.t_ms / 1000


_live: Optional[ctypes.CDLL] = None
_lock = threading.Lock()


def _open() -> ctypes.CDLL:
    """QUELT_LIVE_LIBRARY, else beside QUELT_LIBRARY, else the system's."""
    candidates = []
    if os.environ.get("QUELT_LIVE_LIBRARY"):
        candidates.append(os.environ["QUELT_LIVE_LIBRARY"])
    else:
        if os.environ.get("QUELT_LIBRARY"):
            candidates.append(os.path.join(os.path.dirname(os.environ["QUELT_LIBRARY"]), "libquelt-live.so.1"))
        found = ctypes.util.find_library("quelt-live")
        candidates += [found] if found else []
        candidates.append("libquelt-live.so.1")
    lib = open_first(candidates, [], "quelt-live", "QUELT_LIVE_LIBRARY")
    lib.quelt_live_open.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.POINTER(ctypes.c_void_p)]
    lib.quelt_live_open.restype = ctypes.c_void_p
    lib.quelt_live_push.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t]
    lib.quelt_live_push.restype = ctypes.c_void_p
    lib.quelt_live_finish.argtypes = [ctypes.c_void_p]
    lib.quelt_live_finish.restype = ctypes.c_void_p
    lib.quelt_live_close.argtypes = [ctypes.c_void_p]
    lib.quelt_live_close.restype = None
    return lib


def _library() -> ctypes.CDLL:
    global _live
    library()  # the engine's log, quiet or not, and its thread limit, first
    with _lock:
        if _live is None:
            _live = _open()
        return _live


def _text(pointer: Optional[int]) -> str:
    """A document from either library, freed (both allocate with malloc)."""
    if not pointer:
        raise MemoryError("the quelt-live library could not allocate its answer")
    try:
        return ctypes.string_at(pointer).decode()
    finally:
        library().quelt_free_string(pointer)


def _events(doc: str) -> List[Any]:
    from . import Segment

    parsed = json.loads(doc)
    if "error" in parsed:
        raise QueltError(parsed["error"])
    return [SpeechStart(e["start_ms"]) if "start_ms" in e else Segment(e["t0_ms"], e["t1_ms"])
            for e in parsed["events"]]


class Stream:
    """One stream's speech, as the audio arrives::

        with quelt.Stream("ggml-silero-v6.2.0.bin", sample_rate=48000, channels=2) as s:
            for chunk in chunks:
                for event in s.feed(chunk):
                    print(event)
            print(s.finish())

    :meth:`feed` takes what :func:`segments` takes of samples: a numpy
    array, an ``array`` or a ``memoryview`` of integer PCM (scaled by its
    full range) or floats; 2-D as (frames, channels), 1-D as interleaved
    frames of ``channels``. They are mixed to mono and resampled to 16 kHz
    with soxr's stream resampler. It returns the events that became
    certain: :class:`SpeechStart` once a segment's start is, and
    :class:`Segment` once a segment is final. :meth:`finish` takes the end
    of input as the end of the recording and returns the last ones. The
    segments equal ``quelt.segments(all_samples, sample_rate=...)`` with
    the same settings, however the samples were cut.

    One stream serves one thread at a time; streams run in parallel, and
    never wait for the process's model."""

    def __init__(self, model_path: Union[str, bytes, "os.PathLike[str]"], *, sample_rate: float = 16000,
                 channels: int = 1, min_silence_ms: int = 0, min_speech_ms: int = 0, pad_ms: int = 0,
                 max_speech_s: float = 0.0) -> None:
        if not sample_rate > 0:
            raise ValueError(f"sample_rate must be positive; got {sample_rate!r}")
        if not isinstance(channels, int) or isinstance(channels, bool) or not 1 <= channels <= 64:
            raise ValueError(f"channels must be a whole number from 1 to 64; got {channels!r}")
        settings = Settings(min_silence_ms, min_speech_ms, pad_ms, max_speech_s)
        settings.check()
        self.sample_rate, self.channels = sample_rate, channels
        self._resampler = None
        if sample_rate != 16000:
            import soxr

            self._resampler = soxr.ResampleStream(sample_rate, 16000, 1, dtype="float32", quality="HQ")
        given = {k: v for k, v in vars(settings).items() if v}
        self._lib = _library()
        error = ctypes.c_void_p()
        self._handle: Optional[int] = self._lib.quelt_live_open(path_bytes(model_path), json.dumps(given).encode(),
                                                                 ctypes.byref(error))
        if not self._handle:
            raise QueltError(json.loads(_text(error.value))["error"])
        self._in_use = threading.Lock()

    def _push(self, mono: "numpy.ndarray") -> List[Any]:
        pointer = mono.ctypes.data if len(mono) else None
        return _events(_text(self._lib.quelt_live_push(self._handle, pointer, len(mono))))

    def feed(self, samples: Any) -> List[Any]:
        """The events that these samples make certain."""
        mono = array_to_mono(samples, self.channels)
        with self._in_use:
            self._check_open()
            if self._resampler is not None:
                mono = self._resampler.resample_chunk(mono)
            return self._push(mono)

    def finish(self) -> List[Any]:
        """The last events, the end of input being the recording's end.
        After it, :meth:`feed` raises QueltError."""
        import numpy

        with self._in_use:
            self._check_open()
            events = []
            if self._resampler is not None:
                events = self._push(self._resampler.resample_chunk(numpy.empty(0, dtype=numpy.float32), last=True))
                self._resampler = None
            return events + _events(_text(self._lib.quelt_live_finish(self._handle)))

    def _check_open(self) -> None:
        if not self._handle:
            raise ValueError("the stream is closed")

    def close(self) -> None:
        """Frees the stream's engine context."""
        with self._in_use:
            if self._handle:
                self._lib.quelt_live_close(self._handle)
                self._handle = None

    def __enter__(self) -> "Stream":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __del__(self) -> None:
        if getattr(self, "_handle", None):
            self._lib.quelt_live_close(self._handle)


def live(source: Any, model: Optional[Union[str, "os.PathLike[str]"]] = None, *, min_silence_ms: int = 0,
         min_speech_ms: int = 0, pad_ms: int = 0, max_speech_s: float = 0.0) -> Iterator[Any]:
    """The events of a recording as it arrives: a path, a URL or a
    file-like object (a pipe) that PyAV opens, decoded frame by frame.
    ``model`` defaults to the environment variable ``QUELT_VAD_MODEL``.
    Raises DecodeError for a stream that cannot be read."""
    import av

    model = model if model is not None else os.environ.get("QUELT_VAD_MODEL")
    if not model:
        raise TypeError("live needs model=, the VAD model's path, or QUELT_VAD_MODEL set")
    name = os.fsdecode(source) if isinstance(source, (str, bytes, os.PathLike)) else "the stream"
    target = os.fsdecode(source) if isinstance(source, (str, bytes, os.PathLike)) else source
    av.logging.set_level(av.logging.WARNING if is_verbose() else None)
    try:
        container = av.open(target, metadata_errors="ignore")
    except (av.error.FFmpegError, OSError) as e:
        raise DecodeError(f"cannot decode {name}: {getattr(e, 'strerror', None) or e}") from None
    with container:
        audio = [s for s in container.streams if s.type == "audio"]
        if not audio:
            raise DecodeError(f"cannot decode {name}: no audio stream in it")
        codec = audio[0].codec_context
        with Stream(model, sample_rate=codec.sample_rate, channels=1, min_silence_ms=min_silence_ms,
                    min_speech_ms=min_speech_ms, pad_ms=pad_ms, max_speech_s=max_speech_s) as stream:
            try:
                for frame in container.decode(audio[0]):
                    if frame.sample_rate != codec.sample_rate:
                        raise DecodeError(f"cannot decode {name}: its sample rate changes within the stream")
                    yield from stream.feed(mix_to_mono(frame))
            except av.error.FFmpegError as e:
                raise DecodeError(f"cannot decode {name}: {e.strerror}") from None
            yield from stream.finish()
