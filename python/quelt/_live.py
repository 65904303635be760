# SPDX-License-Identifier: MIT
"""Live streams: speech while the audio still arrives, each stream on an
engine context of its own."""
from __future__ import annotations

import ctypes
import math
import numbers
import os
import queue
import threading
from typing import Any, Callable, Iterator, List, Optional, Tuple, Union

from . import _core, _samples
from ._events import Event
from ._library import path_bytes

ModelPath = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]


def _channels(channels: Any) -> int:
    if isinstance(channels, bool) or not isinstance(channels, numbers.Integral):
        raise TypeError(f"channels must be an int; got {type(channels).__name__}")
    return int(channels)


class Stream:
    """One stream's speech, as the audio arrives::

        with quelt.Stream("ggml-silero-v6.2.0.bin", sample_rate=48000, channels=2) as s:
            for chunk in chunks:
                for event in s.feed(chunk):
                    print(event)
            print(s.finish())

    ``sample_rate`` is from 1000 to 768000 Hz. :meth:`feed` takes samples:
    a numpy array, an ``array`` or a ``memoryview`` of them, as
    :func:`quelt.segments` takes them (2-D as (frames, channels), 1-D as
    interleaved frames of ``channels``); or ``bytes``, a ``bytearray`` or a
    ``memoryview`` of bytes, which are s16le, little-endian 16-bit frames
    (as Node reads a Buffer), cut anywhere: a sample or frame cut at the
    end waits for the next feed. The core mixes them to mono and resamples
    them to 16 kHz. Samples that are no number go to the engine as they are.

    :meth:`feed` returns the events that became certain:
    :class:`SpeechStart` once a segment's start is, :class:`Segment` once a
    segment is final, and with ``probabilities=True`` a
    :class:`Probability` for each 32 ms window. :meth:`finish` takes the
    end of input as the end of the recording and returns the last ones.
    The segments equal ``quelt.segments(all_samples, sample_rate=...)``
    with the same settings, however the samples were cut. With
    ``audio=True`` each segment is an :class:`AudioSegment`, whose
    ``audio`` holds its 16 kHz samples; it still equals the plain
    ``Segment(t0_ms, t1_ms)``.

    One stream serves one thread at a time; streams run in parallel, and
    never wait for the process's model."""

    def __init__(self, model_path: ModelPath, *, sample_rate: float = 16000, channels: int = 1,
                 threshold: Optional[float] = None, neg_threshold: Optional[float] = None, min_silence_ms: float = 0,
                 min_speech_ms: float = 0, pad_ms: float = 0, max_speech_s: float = 0.0, probabilities: bool = False,
                 audio: bool = False) -> None:
        self._stream: Optional[_core.Stream] = None
        settings = _core.detection(threshold, neg_threshold, min_silence_ms, min_speech_ms, pad_ms, max_speech_s,
                                   probabilities, audio)
        rate, self.channels = _core.whole_rate(sample_rate), _channels(channels)
        self.sample_rate = rate
        self._in_use = threading.Lock()
        model = _core.Model(model_path)
        try:
            self._stream = _core.Stream(model, rate, self.channels, settings, ValueError)
        finally:
            model.close()  # the stream holds it

    def feed(self, samples: Any) -> List[Event]:
        """The events that these samples make certain."""
        if _samples.is_bytes(samples):
            data, encoding, width = _samples.from_bytes(samples), _core.S16LE, 2 * self.channels
        else:
            data, encoding, _ = _samples.frames(samples, self.channels)
            width = self.channels
        with self._in_use:
            stream = self._open()
            return [e for chunk in _samples.chunks(data, width) for e in stream.push(chunk, encoding)]

    def finish(self) -> List[Event]:
        """The last events, the end of input being the recording's end.
        After it, :meth:`feed` raises QueltError."""
        with self._in_use:
            return self._open().finish()

    def _open(self) -> _core.Stream:
        if self._stream is None:
            raise ValueError("the stream is closed")
        return self._stream

    def close(self) -> None:
        """Frees the stream's engine context."""
        with self._in_use:
            if self._stream is not None:
                self._stream.close()
                self._stream = None

    def __enter__(self) -> "Stream":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


# How long the generator waits on its worker at a time: Ctrl-C is taken
# between waits even when the signal went to another thread.
_WAIT_S = 0.1


def _put(q: "queue.Queue[Any]", item: Any, abandoned: threading.Event) -> None:
    while not abandoned.is_set():
        try:
            q.put(item, timeout=_WAIT_S)
            return
        except queue.Full:
            pass


def _follow(opened: Any, held: Optional[int], model: _core.Model, settings: _core.Settings,
            q: "queue.Queue[Any]", abandoned: threading.Event) -> None:
    """The worker: opens the source (which waits for its first bytes),
    feeds it to a stream and hands each part's events to the generator,
    then how it ended (None or the exception). It owns the model, and the
    descriptor held for the source."""
    source = stream = None
    try:
        source = opened()
        stream = _core.Stream(model, source.rate, source.channels, settings)
        source.events(stream, lambda events: _put(q, ("events", events), abandoned))
        ending: Optional[BaseException] = None
    except BaseException as e:  # noqa: BLE001 - the generator raises it
        ending = e
    finally:
        model.close()
        if stream is not None:
            stream.close()
        if source is not None:
            source.close()
        if held is not None:
            os.close(held)
    _put(q, ("end", ending), abandoned)


