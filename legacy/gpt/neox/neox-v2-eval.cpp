// The second-generation GPT-NeoX evaluator and its feed-forward block.

#include "neox-model.h"

#include "gpt-eval-bounds.h"
#include "gpt-eval-buffer.h"
#include "gpt-eval-output.h"
#include "gpt-lib-adapter.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

using namespace legacy_gpt;

ggml_v2_tensor * gpt_neox_ff(const gpt_neox_layer_v2 & layer, ggml_v2_context * ctx0, ggml_v2_tensor * inp) {
    ggml_v2_tensor * cur = ggml_v2_norm(ctx0, inp);
    cur = ggml_v2_add(ctx0, ggml_v2_mul(ctx0, ggml_v2_repeat(ctx0, layer.post_attention_layernorm_weight, cur), cur),
                      ggml_v2_repeat(ctx0, layer.post_attention_layernorm_bias, cur));
    cur = ggml_v2_mul_mat(ctx0, layer.dense_h_to_4h_weight, cur);
    cur = ggml_v2_add(ctx0, ggml_v2_repeat(ctx0, layer.dense_h_to_4h_bias, cur), cur);
    cur = ggml_v2_gelu(ctx0, cur);
    cur = ggml_v2_mul_mat(ctx0, layer.dense_4h_to_h_weight, cur);
    return ggml_v2_add(ctx0, ggml_v2_repeat(ctx0, layer.dense_4h_to_h_bias, cur), cur);
}

