# SPDX-License-Identifier: MIT
"""Recordings as the engine takes them, by quelt-segments' recipe: the WAV
files that the library reads itself go to it as they are; every other
recording is decoded with FFmpeg (PyAV), its first audio stream's channels
are averaged, and it is resampled to 16 kHz with soxr HQ. The messages are
quelt-segments' own."""
from __future__ import annotations

import ctypes
import errno
import io
import os
import stat
import time
from dataclasses import dataclass
from fractions import Fraction
from typing import TYPE_CHECKING, Any, Optional, Sequence, Tuple

from ._library import QueltError, is_verbose

if TYPE_CHECKING:
    import numpy

MAX_SAMPLES = 0x7FFFFFFF


class DecodeError(QueltError):
    """A recording that cannot be read or decoded; ``message`` says which
    and why, as quelt-segments says it."""


@dataclass
class Opened:
    """A recording opened for reading: its descriptor and its name."""

    fd: int
    name: str
    size: int

    @property
    def path(self) -> str:
        return f"/proc/self/fd/{self.fd}"


def open_path(raw: bytes, name: str) -> Opened:
    """Opens a file as quelt-segments does: without blocking on a FIFO, and
    refusing what is not a regular file with content."""
    try:
        fd = os.open(raw, os.O_RDONLY | os.O_CLOEXEC | os.O_NONBLOCK | os.O_NOCTTY)
    except OSError as e:
        raise DecodeError(f"cannot open {name}: {e.strerror}") from None
    st = os.fstat(fd)
    why = ("is a folder" if stat.S_ISDIR(st.st_mode) else "is not a regular file" if not stat.S_ISREG(st.st_mode)
           else "is empty" if st.st_size == 0 else None)
    if why:
        os.close(fd)
        raise DecodeError(f"{name} {why}")
    return Opened(fd, name, st.st_size)


def open_content(source: Any, name: Optional[str] = None) -> Opened:
    """The content of a file-like object, from where it stands, in an
    in-memory file; name names it in messages (default: its own name)."""
    data = source.read()
    if not isinstance(data, (bytes, bytearray, memoryview)):
        raise TypeError(f"a file-like source must be read as bytes (open it with 'rb'); got {type(data).__name__}")
    if name is None:
        name = getattr(source, "name", None)
        name = os.fsdecode(name) if isinstance(name, (str, bytes)) else "stream"
    fd = os.memfd_create("quelt", os.MFD_CLOEXEC)
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view):]
    if len(data) == 0:
        os.close(fd)
        raise DecodeError(f"{name} {'are' if name == 'the bytes' else 'is'} empty")
    return Opened(fd, name, len(data))


def _le(data: bytes, at: int, size: int) -> int:
    return int.from_bytes(data[at:at + size], "little")


def library_wav_samples(f: Opened) -> int:
    """The samples of a file that the library's own reader takes as it is
    (RIFF/WAVE, mono, 16 kHz, PCM16 or float32, its whole data chunk), or 0."""
    head = os.pread(f.fd, 12, 0)
    if f.size <= 43 or head[:4] != b"RIFF" or head[8:12] != b"WAVE":
        return 0
    fmt = channels = rate = bits = 0
    pos = 12
    while pos + 8 <= f.size:
        chunk = os.pread(f.fd, 8, pos)
        body = _le(chunk, 4, 4)
        if chunk[:4] == b"fmt " and body >= 16 and pos + 8 + 16 <= f.size:
            b = os.pread(f.fd, 16, pos + 8)
            fmt, channels, rate, bits = _le(b, 0, 2), _le(b, 2, 2), _le(b, 4, 4), _le(b, 14, 2)
        elif chunk[:4] == b"data":
            pcm16, float32 = fmt == 1 and bits == 16, fmt == 3 and bits == 32
            if pos + 8 + body > f.size or channels != 1 or rate != 16000 or not (pcm16 or float32):
                return 0
            return body // (2 if pcm16 else 4)
        pos += 8 + body + (body & 1)
    return 0


def _mp4_index_missing(f: Opened) -> bool:
    """An MP4-family file (MP4, M4A, MOV) cut before its index, the moov
    box that writers put at the end: its top-level boxes begin with ftyp
    and run out before any moov."""
    pos = 0
    while pos + 8 <= f.size:
        box = os.pread(f.fd, 16, pos)
        if (pos == 0 and box[4:8] != b"ftyp") or box[4:8] == b"moov":
            return False
        size = int.from_bytes(box[:4], "big")
        if size == 1:
            if len(box) < 16:
                return True
            size = int.from_bytes(box[8:16], "big")
        elif size == 0:
            return True  # the last box runs to the end
        if size < 8:
            return False  # not boxes after all
        pos += size
    return f.size >= 8


