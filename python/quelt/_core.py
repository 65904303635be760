# SPDX-License-Identifier: MIT
"""libquelt-core through ctypes: settings, models, streams whose events
become Python objects, and sources of every kind (paths, bytes, file
objects, descriptors, URLs)."""
from __future__ import annotations

import ctypes as C
import io
import math
import numbers
import os
import stat
import threading
from typing import TYPE_CHECKING, Any, Callable, Dict, List, Mapping, Optional, Sequence, Tuple, Type

from ._events import AudioSegment, Event, Probability, Segment, SpeechStart
from ._library import NO_MODEL, DecodeError, QueltError, core, path_bytes

if TYPE_CHECKING:
    import numpy


class Settings(C.Structure):
    _fields_ = [("threshold", C.c_float), ("neg_threshold", C.c_float), ("min_silence_ms", C.c_int32),
                ("min_speech_ms", C.c_int32), ("pad_ms", C.c_int32), ("max_speech_s", C.c_double),
                ("probabilities", C.c_int32), ("audio", C.c_int32)]


class _Event(C.Structure):
    _fields_ = [("type", C.c_int32), ("p", C.c_float), ("t0_ms", C.c_int64), ("t1_ms", C.c_int64),
                ("audio", C.POINTER(C.c_float)), ("n_audio", C.c_size_t)]


class _SourceOptions(C.Structure):
    _fields_ = [("name", C.c_char_p), ("raw_format", C.c_char_p), ("raw_rate", C.c_int32),
                ("raw_channels", C.c_int32), ("idle_timeout_s", C.c_double), ("stop", C.POINTER(C.c_int)),
                ("first_bytes", C.c_void_p), ("first_size", C.c_size_t)]


_READ = C.CFUNCTYPE(C.c_long, C.c_void_p, C.c_void_p, C.c_size_t)
_SEEK = C.CFUNCTYPE(C.c_int64, C.c_void_p, C.c_int64, C.c_int)

# quelt_core.h's values.
_START, _SEGMENT, _PROBABILITY = 1, 2, 3
S16LE, F32LE = 1, 2
_MONO_16K = 1
_EVENTS = 256  # events a call


def declare(lib: C.CDLL) -> None:
    """The prototypes of quelt_core.h."""
    p, s, ev, n = C.c_void_p, C.POINTER(Settings), C.POINTER(_Event), C.c_int
    for name, restype, *args in [
        ("quelt_core_verbose", None, n),
        ("quelt_core_settings_default", None, s),
        ("quelt_core_setting_name", C.c_char_p, n),
        ("quelt_core_setting_index", n, C.c_char_p),
        ("quelt_core_settings_set", n, s, n, C.c_double, p, C.c_char_p, C.c_size_t),
        ("quelt_core_settings_parse", n, s, n, C.c_char_p, C.POINTER(C.c_char_p), C.c_char_p, C.c_size_t),
        ("quelt_core_settings_check", n, s, C.POINTER(C.c_char_p), C.c_char_p, C.c_size_t),
        ("quelt_core_model_open", p, C.c_char_p),
        ("quelt_core_model_error", C.c_char_p, p),
        ("quelt_core_model_close", None, p),
        ("quelt_core_stream_open", p, p, n, n, s),
        ("quelt_core_stream_error", C.c_char_p, p),
        ("quelt_core_stream_push", n, p, p, C.c_size_t, n, ev, n),
        ("quelt_core_stream_finish", n, p, ev, n),
        ("quelt_core_stream_pending", n, p),
        ("quelt_core_stream_close", None, p),
        ("quelt_core_source_options_default", None, C.POINTER(_SourceOptions)),
        ("quelt_core_source_open_path", p, C.c_char_p, C.POINTER(_SourceOptions)),
        ("quelt_core_source_open_bytes", p, p, C.c_size_t, C.POINTER(_SourceOptions)),
        ("quelt_core_source_open_io", p, _READ, _SEEK, C.c_int64, p, C.POINTER(_SourceOptions)),
        ("quelt_core_source_open_fd", p, n, C.POINTER(_SourceOptions)),
        ("quelt_core_source_open_url", p, C.c_char_p, C.POINTER(_SourceOptions)),
        ("quelt_core_source_error", C.c_char_p, p),
        ("quelt_core_source_rate", n, p),
        ("quelt_core_source_channels", n, p),
        ("quelt_core_source_seconds", C.c_double, p),
        ("quelt_core_source_read", C.c_long, p, C.POINTER(C.c_float), C.c_size_t, n),
        ("quelt_core_source_feed", n, p, p, ev, n, C.POINTER(C.c_int)),
        ("quelt_core_source_close", None, p),
    ]:
        f = getattr(lib, name)
        f.restype, f.argtypes = restype, args


