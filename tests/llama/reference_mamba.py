"""Reference forward pass of the state-space model mamba, for
llama_reference.py (which reads the files and runs the scenarios), with
its own cache of per-sequence states.

Written from the model's formulas. Per layer, for the RMS-normed input h of
a token: x, z = the two halves of ssm_in h; the causal depthwise convolution
over the sequence's last d_conv inputs (the d_conv - 1 before this one are
the sequence's convolution state) plus its bias, then SiLU; dt_raw, B, C =
ssm_x x split at dt_rank and dt_rank + d_state; dt = softplus(ssm_dt dt_raw
+ bias) (softplus(v) = log(1 + e^v), taken as v above 20); per inner channel
i and state j the scan state becomes s e^(dt_i A_ij) + B_j x_i dt_i, and
y_i = sum_j s_ij C_j + D_i x_i; the output ssm_out (y SiLU(z)) is added to
the layer's input. The head is an RMS norm and the output matrix.

Cache: one state (convolution and scan, per layer) per sequence id, below
the scenario's "n_seq" (default 4). A sequence starts from zero states when
it holds none. A token with several sequence ids reads and updates the
state of the first and copies the result to the others. seq_cp copies a
whole state (and its position) to the destination; seq_rm over a whole
sequence drops its state (removing part of a state is refused, as is any
other operation on positions inside it); clear drops them all.
"""

import numpy as np

import llama_reference as ref


class Model(ref.Model):
    ARCHS = ("mamba",)

    def read_hparams(self, a):
        get = self.get
        self.n_embd = get(a + "embedding_length", required=True)
        self.n_layer = get(a + "block_count", required=True)
        self.rms_eps = get(a + "attention.layer_norm_rms_epsilon", required=True)
        self.d_conv = get(a + "ssm.conv_kernel", required=True)
        self.d_inner = get(a + "ssm.inner_size", required=True)
        self.d_state = get(a + "ssm.state_size", required=True)
        self.dt_rank = get(a + "ssm.time_step_rank", required=True)
        if self.d_inner != 2 * self.n_embd or self.d_conv < 1:
            raise ref.FormatError("d_inner %d for n_embd %d, d_conv %d" % (self.d_inner, self.n_embd, self.d_conv))
        self.n_vocab = self.vocab_size(a)

    def read_weights(self, a):
        e, di, ds, dr, dc = self.n_embd, self.d_inner, self.d_state, self.dt_rank, self.d_conv
        self.tok_embd = self.w("token_embd.weight", [e, self.n_vocab])
        self.output_norm = self.w("output_norm.weight", [e])
        self.output = self.w("output.weight", [e, self.n_vocab], required=False) or self.tok_embd
        self.layers = []
        for i in range(self.n_layer):
            p = "blk.%d." % i
            self.layers.append({
                "attn_norm": self.w(p + "attn_norm.weight", [e]),
                "ssm_in": self.w(p + "ssm_in.weight", [e, 2 * di]),
                "conv": self.w(p + "ssm_conv1d.weight", [dc, di]),
                "conv_b": self.w(p + "ssm_conv1d.bias", [di]),
                "ssm_x": self.w(p + "ssm_x.weight", [di, dr + 2 * ds]),
                "ssm_dt": self.w(p + "ssm_dt.weight", [dr, di]),
                "ssm_dt_b": self.w(p + "ssm_dt.bias", [di]),
                "A": self.w(p + "ssm_a", [ds, di]),
                "D": self.w(p + "ssm_d", [di]),
                "ssm_out": self.w(p + "ssm_out.weight", [di, e]),
            })

    def new_cache(self, num, scenario):
        return States(self, num, scenario.get("n_seq", 4))

    def decode(self, cache, tokens, pos, seq_ids, want):
        return decode(self, cache, tokens, pos, seq_ids, want)


