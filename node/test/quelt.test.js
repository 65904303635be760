// SPDX-License-Identifier: MIT
// The Node package against quelt-segments: its format table, sample arrays,
// live streams for any chunking, errors, the event loop, and workers.
// tests/py/test_node.py makes the recordings and runs this file; the
// environment names them (QUELT_TEST_TABLE, QUELT_CLI, QUELT_TEST_MODEL).
'use strict';
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { monitorEventLoopDelay } = require('node:perf_hooks');
const { Worker } = require('node:worker_threads');

const quelt = require('..');

const MODEL = process.env.QUELT_TEST_MODEL;
const CLI = process.env.QUELT_CLI;
const table = JSON.parse(fs.readFileSync(process.env.QUELT_TEST_TABLE, 'utf8'));

// The CLI's segments of files, with its options.
function cli(files, args = []) {
  const out = execFileSync(CLI, ['-m', MODEL, '-f', 'jsonl', ...args, ...files], { maxBuffer: 1 << 26 }).toString();
  return out.trim().split('\n').map((line) => JSON.parse(line).segments.map((s) => [s.t0_ms, s.t1_ms]));
}

const pairs = (segs) => segs.map((s) => [s.t0Ms, s.t1Ms]);

// The settings of the shared table of cases, as the CLI's options and as ours.
function settingsTable() {
  const cases = JSON.parse(fs.readFileSync(table.settings_cases, 'utf8')).cases;
  const seen = new Map();
  for (const c of cases) {
    const s = c.settings, key = JSON.stringify(s);
    if (seen.has(key)) continue;
    const args = [], options = {};
    for (const [k, flag, name] of [['min_silence_ms', '--min-silence', 'minSilenceMs'], ['min_speech_ms', '--min-speech', 'minSpeechMs'],
      ['pad_ms', '--pad', 'padMs'], ['max_speech_s', '--max-speech', 'maxSpeechS']]) {
      if (s[k]) { args.push(flag, String(s[k])); options[name] = s[k]; }
    }
    seen.set(key, { args, options });
  }
  return [...seen.values()];
}

test('the format table gives the CLI\'s segments, for paths and Buffers, with every settings case', async () => {
  await quelt.load(MODEL);
  const files = table.files.map((f) => f.path);
  for (const { args, options } of settingsTable()) {
    const expected = cli(files, args);
    const got = await Promise.all(files.map((f) => quelt.segments(f, options)));
    const fromBytes = await Promise.all(files.map((f) => quelt.segments(fs.readFileSync(f), options)));
    for (let i = 0; i < files.length; i++) {
      assert.deepEqual(pairs(got[i]), expected[i], `${table.files[i].name} ${args.join(' ')}`);
      assert.deepEqual(pairs(fromBytes[i]), expected[i], `${table.files[i].name} as bytes ${args.join(' ')}`);
    }
  }
  const [first] = await quelt.segments(files[0]);
  assert.equal(first.start, first.t0Ms / 1000);
  assert.equal(first.end, first.t1Ms / 1000);
});

test('arrays at every rate, int16 and float, mono and stereo, give the CLI\'s segments of the same audio', async () => {
  await quelt.load(MODEL);
  for (const a of table.arrays) {
    const raw = fs.readFileSync(a.raw);
    const samples = a.kind === 'f32' ? new Float32Array(raw.buffer, raw.byteOffset, raw.length / 4)
      : new Int16Array(raw.buffer, raw.byteOffset, raw.length / 2);
    const [expected] = cli([a.wav], ['--pad', '50']);
    assert.ok(expected.length > 0, a.name);
    const got = await quelt.segments(samples, { sampleRate: a.rate, channels: a.channels, padMs: 50 });
    assert.deepEqual(pairs(got), expected, a.name);
  }
});

// Feeds a stream the chunks given; its events.
async function streamed(options, chunks) {
  const live = quelt.stream({ model: MODEL, ...options });
  const events = live.events();
  for (const c of chunks) live.write(c);
  live.end();
  const out = [];
  for await (const e of events) out.push(e);
  return out;
}

function checkOrder(events) {
  let start = null;
  const segs = [];
  for (const e of events) {
    if (e.startMs !== undefined) {
      assert.equal(start, null, 'two starts before a segment');
      start = e.startMs;
    } else {
      assert.equal(start, e.t0Ms, 'a segment without its start');
      segs.push([e.t0Ms, e.t1Ms]);
      start = null;
    }
  }
  assert.equal(start, null);
  return segs;
}

test('stream() gives segments()\'s answer for any chunking', async () => {
  await quelt.load(MODEL);
  let seed = 5;
  const random = (n) => { seed = (seed * 1103515245 + 12345) % 2147483648; return 1 + (seed % n); };
  for (const a of table.arrays) {
    const raw = fs.readFileSync(a.raw);
    const options = { sampleRate: a.rate, channels: a.channels, padMs: 100, maxSpeechS: 1.5 };
    const expected = pairs(await quelt.segments(a.kind === 'f32' ? new Float32Array(raw.buffer, raw.byteOffset, raw.length / 4)
      : new Int16Array(raw.buffer, raw.byteOffset, raw.length / 2), options));
    const cuts = [];
    if (a.kind === 's16') {
      // Buffers cut anywhere, mid-sample and mid-frame too.
      for (const size of [333, 4096]) {
        const chunks = [];
        for (let at = 0; at < raw.length; at += size) chunks.push(raw.subarray(at, at + size));
        cuts.push(chunks);
      }
      const chunks = [];
      for (let at = 0; at < raw.length;) { const n = random(20000); chunks.push(raw.subarray(at, at + n)); at += n; }
      cuts.push(chunks);
    } else {
      const all = new Float32Array(raw.buffer.slice(raw.byteOffset, raw.byteOffset + raw.length));
      const chunks = [];
      for (let at = 0; at < all.length;) { const n = random(3000) * a.channels; chunks.push(all.subarray(at, at + n)); at += n; }
      cuts.push(chunks);
    }
    for (const chunks of cuts) assert.deepEqual(checkOrder(await streamed(options, chunks)), expected, a.name);
  }
});

