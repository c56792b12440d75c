#pragma once

// The GPT-NeoX evaluator of both generations over a policy G:
//
//   using ops;  using model;  static constexpr graph_shape graph;
//   static frame_request frame(const char * evaluator, const model &, const graph_extent &, size_t mem_per_token);
//   static void rotate(ops::context *, const model &, int n_past, int N, ops::tensor *& Qcur, ops::tensor *& Kcur);
//                 rotate-half on the first n_rot values of every head, in place
//
// Per-head interleaved q, k, v with bias; the parallel residual
// x + attn(ln1 x) + mlp(ln2 x) when par_res is set, else sequential; a
// separate output head. In the third generation the layers draw their
// tensors from the model's two scratch buffers when use_scratch is set.

#include "neox-model.h"

#include "gpt-attention.h"
#include "gpt-eval-bounds.h"
#include "gpt-eval-ops.h"

namespace legacy_gpt {

// The feed-forward block on inp: norm, affine, h_to_4h with bias, GELU,
// 4h_to_h with bias.
template <class Ops, class Layer>
typename Ops::tensor * neox_ff(const Layer & layer, typename Ops::context * ctx0, typename Ops::tensor * inp) {
    typename Ops::tensor * cur =
        norm_affine<Ops>(ctx0, inp, layer.post_attention_layernorm_weight, layer.post_attention_layernorm_bias);
    cur = linear<Ops>(ctx0, layer.dense_h_to_4h_weight, layer.dense_h_to_4h_bias, cur);
    cur = Ops::gelu(ctx0, cur);
    return linear<Ops>(ctx0, layer.dense_4h_to_h_weight, layer.dense_4h_to_h_bias, cur);
}

// The graph of an evaluation up to the logits' node.
template <class G>
typename G::ops::tensor * neox_graph(typename G::ops::frame & f, const typename G::model & model,
                                     const std::vector<int> & embd_inp, int n_past) {
    using ops = typename G::ops;
    using tensor = typename ops::tensor;
    const auto & hp = model.hparams;
    const int N = static_cast<int>(embd_inp.size());
    const int n_embd = hp.n_embd, n_head = hp.n_head, d = n_embd / n_head;
    auto * ctx0 = f.ctx;

    tensor * inpL = ops::get_rows(ctx0, model.embed_in, token_input<ops>(ctx0, embd_inp));
    for (int il = 0; il < hp.n_layer; ++il) {
        const auto & layer = model.layers[il];
        ops::scratch(f, 0);
        tensor * cur = norm_affine<ops>(ctx0, inpL, layer.input_layernorm_weight, layer.input_layernorm_bias);
        cur = linear<ops>(ctx0, layer.query_key_value_weight, layer.query_key_value_bias, cur);

        // head h owns the values [3dh, 3d(h+1)) of a row: its q, k, v
        const size_t head_step = cur->nb[1] / n_head;
        auto part = [&](int i) {
            return ops::cont(ctx0, ops::view_3d(ctx0, cur, d, n_head, N, head_step, cur->nb[1], i * sizeof(float) * d));
        };
        tensor * Qcur = part(0);
        tensor * Kcur = part(1);
        tensor * Vcur = part(2);
        G::rotate(ctx0, model, n_past, N, Qcur, Kcur);
        tensor * Vt = ops::transpose(ctx0, ops::reshape_2d(ctx0, Vcur, n_embd, N));

        const attention_site<ops> site = layer_site<ops>(model, il, n_past, N);
        cur = attend_transposed_values<ops>(f, site, Qcur, Kcur, Vt);
        cur = linear<ops>(ctx0, layer.attention_dense_weight, layer.attention_dense_bias, cur);

        ops::scratch(f, 1);
        if (hp.par_res != 0) {
            inpL = ops::add(ctx0, ops::add(ctx0, neox_ff<ops>(layer, ctx0, inpL), cur), inpL);
        } else {
            tensor * inpFF = ops::add(ctx0, cur, inpL);
            inpL = ops::add(ctx0, neox_ff<ops>(layer, ctx0, inpFF), inpFF);
        }
    }
    return norm_then_head<ops>(f, inpL, model.final_layer_norm_weight, model.final_layer_norm_bias, model.embed_out);
}

} // namespace legacy_gpt
