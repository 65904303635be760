// SPDX-License-Identifier: MIT
'use strict';
// Where the speech is in a recording, and in a stream as it arrives, from
// the native addon. Every request runs on libuv's threads, each on an engine
// context of its own; the event loop only hands requests out.

// OpenMP reads its thread limit once, when the addon's libraries load: one
// engine thread a context, since spinning engine threads stall one another
// on a busy machine, and parallelism comes from requests instead.
if (!process.env.OMP_THREAD_LIMIT) process.env.OMP_THREAD_LIMIT = '1';

const os = require('node:os');
const path = require('node:path');

// Requests run on libuv's pool, which is made at its first use with
// UV_THREADPOOL_SIZE threads (4 unless set): a thread for every usable CPU.
if (!process.env.UV_THREADPOOL_SIZE) process.env.UV_THREADPOOL_SIZE = String(os.availableParallelism());
const { Writable } = require('node:stream');

function loadAddon() {
  const tried = [];
  const candidates = process.env.QUELT_NODE_ADDON
    ? [process.env.QUELT_NODE_ADDON]
    : [path.join(__dirname, 'build', 'Release', 'quelt.node'), path.join(__dirname, 'quelt.node')];
  for (const file of candidates) {
    try {
      return require(file);
    } catch (e) {
      tried.push(`${file}: ${e.message.split('\n')[0]}`);
    }
  }
  throw new Error(`cannot load the quelt addon (set QUELT_NODE_ADDON to its path); tried: ${tried.join('; ')}`);
}

const addon = loadAddon();

/** A recording or a request that failed, with the library's or the decoder's message. */
class QueltError extends Error {
  constructor(message) {
    super(message);
    this.name = 'QueltError';
  }
}

function queltError(e) {
  return e && e.quelt ? new QueltError(e.message) : e;
}

const SETTINGS = [
  ['minSilenceMs', 'min_silence_ms', 0, 60000, true],
  ['minSpeechMs', 'min_speech_ms', 0, 60000, true],
  ['padMs', 'pad_ms', 0, 10000, true],
  ['maxSpeechS', 'max_speech_s', 1, 3600, false],
];

// The detection settings of an options object, checked; every key present.
function settingsOf(options) {
  const out = { min_silence_ms: 0, min_speech_ms: 0, pad_ms: 0, max_speech_s: 0 };
  for (const [name, key, lo, hi, whole] of SETTINGS) {
    const v = options[name];
    if (v === undefined || v === 0) continue;
    if (typeof v !== 'number') throw new TypeError(`${name} must be a number, not ${typeof v}`);
    if (!(v >= lo && v <= hi) || (whole && !Number.isInteger(v))) {
      throw new RangeError(whole ? `${name} takes whole milliseconds from 0 to ${hi}, not ${v}`
        : `${name} takes seconds from 1 to 3600 (0 for no limit), not ${v}`);
    }
    out[key] = v;
  }
  return out;
}

function checkOptions(options, allowed) {
  if (options === undefined) return {};
  if (options === null || typeof options !== 'object') throw new TypeError('options must be an object');
  for (const key of Object.keys(options)) {
    if (!allowed.includes(key)) throw new TypeError(`unknown option ${key} (${allowed.join(', ')})`);
  }
  return options;
}

function sampleFormat(options, needed) {
  const { sampleRate, channels = 1 } = options;
  if (needed && sampleRate === undefined) throw new TypeError('samples need sampleRate, their rate in Hz');
  if (sampleRate !== undefined && (typeof sampleRate !== 'number' || !Number.isInteger(sampleRate))) {
    throw new TypeError('sampleRate must be a whole number of Hz');
  }
  if (sampleRate !== undefined && !(sampleRate >= 1000 && sampleRate <= 768000)) {
    throw new RangeError(`sampleRate must be from 1000 to 768000 Hz, not ${sampleRate}`);
  }
  if (typeof channels !== 'number' || !Number.isInteger(channels)) throw new TypeError('channels must be a whole number');
  if (!(channels >= 1 && channels <= 64)) throw new RangeError(`channels must be from 1 to 64, not ${channels}`);
  return { sampleRate: sampleRate ?? 16000, channels };
}

const isSamples = (v) => v instanceof Float32Array || v instanceof Int16Array;
const isBytes = (v) => v instanceof Uint8Array;  // Buffers too

// The arguments of a request for a recording or samples, checked.
function request(source, options, allowed) {
  options = checkOptions(options, allowed);
  if (typeof source === 'string') {
    if (source === '') throw new TypeError('the path is empty');
    if (source.includes('\0')) throw new TypeError('a path cannot hold a NUL byte');
    if (options.sampleRate !== undefined) throw new TypeError('sampleRate is for samples; a recording says its own rate');
    return [source, 0, 0];
  }
  if (isBytes(source)) {
    if (source.length === 0) throw new RangeError('the bytes are empty: there is nothing to segment');
    if (options.sampleRate !== undefined) {
      throw new TypeError('a Buffer is read as a file\'s bytes; for raw samples pass an Int16Array or a Float32Array');
    }
    return [source, 0, 0];
  }
  if (isSamples(source)) {
    const { sampleRate, channels } = sampleFormat(options, true);
    if (source.length === 0) throw new RangeError('the samples are empty: there is nothing to segment');
    if (source.length % channels) throw new RangeError(`${source.length} samples are not whole frames of ${channels} channels`);
    return [source, sampleRate, channels];
  }
  throw new TypeError('a recording is a path, a Buffer or Uint8Array of its bytes, or a Float32Array or Int16Array of samples');
}

