// The first-generation GPT-2 evaluator: multiplies by the transposes of the
// three matrices the older files store the other way round, and by wte as
// the output head.

#include "gpt2-model.h"

#include "gpt-eval-bounds.h"
#include "gpt-eval-buffer.h"
#include "gpt-eval-output.h"
#include "gpt-lib-adapter.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

using namespace legacy_gpt;

bool legacy_gpt2_eval(const gpt2_v1_model & model, const int n_threads, const int n_past,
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

    // the compute work area has a 32-bit size: fewer threads when many
    // would exceed it
    graph_extent extent = {n_layer, n_embd, n_head, n_vocab, n_past, N, n_threads, false};
    extent.n_threads = threads_within(extent, INT32_MAX);
    if (extent.n_threads == 0) {
        fprintf(stderr, "%s: cannot evaluate: the batch's compute work area exceeds 32 bits\n", evaluator);
        return false;
    }
    size_t need = graph_need_of(gpt2_v1_graph, extent, lib_v1::tensor_overhead(), 0).pool;
    if (mem_per_token > 0 && mem_per_token * N > buf.size()) {
        need = std::max(need, static_cast<size_t>(1.1 * (mem_per_token * N)));
    }
    if (!buf.ensure(need, evaluator, false)) {
        return false;
    }
    ggml_v1_context * ctx0 = ggml_v1_init({buf.size(), buf.data()});
    if (ctx0 == nullptr) {
        fprintf(stderr, "%s: ggml_v1_init() failed\n", evaluator);
        return false;
    }
    // the graph record is large; it lives on the heap rather than the stack
    auto gf = std::make_unique<ggml_v1_cgraph>();
    gf->n_threads = static_cast<int>(extent.n_threads);

    ggml_v1_tensor * embd = ggml_v1_new_tensor_1d(ctx0, GGML_V1_TYPE_I32, N);
    memcpy(embd->data, embd_inp.data(), N * ggml_v1_element_size(embd));
    ggml_v1_tensor * position = ggml_v1_new_tensor_1d(ctx0, GGML_V1_TYPE_I32, N);
    for (int i = 0; i < N; ++i) {
        static_cast<int32_t *>(position->data)[i] = n_past + i;
    }
    ggml_v1_tensor * inpL =
        ggml_v1_add(ctx0, ggml_v1_get_rows(ctx0, model.wte, embd), ggml_v1_get_rows(ctx0, model.wpe, position));

    const int d = n_embd / n_head;
    const size_t kv_elt = ggml_v1_element_size(model.memory_k);
    for (int il = 0; il < n_layer; ++il) {
        const auto & layer = model.layers[il];
        ggml_v1_tensor * cur = ggml_v1_norm(ctx0, inpL);
        cur = ggml_v1_add(ctx0, ggml_v1_mul(ctx0, ggml_v1_repeat(ctx0, layer.ln_1_g, cur), cur),
                          ggml_v1_repeat(ctx0, layer.ln_1_b, cur));
        cur = ggml_v1_mul_mat(ctx0, ggml_v1_transpose(ctx0, layer.attn_c_attn_w), cur);
        cur = ggml_v1_add(ctx0, ggml_v1_repeat(ctx0, layer.attn_c_attn_b, cur), cur);

        ggml_v1_tensor * Qcur = ggml_v1_view_2d(ctx0, cur, n_embd, N, cur->nb[1], 0 * sizeof(float) * n_embd);
        ggml_v1_tensor * Kcur = ggml_v1_view_2d(ctx0, cur, n_embd, N, cur->nb[1], 1 * sizeof(float) * n_embd);
        ggml_v1_tensor * Vcur = ggml_v1_view_2d(ctx0, cur, n_embd, N, cur->nb[1], 2 * sizeof(float) * n_embd);

        const size_t block = kv_elt * n_embd * (static_cast<size_t>(il) * n_ctx + n_past);
        ggml_v1_tensor * k = ggml_v1_view_1d(ctx0, model.memory_k, N * n_embd, block);
        ggml_v1_tensor * v = ggml_v1_view_1d(ctx0, model.memory_v, N * n_embd, block);
        ggml_v1_build_forward_expand(gf.get(), ggml_v1_cpy(ctx0, Kcur, k));
        ggml_v1_build_forward_expand(gf.get(), ggml_v1_cpy(ctx0, Vcur, v));

        ggml_v1_tensor * Q = ggml_v1_permute(
            ctx0, ggml_v1_cpy(ctx0, Qcur, ggml_v1_new_tensor_3d(ctx0, GGML_V1_TYPE_F32, d, n_head, N)), 0, 2, 1, 3);
        const size_t layer_start = kv_elt * n_embd * static_cast<size_t>(il) * n_ctx;
        ggml_v1_tensor * K = ggml_v1_permute(
            ctx0,
            ggml_v1_reshape_3d(ctx0, ggml_v1_view_1d(ctx0, model.memory_k, (n_past + N) * n_embd, layer_start), d,
                               n_head, n_past + N),
            0, 2, 1, 3);
        ggml_v1_tensor * KQ = ggml_v1_mul_mat(ctx0, K, Q);
        ggml_v1_tensor * KQ_scaled =
            ggml_v1_scale(ctx0, KQ, ggml_v1_new_f32(ctx0, 1.0f / sqrtf(static_cast<float>(n_embd) / n_head)));
        ggml_v1_tensor * KQ_soft_max = ggml_v1_soft_max(ctx0, ggml_v1_diag_mask_inf(ctx0, KQ_scaled, n_past));
        ggml_v1_tensor * V_trans = ggml_v1_permute(
            ctx0,
            ggml_v1_reshape_3d(ctx0, ggml_v1_view_1d(ctx0, model.memory_v, (n_past + N) * n_embd, layer_start), d,
                               n_head, n_past + N),
            1, 2, 0, 3);
        ggml_v1_tensor * KQV = ggml_v1_mul_mat(ctx0, V_trans, KQ_soft_max);
        cur = ggml_v1_cpy(ctx0, ggml_v1_permute(ctx0, KQV, 0, 2, 1, 3),
                          ggml_v1_new_tensor_2d(ctx0, GGML_V1_TYPE_F32, n_embd, N));

        cur = ggml_v1_mul_mat(ctx0, ggml_v1_transpose(ctx0, layer.attn_c_proj_w), cur);
        cur = ggml_v1_add(ctx0, ggml_v1_repeat(ctx0, layer.attn_c_proj_b, cur), cur);
        ggml_v1_tensor * inpFF = ggml_v1_add(ctx0, cur, inpL);

        cur = ggml_v1_norm(ctx0, inpFF);
        cur = ggml_v1_add(ctx0, ggml_v1_mul(ctx0, ggml_v1_repeat(ctx0, layer.ln_2_g, cur), cur),
                          ggml_v1_repeat(ctx0, layer.ln_2_b, cur));
        cur = ggml_v1_mul_mat(ctx0, ggml_v1_transpose(ctx0, layer.mlp_c_fc_w), cur);
        cur = ggml_v1_add(ctx0, ggml_v1_repeat(ctx0, layer.mlp_c_fc_b, cur), cur);
        cur = ggml_v1_gelu(ctx0, cur);
        cur = ggml_v1_mul_mat(ctx0, layer.mlp_c_proj_w, cur);
        cur = ggml_v1_add(ctx0, ggml_v1_repeat(ctx0, layer.mlp_c_proj_b, cur), cur);
        inpL = ggml_v1_add(ctx0, cur, inpFF);
    }
    inpL = ggml_v1_norm(ctx0, inpL);
    inpL = ggml_v1_add(ctx0, ggml_v1_mul(ctx0, ggml_v1_repeat(ctx0, model.ln_f_g, inpL), inpL),
                       ggml_v1_repeat(ctx0, model.ln_f_b, inpL));
    inpL = ggml_v1_mul_mat(ctx0, model.wte, inpL);

    ggml_v1_build_forward_expand(gf.get(), inpL);
    ggml_v1_graph_compute(ctx0, gf.get());

    copy_logits(static_cast<const float *>(inpL->data), n_vocab, N, false, embd_w);
    if (mem_per_token == 0) {
        mem_per_token = ggml_v1_used_mem(ctx0) / N;
    }
    ggml_v1_free(ctx0);
    return true;
}
