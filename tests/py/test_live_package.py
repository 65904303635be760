# SPDX-License-Identifier: MIT
"""quelt.Stream and quelt.live against quelt.segments and the CLI, for any
way of cutting the audio, and their bad input."""
import json
import random
import subprocess
import threading
import wave

import pytest

quelt = pytest.importorskip("quelt")
numpy = pytest.importorskip("numpy")

SETTINGS = [{}, {"min_silence_ms": 300, "pad_ms": 150}, {"min_speech_ms": 1500, "pad_ms": 80, "max_speech_s": 1.5}]


def wav_array(path):
    with wave.open(str(path), "rb") as w:
        return numpy.frombuffer(w.readframes(w.getnframes()), dtype="<i2")


def streamed(model, samples, rate, channels, sizes, **settings):
    """The events of a stream fed in pieces of the sizes given, in frames."""
    events = []
    with quelt.Stream(model, sample_rate=rate, channels=channels, **settings) as s:
        at = 0
        while at < len(samples):
            n = next(sizes)
            events += s.feed(samples[at:at + n])
            at += n
        events += s.finish()
    return events


def segments_of(events):
    """The segments, each after exactly one start at its t0."""
    out, start = [], None
    for e in events:
        if isinstance(e, quelt.SpeechStart):
            assert start is None, events
            start = e.t_ms
        else:
            assert start == e.t0_ms, events
            out.append(e)
            start = None
    assert start is None
    return out


@pytest.fixture(scope="module")
def arrays(speech):
    """The speech fixture as int16 and float arrays at 8, 44.1 and 48 kHz,
    mono and stereo (frames, channels)."""
    base = wav_array(speech[0])
    out = [("16 kHz int16 mono", base, 16000, 1)]
    for rate, channels, kind in [(8000, 1, "f32"), (44100, 2, "s16"), (48000, 2, "f32")]:
        raw = subprocess.run(["sox", speech[0], "-t", kind, "-r", str(rate), "-c", str(channels), "-"],
                             capture_output=True, check=True).stdout
        a = numpy.frombuffer(raw, dtype="<f4" if kind == "f32" else "<i2").reshape(-1, channels)
        out.append((f"{rate} Hz {kind} x{channels}", a if channels > 1 else a[:, 0], rate, channels))
    return out


@pytest.mark.parametrize("settings", SETTINGS, ids=["defaults", "joined and padded", "dropped and split"])
def test_a_stream_gives_the_segments_of_its_whole_array(model, arrays, settings):
    rng = random.Random(3)
    with quelt.Model(model):
        for name, a, rate, channels in arrays:
            expected = quelt.segments(a, sample_rate=rate, **settings)
            assert expected, name
            for label, sizes in [("160", iter(lambda: 160, None)), ("4410", iter(lambda: 4410, None)),
                                 ("random", iter(lambda: rng.randrange(1, 9000), None))]:
                assert segments_of(streamed(model, a, rate, channels, sizes, **settings)) == expected, (name, label)


def test_live_reads_files_and_pipes_as_they_come(run, model, speech, converted):
    for path in [speech[0], converted["MP3"], converted["Opus"], converted["M4A AAC"]]:
        cli = [json.loads(line) for line in run("--live", "--pad", "50", path).stdout.splitlines()]
        expected = [quelt.SpeechStart(e["start_ms"]) if "start_ms" in e else quelt.Segment(e["t0_ms"], e["t1_ms"])
                    for e in cli]
        assert list(quelt.live(path, model, pad_ms=50)) == expected, path
        with open(path, "rb") as f:
            assert list(quelt.live(f, model, pad_ms=50)) == expected, path
    # A pipe that a producer fills while the events are read.
    producer = subprocess.Popen(["cat", speech[0]], stdout=subprocess.PIPE)
    assert list(quelt.live(producer.stdout, model)) == list(quelt.live(speech[0], model))
    producer.wait()


def test_streams_on_threads_of_their_own(model, arrays):
    name, a, rate, channels = arrays[2]
    with quelt.Model(model):
        expected = quelt.segments(a, sample_rate=rate)
    got = [None] * 8

    def one(i):
        got[i] = segments_of(streamed(model, a, rate, channels, iter(lambda: 1000 + 97 * i, None)))

    threads = [threading.Thread(target=one, args=(i,)) for i in range(len(got))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert got == [expected] * len(got)


def test_bad_input(model, tmp_path):
    bad = tmp_path / "bad.bin"
    bad.write_bytes(b"x" * 1000)
    with pytest.raises(quelt.QueltError, match="failed to load VAD model"):
        quelt.Stream(bad)
    for kwargs, error in [({"sample_rate": 0}, ValueError), ({"channels": 0}, ValueError),
                          ({"pad_ms": -1}, ValueError), ({"max_speech_s": 0.5}, ValueError)]:
        with pytest.raises(error):
            quelt.Stream(model, **kwargs)
    s = quelt.Stream(model, channels=2)
    for samples, error, message in [
        (numpy.zeros(3, dtype=numpy.int16), ValueError, "not whole frames of 2 channels"),
        (numpy.zeros((4, 3), dtype=numpy.int16), ValueError, r"must be \(frames, 2\)"),
        (numpy.array(["a", "b"]), TypeError, "integer PCM or floats"),
    ]:
        with pytest.raises(error, match=message):
            s.feed(samples)
    # Samples that are no number go to the engine as they are, as in one call.
    assert s.feed(numpy.array([[0.0, numpy.nan]], dtype=numpy.float32)) == []
    assert s.feed(numpy.zeros((100, 2), dtype=numpy.float32)) == []
    assert s.finish() == []
    with pytest.raises(quelt.QueltError, match="the stream is finished"):
        s.feed(numpy.zeros((10, 2), dtype=numpy.float32))
    s.close()
    with pytest.raises(ValueError, match="closed"):
        s.feed(numpy.zeros((10, 2), dtype=numpy.float32))
    s.close()  # twice is fine
    with pytest.raises(quelt.DecodeError, match="cannot decode"):
        list(quelt.live(tmp_path / "missing.wav", model))
    with pytest.raises(quelt.DecodeError, match="cannot decode"):
        list(quelt.live(bad, model))
