// The third-generation GPT-NeoX evaluator and its feed-forward block, with
// the layers' intermediates in two scratch buffers when use_scratch is set.

#include "neox-model.h"

#include "gpt-eval-bounds.h"
#include "gpt-eval-frame.h"
#include "gpt-eval-output.h"

#include <cmath>
#include <cstdio>
#include <cstring>

using namespace legacy_gpt;

ggml_v3_tensor * gpt_neox_ff(const gpt_neox_layer & layer, ggml_v3_context * ctx0, ggml_v3_tensor * inp) {
    ggml_v3_tensor * cur = ggml_v3_norm(ctx0, inp, 1e-5f);
    cur = ggml_v3_add(ctx0, ggml_v3_mul(ctx0, ggml_v3_repeat(ctx0, layer.post_attention_layernorm_weight, cur), cur),
                      ggml_v3_repeat(ctx0, layer.post_attention_layernorm_bias, cur));
    cur = ggml_v3_mul_mat(ctx0, layer.dense_h_to_4h_weight, cur);
    cur = ggml_v3_add(ctx0, ggml_v3_repeat(ctx0, layer.dense_h_to_4h_bias, cur), cur);
    cur = ggml_v3_gelu(ctx0, cur);
    cur = ggml_v3_mul_mat(ctx0, layer.dense_4h_to_h_weight, cur);
    return ggml_v3_add(ctx0, ggml_v3_repeat(ctx0, layer.dense_4h_to_h_bias, cur), cur);
}

