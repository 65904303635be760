// SPDX-License-Identifier: MIT
// The Node package against quelt-segments: its format table, thresholds and
// probabilities, sample arrays, live streams for any chunking and their
// events, errors, the event loop, the model's file, and workers.
// tests/py/test_node.py makes the recordings and runs this file; the
// environment names them (QUELT_TEST_TABLE, QUELT_CLI, QUELT_TEST_MODEL).
'use strict';
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { monitorEventLoopDelay, performance } = require('node:perf_hooks');
const { Worker } = require('node:worker_threads');

const quelt = require('..');

const MODEL = process.env.QUELT_TEST_MODEL;
const CLI = process.env.QUELT_CLI;
const table = JSON.parse(fs.readFileSync(process.env.QUELT_TEST_TABLE, 'utf8'));

// The CLI's answer for each file, one JSON line each, with its options.
function cliLines(files, args) {
  const out = execFileSync(CLI, ['-m', MODEL, ...args, ...files], { maxBuffer: 1 << 28 }).toString();
  return out.trim().split('\n').map((line) => JSON.parse(line));
}

// The CLI's segments of files, with its options.
const cli = (files, args = []) => cliLines(files, ['-f', 'jsonl', ...args]).map((l) => l.segments.map((s) => [s.t0_ms, s.t1_ms]));

const pairs = (segs) => segs.map((s) => [s.t0Ms, s.t1Ms]);

// A recording's samples, as its raw file holds them.
function samplesOf(a) {
  const raw = fs.readFileSync(a.raw);
  return a.kind === 'f32' ? new Float32Array(raw.buffer, raw.byteOffset, raw.length / 4)
    : new Int16Array(raw.buffer, raw.byteOffset, raw.length / 2);
}

const byName = (name) => table.arrays.find((a) => a.name === name);

// Each settings case, as the CLI's options and as ours: the shared table's
// cases, and the thresholds.
function settingsTable() {
  const cases = JSON.parse(fs.readFileSync(table.settings_cases, 'utf8')).cases.map((c) => c.settings);
  cases.push({ threshold: 0.3 }, { threshold: 0.7 }, { threshold: 0.7, neg_threshold: 0.4 }, { threshold: 0.3, pad_ms: 100 });
  const seen = new Map();
  for (const s of cases) {
    const key = JSON.stringify(s);
    if (seen.has(key)) continue;
    const args = [], options = {};
    for (const [k, flag, name] of [['threshold', '--threshold', 'threshold'], ['neg_threshold', '--neg-threshold', 'negThreshold'],
      ['min_silence_ms', '--min-silence', 'minSilenceMs'], ['min_speech_ms', '--min-speech', 'minSpeechMs'],
      ['pad_ms', '--pad', 'padMs'], ['max_speech_s', '--max-speech', 'maxSpeechS']]) {
      if (s[k]) { args.push(flag, String(s[k])); options[name] = s[k]; }
    }
    seen.set(key, { args, options });
  }
  return [...seen.values()];
}