def _text(raw: Optional[bytes]) -> str:
    return (raw or b"").decode("utf-8", "replace")


class _Handle:
    """An object that the core made, freed once: by close(), at the end of
    a with block, or when it is collected."""

    _free = ""  # the core's function that frees it
    handle: Optional[int] = None

    def _hold(self, handle: Optional[int], error: str = "", raises: Type[Exception] = QueltError) -> None:
        """Holds what the core made (it makes nothing only when memory runs
        out), and raises its failure, if any, in its function error."""
        if not handle:
            raise MemoryError("libquelt-core ran out of memory")
        self.handle = handle
        failure = getattr(core(), error)(handle) if error else None
        if failure is not None:
            self.close()
            raise raises(_text(failure))

    def close(self) -> None:
        if self.handle:
            getattr(core(), self._free)(self.handle)
            self.handle = None

    def __enter__(self) -> Any:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __del__(self) -> None:
        self.close()


# ---------------------------------------------------------------------------
# Settings


def setting_names() -> List[str]:
    """The settings that take a number, in the core's order."""
    lib, names = core(), []
    while lib.quelt_core_setting_name(len(names)):
        names.append(lib.quelt_core_setting_name(len(names)).decode())
    return names


def settings(values: Mapping[str, Any], probabilities: bool = False, audio: bool = False) -> Settings:
    """The core's settings from keywords named as the core names them; None
    leaves a setting at its default. TypeError for what is no number,
    ValueError with the core's message for what is out of range."""
    lib = core()
    s = Settings()
    lib.quelt_core_settings_default(C.byref(s))
    message = C.create_string_buffer(512)
    for name, value in values.items():
        if value is None:
            continue
        if isinstance(value, bool) or not isinstance(value, numbers.Real):
            raise TypeError(f"{name} must be a number; got {type(value).__name__}")
        try:
            number = float(value)
        except OverflowError:
            number = math.inf if value > 0 else -math.inf
        if lib.quelt_core_settings_set(C.byref(s), lib.quelt_core_setting_index(name.encode()), number, None,
                                       message, len(message)):
            raise ValueError(_text(message.value))
    if lib.quelt_core_settings_check(C.byref(s), None, message, len(message)):
        raise ValueError(_text(message.value))
    s.probabilities, s.audio = int(bool(probabilities)), int(bool(audio))
    return s


def detection(threshold: Optional[float], neg_threshold: Optional[float], min_silence_ms: float, min_speech_ms: float,
              pad_ms: float, max_speech_s: float, probabilities: bool = False, audio: bool = False) -> Settings:
    """The settings from the keywords that every call takes."""
    return settings({"threshold": threshold, "neg_threshold": neg_threshold, "min_silence_ms": min_silence_ms,
                     "min_speech_ms": min_speech_ms, "pad_ms": pad_ms, "max_speech_s": max_speech_s},
                    probabilities, audio)


def parse_settings(texts: Mapping[str, str], options: Sequence[str]) -> Dict[str, float]:
    """Settings given as text on a command line whose options are named
    ``options`` (in the core's order), as keywords with the values that the
    core took; ValueError with the core's message naming the option."""
    lib = core()
    s = Settings()
    lib.quelt_core_settings_default(C.byref(s))
    names = (C.c_char_p * len(options))(*(o.encode() for o in options))
    message = C.create_string_buffer(512)
    for name, text in texts.items():
        if lib.quelt_core_settings_parse(C.byref(s), lib.quelt_core_setting_index(name.encode()),
                                         os.fsencode(text), names, message, len(message)):
            raise ValueError(_text(message.value))
    if lib.quelt_core_settings_check(C.byref(s), names, message, len(message)):
        raise ValueError(_text(message.value))
    return {name: getattr(s, name) for name in texts}


# ---------------------------------------------------------------------------
# Models


