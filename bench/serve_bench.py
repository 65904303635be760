# SPDX-License-Identifier: MIT
"""quelt-serve's figures: real-time streams (each event's lateness against
the live rule's bound, streams dropped, memory and CPU a stream against
the core alone), and 32 two-minute MP3 files posted at once against
quelt-segments on the same files. Figures are printed, not checked.

usage: serve_bench.py SERVE CLI LIBQUELT_CORE MODEL WAV [STREAMS] [SECONDS]
"""
import asyncio
import ctypes
import json
import multiprocessing
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request
import wave
from pathlib import Path
from typing import List

MESSAGE_MS = 20
START_BOUND_MS = 280 + 64    # the rule's bounds at the default settings (quelt_live.h)
SEGMENT_BOUND_MS = 200 + 32
CLIENT_PROCESSES = 10


def rss_kb(pid: int) -> int:
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def cpu_s(pid: int) -> float:
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def speech_pcm(wav_path: str, seconds: float) -> bytes:
    """The sample recording and a second of silence, over and over."""
    with wave.open(wav_path, "rb") as w:
        voice = w.readframes(w.getnframes())
    one = voice + b"\0\0" * 16000
    need = int(seconds * 16000) * 2
    return (one * (need // len(one) + 1))[:need]


class Serve:
    def __init__(self, binary: str, model: str, work: Path, *args: str):
        self.port_file = work / "port"
        self.proc = subprocess.Popen([binary, "-m", model, "--listen", "127.0.0.1:0", "--port-file",
                                      str(self.port_file), *args], stderr=open(work / "serve.log", "wb"))
        deadline = time.monotonic() + 60
        while not self.port_file.exists():
            if self.proc.poll() is not None or time.monotonic() > deadline:
                sys.exit("serve_bench: quelt-serve did not start: " + (work / "serve.log").read_text())
            time.sleep(0.02)
        self.port = int(self.port_file.read_text().split()[0])

    def stop(self) -> None:
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(60)


# ---------------------------------------------------------------------------
# Real-time streams


async def one_stream(url: str, pcm: bytes, start_at: float) -> dict:
    import websockets
    step = 16000 * 2 * MESSAGE_MS // 1000
    late: List[float] = []
    code = None
    await asyncio.sleep(max(0.0, start_at - time.monotonic()))
    try:
        async with websockets.connect(url, max_queue=None, open_timeout=60, close_timeout=30) as ws:
            began = time.monotonic()

            async def reader():
                async for m in ws:
                    now = time.monotonic()
                    e = json.loads(m)
                    if e["type"] == "start":
                        late.append(now - began - (e["start_ms"] + START_BOUND_MS) / 1000)
                    elif e["type"] == "segment":
                        late.append(now - began - (e["t1_ms"] + SEGMENT_BOUND_MS) / 1000)

            task = asyncio.create_task(reader())
            for i, at in enumerate(range(0, len(pcm), step)):
                # Each message leaves when its audio has been "recorded".
                await asyncio.sleep(max(0.0, began + (i + 1) * MESSAGE_MS / 1000 - time.monotonic()))
                await ws.send(pcm[at:at + step])
            await ws.send('{"type":"finish"}')
            await asyncio.wait_for(task, 60)
            code = ws.close_code
    except Exception as e:  # a stream that fails is counted, not fatal
        return {"late": late, "code": None, "error": repr(e)}
    return {"late": late, "code": code, "error": ""}


def client_process(url: str, pcm: bytes, starts: List[float], out) -> None:
    async def main():
        return await asyncio.gather(*(one_stream(url, pcm, s) for s in starts))
    out.send(asyncio.run(main()))
    out.close()


def core_cpu_per_stream_second(core_lib: str, model: str, pcm: bytes, n: int) -> float:
    """The core alone, as one process would serve the same streams: n
    streams fed the same 20 ms pushes in turn on one thread (their engine
    contexts compete for the caches as the server's do); CPU time per
    stream and second of audio."""
    lib = ctypes.CDLL(core_lib)
    lib.quelt_core_model_open.restype = ctypes.c_void_p
    lib.quelt_core_model_open.argtypes = [ctypes.c_char_p]
    lib.quelt_core_stream_open.restype = ctypes.c_void_p
    lib.quelt_core_stream_open.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int, ctypes.c_void_p]
    lib.quelt_core_stream_push.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t, ctypes.c_int,
                                           ctypes.c_void_p, ctypes.c_int]
    lib.quelt_core_stream_finish.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int]
    lib.quelt_core_stream_close.argtypes = [ctypes.c_void_p]
    lib.quelt_core_model_close.argtypes = [ctypes.c_void_p]
    m = lib.quelt_core_model_open(model.encode())
    streams = [lib.quelt_core_stream_open(m, 16000, 1, None) for _ in range(n)]
    events = ctypes.create_string_buffer(40 * 128)
    step = 16000 * 2 * MESSAGE_MS // 1000
    chunks = [pcm[i:i + step] for i in range(0, len(pcm), step)]
    t0 = time.thread_time()
    for c in chunks:
        for s in streams:
            lib.quelt_core_stream_push(s, c, len(c), 1, events, 128)
    for s in streams:
        lib.quelt_core_stream_finish(s, events, 128)
    spent = time.thread_time() - t0
    for s in streams:
        lib.quelt_core_stream_close(s)
    lib.quelt_core_model_close(m)
    return spent / (n * len(pcm) / 32000)