class Deadline:
    """A file's time: generous against its size, since the decoders run at
    hundreds of times real time, yet bounded whatever the file holds."""

    def __init__(self, size: int) -> None:
        self.seconds = 10.0 + size / (128.0 * 1024)
        self.at = time.monotonic() + self.seconds

    def passed(self) -> bool:
        return time.monotonic() > self.at

    def message(self) -> str:
        return f"gave up after {int(self.seconds)} s, far longer than a file of its size takes"


# The most FFmpeg may allocate at once: a header that claims gigabytes (a
# LIST chunk of 2 GB) fails at once instead of being allocated and zeroed.
MAX_ALLOC = 128 << 20
_capped = False


def _cap_allocations() -> None:
    """av_max_alloc in the libavutil that PyAV loaded."""
    global _capped
    if _capped:
        return
    _capped = True
    try:
        with open("/proc/self/maps", encoding="utf-8", errors="replace") as maps:
            paths = {line.split(None, 5)[5].strip() for line in maps if "libavutil.so" in line and "/" in line}
        for path in paths:
            ctypes.CDLL(path).av_max_alloc(ctypes.c_size_t(MAX_ALLOC))
    except (OSError, IndexError, AttributeError):
        pass


def _read_end(f: Opened) -> int:
    """Where FFmpeg's reading of a file ends: the data chunk's end for the
    WAV family, past which it would scan whatever follows for more chunks;
    else the file's end."""
    for w64 in (False, True):
        w = _wav_data(f, w64)
        if w and w[1] >= 0 and w[0] + w[1] < f.size:
            return w[0] + w[1]
    return f.size


class _Window(io.RawIOBase):
    """A file's first end bytes, read through its descriptor."""

    def __init__(self, fd: int, end: int) -> None:
        super().__init__()
        self.fd, self.end, self.pos = fd, end, 0

    def readable(self) -> bool:
        return True

    def seekable(self) -> bool:
        return True

    def readinto(self, b: Any) -> int:
        n = max(0, min(len(b), self.end - self.pos))
        data = os.pread(self.fd, n, self.pos) if n else b""
        b[:len(data)] = data
        self.pos += len(data)
        return len(data)

    def seek(self, offset: int, whence: int = io.SEEK_SET) -> int:
        self.pos = offset if whence == io.SEEK_SET else self.pos + offset if whence == io.SEEK_CUR else self.end + offset
        return self.pos

    def tell(self) -> int:
        return self.pos


def _wav_data(f: Opened, w64: bool) -> Optional[Tuple[int, int, int]]:
    """What a WAV, RF64 or W64 header says of its data: where it starts,
    its size (-1: a streaming placeholder) and the byte rate."""
    head = os.pread(f.fd, 40, 0)
    byte_rate, pos = 0, 40 if w64 else 12
    if w64:
        if head[:4] != b"riff" or head[24:28] != b"wave":
            return None
        while pos + 24 <= f.size:
            chunk = os.pread(f.fd, 24, pos)
            size = _le(chunk, 16, 8)
            if size < 24:
                return None
            if chunk[:4] == b"fmt " and size >= 40:
                byte_rate = _le(os.pread(f.fd, 16, pos + 24), 8, 4)
            if chunk[:4] == b"data":
                return pos + 24, size - 24, byte_rate
            pos += (size + 7) & ~7
        return None
    rf64 = head[:4] == b"RF64"
    if head[8:12] != b"WAVE" or not (rf64 or head[:4] == b"RIFF"):
        return None
    ds64 = -1
    while pos + 8 <= f.size:
        chunk = os.pread(f.fd, 8, pos)
        size = _le(chunk, 4, 4)
        if chunk[:4] == b"fmt " and size >= 16:
            byte_rate = _le(os.pread(f.fd, 16, pos + 8), 8, 4)
        if chunk[:4] == b"ds64" and size >= 16:
            ds64 = _le(os.pread(f.fd, 16, pos + 8), 8, 8)
        if chunk[:4] == b"data":
            if rf64 and size == 0xFFFFFFFF:
                return pos + 8, ds64, byte_rate
            return pos + 8, -1 if size in (0, 0xFFFFFFFF) else size, byte_rate
        pos += 8 + size + (size & 1)
    return None


