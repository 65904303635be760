# SPDX-License-Identifier: MIT
"""quelt-serve with real clients: curl for HTTP, Python's websockets and
Node's own WebSocket for streams, quelt-segments as the oracle."""
import asyncio
import json
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import threading
import time
import wave
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable, List, Optional

import pytest
from websockets.exceptions import ConnectionClosed
from websockets.sync.client import connect

from conftest import _need

ROOT = Path(__file__).resolve().parents[2]

# name: (the query, quelt-segments' options)
SETTINGS = {
    "defaults": ("", []),
    "joined and padded": ("min_silence_ms=300&pad_ms=150", ["--min-silence", "300", "--pad", "150"]),
    "dropped and split": ("min_speech_ms=1500&pad_ms=80&max_speech_s=1.5",
                          ["--min-speech", "1500", "--pad", "80", "--max-speech", "1.5"]),
    "thresholds": ("threshold=0.6&neg_threshold=0.3", ["--threshold", "0.6", "--neg-threshold", "0.3"]),
}


@pytest.fixture(scope="session")
def serve_bin() -> str:
    path = os.environ.get("QUELT_SERVE", "quelt-serve")
    _need(path)
    return path


class Server:
    """quelt-serve on a free port of 127.0.0.1, for the length of a test or
    module; its standard error is kept."""

    def __init__(self, binary: str, model: str, workdir: Path, *args: str):
        workdir.mkdir(parents=True, exist_ok=True)
        self.port_file = workdir / "port"
        self.log_path = workdir / "serve.log"
        self.log = open(self.log_path, "wb")
        self.proc = subprocess.Popen(
            [binary, "-m", model, "--listen", "127.0.0.1:0", "--port-file", str(self.port_file), *args],
            stdout=subprocess.DEVNULL, stderr=self.log)
        deadline = time.monotonic() + 60
        while not self.port_file.exists():
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise AssertionError("quelt-serve did not start: " + self.stderr())
            time.sleep(0.02)
        self.port = int(self.port_file.read_text().split()[0])
        self.http = f"http://127.0.0.1:{self.port}"
        self.ws = f"ws://127.0.0.1:{self.port}"

    def stderr(self) -> str:
        if not self.log.closed:
            self.log.flush()
        return self.log_path.read_text(errors="replace")

    def metric(self, name: str) -> float:
        text = curl(self, "/metrics").body.decode()
        for line in text.splitlines():
            if line.startswith(name + " "):
                return float(line.split()[1])
        return 0.0

    def wait_metric(self, name: str, value: float, timeout: float = 15) -> None:
        deadline = time.monotonic() + timeout
        while self.metric(name) != value:
            assert time.monotonic() < deadline, f"{name} is {self.metric(name)}, not {value}"
            time.sleep(0.05)

    def wait_log(self, text: str, timeout: float = 15) -> str:
        """The log once it holds text: a line is written once its answer is sent."""
        deadline = time.monotonic() + timeout
        while text not in self.stderr():
            assert time.monotonic() < deadline, f"no {text!r} in the log: {self.stderr()}"
            time.sleep(0.02)
        return self.stderr()

    def stop(self, sig=signal.SIGTERM, timeout: float = 60) -> int:
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            status = self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise AssertionError("quelt-serve did not end: " + self.stderr())
        log = self.stderr()
        self.log.close()
        for report in ("AddressSanitizer", "LeakSanitizer", "ThreadSanitizer", "runtime error:"):
            assert report not in log, log
        return status


@pytest.fixture
def start(serve_bin, model, tmp_path):
    """Starts servers with more options; each is stopped after the test
    and must have ended cleanly (leaks fail under ASan)."""
    servers = []

    def go(*args, model_path=None):
        s = Server(serve_bin, model_path or model, tmp_path / f"server{len(servers)}", *args)
        servers.append(s)
        return s

    yield go
    for s in servers:
        status = s.stop()
        assert status == 0, s.stderr()


@pytest.fixture(scope="module")
def server(serve_bin, model, tmp_path_factory):
    s = Server(serve_bin, model, tmp_path_factory.mktemp("serve"))
    yield s
    assert s.stop() == 0, s.stderr()


@dataclass
class Reply:
    status: int
    headers: dict
    body: bytes


