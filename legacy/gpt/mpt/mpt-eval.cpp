// The MPT evaluator: ALiBi in place of positions, an optional clamp of the
// fused projection, weight-only norms, wte as the head, and the logits of
// the last or of every token.

#include "mpt-model.h"

#include "gpt-eval-bounds.h"
#include "gpt-eval-frame.h"
#include "gpt-eval-output.h"

#include <cmath>
#include <cstdio>
#include <cstring>

using namespace legacy_gpt;

// Runs one batch in a fixed sequence: check the call, open a frame, build the graph layer by
// layer, compute it, copy the logits out, free the context. The work buffer and both scratch
// buffers are static, so they outlive the call and are shared by all models evaluated here; two
// calls must not overlap.
bool mpt_eval(const mpt_model & model, const int n_threads, const int n_past, const std::vector<int> & embd_inp,
              std::vector<float> & embd_w, bool logits_all, size_t & mem_per_token, bool use_scratch) {
    const char * const evaluator = __func__;
    static eval_buffer buf(initial_work_size);
    static scratch_buffer scr0, scr1;

    const auto & hp = model.hparams;
    if (!eval_call_ok(evaluator, model.ctx != nullptr, n_threads, n_past, embd_inp, hp.n_ctx, hp.n_vocab)) {
        return false;
    }
    const int N = static_cast<int>(embd_inp.size());
    const int n_embd = hp.d_model, n_layer = hp.n_layers, n_ctx = hp.n_ctx, n_head = hp.n_heads;
    const int n_vocab = hp.n_vocab;

    const graph_extent extent = {n_layer, n_embd, n_head, n_vocab, n_past, N, n_threads, use_scratch};
    // the scratch sizes of the first call come from its model
    const size_t size1 = n_embd >= 7168 ? 2147483648u : 1073741824u;
    v3_frame frame;
    if (!open_v3_frame(evaluator, mpt_graph, extent,
                       {mem_per_token, 335544320, n_ctx <= 8192 ? size1 : 2 * size1, size1}, buf, scr0, scr1, frame)) {
        return false;
    }
    ggml_v3_context * ctx0 = frame.ctx;
    ggml_v3_cgraph * gf = frame.graph;

    ggml_v3_tensor * embd = ggml_v3_new_tensor_1d(ctx0, GGML_V3_TYPE_I32, N);
    memcpy(embd->data, embd_inp.data(), N * ggml_v3_element_size(embd));
    ggml_v3_tensor * inpL = ggml_v3_get_rows(ctx0, model.wte, embd);

    const int d = n_embd / n_head;
    const size_t kv_elt = ggml_v3_element_size(model.memory_k);
    for (int il = 0; il < n_layer; ++il) {
        const auto & layer = model.layers[il];
        select_scratch(ctx0, use_scratch, &scr0);
        ggml_v3_tensor * cur = ggml_v3_norm(ctx0, inpL, 1e-5f);
        // The norm has no bias, so scaling by the repeated weight is the whole affine step.
        cur = ggml_v3_mul(ctx0, ggml_v3_repeat(ctx0, layer.norm_1_weight, cur), cur);
        cur = ggml_v3_mul_mat(ctx0, layer.attn_wqkv_weight, cur);
        if (hp.clip_qkv > 0) {
            cur = ggml_v3_clamp(ctx0, cur, -hp.clip_qkv, hp.clip_qkv);
        }
        // Each row of cur holds a token's query, key and value one after another, n_embd floats
        // each. With n_embd 4096 the key starts at byte 16384 and the value at 32768, while the
        // stride stays that of the full row.
        ggml_v3_tensor * Qcur = ggml_v3_view_2d(ctx0, cur, n_embd, N, cur->nb[1], 0 * sizeof(float) * n_embd);
        ggml_v3_tensor * Kcur = ggml_v3_view_2d(ctx0, cur, n_embd, N, cur->nb[1], 1 * sizeof(float) * n_embd);
        ggml_v3_tensor * Vcur = ggml_v3_view_2d(ctx0, cur, n_embd, N, cur->nb[1], 2 * sizeof(float) * n_embd);

        // The memory gives each layer n_ctx rows of n_embd values. With n_ctx 2048, layer 2 and
        // n_past 10, the batch is written from row 2 * 2048 + 10 = 4106.
        const size_t block = kv_elt * n_embd * (static_cast<size_t>(il) * n_ctx + n_past);
        ggml_v3_tensor * k = ggml_v3_view_1d(ctx0, model.memory_k, static_cast<int64_t>(N) * n_embd, block);
        ggml_v3_tensor * v = ggml_v3_view_1d(ctx0, model.memory_v, static_cast<int64_t>(N) * n_embd, block);
        // The views that later read the memory have no graph edge to these copies. Expanding the
        // copies into the graph first is what makes them run before the reads; otherwise attention
        // could see old contents for the new positions.
        ggml_v3_build_forward_expand(gf, ggml_v3_cpy(ctx0, Kcur, k));
        ggml_v3_build_forward_expand(gf, ggml_v3_cpy(ctx0, Vcur, v));

        ggml_v3_tensor * Q = ggml_v3_permute(
            ctx0, ggml_v3_cpy(ctx0, Qcur, ggml_v3_new_tensor_3d(ctx0, GGML_V3_TYPE_F32, d, n_head, N)), 0, 2, 1, 3);
        // Reading starts at the layer's first row and spans n_past + N rows, so earlier positions
        // and the ones just copied are attended together.
        const size_t layer_start = kv_elt * n_embd * static_cast<size_t>(il) * n_ctx;
        const int64_t n_kv = static_cast<int64_t>(n_past + N) * n_embd;
        ggml_v3_tensor * K = ggml_v3_permute(
            ctx0, ggml_v3_reshape_3d(ctx0, ggml_v3_view_1d(ctx0, model.memory_k, n_kv, layer_start), d, n_head, n_past + N),
            0, 2, 1, 3);
        ggml_v3_tensor * KQ = ggml_v3_mul_mat(ctx0, K, Q);
        // The divisor is the root of the head width: 4096 / 32 = 128 gives a factor of about
        // 0.088.
        ggml_v3_tensor * KQ_scaled = ggml_v3_scale(ctx0, KQ, 1.0f / sqrtf(static_cast<float>(n_embd) / n_head));
        ggml_v3_tensor * KQ_alibi = ggml_v3_alibi(ctx0, KQ_scaled, n_past, n_head, hp.alibi_bias_max);
        // The mask hides later tokens before the softmax, so they get zero weight. With n_past 10
        // and N 3, the first token keeps columns 0 to 10 and loses 11 and 12.
        ggml_v3_tensor * KQ_soft_max = ggml_v3_soft_max(ctx0, ggml_v3_diag_mask_inf(ctx0, KQ_alibi, n_past));
        // Values are laid out with positions innermost, as the product with the scores needs, and
        // copied because the multiplication does not take a transposed first operand.
        ggml_v3_tensor * V_trans = ggml_v3_cpy(
            ctx0,
            ggml_v3_permute(ctx0,
                            ggml_v3_reshape_3d(ctx0, ggml_v3_view_1d(ctx0, model.memory_v, n_kv, layer_start), d,
                                               n_head, n_past + N),
                            1, 2, 0, 3),
            ggml_v3_new_tensor_3d(ctx0, model.memory_v->type, n_past + N, d, n_head));
        align_scratch(ctx0, use_scratch, scr0);
        ggml_v3_tensor * KQV = ggml_v3_mul_mat(ctx0, V_trans, KQ_soft_max);
        // Swapping heads and tokens back puts a token's head outputs side by side, and the copy
        // joins them into one row of n_embd.
        cur = ggml_v3_cpy(ctx0, ggml_v3_permute(ctx0, KQV, 0, 2, 1, 3),
                          ggml_v3_new_tensor_2d(ctx0, GGML_V3_TYPE_F32, n_embd, N));
        ggml_v3_tensor * r = ggml_v3_add(ctx0, inpL, ggml_v3_mul_mat(ctx0, layer.attn_out_proj_weight, cur));

        // The buffers alternate: r was made in the first and is read here, and this half's result
        // stays in the second while the next layer fills the first again.
        select_scratch(ctx0, use_scratch, &scr1);
        cur = ggml_v3_norm(ctx0, r, 1e-5f);
        cur = ggml_v3_mul(ctx0, ggml_v3_repeat(ctx0, layer.norm_2_weight, cur), cur);
        cur = ggml_v3_mul_mat(ctx0, layer.ffn_down_proj_weight,
                              ggml_v3_gelu(ctx0, ggml_v3_mul_mat(ctx0, layer.ffn_up_proj_weight, cur)));
        inpL = ggml_v3_add(ctx0, r, cur);
    }
    select_scratch(ctx0, use_scratch, &scr0);
    inpL = ggml_v3_norm(ctx0, inpL, 1e-5f);
    inpL = ggml_v3_mul(ctx0, ggml_v3_repeat(ctx0, model.norm_f_weight, inpL), inpL);
    // With no scratch selected, the logits land in the context's own memory.
    select_scratch(ctx0, use_scratch, nullptr);
    inpL = ggml_v3_mul_mat(ctx0, model.wte, inpL);

    ggml_v3_build_forward_expand(gf, inpL);
    osrl_graph_compute_helper(gf, n_threads);

    // The logits must be copied before the context is freed, because inpL belongs to it.
    copy_logits(static_cast<const float *>(inpL->data), n_vocab, N, logits_all, embd_w);
    // Measured only while the caller's value is still 0; later calls hand it to open_v3_frame
    // unchanged.
    if (mem_per_token == 0) {
        mem_per_token = ggml_v3_used_mem(ctx0) / N;
    }
    ggml_v3_free(ctx0);
    return true;
}
