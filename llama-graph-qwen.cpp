// The graphs of the qwen architectures: RMS-normalised layers with rotary
// embedding in the NeoX layout; qwen splits one fused QKV product, qwen2
// adds Q, K and V biases to separate ones.

#include "llama-graph.h"

#include <cmath>

namespace LLAMA_NS {

namespace {

// The part of a layer after the attention, shared by both: the residual,
// the FFN norm, the gated SiLU block and the second residual.
struct ggml_tensor * qwen_ffn_block(llm_build_context & b, const llama_layer & layer, struct ggml_tensor * cur,
                                    struct ggml_tensor * inpSA, int il) {
    // The ids are built in the last layer alone, once its attention has taken in the whole batch.
    // Both the attention result and the residual input are cut, because the sum below needs
    // matching rows; with 512 tokens and one output row, both go from 512 rows to 1.
    if (il == b.n_layer - 1) {
        // only the rows that produce output go on
        struct ggml_tensor * inp_out_ids = b.build_inp_out_ids();
        cur   = ggml_get_rows(b.ctx0, cur, inp_out_ids);
        inpSA = ggml_get_rows(b.ctx0, inpSA, inp_out_ids);
    }

    struct ggml_tensor * ffn_inp = ggml_add(b.ctx0, cur, inpSA);
    b.cb(ffn_inp, "ffn_inp", il);

    // The feed-forward part sees the attention's result, as its input is the normalised sum, so
    // the two cannot run side by side.
    cur = llm_graph_norm(b.ctx0, ffn_inp, b.hparams, layer.ffn_norm, nullptr, LLM_NORM_RMS, b.cb, il);
    b.cb(cur, "ffn_norm", il);

    cur = llm_graph_ffn(b.ctx0, cur, layer.ffn_up, nullptr, layer.ffn_gate, layer.ffn_down, nullptr, nullptr,
                        LLM_FFN_SILU, LLM_FFN_PAR, b.cb, il);
    b.cb(cur, "ffn_out", il);

    // The second residual adds the sum from before the norm, not the normalised tensor.
    cur = ggml_add(b.ctx0, cur, ffn_inp);
    b.cb(cur, "l_out", il);
    return cur;
}

// The output norm and matrix.
struct ggml_tensor * qwen_result(llm_build_context & b, struct ggml_tensor * inpL) {
    struct ggml_tensor * cur =
        llm_graph_norm(b.ctx0, inpL, b.hparams, b.model.output_norm, nullptr, LLM_NORM_RMS, b.cb, -1);
    b.cb(cur, "result_norm", -1);

    cur = ggml_mul_mat(b.ctx0, b.model.output, cur);
    b.cb(cur, "result_output", -1);
    return cur;
}

} // namespace

// Builds the graph with Q, K and V cut out of one product. All three slices are n_embd wide, so
// the K reshape to n_embd_head x n_head_kv only fits when n_head_kv equals n_head; grouped K and V
// heads need separate projections, as in build_qwen2.
struct ggml_cgraph * llm_build_context::build_qwen() {
    struct ggml_cgraph * gf = ggml_new_graph_custom(ctx0, max_nodes, false);

    const int64_t n_embd_head = n_embd_head_v;
    GGML_ASSERT(n_embd_head == hparams.n_embd_head_k);

    struct ggml_tensor * inpL = llm_graph_input_embeddings(ctx0, lctx, hparams, batch, model.tok_embd, cb);

    struct ggml_tensor * inp_pos = build_inp_pos();
    struct ggml_tensor * KQ_mask = build_inp_KQ_mask();

