# SPDX-License-Identifier: MIT
"""quelt-segments --live: a stream's events as they become certain, equal
to the whole file's answer, from files, pipes and the network."""
import json
import os
import signal
import socket
import subprocess
import threading
import time

import pytest

from conftest import sanitized

SETTINGS = [[], ["--min-silence", "300", "--pad", "150"], ["--min-speech", "1500", "--pad", "80", "--max-speech", "1.5"]]


def lines(text):
    return [json.loads(line) for line in text.decode().splitlines()]


def check_events(events):
    """Each segment follows exactly one start at its t0; returns the segments."""
    segments, start = [], None
    for e in events:
        if "start_ms" in e:
            assert start is None, events
            start = e["start_ms"]
        else:
            assert start == e["t0_ms"], events
            segments.append((e["t0_ms"], e["t1_ms"]))
            start = None
    assert start is None, events
    return segments


def whole(run, path, settings):
    proc = run("-f", "jsonl", *settings, path)
    assert proc.returncode == 0, proc.stderr
    doc = lines(proc.stdout)[0]
    return [(s["t0_ms"], s["t1_ms"]) for s in doc["segments"]]


@pytest.mark.parametrize("settings", SETTINGS, ids=["defaults", "joined and padded", "dropped and split"])
def test_live_on_a_file_gives_the_whole_files_segments(run, jfk, speech, converted, settings):
    for name, path in [("jfk", jfk), ("speech", speech[0]), *converted.items()]:
        proc = run("--live", *settings, path)
        assert (proc.returncode, proc.stderr) == (0, b""), name
        events = lines(proc.stdout)
        assert {e["file"] for e in events} == {os.fsdecode(path)}, name
        assert check_events(events) == whole(run, path, settings), name


def test_pipes_and_raw_pcm_give_the_files_events(run, speech):
    path = speech[0]
    expected = run("--live", "--pad", "100", path).stdout.replace(os.fsencode(json.dumps(str(path))), b'"standard input"')
    with open(path, "rb") as f:
        assert run("--live", "--pad", "100", stdin=f).stdout == expected
    pcm = path.read_bytes()[44:]
    proc = run("--live", "--pad", "100", "--raw", "s16le:16000:1", "-", stdin=pcm)
    assert (proc.returncode, proc.stdout) == (0, expected)
    # The same audio at 48 kHz in stereo, as headerless floats: about the same speech.
    stereo = subprocess.run(["sox", path, "-t", "f32", "-r", "48000", "-c", "2", "-"], capture_output=True, check=True).stdout
    proc = run("--live", "--raw", "f32le:48000:2", stdin=stereo)
    assert proc.returncode == 0 and len(check_events(lines(proc.stdout))) == 3


def test_a_container_through_a_pipe_gives_the_files_events(run, converted):
    """Streams are probed no more than their format needs, and what was
    read while probing still counts."""
    streamable = ["48 kHz stereo WAV", "24-bit WAV", "u-law WAV", "IMA ADPCM WAV", "extensible WAV", "FLAC", "MP3",
                  "Ogg Vorbis", "Opus", "WebM"]
    for name in streamable:
        path = converted[name]
        expected = run("--live", path).stdout.replace(os.fsencode(json.dumps(str(path))), b'"standard input"')
        with open(path, "rb") as f:
            proc = run("--live", stdin=f)
        assert (proc.returncode, proc.stdout) == (0, expected), name


@pytest.mark.parametrize("args, stdin, status, message", [
    (["/nonexistent.wav"], None, 1, "cannot open /nonexistent.wav: No such file or directory"),
    (["-"], b"not audio at all" * 100, 1, "cannot decode standard input: cannot open it"),
    (["-"], b"", 1, "cannot decode standard input: cannot open it"),
    (["--raw", "s16le:16000:1", "-"], b"", 1, "cannot decode standard input: no audio in it"),
    (["--raw", "s16le:16000:1", "-"], b"\1", 1, "cannot decode standard input: no audio in it"),
])
def test_a_stream_that_cannot_be_read_is_an_error_line(run, args, stdin, status, message):
    proc = run("--live", *args, stdin=stdin)
    assert proc.returncode == status, proc.stderr
    last = lines(proc.stdout)[-1]
    assert last["error"].startswith(message), last


@pytest.mark.parametrize("args, message", [
    (["a.wav", "b.wav"], "--live takes one SOURCE"),
    (["-f", "csv"], "--live writes JSONL lines"),
    (["-o", "out.jsonl"], "--live writes its lines to standard output"),
    (["--raw", "s16le:16000"], "--raw takes FORMAT:RATE:CHANNELS"),
    (["--raw", "s17le:16000:1"], "--raw takes FORMAT:RATE:CHANNELS"),
    (["--raw", "s16le:16000:1", "x.wav"], "--raw is for standard input and URLs"),
    (["--strict"], "no -o or --strict with it"),
    (["-j", "2"], "--live is one stream on one engine thread: no -j, --threads or --progress"),
    (["--threads", "2"], "--live is one stream on one engine thread"),
    (["--progress"], "--live is one stream on one engine thread"),
    (["--idle-timeout", "0"], "--idle-timeout takes seconds above 0"),
])
def test_live_usage_errors(run, args, message):
    proc = run("--live", *args)
    assert proc.returncode == 2 and message in proc.stderr.decode(), proc.stderr


