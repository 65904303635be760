# SPDX-License-Identifier: MIT
"""Fixtures of the quelt-segments tests: the program, the real model, and
speech with known silences made at test time, converted to common formats."""
import os
import shutil
import struct
import subprocess
import sys
import wave
from pathlib import Path

import pytest

UTTERANCES = [
    "The quick brown fox jumps over the lazy dog.",
    "Speech detection finds where people talk.",
    "One more sentence, spoken after a long pause.",
]
GAP_S = 2.0


def _need(path_or_tool: str) -> None:
    present = os.path.exists(path_or_tool) or shutil.which(path_or_tool)
    if not present:
        if os.environ.get("CI") == "true":
            pytest.fail(f"missing {path_or_tool}")
        pytest.skip(f"missing {path_or_tool} (not under CI)")


@pytest.fixture(scope="session")
def cli() -> str:
    path = os.environ.get("QUELT_CLI", "quelt-segments")
    _need(path)
    return path


@pytest.fixture(scope="session")
def model() -> str:
    path = os.environ.get("QUELT_TEST_MODEL", "")
    _need(path)
    return path


@pytest.fixture(scope="session")
def jfk() -> str:
    path = os.environ.get("QUELT_TEST_WAV", "")
    _need(path)
    return path


@pytest.fixture
def run(cli, model):
    """Runs quelt-segments with the model; returns the completed process."""

    def go(*args, stdin=None, model_arg=True, timeout=300, **kw):
        argv = [cli] + (["-m", model] if model_arg else []) + [os.fsdecode(a) for a in args]
        if hasattr(stdin, "read"):  # an open file as standard input
            return subprocess.run(argv, stdin=stdin, capture_output=True, timeout=timeout, **kw)
        return subprocess.run(argv, input=stdin, capture_output=True, timeout=timeout, **kw)

    return go


def _pcm16(path: Path):
    with wave.open(str(path), "rb") as w:
        assert (w.getnchannels(), w.getframerate(), w.getsampwidth()) == (1, 16000, 2)
        return w.readframes(w.getnframes())