class Model(_Handle):
    """A hold on a model that the core read and checked."""

    _free = "quelt_core_model_close"

    def __init__(self, path: Any) -> None:
        self._hold(core().quelt_core_model_open(path_bytes(path)), "quelt_core_model_error")


class _ProcessModel:
    """The model that quelt.load gives the whole process, for streams that
    any thread opens; a stream holds the model, so that unloading it while
    others run frees it once they end."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._model: Optional[Model] = None

    def replace(self, model: Optional[Model]) -> None:
        with self._lock:
            old, self._model = self._model, model
        if old is not None:
            old.close()

    def stream(self, rate: int, channels: int, s: Settings, error: Type[Exception] = QueltError) -> "Stream":
        with self._lock:
            if self._model is None:
                raise QueltError(NO_MODEL)
            return Stream(self._model, rate, channels, s, error)


process_model = _ProcessModel()


# ---------------------------------------------------------------------------
# Streams


def whole_rate(sample_rate: Any) -> int:
    """A rate in Hz for the core, which takes whole numbers (and says which)."""
    if isinstance(sample_rate, bool) or not isinstance(sample_rate, numbers.Real):
        raise TypeError(f"sample_rate must be a number of Hz; got {type(sample_rate).__name__}")
    if not (math.isfinite(sample_rate) and float(sample_rate).is_integer()):
        raise ValueError(f"sample_rate must be a whole number of Hz, not {sample_rate!r}")
    return max(-1, min(int(sample_rate), 2 ** 31 - 1))


class Stream(_Handle):
    """A core stream: frames in, events out."""

    _free = "quelt_core_stream_close"

    def __init__(self, model: Model, rate: int, channels: int, s: Settings,
                 error: Type[Exception] = QueltError) -> None:
        self.audio = bool(s.audio)
        self._events = (_Event * _EVENTS)()
        self._hold(core().quelt_core_stream_open(model.handle, rate, channels, C.byref(s)), "quelt_core_stream_error",
                   error)

    def error(self) -> str:
        return _text(core().quelt_core_stream_error(self.handle))

    def take(self, n: int) -> List[Event]:
        """The first n events of the buffer as Python objects; a segment's
        samples copied out, since they live only until the next call."""
        out: List[Event] = []
        for e in self._events[:n]:
            if e.type == _START:
                out.append(SpeechStart(e.t0_ms))
            elif e.type == _PROBABILITY:
                out.append(Probability(e.t0_ms, e.p))
            elif self.audio:
                out.append(AudioSegment(e.t0_ms, e.t1_ms, _floats(e.audio, e.n_audio)))
            else:
                out.append(Segment(e.t0_ms, e.t1_ms))
        return out

    def _drain(self, first: Callable[[], int], again: Callable[[], int]) -> List[Event]:
        """The events of a call, then of more calls while events wait."""
        n = first()
        out = self.take(max(n, 0))
        while n >= 0 and core().quelt_core_stream_pending(self.handle) > 0:
            n = again()
            out += self.take(max(n, 0))
        if n < 0:
            raise QueltError(self.error())
        return out

    def push(self, data: "numpy.ndarray", encoding: int) -> List[Event]:
        """The events that these bytes of samples make certain."""
        push = core().quelt_core_stream_push
        return self._drain(lambda: push(self.handle, data.ctypes.data if data.nbytes else None, data.nbytes, encoding,
                                        self._events, _EVENTS),
                           # in the same encoding, which a cut frame may wait for
                           lambda: push(self.handle, None, 0, encoding, self._events, _EVENTS))

    def finish(self) -> List[Event]:
        def finish() -> int:
            return core().quelt_core_stream_finish(self.handle, self._events, _EVENTS)

        return self._drain(finish, finish)



def _floats(pointer: Any, n: int) -> "numpy.ndarray":
    import numpy

    if not n:
        return numpy.empty(0, dtype=numpy.float32)
    return numpy.ctypeslib.as_array(pointer, shape=(n,)).copy()


# ---------------------------------------------------------------------------
# Sources


class _Reader:
    """A file object read through the core's callbacks, from where it
    stands; what it raises is kept, to be raised again once the core's call
    returns."""

    def __init__(self, f: Any) -> None:
        self.f, self.failure = f, None
        self.read_fn, self.seek_fn = _READ(self._read), _SEEK(self._seek)
        self.base, self.size = 0, -1  # -1: read as a stream
        try:
            if f.seekable():
                self.base = f.tell()
                self.size = f.seek(0, os.SEEK_END) - self.base
                f.seek(self.base)
        except (AttributeError, OSError, ValueError):
            self.base, self.size = 0, -1

    def _read(self, user: Any, buf: int, size: int) -> int:
        try:
            # One read of what has come, not a wait for the whole request: a
            # stream's audio is wanted as it arrives.
            readinto = getattr(self.f, "readinto1", None) or getattr(self.f, "readinto", None)
            if readinto is not None:
                return readinto(memoryview((C.c_char * size).from_address(buf)).cast("B")) or 0
            data = self.f.read(size)
            if not isinstance(data, (bytes, bytearray, memoryview)):
                raise TypeError(f"a file-like source must be read as bytes (open it with 'rb'); "
                                f"got {type(data).__name__}")
            n = min(len(data), size)
            C.memmove(buf, bytes(data[:n]), n)
            return n
        except BaseException as e:  # noqa: BLE001 - raised again after the core's call
            self.failure = self.failure or e
            return -1

    def whole(self) -> "numpy.ndarray":
        """All that is left of the file object, as bytes."""
        import numpy

        chunks = []
        while True:
            data = self.f.read(1 << 16)
            if not isinstance(data, (bytes, bytearray, memoryview)):
                raise TypeError(f"a file-like source must be read as bytes (open it with 'rb'); "
                                f"got {type(data).__name__}")
            if not data:
                return numpy.frombuffer(b"".join(chunks), dtype=numpy.uint8)
            chunks.append(bytes(data))

    def _seek(self, user: Any, offset: int, whence: int) -> int:
        try:
            if whence == os.SEEK_CUR:
                return self.f.seek(offset, os.SEEK_CUR) - self.base
            at = self.base + offset + (self.size if whence == os.SEEK_END else 0)
            return self.f.seek(at) - self.base
        except BaseException as e:  # noqa: BLE001
            self.failure = self.failure or e
            return -1


def _descriptor(f: Any) -> Optional[int]:
    try:
        fd = f.fileno()
    except (AttributeError, OSError, ValueError):
        return None
    return fd if isinstance(fd, int) else None


def arrives(mode: int) -> bool:
    """A pipe, a socket, a terminal: what arrives rather than is there, and
    is read as a stream."""
    return stat.S_ISFIFO(mode) or stat.S_ISSOCK(mode) or stat.S_ISCHR(mode)


def _arrives_fd(fd: int) -> bool:
    try:
        return arrives(os.fstat(fd).st_mode)
    except OSError:
        return False


def _taken_buffer(f: Any, fd: int) -> Optional[bytes]:
    """What a file object holds read ahead of its descriptor, taken from it
    without waiting: b"" for an unbuffered one, None for one that cannot
    say."""
    if isinstance(f, io.FileIO):
        return b""
    peek = getattr(f, "peek", None)
    if not isinstance(f, io.BufferedReader) or peek is None:
        return None
    blocking = os.get_blocking(fd)
    try:
        os.set_blocking(fd, False)
        held = peek(1)  # the buffer, with what the descriptor has ready
        return f.read(len(held)) if held else b""
    except BlockingIOError:
        return b""
    finally:
        os.set_blocking(fd, blocking)


def _name_of(f: Any, fd: Optional[int]) -> Optional[bytes]:
    """How a file object is named in messages: standard input as
    quelt-segments names it, else its own name; None for the core's."""
    if fd == 0:
        return b"standard input"
    name = getattr(f, "name", None)
    if isinstance(name, (str, bytes)) and not (isinstance(name, str) and name.startswith("<")):
        return os.fsencode(name)
    return None


