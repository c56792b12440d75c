"""Writes the service's RWKV fixtures for the ctypes and command-line hosts
and the greedy continuations the numpy pass gives for them.

    make_rwkv_fixtures.py OUTPUT_DIR HOST_PROGRAM

OUTPUT_DIR/host stands for the host program's folder: rwkv_vocab.embd (one
line per id, spaces in the byte-level alphabet), format-300.bin and
format-301.bin (one random RWKV-4 model written by the runtime tests' writer
as a version-100 and a version-101 file) and lantern-host, a link to
HOST_PROGRAM, so that the host finds the vocabulary beside itself.
OUTPUT_DIR/rwkv.prompt and rwkv.pieces: a prompt of whole vocabulary
entries and the texts of the N_PREDICT tokens the most likely token gives
at every step (legacy_host.py's expectation format); rwkv-then.prompt and
.pieces a follow-up holding that whole text and some more, and its
continuation. The first of a fixed list of prompts whose steps are all
clear and never end the text is taken.
"""
import os
import struct
import subprocess
import sys
import tempfile

import numpy as np

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)
import legacy_host  # noqa: E402
import rwkv_greedy  # noqa: E402

WRITER = os.path.join(here, "..", "..", "legacy", "rwkv", "rwkv_model.py")
V, E, F, L = 53, 8, 16, 2
N_PREDICT = 8
# the two best logits must differ by more than single precision moves them
MARGIN = 1e-3
PROMPTS = ["the cat", "a dog", "my cup", "we go", "big red"]
FOLLOW_UP = " sat on"


def token_text(i):
    """0 ends the text, 1 to 26 are the letters, 27 to 52 the letters after a space."""
    if i == 0:
        return b"<eos>"
    return bytes([ord("a") + i - 1]) if i <= 26 else b" " + bytes([ord("a") + i - 27])


def ids_of(text):
    out, i = [], 0
    while i < len(text):
        if text[i] == " ":
            out.append(27 + ord(text[i + 1]) - ord("a"))
            i += 2
        else:
            out.append(1 + ord(text[i]) - ord("a"))
            i += 1
    return out


def random_weights(seed):
    """The pass's F32 weights: embedding, ln0, the layers, ln_out, head."""
    rng = np.random.default_rng(seed)
    parts = []

    def put(n, lo, hi):
        parts.append(rng.uniform(lo, hi, n).astype(np.float32))

    put(V * E, -0.5, 0.5)
    put(E, 0.5, 1.5), put(E, -1, 1)
    for _ in range(L):
        put(E, 0.5, 1.5), put(E, -1, 1)
        put(E, 0, 1), put(E, 0, 1), put(E, 0, 1)
        put(E, -1, 3), put(E, -3, -0.1)
        put(4 * E * E, -0.5, 0.5)
        put(E, 0.5, 1.5), put(E, -1, 1)
        put(E, 0, 1), put(E, 0, 1)
        put(2 * F * E + E * E, -0.5, 0.5)
    put(E, 0.5, 1.5), put(E, -1, 1)
    put(V * E, -0.5, 0.5)
    return np.concatenate(parts).astype("<f4").tobytes()


def write_model(path, version, weights):
    with tempfile.TemporaryDirectory() as folder:
        given = os.path.join(folder, "in.bin")
        with open(given, "wb") as f:
            f.write(struct.pack("<3I", version, 0, 0) + struct.pack("<5I", V, E, F, L, 0) + weights)
        subprocess.run([sys.executable, WRITER, given, path], check=True)


def continuation(weights, ids):
    """The greedy ids over the whole vocabulary, or None when a step is not
    clear or ends the text."""
    out, gap = rwkv_greedy.greedy((V, E, F, L), ids, weights, N_PREDICT, 0, V)
    return None if gap <= MARGIN or 0 in out else out


def main(out_dir, host_program):
    host = os.path.join(out_dir, "host")
    os.makedirs(host, exist_ok=True)
    weights = random_weights(5)
    write_model(os.path.join(host, "format-300.bin"), 100, weights)
    write_model(os.path.join(host, "format-301.bin"), 101, weights)
    with open(os.path.join(host, "rwkv_vocab.embd"), "wb") as f:
        f.write(b"\n".join(token_text(i).replace(b" ", "\u0120".encode()) for i in range(V)))
    link = os.path.join(host, "lantern-host")
    if os.path.lexists(link):
        os.remove(link)
    os.symlink(os.path.abspath(host_program), link)

    for prompt in PROMPTS:
        first = continuation(weights, ids_of(prompt))
        if first is None:
            continue
        then = b"".join(token_text(i) for i in ids_of(prompt) + first) + FOLLOW_UP.encode()
        second = continuation(weights, ids_of(prompt) + first + ids_of(FOLLOW_UP))
        if second is None:
            continue
        for name, text, ids in (("rwkv", prompt.encode(), first), ("rwkv-then", then, second)):
            with open(os.path.join(out_dir, name + ".prompt"), "wb") as f:
                f.write(text)
            legacy_host.write_pieces(os.path.join(out_dir, name + ".pieces"), [token_text(i) for i in ids])
        return 0
    sys.exit("no prompt of the list has a clear continuation")


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