test('the format table gives the CLI\'s segments, for paths and Buffers, with every settings case and threshold', async () => {
  await quelt.load(MODEL);
  const files = table.files.map((f) => f.path);
  const cases = settingsTable();
  assert.ok(cases.some((c) => c.options.threshold === 0.3) && cases.some((c) => c.options.threshold === 0.7));
  for (const { args, options } of cases) {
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
  // The thresholds change the answer: the oracle above is not the default's.
  assert.notDeepEqual(cli(files.slice(0, 1), ['--threshold', '0.3']), cli(files.slice(0, 1)));
});

// Each window's probability equals the CLI's (which prints four decimals).
function assertProbabilities(got, expected, what) {
  assert.ok(got instanceof Float32Array, what);
  assert.equal(got.length, expected.length, `${what}: windows`);
  for (let i = 0; i < got.length; i++) {
    if (!(Math.abs(got[i] - expected[i]) <= 0.5e-4 + 1e-7)) assert.fail(`${what}: window ${i}: ${got[i]}, the CLI's ${expected[i]}`);
  }
}

test('probabilities() gives the CLI\'s -f probs for the format table, Buffers and arrays', async () => {
  await quelt.load(MODEL);
  const files = table.files.map((f) => f.path);
  const expected = cliLines(files, ['-f', 'probs']).map((l) => l.probabilities);
  const got = await Promise.all(files.map((f) => quelt.probabilities(f)));
  for (let i = 0; i < files.length; i++) {
    assert.ok(expected[i].length > 100, table.files[i].name);
    assertProbabilities(got[i], expected[i], table.files[i].name);
  }
  assertProbabilities(await quelt.probabilities(fs.readFileSync(files[0])), expected[0], 'jfk as bytes');
  for (const a of table.arrays) {
    const [line] = cliLines([a.wav], ['-f', 'probs']);
    assertProbabilities(await quelt.probabilities(samplesOf(a), { sampleRate: a.rate, channels: a.channels }), line.probabilities, a.name);
  }
});

test('arrays at every rate, int16 and float, mono and stereo, give the CLI\'s segments of the same audio', async () => {
  await quelt.load(MODEL);
  for (const a of table.arrays) {
    const [expected] = cli([a.wav], ['--pad', '50', '--threshold', '0.6']);
    assert.ok(expected.length > 0, a.name);
    const got = await quelt.segments(samplesOf(a), { sampleRate: a.rate, channels: a.channels, padMs: 50, threshold: 0.6 });
    assert.deepEqual(pairs(got), expected, a.name);
  }
});

// Every event of a stream in order, each with its kind, after the chunks
// given; the async iterator must give the same starts and segments.
async function streamed(options, chunks) {
  const live = quelt.stream({ model: MODEL, ...options });
  const all = [];
  for (const kind of ['start', 'segment', 'probability']) live.on(kind, (e) => all.push({ kind, ...e }));
  const iterated = live.events();
  for (const c of chunks) live.write(c);
  live.end();
  const fromIterator = [];
  for await (const e of iterated) fromIterator.push(e);
  assert.deepEqual(fromIterator, all.filter((e) => e.kind !== 'probability').map(({ kind, ...e }) => e));
  return all;
}

// The order a stream's events keep: each window's probability in turn from
// 0 ms; one start before each segment, at its t0Ms; segments in time order.
// Its segments (as pairs), probabilities, and segment events.
function checkOrder(events) {
  let start = null, lastEnd = -1;
  const segs = [], probs = [], segments = [];
  for (const e of events) {
    if (e.kind === 'probability') {
      assert.equal(e.tMs, probs.length * 32, 'a window out of turn');
      probs.push(e.p);
    } else if (e.kind === 'start') {
      assert.equal(start, null, 'two starts before a segment');
      assert.ok(e.startMs >= lastEnd, 'a start inside the last segment');
      start = e.startMs;
    } else {
      assert.equal(e.kind, 'segment');
      assert.equal(start, e.t0Ms, 'a segment without its start');
      assert.ok(e.t1Ms > e.t0Ms);
      segs.push([e.t0Ms, e.t1Ms]);
      segments.push(e);
      lastEnd = e.t1Ms;
      start = null;
    }
  }
  assert.equal(start, null, 'a start without its segment');
  return { segs, probs: Float32Array.from(probs), segments };
}

// Chunks of sizes from sizeOf(i), in elements, of an array or Buffer.
function cut(all, sizeOf) {
  const chunks = [];
  for (let at = 0, i = 0; at < all.length; i++) {
    const n = sizeOf(i);
    chunks.push(all.subarray(at, at + n));
    at += n;
  }
  return chunks;
}

test('stream() gives segments()\'s answer for any chunking', async () => {
  await quelt.load(MODEL);
  let seed = 5;
  const random = (n) => { seed = (seed * 1103515245 + 12345) % 2147483648; return 1 + (seed % n); };
  for (const a of table.arrays) {
    const raw = fs.readFileSync(a.raw);
    const options = { sampleRate: a.rate, channels: a.channels, padMs: 100, maxSpeechS: 1.5 };
    const expected = pairs(await quelt.segments(samplesOf(a), options));
    const cuts = [];
    if (a.kind === 's16') {
      // Buffers cut anywhere, mid-sample and mid-frame too.
      for (const size of [333, 4096]) cuts.push(cut(raw, () => size));
      cuts.push(cut(raw, () => random(20000)));
    } else {
      const all = new Float32Array(raw.buffer.slice(raw.byteOffset, raw.byteOffset + raw.length));
      cuts.push(cut(all, () => random(3000) * a.channels));
      // Typed arrays may cut frames as well.
      cuts.push(cut(all, () => random(3000)));
    }
    for (const chunks of cuts) assert.deepEqual(checkOrder(await streamed(options, chunks)).segs, expected, a.name);
  }
});

test('writes with no whole frame, empty or of a byte or three, between real ones, at 44.1 kHz stereo', async () => {
  await quelt.load(MODEL);
  const a = byName('44100 Hz s16 x2');
  const raw = fs.readFileSync(a.raw);
  const options = { sampleRate: a.rate, channels: a.channels };
  const expected = pairs(await quelt.segments(samplesOf(a), options));
  assert.ok(expected.length > 0);
  const patterns = [
    [0, 1000, 0, 0, 777],          // empty writes between real ones
    [1, 1, 1, 1, 5000, 1, 3],      // single bytes: a sample and a frame cut
    [3, 4096, 3, 3, 3, 10001],     // three bytes: a frame and a half
  ];
  for (const sizes of patterns) {
    const chunks = cut(raw, (i) => sizes[i % sizes.length]);
    // Empty typed arrays are writes too.
    chunks.splice(1, 0, new Int16Array(0), new Float32Array(0));
    chunks.splice(chunks.length - 1, 0, Buffer.alloc(0));
    assert.deepEqual(checkOrder(await streamed(options, chunks)).segs, expected, `writes of ${sizes.join(', ')} bytes`);
  }
});

test('a stream\'s probabilities and segment audio: probabilities() and decode()\'s samples over [t0, t1)', async () => {
  await quelt.load(MODEL);
  for (const name of ['16000 Hz s16 x1', '44100 Hz s16 x2', '48000 Hz f32 x2']) {
    const a = byName(name);
    const options = { sampleRate: a.rate, channels: a.channels, padMs: 30 };
    const samples = samplesOf(a);
    const { samples: decoded } = await quelt.decode(a.wav);
    const chunks = a.kind === 'f32' ? cut(samples, () => 5000 * a.channels) : cut(fs.readFileSync(a.raw), () => 10000 * a.channels);
    const { segs, probs, segments } = checkOrder(await streamed({ ...options, probabilities: true, audio: true }, chunks));
    assert.deepEqual(segs, pairs(await quelt.segments(samples, options)), name);
    assert.deepEqual(probs, await quelt.probabilities(samples, { sampleRate: a.rate, channels: a.channels }), name);
    assert.ok(segments.length > 0);
    for (const s of segments) {
      assert.ok(s.audio instanceof Float32Array, name);
      const span = decoded.subarray(s.t0Ms * 16, s.t1Ms * 16);
      assert.equal(s.audio.length, span.length, `${name} ${s.t0Ms}-${s.t1Ms}: samples`);
      assert.ok(Buffer.from(s.audio.buffer, s.audio.byteOffset, s.audio.byteLength)
        .equals(Buffer.from(span.buffer, span.byteOffset, span.byteLength)), `${name} ${s.t0Ms}-${s.t1Ms}: the samples differ`);
    }
  }
  // Without asking, neither comes.
  const plain = await streamed({}, [fs.readFileSync(byName('16000 Hz s16 x1').raw)]);
  assert.ok(plain.length > 0 && plain.every((e) => e.kind !== 'probability' && e.audio === undefined));
});

test('errors: a missing file, no model, bad settings with the core\'s messages, wrong types, a file that is not audio', async () => {
  await quelt.load(MODEL);
  const notAudio = path.join(table.dir, 'not-audio.wav');
  fs.writeFileSync(notAudio, 'this is not audio at all'.repeat(100));
  const rejections = [
    [() => quelt.segments('/nonexistent/talk.wav'), quelt.QueltError, /^cannot open \/nonexistent\/talk.wav: No such file or directory$/],
    [() => quelt.probabilities('/nonexistent/talk.wav'), quelt.QueltError, /^cannot open \/nonexistent\/talk.wav: No such file or directory$/],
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
  // Ranges and their messages are the core's, with the options' names.
  const ranges = [
    [{ padMs: -1 }, 'padMs takes whole milliseconds from 0 to 10000, not -1'],
    [{ padMs: 20000 }, 'padMs takes whole milliseconds from 0 to 10000, not 20000'],
    [{ minSpeechMs: 2.5 }, 'minSpeechMs takes whole milliseconds from 0 to 60000, not 2.5'],
    [{ minSilenceMs: 70000 }, 'minSilenceMs takes whole milliseconds from 0 to 60000, not 70000'],
    [{ maxSpeechS: 0.5 }, 'maxSpeechS takes seconds from 1 to 3600 (0 for no limit), not 0.5'],
    [{ threshold: 0 }, 'threshold takes a probability above 0 and below 1, not 0'],
    [{ threshold: 1 }, 'threshold takes a probability above 0 and below 1, not 1'],
    [{ negThreshold: 1.5 }, 'negThreshold takes a probability above 0 and below 1 (0: the threshold - 0.15), not 1.5'],
    [{ negThreshold: 0.6 }, 'negThreshold 0.6 is above threshold 0.5: speech ends below it, so it cannot be higher'],
    [{ threshold: 0.3, negThreshold: 0.4 }, 'negThreshold 0.4 is above threshold 0.3: speech ends below it, so it cannot be higher'],
  ];
  for (const [options, message] of ranges) {
    for (const call of [() => quelt.segments('a.wav', options), () => quelt.stream({ model: MODEL, ...options })]) {
      await assert.rejects(async () => call(), (e) => e instanceof RangeError && e.message === message, message);
    }
  }
  // Settings the core takes, at their edges.
  for (const options of [{ threshold: 0.01, negThreshold: 0.01 }, { threshold: 0.99 }, { maxSpeechS: 0 }, { padMs: 10000 }]) {
    assert.ok(Array.isArray(await quelt.segments(table.files[0].path, options)), JSON.stringify(options));
  }
  const throws = [
    [() => quelt.segments(42), TypeError],
    [() => quelt.segments(new Float32Array(10)), TypeError],  // no sampleRate
    [() => quelt.segments(new Float32Array(0), { sampleRate: 16000 }), RangeError],
    [() => quelt.segments(new Int16Array(3), { sampleRate: 16000, channels: 2 }), RangeError],
    [() => quelt.segments('a.wav', { padMs: '100' }), TypeError],
    [() => quelt.segments('a.wav', { threshold: null }), TypeError],
    [() => quelt.segments('a.wav', { pad: 100 }), TypeError],
    [() => quelt.segments('a.wav', { sampleRate: 16000 }), TypeError],
    [() => quelt.probabilities('a.wav', { threshold: 0.5 }), TypeError],  // probabilities have no threshold
    [() => quelt.probabilities(new Int16Array(10)), TypeError],
    [() => quelt.segments(new Float32Array(10), { sampleRate: 100 }), RangeError],
    [() => quelt.stream({}), TypeError],
    [() => quelt.stream({ model: 42 }), TypeError],
    [() => quelt.stream({ model: MODEL, audio: 1 }), TypeError],
    [() => quelt.stream({ model: MODEL, channels: 0 }), RangeError],
    [() => quelt.load(5), TypeError],
    [() => new quelt.Model(), TypeError],
  ];
  for (const [call, type] of throws) {
    // Thrown at once, or rejected before any work: both are the caller's fault.
    await assert.rejects(async () => call(), type);
  }
  assert.throws(() => quelt.stream({}), TypeError);  // synchronous where nothing is asynchronous
  // A stream on a model that fails: an 'error' at once, before any write,
  // and nothing left running.
  for (const bad of [notAudio, '/nonexistent/model.bin']) {
    const live = quelt.stream({ model: bad });
    const e = await new Promise((resolve) => live.on('error', resolve));
    assert.match(e.message, /^failed to load VAD model: /);
    assert.ok(e instanceof quelt.QueltError);
    assert.ok(live.destroyed);
  }
  // A chunk of another kind is the writer's fault.
  const live = quelt.stream({ model: MODEL });
  live.write('text');
  assert.ok((await new Promise((resolve) => live.on('error', resolve))) instanceof TypeError);
  quelt.unload();
  await assert.rejects(quelt.segments(table.files[0].path), (e) => e instanceof quelt.QueltError && /no VAD model loaded/.test(e.message));
});

test('the model is read once: its file may go once loaded, for requests and streams', async () => {
  const copy = path.join(table.dir, 'model-copy.bin');
  fs.copyFileSync(MODEL, copy);
  const model = await quelt.load(copy);
  assert.ok(model instanceof quelt.Model);
  assert.equal(model.path, copy);
  fs.unlinkSync(copy);
  const file = table.files[0].path;
  const [expected] = cli([file]);
  assert.deepEqual(pairs(await quelt.segments(file)), expected);
  const a = byName('16000 Hz s16 x1');
  const live = quelt.stream({ model, sampleRate: 16000 });
  const segs = [];
  live.on('segment', (s) => segs.push([s.t0Ms, s.t1Ms]));
  live.end(fs.readFileSync(a.raw));
  await new Promise((resolve, reject) => { live.on('finish', resolve); live.on('error', reject); });
  assert.deepEqual(segs, pairs(await quelt.segments(samplesOf(a), { sampleRate: 16000 })));
  // Unloading the process's model leaves a Model's own.
  quelt.unload();
  assert.deepEqual(checkOrder(await streamed({ model, sampleRate: 16000 }, [fs.readFileSync(a.raw)])).segs, segs);
});

test('the event loop runs on while a 10-minute recording is segmented', async () => {
  await quelt.load(MODEL);
  const delay = monitorEventLoopDelay({ resolution: 1 });
  delay.enable();
  const segs = await quelt.segments(table.ten_minutes);
  delay.disable();
  assert.ok(segs.length > 50);
  const p99 = delay.percentile(99) / 1e6, max = delay.max / 1e6;
  console.log(`event-loop delay while 10 minutes were segmented: p99 ${p99.toFixed(1)} ms, max ${max.toFixed(1)} ms`);
  // One stall of the engine's length would pass a percentile: the largest
  // delay counts, against a bound that a busy machine keeps.
  assert.ok(max < 250, `a delay of ${max} ms: the event loop was held`);
});

test('destroy() during a long push neither waits for the engine nor lets events out after \'close\'', async () => {
  const model = await quelt.load(MODEL);
  const { samples } = await quelt.decode(table.ten_minutes);
  for (const options of [{ sampleRate: 16000 }, { sampleRate: 16000, probabilities: true, audio: true }]) {
    const live = quelt.stream({ model, ...options });
    let closed = false;
    const late = [];
    for (const kind of ['start', 'segment', 'probability', 'event']) live.on(kind, () => { if (closed) late.push(kind); });
    live.on('close', () => { closed = true; });
    live.on('error', () => {});
    await new Promise((resolve) => live.write(samples.subarray(0, 16000), resolve));
    const pushed = new Promise((resolve) => live.write(samples, resolve));
    await new Promise((resolve) => setTimeout(resolve, 50));  // the engine is in the middle of it
    // The loop's largest gap from destroy() on, ticking every millisecond.
    let last = performance.now(), gap = 0;
    const tick = setInterval(() => { const now = performance.now(); gap = Math.max(gap, now - last); last = now; }, 1);
    const t0 = performance.now();
    live.destroy();
    const call = performance.now() - t0;
    gap = Math.max(gap, performance.now() - last);
    await pushed;  // the push ends on the pool, its answer dropped
    await new Promise((resolve) => setTimeout(resolve, 20));
    clearInterval(tick);
    console.log(`destroy() during a push of 10 minutes${options.audio ? ' with audio' : ''}: the call ${call.toFixed(2)} ms, ` +
      `the loop's largest gap ${gap.toFixed(1)} ms`);
    assert.ok(closed, 'no close');
    assert.deepEqual(late, [], 'events after close');
    assert.ok(call < 100 && gap < 100, `the loop was held: the call ${call} ms, a gap of ${gap} ms`);
  }
});

// A worker that loads the package and runs code with it.
function worker(body, data) {
  const code = `
    const { parentPort, workerData } = require('node:worker_threads');
    const quelt = require(workerData.pkg);
    ${body}`;
  return new Worker(code, { eval: true, workerData: { pkg: path.join(__dirname, '..'), model: MODEL, ...data } });
}

test('the addon loads in two workers at once', async () => {
  const expected = cli([table.files[0].path])[0];
  const run = () => new Promise((resolve, reject) => {
    const w = worker(`quelt.load(workerData.model).then(() => quelt.segments(workerData.file))
      .then((s) => parentPort.postMessage(s.map((x) => [x.t0Ms, x.t1Ms])));`, { file: table.files[0].path });
    w.once('message', resolve);
    w.once('error', reject);
  });
  const [a, b] = await Promise.all([run(), run()]);
  assert.deepEqual(a, expected);
  assert.deepEqual(b, expected);
});

test('a worker terminated with requests and a stream in flight: its answers are dropped, and the process goes on', async () => {
  for (const requests of [4, 16]) {
    const w = worker(`quelt.load(workerData.model).then(() => {
        for (let i = 0; i < workerData.requests; i++) {
          quelt.segments(workerData.file).catch(() => {});
          quelt.probabilities(workerData.file).catch(() => {});
        }
        const live = quelt.stream({ model: workerData.model, probabilities: true });
        live.on('error', () => {});
        live.write(new Float32Array(16000 * 120));
        parentPort.postMessage('started');
      });`, { file: table.ten_minutes, requests });
    await new Promise((resolve, reject) => { w.once('message', resolve); w.once('error', reject); });
    assert.equal(await w.terminate(), 1);
  }
  await quelt.load(MODEL);
  assert.deepEqual(pairs(await quelt.segments(table.files[0].path)), cli([table.files[0].path])[0]);
});