def _has_vbr_header(f: Opened) -> bool:
    """Whether an MP3 states its length: a Xing, Info or VBRI header in its
    first frame."""
    head = os.pread(f.fd, 10, 0)
    start = 0
    if head[:3] == b"ID3" and len(head) == 10:
        start = 10 + (head[6] << 21 | head[7] << 14 | head[8] << 7 | head[9])
    data = os.pread(f.fd, 65536, start)
    for i in range(len(data) - 4):
        if data[i] == 0xFF and data[i + 1] & 0xE0 == 0xE0:
            mpeg1 = data[i + 1] & 0x18 == 0x18
            mono = data[i + 3] >> 6 == 3
            side = (17 if mono else 32) if mpeg1 else (9 if mono else 17)
            return (data[i + 4 + side:i + 8 + side] in (b"Xing", b"Info") or data[i + 36:i + 40] == b"VBRI")
    return False


def _flac_total_samples(f: Opened) -> int:
    data = os.pread(f.fd, 65536, 0)
    at = data.find(b"fLaC")
    if at < 0 or len(data) < at + 8 + 18:
        return 0
    body = data[at + 8:at + 8 + 18]
    return int.from_bytes(body[10:18], "big") & ((1 << 36) - 1)


def _frames(duration: int, time_base: Fraction, rate: int) -> int:
    x = Fraction(duration) * time_base * rate
    return int(x + Fraction(1, 2)) if x >= 0 else 0


def _clearly_short(stated: float, held: float, per_second: float) -> bool:
    """By more than 2 %, and by more than the 50 ms that codec delays can
    account for."""
    missing = stated - held
    return missing > stated * 0.02 and missing > per_second * 0.05


def _stated_frames(f: Opened, container: Any, stream: Any, rate: int) -> int:
    """The length in frames that the container states, or 0; for the WAV
    family, as much of it as the file holds."""
    fmt = container.format.name
    if fmt in ("wav", "w64"):
        w = _wav_data(f, fmt == "w64")
        if not w or w[2] <= 0:
            return 0
        held = max(0, f.size - w[0])
        return int((held if w[1] < 0 else min(w[1], held)) / w[2] * rate)
    if fmt == "flac":
        return _flac_total_samples(f)
    if fmt in ("aiff", "mov,mp4,m4a,3gp,3g2,mj2", "matroska,webm") or (fmt == "mp3" and _has_vbr_header(f)):
        if stream.duration:
            return _frames(stream.duration, Fraction(stream.time_base), rate)
        if container.duration:
            return _frames(container.duration, Fraction(1, 1000000), rate)
    return 0


def _truncation(f: Opened, container: Any, stream: Any, rate: int, frames: int) -> Optional[str]:
    """Why a stream of this many frames is cut short of the length that its
    container states, as quelt-segments has it."""
    fmt = container.format.name
    if fmt in ("wav", "w64"):
        w = _wav_data(f, fmt == "w64")
        if not w or w[1] < 0 or w[0] + w[1] <= f.size:
            return None
        held = max(0, f.size - w[0])
        if not _clearly_short(w[1], held, w[2]):
            return None
        return f"truncated: {held} of the {w[1]} bytes of audio that its header announces"
    stated = _stated_frames(f, container, stream, rate)
    if stated <= 0 or not _clearly_short(stated, frames, rate):
        return None
    return f"truncated: {frames} of the {stated} frames that its header announces"


_DTYPES = {"u8": "u1", "s16": "<i2", "s32": "<i4", "s64": "<i8", "flt": "<f4", "dbl": "<f8"}


def pcm_floats(a: "numpy.ndarray") -> "numpy.ndarray":
    """Samples as float32: signed integers scaled by their full range,
    unsigned ones centred first, floats as they are; as quelt-segments
    converts them."""
    import numpy

    if a.dtype.kind == "i":
        return a.astype(numpy.float32) * numpy.float32(2.0 ** (1 - 8 * a.dtype.itemsize))
    if a.dtype.kind == "u":
        half = 2.0 ** (8 * a.dtype.itemsize - 1)
        return ((a.astype(numpy.float64) - half) / half).astype(numpy.float32)
    if a.dtype.kind == "f":
        return a.astype(numpy.float32, copy=False)
    raise TypeError(f"samples must be integer PCM or floats; got dtype {a.dtype}")