    for (int il = 0; il < n_layer; ++il) {
        const llama_layer & layer = model.layers[il];

        struct ggml_tensor * cur = llm_graph_norm(ctx0, inpL, hparams, layer.attn_norm, nullptr, LLM_NORM_RMS, cb, il);
        cb(cur, "attn_norm", il);

        // self-attention
        {
            cur = ggml_mul_mat(ctx0, layer.wqkv, cur);
            cb(cur, "wqkv", il);
            cur = ggml_add(ctx0, cur, layer.bqkv);
            cb(cur, "bqkv", il);

            // Q, K and V: the three thirds of each row
            struct ggml_tensor * Qcur =
                ggml_cont(ctx0, ggml_view_2d(ctx0, cur, n_embd, n_tokens, cur->nb[1], 0 * sizeof(float) * n_embd));
            // Offsets are in bytes: with n_embd 4096, Q starts at 0, K at 16384 and V at 32768.
            // The stride stays that of the fused row, which leaves gaps between the rows of a
            // slice, so ggml_cont copies each slice into contiguous memory for the reshape, which
            // demands it.
            struct ggml_tensor * Kcur =
                ggml_cont(ctx0, ggml_view_2d(ctx0, cur, n_embd, n_tokens, cur->nb[1], 1 * sizeof(float) * n_embd));
            struct ggml_tensor * Vcur =
                ggml_cont(ctx0, ggml_view_2d(ctx0, cur, n_embd, n_tokens, cur->nb[1], 2 * sizeof(float) * n_embd));
            cb(Qcur, "Qcur", il);
            cb(Kcur, "Kcur", il);
            cb(Vcur, "Vcur", il);

            // Only Q and K are rotated; V goes to the attention as it is, n_embd values per token.
            Qcur = build_rope(ggml_reshape_3d(ctx0, Qcur, n_embd_head, n_head, n_tokens), inp_pos, n_rot);
            cb(Qcur, "Qcur", il);
            Kcur = build_rope(ggml_reshape_3d(ctx0, Kcur, n_embd_head, n_head_kv, n_tokens), inp_pos, n_rot);
            cb(Kcur, "Kcur", il);

            // The factor is 1 / sqrt(head size), so heads of 128 values scale the products of Q
            // and K by about 0.088.
            cur = llm_graph_kv_attention(ctx0, model, hparams, kv_self, gf, layer.wo, nullptr, Kcur, Vcur, Qcur,
                                         KQ_mask, nullptr, n_ctx, n_tokens, kv_head, n_kv,
                                         1.0f / sqrtf(float(n_embd_head)), cb, il);
        }

        // inpL is still the layer's input from before the norm, which the block needs for its
        // first residual.
        inpL = qwen_ffn_block(*this, layer, cur, inpL, il);
    }

    ggml_build_forward_expand(gf, qwen_result(*this, inpL));
    return gf;
}

// Differs from build_qwen in the attention's input: Q, K and V each have their own matrix and
// bias, so K and V may be narrower than Q.
struct ggml_cgraph * llm_build_context::build_qwen2() {
    struct ggml_cgraph * gf = ggml_new_graph_custom(ctx0, max_nodes, false);

    const int64_t n_embd_head = n_embd_head_v;
    GGML_ASSERT(n_embd_head == hparams.n_embd_head_k);
    // Makes n_rot below the full head size, so whole heads are rotated.
    GGML_ASSERT(n_embd_head == hparams.n_rot);

    struct ggml_tensor * inpL = llm_graph_input_embeddings(ctx0, lctx, hparams, batch, model.tok_embd, cb);

    struct ggml_tensor * inp_pos = build_inp_pos();
    struct ggml_tensor * KQ_mask = build_inp_KQ_mask();

    for (int il = 0; il < n_layer; ++il) {
        const llama_layer & layer = model.layers[il];

        struct ggml_tensor * cur = llm_graph_norm(ctx0, inpL, hparams, layer.attn_norm, nullptr, LLM_NORM_RMS, cb, il);
        cb(cur, "attn_norm", il);

        // self-attention
        {
            struct ggml_tensor * Qcur = build_proj(layer.wq, layer.bq, cur, "Qcur", il);
            struct ggml_tensor * Kcur = build_proj(layer.wk, layer.bk, cur, "Kcur", il);
            struct ggml_tensor * Vcur = build_proj(layer.wv, layer.bv, cur, "Vcur", il);

            Qcur = build_rope(ggml_reshape_3d(ctx0, Qcur, n_embd_head, n_head, n_tokens), inp_pos, n_rot);
            cb(Qcur, "Qcur", il);
            // With 32 heads of 128 values and n_head_kv 8, K holds 1024 values per token against
            // 4096 for Q.
            Kcur = build_rope(ggml_reshape_3d(ctx0, Kcur, n_embd_head, n_head_kv, n_tokens), inp_pos, n_rot);
            cb(Kcur, "Kcur", il);

            cur = llm_graph_kv_attention(ctx0, model, hparams, kv_self, gf, layer.wo, nullptr, Kcur, Vcur, Qcur,
                                         KQ_mask, nullptr, n_ctx, n_tokens, kv_head, n_kv,
                                         1.0f / sqrtf(float(n_embd_head)), cb, il);
        }

        inpL = qwen_ffn_block(*this, layer, cur, inpL, il);
    }

    ggml_build_forward_expand(gf, qwen_result(*this, inpL));
    return gf;
}

} // namespace LLAMA_NS
