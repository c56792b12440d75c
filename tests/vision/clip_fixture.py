"""Writes tiny vision-projector files for the projector's tests.

The files are built here from the GGUF layout (tests/ggml/gguf/gguf_writer.py,
struct only) and the projector's key and tensor names, with numpy; weights
are random. Beside each file NAME it can write:

  NAME.input.f32   an encoder input image, float32 [S, S, 3] (x fastest,
                   channels interleaved)
  NAME.expect.f32  the rows the torch rendering of the graph gives for it
                   (clip_reference.py), float32 [N, E]
  NAME.dump.txt    the key-value dump the loader must print for the file
                   (its "- kv" and "- type" lines), formatted here

Usage: clip_fixture.py CONFIG.json OUTDIR

CONFIG is a dict or a list of dicts, one file each; every field has a default
(see DEFAULTS).
"""

import json
import os
import struct
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "ggml", "gguf"))
import gguf_writer  # noqa: E402

UINT8, INT8, UINT16, INT16, UINT32, INT32, FLOAT32, BOOL, STRING, ARRAY, UINT64, INT64, FLOAT64 = range(13)
KV_TYPES = {"u8": UINT8, "i8": INT8, "u16": UINT16, "i16": INT16, "u32": UINT32, "i32": INT32, "f32": FLOAT32,
            "bool": BOOL, "str": STRING, "u64": UINT64, "i64": INT64, "f64": FLOAT64}
GGUF_TYPE_NAMES = ["u8", "i8", "u16", "i16", "u32", "i32", "f32", "bool", "str", "arr", "u64", "i64", "f64"]

# ggml element types: id, values per block, bytes per block
TYPES = {
    "f32": (0, 1, 4), "f16": (1, 1, 2), "q4_0": (2, 32, 18), "q8_0": (8, 32, 34), "q8_1": (9, 32, 36),
    "q4_K": (12, 256, 144), "i8": (24, 1, 1), "i32": (26, 1, 4), "f64": (28, 1, 8),
}

DEFAULTS = {
    "name": "mlp.gguf",
    "kind": "mlp",               # mlp, mlp_normed (mm.1, mm.3 and mm.4 instead of mm.2), ldp or ldpv2
                                 # (mm.model.*, with n_embd_out channels and a 24 x 24 patch grid)
    "se_width": 8,               # squeeze-and-excitation width of the LDP mobile blocks
    "projector_type": None,      # value of clip.projector_type; absent when None
    "image_size": 28,
    "patch_size": 14,
    "hidden": 32,
    "n_head": 4,
    "n_layer": 3,
    "n_ff": 64,
    "mm_hidden": 40,             # width after mm.0
    "n_embd_out": 48,            # width of the projector's rows
    "use_gelu": True,
    "eps": 1e-5,
    "mean": [0.48145466, 0.4578275, 0.40821073],
    "std": [0.26862954, 0.26130258, 0.27577711],
    "pinpoints": None,           # list of ints, absent when None
    "merge_type": None,          # clip.vision.mm_patch_merge_type, absent when None
    "wtype": "f32",              # type of the matrices
    "patch_type": "f16",         # type of v.patch_embd.weight
    "pos_type": "f32",           # type of v.position_embd.weight
    "newline": False,            # a model.image_newline tensor
    "seed": 1,
    "last_block_seed": None,     # other weights for the last block only
    "description": "tiny vision projector",
    "general_name": "tiny clip",  # absent when None
    "file_type": 1,
    "kv": [],                    # extra pairs [key, type, value]; an existing key is replaced.
                                 # type: u8 ... f64, bool, str, or arr:ELEMENT
    "drop_kv": [],               # keys left out
    "drop_tensors": [],          # tensor names left out
    "extra_tensors": [],         # [name, type, shape]
    "reshape": {},               # tensor name -> shape written instead
    "retype": {},                # tensor name -> element type written instead
    "offsets": {},               # tensor name -> data offset written instead of the layout's
    "truncate": 0,               # bytes cut from the end of the file
    "no_tensors": False,         # metadata only
    "alignment": 32,
    "encode": False,             # write NAME.input.f32 and NAME.expect.f32
    "dump": False,               # write NAME.dump.txt
}


