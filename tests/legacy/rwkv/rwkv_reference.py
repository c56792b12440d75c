"""A numpy RWKV-4 forward pass written from the formulas, one token at a
time, in float64: the oracle of the graph tests.

Input (little-endian): u32 n_vocab, n_embed, n_ffn, n_layer, n_tokens; the
tokens (u32 each); then the F32 weights in this order, matrices as numpy
(out, in): emb (V, E), ln0 weight and bias, per layer ln1 weight and bias,
att time_mix k, v, r, time_first, time_decay, att key, value, receptance,
output (E, E), ln2 weight and bias, ffn time_mix k, r, ffn key (F, E), ffn
value (E, F), ffn receptance (E, E); ln_out weight and bias, head (V, E).
Output: the logits after every token (n_tokens x V floats), then the final
state, per layer ffn_shift, att_shift, num, den, max (F32)."""

import struct
import sys

import numpy as np


def main():
    raw = open(sys.argv[1], "rb").read()
    V, E, F, L, T = struct.unpack_from("<5I", raw, 0)
    pos = 20
    tokens = struct.unpack_from("<%dI" % T, raw, pos)
    pos += 4 * T
    values = np.frombuffer(raw, dtype="<f4", offset=pos).astype(np.float64)
    at = [0]

    def take(*shape):
        n = int(np.prod(shape))
        out = values[at[0]:at[0] + n].reshape(shape)
        at[0] += n
        return out

    emb = take(V, E)
    ln0 = (take(E), take(E))
    layers = []
    for _ in range(L):
        layer = {}
        layer["ln1"] = (take(E), take(E))
        layer["mk"], layer["mv"], layer["mr"] = take(E), take(E), take(E)
        layer["first"], layer["decay"] = take(E), take(E)
        layer["key"], layer["value"], layer["rec"], layer["out"] = take(E, E), take(E, E), take(E, E), take(E, E)
        layer["ln2"] = (take(E), take(E))
        layer["fmk"], layer["fmr"] = take(E), take(E)
        layer["fkey"], layer["fvalue"], layer["frec"] = take(F, E), take(E, F), take(E, E)
        layers.append(layer)
    ln_out = (take(E), take(E))
    head = take(V, E)
    assert at[0] == values.size

    def ln(x, wb):
        m = x.mean()
        var = ((x - m) ** 2).mean()
        return (x - m) / np.sqrt(var + 1e-5) * wb[0] + wb[1]

    def sigmoid(x):
        return 1.0 / (1.0 + np.exp(-x))

    state = [[np.zeros(E), np.zeros(E), np.zeros(E), np.zeros(E), np.full(E, -1e30)] for _ in range(L)]
    out = []
    for token in tokens:
        x = ln(emb[token], ln0)
        for layer, s in zip(layers, state):
            xx = ln(x, layer["ln1"])
            xk = xx * layer["mk"] + s[1] * (1 - layer["mk"])
            xv = xx * layer["mv"] + s[1] * (1 - layer["mv"])
            xr = xx * layer["mr"] + s[1] * (1 - layer["mr"])
            s[1] = xx
            r = sigmoid(layer["rec"] @ xr)
            k = layer["key"] @ xk
            v = layer["value"] @ xv
            num, den, pmax = s[2], s[3], s[4]
            ww = layer["first"] + k
            q = np.maximum(pmax, ww)
            e1, e2 = np.exp(pmax - q), np.exp(ww - q)
            a, b = e1 * num + e2 * v, e1 * den + e2
            ww = pmax + layer["decay"]
            q = np.maximum(ww, k)
            e1, e2 = np.exp(ww - q), np.exp(k - q)
            s[2], s[3], s[4] = e1 * num + e2 * v, e1 * den + e2, q
            x = x + layer["out"] @ (r * a / b)

            xx = ln(x, layer["ln2"])
            xk = xx * layer["fmk"] + s[0] * (1 - layer["fmk"])
            xr = xx * layer["fmr"] + s[0] * (1 - layer["fmr"])
            s[0] = xx
            r = sigmoid(layer["frec"] @ xr)
            k = np.maximum(layer["fkey"] @ xk, 0) ** 2
            x = x + r * (layer["fvalue"] @ k)
        out.append(head @ ln(x, ln_out))
    for s in state:
        out.extend(s)
    np.concatenate(out).astype("<f4").tofile(sys.argv[2])


main()
