#pragma once

// The causal self-attention of the GPT-family evaluators over a layer's
// part of the key/value memory (n_ctx positions of n_embd values a layer):
// the batch's keys and values written at positions n_past to n_past + N - 1,
// then every head's scores over the n_past + N positions held, turned into
// weights by the caller's scores, and the weighted values merged back into
// an [n_embd, N] F32 tensor. Two layouts of the memory: keys and values
// position-major alike (GPT-2, MPT), or the values transposed, each value
// row n_ctx positions long (GPT-J and GPT-NeoX of the later generations).

#include "gpt-eval-ops.h"

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace legacy_gpt {

// Where a layer's memory lies and what the batch adds to it.
template <class Ops> struct attention_site {
    typename Ops::tensor * memory_k;
    typename Ops::tensor * memory_v;
    int il, n_ctx, n_embd, n_head, n_past, N;

    size_t layer_start() const {
        return Ops::element_size(memory_k) * n_embd * static_cast<size_t>(il) * n_ctx;
    }
    // the memory's keys of positions 0 to n_past + N - 1 as [d, n_head, n_past + N]
    typename Ops::tensor * keys(typename Ops::context * c) const {
        return Ops::reshape_3d(c, Ops::view_1d(c, memory_k, static_cast<int64_t>(n_past + N) * n_embd, layer_start()),
                               n_embd / n_head, n_head, n_past + N);
    }
};

// Layer il's site in a model whose record names its sizes n_ctx, n_embd and
// n_head, for a batch of N tokens at n_past.
template <class Ops, class Model> attention_site<Ops> layer_site(const Model & m, int il, int n_past, int N) {
    return {m.memory_k, m.memory_v, il, m.hparams.n_ctx, m.hparams.n_embd, m.hparams.n_head, n_past, N};
}

// The queries and keys as the memory holds them: no rotation.
struct no_rotation {
    template <class Context, class Tensor> Tensor * q(Context *, Tensor * t) const { return t; }
    template <class Context, class Tensor> Tensor * k(Context *, Tensor * t) const { return t; }
};

// Position-major memory: Qcur, Kcur and Vcur are [n_embd, N]; copy_values
// makes the values contiguous before their product. scores(KQ) gives the
// weights; rotation turns the queries and the keys read from the memory
// ([d, n_head, ...] both); the third generation's scratch 0 is realigned
// before the product.
template <class Ops, class Scores, class Rotation = no_rotation>
typename Ops::tensor * attend_position_major(typename Ops::frame & f, const attention_site<Ops> & s,
                                             typename Ops::tensor * Qcur, typename Ops::tensor * Kcur,
                                             typename Ops::tensor * Vcur, bool copy_values, Scores && scores,
                                             const Rotation & rotation = Rotation()) {
    using tensor = typename Ops::tensor;
    auto * c = f.ctx;
    const int d = s.n_embd / s.n_head;
    const size_t kv_elt = Ops::element_size(s.memory_k);
    const size_t block = kv_elt * s.n_embd * (static_cast<size_t>(s.il) * s.n_ctx + s.n_past);
    tensor * k = Ops::view_1d(c, s.memory_k, static_cast<int64_t>(s.N) * s.n_embd, block);
    tensor * v = Ops::view_1d(c, s.memory_v, static_cast<int64_t>(s.N) * s.n_embd, block);
    Ops::expand(f, Ops::cpy(c, Kcur, k));
    Ops::expand(f, Ops::cpy(c, Vcur, v));

    tensor * Q = Ops::cpy(c, Qcur, Ops::new_3d(c, Ops::F32, d, s.n_head, s.N));
    Q = Ops::permute(c, rotation.q(c, Q), 0, 2, 1, 3);
    tensor * K = Ops::permute(c, rotation.k(c, s.keys(c)), 0, 2, 1, 3);
    tensor * KQ = Ops::mul_mat(c, K, Q);
    tensor * KQ_soft_max = scores(KQ);
    const int64_t n_kv = static_cast<int64_t>(s.n_past + s.N) * s.n_embd;
    tensor * V_trans = Ops::permute(
        c, Ops::reshape_3d(c, Ops::view_1d(c, s.memory_v, n_kv, s.layer_start()), d, s.n_head, s.n_past + s.N), 1,
        2, 0, 3);
    if (copy_values) {
        V_trans = Ops::cpy(c, V_trans, Ops::new_3d(c, s.memory_v->type, s.n_past + s.N, d, s.n_head));
    }
    Ops::align(f);
    tensor * KQV = Ops::mul_mat(c, V_trans, KQ_soft_max);
    return Ops::cpy(c, Ops::permute(c, KQV, 0, 2, 1, 3), Ops::new_2d(c, Ops::F32, s.n_embd, s.N));
}

// Transposed values: Qcur and Kcur are [d, n_head, N] (rotated as the
// family rotates), Vt is the batch's values as an [N, n_embd] view.
template <class Ops>
typename Ops::tensor * attend_transposed_values(typename Ops::frame & f, const attention_site<Ops> & s,
                                                typename Ops::tensor * Qcur, typename Ops::tensor * Kcur,
                                                typename Ops::tensor * Vt) {
    using tensor = typename Ops::tensor;
    auto * c = f.ctx;
    const int d = s.n_embd / s.n_head;
    const size_t kv_elt = Ops::element_size(s.memory_k);
    tensor * k = Ops::view_1d(c, s.memory_k, static_cast<int64_t>(s.N) * s.n_embd,
                              kv_elt * s.n_embd * (static_cast<size_t>(s.il) * s.n_ctx + s.n_past));
    tensor * v = Ops::view_2d(c, s.memory_v, s.N, s.n_embd, s.n_ctx * kv_elt,
                              static_cast<size_t>(s.il) * s.n_ctx * kv_elt * s.n_embd + s.n_past * kv_elt);
    Ops::expand(f, Ops::cpy(c, Kcur, k));
    Ops::expand(f, Ops::cpy(c, Vt, v));

    tensor * Q = Ops::permute(c, Qcur, 0, 2, 1, 3);
    tensor * KQ = Ops::mul_mat(c, Ops::permute(c, s.keys(c), 0, 2, 1, 3), Q);
    tensor * KQ_soft_max = Ops::scores(c, KQ, 1.0f / sqrtf(static_cast<float>(s.n_embd) / s.n_head), s.n_past);
    tensor * V = Ops::view_3d(c, s.memory_v, s.n_past + s.N, d, s.n_head, s.n_ctx * kv_elt, s.n_ctx * kv_elt * d,
                              s.layer_start());
    tensor * KQV = Ops::mul_mat(c, V, KQ_soft_max);
    return Ops::cpy(c, Ops::permute(c, KQV, 0, 2, 1, 3), Ops::new_2d(c, Ops::F32, s.n_embd, s.N));
}

} // namespace legacy_gpt
