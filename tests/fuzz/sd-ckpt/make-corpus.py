#!/usr/bin/env python3
"""Writes the seed corpus of the checkpoint fuzz target.

Inputs starting with the pickle marker are data.pkl streams scanned against
the target's fixed archive (storages archive/data/0 to 3 of 0, 24, 64 and
4096 bytes); they are assembled here opcode by opcode in torch's layout,
with known-bad variants (truncations, opcodes the reader does not take,
lengths, sizes and offsets that disagree with the storages, memo entries
never stored, globals no tensor file names, a rebuild call swapped for
another global, no tensor at all), and tensors that are read but left out
(no elements, six dimensions). Other inputs are whole checkpoints written
by torch.save, good and damaged, hostile (a reduce calling a shell command,
alone or beside the tensors) and empty. A bad-* file is refused as a
checkpoint, a stream as the data.pkl of an archive of those storages."""

import collections
import io
import os
import struct
import sys
import zipfile

here = os.path.dirname(os.path.abspath(__file__))
out = os.path.join(here, "corpus")
os.makedirs(out, exist_ok=True)


def put(name, data):
    with open(os.path.join(out, name), "wb") as f:
        f.write(bytes(data))


def X(s):
    b = s.encode()
    return b"X" + struct.pack("<I", len(b)) + b


def I(v):
    if 0 <= v < 256:
        return b"K" + bytes([v])
    if 0 <= v < 65536:
        return b"M" + struct.pack("<H", v)
    return b"J" + struct.pack("<i", v)


def G(module, name):
    return b"c" + module.encode() + b"\n" + name.encode() + b"\n"


def tup(items):
    body = b"".join(I(v) for v in items)
    return {0: b")", 1: body + b"\x85", 2: body + b"\x86", 3: body + b"\x87"}.get(len(items), b"(" + body + b"t")


REBUILD = G("torch._utils", "_rebuild_tensor_v2")


def tensor(name, cls, key, numel, offset, sizes, strides=None, rebuild=REBUILD):
    if strides is None:
        strides, acc = [], 1
        for s in reversed(sizes):
            strides.insert(0, acc)
            acc *= s
    return (X(name) + rebuild + b"((" + X("storage") + G("torch", cls) + X(key) +
            X("cpu") + I(numel) + b"tQ" + I(offset) + tup(sizes) + tup(strides) + b"\x89" +
            G("collections", "OrderedDict") + b")RtR")


def stream(*tensors, end=b"u."):
    return b"\x80\x02}q\x00(" + X("state_dict") + G("collections", "OrderedDict") + b")R(" + b"".join(tensors) + end


good = stream(tensor("a.weight", "FloatStorage", "1", 6, 0, [2, 3]),
              tensor("b.half", "HalfStorage", "2", 32, 4, [4, 2, 3]),
              tensor("c.scalar", "FloatStorage", "2", 16, 15, []),
              tensor("d.big", "FloatStorage", "3", 1024, 512, [2, 2, 2, 2, 4]),
              tensor("e.long", "LongStorage", "2", 8, 0, [8]))
put("ok-tensors.pkl", good)
# Rebuild function, storage class and key through the memo.
put("ok-memo.pkl", b"\x80\x02}(" + X("w1") + REBUILD + b"q\x00((" + X("storage") + b"q\x01" + G("torch", "FloatStorage") +
    b"q\x02" + X("1") + b"q\x03" + X("cpu") + I(6) + b"tQ" + I(0) + tup([6]) + tup([1]) + b"tR" + X("w2") +
    b"h\x00((h\x01h\x02h\x03" + X("cpu") + I(6) + b"tQ" + I(2) + tup([4]) + tup([1]) + b"tRu.")
put("bad-no-tensors.pkl", b"\x80\x02}(" + X("step") + I(5) + X("note") + X("storage") + b"u.")


def checkpoint_dict(tensors, beside=b""):
    """{"state_dict": OrderedDict(tensors), **beside}, as pickle.loads reads it."""
    return (b"\x80\x02}(" + X("state_dict") + G("collections", "OrderedDict") + b")R(" + tensors + b"u" + beside +
            b"u.")


# What unpickling would run: a shell command beside a tensor, or alone; a
# tensor rebuilt by a shell command, or by a global that rebuilds nothing.
SYSTEM = G("posix", "system") + X("echo unpickled") + b"\x85R"
put("bad-global-system-in-dict.pkl",
    checkpoint_dict(tensor("a.weight", "FloatStorage", "1", 6, 0, [2, 3]), beside=X("cmd") + SYSTEM))
put("bad-global-system-alone.pkl", b"\x80\x02" + SYSTEM + b".")
put("bad-rebuild-swapped.pkl",
    checkpoint_dict(tensor("a.weight", "FloatStorage", "1", 6, 0, [2, 3], rebuild=G("posix", "system"))))