def curl(server_or_url, path: str, data: Optional[Path] = None, headers: List[str] = (), method: Optional[str] = None,
         timeout: float = 120) -> Reply:
    base = server_or_url.http if isinstance(server_or_url, Server) else server_or_url
    argv = ["curl", "-sS", "-D", "-", "--max-time", str(timeout)]
    if data is not None:
        argv += ["--data-binary", f"@{data}", "-H", "Content-Type: application/octet-stream"]
    if method:
        argv += ["-X", method]
    for h in headers:
        argv += ["-H", h]
    out = subprocess.run(argv + [base + path], capture_output=True, timeout=timeout + 10, check=True).stdout
    # curl prints each response's header, a 100 Continue's first.
    while True:
        head, _, rest = out.partition(b"\r\n\r\n")
        if not head.startswith(b"HTTP/1.1 100"):
            break
        out = rest
    lines = head.decode().split("\r\n")
    status = int(lines[0].split()[1])
    hdrs = {}
    for line in lines[1:]:
        k, _, v = line.partition(":")
        hdrs[k.strip().lower()] = v.strip()
    return Reply(status, hdrs, rest)


def cli_lines(run, files, options=()):
    proc = run("-f", "json", *options, *files)
    assert proc.returncode in (0, 1), proc.stderr
    return proc.stdout.decode().splitlines(keepends=True)


def segments_text(events) -> str:
    segs = [f'{{"t0_ms":{e["t0_ms"]},"t1_ms":{e["t1_ms"]}}}' for e in events if e["type"] == "segment"]
    return '{"segments":[' + ",".join(segs) + "]}\n"


def check_order(events) -> None:
    """Every start before its segment, at that segment's t0_ms; times go
    forward."""
    started = None
    last_t1 = -1
    for e in events:
        if e["type"] == "start":
            assert started is None
            started = e["start_ms"]
        elif e["type"] == "segment":
            assert started == e["t0_ms"], events
            assert e["t0_ms"] >= last_t1
            started, last_t1 = None, e["t1_ms"]
    assert started is None


def pcm_of(path: Path) -> bytes:
    with wave.open(str(path), "rb") as w:
        return w.readframes(w.getnframes())


def sizes(kind, total, seed=7):
    rng = random.Random(seed)
    i = 0
    while i < total:
        n = rng.randint(1, 5000) if kind == "random" else kind
        yield i, min(i + n, total)
        i += n


@dataclass
class StreamResult:
    events: list = field(default_factory=list)
    arrivals: list = field(default_factory=list)
    code: Optional[int] = None
    reason: str = ""


def stream(url: str, chunks, finish: bool = True, text_messages=(), read_timeout: float = 120,
           headers=None) -> StreamResult:
    """Sends the binary chunks (and any text messages, bytes among them sent
    as text as they are) on a stream, then {"type":"finish"}; reads every
    event until the close."""
    r = StreamResult()
    with connect(url, max_queue=None, max_size=None, open_timeout=30, close_timeout=30,
                 additional_headers=headers) as ws:
        def reader():
            try:
                while True:
                    m = ws.recv(timeout=read_timeout)
                    r.arrivals.append(time.monotonic())
                    r.events.append(json.loads(m))
            except ConnectionClosed as e:
                r.code = e.rcvd.code if e.rcvd else None
                r.reason = e.rcvd.reason if e.rcvd else ""
            except TimeoutError:
                r.reason = "timed out"
        t = threading.Thread(target=reader)
        t.start()
        try:
            for c in chunks:
                ws.send(c)
            for m in text_messages:
                ws.send(m, text=True)
            if finish:
                ws.send('{"type":"finish"}')
        except ConnectionClosed:
            pass
        t.join(read_timeout + 10)
        assert not t.is_alive()
    return r


# ---------------------------------------------------------------------------
# POST /v1/segments against the CLI


def test_post_gives_the_clis_document_on_the_format_table(server, run, jfk, speech, converted):
    files = [Path(jfk), speech[0], *converted.values()]
    for name, (query, options) in SETTINGS.items():
        expected = cli_lines(run, files, options)
        for f, line in zip(files, expected):
            r = curl(server, "/v1/segments" + ("?" + query if query else ""), data=f)
            assert (r.status, r.body.decode()) == (200, line), (name, f.name)
            assert r.headers["content-type"] == "application/json"


