# SPDX-License-Identifier: MIT
"""quelt.Stream and quelt.live against quelt.segments and the CLI, for any
way of cutting the audio, and their bad input."""
import errno
import fcntl
import json
import os
import queue
import random
import signal
import socket
import subprocess
import sys
import termios
import threading
import time
import wave

import pytest

quelt = pytest.importorskip("quelt")
numpy = pytest.importorskip("numpy")

SETTINGS = [{}, {"min_silence_ms": 300, "pad_ms": 150}, {"min_speech_ms": 1500, "pad_ms": 80, "max_speech_s": 1.5},
            {"threshold": 0.3}, {"threshold": 0.7, "neg_threshold": 0.6}]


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
            start = e.start_ms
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


@pytest.mark.parametrize("settings", SETTINGS, ids=["defaults", "joined and padded", "dropped and split", "threshold 0.3",
                                                    "threshold 0.7"])
def test_a_stream_gives_the_segments_of_its_whole_array(model, arrays, settings):
    rng = random.Random(3)
    with quelt.Model(model):
        for name, a, rate, channels in arrays:
            expected = quelt.segments(a, sample_rate=rate, **settings)
            assert expected, name
            for label, sizes in [("160", iter(lambda: 160, None)), ("4410", iter(lambda: 4410, None)),
                                 ("random", iter(lambda: rng.randrange(1, 9000), None))]:
                assert segments_of(streamed(model, a, rate, channels, sizes, **settings)) == expected, (name, label)


def as_events(lines):
    """The CLI's --live lines as the package's events, and the error line's
    message, if any."""
    events, error = [], None
    for d in (json.loads(line) for line in lines.splitlines()):
        if "error" in d:
            error = d["error"]
        elif "start_ms" in d:
            events.append(quelt.SpeechStart(d["start_ms"]))
        else:
            events.append(quelt.Segment(d["t0_ms"], d["t1_ms"]))
    return events, error


def followed(*args, **kwargs):
    """The events of quelt.live, and the message that ended them, if any."""
    events = []
    try:
        for e in quelt.live(*args, **kwargs):
            events.append(e)
    except quelt.DecodeError as e:
        return events, e.message
    return events, None


def test_live_reads_files_and_pipes_as_they_come(run, model, speech, converted):
    for path in [speech[0], converted["MP3"], converted["Opus"], converted["M4A AAC"]]:
        expected, _ = as_events(run("--live", "--pad", "50", path).stdout)
        assert list(quelt.live(path, model, pad_ms=50)) == expected, path
        with open(path, "rb") as f:
            assert list(quelt.live(f, model, pad_ms=50)) == expected, path
    # A pipe that a producer fills while the events are read.
    producer = subprocess.Popen(["cat", speech[0]], stdout=subprocess.PIPE)
    assert list(quelt.live(producer.stdout, model)) == list(quelt.live(speech[0], model))
    producer.wait()
    # One whose reader already holds bytes of it: they are not lost.
    producer = subprocess.Popen(["cat", speech[0]], stdout=subprocess.PIPE)
    assert producer.stdout.peek(4)[:4] == b"RIFF"
    assert list(quelt.live(producer.stdout, model)) == list(quelt.live(speech[0], model))
    producer.wait()


def fifo_writer(fifo, timeout=30):
    """The FIFO opened for writing once its reader has opened it."""
    end = time.monotonic() + timeout
    while True:
        try:
            fd = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
        except OSError as e:
            if e.errno != errno.ENXIO or time.monotonic() > end:
                raise
            time.sleep(0.01)
            continue
        os.set_blocking(fd, True)
        return os.fdopen(fd, "wb")


def fed(fifo, data, read):
    """What read() gives while a thread writes data into the FIFO."""
    def fill():
        with fifo_writer(fifo) as f:
            f.write(data)

    filler = threading.Thread(target=fill)
    filler.start()
    try:
        return read()
    finally:
        filler.join()