bool gpt_neox_v2_eval(const gpt_neox_v2_model & model, const int n_threads, const int n_past,
                      const std::vector<int> & embd_inp, std::vector<float> & embd_w, size_t & mem_per_token) {
    const char * const evaluator = __func__;
    static eval_buffer buf(initial_work_size);

    const auto & hp = model.hparams;
    if (!eval_call_ok(evaluator, model.ctx != nullptr, n_threads, n_past, embd_inp, hp.n_ctx, hp.n_vocab)) {
        return false;
    }
    const int N = static_cast<int>(embd_inp.size());
    const int n_embd = hp.n_embd, n_layer = hp.n_layer, n_ctx = hp.n_ctx, n_head = hp.n_head;
    const int n_vocab = hp.n_vocab, n_rot = hp.n_rot;

    const graph_extent extent = {n_layer, n_embd, n_head, n_vocab, n_past, N, n_threads, false};
    size_t need = graph_need_of(gpt_neox_v2_graph, extent, lib_v2::tensor_overhead(), 0).pool;
    if (mem_per_token > 0 && 2 * mem_per_token * N + 67108864 > buf.size()) {
        need = std::max(need, 2 * mem_per_token * N + 377487360);
    }
    if (!buf.ensure(need, evaluator, false)) {
        return false;
    }
    ggml_v2_context * ctx0 = ggml_v2_init({buf.size(), buf.data(), false});
    if (ctx0 == nullptr) {
        fprintf(stderr, "%s: ggml_v2_init() failed\n", evaluator);
        return false;
    }
    auto gf = std::make_unique<ggml_v2_cgraph>();
    gf->n_threads = n_threads;

    ggml_v2_tensor * embd = ggml_v2_new_tensor_1d(ctx0, GGML_V2_TYPE_I32, N);
    memcpy(embd->data, embd_inp.data(), N * ggml_v2_element_size(embd));
    ggml_v2_tensor * inpL = ggml_v2_get_rows(ctx0, model.embed_in, embd);

    const int d = n_embd / n_head;
    const size_t kv_elt = ggml_v2_element_size(model.memory_k);
    for (int il = 0; il < n_layer; ++il) {
        const auto & layer = model.layers[il];
        ggml_v2_tensor * cur = ggml_v2_norm(ctx0, inpL);
        cur = ggml_v2_add(ctx0, ggml_v2_mul(ctx0, ggml_v2_repeat(ctx0, layer.input_layernorm_weight, cur), cur),
                          ggml_v2_repeat(ctx0, layer.input_layernorm_bias, cur));
        cur = ggml_v2_mul_mat(ctx0, layer.query_key_value_weight, cur);
        cur = ggml_v2_add(ctx0, ggml_v2_repeat(ctx0, layer.query_key_value_bias, cur), cur);

        // head h owns the values [3dh, 3d(h+1)) of a row: its q, k, v
        const size_t head_step = cur->nb[1] / n_head;
        ggml_v2_tensor * Qcur =
            ggml_v2_cont(ctx0, ggml_v2_view_3d(ctx0, cur, d, n_head, N, head_step, cur->nb[1], 0 * sizeof(float) * d));
        ggml_v2_tensor * Kcur =
            ggml_v2_cont(ctx0, ggml_v2_view_3d(ctx0, cur, d, n_head, N, head_step, cur->nb[1], 1 * sizeof(float) * d));
        ggml_v2_tensor * Vcur =
            ggml_v2_cont(ctx0, ggml_v2_view_3d(ctx0, cur, d, n_head, N, head_step, cur->nb[1], 2 * sizeof(float) * d));
        Qcur = ggml_v2_rope_inplace(ctx0, Qcur, n_past, n_rot, 2);
        Kcur = ggml_v2_rope_inplace(ctx0, Kcur, n_past, n_rot, 2);

        ggml_v2_tensor * Vt = ggml_v2_transpose(ctx0, ggml_v2_reshape_2d(ctx0, Vcur, n_embd, N));
        ggml_v2_tensor * k = ggml_v2_view_1d(ctx0, model.memory_k, static_cast<int64_t>(N) * n_embd,
                                             kv_elt * n_embd * (static_cast<size_t>(il) * n_ctx + n_past));
        ggml_v2_tensor * v = ggml_v2_view_2d(ctx0, model.memory_v, N, n_embd, n_ctx * kv_elt,
                                             static_cast<size_t>(il) * n_ctx * kv_elt * n_embd + n_past * kv_elt);
        ggml_v2_build_forward_expand(gf.get(), ggml_v2_cpy(ctx0, Kcur, k));
        ggml_v2_build_forward_expand(gf.get(), ggml_v2_cpy(ctx0, Vt, v));

        const size_t layer_start = kv_elt * n_embd * static_cast<size_t>(il) * n_ctx;
        ggml_v2_tensor * Q = ggml_v2_permute(ctx0, Qcur, 0, 2, 1, 3);
        ggml_v2_tensor * K = ggml_v2_permute(
            ctx0,
            ggml_v2_reshape_3d(ctx0,
                               ggml_v2_view_1d(ctx0, model.memory_k, static_cast<int64_t>(n_past + N) * n_embd,
                                               layer_start),
                               d, n_head, n_past + N),
            0, 2, 1, 3);
        ggml_v2_tensor * KQ = ggml_v2_mul_mat(ctx0, K, Q);
        ggml_v2_tensor * KQ_scaled = ggml_v2_scale_inplace(
            ctx0, KQ, ggml_v2_new_f32(ctx0, 1.0f / sqrtf(static_cast<float>(n_embd) / n_head)));
        ggml_v2_tensor * KQ_soft_max =
            ggml_v2_soft_max_inplace(ctx0, ggml_v2_diag_mask_inf_inplace(ctx0, KQ_scaled, n_past));
        ggml_v2_tensor * V = ggml_v2_view_3d(ctx0, model.memory_v, n_past + N, d, n_head, n_ctx * kv_elt,
                                             n_ctx * kv_elt * d, layer_start);
        ggml_v2_tensor * KQV = ggml_v2_mul_mat(ctx0, V, KQ_soft_max);
        cur = ggml_v2_cpy(ctx0, ggml_v2_permute(ctx0, KQV, 0, 2, 1, 3),
                          ggml_v2_new_tensor_2d(ctx0, GGML_V2_TYPE_F32, n_embd, N));
        cur = ggml_v2_mul_mat(ctx0, layer.attention_dense_weight, cur);
        cur = ggml_v2_add(ctx0, ggml_v2_repeat(ctx0, layer.attention_dense_bias, cur), cur);

        if (hp.par_res != 0) {
            inpL = ggml_v2_add(ctx0, ggml_v2_add(ctx0, gpt_neox_ff(layer, ctx0, inpL), cur), inpL);
        } else {
            ggml_v2_tensor * inpFF = ggml_v2_add(ctx0, cur, inpL);
            inpL = ggml_v2_add(ctx0, gpt_neox_ff(layer, ctx0, inpFF), inpFF);
        }
    }
    inpL = ggml_v2_norm(ctx0, inpL);
    inpL = ggml_v2_add(ctx0, ggml_v2_mul(ctx0, ggml_v2_repeat(ctx0, model.final_layer_norm_weight, inpL), inpL),
                       ggml_v2_repeat(ctx0, model.final_layer_norm_bias, inpL));
    inpL = ggml_v2_mul_mat(ctx0, model.embed_out, inpL);

    ggml_v2_build_forward_expand(gf.get(), inpL);
    ggml_v2_graph_compute(ctx0, gf.get());

    copy_logits(static_cast<const float *>(inpL->data), n_vocab, N, false, embd_w);
    if (mem_per_token == 0) {
        mem_per_token = ggml_v2_used_mem(ctx0) / N;
    }
    ggml_v2_free(ctx0);
    return true;
}
