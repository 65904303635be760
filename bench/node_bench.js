// SPDX-License-Identifier: MIT
// The Node package's figures: one file against the CLI, 32 two-minute MP3
// files at once against one at a time, the probabilities of one file, the
// event loop's delay during a 10-minute recording and around a stream's
// destroy() in the middle of a push, and the addon's size.
// Usage: node bench/node_bench.js MODEL JFK_WAV CLI (with QUELT_NODE_ADDON).
'use strict';
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { monitorEventLoopDelay, performance } = require('node:perf_hooks');

const [model, jfk, cli] = process.argv.slice(2);
const usable = os.availableParallelism();
const quelt = require(path.join(__dirname, '..', 'node'));

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quelt-node-bench-'));
const sh = (cmd, args) => execFileSync(cmd, args, { stdio: ['ignore', 'pipe', 'ignore'] });

function mp3(seconds, name) {
  const wav = path.join(dir, `${name}.wav`), out = path.join(dir, `${name}.mp3`);
  sh('sox', [...Array(Math.ceil(seconds / 11) + 1).fill(jfk), '-r', '44100', '-c', '2', wav, 'trim', '0', String(seconds)]);
  sh('lame', ['--quiet', wav, out]);
  fs.unlinkSync(wav);
  return out;
}

async function timed(fn) {
  const t0 = performance.now();
  await fn();
  return (performance.now() - t0) / 1000;
}

(async () => {
  const ten = mp3(600, 'ten'), two = mp3(120, 'two');
  const files = Array.from({ length: 32 }, (_, i) => {
    const f = path.join(dir, `two-${i}.mp3`);
    fs.copyFileSync(two, f);
    return f;
  });
  await quelt.load(model);
  await quelt.segments(two);  // warm

  const best = async (fn) => Math.min(await timed(fn), await timed(fn));
  const node = await best(() => quelt.segments(ten));
  const clis = await best(async () => sh(cli, ['-m', model, '-f', 'jsonl', ten]));
  console.log(`one 10-minute MP3: Node ${node.toFixed(2)} s, quelt-segments ${clis.toFixed(2)} s: ${(node / clis).toFixed(3)}x (target <= 1.05)`);

  const serial = await timed(async () => { for (const f of files) await quelt.segments(f); });
  const parallel = await timed(() => Promise.all(files.map((f) => quelt.segments(f))));
  console.log(`32 two-minute MP3 files, thread pool of ${usable}: one at a time ${serial.toFixed(2)} s, Promise.all ` +
    `${parallel.toFixed(2)} s: ${(serial / parallel).toFixed(1)}x (target >= 8)`);

  const probabilities = await best(() => quelt.probabilities(ten));
  console.log(`probabilities() of one 10-minute MP3: ${probabilities.toFixed(2)} s`);

  const delay = monitorEventLoopDelay({ resolution: 1 });
  delay.enable();
  await quelt.segments(ten);
  delay.disable();
  console.log(`event-loop delay during a 10-minute recording: p99 ${(delay.percentile(99) / 1e6).toFixed(1)} ms, ` +
    `max ${(delay.max / 1e6).toFixed(1)} ms (target p99 <= 20)`);

  const { samples } = await quelt.decode(ten);
  const live = quelt.stream({ model, sampleRate: 16000 });
  live.on('error', () => {});
  await new Promise((resolve) => live.write(samples.subarray(0, 16000), resolve));
  const pushed = new Promise((resolve) => live.write(samples, resolve));
  await new Promise((resolve) => setTimeout(resolve, 50));
  delay.reset();
  delay.enable();
  const t0 = performance.now();
  live.destroy();
  const call = performance.now() - t0;
  await pushed;
  delay.disable();
  console.log(`destroy() in the middle of a 10-minute push: the call ${call.toFixed(2)} ms, the event loop's largest delay ` +
    `until the push ended ${(delay.max / 1e6).toFixed(1)} ms`);

  const addon = process.env.QUELT_NODE_ADDON, stripped = path.join(dir, 'quelt.node');
  fs.copyFileSync(addon, stripped);
  sh('strip', ['--strip-unneeded', stripped]);
  const mb = (f) => fs.statSync(f).size / 1e6;
  console.log(`the addon, stripped: ${mb(stripped).toFixed(2)} MB (and libquelt-core, which it links, ` +
    `${mb(path.join(path.dirname(addon), '..', 'libquelt-core.so.1')).toFixed(2)} MB, unstripped)`);
  quelt.unload();
  fs.rmSync(dir, { recursive: true });
})();
