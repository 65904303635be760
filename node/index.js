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
    ? [path.resolve(process.env.QUELT_NODE_ADDON)]  // a relative path is the working folder's, not a module's name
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

// The options that are detection settings: their ranges and messages are
// the core's, through checkSettings.
const SETTING_OPTIONS = addon.settingNames;

// The detection settings of an options object, checked: each a number, then
// the core's ranges.
function settingsOf(options) {
  const out = {};
  for (const name of SETTING_OPTIONS) {
    const v = options[name];
    if (v === undefined) continue;
    if (typeof v !== 'number') throw new TypeError(`${name} must be a number, not ${typeof v}`);
    out[name] = v;
  }
  const message = addon.checkSettings(out);
  if (message !== null) throw new RangeError(message);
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
  if (typeof channels !== 'number' || !Number.isInteger(channels)) throw new TypeError('channels must be a whole number');
  // The ranges are the core's.
  const refused = addon.checkFormat(sampleRate ?? 16000, channels);
  if (refused) throw new RangeError(refused);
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

const SAMPLE_OPTIONS = ['sampleRate', 'channels'];
const SEGMENT_OPTIONS = [...SAMPLE_OPTIONS, ...SETTING_OPTIONS];
const STREAM_OPTIONS = ['model', 'probabilities', 'audio', ...SEGMENT_OPTIONS];

const rejected = (e) => { throw queltError(e); };

/**
 * Loads the process's VAD model, replacing any earlier one, and resolves to
 * it as a Model, which stream() also takes.
 */
async function load(modelPath) {
  if (typeof modelPath !== 'string' || modelPath === '') throw new TypeError('load takes the model file\'s path');
  return addon.load(modelPath).catch(rejected);
}

/** Frees the process's model (Model objects keep theirs). */
function unload() {
  addon.unload();
}

/** The speech segments of a recording (a path or its bytes) or of samples. */
async function segments(source, options) {
  const [src, rate, channels] = request(source, options, SEGMENT_OPTIONS);
  const settings = settingsOf(options || {});
  return addon.segments(src, rate, channels, settings).catch(rejected);
}

/** The speech probability of each 32 ms window of a recording or of samples. */
async function probabilities(source, options) {
  const [src, rate, channels] = request(source, options, SAMPLE_OPTIONS);
  return addon.probabilities(src, rate, channels).catch(rejected);
}

/** A recording as the engine takes it: 16 kHz mono samples, and its length in seconds. */
async function decode(source) {
  const [src, rate, channels] = request(source, undefined, []);
  return addon.decode(src, rate, channels).catch(rejected);
}

/**
 * A live stream, made by stream(): write s16le Buffers, Int16Arrays or
 * Float32Arrays of interleaved samples, cut anywhere; 'start' and 'segment'
 * events (and 'event' for both) come as soon as each is certain, and the
 * last ones when the stream ends. Nothing is emitted after 'close'.
 */
class LiveStream extends Writable {
  constructor(options) {
    options = checkOptions(options, STREAM_OPTIONS);
    const { model } = options;
    if (!(model instanceof addon.Model) && (typeof model !== 'string' || model === '')) {
      throw new TypeError('stream needs model: a Model from load(), or the model file\'s path');
    }
    const { sampleRate, channels } = sampleFormat(options, false);
    const settings = settingsOf(options);
    for (const flag of ['probabilities', 'audio']) {
      if (options[flag] !== undefined && typeof options[flag] !== 'boolean') throw new TypeError(`${flag} must be true or false`);
    }
    super({ objectMode: true });
    this.sampleRate = sampleRate;
    this.channels = channels;
    this._native = new addon.Stream(model, sampleRate, channels, settings, !!options.probabilities, !!options.audio);
  }

  // The model (when given as a path) and the engine context, on the pool
  // before any write: a model that fails is an 'error' at once.
  _construct(callback) {
    this._native.open().then(() => callback(), (e) => callback(queltError(e)));
  }

  _emitAll(events) {
    if (this.destroyed) return;  // nothing after destroy(), so nothing after 'close'
    for (const e of events) {
      if (e.p !== undefined) {
        this.emit('probability', e);
        continue;
      }
      this.emit(e.startMs !== undefined ? 'start' : 'segment', e);
      this.emit('event', e);
    }
  }

  _settle(step, callback) {
    step.then((events) => {
      this._emitAll(events);
      callback();
    }, (e) => callback(this.destroyed ? null : queltError(e)));
  }

  // The chunk is read where it lies, on the pool: it must stay as it is
  // until its write's callback.
  _write(chunk, encoding, callback) {
    if (!isSamples(chunk) && !isBytes(chunk)) {
      callback(new TypeError('write s16le Buffers, Int16Arrays or Float32Arrays'));
      return;
    }
    if (chunk.byteLength === 0) {
      callback();  // nothing to push, and nothing waits: each push hands out all it made
      return;
    }
    this._settle(this._native.push(chunk), callback);
  }

  _final(callback) {
    this._settle(this._native.finish(), callback);
  }

  // Never waits for the engine: a step that runs closes it when done.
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

module.exports = {
  load, unload, segments, probabilities, decode, stream, LiveStream, Model: addon.Model, QueltError,
  version: () => addon.version(),
};
