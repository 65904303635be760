# SPDX-License-Identifier: MIT
"""The Python package against the real library, models and recordings, with
quelt-segments as the oracle."""
import io
import json
import os
import shutil
import struct
import subprocess
import sys
import threading
import wave
from array import array
from pathlib import Path

import pytest

from conftest import CONVERSIONS, limited, measured, promising_flac

quelt = pytest.importorskip("quelt")
numpy = pytest.importorskip("numpy")
from quelt._settings import Settings, apply_settings  # noqa: E402

CASES = Path(__file__).resolve().parents[1] / "settings_cases.json"
NO_MODEL = "no VAD model loaded \u2014 call quelt_load first"


def cli_segments(run, *paths, args=()):
    proc = run(*paths, *args)
    return [[(s["t0_ms"], s["t1_ms"]) for s in json.loads(line)["segments"]] for line in proc.stdout.splitlines()]


def wav_samples(path):
    """The integer samples of a WAV file as (frames, channels), and its rate."""
    with wave.open(str(path), "rb") as w:
        width, channels, rate = w.getsampwidth(), w.getnchannels(), w.getframerate()
        data = w.readframes(w.getnframes())
    dtype = {1: numpy.uint8, 2: numpy.dtype("<i2")}[width]
    return numpy.frombuffer(data, dtype=dtype).reshape(-1, channels), rate


@pytest.fixture
def model_loaded(model):
    with quelt.Model(model):
        yield


@pytest.fixture(scope="module")
def table(speech, converted, jfk):
    """Every recording of the CLI's format table, and the real one."""
    return [jfk, speech[0]] + [converted[n] for n in CONVERSIONS]


def test_every_recording_gives_the_cli_segments(run, model_loaded, table):
    expected = cli_segments(run, *table)
    assert len(expected) == len(table) and all(expected)
    for path, segs in zip(table, expected):
        assert quelt.segments(path) == segs, path
        with open(path, "rb") as f:
            assert quelt.segments(f) == segs, path
        assert quelt.segments(io.BytesIO(Path(path).read_bytes())) == segs, path
    for source in (str(table[1]), Path(table[1]).read_bytes(), bytearray(Path(table[1]).read_bytes()),
                   type("P", (), {"__fspath__": lambda s: str(table[1])})()):
        assert quelt.segments(source) == expected[1]
    seg = quelt.segments(table[0])[0]
    assert isinstance(seg, quelt.Segment) and (seg.start, seg.end) == (seg.t0_ms / 1000, seg.t1_ms / 1000)


def test_decode_gives_the_samples_and_the_length(model_loaded, jfk, converted):
    samples, seconds = quelt.decode(converted["MP3"])
    assert samples.dtype == numpy.float32 and samples.ndim == 1
    assert abs(len(samples) / 16000 - seconds) < 0.01 and seconds > 10
    pcm, rate = wav_samples(jfk)
    jfk_samples, jfk_seconds = quelt.decode(jfk)
    assert jfk_seconds == 11.0 and numpy.array_equal(jfk_samples, pcm[:, 0].astype(numpy.float32) / 32768)