const SEGMENT_OPTIONS = ['sampleRate', 'channels', 'minSilenceMs', 'minSpeechMs', 'padMs', 'maxSpeechS'];

/** Loads the process's VAD model, replacing any earlier one. */
async function load(modelPath) {
  if (typeof modelPath !== 'string' || modelPath === '') throw new TypeError('load takes the model file\'s path');
  return addon.load(modelPath).catch((e) => { throw queltError(e); });
}

/** Frees the process's model. */
function unload() {
  addon.unload();
}

/** The speech segments of a recording (a path or its bytes) or of samples. */
async function segments(source, options) {
  const [src, rate, channels] = request(source, options, SEGMENT_OPTIONS);
  const settings = settingsOf(options || {});
  return addon.segments(src, rate, channels, settings).catch((e) => { throw queltError(e); });
}

/** A recording as the engine takes it: 16 kHz mono samples, and its length in seconds. */
async function decode(source) {
  const [src, rate, channels] = request(source, undefined, []);
  return addon.decode(src, rate, channels).catch((e) => { throw queltError(e); });
}

/**
 * A live stream: write s16le Buffers, Int16Arrays or Float32Arrays of
 * interleaved samples; 'start' and 'segment' events (and 'event' for both)
 * come as soon as each is certain, and the last ones when the stream ends.
 */
class LiveStream extends Writable {
  constructor(options) {
    options = checkOptions(options, ['model', ...SEGMENT_OPTIONS]);
    if (typeof options.model !== 'string' || options.model === '') throw new TypeError('stream needs model, the model file\'s path');
    const { sampleRate, channels } = sampleFormat(options, false);
    const settings = settingsOf(options);
    super({ objectMode: true });
    this.sampleRate = sampleRate;
    this.channels = channels;
    this._native = new addon.Stream(options.model, sampleRate, channels, settings);
    this._carry = Buffer.alloc(0);  // part of a frame, from a Buffer that cut it
    this._listeners = new Set();
  }

  _samples(chunk) {
    if (isSamples(chunk)) {
      if (chunk.length % this.channels) throw new RangeError(`${chunk.length} samples are not whole frames of ${this.channels} channels`);
      return chunk;
    }
    if (!isBytes(chunk)) throw new TypeError('write s16le Buffers, Int16Arrays or Float32Arrays');
    const bytes = Buffer.concat([this._carry, chunk]);
    const frame = 2 * this.channels, whole = bytes.length - (bytes.length % frame);
    this._carry = Buffer.from(bytes.subarray(whole));
    const aligned = Buffer.alloc(whole);  // of its own: an Int16Array needs an even offset
    bytes.copy(aligned, 0, 0, whole);
    return new Int16Array(aligned.buffer, aligned.byteOffset, whole / 2);
  }

  _emitAll(events) {
    for (const e of events) {
      this.emit(e.startMs !== undefined ? 'start' : 'segment', e);
      this.emit('event', e);
    }
  }

  _write(chunk, encoding, callback) {
    let samples;
    try {
      samples = this._samples(chunk);
    } catch (e) {
      callback(e);
      return;
    }
    this._native.push(samples).then((events) => {
      this._emitAll(events);
      callback();
    }, (e) => callback(queltError(e)));
  }

  _final(callback) {
    this._native.finish(new Int16Array(0)).then((events) => {
      this._emitAll(events);
      callback();
    }, (e) => callback(queltError(e)));
  }

  _destroy(error, callback) {
    this._native.close();
    callback(error);
  }

  /** The same events as an async iterator, from now until the stream ends. */
  events() {
    const queue = [], waiting = [];
    let done = false, failure = null;
    const wake = () => { while (waiting.length) waiting.shift()(); };
    const onEvent = (e) => { queue.push(e); wake(); };
    const onEnd = () => { done = true; wake(); };
    const onError = (e) => { failure = e; done = true; wake(); };
    this.on('event', onEvent);
    this.once('finish', onEnd);
    this.once('close', onEnd);
    this.once('error', onError);
    const stop = () => {
      this.off('event', onEvent);
      this.off('finish', onEnd);
      this.off('close', onEnd);
      this.off('error', onError);
    };
    return {
      [Symbol.asyncIterator]() { return this; },
      next: async () => {
        for (;;) {
          if (queue.length) return { value: queue.shift(), done: false };
          if (failure) { stop(); const e = failure; failure = null; throw e; }
          if (done) { stop(); return { value: undefined, done: true }; }
          await new Promise((resolve) => waiting.push(resolve));
        }
      },
      return: async () => { stop(); return { value: undefined, done: true }; },
    };
  }
}

/** A live stream (see LiveStream). */
function stream(options) {
  return new LiveStream(options);
}

module.exports = { load, unload, segments, decode, stream, LiveStream, QueltError, version: () => addon.version() };
