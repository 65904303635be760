// SPDX-License-Identifier: MIT
// A browser's WebSocket client (Node's own): streams a raw PCM file to
// quelt-serve's /v1/live in messages of one size or of random sizes, then
// asks it to finish, and prints each text message it gets, then the close
// as {"close":CODE}.
//   node client.mjs URL FILE SIZE|random
import { readFileSync } from 'node:fs';

const [url, file, size] = process.argv.slice(2);
const data = readFileSync(file);
let seed = 12345;
const random = () => (seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648;
const next = () => (size === 'random' ? 1 + Math.floor(random() * 5000) : Number(size));

const ws = new WebSocket(url);
ws.binaryType = 'arraybuffer';
ws.addEventListener('open', () => {
  for (let i = 0; i < data.length;) {
    const n = next();
    ws.send(data.subarray(i, i + n));
    i += n;
  }
  ws.send(JSON.stringify({ type: 'finish' }));
});
ws.addEventListener('message', (e) => console.log(e.data));
ws.addEventListener('close', (e) => console.log(JSON.stringify({ close: e.code, reason: e.reason })));
ws.addEventListener('error', () => { console.error('the connection failed'); process.exitCode = 1; });
