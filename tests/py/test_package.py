# SPDX-License-Identifier: MIT
"""The Python package against the real library, models and recordings, with
quelt-segments as the oracle."""
import concurrent.futures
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

NO_MODEL = "no VAD model loaded \u2014 call quelt_load first"


def cli_lines(run, *paths, args=()):
    return [json.loads(line) for line in run("-f", "jsonl", *args, *paths).stdout.splitlines()]


def cli_segments(run, *paths, args=()):
    return [[(s["t0_ms"], s["t1_ms"]) for s in d["segments"]] for d in cli_lines(run, *paths, args=args)]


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


SETTINGS = [  # the CLI's options and the package's keywords
    (("--threshold", "0.3"), {"threshold": 0.3}),
    (("--threshold", "0.7"), {"threshold": 0.7}),
    (("--threshold", "0.6", "--neg-threshold", "0.55"), {"threshold": 0.6, "neg_threshold": 0.55}),
    (("--min-silence", "2500"), {"min_silence_ms": 2500}),
    (("--min-speech", "1500"), {"min_speech_ms": 1500}),
    (("--pad", "300"), {"pad_ms": 300}),
    (("--max-speech", "1.5"), {"max_speech_s": 1.5}),
    (("--min-silence", "400", "--min-speech", "300", "--pad", "120", "--max-speech", "2", "--threshold", "0.4"),
     {"min_silence_ms": 400, "min_speech_ms": 300, "pad_ms": 120, "max_speech_s": 2, "threshold": 0.4}),
]


def test_settings_agree_with_the_cli(run, model_loaded, table):
    def each_source(path, keywords):
        with open(path, "rb") as f:
            return [quelt.segments(path, **keywords), quelt.segments(f, **keywords),
                    quelt.segments(Path(path).read_bytes(), **keywords)]

    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        for args, keywords in SETTINGS:
            expected = cli_segments(run, *table, args=args)
            assert expected[0], args
            got = pool.map(each_source, table, [keywords] * len(table))
            for path, segs, answers in zip(table, expected, got):
                assert answers == [segs] * 3, (path, args)


def test_probabilities_are_the_clis(run, model_loaded, table, jfk):
    expected = [d["probabilities"] for d in cli_lines(run, *table, args=("-f", "probs"))]
    for path, probs in zip(table, expected):
        got = quelt.probabilities(path)
        assert got.dtype == numpy.float32 and len(got) == len(probs) > 0, path
        assert numpy.max(numpy.abs(got - numpy.array(probs, dtype=numpy.float64))) <= 0.5e-4, path
    # The windows that the engine ran on the same samples, however they came.
    samples, _ = quelt.decode(jfk)
    assert numpy.array_equal(quelt.probabilities(samples, sample_rate=16000), quelt.probabilities(jfk))
    with open(jfk, "rb") as f:
        assert numpy.array_equal(quelt.probabilities(f, threshold=0.3), quelt.probabilities(jfk))


def test_settings_are_the_cores_to_check(model, model_loaded, jfk):
    pcm = numpy.zeros(16000, dtype=numpy.float32)
    calls = [
        ("segments", lambda **kw: quelt.segments(jfk, **kw)),
        ("segments of samples", lambda **kw: quelt.segments(pcm, sample_rate=16000, **kw)),
        ("probabilities", lambda **kw: quelt.probabilities(jfk, **{k: v for k, v in kw.items() if "threshold" in k})),
        ("Stream", lambda **kw: quelt.Stream(model, **kw)),
        ("live", lambda **kw: quelt.live(jfk, model, **kw)),
    ]
    cases = [  # keywords, the error, its message
        ({"pad_ms": -1}, ValueError, "pad_ms takes whole milliseconds from 0 to 10000, not -1"),
        ({"min_silence_ms": 1.5}, ValueError, "min_silence_ms takes whole milliseconds from 0 to 60000, not 1.5"),
        ({"max_speech_s": 0.5}, ValueError, "max_speech_s takes seconds from 1 to 3600 (0 for no limit), not 0.5"),
        ({"threshold": 1}, ValueError, "threshold takes a probability above 0 and below 1, not 1"),
        ({"threshold": 0.3, "neg_threshold": 0.4}, ValueError, "neg_threshold 0.4 is above threshold 0.3: speech ends "
                                                               "below it, so it cannot be higher"),
        ({"threshold": float("nan")}, ValueError, "threshold takes a probability above 0 and below 1, not nan"),
        ({"pad_ms": 10 ** 400}, ValueError, "pad_ms takes whole milliseconds from 0 to 10000, not inf"),
        ({"pad_ms": True}, TypeError, "pad_ms must be a number; got bool"),
        ({"threshold": "0.5"}, TypeError, "threshold must be a number; got str"),
    ]
    for name, call in calls:
        for keywords, error, message in cases:
            if name == "probabilities" and not any("threshold" in k for k in keywords):
                continue
            with pytest.raises(error) as e:
                call(**keywords)
            assert str(e.value) == message, (name, keywords)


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
        ("a rate below the core's", lambda: quelt.segments(mono16[:, 0], sample_rate=100), ValueError,
         "sample_rate must be from 1000 to 768000 Hz, not 100"),
        ("a rate of no whole Hz", lambda: quelt.segments(mono16[:, 0], sample_rate=44100.5), ValueError, "whole"),
        ("a rate that is a bool", lambda: quelt.segments(mono16[:, 0], sample_rate=True), TypeError, "bool"),
        ("a rate for a file", lambda: quelt.segments(original, sample_rate=16000), TypeError, "sample_rate"),
    ]
    for name, call, error, words in refused:
        with pytest.raises(error, match=words):
            call()
    assert quelt.segments(numpy.zeros(16000, dtype=numpy.float32), sample_rate=16000) == []
    assert quelt.segments(mono16[:, 0].astype(numpy.float32) / 32768, sample_rate=16000.0) == reference


