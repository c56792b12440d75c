"""Writes an RWKV model file from weights given in the oracle's input layout
(rwkv_reference.py), through the byte-layout writer rwkv_fixture.py.

Input (little-endian): u32 version, u32 matrix type (0 FP32, 1 FP16), u32
length and the text of the changes to make (one per line, below), then the
oracle's input (n_vocab, n_embed, n_ffn, n_layer, n_tokens, tokens,
weights). Output: the model file.

Changes: "drop KEY" leaves a record out; "shape KEY W [H]" writes a record
with that shape (its values cut or repeated to fit); "type KEY T" stores a
record as type T (0 or 1); "keylen KEY N" writes N as its key length;
"header I V" sets header field I to V; "cut N" drops the last N bytes;
"append KEY W" adds a 1-D FP32 record of W zeros (KEY may spell bytes as
\\xNN)."""

import struct
import sys

import numpy as np

import rwkv_fixture as fx


def main():
    raw = open(sys.argv[1], "rb").read()
    version, mtype, n_text = struct.unpack_from("<3I", raw, 0)
    changes = [line.split() for line in raw[12:12 + n_text].decode().splitlines() if line.strip()]
    pos = 12 + n_text
    V, E, F, L, T = struct.unpack_from("<5I", raw, pos)
    pos += 20 + 4 * T
    values = np.frombuffer(raw, dtype="<f4", offset=pos)
    at = [0]

    def take(*shape):
        n = int(np.prod(shape))
        out = values[at[0]:at[0] + n].reshape(shape)
        at[0] += n
        return out

    records = [("emb.weight", take(V, E)), ("blocks.0.ln0.weight", take(E)), ("blocks.0.ln0.bias", take(E))]
    for i in range(L):
        p = "blocks.%d." % i
        names = ["ln1.weight", "ln1.bias", "att.time_mix_k", "att.time_mix_v", "att.time_mix_r",
                 "att.time_first", "att.time_decay"]
        records += [(p + n, take(E)) for n in names]
        records += [(p + n, take(E, E)) for n in ["att.key.weight", "att.value.weight",
                                                   "att.receptance.weight", "att.output.weight"]]
        records += [(p + n, take(E)) for n in ["ln2.weight", "ln2.bias", "ffn.time_mix_k", "ffn.time_mix_r"]]
        records += [(p + "ffn.key.weight", take(F, E)), (p + "ffn.value.weight", take(E, F)),
                    (p + "ffn.receptance.weight", take(E, E))]
    records += [("ln_out.weight", take(E)), ("ln_out.bias", take(E)), ("head.weight", take(V, E))]
    assert at[0] == values.size

    head = [fx.MAGIC, version, V, E, L, mtype]
    for c in changes:
        if c[0] == "header":
            head[int(c[1])] = int(c[2], 0)
        elif c[0] == "append":
            key = c[1].encode().decode("unicode_escape").encode("latin-1")
            records.append((key, np.zeros(int(c[2]), dtype=np.float32)))
    out = struct.pack("<6I", *head)
    for key, array in records:
        dtype = mtype if array.ndim == 2 and key not in ("emb.weight", "head.weight") else 0
        mine = [c for c in changes if len(c) > 1 and c[1] == key]
        if any(c[0] == "drop" for c in mine):
            continue
        keylen = None
        for c in mine:
            if c[0] == "shape":
                shape = [int(v) for v in c[2:]]
                n = int(np.prod(shape))
                flat = np.resize(array.reshape(-1), n)
                array = flat.reshape(shape[::-1]) if len(shape) == 2 else flat
            elif c[0] == "type":
                dtype = int(c[2])
            elif c[0] == "keylen":
                keylen = int(c[2], 0)
        rec = fx.record(key, array, dtype)
        if keylen is not None:
            rec = rec[:4] + struct.pack("<I", keylen) + rec[8:]
        out += rec
    for c in changes:
        if c[0] == "cut":
            out = out[:-int(c[1])]
    open(sys.argv[2], "wb").write(out)


main()