def average_channels(channels: Sequence["numpy.ndarray"]) -> "numpy.ndarray":
    """The first channel plus the others in order, divided by their count,
    in float32, as quelt-segments mixes them."""
    import numpy

    out = pcm_floats(channels[0]).copy()
    for c in channels[1:]:
        out += pcm_floats(c)
    if len(channels) > 1:
        out /= numpy.float32(len(channels))
    return out


def array_to_mono(samples: Any, channels: Optional[int] = None) -> "numpy.ndarray":
    """Mono float32 samples of an array (numpy, ``array`` or ``memoryview``):
    1-D is mono, 2-D is (frames, channels), integers are scaled by their
    full range and floats taken as they are, and the channels averaged as
    quelt-segments averages them. With ``channels`` given, a 2-D array must
    have that many and a 1-D one is interleaved frames of them."""
    import numpy

    a = samples if isinstance(samples, numpy.ndarray) else numpy.asarray(memoryview(samples))
    if a.dtype.kind not in "iuf":
        raise TypeError(f"samples must be integer PCM or floats; got dtype {a.dtype}")
    if a.ndim == 1 and channels is not None and channels > 1:
        if len(a) % channels:
            raise ValueError(f"{len(a)} interleaved samples are not whole frames of {channels} channels")
        a = a.reshape(-1, channels)
    if a.ndim == 1:
        mono = pcm_floats(a)
    elif a.ndim == 2 and channels is not None and a.shape[1] != channels:
        raise ValueError(f"samples must be (frames, {channels}) for this stream; got shape {a.shape}")
    elif a.ndim == 2:
        if a.shape[1] > 64:
            raise ValueError(f"samples are (frames, channels), and {a.shape[1]} channels is too many; "
                             f"for channels first, pass samples.T")
        mono = average_channels([a[:, c] for c in range(a.shape[1])])
    else:
        raise ValueError(f"samples must be 1-D (mono) or 2-D (frames, channels); got shape {a.shape}")
    return numpy.ascontiguousarray(mono, dtype=numpy.float32)


def mix_to_mono(frame: Any) -> "numpy.ndarray":
    """A decoded frame's channels averaged, as floats."""
    import numpy

    channels, n = frame.layout.nb_channels, frame.samples
    dtype = numpy.dtype(_DTYPES[frame.format.name.rstrip("p")])
    if frame.format.is_planar:
        return average_channels([numpy.frombuffer(p, dtype=dtype, count=n) for p in frame.planes[:channels]])
    packed = numpy.frombuffer(frame.planes[0], dtype=dtype, count=n * channels).reshape(n, channels)
    return average_channels([packed[:, c] for c in range(channels)])


class _Growing:
    """A float32 buffer that grows by doubling, sized up front when the
    length is known."""

    def __init__(self, expected: int) -> None:
        import numpy

        self.data = numpy.empty(max(expected, 1 << 16), dtype=numpy.float32)
        self.n = 0

    def append(self, chunk: "numpy.ndarray") -> None:
        import numpy

        if self.n + len(chunk) > len(self.data):
            bigger = numpy.empty(max(2 * len(self.data), self.n + len(chunk)), dtype=numpy.float32)
            bigger[:self.n] = self.data[:self.n]
            self.data = bigger
        self.data[self.n:self.n + len(chunk)] = chunk
        self.n += len(chunk)

    def result(self) -> "numpy.ndarray":
        return self.data[:self.n].copy() if self.n < len(self.data) // 2 else self.data[:self.n]


def _whole_pcm_frames(codec: Any, packet: Any, channels: int) -> list:
    """The whole frames of a PCM packet that ends in part of a frame, as
    the decoder gives them before it refuses the rest (which PyAV drops
    with the error)."""
    import av

    if not codec.name.startswith("pcm_") or codec.format is None:
        return []
    frame_bytes = codec.format.bytes * channels
    data = bytes(packet)
    whole = len(data) // frame_bytes * frame_bytes if frame_bytes else 0
    if not whole:
        return []
    again = av.Packet(data[:whole])
    again.pts, again.dts, again.time_base = packet.pts, packet.dts, packet.time_base
    try:
        return codec.decode(again)
    except av.error.FFmpegError:
        return []


def decode_opened(f: Opened) -> Tuple["numpy.ndarray", float]:
    """Mono 16 kHz float32 samples of a recording, and the original's
    length in seconds; DecodeError with quelt-segments' message otherwise."""
    try:
        return _decode(f)
    except MemoryError:
        raise DecodeError(f"cannot decode {f.name}: out of memory") from None


