// The MPT evaluator: ALiBi in place of positions, an optional clamp of the
// fused projection, weight-only norms, wte as the head, and the logits of
// the last or of every token.

#include "mpt-model.h"

#include "gpt-attention.h"
#include "gpt-eval-bounds.h"
#include "gpt-eval-ops.h"

#include <cmath>

using namespace legacy_gpt;

bool mpt_eval(const mpt_model & model, const int n_threads, const int n_past, const std::vector<int> & embd_inp,
              std::vector<float> & embd_w, bool logits_all, size_t & mem_per_token, bool use_scratch) {
    using ops = ops_v3;
    const char * const evaluator = __func__;
    const auto & hp = model.hparams;
    const int n_embd = hp.d_model, n_layer = hp.n_layers, n_ctx = hp.n_ctx, n_head = hp.n_heads;
    // the scratch sizes of the model's first call come from the model
    const size_t size1 = n_embd >= 7168 ? 2147483648u : 1073741824u;
    ops::frame f;
    if (!begin_eval<ops>(evaluator, model.ctx != nullptr, {n_layer, n_embd, n_head, hp.n_vocab, n_ctx}, n_threads,
                         n_past, embd_inp, use_scratch, model.buffers, f, [&](const graph_extent & e) {
                             return frame_request{evaluator, mpt_graph, e, mem_per_token, 335544320,
                                                  n_ctx <= 8192 ? size1 : 2 * size1, size1, false};
                         })) {
        return false;
    }
    const int N = static_cast<int>(embd_inp.size());
    ggml_v3_context * ctx0 = f.ctx;

    ggml_v3_tensor * inpL = ggml_v3_get_rows(ctx0, model.wte, token_input<ops>(ctx0, embd_inp));
    for (int il = 0; il < n_layer; ++il) {
        const auto & layer = model.layers[il];
        ops::scratch(f, 0);
        ggml_v3_tensor * cur = ggml_v3_norm(ctx0, inpL, 1e-5f);
        cur = ggml_v3_mul(ctx0, ggml_v3_repeat(ctx0, layer.norm_1_weight, cur), cur);
        cur = ggml_v3_mul_mat(ctx0, layer.attn_wqkv_weight, cur);
        if (hp.clip_qkv > 0) {
            cur = ggml_v3_clamp(ctx0, cur, -hp.clip_qkv, hp.clip_qkv);
        }
        ggml_v3_tensor * Qcur = ggml_v3_view_2d(ctx0, cur, n_embd, N, cur->nb[1], 0 * sizeof(float) * n_embd);
        ggml_v3_tensor * Kcur = ggml_v3_view_2d(ctx0, cur, n_embd, N, cur->nb[1], 1 * sizeof(float) * n_embd);
        ggml_v3_tensor * Vcur = ggml_v3_view_2d(ctx0, cur, n_embd, N, cur->nb[1], 2 * sizeof(float) * n_embd);

        // scaled, ALiBi's bias added, masked and soft-maxed, none in place
        const attention_site<ops> site = {model.memory_k, model.memory_v, il, n_ctx, n_embd, n_head, n_past, N};
        cur = attend_position_major<ops>(f, site, Qcur, Kcur, Vcur, true, [&](ggml_v3_tensor * KQ) {
            ggml_v3_tensor * KQ_scaled = ggml_v3_scale(ctx0, KQ, 1.0f / sqrtf(static_cast<float>(n_embd) / n_head));
            ggml_v3_tensor * KQ_alibi = ggml_v3_alibi(ctx0, KQ_scaled, n_past, n_head, hp.alibi_bias_max);
            return ggml_v3_soft_max(ctx0, ggml_v3_diag_mask_inf(ctx0, KQ_alibi, n_past));
        });
        ggml_v3_tensor * r = ggml_v3_add(ctx0, inpL, ggml_v3_mul_mat(ctx0, layer.attn_out_proj_weight, cur));

        ops::scratch(f, 1);
        cur = ggml_v3_norm(ctx0, r, 1e-5f);
        cur = ggml_v3_mul(ctx0, ggml_v3_repeat(ctx0, layer.norm_2_weight, cur), cur);
        cur = ggml_v3_mul_mat(ctx0, layer.ffn_down_proj_weight,
                              ggml_v3_gelu(ctx0, ggml_v3_mul_mat(ctx0, layer.ffn_up_proj_weight, cur)));
        inpL = ggml_v3_add(ctx0, r, cur);
    }
    ops::scratch(f, 0);
    inpL = ggml_v3_norm(ctx0, inpL, 1e-5f);
    inpL = ggml_v3_mul(ctx0, ggml_v3_repeat(ctx0, model.norm_f_weight, inpL), inpL);
    ops::scratch(f, -1);
    inpL = ggml_v3_mul_mat(ctx0, model.wte, inpL);
    return finish_eval<ops>(f, model.buffers, n_threads, inpL, hp.n_vocab, N, logits_all, embd_w, mem_per_token);
}
