"""Writes GPT-family container files with tiny random weights, written from
the byte layout: magic 6C 6D 67 67, the family's 32-bit header fields, the
vocabulary (an int32 count first for GPT-J and GPT-2), then tensor records
(int32 dimension count, name length, type, the dimensions, the name, the
data) up to the end of the file.

    gpt_fixture.py OUTDIR        valid files of every header shape and a
                                 hostile table made from them, with
                                 OUTDIR/manifest.txt describing each
"""

import os
import struct
import sys

import numpy as np

MAGIC = 0x67676D6C
F32, F16 = 0, 1

# header fields per shape; "f" marks a float field
SHAPES = {
    "gptj": ["n_vocab", "n_ctx", "n_embd", "n_head", "n_layer", "n_rot", "ftype"],
    "gpt2": ["n_vocab", "n_ctx", "n_embd", "n_head", "n_layer", "ftype"],
    "neox7": ["n_vocab", "n_ctx", "n_embd", "n_head", "n_layer", "n_rot", "ftype"],
    "neox8": ["n_vocab", "n_ctx", "n_embd", "n_head", "n_layer", "n_rot", "par_res", "ftype"],
    "mpt": ["d_model", "max_seq_len", "n_heads", "n_layers", "n_vocab", "f:alibi_bias_max", "f:clip_qkv", "ftype"],
}
VOCAB_COUNT = {"gptj": True, "gpt2": True, "neox7": False, "neox8": False, "mpt": False}