def _decode(f: Opened) -> Tuple["numpy.ndarray", float]:
    import av
    import numpy

    def fail(reason: str) -> DecodeError:
        return DecodeError(f"cannot decode {f.name}: {reason}")

    av.logging.set_level(av.logging.WARNING if is_verbose() else None)
    _cap_allocations()
    deadline = Deadline(f.size)
    end = _read_end(f)
    try:
        # A recording is one file: a playlist or a reference inside it
        # opens nothing else, on this machine or on the network.
        container = av.open(_Window(f.fd, end), metadata_errors="ignore", timeout=deadline.seconds,
                            options={"protocol_whitelist": "none"})
    except av.error.FFmpegError as e:
        if deadline.passed():
            raise fail(deadline.message()) from None
        if _mp4_index_missing(f):
            raise fail("incomplete file: its index is missing") from None
        raise fail(f"not audio that can be read ({e.strerror})") from None
    with container:
        audio = [s for s in container.streams if s.type == "audio"]
        if not audio:
            raise fail("no audio stream in it")
        stream = audio[0]
        try:
            codec = stream.codec_context
        except av.error.FFmpegError as e:
            raise fail(f"cannot decode its audio ({e.strerror})") from None
        if codec is None:
            raise fail("no decoder for its audio")
        rate, channels = codec.sample_rate, codec.layout.nb_channels
        if not (1 <= channels <= 1024 and 1000 <= rate <= 768000):
            raise fail(f"unusable stream ({channels} channels at {rate} Hz)")
        resampler = None
        if rate != 16000:
            import soxr

            resampler = soxr.ResampleStream(rate, 16000, 1, dtype="float32", quality="HQ")
        # A stated length over the limit is refused before any work.
        if _stated_frames(f, container, stream, rate) * 16000 / rate > MAX_SAMPLES:
            raise fail(f"longer than the {MAX_SAMPLES} samples (37 hours) that one request can take")
        hint = 0
        if stream.duration:
            hint = _frames(stream.duration, Fraction(stream.time_base), 16000)
        elif container.duration:
            hint = _frames(container.duration, Fraction(1, 1000000), 16000)
        # No more than the file's bytes could hold, whatever a header
        # claims, and no more than the limit.
        out = _Growing(min(hint, f.size * 32, MAX_SAMPLES) + 4096 if hint > 0 else 0)
        frames = 0

        # Mixed frame by frame, resampled in blocks: soxr's output does not
        # depend on how its input is cut, and fewer calls cost less.
        block: list = []
        held = 0

        def resample(last: bool = False) -> None:
            nonlocal held
            mono = numpy.concatenate(block) if len(block) != 1 else block[0]
            block.clear()
            held = 0
            if resampler:
                out.append(resampler.resample_chunk(mono, last=last))
            else:
                out.append(mono)
            if out.n > MAX_SAMPLES:
                raise fail(f"longer than the {MAX_SAMPLES} samples (37 hours) that one request can take")

        def take(decoded: Any) -> None:
            nonlocal frames, held
            for frame in decoded:
                if frame.sample_rate != rate:
                    raise fail("its sample rate changes within the stream")
                block.append(mix_to_mono(frame))
                held += frame.samples
                frames += frame.samples
                if held >= 1 << 16:
                    resample()

        packets = container.demux(stream)
        while True:
            if deadline.passed():
                raise fail(deadline.message())
            try:
                packet = next(packets)
            except StopIteration:
                break
            except av.error.FFmpegError as e:
                if e.errno == errno.ENOMEM:
                    raise fail("out of memory") from None
                if e.errno == errno.EIO:
                    raise fail(f"cannot read it ({e.strerror})") from None
                take(codec.decode(None))  # its end, or damage past which nothing can be read
                break
            try:
                decoded = packet.decode()
            except av.error.FFmpegError as e:
                if e.errno == errno.ENOMEM:
                    raise fail("out of memory") from None
                decoded = _whole_pcm_frames(codec, packet, channels)  # else a damaged frame: skipped
            take(decoded)
        if deadline.passed():
            raise fail(deadline.message())
        if block or resampler:
            block.append(numpy.empty(0, dtype=numpy.float32))
            resample(last=True)
        if frames == 0 or out.n == 0:
            raise fail("no audio in it")
        if out.n > MAX_SAMPLES:
            raise fail(f"longer than the {MAX_SAMPLES} samples (37 hours) that one request can take")
        cut = _truncation(f, container, stream, rate, frames)
        if cut:
            raise fail(cut)
        return out.result(), frames / rate