def test_the_shared_table_of_settings():
    cases = json.loads(CASES.read_text())["cases"]
    assert len(cases) > 10
    for c in cases:
        s = c["settings"]
        settings = Settings(s.get("min_silence_ms", 0), s.get("min_speech_ms", 0), s.get("pad_ms", 0),
                            s.get("max_speech_s", 0.0))
        energy = [c["energy"]["level"]] * ((c["duration_ms"] + 31) // 32)
        for k, v in c["energy"]["frames"].items():
            energy[int(k)] = v
        got = apply_settings([tuple(p) for p in c["segments"]], settings, c["duration_ms"],
                             numpy.array(energy, dtype=numpy.float32))
        assert got == [tuple(p) for p in c["expected"]], c["name"]


SETTINGS = [  # the CLI's options and the package's keywords
    (("--min-silence", "2500"), {"min_silence_ms": 2500}),
    (("--min-speech", "1500"), {"min_speech_ms": 1500}),
    (("--pad", "300"), {"pad_ms": 300}),
    (("--max-speech", "1.5"), {"max_speech_s": 1.5}),
    (("--min-silence", "400", "--min-speech", "300", "--pad", "120", "--max-speech", "2"),
     {"min_silence_ms": 400, "min_speech_ms": 300, "pad_ms": 120, "max_speech_s": 2}),
]


def test_settings_agree_with_the_cli(run, model_loaded, table):
    for args, keywords in SETTINGS:
        expected = cli_segments(run, *table, args=args)
        for path, segs in zip(table, expected):
            assert quelt.segments(path, **keywords) == segs, (path, args)


def test_arrays_of_every_layout(model_loaded, speech, converted):
    original, _ = speech
    reference = quelt.segments(original)
    mono16, _ = wav_samples(original)
    stereo, rate = wav_samples(converted["44.1 kHz stereo WAV"])
    u8, _ = wav_samples(converted["8-bit WAV"])
    accepted = [
        ("1-D float32 at 16 kHz", mono16[:, 0].astype(numpy.float32) / 32768, 16000),
        ("int16", mono16[:, 0], 16000),
        ("int32", mono16[:, 0].astype(numpy.int32) << 16, 16000),
        ("uint8", u8[:, 0], 16000),
        ("2-D float64 at 44.1 kHz", stereo.astype(numpy.float64) / 32768, rate),
        ("2-D int16 at 44.1 kHz", stereo, rate),
        ("array('f')", array("f", (mono16[:, 0] / 32768).tolist()), 16000),
        ("memoryview", memoryview(mono16[:, 0].copy()), 16000),
    ]
    for name, samples, sr in accepted:
        got = quelt.segments(samples, sample_rate=sr)
        assert len(got) == len(reference), name
        assert all(abs(a.t0_ms - b.t0_ms) <= 60 and abs(a.t1_ms - b.t1_ms) <= 60 for a, b in zip(got, reference)), name
    assert quelt.segments(mono16[:, 0], sample_rate=16000) == reference  # the same samples exactly
    refused = [
        ("no sample_rate", lambda: quelt.segments(mono16[:, 0]), TypeError, "sample_rate"),
        ("channels first", lambda: quelt.segments(stereo.T, sample_rate=rate), ValueError, "samples.T"),
        ("three dimensions", lambda: quelt.segments(numpy.zeros((2, 2, 2)), sample_rate=16000), ValueError, "2-D"),
        ("bool", lambda: quelt.segments(numpy.zeros(100, dtype=bool), sample_rate=16000), TypeError, "dtype"),
        ("complex", lambda: quelt.segments(numpy.zeros(100, dtype=complex), sample_rate=16000), TypeError, "dtype"),
        ("object", lambda: quelt.segments(numpy.array([None] * 10), sample_rate=16000), TypeError, "dtype"),
        ("a rate of 0", lambda: quelt.segments(mono16[:, 0], sample_rate=0), ValueError, "sample_rate"),
        ("a rate for a file", lambda: quelt.segments(original, sample_rate=16000), TypeError, "sample_rate"),
    ]
    for name, call, error, words in refused:
        with pytest.raises(error, match=words):
            call()
    assert quelt.segments(numpy.zeros(16000, dtype=numpy.float32), sample_rate=16000) == []


def test_every_error_is_raised_with_its_message(model, jfk, converted, tmp_path):
    empty = tmp_path / "empty.wav"
    empty.write_bytes(b"")
    half_m4a = tmp_path / "half.m4a"  # its index comes last, and is cut off
    half_m4a.write_bytes(converted["M4A AAC"].read_bytes()[:converted["M4A AAC"].stat().st_size // 2])
    playlist = tmp_path / "list.m3u8"  # names another file, which is not opened
    playlist.write_text(f"#EXTM3U\n#EXT-X-TARGETDURATION:11\n#EXTINF:11,\n{jfk}\n#EXT-X-ENDLIST\n")
    missing_model, missing_wav = tmp_path / "none.bin", tmp_path / "missing.wav"
    text = tmp_path / "notes.txt"
    text.write_text("not audio\n" * 50)
    cases = [  # whether a model is loaded first, the call, its message
        (False, lambda: quelt.segments(jfk), NO_MODEL),
        (False, lambda: quelt.segments(array("f", [0.0]), sample_rate=16000), NO_MODEL),
        (True, lambda: quelt.load(""), "vad_model_path is NULL or empty"),
        (True, lambda: quelt.load(missing_model), f"failed to load VAD model: {missing_model}"),
        (True, lambda: quelt.segments(b""), "the bytes are empty"),
        (True, lambda: quelt.segments(half_m4a), f"cannot decode {half_m4a}: incomplete file: its index is missing"),
        (True, lambda: quelt.segments(struct.pack(">I4s4sII4sQ", 16, b"ftyp", b"M4A ", 0, 1, b"mdat", (1 << 64) - 16)),
         "cannot decode the bytes: incomplete file: its index is missing"),  # a 64-bit box size that wraps
        (True, lambda: quelt.segments(playlist), f"cannot decode {playlist}: not audio that can be read "
                                                 "(Invalid data found when processing input)"),
        (True, lambda: quelt.segments(b"not audio\n" * 50),
         "cannot decode the bytes: not audio that can be read (Invalid data found when processing input)"),
        (True, lambda: quelt.segments(missing_wav), f"cannot open {missing_wav}: No such file or directory"),
        (True, lambda: quelt.segments(empty), f"{empty} is empty"),
        (True, lambda: quelt.segments(tmp_path), f"{tmp_path} is a folder"),
        (True, lambda: quelt.segments(text),
         f"cannot decode {text}: not audio that can be read (Invalid data found when processing input)"),
    ]
    for loaded, call, message in cases:
        if loaded:
            quelt.load(model)
        else:
            quelt.unload()
        with pytest.raises(quelt.QueltError) as e:
            call()
        assert e.value.message == message
    quelt.unload()
    with pytest.raises(quelt.QueltError) as e:
        quelt.segments(jfk)
    assert str(e.value).startswith(NO_MODEL) and "quelt.load(path)" in str(e.value)
    with pytest.raises(ValueError, match="the samples are empty"):
        quelt.segments(numpy.zeros(0, numpy.float32), sample_rate=16000)
    with pytest.raises(ValueError, match="the samples are empty"):
        quelt.segments(array("f"), sample_rate=16000)
    with pytest.raises(TypeError, match="numpy.frombuffer"):
        quelt.segments(b"\0\0" * 16000, sample_rate=16000)
    with pytest.raises(ValueError, match="null"):
        quelt.load(str(jfk) + "\0x")
    with pytest.raises(ValueError, match="null"):
        quelt.segments(str(jfk) + "\0x")


def test_a_header_cannot_make_it_reserve_gigabytes(jfk, tmp_path):
    flac = promising_flac(jfk, tmp_path / "promise.flac")
    proc = subprocess.run(limited([sys.executable, "-c", "import quelt, sys; quelt.decode(sys.argv[1])", str(flac)]),
                          capture_output=True, timeout=120)
    assert proc.stderr.decode().endswith(
        f"DecodeError: cannot decode {flac}: truncated: 8000 of the 1600000000 frames that its header announces\n")


def test_model_loads_when_made(model, jfk):
    m = quelt.Model(model)
    assert quelt.segments(jfk)
    m.close()
    with pytest.raises(quelt.QueltError):
        quelt.segments(jfk)
    with quelt.Model(model):
        assert quelt.segments(jfk)
    with pytest.raises(quelt.QueltError):
        quelt.segments(jfk)


def test_a_path_that_is_not_utf8(model_loaded, jfk, tmp_path):
    name = tmp_path / os.fsdecode(b"caf\xe9.wav")
    shutil.copy(jfk, name)
    assert quelt.segments(name) == quelt.segments(jfk)
    assert quelt.segments(os.fsdecode(os.fsencode(name))) == quelt.segments(jfk)


def test_threads_each_get_their_own_full_result(model_loaded, jfk, speech, converted):
    pcm, _ = wav_samples(jfk)
    inputs = [(jfk, None), (speech[0], None), (converted["MP3"], None), (pcm[:, 0], 16000)]
    expected = [quelt.segments(x, sample_rate=r) for x, r in inputs]
    got, errors = {}, []

    def work(k):
        try:
            got[k] = [quelt.segments(inputs[(k + i) % 4][0], sample_rate=inputs[(k + i) % 4][1]) for i in range(4)]
        except Exception as e:  # noqa: BLE001
            errors.append(e)

    threads = [threading.Thread(target=work, args=(k,)) for k in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    for k, results in got.items():
        assert results == [expected[(k + i) % 4] for i in range(4)]


def python(code, *args, env=None):
    return subprocess.run([sys.executable, "-c", code, *map(str, args)], capture_output=True, timeout=120,
                          env={**os.environ, **(env or {})})


def test_quiet_unless_asked(model, jfk, converted):
    code = "import quelt, sys; quelt.load(sys.argv[1]); print(len(quelt.segments(sys.argv[2])), " \
           "len(quelt.segments(sys.argv[3])))"
    quiet = python(code, model, jfk, converted["MP3"])
    assert quiet.returncode == 0 and quiet.stderr == b"", quiet.stderr
    loud = python(code, model, jfk, converted["MP3"], env={"QUELT_VERBOSE": "1"})
    assert b"whisper_vad" in loud.stderr and loud.stdout == quiet.stdout
    turned = python("import quelt, sys; quelt.verbose(True); quelt.load(sys.argv[1])", model)
    assert b"whisper_vad" in turned.stderr


def test_engine_threads(model, jfk):
    """One thread unless the first load or the user's OMP_THREAD_LIMIT asks
    for more; once OpenMP is loaded the count is fixed, and said so."""
    report = ("import os, sys, quelt\n"
              "threads = int(sys.argv[3]) if sys.argv[3] else None\n"
              "quelt.load(sys.argv[1], threads=threads)\n"
              "print(os.environ['OMP_THREAD_LIMIT'], len(quelt.segments(sys.argv[2])))\n"
              "try:\n    quelt.load(sys.argv[1], threads=(threads or 1) + 1)\n"
              "except ValueError as e:\n    print('fixed' if 'already fixed' in str(e) else e)\n")
    cases = [  # the user's limit, threads=, the limit the process runs with, what a later load hears
        (None, "", "1", ["fixed"]),
        (None, "3", "3", ["fixed"]),
        ("7", "", "7", ["fixed"]),
        ("2", "5", "2", []),  # capped by the user's limit, as a later load is too
    ]
    for user, threads, expected, later in cases:
        env = {k: v for k, v in os.environ.items() if k != "OMP_THREAD_LIMIT"}
        if user:
            env["OMP_THREAD_LIMIT"] = user
        proc = subprocess.run([sys.executable, "-c", report, model, jfk, threads], capture_output=True, env=env,
                              text=True, timeout=120)
        assert proc.stdout.split() == [expected, "4", *later], (user, threads, proc.stdout, proc.stderr)
    bad = python("import quelt, sys; quelt.load(sys.argv[1], threads=0)", model)
    assert b"ValueError: threads must be from 1 to 1024" in bad.stderr


def test_version_and_library_errors(monkeypatch):
    assert quelt.version() == "1.0.0"
    missing = python("import quelt; quelt.version()", env={"QUELT_LIBRARY": "/nonexistent/libquelt.so"})
    assert b"/nonexistent/libquelt.so" in missing.stderr and b"QueltError" in missing.stderr


def test_costly_files_cost_no_more_than_their_audio(model, costly_files, tmp_path):
    code = ("import json, sys, quelt\n"
            "quelt.load(sys.argv[1])\n"
            "try:\n    print(json.dumps(quelt.segments(sys.argv[2])))\n"
            "except quelt.QueltError as e:\n    print(json.dumps(e.message))\n")
    for path, answer in costly_files:
        status, out, err, mib = measured([sys.executable, "-c", code, model, str(path)], tmp_path)
        got = json.loads(out)
        assert status == 0, (path, err)
        assert got == answer if isinstance(answer, list) else answer in got, (path, got)
        assert mib < 300, (path, mib)