def tensor_list(cfg, rng):
    """[(name, numpy array in numpy order, stored type)] in file order."""
    S, P, D, F = cfg["image_size"], cfg["patch_size"], cfg["hidden"], cfg["n_ff"]
    E0, E = cfg["mm_hidden"], cfg["n_embd_out"]
    n = S // P
    wt = cfg["wtype"]
    out = []

    alt = [None]  # the generator of the last block's other weights

    def add(name, shape, typ, scale=0.1, offset=0.0):
        v = rng.standard_normal(shape)
        if alt[0] is not None:
            v = alt[0].standard_normal(shape)
        out.append([name, (v * scale + offset).astype(np.float32), typ])

    add("v.class_embd", (D,), "f32")
    add("v.patch_embd.weight", (D, 3, P, P), cfg["patch_type"], 0.05)
    add("v.position_embd.weight", (n * n + 1, D), cfg["pos_type"], 0.05)
    add("v.pre_ln.weight", (D,), "f32", 0.1, 1.0)
    add("v.pre_ln.bias", (D,), "f32")
    for i in range(cfg["n_layer"]):
        if i == cfg["n_layer"] - 1 and cfg["last_block_seed"] is not None:
            alt[0] = np.random.default_rng(cfg["last_block_seed"])
        p = "v.blk.%d." % i
        for part in ("attn_q", "attn_k", "attn_v", "attn_out"):
            add(p + part + ".weight", (D, D), wt, 1.0 / np.sqrt(D))
            add(p + part + ".bias", (D,), "f32", 0.02)
        add(p + "ln1.weight", (D,), "f32", 0.1, 1.0)
        add(p + "ln1.bias", (D,), "f32")
        add(p + "ffn_down.weight", (F, D), wt, 1.0 / np.sqrt(D))
        add(p + "ffn_down.bias", (F,), "f32", 0.02)
        add(p + "ffn_up.weight", (D, F), wt, 1.0 / np.sqrt(F))
        add(p + "ffn_up.bias", (D,), "f32", 0.02)
        add(p + "ln2.weight", (D,), "f32", 0.1, 1.0)
        add(p + "ln2.bias", (D,), "f32")
    alt[0] = None
    add("v.post_ln.weight", (D,), "f32", 0.1, 1.0)
    add("v.post_ln.bias", (D,), "f32")
    if cfg["kind"] in ("ldp", "ldpv2"):
        a, b = (1, 3) if cfg["kind"] == "ldp" else (0, 2)
        add("mm.model.mlp.%d.weight" % a, (E, D), wt, 1.0 / np.sqrt(D))
        add("mm.model.mlp.%d.bias" % a, (E,), "f32", 0.02)
        add("mm.model.mlp.%d.weight" % b, (E, E), wt, 1.0 / np.sqrt(E))
        add("mm.model.mlp.%d.bias" % b, (E,), "f32", 0.02)
        if cfg["kind"] == "ldpv2":
            add("mm.model.peg.0.weight", (E, 1, 3, 3), "f16", 0.3)
            add("mm.model.peg.0.bias", (E,), "f32", 0.02)
        else:
            R = cfg["se_width"]
            for blk in (1, 2):
                p = "mm.model.mb_block.%d.block." % blk
                add(p + "0.0.weight", (E, 1, 3, 3), "f16", 0.3)
                add(p + "0.1.weight", (E,), "f32", 0.1, 1.0)
                add(p + "0.1.bias", (E,), "f32")
                add(p + "1.fc1.weight", (R, E), wt, 1.0 / np.sqrt(E))
                add(p + "1.fc1.bias", (R,), "f32", 0.1)
                add(p + "1.fc2.weight", (E, R), wt, 1.0 / np.sqrt(R))
                add(p + "1.fc2.bias", (E,), "f32", 0.5)
                add(p + "2.0.weight", (E, E), wt, 1.0 / np.sqrt(E))
                add(p + "2.1.weight", (E,), "f32", 0.1, 1.0)
                add(p + "2.1.bias", (E,), "f32")
        return out
    add("mm.0.weight", (E0, D), wt, 1.0 / np.sqrt(D))
    add("mm.0.bias", (E0,), "f32", 0.02)
    if cfg["kind"] == "mlp":
        add("mm.2.weight", (E, E0), wt, 1.0 / np.sqrt(E0))
        add("mm.2.bias", (E,), "f32", 0.02)
    else:
        add("mm.1.weight", (E0,), "f32", 0.1, 1.0)
        add("mm.1.bias", (E0,), "f32")
        add("mm.3.weight", (E, E0), wt, 1.0 / np.sqrt(E0))
        add("mm.3.bias", (E,), "f32", 0.02)
        add("mm.4.weight", (E,), "f32", 0.1, 1.0)
        add("mm.4.bias", (E,), "f32")
    if cfg["newline"]:
        add("model.image_newline", (E,), "f32")
    return out


