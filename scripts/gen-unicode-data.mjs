#!/usr/bin/env node
// Generates llama/vocab/unicode-data.cpp: the code point class ranges and canonical
// decompositions of Unicode 13.0.0, the simple lower-case pairs of Unicode
// 14.0.0, and the two-level class table built from the ranges.
//
// Sources:
//   - npm @unicode/unicode-13.0.0 and @unicode/unicode-14.0.0 (installed in
//     tests/js by scripts/install-deps.sh): general categories, lower case.
//   - Debian's unicode-data (/usr/share/unicode/UnicodeData.txt) for the two
//     fields the npm data lacks, the digit value and the canonical
//     decomposition, taken only for code points assigned in 13.0.0 (by the
//     npm general categories). Both fields are frozen for assigned code
//     points, so a later database gives the 13.0.0 values.
//
// Rerun from the repository root:
//   node scripts/gen-unicode-data.mjs > llama/vocab/unicode-data.cpp

import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const npm = path.join(root, 'tests', 'js', 'node_modules', '@unicode');

async function codePoints(version, category) {
    const file = path.join(npm, `unicode-${version}`, 'General_Category', category, 'code-points.mjs');
    return (await import(pathToFileURL(file))).default;
}

const MAX_CP = 0x110000;

// class of every code point from the 13.0.0 categories; 0 = no table
const CLASS = { digit: 1, letter: 2, whitespace: 3, accent: 4, punctuation: 5, symbol: 6, control: 7 };
const cls = new Uint8Array(MAX_CP);
const assigned = new Uint8Array(MAX_CP);

const categories = {
    letter: ['Uppercase_Letter', 'Lowercase_Letter', 'Titlecase_Letter', 'Modifier_Letter', 'Other_Letter'],
    accent: ['Nonspacing_Mark', 'Spacing_Mark', 'Enclosing_Mark'],
    punctuation: ['Connector_Punctuation', 'Dash_Punctuation', 'Open_Punctuation', 'Close_Punctuation',
                  'Initial_Punctuation', 'Final_Punctuation', 'Other_Punctuation'],
    symbol: ['Math_Symbol', 'Currency_Symbol', 'Modifier_Symbol', 'Other_Symbol'],
    control: ['Control', 'Format', 'Surrogate', 'Private_Use', 'Unassigned'],
};

for (const [name, list] of Object.entries(categories)) {
    for (const cat of list) {
        for (const cp of await codePoints('13.0.0', cat)) {
            cls[cp] = CLASS[name];
        }
    }
}
assigned.fill(1);
for (const cp of await codePoints('13.0.0', 'Unassigned')) {
    assigned[cp] = 0;
}
for (const cp of await codePoints('13.0.0', 'Decimal_Number')) {
    cls[cp] = CLASS.digit;
}

// UnicodeData.txt: digit values and canonical decompositions
const unicodeData = new Map();
{
    const lines = fs.readFileSync('/usr/share/unicode/UnicodeData.txt', 'utf8').split('\n');
    for (const line of lines) {
        if (!line) continue;
        const f = line.split(';');
        unicodeData.set(parseInt(f[0], 16), f);
    }
}
for (const [cp, f] of unicodeData) {
    // field 7 is the digit value, set for Numeric_Type Decimal and Digit
    if (assigned[cp] && f[7] !== '') {
        cls[cp] = CLASS.digit;
    }
}

const whitespace = [[0x09, 0x0D], [0x1C, 0x20], [0x85, 0x85], [0xA0, 0xA0], [0x1680, 0x1680], [0x2000, 0x200A],
                    [0x2028, 0x2029], [0x202F, 0x202F], [0x205F, 0x205F], [0x3000, 0x3000]];
for (const [a, b] of whitespace) {
    for (let cp = a; cp <= b; ++cp) cls[cp] = CLASS.whitespace;
}

function rangesOf(k) {
    const out = [];
    for (let cp = 0; cp < MAX_CP; ++cp) {
        if (cls[cp] !== k) continue;
        const first = cp;
        while (cp + 1 < MAX_CP && cls[cp + 1] === k) ++cp;
        out.push([first, cp]);
    }
    return out;
}

// full canonical decomposition, recursively expanded
function decompose(cp) {
    const f = unicodeData.get(cp);
    if (!f || f[5] === '' || f[5].startsWith('<')) return [cp];
    return f[5].split(' ').flatMap((h) => decompose(parseInt(h, 16)));
}

const nfd = [];
for (const cp of [...unicodeData.keys()].sort((a, b) => a - b)) {
    if (!assigned[cp]) continue;
    if (cp >= 0xAC00 && cp <= 0xD7A3) continue; // Hangul syllables decompose arithmetically
    if (cp === 0x11938 || cp === 0x2FA1C) continue;
    const d = decompose(cp);
    if (d.length === 1 && d[0] === cp) continue;
    for (const x of d) nfd.push([cp, x]);
}