def test_probabilities_are_the_clis(server, run, jfk, converted):
    for f in [Path(jfk), converted["MP3"], converted["WebM"]]:
        probs = run("-f", "probs", f).stdout.decode()
        expected = probs[probs.index('"probabilities":'):].rstrip("\n")
        body = curl(server, "/v1/segments?probabilities=1", data=f).body.decode()
        segs = cli_lines(run, [f])[0].rstrip("\n")[:-1]
        assert body == segs + "," + expected + "\n", f.name


def test_a_recording_that_cannot_be_read_is_422_with_the_cores_message(server, run, speech, tmp_path):
    cut = tmp_path / "cut.wav"
    data = speech[0].read_bytes()
    cut.write_bytes(data[: len(data) // 2])
    junk = tmp_path / "junk.bin"
    junk.write_bytes(b"this is no recording at all" * 100)
    empty = tmp_path / "empty.wav"
    empty.write_bytes(b"")
    for f, words in [(cut, "truncated"), (junk, "cannot decode the recording"), (empty, "empty")]:
        r = curl(server, "/v1/segments", data=f)
        assert r.status == 422, f
        assert words in json.loads(r.body)["error"]
        cli = json.loads(cli_lines(run, [f])[0])["error"]
        assert cli.replace(str(f), "the recording") == json.loads(r.body)["error"]


# ---------------------------------------------------------------------------
# Streams against the POST answer


@pytest.fixture(scope="module")
def clip(speech, tmp_path_factory):
    """Six seconds of the speech fixture, for messages of a byte."""
    d = tmp_path_factory.mktemp("clip")
    out = d / "clip.wav"
    subprocess.run(["sox", speech[0], out, "trim", "0", "6"], check=True)
    return out


@pytest.mark.parametrize("size", [1, 333, 4096, "random"])
def test_raw_streams_cut_anywhere_give_the_post_answer(server, jfk, clip, size):
    for f in [clip] if size == 1 else [Path(jfk), clip]:
        pcm = pcm_of(f)
        r = stream(server.ws + "/v1/live?rate=16000&channels=1&encoding=s16le", (pcm[a:b] for a, b in sizes(size, len(pcm))))
        assert r.code == 1000, r.reason
        check_order(r.events)
        assert segments_text(r.events) == curl(server, "/v1/segments", data=f).body.decode(), (size, f.name)


@pytest.mark.parametrize("name", ["joined and padded", "dropped and split", "thresholds"])
def test_streams_at_other_rates_with_settings_give_the_post_answer(server, speech, tmp_path, name):
    query, _ = SETTINGS[name]
    wav, raw = tmp_path / "st48.wav", tmp_path / "st48.f32"
    subprocess.run(["sox", speech[0], "-r", "48000", "-c", "2", "-e", "floating-point", "-b", "32", wav], check=True)
    subprocess.run(["sox", wav, "-t", "raw", raw], check=True)
    data = raw.read_bytes()
    r = stream(server.ws + f"/v1/live?rate=48000&channels=2&encoding=f32le&{query}",
               (data[a:b] for a, b in sizes("random", len(data), seed=len(name))))
    assert r.code == 1000, r.reason
    check_order(r.events)
    assert segments_text(r.events) == curl(server, f"/v1/segments?{query}", data=wav).body.decode()


def test_probabilities_and_audio_on_a_stream(server, jfk, run):
    pcm = pcm_of(Path(jfk))
    r = stream(server.ws + "/v1/live?rate=16000&channels=1&probabilities=1&audio=1",
               (pcm[a:b] for a, b in sizes(640, len(pcm))))
    assert r.code == 1000
    probs = [e for e in r.events if e["type"] == "probability"]
    assert [p["t_ms"] for p in probs] == [32 * i for i in range(len(probs))]
    expected = json.loads(run("-f", "probs", jfk).stdout)["probabilities"]
    assert [p["p"] for p in probs] == expected
    import base64
    import struct
    samples = struct.unpack(f"<{len(pcm) // 2}h", pcm)
    for seg in (e for e in r.events if e["type"] == "segment"):
        audio = base64.b64decode(seg["audio"])
        got = struct.unpack(f"<{len(audio) // 4}f", audio)
        a, b = seg["t0_ms"] * 16, min(seg["t1_ms"] * 16, len(samples))
        assert len(got) == b - a
        assert all(abs(g - s / 32768.0) < 1e-6 for g, s in zip(got, samples[a:b]))


@pytest.mark.parametrize("size", ["333", "4096", "random"])
def test_nodes_websocket_client_gets_the_post_answer(server, jfk, size, tmp_path):
    if not shutil.which("node"):
        _need("node")
    raw = tmp_path / "jfk.s16"
    raw.write_bytes(pcm_of(Path(jfk)))
    proc = subprocess.run(["node", str(ROOT / "tests" / "serve" / "client.mjs"),
                           server.ws + "/v1/live?rate=16000&channels=1", str(raw), size],
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    lines = [json.loads(line) for line in proc.stdout.splitlines()]
    assert lines[-1]["close"] == 1000
    check_order(lines[:-1])
    assert segments_text(lines[:-1]) == curl(server, "/v1/segments", data=Path(jfk)).body.decode()


@pytest.mark.parametrize("name", ["WebM", "Opus", "MP3", "48 kHz stereo WAV"])
def test_container_streams_give_the_post_answer(server, converted, name):
    data = converted[name].read_bytes()
    r = stream(server.ws + "/v1/live?container=1", (data[a:b] for a, b in sizes("random", len(data), seed=3)))
    assert r.code == 1000, r.reason
    check_order(r.events)
    assert segments_text(r.events) == curl(server, "/v1/segments", data=converted[name]).body.decode()


def test_a_webm_stream_written_in_real_time_gives_events_while_it_plays(server, speech, tmp_path):
    """FFmpeg encodes as a browser's MediaRecorder does (WebM, Opus), at the
    pace of the audio; the relay passes on each part as it comes."""
    _need("ffmpeg")
    ff = subprocess.Popen(["ffmpeg", "-loglevel", "error", "-re", "-i", str(speech[0]), "-c:a", "libopus",
                           "-b:a", "32k", "-f", "webm", "pipe:1"], stdout=subprocess.PIPE)
    sent = bytearray()
    began = time.monotonic()

    def chunks():
        while True:
            part = os.read(ff.stdout.fileno(), 4096)
            if not part:
                return
            sent.extend(part)
            yield part

    r = stream(server.ws + "/v1/live?container=1", chunks())
    ended = time.monotonic()
    ff.wait(30)
    assert r.code == 1000, r.reason
    segs = [(e, t) for e, t in zip(r.events, r.arrivals) if e["type"] == "segment"]
    assert len(segs) == 3
    # The first utterance's segment comes seconds before the recording has played.
    assert segs[0][1] - began < segs[0][0]["t1_ms"] / 1000 + 1.5
    assert ended - segs[0][1] > 5
    path = tmp_path / "sent.webm"
    path.write_bytes(bytes(sent))
    assert segments_text(r.events) == curl(server, "/v1/segments", data=path).body.decode()


# ---------------------------------------------------------------------------
# Limits and bad input, each case against a server of its own options


def raw_socket(port: int) -> socket.socket:
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    return s


def closed_within(s: socket.socket, seconds: float) -> float:
    """How long the server takes to close the connection."""
    began = time.monotonic()
    s.settimeout(seconds)
    try:
        while s.recv(4096):
            pass
    except (ConnectionResetError, socket.timeout):
        pass
    return time.monotonic() - began


def post(data: bytes, query: str = "", headers=()):
    def probe(srv, tmp):
        f = tmp / "body.bin"
        f.write_bytes(data)
        r = curl(srv, "/v1/segments" + query, data=f, headers=headers)
        return r.status, json.loads(r.body).get("error", "") if r.body.startswith(b"{") else r.body.decode(), r.headers
    return probe


def request(path: str, method: Optional[str] = None, headers=()):
    def probe(srv, tmp):
        r = curl(srv, path, method=method, headers=headers)
        body = json.loads(r.body) if r.body.startswith(b"{") else {}
        return r.status, body.get("error", body.get("status", "")), r.headers
    return probe


def upgrade(query: str, headers=()):
    def probe(srv, tmp):
        r = curl(srv, "/v1/live" + query, headers=["Connection: Upgrade", "Upgrade: websocket",
                                                   "Sec-WebSocket-Version: 13",
                                                   "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==", *headers])
        return r.status, json.loads(r.body).get("error", "") if r.body.startswith(b"{") else "", r.headers
    return probe


def live(query: str, chunks=(), texts=(), finish=False, headers=None):
    def probe(srv, tmp):
        r = stream(srv.ws + "/v1/live" + query, chunks, finish=finish, text_messages=texts, read_timeout=30,
                   headers=headers)
        errors = [e["error"] for e in r.events if e["type"] == "error"]
        return r.code, r.reason + "".join(errors), {}
    return probe


def silent_header(srv, tmp):
    s = raw_socket(srv.port)
    took = closed_within(s, 10)
    return ("closed", took < 3), "", {}


def slowloris(srv, tmp):
    s = raw_socket(srv.port)
    began = time.monotonic()
    try:
        for ch in b"POST /v1/segments HTTP/1.1\r\nHost: x\r\nX-Slow: " + b"a" * 100:
            s.send(bytes([ch]))
            time.sleep(0.1)
    except (BrokenPipeError, ConnectionResetError):
        pass
    took = closed_within(s, 10) + (time.monotonic() - began)
    return ("closed", took < 4), "", {}


def silent_stream(srv, tmp):
    began = time.monotonic()
    r = stream(srv.ws + "/v1/live?rate=16000&channels=1", (), finish=False, read_timeout=10)
    return r.code, (r.reason, time.monotonic() - began < 4), {}


def second_stream(srv, tmp):
    with connect(srv.ws + "/v1/live?rate=16000&channels=1"):
        return upgrade("?rate=16000&channels=1")(srv, tmp)


def busy_queue(srv, tmp, ten_minutes):
    first = threading.Thread(target=curl, args=(srv, "/v1/segments"), kwargs={"data": ten_minutes})
    first.start()
    time.sleep(1)
    got = post(b"RIFF")(srv, tmp)
    ready = request("/readyz")(srv, tmp)
    first.join()
    return got[0], (got[1], ready[0], ready[1]), got[2]


def one_large_message(srv, tmp, ten_minutes):
    """A client that reads all it gets, sending 20 s at once: hundreds of
    probabilities come from one message."""
    pcm = pcm_of(ten_minutes)[:16000 * 2 * 20]
    r = stream(srv.ws + "/v1/live?rate=16000&channels=1&probabilities=1", [pcm])
    return r.code, (len([e for e in r.events if e.get("type") == "probability"]) == 625,), {}


def not_reading(srv, tmp, ten_minutes):
    """A client that sends ten minutes of audio and reads none of its events
    until its stream is dropped: "dropped" once the connection has ended,
    with 1008 if the client could still take the close (the server's last
    write may wait on the client for as long as the idle timeout)."""
    pcm = pcm_of(ten_minutes)
    with connect(srv.ws + "/v1/live?rate=16000&channels=1&audio=1&probabilities=1", max_queue=1,
                 open_timeout=30, close_timeout=30) as ws:
        ws.socket.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)

        def send():
            try:
                for a, b in sizes(64000, len(pcm)):
                    ws.send(pcm[a:b])
            except ConnectionClosed:
                pass
        t = threading.Thread(target=send)
        t.start()
        srv.wait_metric('quelt_streams_total{outcome="dropped"}', 1, timeout=60)
        outcome = None
        try:
            while True:
                ws.recv(timeout=30)
        except ConnectionClosed as e:
            outcome = "dropped" if e.rcvd is None or e.rcvd.code == 1008 else e.rcvd.code
        t.join(30)
    return outcome, "", {}


CASES = [
    # name, server options, probe, expected (status or close code, message part, headers)
    ("body over --max-body", ["--max-body", "1000"], post(b"x" * 5000), (413, "larger than 1000 bytes", {})),
    ("a bad setting", [], post(b"RIFF", "?threshold=2"), (400, "threshold", {})),
    ("a setting that is no number", [], post(b"RIFF", "?pad_ms=wide"), (400, "pad_ms", {})),
    ("the exit threshold above the threshold", [], post(b"RIFF", "?threshold=0.4&neg_threshold=0.6"),
     (400, "neg_threshold", {})),
    ("an unknown parameter", [], post(b"RIFF", "?pad=100"), (400, "unknown parameter pad", {})),
    ("a parameter twice", [], post(b"RIFF", "?pad_ms=1&pad_ms=2"), (400, "pad_ms is given twice", {})),
    ("a bad %-escape", [], post(b"RIFF", "?pad_ms=%zz"), (400, "%-escape", {})),
    ("an unknown path", [], request("/v2/segments"), (404, "no such endpoint", {})),
    ("a wrong method", [], request("/v1/segments", "PUT"), (405, "POST", {"allow": "POST"})),
    ("GET on the stream without an upgrade", [], request("/v1/live?rate=16000&channels=1"), (426, "WebSocket", {})),
    ("no token", "token", request("/healthz"), (401, "Bearer", {"www-authenticate": "Bearer"})),
    ("a wrong token", "token", request("/healthz", headers=["Authorization: Bearer wrong"]), (401, "Bearer", {})),
    ("the right token", "token", request("/healthz", headers=["Authorization: Bearer s3cret-t0ken"]), (200, "ok", {})),
    ("the right token on a stream", "token",
     live("?rate=16000&channels=1", finish=True, headers={"Authorization": "Bearer s3cret-t0ken"}), (1000, "", {})),
    ("no token on a stream", "token", upgrade("?rate=16000&channels=1"), (401, "Bearer", {})),
    ("a header that never comes", ["--idle-timeout", "1"], silent_header, (("closed", True), "", {})),
    ("a header a byte at a time", ["--idle-timeout", "1"], slowloris, (("closed", True), "", {})),
    ("a stream that sends nothing", ["--idle-timeout", "1"], silent_stream, (1008, ("nothing came for 1 s", True), {})),
    ("a message over --max-message", ["--max-message", "1000"], live("?rate=16000&channels=1", [b"\0" * 2000]),
     (1009, "", {})),
    ("streams over --max-streams", ["--max-streams", "1"], second_stream, (503, "1 streams are open", {"retry-after": "1"})),
    ("a rate the core refuses", [], upgrade("?rate=10&channels=1"), (400, "rate", {})),
    ("a rate that is no number", [], upgrade("?rate=fast&channels=1"), (400, "rate must be a whole number", {})),
    ("no rate", [], upgrade("?channels=1"), (400, "raw PCM needs rate and channels", {})),
    ("an unknown encoding", [], upgrade("?rate=16000&channels=1&encoding=u8"), (400, "encoding must be", {})),
    ("a container with a rate", [], upgrade("?container=1&rate=16000"), (400, "a container states its own", {})),
    ("a bad setting on a stream", [], upgrade("?rate=16000&channels=1&min_speech_ms=-5"), (400, "min_speech_ms", {})),
    ("text that is not UTF-8", [], live("?rate=16000&channels=1", texts=[b"\xff\xfe"]), (1007, "", {})),
    ("text that is not JSON", [], live("?rate=16000&channels=1", texts=["finish"]), (1007, "JSON object", {})),
    ("an unknown message type", [], live("?rate=16000&channels=1", texts=['{"type":"pause"}']),
     (1003, 'unknown message type "pause"', {})),
    ("a container that cannot be decoded", [], live("?container=1", [b"no recording here " * 4000], finish=True),
     (1007, "cannot decode the stream", {})),
    ("a full queue", ["--workers", "1", "--max-queue", "0"], busy_queue,
     (503, ("busy", 503, "the queue is full"), {"retry-after": "1"})),
    ("a client that reads none of its events", ["--max-pending-events", "4"], not_reading, ("dropped", "", {})),
    ("a reading client's large message", ["--max-pending-events", "4"], one_large_message, (1000, (True,), {})),
]


@pytest.fixture(scope="module")
def ten_minutes(speech, tmp_path_factory):
    out = tmp_path_factory.mktemp("ten") / "ten.wav"
    subprocess.run(["sox", *[speech[0]] * 50, out, "trim", "0", "600"], check=True)
    return out


@pytest.mark.parametrize("name, options, probe, expected", CASES, ids=[c[0] for c in CASES])
def test_limits_and_bad_input(start, tmp_path, name, options, probe, expected, ten_minutes):
    if options == "token":
        token = tmp_path / "token"
        token.write_text("s3cret-t0ken\n")
        options = ["--token-file", str(token)]
    srv = start(*options)
    args = (srv, tmp_path, ten_minutes) if probe in (busy_queue, not_reading, one_large_message) else (srv, tmp_path)
    status, message, headers = probe(*args)
    want_status, want_message, want_headers = expected
    assert status == want_status, (name, message, srv.stderr())
    if isinstance(want_message, tuple):
        assert len(message) == len(want_message)
        for got, want in zip(message, want_message):
            assert (want in got) if isinstance(want, str) else got == want, (name, message)
    else:
        assert want_message in message, (name, message)
    for k, v in want_headers.items():
        assert headers.get(k) == v, (name, headers)
    assert "s3cret" not in srv.stderr()
    srv.wait_metric("quelt_streams_open", 0)


# ---------------------------------------------------------------------------
# Lifecycle


def test_a_client_killed_mid_stream_leaves_no_stream_open(start, jfk, tmp_path):
    srv = start()
    script = tmp_path / "client.py"
    script.write_text(
        "import sys, time\n"
        "from websockets.sync.client import connect\n"
        "ws = connect(sys.argv[1])\n"
        "for i in range(0, 64000, 640): ws.send(bytes(640))\n"
        "print('sent', flush=True)\n"
        "time.sleep(60)\n")
    for sig in (signal.SIGKILL, signal.SIGTERM):
        proc = subprocess.Popen(["python3", str(script), srv.ws + "/v1/live?rate=16000&channels=1"],
                                stdout=subprocess.PIPE)
        assert proc.stdout.readline() == b"sent\n"
        srv.wait_metric("quelt_streams_open", 1)
        proc.send_signal(sig)
        proc.wait(10)
        srv.wait_metric("quelt_streams_open", 0)
    assert srv.metric('quelt_streams_total{outcome="client_closed"}') == 2


def test_sigterm_gives_50_open_streams_their_last_events_and_1001(start, jfk):
    srv = start("--drain-timeout", "20")
    pcm = pcm_of(Path(jfk))[: 16000 * 2 * 3]  # three seconds: the first segment ends within them

    async def one(i, sent_all):
        import websockets
        events = []
        async with websockets.connect(srv.ws + "/v1/live?rate=16000&channels=1", max_queue=None) as ws:
            for a, b in sizes(640 + i, len(pcm)):
                await ws.send(pcm[a:b])
            sent_all.release()
            try:
                async for m in ws:
                    events.append(json.loads(m))
            except websockets.ConnectionClosed:
                pass
            return events, ws.close_code

    async def main():
        sent_all = asyncio.Semaphore(0)
        tasks = [asyncio.create_task(one(i, sent_all)) for i in range(50)]
        for _ in range(50):
            await asyncio.wait_for(sent_all.acquire(), 60)
        await asyncio.sleep(0.5)
        srv.proc.send_signal(signal.SIGTERM)
        return await asyncio.wait_for(asyncio.gather(*tasks), 60)

    results = asyncio.run(main())
    clip = Path(srv.port_file.parent / "three.wav")
    with wave.open(str(clip), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(16000)
        w.writeframes(pcm)
    assert srv.proc.wait(30) == 0, srv.stderr()
    expected = None
    for events, code in results:
        assert code == 1001
        check_order(events)
        expected = expected or segments_text(events)
        assert segments_text(events) == expected
    assert expected.startswith('{"segments":[{"t0_ms":320,"t1_ms":2270}')


def test_the_drain_timeout_cuts_a_request_short(serve_bin, model, tmp_path, ten_minutes):
    srv = Server(serve_bin, model, tmp_path, "--workers", "1", "--drain-timeout", "0.5")
    client = subprocess.Popen(["curl", "-sS", "--data-binary", f"@{ten_minutes}", srv.http + "/v1/segments"],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    srv.wait_metric("quelt_queue_length", 0)
    time.sleep(0.5)  # the recording is on the detection thread now
    began = time.monotonic()
    srv.proc.send_signal(signal.SIGTERM)
    assert srv.proc.wait(30) == 1, srv.stderr()
    assert time.monotonic() - began < 5
    assert "the drain timeout passed" in srv.stderr()  # the process has ended
    assert client.wait(30) != 0  # its connection was closed without an answer
    srv.log.close()


def test_sighup_reloads_the_model_and_streams_keep_theirs(start, run, cli, model, jfk, tmp_path):
    v5 = Path(model).with_name("ggml-silero-v5.1.2.bin")
    _need(str(v5))
    path = tmp_path / "model.bin"
    shutil.copy(model, path)
    srv = start(model_path=str(path))
    jfk_path = Path(jfk)
    pcm = pcm_of(jfk_path)
    v6_answer = curl(srv, "/v1/segments", data=jfk_path).body.decode()
    v5_answer = subprocess.run([cli, "-m", str(v5), jfk], capture_output=True, check=True).stdout.decode()
    assert v5_answer != v6_answer  # else the test shows nothing

    with connect(srv.ws + "/v1/live?rate=16000&channels=1", max_queue=None) as ws:
        ws.send(pcm[: len(pcm) // 2])
        shutil.copy(v5, path)
        srv.proc.send_signal(signal.SIGHUP)
        srv.wait_metric('quelt_model_reloads_total{outcome="loaded"}', 1)
        assert curl(srv, "/v1/segments", data=jfk_path).body.decode() == v5_answer
        ws.send(pcm[len(pcm) // 2:])
        ws.send('{"type":"finish"}')
        events = []
        try:
            while True:
                events.append(json.loads(ws.recv(timeout=30)))
        except ConnectionClosed:
            pass
    assert segments_text(events) == v6_answer  # the stream kept the model it began with

    path.write_bytes(b"not a model")
    srv.proc.send_signal(signal.SIGHUP)
    srv.wait_metric('quelt_model_reloads_total{outcome="failed"}', 1)
    srv.wait_log("reloading the model failed")
    assert curl(srv, "/v1/segments", data=jfk_path).body.decode() == v5_answer
    assert curl(srv, "/readyz").status == 200


def test_health_readiness_metrics_and_quiet_logs(start, jfk):
    srv = start()
    assert (curl(srv, "/healthz").status, curl(srv, "/readyz").status) == (200, 200)
    curl(srv, "/v1/segments", data=Path(jfk))
    text = curl(srv, "/metrics").body.decode()
    for name in ["quelt_requests_total{code=\"200\"}", "quelt_streams_open 0", "quelt_audio_seconds_total 11",
                 "quelt_queue_length 0", "quelt_event_latency_seconds_bucket", "quelt_request_duration_seconds_count"]:
        assert name in text, name
    curl(srv, "/nowhere")
    assert "/v1/segments 200" not in srv.wait_log("/nowhere 404")  # quiet on success
    verbose = start("-v")
    curl(verbose, "/v1/segments", data=Path(jfk))
    verbose.wait_log("POST /v1/segments 200")


def test_ipv6_and_several_listeners(serve_bin, model, tmp_path, jfk):
    try:
        socket.socket(socket.AF_INET6).bind(("::1", 0))
    except OSError:
        pytest.skip("no IPv6 loopback here")
    srv = Server(serve_bin, model, tmp_path, "--listen", "[::1]:0")
    try:
        ports = srv.port_file.read_text().split()
        assert len(ports) == 2
        r = curl(f"http://[::1]:{ports[1]}", "/v1/segments", data=Path(jfk))
        assert r.status == 200
    finally:
        assert srv.stop() == 0


@pytest.mark.parametrize("args, message", [
    (["--listen", "localhost:80"], "not an IPv4 address"),
    (["--listen", "127.0.0.1:99999"], "the port must be"),
    (["--max-body", "0"], "--max-body must be"),
    (["--idle-timeout", "-1"], "--idle-timeout must be"),
    (["--threads"], "needs a value"),
    (["--bogus"], "unknown option --bogus"),
    (["talk.wav"], "a recording is sent, not named"),
])
def test_usage_errors(serve_bin, model, args, message):
    proc = subprocess.run([serve_bin, "-m", model, *args], capture_output=True, timeout=30)
    assert proc.returncode == 2
    assert message in proc.stderr.decode()


def test_help_and_manual(serve_bin):
    usage = subprocess.run([serve_bin, "--help"], capture_output=True, text=True, timeout=30).stdout
    manual = ROOT / "doc" / "quelt-serve.1"
    page = manual.read_text().replace("\\-", "-")
    for option in sorted(set(re.findall(r"(--[a-z-]+)", usage))):
        assert option in page, option
    if shutil.which("groff"):
        check = subprocess.run(["groff", "-man", "-ww", "-z", manual], capture_output=True)
        assert check.returncode == 0 and not check.stderr, check.stderr


def test_a_model_that_fails_to_load_stops_it(serve_bin, tmp_path):
    bad = tmp_path / "bad.bin"
    bad.write_bytes(b"nope")
    proc = subprocess.run([serve_bin, "-m", str(bad), "--listen", "127.0.0.1:0"], capture_output=True, timeout=30)
    assert proc.returncode == 2
    assert "failed to load VAD model" in proc.stderr.decode()
    proc = subprocess.run([serve_bin, "--help"], capture_output=True, timeout=30)
    assert proc.returncode == 0 and b"POST /v1/segments" in proc.stdout
