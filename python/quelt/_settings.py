# SPDX-License-Identifier: MIT
"""Detection settings applied to one recording's segments, by the rules of
quelt-segments: join across short silences, drop short speech, pad, and
split long speech at its quietest 32 ms frame."""
from __future__ import annotations

import math
from dataclasses import dataclass
from typing import TYPE_CHECKING, List, Sequence, Tuple

if TYPE_CHECKING:
    import numpy

Pair = Tuple[int, int]
FRAME_MS = 32
FRAME_SAMPLES = 512  # 32 ms at 16 kHz


@dataclass(frozen=True)
class Settings:
    min_silence_ms: int = 0
    min_speech_ms: int = 0
    pad_ms: int = 0
    max_speech_s: float = 0.0

    def any(self) -> bool:
        return self.min_silence_ms > 0 or self.min_speech_ms > 0 or self.pad_ms > 0 or self.max_speech_s > 0

    def check(self) -> None:
        for name, value, hi in (("min_silence_ms", self.min_silence_ms, 60000),
                                ("min_speech_ms", self.min_speech_ms, 60000), ("pad_ms", self.pad_ms, 10000)):
            if not isinstance(value, int) or isinstance(value, bool) or not 0 <= value <= hi:
                raise ValueError(f"{name} takes whole milliseconds from 0 to {hi}, not {value!r}")
        if not (self.max_speech_s == 0 or 1 <= self.max_speech_s <= 3600):
            raise ValueError(f"max_speech_s takes seconds from 1 to 3600, not {self.max_speech_s!r}")


def frame_energy(samples: "numpy.ndarray") -> "numpy.ndarray":
    """The RMS of each 32 ms frame of mono 16 kHz samples, summed in order
    in double precision, as quelt-segments sums them."""
    import numpy

    x = numpy.asarray(samples, dtype=numpy.float32).astype(numpy.float64)
    x[~numpy.isfinite(x)] = 0.0
    n = len(x)
    whole = n // FRAME_SAMPLES
    energy = numpy.empty(whole + (1 if n % FRAME_SAMPLES else 0), dtype=numpy.float32)
    if whole:
        squares = x[: whole * FRAME_SAMPLES].reshape(whole, FRAME_SAMPLES) ** 2
        energy[:whole] = numpy.sqrt(numpy.cumsum(squares, axis=1)[:, -1] / FRAME_SAMPLES)
    if n % FRAME_SAMPLES:
        tail = x[whole * FRAME_SAMPLES:] ** 2
        energy[whole] = numpy.sqrt(numpy.cumsum(tail)[-1] / len(tail))
    return energy


def _join_short_gaps(segments: List[Pair], min_silence_ms: int) -> List[Pair]:
    out: List[Pair] = []
    for t0, t1 in segments:
        if out and t0 - out[-1][1] < min_silence_ms:
            out[-1] = (out[-1][0], max(out[-1][1], t1))
        else:
            out.append((t0, t1))
    return out


def _pad(segments: List[Pair], pad_ms: int, duration_ms: int) -> List[Pair]:
    out: List[Pair] = []
    for t0, t1 in segments:
        t0 = max(0, t0 - pad_ms)
        t1 = max(t0, min(duration_ms, t1 + pad_ms))
        if out and t0 < out[-1][1]:
            out[-1] = (out[-1][0], max(out[-1][1], t1))
        else:
            out.append((t0, t1))
    return out


def _split(t0: int, t1: int, limit_ms: int, energy: Sequence[float], out: List[Pair]) -> None:
    """While the rest outlasts the limit, a piece to the centre of the
    quietest frame whose centre lies from a quarter of the limit to the limit
    past the piece's start (the earliest of equals)."""
    start = t0
    while t1 - start > limit_ms:
        lo, hi = start + limit_ms // 4, start + limit_ms
        best, best_energy = -1, 0.0
        k = max(0, (lo - FRAME_MS // 2 + FRAME_MS - 1) // FRAME_MS)
        while k * FRAME_MS + FRAME_MS // 2 <= hi:
            e = float(energy[k]) if k < len(energy) else 0.0  # past the end: silence
            if best < 0 or e < best_energy:
                best, best_energy = k * FRAME_MS + FRAME_MS // 2, e
            k += 1
        if best <= start:  # no frame centre there: limits under 43 ms
            break
        out.append((start, best))
        start = best
    out.append((start, t1))


def apply_settings(segments: Sequence[Pair], settings: Settings, duration_ms: int,
                   energy: Sequence[float]) -> List[Pair]:
    """The rules in their order, on a recording of duration_ms whose 32 ms
    frames have the energies given (only max_speech_s reads them)."""
    out = [(int(a), int(b)) for a, b in segments]
    if settings.min_silence_ms > 0:
        out = _join_short_gaps(out, settings.min_silence_ms)
    if settings.min_speech_ms > 0:
        out = [(a, b) for a, b in out if b - a >= settings.min_speech_ms]
    if settings.pad_ms > 0:
        out = _pad(out, settings.pad_ms, duration_ms)
    if settings.max_speech_s > 0:
        limit_ms = math.floor(settings.max_speech_s * 1000 + 0.5)
        pieces: List[Pair] = []
        for a, b in out:
            _split(a, b, limit_ms, energy, pieces)
        out = pieces
    return out
