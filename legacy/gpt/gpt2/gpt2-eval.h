#pragma once

// The GPT-2 evaluator of every generation over a policy G:
//
//   using ops;                         the library's operations (gpt-eval-ops.h)
//   using model;
//   static constexpr graph_shape graph;
//   static constexpr bool older;       the first generation: three matrices stored transposed,
//                                      the values read through a transposed view
//   static tensor * head(const model &);  wte (first generation) or lm_head
//   static frame_request frame(const char * evaluator, const model &, const graph_extent &, size_t mem_per_token);
//
// Pre-LN layers: fused q | k | v with bias, causal attention over the
// key/value memory, a GELU feed-forward; learned positions. In the third
// generation the layers draw their tensors from the model's two scratch
// buffers when use_scratch is set.

#include "gpt2-model.h"

#include "gpt-attention.h"
#include "gpt-eval-bounds.h"
#include "gpt-eval-ops.h"

#include <cmath>

namespace legacy_gpt {

// The graph of an evaluation up to the logits' node.
template <class G>
typename G::ops::tensor * gpt2_graph(typename G::ops::frame & f, const typename G::model & model,
                                     const std::vector<int> & embd_inp, int n_past) {
    using ops = typename G::ops;
    using tensor = typename ops::tensor;
    const auto & hp = model.hparams;
    const int N = static_cast<int>(embd_inp.size());
    const int n_embd = hp.n_embd;
    auto * ctx0 = f.ctx;
    // the older files' matrices are multiplied by their transposes
    auto weight = [&](tensor * w) { return G::older ? ops::transpose(ctx0, w) : w; };

    tensor * embd = token_input<ops>(ctx0, embd_inp);
    tensor * position = position_input<ops>(ctx0, n_past, N);
    tensor * inpL = ops::add(ctx0, ops::get_rows(ctx0, model.wte, embd), ops::get_rows(ctx0, model.wpe, position));

    for (int il = 0; il < hp.n_layer; ++il) {
        const auto & layer = model.layers[il];
        ops::scratch(f, 0);
        tensor * cur = norm_affine<ops>(ctx0, inpL, layer.ln_1_g, layer.ln_1_b);
        cur = linear<ops>(ctx0, weight(layer.attn_c_attn_w), layer.attn_c_attn_b, cur);

        tensor * Qcur = ops::view_2d(ctx0, cur, n_embd, N, cur->nb[1], 0 * sizeof(float) * n_embd);
        tensor * Kcur = ops::view_2d(ctx0, cur, n_embd, N, cur->nb[1], 1 * sizeof(float) * n_embd);
        tensor * Vcur = ops::view_2d(ctx0, cur, n_embd, N, cur->nb[1], 2 * sizeof(float) * n_embd);

        const attention_site<ops> site = layer_site<ops>(model, il, n_past, N);
        cur = attend_position_major<ops>(f, site, Qcur, Kcur, Vcur, !G::older, [&](tensor * KQ) {
            return ops::scores(ctx0, KQ, 1.0f / sqrtf(static_cast<float>(n_embd) / hp.n_head), n_past);
        });

        cur = linear<ops>(ctx0, weight(layer.attn_c_proj_w), layer.attn_c_proj_b, cur);
        tensor * inpFF = ops::add(ctx0, cur, inpL);

        ops::scratch(f, 1);
        cur = norm_affine<ops>(ctx0, inpFF, layer.ln_2_g, layer.ln_2_b);
        cur = linear<ops>(ctx0, weight(layer.mlp_c_fc_w), layer.mlp_c_fc_b, cur);
        cur = ops::gelu(ctx0, cur);
        cur = linear<ops>(ctx0, layer.mlp_c_proj_w, layer.mlp_c_proj_b, cur);
        inpL = ops::add(ctx0, cur, inpFF);
    }
    return norm_then_head<ops>(f, inpL, model.ln_f_g, model.ln_f_b, G::head(model));
}

} // namespace legacy_gpt
