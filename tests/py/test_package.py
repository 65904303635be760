# SPDX-License-Identifier: MIT
"""The Python package against the real library and models."""
import json
import os
import shutil
import threading
import wave
from array import array

import pytest

quelt = pytest.importorskip("quelt")
numpy = pytest.importorskip("numpy")


def cli_segments(run, path):
    proc = run(path)
    doc = json.loads(proc.stdout)
    return [(s["t0_ms"], s["t1_ms"]) for s in doc["segments"]]


def samples_of(path):
    with wave.open(str(path), "rb") as w:
        return numpy.frombuffer(w.readframes(w.getnframes()), dtype="<i2").astype(numpy.float32) / 32768


@pytest.fixture
def model_loaded(model):
    with quelt.Model(model):
        yield


def test_files_and_samples_give_what_the_cli_gives(run, model_loaded, jfk, speech):
    original, _ = speech
    for path in (jfk, original):
        expected = cli_segments(run, path)
        assert len(expected) >= 3
        assert quelt.segments(path) == expected
        assert quelt.segments(os.fsencode(path)) == expected
        assert quelt.segments(type("P", (), {"__fspath__": lambda self: str(path)})()) == expected
        pcm = samples_of(path)
        assert quelt.segments(pcm) == expected
        assert quelt.segments(array("f", pcm.tolist())) == expected
        assert quelt.segments(memoryview(pcm)) == expected
        assert quelt.segments(memoryview(pcm.tobytes()).cast("f")) == expected  # read-only
        assert quelt.segments((pcm * 32768).astype(numpy.int16) / numpy.float64(32768)) == expected
    segs = quelt.segments(jfk)
    assert isinstance(segs[0], quelt.Segment) and segs[0].t1_ms > segs[0].t0_ms


def test_every_library_error_is_raised_with_its_message(model, jfk, tmp_path):
    stereo = tmp_path / "stereo.wav"
    with wave.open(str(stereo), "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(16000)
        w.writeframes(bytes(6400))
    missing_model, missing_wav = tmp_path / "none.bin", tmp_path / "missing.wav"
    cases = [  # whether a model is loaded first, the call, its message
        (False, lambda: quelt.segments(jfk), "no VAD model loaded \u2014 call quelt_load first"),
        (False, lambda: quelt.segments(array("f", [0.0])), "no VAD model loaded \u2014 call quelt_load first"),
        (True, lambda: quelt.load(""), "vad_model_path is NULL or empty"),
        (True, lambda: quelt.load(missing_model), f"failed to load VAD model: {missing_model}"),
        (True, lambda: quelt.segments(""), "wav_path is NULL or empty"),
        (True, lambda: quelt.segments(array("f")), "pcm is NULL or n_samples <= 0"),
        (True, lambda: quelt.segments(missing_wav), f"cannot open file: {missing_wav}"),
        (True, lambda: quelt.segments(stereo), "expected mono wav, got 2 channels (convert with ffmpeg first)"),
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


def test_bad_sample_buffers_are_refused_clearly(model_loaded):
    with pytest.raises(ValueError, match="1-D"):
        quelt.segments(numpy.zeros((2, 1600), dtype=numpy.float32))
    with pytest.raises(TypeError, match="32-bit floats"):
        quelt.segments(array("d", [0.0] * 100))
    with pytest.raises(TypeError, match="real numbers"):
        quelt.segments(numpy.zeros(100, dtype=complex))
    assert quelt.segments(numpy.zeros(16000, dtype=numpy.float32)) == []


def test_a_path_that_is_not_utf8(model_loaded, jfk, tmp_path):
    name = tmp_path / os.fsdecode(b"caf\xe9.wav")
    shutil.copy(jfk, name)
    assert quelt.segments(name) == quelt.segments(jfk)
    with pytest.raises(quelt.QueltError) as e:  # the message cannot be a document: the last error carries it
        quelt.segments(os.fsencode(tmp_path) + b"/missing\xe9.wav")
    assert e.value.message.startswith("cannot open file: ")


def test_threads_each_get_their_own_full_result(model_loaded, jfk, speech):
    inputs = [jfk, speech[0], samples_of(jfk)]
    expected = [quelt.segments(x) for x in inputs]
    got, errors = {}, []

    def work(k):
        try:
            got[k] = [quelt.segments(inputs[(k + i) % 3]) for i in range(3)]
        except Exception as e:  # noqa: BLE001
            errors.append(e)

    threads = [threading.Thread(target=work, args=(k,)) for k in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    for k, results in got.items():
        assert results == [expected[(k + i) % 3] for i in range(3)]


def test_version_and_library_errors(monkeypatch):
    assert quelt.version() == "1.0.0"
    import importlib

    monkeypatch.setenv("QUELT_LIBRARY", "/nonexistent/libquelt.so")
    fresh = importlib.reload(quelt)
    try:
        with pytest.raises(fresh.QueltError, match="/nonexistent/libquelt.so"):
            fresh.version()
    finally:
        monkeypatch.undo()
        importlib.reload(quelt)