def test_samples_that_are_no_number_go_to_the_engine_as_they_are(run, model, model_loaded, speech):
    """One rule, the library's: a stream over them equals one call, and
    both are quelt-segments' on the same floats."""
    pcm, _ = wav_samples(speech[0])
    samples = pcm[:, 0].astype(numpy.float32) / 32768
    samples[16000:16010] = numpy.nan
    samples[48000] = numpy.inf
    samples[-100:] = -numpy.inf
    whole = quelt.segments(samples, sample_rate=16000)
    lines = run("--live", "--raw", "f32le:16000:1", stdin=samples.astype("<f4").tobytes()).stdout.splitlines()
    assert [quelt.Segment(d["t0_ms"], d["t1_ms"]) for d in map(json.loads, lines) if "t0_ms" in d] == whole
    with quelt.Stream(model) as s:
        streamed = [e for at in range(0, len(samples), 777) for e in s.feed(samples[at:at + 777])] + s.finish()
    assert [e for e in streamed if isinstance(e, quelt.Segment)] == whole
    with quelt.Stream(model, probabilities=True) as s:
        windows = [e.p for e in s.feed(samples) + s.finish() if isinstance(e, quelt.Probability)]
    assert numpy.array_equal(quelt.probabilities(samples, sample_rate=16000), windows, equal_nan=True)


