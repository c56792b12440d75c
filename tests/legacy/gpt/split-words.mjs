// The word pattern of the GPT-family splitter, run by node's RegExp as an
// independent oracle: the POSIX classes spelled out for the classic locale.
//   node split-words.mjs IN OUT
// IN holds one text per line in hex; OUT gets one line per text, its words
// in hex separated by spaces.
import { readFileSync, writeFileSync } from 'node:fs';

const ws = ' \\t\\n\\v\\f\\r';
const pattern = new RegExp(
    "'s|'t|'re|'ve|'m|'ll|'d| ?[A-Za-z]+| ?[0-9]+| ?[^" + ws + "A-Za-z0-9]+|[" + ws + "]+(?![^" + ws + "])|[" + ws + "]+",
    'g');

const hex = (s) => Buffer.from(s, 'latin1').toString('hex');
const lines = readFileSync(process.argv[2], 'utf8').split('\n').filter((l, i, all) => i < all.length - 1 || l !== '');
const out = lines.map((line) => {
    const text = Buffer.from(line, 'hex').toString('latin1');
    return (text.match(pattern) || []).map(hex).join(' ');
});
writeFileSync(process.argv[3], out.join('\n') + '\n');