class States:
    """Per sequence id: the position of its last token (-1: none), whether it
    holds a state, and per layer its convolution inputs (d_inner, d_conv - 1)
    and scan state (d_inner, d_state)."""

    def __init__(self, m, num, n_seq):
        self.m, self.num, self.n_seq = m, num, n_seq
        self.pos = [-1] * n_seq
        self.held = [False] * n_seq
        self.conv = [[np.zeros((m.d_inner, m.d_conv - 1)) for _ in range(m.n_layer)] for _ in range(n_seq)]
        self.ssm = [[np.zeros((m.d_inner, m.d_state)) for _ in range(m.n_layer)] for _ in range(n_seq)]

    def drop(self, s):
        self.pos[s] = -1
        self.held[s] = False

    def clear(self):
        for s in range(self.n_seq):
            self.drop(s)

    def seq_rm(self, seq_id, p0, p1):
        p0, p1 = (0 if p0 < 0 else p0), (2 ** 31 - 1 if p1 < 0 else p1)
        if seq_id >= self.n_seq:
            return
        for s in ([seq_id] if seq_id >= 0 else range(self.n_seq)):
            if (0 < p0 <= self.pos[s]) or (0 < p1 <= self.pos[s]):
                return  # part of a state cannot go
        for s in ([seq_id] if seq_id >= 0 else range(self.n_seq)):
            if p0 <= self.pos[s] < p1:
                self.drop(s)

    def seq_cp(self, src, dst, p0, p1):
        if src == dst or not (0 <= src < self.n_seq and 0 <= dst < self.n_seq):
            return
        self.pos[dst], self.held[dst] = self.pos[src], self.held[src]
        self.conv[dst] = [c.copy() for c in self.conv[src]]
        self.ssm[dst] = [c.copy() for c in self.ssm[src]]


def softplus(num, v):
    with np.errstate(over="ignore"):
        return num.f32(np.where(v <= 20.0, np.log1p(np.exp(np.minimum(v, 20.0))), v))


def decode(m, cache, tokens, pos, seq_ids, want):
    num = cache.num
    n = len(tokens)
    di, ds, dr = m.d_inner, m.d_state, m.dt_rank
    for t in range(n):
        for s in seq_ids[t]:
            if s >= cache.n_seq:
                raise ValueError("sequence %d beyond the %d states" % (s, cache.n_seq))
    # a sequence that holds no state starts from zero
    for s in {s for ids in seq_ids for s in ids}:
        if not cache.held[s]:
            for il in range(m.n_layer):
                cache.conv[s][il][:] = 0.0
                cache.ssm[s][il][:] = 0.0
            cache.held[s] = True
    for t in range(n):
        for s in seq_ids[t]:
            cache.pos[s] = pos[t]

    x = num.f32(m.tok_embd.values[np.asarray(tokens)])
    for il, L in enumerate(m.layers):
        h = num.mul(num.rms_norm(x, m.rms_eps), L["attn_norm"].values)
        xz = num.matmul(L["ssm_in"], h)
        xs, z = xz[:, :di], xz[:, di:]
        conv = np.empty((n, di))
        for t in range(n):
            s0 = seq_ids[t][0]
            window = np.concatenate([cache.conv[s0][il], xs[t][:, None]], axis=1)   # (d_inner, d_conv)
            conv[t] = num.f32((window * L["conv"].values).sum(axis=1))
            for s in seq_ids[t]:
                cache.conv[s][il] = window[:, 1:].copy()
        xc = num.silu(num.add(conv, L["conv_b"].values))
        x_db = num.matmul(L["ssm_x"], xc)
        dt = num.add(num.matmul(L["ssm_dt"], x_db[:, :dr]), L["ssm_dt_b"].values)
        B, C = x_db[:, dr:dr + ds], x_db[:, dr + ds:]
        dsp = softplus(num, dt)
        A = L["A"].values                                   # (d_inner, d_state)
        y = np.empty((n, di))
        for t in range(n):
            s0 = seq_ids[t][0]
            x_dt = num.f32(xc[t] * dsp[t])
            state = num.f32(cache.ssm[s0][il] * num.f32(np.exp(num.f32(dsp[t][:, None] * A))) +
                            num.f32(B[t][None, :] * x_dt[:, None]))
            y[t] = num.f32(state @ C[t])
            for s in seq_ids[t]:
                cache.ssm[s][il] = state.copy()
        y = num.add(y, num.mul(xc, L["D"].values))
        y = num.mul(y, num.silu(z))
        x = num.add(num.matmul(L["ssm_out"], y), x)

    rows = [t for t in range(n) if want[t]]
    if not rows:
        return np.zeros((0, m.n_vocab))
    out = num.mul(num.rms_norm(x[rows], m.rms_eps), m.output_norm.values)
    return num.matmul(m.output, out)
