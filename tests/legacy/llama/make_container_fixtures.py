"""Writes the container fixtures of the legacy LLaMA reader tests into a
folder, with what an independent parse expects of each file per reader.

    make_container_fixtures.py OUTPUT_DIR

OUTPUT_DIR/manifest holds one line per (file, reader generation):
"<file> <generation> ok" (the expected reading in <file>.v<generation>.txt,
in the parser's canonical dump) or "<file> <generation> refused <kind>".
Files: every container variant with F32, F16 and each quantized type of its
numbering, the unversioned 32001-entry compatibility file, cuts of small
files at every offset, and single-field damage to count, length, extent,
type, magic and data fields. Quantized data are random blocks: the readers
never look inside them, and the tests compare the bytes at each offset.
"""
import os
import struct
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import legacy_llama_parse as parse  # noqa: E402
import legacy_llama_writer as w  # noqa: E402

rng = np.random.default_rng(51)
HPARAMS = [40, 64, 32, 4, 1, 16, 1]  # n_vocab n_embd n_mult n_head n_layer n_rot ftype


def vocab(n):
    words = [b"", b"<s>", b"</s>", b" the", b"\xe2\x96\x81a", b" the"]  # an empty text and a repeated one
    words += [bytes(rng.integers(32, 127, size=int(rng.integers(1, 12))).astype(np.uint8)) for _ in range(n - len(words))]
    return [(t, float(np.float32(rng.normal()))) for t in words[:n]]


def blocks(numbering, type_, ne):
    if type_ == w.F32:
        return w.f32_data(rng.normal(size=ne[::-1]).astype(np.float32))
    if type_ == w.F16:
        return w.f16_data(rng.normal(size=ne[::-1]).astype(np.float16))
    return rng.integers(0, 256, size=w.data_size(numbering, type_, ne), dtype=np.uint8).tobytes()


TYPES = {"v2": [0, 1, 2, 3, 4, 5, 6, 7, 8], "v3": [0, 1, 2, 3, 6, 7, 8, 10, 11, 12, 13, 14]}


def model_records(variant):
    numbering = w.VARIANTS[variant][4]
    types = [t for t in TYPES[numbering] if not (variant == "ggjt2" and t in (4, 5))]
    recs = [("norm.weight", w.F32, [64], blocks(numbering, w.F32, [64]))]
    for i, t in enumerate(types):
        ne0 = 256 if t >= 10 else 64
        # names of growing length move the padding through all its sizes
        name = "layers.%d.w" % i + "x" * (i * 5)
        recs.append((name, t, [ne0, 3], blocks(numbering, t, [ne0, 3])))
    return recs


def main(out):
    os.makedirs(out, exist_ok=True)
    manifest = []

    def add(name, data):
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)
        for gen in (2, 3):
            try:
                dumped = parse.dump(parse.parse(data, gen))
            except parse.Refused as e:
                manifest.append("%s %d refused %s" % (name, gen, e.kind))
                continue
            with open(os.path.join(out, "%s.v%d.txt" % (name, gen)), "w") as f:
                f.write(dumped)
            manifest.append("%s %d ok" % (name, gen))

    def build(variant, hparams, voc, recs):
        out_bytes = w.header_bytes(variant, hparams, voc)
        offsets = []
        for name, type_, ne, data in recs:
            offsets.append(len(out_bytes))
            out_bytes += w.record_bytes(variant, len(out_bytes), name, type_, ne, data)
        return bytearray(out_bytes), offsets

    voc = vocab(HPARAMS[0])
    for variant in w.VARIANTS:
        data, _ = build(variant, HPARAMS, voc, model_records(variant))
        add("good-%s.bin" % variant, bytes(data))
        add("good-%s-header-only.bin" % variant, bytes(build(variant, HPARAMS, voc, [])[0]))

    # a name written twice: two shards of one tensor (v2), two records (v3)
    dup = [("w", w.F32, [8], blocks("v2", 0, [8])), ("w", w.F32, [8], blocks("v2", 0, [8]))]
    add("good-dup-name.bin", bytes(build("ggjt1", HPARAMS, voc, dup)[0]))

    # the unversioned 32001-entry file with 32000 entries written
    big = [(b"t%d" % i, 0.0) for i in range(32000)]
    data, _ = build("ggml", [32001] + HPARAMS[1:], big, [("norm.weight", w.F32, [64], blocks("v2", 0, [64]))])
    add("good-gpt4all.bin", bytes(data))

    # cuts at every offset of two small files
    small = [("norm.weight", w.F32, [8], blocks("v2", 0, [8])), ("q", 2, [32, 2], blocks("v2", 2, [32, 2]))]
    for variant in ("ggml", "ggjt1"):
        data, _ = build(variant, [4] + HPARAMS[1:], voc[:4], small)
        for cut in range(len(data)):
            add("cut-%s-%04d.bin" % (variant, cut), bytes(data[:cut]))

    # one damaged field per file, on a "ggjt" v3 file of two records
    base_recs = [("norm.weight", w.F32, [64], blocks("v3", 0, [64])), ("output.weight", 2, [64, 2], blocks("v3", 2, [64, 2]))]
    data, offs = build("ggjt3", HPARAMS, voc, base_recs)

    def damaged(tag, pos, value, src=None):
        d = bytearray(src if src is not None else data)
        struct.pack_into("<I", d, pos, value)
        add("bad-%s.bin" % tag, bytes(d))

    rec = offs[1]
    damaged("magic", 0, 0x12345678)
    damaged("ggjt-v4", 4, 4)
    damaged("ggjt-v0", 4, 0)
    damaged("n-vocab-huge", 8, 0xFFFFFFFF)
    damaged("token-len-huge", 36, 0xFFFFFFF0)
    damaged("n-dims-0", rec, 0)
    damaged("n-dims-3", rec, 3)
    damaged("n-dims-huge", rec, 0xFFFFFFFF)
    damaged("name-len-huge", rec + 4, 0x7FFFFFFF)
    for t in (4, 5, 9, 15, 0xFFFFFFFF):
        damaged("type-%d" % t, rec + 8, t)
    damaged("ne0-33", rec + 12, 33)
    damaged("ne1-huge", rec + 16, 0xFFFFFFFF)
    d2 = bytearray(data)
    struct.pack_into("<II", d2, rec + 12, 0xFFFFFFFF, 0xFFFFFFFF)
    d2[rec + 8:rec + 12] = struct.pack("<I", w.F32)
    add("bad-ne-overflow.bin", bytes(d2))
    add("bad-data-cut.bin", bytes(data[:-5]))
    ggmf, _ = build("ggmf", HPARAMS, voc, [])
    damaged("ggmf-v2", 4, 2, ggmf)
    q42, _ = build("ggjt2", HPARAMS, voc, [("q", 4, [64, 2], blocks("v2", 4, [64, 2]))])
    add("bad-q4_2-in-ggjt2.bin", bytes(q42))
    q42, _ = build("ggjt1", HPARAMS, voc, [("q", 4, [48, 2], blocks("v2", 4, [48, 2]))])
    add("bad-q4_2-row-48.bin", bytes(q42))

    with open(os.path.join(out, "manifest"), "w") as f:
        f.write("\n".join(manifest) + "\n")


if __name__ == "__main__":
    main(sys.argv[1])