def test_every_error_is_raised_with_its_message(run, model, jfk, converted, tmp_path):
    empty = tmp_path / "empty.wav"
    empty.write_bytes(b"")
    half_m4a = tmp_path / "half.m4a"  # its index comes last, and is cut off
    half_m4a.write_bytes(converted["M4A AAC"].read_bytes()[:converted["M4A AAC"].stat().st_size // 2])
    playlist = tmp_path / "list.m3u8"  # names another file, which is not opened
    playlist.write_text(f"#EXTM3U\n#EXT-X-TARGETDURATION:11\n#EXTINF:11,\n{jfk}\n#EXT-X-ENDLIST\n")
    missing_model, missing_wav = tmp_path / "none.bin", tmp_path / "missing.wav"
    text = tmp_path / "notes.txt"
    text.write_text("not audio\n" * 50)
    cut = tmp_path / "cut.wav"
    cut.write_bytes(Path(jfk).read_bytes()[:100000])
    # Recordings that cannot be read: the CLI's messages.
    unreadable = [half_m4a, playlist, missing_wav, empty, tmp_path, text, cut]
    messages = [d["error"] for d in cli_lines(run, *unreadable)]
    assert "truncated" in messages[-1] and "index is missing" in messages[0]
    cases = [  # whether a model is loaded first, the call, its error and message
        (False, lambda: quelt.segments(jfk), quelt.QueltError, NO_MODEL),
        (False, lambda: quelt.segments(array("f", [0.0]), sample_rate=16000), quelt.QueltError, NO_MODEL),
        (True, lambda: quelt.load(""), quelt.QueltError, "vad_model_path is NULL or empty"),
        (True, lambda: quelt.load(missing_model), quelt.QueltError, f"failed to load VAD model: {missing_model}"),
        (True, lambda: quelt.segments(b""), quelt.DecodeError, "the bytes are empty"),
        (True, lambda: quelt.segments(struct.pack(">I4s4sII4sQ", 16, b"ftyp", b"M4A ", 0, 1, b"mdat", (1 << 64) - 16)),
         quelt.DecodeError, "cannot decode the bytes: incomplete file: its index is missing"),  # a 64-bit box size that wraps
        (True, lambda: quelt.segments(b"not audio\n" * 50), quelt.DecodeError,
         "cannot decode the bytes: not audio that can be read (Invalid data found when processing input)"),
        *[(True, lambda p=p: quelt.segments(p), quelt.DecodeError, m) for p, m in zip(unreadable, messages)],
        *[(True, lambda p=p: quelt.decode(p), quelt.DecodeError, m) for p, m in zip(unreadable, messages)],
    ]
    for loaded, call, error, message in cases:
        if loaded:
            quelt.load(model)
        else:
            quelt.unload()
        with pytest.raises(error) as e:
            call()
        assert e.value.message == message
    # A load that fails leaves no model.
    quelt.load(model)
    with pytest.raises(quelt.QueltError):
        quelt.load(missing_model)
    with pytest.raises(quelt.QueltError, match="no VAD model loaded"):
        quelt.segments(jfk)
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


def test_version_and_library_errors(model, jfk):
    assert quelt.version() == "1.0.0"
    code = "import quelt, sys; quelt.load(sys.argv[1]); print(len(quelt.segments(sys.argv[2])))"
    for variable in ("QUELT_LIBRARY", "QUELT_CORE_LIBRARY"):
        missing = python(code, model, jfk, env={variable: "/nonexistent/lib.so"})
        assert b"QueltError: cannot find the" in missing.stderr and b"/nonexistent/lib.so" in missing.stderr, variable
    # The core beside the library, as an installation or a build lays them out.
    env = {k: v for k, v in os.environ.items() if k != "QUELT_CORE_LIBRARY"}
    beside = subprocess.run([sys.executable, "-c", code, model, jfk], capture_output=True, env=env, timeout=120)
    assert beside.stdout == b"4\n", beside.stderr


def test_file_objects_of_every_kind(run, model, model_loaded, speech, converted, tmp_path):
    """Read from where they stand, through their own reads (with seeks when
    they can), a stream read whole first, as a container may need its end;
    what a read raises comes through."""
    path = speech[0]
    expected = [quelt.Segment(*s) for s in cli_segments(run, path)[0]]
    data = Path(path).read_bytes()

    class Reads:  # no seek, no descriptor: a stream
        def __init__(self, raw):
            self.f = io.BytesIO(raw)

        def read(self, n=-1):
            return self.f.read(min(n, 1000))

    class Fails(Reads):
        def read(self, n=-1):
            if self.f.tell() > 20000:
                raise OSError(5, "the disk went away")
            return super().read(n)

    after_junk = io.BytesIO(b"junk" * 100 + data)
    after_junk.seek(400)
    read, write = os.pipe()

    def send():
        with os.fdopen(write, "wb") as w:
            w.write(data)

    sender = threading.Thread(target=send)
    sender.start()
    with os.fdopen(read, "rb") as pipe:
        assert quelt.segments(pipe) == expected
    sender.join()
    # An M4A states its layout after its audio: from a pipe, and as standard
    # input that is the file itself.
    m4a = converted["M4A AAC"]
    producer = subprocess.Popen(["cat", m4a], stdout=subprocess.PIPE)
    assert quelt.segments(producer.stdout) == quelt.segments(m4a)
    producer.wait()
    with open(m4a, "rb") as f:
        given = subprocess.run([sys.executable, "-c", "import quelt, sys; quelt.load(sys.argv[1]); "
                                "print(quelt.segments(sys.stdin.buffer))", model], stdin=f,
                               capture_output=True, timeout=120)
    assert given.stdout.decode().strip() == str(quelt.segments(m4a)), given.stderr
    assert quelt.segments(Reads(data)) == expected
    assert quelt.segments(after_junk) == expected
    with pytest.raises(OSError, match="the disk went away"):
        quelt.segments(Fails(data))
    with open(path, encoding="latin-1") as text, pytest.raises(TypeError, match="open it with 'rb'"):
        quelt.segments(text)
    with pytest.raises(quelt.DecodeError) as e:
        quelt.segments(Reads(data[:30000]))
    assert e.value.message == "cannot decode the stream: truncated: 29956 of the %d bytes of audio that its header " \
                              "announces" % (len(data) - 44)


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