bool gpt_neox_eval(const gpt_neox_model & model, const int n_threads, const int n_past,
                   const std::vector<int> & embd_inp, std::vector<float> & embd_w, size_t & mem_per_token,
                   bool use_scratch) {
    const char * const evaluator = __func__;
    static eval_buffer buf(initial_work_size);
    static scratch_buffer scr0, scr1;

    const auto & hp = model.hparams;
    if (!eval_call_ok(evaluator, model.ctx != nullptr, n_threads, n_past, embd_inp, hp.n_ctx, hp.n_vocab)) {
        return false;
    }
    const int N = static_cast<int>(embd_inp.size());
    const int n_embd = hp.n_embd, n_layer = hp.n_layer, n_ctx = hp.n_ctx, n_head = hp.n_head;
    const int n_vocab = hp.n_vocab, n_rot = hp.n_rot;

    const graph_extent extent = {n_layer, n_embd, n_head, n_vocab, n_past, N, n_threads, use_scratch};
    // the scratch sizes of the first call come from its model
    const size_t base = n_embd <= 2400 ? 268435456 : 536870912;
    v3_frame frame;
    if (!open_v3_frame(evaluator, gpt_neox_v3_graph, extent,
                       {mem_per_token, 377487360, n_ctx <= 8192 ? base : 2 * base, base}, buf, scr0, scr1, frame)) {
        return false;
    }
    ggml_v3_context * ctx0 = frame.ctx;
    ggml_v3_cgraph * gf = frame.graph;

    ggml_v3_tensor * embd = ggml_v3_new_tensor_1d(ctx0, GGML_V3_TYPE_I32, N);
    memcpy(embd->data, embd_inp.data(), N * ggml_v3_element_size(embd));
    ggml_v3_tensor * inpL = ggml_v3_get_rows(ctx0, model.embed_in, embd);

    const int d = n_embd / n_head;
    const size_t kv_elt = ggml_v3_element_size(model.memory_k);
    for (int il = 0; il < n_layer; ++il) {
        const auto & layer = model.layers[il];
        select_scratch(ctx0, use_scratch, &scr0);
        ggml_v3_tensor * cur = ggml_v3_norm(ctx0, inpL, 1e-5f);
        cur = ggml_v3_add(ctx0, ggml_v3_mul(ctx0, ggml_v3_repeat(ctx0, layer.input_layernorm_weight, cur), cur),
                          ggml_v3_repeat(ctx0, layer.input_layernorm_bias, cur));
        cur = ggml_v3_mul_mat(ctx0, layer.query_key_value_weight, cur);
        cur = ggml_v3_add(ctx0, ggml_v3_repeat(ctx0, layer.query_key_value_bias, cur), cur);

        // head h owns the values [3dh, 3d(h+1)) of a row: its q, k, v
        const size_t head_step = cur->nb[1] / n_head;
        ggml_v3_tensor * Qcur =
            ggml_v3_cont(ctx0, ggml_v3_view_3d(ctx0, cur, d, n_head, N, head_step, cur->nb[1], 0 * sizeof(float) * d));
        ggml_v3_tensor * Kcur =
            ggml_v3_cont(ctx0, ggml_v3_view_3d(ctx0, cur, d, n_head, N, head_step, cur->nb[1], 1 * sizeof(float) * d));
        ggml_v3_tensor * Vcur =
            ggml_v3_cont(ctx0, ggml_v3_view_3d(ctx0, cur, d, n_head, N, head_step, cur->nb[1], 2 * sizeof(float) * d));
        ggml_v3_tensor * positions = ggml_v3_new_tensor_1d(ctx0, GGML_V3_TYPE_I32, N);
        for (int i = 0; i < N; ++i) {
            static_cast<int32_t *>(positions->data)[i] = n_past + i;
        }
        Qcur = ggml_v3_rope_custom_inplace(ctx0, Qcur, positions, n_rot, 2, n_ctx, 0, hp.rope_freq_base,
                                           hp.rope_freq_scale, 0.0f, 1.0f, 32.0f, 1.0f);
        Kcur = ggml_v3_rope_custom_inplace(ctx0, Kcur, positions, n_rot, 2, n_ctx, 0, hp.rope_freq_base,
                                           hp.rope_freq_scale, 0.0f, 1.0f, 32.0f, 1.0f);

        ggml_v3_tensor * Vt = ggml_v3_transpose(ctx0, ggml_v3_reshape_2d(ctx0, Vcur, n_embd, N));
        ggml_v3_tensor * k = ggml_v3_view_1d(ctx0, model.memory_k, static_cast<int64_t>(N) * n_embd,
                                             kv_elt * n_embd * (static_cast<size_t>(il) * n_ctx + n_past));
        ggml_v3_tensor * v = ggml_v3_view_2d(ctx0, model.memory_v, N, n_embd, n_ctx * kv_elt,
                                             static_cast<size_t>(il) * n_ctx * kv_elt * n_embd + n_past * kv_elt);
        ggml_v3_build_forward_expand(gf, ggml_v3_cpy(ctx0, Kcur, k));
        ggml_v3_build_forward_expand(gf, ggml_v3_cpy(ctx0, Vt, v));

        const size_t layer_start = kv_elt * n_embd * static_cast<size_t>(il) * n_ctx;
        ggml_v3_tensor * Q = ggml_v3_permute(ctx0, Qcur, 0, 2, 1, 3);
        ggml_v3_tensor * K = ggml_v3_permute(
            ctx0,
            ggml_v3_reshape_3d(ctx0,
                               ggml_v3_view_1d(ctx0, model.memory_k, static_cast<int64_t>(n_past + N) * n_embd,
                                               layer_start),
                               d, n_head, n_past + N),
            0, 2, 1, 3);
        ggml_v3_tensor * KQ = ggml_v3_mul_mat(ctx0, K, Q);
        ggml_v3_tensor * KQ_scaled =
            ggml_v3_scale_inplace(ctx0, KQ, 1.0f / sqrtf(static_cast<float>(n_embd) / n_head));
        ggml_v3_tensor * KQ_soft_max =
            ggml_v3_soft_max_inplace(ctx0, ggml_v3_diag_mask_inf_inplace(ctx0, KQ_scaled, n_past));
        ggml_v3_tensor * V = ggml_v3_view_3d(ctx0, model.memory_v, n_past + N, d, n_head, n_ctx * kv_elt,
                                             n_ctx * kv_elt * d, layer_start);
        ggml_v3_tensor * KQV = ggml_v3_mul_mat(ctx0, V, KQ_soft_max);
        cur = ggml_v3_cpy(ctx0, ggml_v3_permute(ctx0, KQV, 0, 2, 1, 3),
                          ggml_v3_new_tensor_2d(ctx0, GGML_V3_TYPE_F32, n_embd, N));
        cur = ggml_v3_mul_mat(ctx0, layer.attention_dense_weight, cur);
        cur = ggml_v3_add(ctx0, ggml_v3_repeat(ctx0, layer.attention_dense_bias, cur), cur);
        select_scratch(ctx0, use_scratch, &scr1);

        if (hp.par_res != 0) {
            inpL = ggml_v3_add(ctx0, ggml_v3_add(ctx0, gpt_neox_ff(layer, ctx0, inpL), cur), inpL);
        } else {
            ggml_v3_tensor * inpFF = ggml_v3_add(ctx0, cur, inpL);
            inpL = ggml_v3_add(ctx0, gpt_neox_ff(layer, ctx0, inpFF), inpFF);
        }
    }
    select_scratch(ctx0, use_scratch, &scr0);
    inpL = ggml_v3_norm(ctx0, inpL, 1e-5f);
    inpL = ggml_v3_add(ctx0, ggml_v3_mul(ctx0, ggml_v3_repeat(ctx0, model.final_layer_norm_weight, inpL), inpL),
                       ggml_v3_repeat(ctx0, model.final_layer_norm_bias, inpL));
    select_scratch(ctx0, use_scratch, nullptr);
    inpL = ggml_v3_mul_mat(ctx0, model.embed_out, inpL);

    ggml_v3_build_forward_expand(gf, inpL);
    osrl_graph_compute_helper(gf, n_threads);

    copy_logits(static_cast<const float *>(inpL->data), n_vocab, N, false, embd_w);
    if (mem_per_token == 0) {
        mem_per_token = ggml_v3_used_mem(ctx0) / N;
    }
    ggml_v3_free(ctx0);
    return true;
}