const lowerFile = path.join(npm, 'unicode-14.0.0', 'Simple_Case_Mapping', 'Lowercase', 'code-points.mjs');
const lowerMap = (await import(pathToFileURL(lowerFile))).default;
const lower = [...lowerMap.entries()].filter(([a, b]) => a !== b).sort((a, b) => a[0] - b[0]);

// two-level class table: 256-code-point blocks, identical blocks shared
const blocks = [];
const blockIndex = new Map();
const stage1 = [];
for (let b = 0; b < MAX_CP / 256; ++b) {
    const block = Array.from(cls.subarray(b * 256, b * 256 + 256));
    const key = block.join(',');
    if (!blockIndex.has(key)) {
        blockIndex.set(key, blocks.length);
        blocks.push(block);
    }
    stage1.push(blockIndex.get(key));
}

const hex = (v) => '0x' + v.toString(16).toUpperCase().padStart(4, '0');
const out = [];
out.push('// Generated by scripts/gen-unicode-data.mjs; do not edit.');
out.push('// Rerun from the repository root: node scripts/gen-unicode-data.mjs > llama/vocab/unicode-data.cpp');
out.push('');
out.push('#include "unicode-data.h"');
out.push('');
out.push('namespace LLAMA_NS {');
out.push('');
out.push('namespace {');
out.push('');
const tables = [['digit', CLASS.digit], ['letter', CLASS.letter], ['whitespace', CLASS.whitespace],
                ['accent_mark', CLASS.accent], ['punctuation', CLASS.punctuation], ['symbol', CLASS.symbol],
                ['control', CLASS.control]];
const emitPairs = (name, pairs) => {
    out.push(`const unicode_cpt_pair ${name}[] = {`);
    for (let i = 0; i < pairs.length; i += 6) {
        out.push('    ' + pairs.slice(i, i + 6).map(([a, b]) => `{${hex(a)}, ${hex(b)}}`).join(', ') + ',');
    }
    out.push('};');
    out.push('');
};
for (const [name, k] of tables) emitPairs(`ranges_${name}`, rangesOf(k));
emitPairs('pairs_nfd', nfd);
emitPairs('pairs_lowercase', lower);
out.push('template <size_t N>');
out.push('std::vector<std::pair<uint32_t, uint32_t>> ranges(const unicode_cpt_pair (&rows)[N]) {');
out.push('    std::vector<std::pair<uint32_t, uint32_t>> result;');
out.push('    result.reserve(N);');
out.push('    for (const auto & row : rows) {');
out.push('        result.emplace_back(row.first, row.second);');
out.push('    }');
out.push('    return result;');
out.push('}');
out.push('');
out.push('} // namespace');
out.push('');
for (const [name] of tables) {
    out.push(`const std::vector<std::pair<uint32_t, uint32_t>> unicode_ranges_${name} = ranges(ranges_${name});`);
}
out.push('');
out.push('const std::multimap<uint32_t, uint32_t> unicode_map_nfd = [] {');
out.push('    std::multimap<uint32_t, uint32_t> map;');
out.push('    for (const auto & row : pairs_nfd) {');
out.push('        map.emplace_hint(map.end(), row.first, row.second);');
out.push('    }');
out.push('    return map;');
out.push('}();');
out.push('');
out.push('const std::map<uint32_t, uint32_t> unicode_map_lowercase = [] {');
out.push('    std::map<uint32_t, uint32_t> map;');
out.push('    for (const auto & row : pairs_lowercase) {');
out.push('        map.emplace_hint(map.end(), row.first, row.second);');
out.push('    }');
out.push('    return map;');
out.push('}();');
out.push('');
out.push(`const uint16_t unicode_class_stage1[${stage1.length}] = {`);
for (let i = 0; i < stage1.length; i += 32) {
    out.push('    ' + stage1.slice(i, i + 32).join(',') + ',');
}
out.push('};');
out.push('');
out.push(`const uint8_t unicode_class_stage2[${blocks.length}][256] = {`);
for (const block of blocks) {
    out.push('    {');
    for (let i = 0; i < 256; i += 64) {
        out.push('        ' + block.slice(i, i + 64).join(',') + ',');
    }
    out.push('    },');
}
out.push('};');
out.push('');
out.push('} // namespace LLAMA_NS');
process.stdout.write(out.join('\n') + '\n');
process.stderr.write(tables.map(([n, k]) => `${n} ${rangesOf(k).length}`).join(', ') +
                     `; nfd ${nfd.length} pairs over ${new Set(nfd.map((p) => p[0])).size} keys` +
                     `; lowercase ${lower.length}; ${blocks.length} class blocks\n`);
