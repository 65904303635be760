// SPDX-License-Identifier: MIT
// The declarations as a TypeScript user meets them: tsc --noEmit --strict
// passes on this file, and every line marked @ts-expect-error is refused.
import * as quelt from '..';

async function use(): Promise<void> {
  const model: quelt.Model = await quelt.load('model.bin');
  const segs: quelt.Segment[] = await quelt.segments('talk.wav', { threshold: 0.3, negThreshold: 0.2, padMs: 100 });
  const probs: Float32Array = await quelt.probabilities(new Int16Array(512), { sampleRate: 16000 });
  const { samples, seconds } = await quelt.decode(Buffer.alloc(10));
  const live: quelt.LiveStream = quelt.stream({ model, sampleRate: 48000, channels: 2, probabilities: true, audio: true });
  quelt.stream({ model: 'model.bin' });
  live.on('start', (e) => e.startMs.toFixed());
  live.once('segment', (e) => e.audio?.length);
  live.on('probability', ({ tMs, p }) => tMs + p);
  live.off('event', (e) => ('startMs' in e ? e.startMs : e.t1Ms));
  live.once('error', (e: Error) => e.message);
  live.once('close', () => {});
  live.on('finish', () => {});
  live.on('drain', () => {});
  live.on('pipe', (source) => source.pause());
  live.write(Buffer.alloc(3));
  for await (const e of live.events()) if ('t0Ms' in e) e.t1Ms.toFixed();
  void [segs, probs, samples, seconds];

  // @ts-expect-error the constructor is stream()'s
  new quelt.LiveStream({ model });
  // @ts-expect-error models come from load()
  new quelt.Model();
  // @ts-expect-error a start has no t0Ms
  live.on('start', (e) => e.t0Ms);
  // @ts-expect-error a probability is not a segment
  live.once('probability', (e: quelt.Segment) => e);
  // @ts-expect-error probabilities have no threshold
  await quelt.probabilities('talk.wav', { threshold: 0.5 });
  // @ts-expect-error no such event
  live.on('segments', () => {});
  // @ts-expect-error a model is a path or a Model
  quelt.stream({ model: 5 });
}
void use;
