"""Tensor layout and keys of the state-space model mamba. Used by
llama_fixture.py (a mamba file declares no attention heads: its configs set
n_head and n_head_kv to 0); these fields apply beside those of DEFAULTS:
  "d_conv":   convolution width (default 4)
  "d_inner":  inner width (default 2 n_embd)
  "d_state":  state size per inner channel (default 16)
  "dt_rank":  rank of the time-step projection (default 4)
The A matrix holds -exp of random values, as converted files do."""

import numpy as np

import llama_fixture as fx


def dims(c):
    return (c.get("d_conv", 4), c.get("d_inner", 2 * c["n_embd"]), c.get("d_state", 16), c.get("dt_rank", 4))


def keys(c):
    a = c["arch"]
    d_conv, d_inner, d_state, dt_rank = dims(c)
    return [[a + ".ssm.conv_kernel", fx.UINT32, d_conv], [a + ".ssm.inner_size", fx.UINT32, d_inner],
            [a + ".ssm.state_size", fx.UINT32, d_state], [a + ".ssm.time_step_rank", fx.UINT32, dt_rank]]


def tensors(L):
    c, e, wt = L.c, L.n_embd, L.wt
    d_conv, d_inner, d_state, dt_rank = dims(c)
    L.add("token_embd.weight", [e, L.n_vocab], wt)
    L.add("output_norm.weight", [e])
    if c["output"]:
        L.add("output.weight", [e, L.n_vocab], wt)
    for i in range(c["n_layer"]):
        p = "blk.%d." % i
        L.add(p + "attn_norm.weight", [e])
        L.add(p + "ssm_in.weight", [e, 2 * d_inner], wt)
        L.add(p + "ssm_conv1d.weight", [d_conv, d_inner], scale=0.5)
        L.add(p + "ssm_conv1d.bias", [d_inner], scale=0.1)
        L.add(p + "ssm_x.weight", [d_inner, dt_rank + 2 * d_state], wt)
        L.add(p + "ssm_dt.weight", [dt_rank, d_inner], wt)
        L.add(p + "ssm_dt.bias", [d_inner], scale=0.5)
        a = -np.exp(0.5 * L.rng.standard_normal(d_state * d_inner)).astype(np.float32)
        L.add(p + "ssm_a", [d_state, d_inner], values=a)
        L.add(p + "ssm_d", [d_inner], scale=1.0)
        L.add(p + "ssm_out.weight", [d_inner, e], wt)
