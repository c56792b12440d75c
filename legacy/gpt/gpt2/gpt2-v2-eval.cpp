// The second-generation GPT-2 evaluator.

#include "gpt2-model.h"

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

bool gpt2_v2_eval(const gpt2_v2_model & model, const int n_threads, const int n_past,
                  const std::vector<int> & embd_inp, std::vector<float> & embd_w, size_t & mem_per_token,
                  FileFormat) {
    const char * const evaluator = __func__;
    static eval_buffer buf(initial_work_size);

    const auto & hp = model.hparams;
    if (!eval_call_ok(evaluator, model.ctx != nullptr, n_threads, n_past, embd_inp, hp.n_ctx, hp.n_vocab)) {
        return false;
    }
    const int N = static_cast<int>(embd_inp.size());
    const int n_embd = hp.n_embd, n_layer = hp.n_layer, n_ctx = hp.n_ctx, n_head = hp.n_head;
    const int n_vocab = hp.n_vocab;

    const graph_extent extent = {n_layer, n_embd, n_head, n_vocab, n_past, N, n_threads, false};
    size_t need = graph_need_of(gpt2_v2_graph, extent, lib_v2::tensor_overhead(), 0).pool;
    if (mem_per_token > 0 && 2 * mem_per_token * N + 67108864 > buf.size()) {
        need = std::max(need, 2 * mem_per_token * N + 335544320);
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
    ggml_v2_tensor * position = ggml_v2_new_tensor_1d(ctx0, GGML_V2_TYPE_I32, N);
    for (int i = 0; i < N; ++i) {
        static_cast<int32_t *>(position->data)[i] = n_past + i;
    }
    ggml_v2_tensor * inpL =
        ggml_v2_add(ctx0, ggml_v2_get_rows(ctx0, model.wte, embd), ggml_v2_get_rows(ctx0, model.wpe, position));

    const int d = n_embd / n_head;
    const size_t kv_elt = ggml_v2_element_size(model.memory_k);
    for (int il = 0; il < n_layer; ++il) {
        const auto & layer = model.layers[il];
        ggml_v2_tensor * cur = ggml_v2_norm(ctx0, inpL);
        cur = ggml_v2_add(ctx0, ggml_v2_mul(ctx0, ggml_v2_repeat(ctx0, layer.ln_1_g, cur), cur),
                          ggml_v2_repeat(ctx0, layer.ln_1_b, cur));
        cur = ggml_v2_mul_mat(ctx0, layer.attn_c_attn_w, cur);
        cur = ggml_v2_add(ctx0, ggml_v2_repeat(ctx0, layer.attn_c_attn_b, cur), cur);

        ggml_v2_tensor * Qcur = ggml_v2_view_2d(ctx0, cur, n_embd, N, cur->nb[1], 0 * sizeof(float) * n_embd);
        ggml_v2_tensor * Kcur = ggml_v2_view_2d(ctx0, cur, n_embd, N, cur->nb[1], 1 * sizeof(float) * n_embd);
        ggml_v2_tensor * Vcur = ggml_v2_view_2d(ctx0, cur, n_embd, N, cur->nb[1], 2 * sizeof(float) * n_embd);

        const size_t block = kv_elt * n_embd * (static_cast<size_t>(il) * n_ctx + n_past);
        ggml_v2_tensor * k = ggml_v2_view_1d(ctx0, model.memory_k, N * n_embd, block);
        ggml_v2_tensor * v = ggml_v2_view_1d(ctx0, model.memory_v, N * n_embd, block);
        ggml_v2_build_forward_expand(gf.get(), ggml_v2_cpy(ctx0, Kcur, k));
        ggml_v2_build_forward_expand(gf.get(), ggml_v2_cpy(ctx0, Vcur, v));

        ggml_v2_tensor * Q = ggml_v2_permute(
            ctx0, ggml_v2_cpy(ctx0, Qcur, ggml_v2_new_tensor_3d(ctx0, GGML_V2_TYPE_F32, d, n_head, N)), 0, 2, 1, 3);
        const size_t layer_start = kv_elt * n_embd * static_cast<size_t>(il) * n_ctx;
        ggml_v2_tensor * K = ggml_v2_permute(
            ctx0,
            ggml_v2_reshape_3d(ctx0, ggml_v2_view_1d(ctx0, model.memory_k, (n_past + N) * n_embd, layer_start), d,
                               n_head, n_past + N),
            0, 2, 1, 3);
        ggml_v2_tensor * KQ = ggml_v2_mul_mat(ctx0, K, Q);
        ggml_v2_tensor * KQ_scaled = ggml_v2_scale_inplace(
            ctx0, KQ, ggml_v2_new_f32(ctx0, 1.0f / sqrtf(static_cast<float>(n_embd) / n_head)));
        ggml_v2_tensor * KQ_soft_max =
            ggml_v2_soft_max_inplace(ctx0, ggml_v2_diag_mask_inf_inplace(ctx0, KQ_scaled, n_past));
        ggml_v2_tensor * V_trans = ggml_v2_cpy(
            ctx0,
            ggml_v2_permute(ctx0,
                            ggml_v2_reshape_3d(ctx0,
                                               ggml_v2_view_1d(ctx0, model.memory_v, (n_past + N) * n_embd,
                                                               layer_start),
                                               d, n_head, n_past + N),
                            1, 2, 0, 3),
            ggml_v2_new_tensor_3d(ctx0, model.memory_v->type, n_past + N, d, n_head));
        ggml_v2_tensor * KQV = ggml_v2_mul_mat(ctx0, V_trans, KQ_soft_max);
        cur = ggml_v2_cpy(ctx0, ggml_v2_permute(ctx0, KQV, 0, 2, 1, 3),
                          ggml_v2_new_tensor_2d(ctx0, GGML_V2_TYPE_F32, n_embd, N));

        cur = ggml_v2_mul_mat(ctx0, layer.attn_c_proj_w, cur);
        cur = ggml_v2_add(ctx0, ggml_v2_repeat(ctx0, layer.attn_c_proj_b, cur), cur);
        ggml_v2_tensor * inpFF = ggml_v2_add(ctx0, cur, inpL);

        cur = ggml_v2_norm(ctx0, inpFF);
        cur = ggml_v2_add(ctx0, ggml_v2_mul(ctx0, ggml_v2_repeat(ctx0, layer.ln_2_g, cur), cur),
                          ggml_v2_repeat(ctx0, layer.ln_2_b, cur));
        cur = ggml_v2_mul_mat(ctx0, layer.mlp_c_fc_w, cur);
        cur = ggml_v2_add(ctx0, ggml_v2_repeat(ctx0, layer.mlp_c_fc_b, cur), cur);
        cur = ggml_v2_gelu(ctx0, cur);
        cur = ggml_v2_mul_mat(ctx0, layer.mlp_c_proj_w, cur);
        cur = ggml_v2_add(ctx0, ggml_v2_repeat(ctx0, layer.mlp_c_proj_b, cur), cur);
        inpL = ggml_v2_add(ctx0, cur, inpFF);
    }
    inpL = ggml_v2_norm(ctx0, inpL);
    inpL = ggml_v2_add(ctx0, ggml_v2_mul(ctx0, ggml_v2_repeat(ctx0, model.ln_f_g, inpL), inpL),
                       ggml_v2_repeat(ctx0, model.ln_f_b, inpL));
    inpL = ggml_v2_mul_mat(ctx0, model.lm_head, inpL);

    ggml_v2_build_forward_expand(gf.get(), inpL);
    ggml_v2_graph_compute(ctx0, gf.get());

    copy_logits(static_cast<const float *>(inpL->data), n_vocab, N, false, embd_w);
    if (mem_per_token == 0) {
        mem_per_token = ggml_v2_used_mem(ctx0) / N;
    }
    ggml_v2_free(ctx0);
    return true;
}