def streams_bench(serve: str, core_lib: str, model: str, wav: str, work: Path, n: int, seconds: float) -> None:
    pcm = speech_pcm(wav, seconds)
    srv = Serve(serve, model, work, "--max-streams", str(n + 10))
    try:
        idle_kb = rss_kb(srv.proc.pid)
        cpu0 = cpu_s(srv.proc.pid)
        url = f"ws://127.0.0.1:{srv.port}/v1/live?rate=16000&channels=1"
        stagger = 10.0
        t0 = time.monotonic() + 2
        starts = [t0 + stagger * i / n for i in range(n)]
        pipes, procs = [], []
        for k in range(CLIENT_PROCESSES):
            mine = starts[k::CLIENT_PROCESSES]
            a, b = multiprocessing.Pipe(duplex=False)
            p = multiprocessing.Process(target=client_process, args=(url, pcm, mine, b))
            p.start()
            pipes.append(a)
            procs.append(p)
        # Memory while every stream is open: after the last start, before the first end.
        time.sleep(max(0.0, t0 + stagger + min(5.0, seconds / 3) - time.monotonic()))
        peak_kb = rss_kb(srv.proc.pid)
        results = []
        for a in pipes:
            results += a.recv()
        for p in procs:
            p.join(120)
        cpu = cpu_s(srv.proc.pid) - cpu0
    finally:
        srv.stop()
    late = sorted(x for r in results for x in r["late"])
    dropped = sum(1 for r in results if r["code"] != 1000)
    alone = core_cpu_per_stream_second(core_lib, model, pcm[: 32000 * 10], n)
    per_stream = cpu / (n * seconds)

    def q(p):
        return late[min(len(late) - 1, int(p * len(late)))] * 1000 if late else float("nan")

    print(f"{n} real-time streams of {seconds:.0f} s (20 ms messages, starts over 10 s), {len(late)} events:")
    print(f"  lateness past the rule's bound: p50 {q(0.5):+.1f} ms, p99 {q(0.99):+.1f} ms, max {q(1.0) if late else 0:+.1f} ms"
          f" (target: p99 within +50 ms)")
    print(f"  streams dropped: {dropped} of {n}"
          + ("" if not dropped else " (" + "; ".join(sorted({r['error'] or str(r['code']) for r in results
                                                             if r['code'] != 1000}))[:300] + ")"))
    print(f"  memory a stream: {(peak_kb - idle_kb) / 1024 / n:.2f} MB (target: at most 3.5 MB)")
    print(f"  CPU a stream: {per_stream * 100:.2f} % of a core against the core alone's {alone * 100:.2f} % "
          f"(as many streams on one thread): "
          f"{per_stream / alone:.2f}x (target: within 1.3x)")


# ---------------------------------------------------------------------------
# 32 two-minute MP3 files at once


def post(port: int, data: bytes, out: list, i: int) -> None:
    req = urllib.request.Request(f"http://127.0.0.1:{port}/v1/segments", data=data, method="POST")
    with urllib.request.urlopen(req, timeout=600) as r:
        out[i] = r.read()


def batch_bench(serve: str, cli: str, model: str, wav: str, work: Path) -> None:
    two = work / "two.wav"
    subprocess.run(["sox", *[wav] * 12, "-r", "44100", "-c", "2", two, "trim", "0", "120"], check=True)
    files = []
    for i in range(32):
        f = work / f"talk{i:02d}.mp3"
        if i == 0:
            subprocess.run(["lame", "--quiet", two, f], check=True)
        else:
            shutil.copy(files[0], f)
        files.append(f)
    t = time.monotonic()
    cli_out = subprocess.run([cli, "-m", model, *map(str, files)], capture_output=True, check=True).stdout
    cli_s = time.monotonic() - t
    srv = Serve(serve, model, work)
    try:
        bodies = [f.read_bytes() for f in files]
        got = [b""] * len(files)
        threads = [threading.Thread(target=post, args=(srv.port, b, got, i)) for i, b in enumerate(bodies)]
        t = time.monotonic()
        for th in threads:
            th.start()
        for th in threads:
            th.join()
        serve_s = time.monotonic() - t
    finally:
        srv.stop()
    same = b"".join(got) == cli_out
    print(f"32 two-minute MP3 files: quelt-serve {serve_s:.2f} s (all posted at once) against quelt-segments "
          f"{cli_s:.2f} s: {serve_s / cli_s:.2f}x (target: within 1.2x); the same documents: {same}")


def main() -> None:
    if len(sys.argv) < 6:
        sys.exit(__doc__)
    serve, cli, core_lib, model, wav = sys.argv[1:6]
    n = int(sys.argv[6]) if len(sys.argv) > 6 else 500
    seconds = float(sys.argv[7]) if len(sys.argv) > 7 else 30
    with tempfile.TemporaryDirectory() as d:
        work = Path(d)
        (work / "streams").mkdir()
        (work / "batch").mkdir()
        streams_bench(serve, core_lib, model, wav, work / "streams", n, seconds)
        batch_bench(serve, cli, model, wav, work / "batch")


if __name__ == "__main__":
    main()