def _open_fifo(path: bytes) -> Optional[int]:
    """A FIFO, socket or device path opened for reading as a stream, in the
    calling thread: a FIFO's open waits for a writer, and Ctrl-C must be
    able to end that wait. None for what is read as a file."""
    try:
        if not _core.arrives(os.stat(path).st_mode):
            return None
    except OSError:
        return None
    try:
        return os.open(path, os.O_RDONLY | os.O_CLOEXEC | os.O_NOCTTY)
    except OSError:
        return None  # the core says why


def _opener(source: Any, idle_timeout: float, stop: ctypes.c_int) -> Tuple[Callable[[], _core.Source], Optional[int]]:
    """How the worker opens the source, by quelt-segments --live's rules,
    and the descriptor opened for it here, if any."""
    if not isinstance(source, (str, bytes, os.PathLike)):
        return lambda: _core.Source(source, idle_timeout_s=idle_timeout, stop=stop, live=True), None
    raw = path_bytes(source)
    if b"://" in raw:
        return lambda: _core.Source(url=raw, idle_timeout_s=idle_timeout, stop=stop), None
    fd = _open_fifo(raw)
    if fd is not None:
        return lambda: _core.Source(fd=fd, name=raw, idle_timeout_s=idle_timeout, stop=stop), fd
    return lambda: _core.Source(path=raw, stop=stop), None


def _events(source: Any, model: _core.Model, settings: _core.Settings, idle_timeout: float) -> Iterator[Event]:
    stop = ctypes.c_int(0)
    q: "queue.Queue[Any]" = queue.Queue(maxsize=16)
    abandoned = threading.Event()
    held: Optional[int] = None
    try:
        opened, held = _opener(source, idle_timeout, stop)
        worker = threading.Thread(target=_follow, args=(opened, held, model, settings, q, abandoned),
                                  name="quelt.live", daemon=True)
        worker.start()
        held = model = None  # the worker's now
        interrupted: Optional[BaseException] = None
        while True:
            try:
                kind, value = q.get(timeout=_WAIT_S)
            except queue.Empty:
                continue
            except KeyboardInterrupt as e:
                if interrupted is not None:
                    raise  # a second one: no waiting for the last events
                # As the stream's end: the worker's reading ends within
                # 100 ms, and the events it settles still come.
                interrupted, stop.value = e, 1
                continue
            if kind == "events":
                yield from value
                continue
            if interrupted is not None:
                raise interrupted
            if value is not None:
                raise value
            return
    finally:
        stop.value = 1
        abandoned.set()
        if held is not None:
            os.close(held)
        if model is not None:
            model.close()


def live(source: Any, model: Optional[ModelPath] = None, *, threshold: Optional[float] = None,
         neg_threshold: Optional[float] = None, min_silence_ms: float = 0, min_speech_ms: float = 0, pad_ms: float = 0,
         max_speech_s: float = 0.0, idle_timeout: Optional[float] = None) -> Iterator[Event]:
    """The events of a recording as it arrives, as ``quelt-segments --live``
    gives them: :class:`SpeechStart` and :class:`Segment`. ``source`` is a
    path (a file, or a FIFO read as a stream), a URL (udp, rtp, srtp, tcp,
    tls, http, https, rtsp; never file://), or a file object: a pipe,
    a socket or ``sys.stdin.buffer`` is read from its descriptor as bytes
    arrive, any other file object through its own reads. ``model``
    defaults to the environment variable ``QUELT_VAD_MODEL``; the settings
    are those of :func:`quelt.segments`.

    A stream that breaks off (a cut file, a reset connection, a stated
    length cut short) yields the events it could settle, then raises
    DecodeError with the core's message. A live source that sends nothing
    waits for ever, unless ``idle_timeout`` (seconds) ends it after that
    long without bytes, as such an error. Ctrl-C (KeyboardInterrupt) while
    the events are awaited ends the stream as its end would: the last
    events still come, then the KeyboardInterrupt is raised again; a second
    one stops at once."""
    settings = _core.detection(threshold, neg_threshold, min_silence_ms, min_speech_ms, pad_ms, max_speech_s)
    if idle_timeout is None:
        idle = 0.0
    elif isinstance(idle_timeout, bool) or not isinstance(idle_timeout, numbers.Real):
        raise TypeError(f"idle_timeout must be a number of seconds; got {type(idle_timeout).__name__}")
    elif not (idle_timeout > 0 and math.isfinite(idle_timeout)):
        raise ValueError(f"idle_timeout takes seconds above 0 (None: wait for ever), not {idle_timeout!r}")
    else:
        idle = float(idle_timeout)
    model = model if model is not None else os.environ.get("QUELT_VAD_MODEL")
    if not model:
        raise TypeError("live needs model=, the VAD model's path, or QUELT_VAD_MODEL set")
    return _events(source, _core.Model(model), settings, idle)