def fnv1a(data):
    h = 0xCBF29CE484222325
    for b in data:
        h = ((h ^ b) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return h


def record(name, array, ttype, n_dims=None, name_len=None, dims=None):
    """One tensor record; a numpy array of shape (ne1, ne0) is a [ne0, ne1]
    tensor. The keyword arguments override what the record says."""
    data = array.astype(np.float32 if ttype == F32 else np.float16).tobytes()
    shape = list(reversed(array.shape))
    dims = shape if dims is None else dims
    n_dims = len(dims) if n_dims is None else n_dims
    name_b = name.encode()
    name_len = len(name_b) if name_len is None else name_len
    head = struct.pack("<iii", n_dims, name_len, ttype) + b"".join(struct.pack("<i", d) for d in dims)
    return head + name_b + data, (name, len(dims), ttype, shape + [1] * (2 - len(shape)), len(data), fnv1a(data))


def container(shape, values, vocab, records, vocab_count=None):
    out = [struct.pack("<I", MAGIC)]
    for field, value in zip(SHAPES[shape], values):
        out.append(struct.pack("<f" if field.startswith("f:") else "<i", value))
    if VOCAB_COUNT[shape]:
        out.append(struct.pack("<i", len(vocab) if vocab_count is None else vocab_count))
    for text in vocab:
        out.append(struct.pack("<I", len(text)) + text)
    return b"".join(out) + b"".join(r[0] for r in records)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    rng = np.random.default_rng(54)
    w = lambda *shape: (rng.standard_normal(shape) * 0.2).astype(np.float32)
    vocab = [b"a", b"b", b" the", b"\x00z", b"", b"a"]  # a repeated text keeps its last id
    E = 8
    manifest = []

    def valid(name, shape, values, records):
        data = container(shape, values, vocab, records)
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)
        # float fields as their bits, as the reader sees every field
        fields = " ".join(str(struct.unpack("<i", struct.pack("<f", v))[0] if isinstance(v, float) else v)
                          for v in values)
        manifest.append("file %s %s %d ok - %s" % (name, shape, len(values), fields))
        for _, (rname, n_dims, ttype, ne, nbytes, digest) in records:
            manifest.append("record %s %d %d %d %d %d %016x" % (rname.split("\x00")[0], n_dims, ttype, ne[0], ne[1], nbytes, digest))
        return data

    recs = [record("transformer.wte.weight", w(6, E), F16), record("transformer.ln_f.bias", w(E), F32),
            record("lm_head.bias", w(6), F32)]
    base = valid("gptj", "gptj", [6, 16, E, 2, 1, 4, 2001], recs)
    valid("gpt2", "gpt2", [6, 16, E, 2, 1, 1], [record("model/wte", w(6, E), F16), record("model/ln_f/g", w(E), F32)])
    valid("neox7", "neox7", [6, 16, E, 2, 1, 4, 1], [record("gpt_neox.embed_in.weight", w(6, E), F16)])
    valid("neox8", "neox8", [6, 16, E, 2, 1, 4, 1, 2001], [record("gpt_neox.embed_in.weight", w(6, E), F16)])
    valid("mpt", "mpt", [E, 16, 2, 1, 6, 8.0, 0.0, 2001], [record("transformer.wte.weight", w(6, E), F16)])
    valid("vocab-only", "gptj", [6, 16, E, 2, 1, 4, 2001], [])
    # a name with a zero byte is looked up up to it
    valid("name-with-zero", "gptj", [6, 16, E, 2, 1, 4, 2001], [record("lm_head.bias\x00junk", w(6), F32)])

    header_end = 4 + 7 * 4
    vocab_end = header_end + 4 + sum(4 + len(t) for t in vocab)
    hdr = lambda nd, nl, t, *d: struct.pack("<iii", nd, nl, t) + b"".join(struct.pack("<i", x) for x in d)
    after_vocab = lambda rest: base[:vocab_end] + rest
    name = b"transformer.wte.weight"
    hostile = [
        ("cut-in-header", base[: header_end - 2], "truncated header"),
        ("cut-in-vocab", base[: vocab_end - 3], "vocabulary entry 5 runs past the end of the file"),
        ("vocab-entry-too-long", base[: header_end + 4] + struct.pack("<I", 0xFFFFFFF0) + base[header_end + 8:],
         "vocabulary entry 0 runs past the end of the file"),
        ("ndims-3", after_vocab(hdr(3, len(name), F16, 8, 6, 1) + name), "invalid dimension count 3"),
        ("ndims-0", after_vocab(hdr(0, len(name), F16) + name), "invalid dimension count 0"),
        ("ndims-negative", after_vocab(hdr(-1, len(name), F16) + name), "invalid dimension count -1"),
        ("name-len-0", after_vocab(hdr(1, 0, F32, 8)), "invalid tensor name length 0"),
        ("name-len-negative", after_vocab(hdr(1, -5, F32, 8) + name), "invalid tensor name length -5"),
        ("name-len-huge", after_vocab(hdr(1, 0x7FFFFFFF, F32, 8) + name), "invalid tensor name length 2147483647"),
        ("name-len-past-end", after_vocab(hdr(1, 40, F32, 8) + name), "invalid tensor name length 40"),
        ("name-len-4097", after_vocab(hdr(1, 4097, F32, 8) + b"n" * 5000), "invalid tensor name length 4097"),
        ("dim-zero", after_vocab(hdr(2, len(name), F16, 8, 0) + name), "has invalid dimensions [8, 0]"),
        ("dim-negative", after_vocab(hdr(2, len(name), F16, -8, 6) + name), "has invalid dimensions [-8, 6]"),
        ("elements-past-32-bits", after_vocab(hdr(2, len(name), F16, 65536, 65536) + name), "has too many elements"),
        ("cut-in-leading-words", base + b"\x01\x00", "unexpected end of file in a tensor record"),
        ("cut-in-dims", after_vocab(hdr(2, len(name), F16, 8)), "unexpected end of file in a tensor record"),
        ("cut-in-name", base[: vocab_end + 12 + 8 + 5], "invalid tensor name length 22"),
        ("cut-in-data", base[:-3], "unexpected end of file in tensor 'lm_head.bias'"),
    ]
    for fname, data, message in hostile:
        with open(os.path.join(out, "bad-" + fname), "wb") as f:
            f.write(data)
        manifest.append("file bad-%s gptj 7 fail %s" % (fname, message.replace(" ", "~")))
    with open(os.path.join(out, "manifest.txt"), "w") as f:
        f.write("\n".join(manifest) + "\n")


if __name__ == "__main__":
    main()