test('errors: a missing file, no model, bad settings, wrong types, a file that is not audio', async () => {
  await quelt.load(MODEL);
  const notAudio = path.join(table.dir, 'not-audio.wav');
  fs.writeFileSync(notAudio, 'this is not audio at all'.repeat(100));
  const rejections = [
    [() => quelt.segments('/nonexistent/talk.wav'), quelt.QueltError, /^cannot open \/nonexistent\/talk.wav: No such file or directory$/],
    [() => quelt.segments(notAudio), quelt.QueltError, /^cannot decode .*not-audio.wav: not audio that can be read/],
    [() => quelt.segments(Buffer.from('not audio')), quelt.QueltError, /^cannot decode the bytes: /],
    [() => quelt.segments(table.dir), quelt.QueltError, /is a folder$/],
    [() => quelt.load('/nonexistent/model.bin'), quelt.QueltError, /failed to load VAD model/],
    // After a failed load there is no model, as in the library and in Python.
    [() => quelt.segments(new Float32Array(512), { sampleRate: 16000 }), quelt.QueltError, /^no VAD model loaded/],
  ];
  for (const [call, type, message] of rejections) await assert.rejects(call, (e) => e instanceof type && message.test(e.message));
  await quelt.load(MODEL);
  // Samples that are no number go to the engine as they are.
  assert.deepEqual(await quelt.segments(new Float32Array([0, NaN]), { sampleRate: 16000 }), []);
  const throws = [
    [() => quelt.segments(42), TypeError],
    [() => quelt.segments(new Float32Array(10)), TypeError],  // no sampleRate
    [() => quelt.segments(new Float32Array(0), { sampleRate: 16000 }), RangeError],
    [() => quelt.segments(new Int16Array(3), { sampleRate: 16000, channels: 2 }), RangeError],
    [() => quelt.segments('a.wav', { padMs: -1 }), RangeError],
    [() => quelt.segments('a.wav', { padMs: 20000 }), RangeError],
    [() => quelt.segments('a.wav', { minSpeechMs: 2.5 }), RangeError],
    [() => quelt.segments('a.wav', { maxSpeechS: 0.5 }), RangeError],
    [() => quelt.segments('a.wav', { padMs: '100' }), TypeError],
    [() => quelt.segments('a.wav', { pad: 100 }), TypeError],
    [() => quelt.segments('a.wav', { sampleRate: 16000 }), TypeError],
    [() => quelt.segments(new Float32Array(10), { sampleRate: 100 }), RangeError],
    [() => quelt.stream({}), TypeError],
    [() => quelt.stream({ model: MODEL, channels: 0 }), RangeError],
    [() => quelt.load(5), TypeError],
  ];
  for (const [call, type] of throws) {
    // Thrown at once, or rejected before any work: both are the caller's fault.
    await assert.rejects(async () => call(), type);
  }
  assert.throws(() => quelt.stream({}), TypeError);  // synchronous where nothing is asynchronous
  // A stream on a model that fails: an error, and nothing left running.
  const live = quelt.stream({ model: notAudio });
  const failed = new Promise((resolve) => live.on('error', resolve));
  live.write(new Float32Array(1000));
  assert.match((await failed).message, /failed to load VAD model/);
  quelt.unload();
  await assert.rejects(quelt.segments(table.files[0].path), (e) => e instanceof quelt.QueltError && /no VAD model loaded/.test(e.message));
});

test('the event loop runs on while a 10-minute recording is segmented', async () => {
  await quelt.load(MODEL);
  const delay = monitorEventLoopDelay({ resolution: 1 });
  delay.enable();
  const segs = await quelt.segments(table.ten_minutes);
  delay.disable();
  assert.ok(segs.length > 50);
  const p99 = delay.percentile(99) / 1e6;
  console.log(`event-loop delay while 10 minutes were segmented: p99 ${p99.toFixed(1)} ms, max ${(delay.max / 1e6).toFixed(1)} ms`);
  assert.ok(p99 < 200, `p99 ${p99} ms: the event loop was held`);  // the figure itself is the benchmark's
});

test('the addon loads in two workers at once', async () => {
  const expected = cli([table.files[0].path])[0];
  const code = `
    const { parentPort, workerData } = require('node:worker_threads');
    const quelt = require(workerData.pkg);
    quelt.load(workerData.model).then(() => quelt.segments(workerData.file))
      .then((s) => parentPort.postMessage(s.map((x) => [x.t0Ms, x.t1Ms])));`;
  const run = () => new Promise((resolve, reject) => {
    const w = new Worker(code, { eval: true, workerData: { pkg: path.join(__dirname, '..'), model: MODEL, file: table.files[0].path } });
    w.once('message', resolve);
    w.once('error', reject);
  });
  const [a, b] = await Promise.all([run(), run()]);
  assert.deepEqual(a, expected);
  assert.deepEqual(b, expected);
});
