// SPDX-License-Identifier: MIT
/// <reference types="node" />
import { Writable } from 'node:stream';

/** One stretch of speech: milliseconds from the first sample, and seconds. */
export interface Segment {
  t0Ms: number;
  t1Ms: number;
  start: number;
  end: number;
}

/** A segment that begins at startMs is certain; it comes before that segment and is never taken back. */
export interface SpeechStart {
  startMs: number;
}

export type LiveEvent = SpeechStart | Segment;

/** The hosts' detection settings, applied in this order. */
export interface Settings {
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
  /** Interleaved channels (1 to 64; default 1). */
  channels?: number;
}

/** A path, a file's bytes (Buffer or Uint8Array), or interleaved samples. */
export type Source = string | Uint8Array | Float32Array | Int16Array;

/** A request that failed, with the library's or the decoder's message. */
export class QueltError extends Error {
  name: 'QueltError';
}

/** Loads the process's VAD model, replacing any earlier one. */
export function load(modelPath: string): Promise<void>;
/** Frees the process's model. */
export function unload(): void;
/** The speech segments of a recording or of samples (which need sampleRate). */
export function segments(source: Source, options?: Settings & SampleFormat): Promise<Segment[]>;
/** A recording as the engine takes it: 16 kHz mono samples and the original's length in seconds. */
export function decode(source: string | Uint8Array): Promise<{ samples: Float32Array; seconds: number }>;

export interface StreamOptions extends Settings, SampleFormat {
  /** The VAD model file: each stream has an engine context of its own. */
  model: string;
}

/** A live stream: write s16le Buffers, Int16Arrays or Float32Arrays of interleaved samples. */
export class LiveStream extends Writable {
  readonly sampleRate: number;
  readonly channels: number;
  /** The events from now until the stream ends, as an async iterator. */
  events(): AsyncIterableIterator<LiveEvent>;
  on(event: 'start', listener: (e: SpeechStart) => void): this;
  on(event: 'segment', listener: (e: Segment) => void): this;
  on(event: 'event', listener: (e: LiveEvent) => void): this;
  on(event: string | symbol, listener: (...args: any[]) => void): this;
}

export function stream(options: StreamOptions): LiveStream;
/** The library's version. */
export function version(): string;