def test_live_ends_as_the_clis_live_does(run, model, speech, tmp_path):
    """The same core, rules and messages: file:// is no network stream, and a
    stream that breaks off gives the events it settled, then why."""
    wav = speech[0].read_bytes()
    cut = tmp_path / "cut.wav"
    cut.write_bytes(wav[:len(wav) // 2])
    fifo = tmp_path / "fifo.wav"
    os.mkfifo(fifo)
    for source, data in [(f"file://{speech[0]}", None), (cut, None), (fifo, cut.read_bytes())]:
        ours = lambda: followed(source, model)  # noqa: E731
        cli = lambda: as_events(run("--live", source).stdout)  # noqa: E731
        got, expected = (fed(fifo, data, ours), fed(fifo, data, cli)) if data else (ours(), cli())
        assert got[1] is not None and got == expected, source
    assert "truncated" in got[1] and got[0]
    # A pipe, named as a stream of no name is.
    read, write = os.pipe()
    filler = threading.Thread(target=lambda: os.write(write, cut.read_bytes()) and os.close(write))
    filler.start()
    with os.fdopen(read, "rb") as pipe:
        got = followed(pipe, model)
    filler.join()
    expected, message = as_events(run("--live", stdin=cut.read_bytes()).stdout)
    assert got == (expected, message.replace("standard input", "the stream"))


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
    for kwargs, error, message in [
        ({"sample_rate": 0}, ValueError, "sample_rate must be from 1000 to 768000 Hz, not 0"),
        ({"sample_rate": 100}, ValueError, "sample_rate must be from 1000 to 768000 Hz, not 100"),
        ({"sample_rate": "16000"}, TypeError, "sample_rate must be a number of Hz; got str"),
        ({"channels": 0}, ValueError, "channels must be from 1 to 1024, not 0"),
        ({"channels": 2000}, ValueError, "channels must be from 1 to 1024, not 2000"),
        ({"channels": True}, TypeError, "channels must be an int; got bool"),
        ({"pad_ms": -1}, ValueError, "pad_ms takes whole milliseconds from 0 to 10000, not -1"),
        ({"max_speech_s": 0.5}, ValueError, "max_speech_s takes seconds from 1 to 3600 (0 for no limit), not 0.5"),
    ]:
        with pytest.raises(error) as e:
            quelt.Stream(model, **kwargs)
        assert str(e.value) == message, kwargs
    for kwargs, error, message in [
        ({"idle_timeout": 0}, ValueError, "idle_timeout takes seconds above 0 (None: wait for ever), not 0"),
        ({"idle_timeout": float("nan")}, ValueError, "idle_timeout takes seconds above 0 (None: wait for ever), not nan"),
        ({"idle_timeout": "1"}, TypeError, "idle_timeout must be a number of seconds; got str"),
        ({"model": bad}, quelt.QueltError, f"failed to load VAD model: {bad}"),
    ]:
        with pytest.raises(error) as e:
            quelt.live(tmp_path / "any.wav", **{"model": model, **kwargs})
        assert str(e.value) == message, kwargs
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
    with pytest.raises(quelt.DecodeError, match="cannot open .*missing.wav: No such file or directory"):
        list(quelt.live(tmp_path / "missing.wav", model))
    with pytest.raises(quelt.DecodeError, match="cannot decode"):
        list(quelt.live(bad, model))


def test_bytes_are_s16le_frames_cut_anywhere(model, arrays):
    """As Node reads a Buffer: a sample or a frame cut at the end of one feed
    is completed by the next."""
    name, a, rate, channels = arrays[2]
    with quelt.Model(model):
        expected = quelt.segments(a, sample_rate=rate)
    data = numpy.ascontiguousarray(a, dtype="<i2").tobytes()
    rng = random.Random(5)
    for kind in (bytes, bytearray, memoryview):
        events, at = [], 0
        with quelt.Stream(model, sample_rate=rate, channels=channels) as s:
            while at < len(data):
                n = rng.randrange(1, 5000)
                events += s.feed(kind(data[at:at + n]))
                at += n
            events += s.finish()
        assert segments_of(events) == expected, kind


def test_segments_carry_their_audio_and_windows_their_probability(model, speech, converted, jfk):
    """audio=True: each segment's 16 kHz samples, as quelt.decode gives them,
    within the recording; probabilities=True: each window's, as
    quelt.probabilities gives them."""
    cut = wav_array(jfk)[:16000 * 61 // 10]  # it ends in the middle of a word
    with wave.open(str(converted["44.1 kHz stereo WAV"]), "rb") as w:
        stereo = numpy.frombuffer(w.readframes(w.getnframes()), dtype="<i2").reshape(-1, 2)
    cases = [  # the samples, their rate and channels, the recording they are, the settings
        (stereo, 44100, 2, converted["44.1 kHz stereo WAV"], {"pad_ms": 300}),
        (cut, 16000, 1, cut, {}),
    ]
    with quelt.Model(model):
        for samples, rate, channels, recording, settings in cases:
            if isinstance(recording, numpy.ndarray):
                decoded, expected = recording.astype(numpy.float32) / 32768, quelt.segments(recording, sample_rate=rate)
                probabilities = quelt.probabilities(recording, sample_rate=rate)
            else:
                decoded, _ = quelt.decode(recording)
                expected, probabilities = quelt.segments(recording, **settings), quelt.probabilities(recording)
            with quelt.Stream(model, sample_rate=rate, channels=channels, audio=True, probabilities=True,
                              **settings) as s:
                events = [e for at in range(0, len(samples), 4410) for e in s.feed(samples[at:at + 4410])]
                events += s.finish()
            segments = [e for e in events if isinstance(e, quelt.Segment)]
            assert segments == expected and all(isinstance(e, quelt.AudioSegment) for e in segments)
            for e in segments:
                assert numpy.array_equal(e.audio, decoded[e.t0_ms * 16:e.t1_ms * 16]), (e, len(decoded))
            if recording is cut:  # its last segment runs past its last sample, its audio to that sample
                assert segments[-1].t1_ms * 16 > len(decoded)
            windows = [e for e in events if isinstance(e, quelt.Probability)]
            assert [e.t_ms for e in windows] == list(range(0, 32 * len(windows), 32))
            assert numpy.array_equal([e.p for e in windows], probabilities)
    # Without asking, plain segments.
    with quelt.Stream(model) as s:
        plain = [e for e in s.feed(cut) + s.finish() if isinstance(e, quelt.Segment)]
    assert plain and all(type(e) is quelt.Segment and e.audio is None for e in plain)


# A child that follows a source and says what came, then how it ended.
FOLLOW = """
import json, sys, quelt
kwargs = json.loads(sys.argv[3])
source = sys.stdin.buffer if sys.argv[2] == "-" else sys.argv[2]
events = quelt.live(source, sys.argv[1], **kwargs)
print("ready", flush=True)
try:
    for e in events:
        print(json.dumps(e._asdict()), flush=True)
except KeyboardInterrupt:
    print("interrupted", flush=True)
except quelt.DecodeError as e:
    print("error", e.message, flush=True)
"""


class Follower:
    """The child, and its lines as they come, read on a thread of their own
    so that no wait for them is longer than asked."""

    def __init__(self, model, source, stdin=None, **kwargs):
        self.proc = subprocess.Popen([sys.executable, "-c", FOLLOW, model, str(source), json.dumps(kwargs)],
                                     stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.lines = queue.Queue()
        self.arrivals = []  # each line's time on the monotonic clock
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.arrivals.append(time.monotonic())
            self.lines.put(line.decode().rstrip("\n"))
        self.lines.put(None)

    def take(self, n, timeout=60):
        """The next n lines, fewer if the child ends or the time runs out."""
        out, end = [], time.monotonic() + timeout
        while len(out) < n:
            try:
                line = self.lines.get(timeout=max(0.0, end - time.monotonic()))
            except queue.Empty:
                break
            if line is None:
                break
            out.append(line)
        return out

    def interrupt(self):
        """SIGINT, and every line until the child ends."""
        self.proc.send_signal(signal.SIGINT)
        self.proc.wait(timeout=30)
        return self.take(10 ** 6, timeout=10)

    def errors(self):
        """What the child wrote on standard error, once it has ended."""
        self.proc.kill()
        self.proc.wait()
        return self.proc.stderr.read().decode(errors="replace")

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.proc.kill()
        self.proc.wait()


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_ctrl_c_ends_the_stream_as_its_end_would(run, model, speech, tmp_path):
    """On a FIFO that stays open, in the middle of a word: the last events
    still come, the open segment's included, then the KeyboardInterrupt. On
    a UDP port that nothing sends to, it ends at once."""
    wav = speech[0].read_bytes()
    spans = speech[1]
    pcm = wav[44:44 + (spans[2][0] + spans[2][1]) // 2 * 32]
    fifo = tmp_path / "fifo.wav"
    os.mkfifo(fifo)
    header = wav[:40] + b"\xff\xff\xff\xff"  # no length, as FFmpeg writes it to a pipe
    with Follower(model, fifo) as child, fifo_writer(fifo) as f:
        f.write(header + pcm)
        f.flush()
        lines = child.take(6)  # ready, the first two segments with their starts, the third start
        assert len(lines) == 6 and "start_ms" in lines[-1], (lines, child.errors())
        # Once every byte is read and has had time to be detected, the
        # interrupt ends the stream where its audio ends.
        while fcntl.ioctl(f.fileno(), termios.FIONREAD, b"\0\0\0\0") != b"\0\0\0\0":
            time.sleep(0.01)
        time.sleep(1)
        lines += child.interrupt()
        assert child.proc.returncode == 0, child.errors()
    ended, _ = as_events(run("--live", "--raw", "s16le:16000:1", stdin=pcm).stdout)
    assert lines[0] == "ready" and lines[-1] == "interrupted", lines
    assert [json.loads(line) for line in lines[1:-1]] == [e._asdict() for e in ended]
    assert isinstance(ended[-1], quelt.Segment) and ended[-1].t1_ms > spans[2][0]

    with Follower(model, f"udp://127.0.0.1:{free_udp_port()}") as child:
        assert child.take(1) == ["ready"]
        time.sleep(1)
        asked = time.monotonic()
        assert child.interrupt() == ["interrupted"] and child.proc.returncode == 0, child.errors()
        assert time.monotonic() - asked < 3


def test_an_idle_timeout_ends_a_silent_source_as_an_error(run, cli, model, speech):
    """After the events of what came, as quelt-segments --live
    --idle-timeout says it; without one the source is waited for."""
    part = speech[0].read_bytes()[:44 + 32 * 5000]
    read, write = os.pipe()
    sender = threading.Thread(target=os.write, args=(write, part))  # and nothing more, the pipe left open
    sender.start()
    started = time.monotonic()
    with os.fdopen(read, "rb") as pipe:
        events, error = followed(pipe, model, idle_timeout=1)
    waited = time.monotonic() - started
    sender.join()
    os.close(write)
    proc = subprocess.Popen([cli, "-m", model, "--live", "--idle-timeout", "1"], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE)
    proc.stdin.write(part)
    proc.stdin.flush()
    out = proc.stdout.read()
    proc.stdin.close()
    proc.wait(timeout=30)
    expected, message = as_events(out)
    assert (events, error) == (expected, message.replace("standard input", "the stream"))
    assert error.endswith("nothing came for 1 s") and events and 1 <= waited < 5
    url = f"udp://127.0.0.1:{free_udp_port()}"
    assert followed(url, model, idle_timeout=1) == as_events(run("--live", "--idle-timeout", "1", url).stdout)


# A start comes at most 250 + 30 ms and two 32 ms windows after its
# start_ms (quelt_core.h), at 16 kHz with the default settings.
START_BOUND_S = 0.280 + 0.064
SLACK_S = 0.100


def first_start_lateness(model, wav):
    """How long after the audio at its start_ms was written to standard
    input, in real time, the first start's line came."""
    with Follower(model, "-", stdin=subprocess.PIPE) as child:
        assert child.take(1) == ["ready"]
        sent = []  # the monotonic time and the bytes so far of each write
        chunk = 640  # 20 ms
        began = time.monotonic()
        child.proc.stdin.write(wav[:44])
        child.proc.stdin.flush()
        for at in range(44, len(wav), chunk):
            time.sleep(max(0.0, began + (at - 44) / 32000 - time.monotonic()))
            child.proc.stdin.write(wav[at:at + chunk])
            child.proc.stdin.flush()
            sent.append((time.monotonic(), at + chunk))
            if len(child.arrivals) > 1:  # after "ready"
                break
        line = child.take(1, timeout=5)
    assert line and "start_ms" in line[0], line
    needed = 44 + json.loads(line[0])["start_ms"] * 32
    when = next(t for t, total in sent if total >= needed)
    return child.arrivals[1] - when


def test_standard_input_is_read_as_it_comes_within_the_bound(model, speech):
    """sys.stdin.buffer is read from its descriptor, with no reading ahead:
    the first start comes within its bound of the audio, and a little more.
    The better of two runs, on a machine that others share."""
    wav = speech[0].read_bytes()[:44 + 32 * 3000]
    late = min(first_start_lateness(model, wav) for _ in range(2))
    print(f"the first start came {late * 1000:.0f} ms after its audio (bound {START_BOUND_S * 1000:.0f} ms)")
    assert late <= START_BOUND_S + SLACK_S
