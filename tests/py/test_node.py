# SPDX-License-Identifier: MIT
"""The Node package's own tests (node --test node/test), on the recordings
that the other hosts' tests use: this file makes them and names them. Also
the package as npm packs and installs it, and its TypeScript declarations."""
import json
import os
import shutil
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]


def _need_tools(*tools: str) -> None:
    missing = [t for t in tools if not shutil.which(t)]
    if missing:
        if os.environ.get("CI") == "true":
            pytest.fail(f"missing {', '.join(missing)}")
        pytest.skip(f"missing {', '.join(missing)} (not under CI)")


def test_node_package(cli, model, jfk, speech, converted, tmp_path):
    addon = os.environ.get("QUELT_NODE_ADDON", "")
    _need_tools("node")
    if not os.path.exists(addon):
        pytest.fail(f"no addon at {addon!r}")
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


def test_npm_pack_and_install(model, jfk, tmp_path):
    """README's steps for a quelt that was built but not installed: npm pack,
    npm install of the tarball in an empty folder, offline, the addon's build
    approved and run against the built libraries, and require('quelt')."""
    _need_tools("node", "npm", "node-gyp")
    built = Path(os.environ["QUELT_BUILD_DIR"])
    env = dict(os.environ, npm_config_cache=str(tmp_path / "cache"), npm_config_offline="true",
               npm_config_update_notifier="false", npm_config_fund="false", npm_config_audit="false")
    env.pop("QUELT_NODE_ADDON", None)

    def npm(*args: str, cwd: Path, **more: str) -> str:
        proc = subprocess.run(["npm", *args], cwd=cwd, env=dict(env, **more), capture_output=True, text=True,
                              timeout=600)
        assert proc.returncode == 0, f"npm {' '.join(args)}:\n{proc.stdout[-3000:]}{proc.stderr[-3000:]}"
        return proc.stdout

    packed = tmp_path / "packed"
    packed.mkdir()
    npm("pack", "--pack-destination", str(packed), cwd=ROOT / "node")
    [tarball] = packed.glob("quelt-*.tgz")
    app = tmp_path / "app"
    app.mkdir()
    npm("install", str(tarball), cwd=app)
    npm("install-scripts", "approve", "quelt", cwd=app)
    npm("rebuild", "quelt", cwd=app, CPATH=str(ROOT / "include"), LIBRARY_PATH=str(built))
    assert (app / "node_modules" / "quelt" / "build" / "Release" / "quelt.node").exists()
    script = ("const quelt = require('quelt');"
              "quelt.load(process.argv[1]).then(() => quelt.segments(process.argv[2]))"
              ".then((s) => console.log(JSON.stringify(s.map((x) => [x.t0Ms, x.t1Ms]))));")
    proc = subprocess.run(["node", "-e", script, model, jfk], cwd=app, capture_output=True, text=True, timeout=120,
                          env=dict(env, LD_LIBRARY_PATH=str(built)))
    assert proc.returncode == 0, proc.stderr
    assert json.loads(proc.stdout) == [[320, 2270], [3270, 4410], [5380, 7680], [8160, 10620]]
    # What the tarball holds: the addon's sources and nothing of the checkout's own.
    listing = subprocess.run(["tar", "-tzf", str(tarball)], capture_output=True, text=True, check=True).stdout.split()
    assert "package/src/addon.cc" in listing and "package/binding.gyp" in listing
    assert not [f for f in listing if f.startswith("package/test/") or "core/" in f]


def test_typescript_declarations():
    """index.d.ts as a TypeScript user meets it: node/test/types.ts compiles
    under --strict, and each line it marks as an error is refused."""
    _need_tools("tsc")
    types = Path("/usr/share/nodejs/@types")
    args = ["tsc", "--noEmit", "--strict", "--types", "node"] + (["--typeRoots", str(types)] if types.is_dir() else [])
    proc = subprocess.run([*args, "test/types.ts"], cwd=ROOT / "node", capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stdout + proc.stderr