def test_a_model_that_fails_to_load_stops_it(run, tmp_path):
    bad = tmp_path / "bad.bin"
    bad.write_bytes(b"x" * 1000)
    proc = run("--live", "-m", bad, stdin=b"")
    assert proc.returncode == 2 and b"failed to load VAD model" in proc.stderr


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM], ids=["SIGINT", "SIGTERM"])
def test_a_signal_ends_the_stream_as_its_end_would(cli, model, speech, sig):
    """The pipe stays open; SIGINT, or SIGTERM as a service manager sends
    it, gives the last events, as an end of input."""
    pcm = speech[0].read_bytes()[44:]
    p = subprocess.Popen([cli, "-m", model, "--live", "--raw", "s16le:16000:1"], stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    p.stdin.write(pcm)
    p.stdin.flush()
    time.sleep(3)
    p.send_signal(sig)
    out, err = p.communicate(timeout=60)
    assert (p.returncode, err) == (0, b"")
    ended = subprocess.run([cli, "-m", model, "--live", "--raw", "s16le:16000:1"], input=pcm, capture_output=True)
    assert out == ended.stdout


# How a stream ends, whatever its source: a clean end of input is success;
# a broken or cut one is an error line after the events that it could still
# settle, so that every start that was announced gets its segment.
def serve_once(handler):
    """A TCP server on a free port that runs handler(conn) for one client."""
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(1)

    def run():
        conn, _ = server.accept()
        try:
            handler(conn)
        finally:
            conn.close()
            server.close()

    threading.Thread(target=run, daemon=True).start()
    return server.getsockname()[1]


def reset(conn):
    """Ends a connection with a reset, as a crashed sender does, once what
    was sent has been read."""
    time.sleep(1)
    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\1\0\0\0\0\0\0\0")


def ends_of(run, speech, tmp_path):
    wav = speech[0].read_bytes()
    pcm = wav[44:]
    half = wav[: 44 + len(pcm) // 2]  # its header still states the whole
    cases = {}

    def tcp_then(after):
        def handler(conn):
            conn.sendall(pcm[: len(pcm) // 2])
            after(conn)
        return f"tcp://127.0.0.1:{serve_once(handler)}"

    def http(conn):
        conn.recv(65536)
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: audio/wav\r\n\r\n" + wav)  # no length: it ends as it closes

    cases["a TCP stream that closes"] = (["--raw", "s16le:16000:1", tcp_then(lambda c: None)], None, 0, None)
    cases["a TCP stream that is reset"] = (["--raw", "s16le:16000:1", tcp_then(reset)], None, 1, "cannot read it")
    cases["an HTTP stream of no stated length"] = ([f"http://127.0.0.1:{serve_once(http)}/talk.wav"], None, 0, None)
    cases["a WAV cut short on standard input"] = (["-"], half, 1, "truncated")
    # sox, writing to a pipe, cannot seek back to its header's sizes.
    piped = subprocess.run(["sox", speech[0], "-t", "wav", "-"], capture_output=True, check=True).stdout
    cases["a WAV whose writer could not seek back"] = (["-"], piped, 0, None)
    cases["a stream that goes quiet"] = (["--idle-timeout", "1", "--raw", "s16le:16000:1",
                                          tcp_then(lambda c: time.sleep(3))], None, 1, "nothing came for 1 s")
    return cases


@pytest.mark.parametrize("how", ["a TCP stream that closes", "a TCP stream that is reset",
                                 "an HTTP stream of no stated length", "a WAV cut short on standard input",
                                 "a WAV whose writer could not seek back", "a stream that goes quiet"])
def test_how_a_stream_ends(run, speech, tmp_path, how):
    args, stdin, status, error = ends_of(run, speech, tmp_path)[how]
    proc = run("--live", *args, stdin=stdin)
    assert proc.returncode == status, (how, proc.stderr)
    events = lines(proc.stdout)
    if error:
        assert error in events[-1]["error"], (how, events[-1])
        events = events[:-1]
    assert all("error" not in e for e in events), how
    assert len(check_events(events)) >= 1, (how, events)  # every announced start has its segment


# Latency: a 2-minute recording sent in real time, and how long after its
# end (in stream time) each segment's line comes, on the wall clock.
BOUND_MS = 232  # the events' bound with the default settings, before the pushes' own size
SLACK_MS = 150


@pytest.fixture(scope="module")
def two_minutes(speech, tmp_path_factory):
    path = tmp_path_factory.mktemp("latency") / "two-minutes.wav"
    subprocess.run(["sox", *[speech[0]] * 9, path, "trim", "0", "120"], check=True)
    return path


START_BOUND_MS = 30 + 250 + 64  # a start's bound with the default settings


def lateness(sent, arrivals, header=0, per_ms=32, key="t1_ms"):
    """For each line with key: how long after the audio at that time reached
    the program (sent: the wall time and bytes so far of each relayed
    chunk; header: the bytes before the audio; per_ms: its bytes a ms) the
    line came, in ms."""
    late = []
    for at, e in arrivals:
        if key in e:
            needed = header + e[key] * per_ms
            when = next((t for t, total in sent if total >= needed), sent[-1][0])
            late.append((at - when) * 1000)
    return late


def read_lines(stream, arrivals):
    for line in stream:
        arrivals.append((time.monotonic(), json.loads(line)))


# How each pipe is fed: FFmpeg's output, quelt-segments' options, the bytes
# before the audio, and the audio's bytes a ms.
PIPES = {
    "raw pipe": (["-f", "s16le", "-ar", "16000", "-ac", "1"], ["--raw", "s16le:16000:1"], 0, 32),
    "WAV pipe": (["-f", "wav", "-ar", "16000", "-ac", "1"], [], 44, 32),
    "48 kHz stereo WAV pipe": (["-f", "wav", "-ar", "48000", "-ac", "2"], [], 44, 192),
}


def feed_pipe(cli, model, path, result, how):
    out, args, header, per_ms = PIPES[how]
    sender = subprocess.Popen(["ffmpeg", "-loglevel", "error", "-re", "-readrate_initial_burst", "0", "-i", path,
                               *out, "-flags", "+bitexact", "-fflags", "+bitexact", "-flush_packets", "1", "-"],
                              stdout=subprocess.PIPE)
    live = subprocess.Popen([cli, "-m", model, "--live", *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    arrivals, sent = [], []
    reader = threading.Thread(target=read_lines, args=(live.stdout, arrivals))
    reader.start()
    # The test relays the bytes, so that it knows when each arrived.
    while chunk := sender.stdout.read1(65536):
        live.stdin.write(chunk)
        live.stdin.flush()
        sent.append((time.monotonic(), (sent[-1][1] if sent else 0) + len(chunk)))
    live.stdin.close()
    reader.join()
    result[how] = (live.wait(), lateness(sent, arrivals, header, per_ms),
                   lateness(sent, arrivals, header, per_ms, key="start_ms"))
    sender.wait()


def feed_udp(cli, model, path, result):
    relay, listen = socket.socket(socket.AF_INET, socket.SOCK_DGRAM), socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    relay.bind(("127.0.0.1", 0))
    listen.bind(("127.0.0.1", 0))
    target = listen.getsockname()[1]
    listen.close()  # quelt-segments takes the port
    live = subprocess.Popen([cli, "-m", model, "--live", "--raw", "s16le:16000:1", f"udp://127.0.0.1:{target}"],
                            stdout=subprocess.PIPE)
    arrivals, sent = [], []
    reader = threading.Thread(target=read_lines, args=(live.stdout, arrivals))
    reader.start()
    time.sleep(1)  # until it listens
    sender = subprocess.Popen(["ffmpeg", "-loglevel", "error", "-re", "-readrate_initial_burst", "0", "-i", path,
                               "-f", "s16le", "-ar", "16000", "-ac", "1",
                               f"udp://127.0.0.1:{relay.getsockname()[1]}?pkt_size=640"])
    out = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    relay.settimeout(3)
    try:
        while True:
            packet = relay.recv(65536)
            out.sendto(packet, ("127.0.0.1", target))
            sent.append((time.monotonic(), (sent[-1][1] if sent else 0) + len(packet)))
    except socket.timeout:
        pass
    sender.wait()
    ended = time.monotonic()
    live.send_signal(signal.SIGINT)  # a UDP stream has no end of its own
    reader.join()
    timely = [(at, e) for at, e in arrivals if at < ended]
    result["udp"] = (live.wait(), lateness(sent, timely), lateness(sent, timely, key="start_ms"))


def test_lines_come_within_the_bound_over_a_pipe_and_udp(cli, model, two_minutes):
    """Raw PCM, WAV at 16 kHz and at 48 kHz in stereo over pipes, and raw
    PCM over UDP, all at once: every line within its bound, the first start
    as well as the rest (a container's probing holds nothing back)."""
    if sanitized(cli):
        pytest.skip("wall-clock times mean nothing under a sanitizer")
    result = {}
    threads = [threading.Thread(target=feed_pipe, args=(cli, model, two_minutes, result, how)) for how in PIPES]
    threads.append(threading.Thread(target=feed_udp, args=(cli, model, two_minutes, result)))
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for how, (status, late, starts) in result.items():
        assert status == 0, how
        assert len(late) >= 20 and len(starts) >= len(late), how
        # The pushes here are FFmpeg's packets of 64 ms at most, or 20 ms
        # datagrams; at 48 kHz the resampler holds up to 37 ms back.
        print(f"{how}: {len(late)} segments, lateness ms: max {max(late):.0f}, mean {sum(late) / len(late):.0f}; "
              f"starts: first {starts[0]:.0f}, max {max(starts):.0f}")
        assert max(late) <= BOUND_MS + 64 + 37 + SLACK_MS, (how, late)
        assert max(starts) <= START_BOUND_MS + 64 + 37 + SLACK_MS, (how, starts)
