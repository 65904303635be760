// SPDX-License-Identifier: MIT
/// <reference types="node" />
import { Readable, Writable } from 'node:stream';

/** One stretch of speech: milliseconds from the first sample, and seconds. */
export interface Segment {
  t0Ms: number;
  t1Ms: number;
  start: number;
  end: number;
}

/** A live stream's segment; with `audio: true`, its 16 kHz mono samples over [t0Ms, t1Ms). */
export interface LiveSegment extends Segment {
  audio?: Float32Array;
}

/** A segment that begins at startMs is certain; it comes before that segment and is never taken back. */
export interface SpeechStart {
  startMs: number;
}

/** One 32 ms window's speech probability; the window begins at tMs. */
export interface Probability {
  tMs: number;
  p: number;
}

export type LiveEvent = SpeechStart | LiveSegment;

/**
 * The detection settings. Their ranges are the core's: a value out of range
 * throws a RangeError with its message.
 */
export interface Settings {
  /** Speech where a window's probability is at least this (above 0 and below 1; default 0.5). */
  threshold?: number;
  /** Speech goes on until the probability falls below this (at most threshold; default threshold - 0.15, at least 0.01). */
  negThreshold?: number;
  /** Join segments whose gap is shorter (0 to 60000). */
  minSilenceMs?: number;
  /** Then drop segments that are shorter (0 to 60000). */
  minSpeechMs?: number;
  /** Then widen each side, within the recording, merging overlaps (0 to 10000). */
  padMs?: number;
  /** Then split longer segments at their quietest 32 ms frame (1 to 3600; 0 for no limit). */
  maxSpeechS?: number;
}

export interface SampleFormat {
  /** The samples' rate in Hz (1000 to 768000). */
  sampleRate?: number;
  /** Interleaved channels (1 to 1024; default 1). */
  channels?: number;
}

/**
 * A path, a file's bytes (Buffer or Uint8Array), or interleaved samples.
 * A Buffer or typed array is read where it lies, off the event loop: leave it
 * as it is until the promise settles.
 */
export type Source = string | Uint8Array | Float32Array | Int16Array;

/** A request that failed, with the library's or the decoder's message. */
export class QueltError extends Error {
  name: 'QueltError';
}

/** A VAD model, read and checked once: its file may go afterwards. load() makes them. */
export class Model {
  private constructor();
  /** The file it was read from. */
  readonly path: string;
}

/** Loads the process's VAD model, replacing any earlier one, and resolves to it. */
export function load(modelPath: string): Promise<Model>;
/** Frees the process's model (a Model keeps its own). */
export function unload(): void;
/** The speech segments of a recording or of samples (which need sampleRate). */
export function segments(source: Source, options?: Settings & SampleFormat): Promise<Segment[]>;
/** Each 32 ms window's speech probability, in order. */
export function probabilities(source: Source, options?: SampleFormat): Promise<Float32Array>;
/** A recording as the engine takes it: 16 kHz mono samples and the original's length in seconds. */
export function decode(source: string | Uint8Array): Promise<{ samples: Float32Array; seconds: number }>;

export interface StreamOptions extends Settings, SampleFormat {
  /**
   * A Model from load(), or a model file's path, read before the first write
   * (a file that fails is an 'error' at once). Each stream has an engine
   * context of its own.
   */
  model: Model | string;
  /** Emit 'probability' for every 32 ms window. */
  probabilities?: boolean;
  /** Give each 'segment' its samples as audio. */
  audio?: boolean;
}

type Listener<A extends unknown[]> = (...args: A) => void;

/** The events of a LiveStream, with their arguments. */
export interface LiveStreamEvents {
  start: [e: SpeechStart];
  segment: [e: LiveSegment];
  probability: [e: Probability];
  event: [e: LiveEvent];
  error: [error: Error];
  close: [];
  finish: [];
  drain: [];
  pipe: [source: Readable];
  unpipe: [source: Readable];
}

/**
 * A live stream, made by stream(): write s16le Buffers (cut anywhere),
 * Int16Arrays or Float32Arrays of interleaved samples; a chunk is read where
 * it lies, so leave it as it is until its write's callback. Nothing is
 * emitted after 'close'.
 */
export class LiveStream extends Writable {
  private constructor();
  readonly sampleRate: number;
  readonly channels: number;
  /** The starts and segments from now until the stream ends, as an async iterator. */
  events(): AsyncIterableIterator<LiveEvent>;
  on<K extends keyof LiveStreamEvents>(event: K, listener: Listener<LiveStreamEvents[K]>): this;
  once<K extends keyof LiveStreamEvents>(event: K, listener: Listener<LiveStreamEvents[K]>): this;
  off<K extends keyof LiveStreamEvents>(event: K, listener: Listener<LiveStreamEvents[K]>): this;
  addListener<K extends keyof LiveStreamEvents>(event: K, listener: Listener<LiveStreamEvents[K]>): this;
  prependListener<K extends keyof LiveStreamEvents>(event: K, listener: Listener<LiveStreamEvents[K]>): this;
  removeListener<K extends keyof LiveStreamEvents>(event: K, listener: Listener<LiveStreamEvents[K]>): this;
}

export function stream(options: StreamOptions): LiveStream;
/** The library's version. */
export function version(): string;