@pytest.fixture(scope="session")
def speech(tmp_path_factory):
    """A 16 kHz mono PCM16 WAV of three utterances with 2 s of silence
    between them, and the utterances' spans in ms."""
    for tool in ("espeak-ng", "sox"):
        _need(tool)
    d = tmp_path_factory.mktemp("speech")
    frames = b"\0\0" * 16000
    spans = []
    for i, text in enumerate(UTTERANCES):
        raw, wav = d / f"say{i}.wav", d / f"say{i}-16k.wav"
        subprocess.run(["espeak-ng", "-v", "en", "-s", "150", "-w", raw, text], check=True)
        subprocess.run(["sox", raw, "-r", "16000", "-c", "1", "-b", "16", wav], check=True)
        pcm = _pcm16(wav)
        start = len(frames) // 32
        frames += pcm
        spans.append((start, len(frames) // 32))
        frames += b"\0\0" * int(16000 * GAP_S)
    original = d / "speech.wav"
    with wave.open(str(original), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(16000)
        w.writeframes(frames)
    return original, spans


def extensible_wav(path: Path, pcm16: bytes) -> None:
    """A mono 16 kHz PCM16 file behind a 40-byte WAVE_FORMAT_EXTENSIBLE header."""
    guid = bytes([1, 0, 0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71])
    fmt = struct.pack("<HHIIHHHHI", 0xFFFE, 1, 16000, 32000, 2, 16, 22, 16, 4) + guid
    body = b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt + b"data" + struct.pack("<I", len(pcm16)) + pcm16
    path.write_bytes(b"RIFF" + struct.pack("<I", len(body)) + body)


FFMPEG = ["ffmpeg", "-loglevel", "error", "-y"]
VIDEO = ["-f", "lavfi", "-i", "testsrc=size=64x48:rate=10"]
STEREO = ["-ar", "44100", "-ac", "2"]

# name: (file name, the commands that make it from {in}, the 16 kHz original)
CONVERSIONS = {
    "44.1 kHz stereo WAV": ("st44.wav", [["sox", "{in}", "-r", "44100", "-c", "2", "{out}"]]),
    "48 kHz stereo WAV": ("st48.wav", [["sox", "{in}", "-r", "48000", "-c", "2", "{out}"]]),
    "24-bit WAV": ("b24.wav", [["sox", "{in}", "-b", "24", "{out}"]]),
    "8-bit WAV": ("b8.wav", [["sox", "{in}", "-b", "8", "-e", "unsigned-integer", "{out}"]]),
    "u-law WAV": ("ulaw.wav", [["sox", "{in}", "-e", "u-law", "{out}"]]),
    "A-law WAV": ("alaw.wav", [["sox", "{in}", "-e", "a-law", "{out}"]]),
    "IMA ADPCM WAV": ("ima.wav", [["sox", "{in}", "-e", "ima-adpcm", "{out}"]]),
    "extensible WAV": ("ext.wav", None),
    "W64": ("st44.w64", [["sox", "{in}", "-r", "44100", "-c", "2", "-t", "w64", "{out}"]]),
    "AIFF": ("st44.aiff", [["sox", "{in}", "-r", "44100", "-c", "2", "{out}"]]),
    "FLAC": ("speech.flac", [["flac", "-s", "-f", "{in}", "-o", "{out}"]]),
    "Ogg Vorbis": ("speech.ogg", [["sox", "{in}", "-r", "44100", "-c", "2", "{out}"]]),
    "Opus": ("speech.opus", [["sox", "{in}", "-r", "48000", "-c", "2", "{tmp}"], ["opusenc", "--quiet", "{tmp}", "{out}"]]),
    "MP3": ("speech.mp3", [["sox", "{in}", "-r", "44100", "-c", "2", "{tmp}"], ["lame", "--quiet", "{tmp}", "{out}"]]),
    "M4A AAC": ("aac.m4a", [FFMPEG + ["-i", "{in}"] + STEREO + ["-c:a", "aac", "{out}"]]),
    "M4A ALAC": ("alac.m4a", [FFMPEG + ["-i", "{in}"] + STEREO + ["-c:a", "alac", "{out}"]]),
    "MP4 video": ("video.mp4", [FFMPEG + VIDEO + ["-i", "{in}", "-shortest", "-c:v", "mpeg4"] + STEREO + ["-c:a", "aac", "{out}"]]),
    "MOV video": ("video.mov", [FFMPEG + VIDEO + ["-i", "{in}", "-shortest", "-c:v", "mpeg4"] + STEREO + ["-c:a", "alac", "{out}"]]),
    "WebM": ("speech.webm", [FFMPEG + ["-i", "{in}", "-ar", "48000", "-ac", "2", "-c:a", "libopus", "{out}"]]),
    "MKV": ("speech.mkv", [FFMPEG + ["-i", "{in}"] + STEREO + ["-c:a", "libvorbis", "{out}"]]),
    "WMA": ("speech.wma", [FFMPEG + ["-i", "{in}"] + STEREO + ["-c:a", "wmav2", "{out}"]]),
    "AC-3": ("speech.ac3", [FFMPEG + ["-i", "{in}", "-ar", "48000", "-ac", "2", "-c:a", "ac3", "{out}"]]),
}


@pytest.fixture(scope="session")
def converted(speech, tmp_path_factory):
    """Each conversion of the speech fixture, by name."""
    original, _ = speech
    d = tmp_path_factory.mktemp("converted")
    out = {}
    for name, (file_name, steps) in CONVERSIONS.items():
        target = d / file_name
        if steps is None:
            extensible_wav(target, _pcm16(original))
        else:
            for step in steps:
                _need(step[0])
                tmp = d / (file_name + ".tmp.wav")
                subprocess.run([a.format(**{"in": original, "out": target, "tmp": tmp}) for a in step],
                               check=True, capture_output=True)
        out[name] = target
    return out


def promising_flac(source: Path, target: Path) -> Path:
    """A FLAC file of half a second whose header promises 1.6 billion
    samples: 6 GB, were a decoder to reserve them up front."""
    subprocess.run(["sox", source, "-r", "16000", "-c", "1", target.with_suffix(".wav"), "trim", "0", "0.5"], check=True)
    subprocess.run(["flac", "-s", "-f", target.with_suffix(".wav"), "-o", target], check=True)
    data = bytearray(target.read_bytes())
    fields = int.from_bytes(data[18:26], "big")  # STREAMINFO: ... 36 bits of total samples
    data[18:26] = ((fields & ~((1 << 36) - 1)) | 1_600_000_000).to_bytes(8, "big")
    target.write_bytes(data)
    return target


def limited(argv, limit=3_000_000_000):
    """argv run with an address space of limit bytes (not under a
    sanitizer, whose shadow memory needs more)."""
    return ["prlimit", f"--as={limit}", *argv]


def sanitized(program: str) -> bool:
    linked = subprocess.run(["ldd", program], capture_output=True).stdout
    return b"libasan" in linked or b"libtsan" in linked


def _wav_header(rate, channels, bits, data_size, extra=b""):
    block = channels * bits // 8
    fmt = struct.pack("<HHIIHH", 1, channels, rate, rate * block, block, bits)
    return (b"RIFF" + struct.pack("<I", 0xFFFFFFFF) + b"WAVE" + b"fmt " + struct.pack("<I", 16) + fmt + extra +
            b"data" + struct.pack("<I", data_size))


@pytest.fixture(scope="session")
def costly_files(tmp_path_factory):
    """Files whose headers could make a reader spend gigabytes or minutes,
    and what each is answered: sparse, so they take no disk."""
    d = tmp_path_factory.mktemp("costly")
    made = []

    def make(name, content, size, answer):
        path = d / name
        path.write_bytes(content)
        if size:
            os.truncate(path, size)
        made.append((path, answer))

    make("u8-8k.wav", _wav_header(8000, 1, 8, 0xFFFFFFFF), 10 << 30, "longer than the 2147483647 samples")
    make("mono-16k.wav", _wav_header(16000, 1, 16, 32000) + bytes(32000), 10 << 30, [])
    make("zeros-after.wav", _wav_header(44100, 1, 16, 88200) + bytes(88200) + bytes(48 << 20), 0, [])
    info = b"LIST" + struct.pack("<I", 0x7FFFFFF0) + b"INFO" + b"INAM" + struct.pack("<I", 0x7FFFFF00) + b"x" * 1800
    make("info-2gb.wav", _wav_header(44100, 1, 16, 0, extra=info), 0, "not audio that can be read")
    return made


# Forks and runs the program given, and says how it ended and its peak
# memory. Started afresh, so that the program is the child of a small
# process: a child's peak counts the memory of the process it was forked
# from, and the test process's can be large.
_MEASURE = """
import os, sys
out, err, *argv = sys.argv[1:]
pid = os.fork()
if pid == 0:
    os.dup2(os.open(out, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644), 1)
    os.dup2(os.open(err, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644), 2)
    os.execvp(argv[0], argv)
_, status, usage = os.wait4(pid, 0)
print(os.waitstatus_to_exitcode(status), usage.ru_maxrss // 1024)
"""


def measured(argv, tmp_path, timeout=120):
    """Runs argv: its exit status, standard output and error, and its peak
    resident memory in MiB."""
    out, err = tmp_path / "measured.out", tmp_path / "measured.err"
    report = subprocess.run([sys.executable, "-c", _MEASURE, str(out), str(err), *map(str, argv)],
                            capture_output=True, text=True, timeout=timeout, check=True).stdout.split()
    return int(report[0]), out.read_bytes(), err.read_bytes(), int(report[1])
