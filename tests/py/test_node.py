# SPDX-License-Identifier: MIT
"""The Node package's own tests (node --test node/test), on the recordings
that the other hosts' tests use: this file makes them and names them."""
import json
import os
import shutil
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]


def test_node_package(cli, model, jfk, speech, converted, tmp_path):
    addon = os.environ.get("QUELT_NODE_ADDON", "")
    if not shutil.which("node") or not os.path.exists(addon):
        if os.environ.get("CI") == "true":
            pytest.fail("node or the addon is missing")
        pytest.skip("node or the addon is missing (not under CI)")
    original = speech[0]
    arrays = []
    for rate, channels, kind in [(16000, 1, "s16"), (8000, 1, "f32"), (44100, 2, "s16"), (48000, 2, "f32"), (48000, 1, "s16")]:
        name = f"{rate} Hz {kind} x{channels}"
        wav, raw = tmp_path / f"{rate}-{channels}-{kind}.wav", tmp_path / f"{rate}-{channels}-{kind}.raw"
        encoding = ["-e", "floating-point", "-b", "32"] if kind == "f32" else ["-b", "16"]
        subprocess.run(["sox", original, "-r", str(rate), "-c", str(channels), *encoding, wav], check=True)
        subprocess.run(["sox", wav, "-t", "raw", raw], check=True)
        arrays.append({"name": name, "wav": str(wav), "raw": str(raw), "rate": rate, "channels": channels, "kind": kind})
    ten = tmp_path / "ten-minutes.wav"
    subprocess.run(["sox", *[original] * 45, ten, "trim", "0", "600"], check=True)
    table = {
        "files": [{"name": "jfk", "path": jfk}, {"name": "speech", "path": str(original)},
                  *({"name": n, "path": str(p)} for n, p in converted.items())],
        "arrays": arrays,
        "ten_minutes": str(ten),
        "settings_cases": str(ROOT / "tests" / "settings_cases.json"),
        "dir": str(tmp_path),
    }
    (tmp_path / "table.json").write_text(json.dumps(table))
    env = dict(os.environ, QUELT_TEST_TABLE=str(tmp_path / "table.json"), QUELT_CLI=cli, QUELT_TEST_MODEL=model)
    proc = subprocess.run(["node", "--test", str(ROOT / "node" / "test" / "quelt.test.js")], env=env,
                          capture_output=True, text=True, timeout=900)
    print(proc.stdout[-6000:])
    assert proc.returncode == 0, proc.stdout[-6000:] + proc.stderr[-3000:]
