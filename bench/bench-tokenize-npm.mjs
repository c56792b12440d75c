// The npm tokenizer's MB/s on the text bench-tokenize builds (corpus records
// joined by newlines up to 1 MiB, or LIMIT bytes), one call, best of three.
// Run from tests/js:
//   node ../../bench/bench-tokenize-npm.mjs CORPUS.jsonl NAME [LIMIT]
import fs from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

// run from tests/js, whose module resolves the packages
const { referenceEncoder } = await import(pathToFileURL(path.resolve('reference-tokenizers.mjs')));
const [corpusPath, name, limitText] = process.argv.slice(2);
const limit = Number(limitText || 1 << 20);
const records = fs.readFileSync(corpusPath, 'utf8').split('\n').filter((l) => l).map((l) => JSON.parse(l));
// the same strided pick as bench-tokenize.cpp, cut to the byte limit (a
// reference that is too slow for a whole MiB is timed on less)
const total = records.reduce((n, r) => n + Buffer.byteLength(r) + 1, 0);
const stride = Math.max(1, Math.floor(total / (1 << 20)));
const perPass = Math.ceil(records.length / stride);
const parts = [];
let bytes = 0;
for (let k = 0; bytes < (1 << 20) && records.length > 0; ++k) {
    const pass = Math.floor(k / perPass);
    const i = (k % perPass) * stride + (pass % stride);
    if (i < records.length) {
        parts.push(records[i]);
        bytes += Buffer.byteLength(records[i]) + 1;
    }
}
const text = Buffer.from(parts.join('\n') + '\n').subarray(0, limit).toString('utf8');
bytes = Buffer.byteLength(text);

const encode = await referenceEncoder(name);
let best = Infinity;
for (let round = 0; round < 3; ++round) {
    const t0 = process.hrtime.bigint();
    encode(text);
    best = Math.min(best, Number(process.hrtime.bigint() - t0) / 1e9);
}
console.log((bytes / best / 1e6).toFixed(2));