def tensor_bytes(arr, typ, rng):
    """The stored bytes of arr in type typ; types without an encoder here get
    random bytes of the right size (only for files that must be refused)."""
    if typ == "f32":
        return arr.astype("<f4").tobytes()
    if typ == "f16":
        return arr.astype("<f2").tobytes()
    _, blck, size = TYPES[typ]
    return rng.integers(0, 256, size=arr.size // blck * size, dtype=np.uint8).tobytes()


def kv_value(typ, value):
    """(gguf type, value in the writer's encoding)."""
    if typ.startswith("arr:"):
        et, ev = typ[4:], []
        for v in value:
            ev.append(kv_value(et, v)[1])
        return ARRAY, {"type": KV_TYPES[et], "items": ev}
    t = KV_TYPES[typ]
    if t == STRING:
        return t, value.encode().hex()
    if t == FLOAT32:
        return t, struct.unpack("<I", struct.pack("<f", value))[0]
    if t == FLOAT64:
        return t, struct.unpack("<Q", struct.pack("<d", value))[0]
    return t, int(value)


def kv_list(cfg):
    """[(key, type text, value)] in file order."""
    kv = []
    if cfg["general_name"] is not None:
        kv.append(["general.name", "str", cfg["general_name"]])
    kv += [["general.description", "str", cfg["description"]],
           ["general.file_type", "u32", cfg["file_type"]],
           ["general.architecture", "str", "clip"]]
    if cfg["projector_type"] is not None:
        kv.append(["clip.projector_type", "str", cfg["projector_type"]])
    kv += [["clip.has_text_encoder", "bool", 0],
           ["clip.has_vision_encoder", "bool", 1],
           ["clip.has_llava_projector", "bool", 1],
           ["clip.use_gelu", "bool", 1 if cfg["use_gelu"] else 0],
           ["clip.vision.image_size", "u32", cfg["image_size"]],
           ["clip.vision.patch_size", "u32", cfg["patch_size"]],
           ["clip.vision.embedding_length", "u32", cfg["hidden"]],
           ["clip.vision.feed_forward_length", "u32", cfg["n_ff"]],
           ["clip.vision.projection_dim", "u32", cfg["n_embd_out"]],
           ["clip.vision.attention.head_count", "u32", cfg["n_head"]],
           ["clip.vision.attention.layer_norm_epsilon", "f32", cfg["eps"]],
           ["clip.vision.block_count", "u32", cfg["n_layer"]]]
    if cfg["pinpoints"] is not None:
        kv.append(["clip.vision.image_grid_pinpoints", "arr:i32", cfg["pinpoints"]])
    if cfg["merge_type"] is not None:
        kv.append(["clip.vision.mm_patch_merge_type", "str", cfg["merge_type"]])
    kv += [["clip.vision.image_mean", "arr:f32", cfg["mean"]],
           ["clip.vision.image_std", "arr:f32", cfg["std"]]]
    for key, typ, value in cfg["kv"]:
        for e in kv:
            if e[0] == key:
                e[1], e[2] = typ, value
                break
        else:
            kv.append([key, typ, value])
    return [e for e in kv if e[0] not in cfg["drop_kv"]]


# -- the expected dump, formatted from the description of the printout

def value_text(typ, value):
    if typ == "str":
        return value
    if typ == "bool":
        return "true" if value else "false"
    if typ in ("f32", "f64"):
        v = float(np.float32(value)) if typ == "f32" else float(value)
        return "%f" % v
    if typ.startswith("arr:"):
        et = typ[4:]
        items = []
        for v in value:
            if et == "str":
                items.append('"' + v.replace("\\", "\\\\").replace('"', '\\"') + '"')
            else:
                items.append(value_text(et, v))
        return "[" + ", ".join(items) + "]"
    return str(int(value))


def dump_lines(kv, tensors):
    fn = "clip_model_load"
    lines = []
    for i, (key, typ, value) in enumerate(kv):
        if typ.startswith("arr:"):
            type_text = "%s[%s,%d]" % ("arr", GGUF_TYPE_NAMES[KV_TYPES[typ[4:]]], len(value))
        else:
            type_text = GGUF_TYPE_NAMES[KV_TYPES[typ]]
        text = value_text(typ, value)
        if len(text) > 40:
            text = "%s..." % text[:37]
        text = text.replace("\n", "\\n")
        lines.append("%s: - kv %3d: %42s %-16s = %s\n" % (fn, i, key, type_text, text))
    counts = {}
    for _, _, typ in tensors:
        counts[typ] = counts.get(typ, 0) + 1
    for typ in sorted(counts, key=lambda t: TYPES[t][0]):
        lines.append("%s: - type %4s: %4d tensors\n" % (fn, typ, counts[typ]))
    return "".join(lines)


def stored_value(arr, typ):
    """The values the library computes with."""
    return arr.astype(np.float16).astype(np.float32) if typ == "f16" else arr


def write(cfg, outdir):
    full = dict(DEFAULTS)
    full.update(cfg)
    cfg = full
    rng = np.random.default_rng(cfg["seed"])
    tensors = tensor_list(cfg, rng)
    hp = {"image_size": cfg["image_size"], "patch_size": cfg["patch_size"], "hidden": cfg["hidden"],
          "n_head": cfg["n_head"], "n_layer": cfg["n_layer"], "eps": cfg["eps"], "use_gelu": cfg["use_gelu"],
          "kind": cfg["kind"]}
    weights = {name: stored_value(arr, typ) for name, arr, typ in tensors}
    types = {name: typ for name, _, typ in tensors}

    written = []
    for name, arr, typ in tensors:
        if name in cfg["drop_tensors"] or cfg["no_tensors"]:
            continue
        typ = cfg["retype"].get(name, typ)
        if name in cfg["reshape"]:
            shape = list(reversed(cfg["reshape"][name]))
            arr = rng.standard_normal(int(np.prod(shape))).astype(np.float32).reshape(shape)
        written.append([name, arr, typ])
    for name, typ, ne in cfg["extra_tensors"]:
        written.append([name, rng.standard_normal(int(np.prod(ne))).astype(np.float32).reshape(list(reversed(ne))),
                        typ])

    kv = kv_list(cfg)
    desc = {"version": 3, "alignment": cfg["alignment"], "kv": [], "tensors": []}
    for key, typ, value in kv:
        t, v = kv_value(typ, value)
        desc["kv"].append({"key": key.encode().hex(), "type": t, "value": v})
    for name, arr, typ in written:
        t = {"name": name.encode().hex(), "ne": list(reversed(arr.shape)) or [1], "type": TYPES[typ][0],
             "data": tensor_bytes(arr, typ, rng).hex()}
        if name in cfg["offsets"]:
            t["offset"] = cfg["offsets"][name]
        desc["tensors"].append(t)
    data = gguf_writer.write_gguf(desc)
    if cfg["truncate"]:
        data = data[: len(data) - cfg["truncate"]]
    path = os.path.join(outdir, cfg["name"])
    with open(path, "wb") as f:
        f.write(data)

    if cfg["dump"]:
        with open(path + ".dump.txt", "w") as f:
            f.write(dump_lines(kv, written))
    if cfg["encode"]:
        import clip_reference

        S = cfg["image_size"]
        image = np.random.default_rng(cfg["seed"] + 1000).uniform(-1.8, 2.1, size=(S, S, 3)).astype(np.float32)
        rows = clip_reference.encode(weights, types, hp, image)
        image.tofile(path + ".input.f32")
        rows.astype(np.float32).tofile(path + ".expect.f32")


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: clip_fixture.py CONFIG.json OUTDIR")
    with open(sys.argv[1]) as f:
        configs = json.load(f)
    if isinstance(configs, dict):
        configs = [configs]
    os.makedirs(sys.argv[2], exist_ok=True)
    for cfg in configs:
        write(cfg, sys.argv[2])


if __name__ == "__main__":
    main()
