#pragma once

// The GPT-J evaluator of every generation over a policy G:
//
//   using ops;  using model;
//   static frame_request frame(const char * evaluator, const model &, const graph_extent &,
//                              size_t mem_per_token, bool transposed);
//   static ops::tensor * attention(ops::frame &, const model &, const layer &, int il, ops::tensor * x,
//                                  int n_past, int N, bool transposed);
//                 the layer's q, k and v of x rotated and stored, the attention over the memory,
//                 merged into [n_embd, N], before the output projection
//
// One shared layer norm feeds attention and feed-forward side by side; an
// LM head with its own bias. transposed: the first generation's FileFormat
// 100, whose five matrices are multiplied by their transposes. In the third
// generation the layers draw their tensors from the model's two scratch
// buffers when use_scratch is set.

#include "gptj.h"

#include "gpt-attention.h"
#include "gpt-eval-bounds.h"
#include "gpt-eval-ops.h"

namespace legacy_gpt {

// A weight of the transposed layout takes part in products as its transpose.
template <class Ops>
typename Ops::tensor * oriented(typename Ops::context * c, bool transposed, typename Ops::tensor * w) {
    return transposed ? Ops::transpose(c, w) : w;
}

template <class Ops>
typename Ops::tensor * mul_weight(typename Ops::context * c, bool transposed, typename Ops::tensor * w,
                                  typename Ops::tensor * x) {
    return Ops::mul_mat(c, oriented<Ops>(c, transposed, w), x);
}

// The graph of an evaluation up to the logits' node.
template <class G>
typename G::ops::tensor * gptj_graph(typename G::ops::frame & f, const typename G::model & model,
                                     const std::vector<int> & embd_inp, int n_past, bool transposed) {
    using ops = typename G::ops;
    using tensor = typename ops::tensor;
    const gptj_hparams & hp = model.hparams;
    const int N = static_cast<int>(embd_inp.size());
    auto * ctx0 = f.ctx;

    tensor * inpL = ops::get_rows(ctx0, model.wte, token_input<ops>(ctx0, embd_inp));
    for (int il = 0; il < hp.n_layer; ++il) {
        const auto & layer = model.layers[static_cast<size_t>(il)];
        ops::scratch(f, 0);
        tensor * inpSA = norm_affine<ops>(ctx0, inpL, layer.ln_1_weight, layer.ln_1_bias);
        tensor * cur = G::attention(f, model, layer, il, inpSA, n_past, N, transposed);
        cur = mul_weight<ops>(ctx0, transposed, layer.out_proj_weight, cur);

        ops::scratch(f, 1);
        tensor * inpFF = cur;
        cur = linear<ops>(ctx0, oriented<ops>(ctx0, transposed, layer.fc_in_weight), layer.fc_in_bias, inpSA);
        cur = ops::gelu(ctx0, cur);
        cur = linear<ops>(ctx0, layer.fc_out_weight, layer.fc_out_bias, cur);
        cur = ops::add(ctx0, cur, inpFF);
        inpL = ops::add(ctx0, cur, inpL);
    }
    inpL = norm_then_head<ops>(f, inpL, model.ln_f_weight, model.ln_f_bias, model.lm_head_weight);
    return ops::add(ctx0, inpL, ops::repeat(ctx0, model.lm_head_bias, inpL));
}

// The second and third generation's attention (the attention of a policy
// deriving from it): q and k turned by a Rotation made for the call (the
// rotation of adjacent pairs on the first n_rot values of every head), the
// values transposed into the memory.
template <class Ops, class Model, class Rotation> struct gptj_later_eval {
    using ops = Ops;
    using model = Model;
    template <class Layer>
    static typename Ops::tensor * attention(typename Ops::frame & f, const Model & m, const Layer & layer, int il,
                                            typename Ops::tensor * cur, int n_past, int N, bool) {
        const gptj_hparams & hp = m.hparams;
        auto * ctx0 = f.ctx;
        const Rotation turn(ctx0, hp, n_past, N);
        auto project = [&](typename Ops::tensor * w) {
            return turn(ctx0, Ops::reshape_3d(ctx0, Ops::mul_mat(ctx0, w, cur), hp.n_embd / hp.n_head, hp.n_head, N));
        };
        typename Ops::tensor * Qcur = project(layer.q_proj_weight);
        typename Ops::tensor * Kcur = project(layer.k_proj_weight);
        typename Ops::tensor * Vcur = Ops::transpose(ctx0, Ops::mul_mat(ctx0, layer.v_proj_weight, cur));
        const attention_site<Ops> site = layer_site<Ops>(m, il, n_past, N);
        return attend_transposed_values<Ops>(f, site, Qcur, Kcur, Vcur);
    }
};

} // namespace legacy_gpt
