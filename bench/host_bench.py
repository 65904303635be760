# SPDX-License-Identifier: MIT
"""Prints each host's peak memory and wall time on a one-hour 44.1 kHz
stereo MP3 (decoded and detected as it is read, so the peak does not grow
with the length), and the first event's lag when a WAV or raw PCM is fed to
quelt-segments --live through a pipe in real time, at 16 and 48 kHz.

Usage: host_bench.py MODEL WAV CLI [NODE_ADDON]; QUELT_LIBRARY and
PYTHONPATH name the Python package's library and sources."""
import json
import os
import subprocess
import sys
import tempfile
import threading
import time


def timed(argv, env=None):
    """Wall seconds and peak resident memory (MB) of a command, in a process
    of its own."""
    probe = ("import resource, subprocess, sys, time; t = time.monotonic(); "
             "subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, check=True); "
             "print(time.monotonic() - t, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss / 1024)")
    out = subprocess.run([sys.executable, "-c", probe, *argv], capture_output=True, text=True, env=env, check=True)
    wall, peak = out.stdout.split()
    return float(wall), float(peak)


def one_hour_mp3(wav, d):
    long_wav, mp3 = os.path.join(d, "hour.wav"), os.path.join(d, "hour.mp3")
    subprocess.run(["sox", *[wav] * 330, "-r", "44100", "-c", "2", long_wav, "trim", "0", "3600"], check=True)
    subprocess.run(["lame", "--quiet", "-b", "128", long_wav, mp3], check=True)
    os.unlink(long_wav)
    return mp3


def first_lag(cli, model, wav, rate, channels, raw):
    """How long after the audio at the first start event's start_ms (plus
    its bound's own wait, 344 ms) reached the program the line came, in ms."""
    per_ms = rate * channels * 2 / 1000
    out = (["-f", "s16le"] if raw else ["-f", "wav", "-flags", "+bitexact", "-fflags", "+bitexact"])
    sender = subprocess.Popen(["ffmpeg", "-loglevel", "error", "-re", "-readrate_initial_burst", "0", "-i", wav, *out,
                               "-ar", str(rate), "-ac", str(channels), "-flush_packets", "1", "-"], stdout=subprocess.PIPE)
    args = ["--raw", f"s16le:{rate}:{channels}"] if raw else []
    live = subprocess.Popen([cli, "-m", model, "--live", *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    sent, first = [], []

    def read():
        for line in live.stdout:
            e = json.loads(line)
            if "start_ms" in e and not first:
                first.append((time.monotonic(), e["start_ms"]))

    reader = threading.Thread(target=read)
    reader.start()
    while chunk := sender.stdout.read1(65536):
        live.stdin.write(chunk)
        live.stdin.flush()
        sent.append((time.monotonic(), (sent[-1][1] if sent else 0) + len(chunk)))
    live.stdin.close()
    reader.join()
    live.wait()
    at, start_ms = first[0]
    needed = (0 if raw else 44) + (start_ms + 344) * per_ms
    when = next(t for t, total in sent if total >= needed)
    return (at - when) * 1000


def main():
    model, wav, cli = sys.argv[1:4]
    addon = sys.argv[4] if len(sys.argv) > 4 else None
    with tempfile.TemporaryDirectory() as d:
        mp3 = one_hour_mp3(wav, d)
        wall, peak = timed([cli, "-m", model, mp3])
        print(f"one hour of 44.1 kHz stereo MP3: quelt-segments {wall:.1f} s, peak {peak:.0f} MB (target <= 150; "
              f"before: 261 MB)")
        code = f"import quelt; quelt.load({model!r}); quelt.segments({mp3!r})"
        wall, peak = timed([sys.executable, "-c", code])
        print(f"one hour of 44.1 kHz stereo MP3: Python {wall:.1f} s, peak {peak:.0f} MB (target <= 150; before: 305 MB)")
        if addon:
            js = (f"const q = require({os.path.join(os.getcwd(), 'node')!r}); "
                  f"(async () => {{ await q.load({model!r}); await q.segments({mp3!r}); }})();")
            env = dict(os.environ, QUELT_NODE_ADDON=os.path.abspath(addon))
            wall, peak = timed(["node", "-e", js], env=env)
            print(f"one hour of 44.1 kHz stereo MP3: Node {wall:.1f} s, peak {peak:.0f} MB (target <= 150; "
                  f"before: 309 MB)")
    for rate, channels in ((16000, 1), (48000, 2)):
        for raw in (True, False):
            lag = first_lag(cli, model, wav, rate, channels, raw)
            print(f"--live through a pipe in real time, {'raw PCM' if raw else 'WAV'} at {rate // 1000} kHz x{channels}: "
                  f"the first start event {lag:+.0f} ms from its bound")


if __name__ == "__main__":
    main()