put("bad-rebuild-not-a-rebuild.pkl",
    checkpoint_dict(tensor("a.weight", "FloatStorage", "1", 6, 0, [2, 3], rebuild=G("collections", "OrderedDict"))))

for cut in (3, 20, 60, len(good) // 2, len(good) - 1):
    put("bad-truncated-%d.pkl" % cut, good[:cut])
put("bad-protocol-4.pkl", b"\x80\x04" + good[2:])
put("bad-opcode-inst.pkl", good[:2] + b"i" + good[3:])
put("bad-opcode-stack-global.pkl", good[:2] + b"\x93" + good[3:])
put("bad-negative-length.pkl", good[:2] + b"X\xff\xff\xff\xff" + good[2:])
put("bad-huge-length.pkl", good[:2] + b"X\x00\x00\x00\x7f" + good[2:])
put("bad-global-no-newline.pkl", good[:2] + b"c" + b"m" * 600)
put("bad-missing-storage.pkl", stream(tensor("a", "FloatStorage", "9", 6, 0, [6])))
put("bad-numel-mismatch.pkl", stream(tensor("a", "FloatStorage", "1", 7, 0, [7])))
put("bad-past-storage.pkl", stream(tensor("a", "FloatStorage", "2", 16, 10, [8])))
put("skip-zero-size.pkl", stream(tensor("a", "FloatStorage", "2", 16, 0, [0, 4])))
put("bad-not-contiguous.pkl", stream(tensor("a", "FloatStorage", "2", 16, 0, [4, 4], [1, 4])))
put("bad-negative-size.pkl", stream(tensor("a", "FloatStorage", "2", 16, 0, [-1])))
put("skip-six-dims.pkl", stream(tensor("a", "FloatStorage", "2", 16, 0, [1, 2, 1, 2, 1, 4])))
put("bad-memo-missing.pkl", b"\x80\x02}(" + X("w") + b"((h\x07")
put("bad-long-offset.pkl", stream(tensor("a", "FloatStorage", "2", 16, 0, [16])).replace(b"tQK\x00", b"tQ\x8a\x09" + b"\x01" * 9))
put("bad-no-stop.pkl", good[:-1])

# Whole checkpoints: one whose data.pkl is empty, then those torch writes.
empty = io.BytesIO()
with zipfile.ZipFile(empty, "w") as z:
    for name, body in (("archive/data.pkl", b""), ("archive/data/0", b"\0" * 24), ("archive/version", b"3\n")):
        z.writestr(zipfile.ZipInfo(name, date_time=(1980, 1, 1, 0, 0, 0)), body)
put("bad-checkpoint-empty-pickle.ckpt", empty.getvalue())

try:
    import torch
except ImportError:
    sys.exit("make-corpus.py: the checkpoints are written by torch.save, and torch is not installed "
             "(run it with Debian's /usr/bin/python3)")


def saved(obj):
    buf = io.BytesIO()
    torch.save(obj, buf)
    return buf.getvalue()


g = torch.Generator().manual_seed(3)
sd = collections.OrderedDict()
sd["model.diffusion_model.time_embed.0.weight"] = torch.randn(4, 8, generator=g).half()
sd["first_stage_model.decoder.conv_in.weight"] = torch.randn(2, 2, 3, 3, generator=g)
base = torch.randn(6, 5, generator=g)
sd["view.row"] = base[2]
sd["view.base"] = base
sd["position_ids"] = torch.arange(4)
ckpt = saved({"state_dict": sd, "global_step": 1})
put("ok-checkpoint.ckpt", ckpt)


def rezip(data, change):
    src = zipfile.ZipFile(io.BytesIO(data))
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as dst:
        for info in src.infolist():
            body = change(info.filename, src.read(info))
            if body is not None:
                dst.writestr(info.filename, body)
    return buf.getvalue()




class Shell:
    """Pickled as a call of os.system; torch.save writes it, nothing runs it."""

    def __reduce__(self):
        return (os.system, ("echo unpickled",))


put("bad-checkpoint-system.ckpt", saved({"state_dict": sd, "hook": Shell()}))
put("bad-checkpoint-system-alone.ckpt", saved(Shell()))
put("bad-checkpoint-short-storage.ckpt", rezip(ckpt, lambda n, b: b[:-4] if n.endswith("/data/1") else b))
put("bad-checkpoint-no-storage.ckpt", rezip(ckpt, lambda n, b: None if n.endswith("/data/0") else b))
put("bad-checkpoint-pickle-cut.ckpt", rezip(ckpt, lambda n, b: b[:len(b) // 2] if n.endswith("data.pkl") else b))
put("bad-checkpoint-truncated.ckpt", ckpt[:len(ckpt) // 2])