class Source(_Handle):
    """A recording to decode, opened by the core."""

    _free = "quelt_core_source_close"

    def __init__(self, source: Any = None, *, path: Optional[bytes] = None, fd: Optional[int] = None,
                 url: Optional[bytes] = None, name: Optional[bytes] = None, idle_timeout_s: float = 0.0,
                 stop: Optional[C.c_int] = None, live: bool = False) -> None:
        """One of: source, a recording as the package takes one (a path, a
        file's bytes or a file object); path, a path's bytes; fd, a
        descriptor read as a stream (it stays the caller's); url. A file
        object that cannot seek is read whole first, as quelt-segments reads
        standard input, unless live: then it is read as it arrives."""
        lib = core()
        self._keep: List[Any] = []  # what the core reads from while the source lives
        self._reader: Optional[_Reader] = None
        data = None
        first: Optional[bytes] = None
        if isinstance(source, (str, os.PathLike)):
            path = path_bytes(source)
        elif isinstance(source, (bytes, bytearray)):
            import numpy

            data = numpy.frombuffer(source, dtype=numpy.uint8)
        elif source is not None:
            fd = _descriptor(source)
            name = name or _name_of(source, fd)
            # A stream's descriptor is read directly, so that the stop flag and
            # the idle timeout reach a read that waits, after what its reader
            # had read ahead of it.
            first = _taken_buffer(source, fd) if live and fd is not None and _arrives_fd(fd) else None
            if first is None:
                fd = None
                self._reader = _Reader(source)
                if self._reader.size < 0 and not live:
                    data = self._reader.whole()
                    self._reader = None
                    name = name or b"the stream"  # as it is named when read as it comes
        o = _SourceOptions()
        lib.quelt_core_source_options_default(C.byref(o))
        o.name, o.idle_timeout_s = name, idle_timeout_s
        if stop is not None:
            o.stop = C.pointer(stop)
        if first:
            o.first_bytes, o.first_size = C.cast(C.c_char_p(first), C.c_void_p), len(first)
        self._keep += [name, stop, data, first]
        if url is not None:
            handle = lib.quelt_core_source_open_url(url, C.byref(o))
        elif fd is not None:
            handle = lib.quelt_core_source_open_fd(fd, C.byref(o))
        elif self._reader is not None:
            r = self._reader
            handle = lib.quelt_core_source_open_io(r.read_fn, r.seek_fn if r.size >= 0 else _SEEK(), max(r.size, 0),
                                                   None, C.byref(o))
        elif data is not None:
            handle = lib.quelt_core_source_open_bytes(data.ctypes.data if len(data) else None, len(data), C.byref(o))
        else:
            handle = lib.quelt_core_source_open_path(path, C.byref(o))
        self._hold(handle)
        try:
            self.check()
        except BaseException:
            self.close()
            raise

    def check(self) -> None:
        """Raises what a file object raised, else the source's failure."""
        if self._reader is not None and self._reader.failure is not None:
            failure, self._reader.failure = self._reader.failure, None
            raise failure
        error = core().quelt_core_source_error(self.handle) if self.handle else None
        if error is not None:
            raise DecodeError(_text(error))

    @property
    def rate(self) -> int:
        return core().quelt_core_source_rate(self.handle)

    @property
    def channels(self) -> int:
        return core().quelt_core_source_channels(self.handle)

    @property
    def seconds(self) -> float:
        return core().quelt_core_source_seconds(self.handle)

    def feed(self, stream: Stream) -> Tuple[List[Event], bool]:
        """The events of the next part, and whether the source has ended
        (its failure then comes from check())."""
        done = C.c_int(0)
        n = core().quelt_core_source_feed(self.handle, stream.handle, stream._events, _EVENTS, C.byref(done))
        if self._reader is not None and self._reader.failure is not None:
            self.check()
        if n < 0:
            self.check()
            raise QueltError(stream.error() or "the source cannot feed the stream")
        return stream.take(n), bool(done.value)

    def events(self, stream: Stream, each: Callable[[List[Event]], None]) -> None:
        """Feeds the whole source to stream, handing each part's events to
        each; then raises the source's failure, if any."""
        done = False
        while not done:
            events, done = self.feed(stream)
            if events:
                each(events)
        self.check()

    def mono_16k(self) -> "numpy.ndarray":
        """Every sample, mono at 16 kHz, as a stream hands them to the engine."""
        import numpy

        lib = core()
        out = numpy.empty(1 << 16, dtype=numpy.float32)
        n = 0
        while True:
            if n == len(out):
                out = numpy.concatenate([out, numpy.empty(len(out), dtype=numpy.float32)])
            got = lib.quelt_core_source_read(self.handle, out[n:].ctypes.data_as(C.POINTER(C.c_float)), len(out) - n,
                                             _MONO_16K)
            if self._reader is not None and self._reader.failure is not None:
                self.check()
            if got <= 0:
                break
            n += got
        self.check()
        return out[:n].copy() if n < len(out) // 2 else out[:n]
