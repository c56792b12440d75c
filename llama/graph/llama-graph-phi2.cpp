// The graph of the phi2 architecture: one layer norm per layer feeding
// attention and a GELU feed-forward block side by side, Q, K and V from a
// fused or from separate projections, rotary embedding of the first n_rot
// values of each head, and biases on every projection and on the logits.

#include "llama-graph.h"

#include <cmath>

namespace LLAMA_NS {

struct ggml_cgraph * llm_build_context::build_phi2() {
    struct ggml_cgraph * gf = ggml_new_graph_custom(ctx0, max_nodes, false);

    const int64_t n_embd_head = n_embd_head_v;
    const int64_t n_embd_gqa  = n_embd_head * n_head_kv;
    GGML_ASSERT(n_embd_head == hparams.n_embd_head_k);

    struct ggml_tensor * inp_pos = nullptr;
    struct ggml_tensor * inpL    = build_decoder_inputs(inp_pos);

    for (int il = 0; il < n_layer; ++il) {
        const llama_layer & layer = model.layers[il];

        struct ggml_tensor * attn_in =
            llm_graph_norm(ctx0, inpL, hparams, layer.attn_norm, layer.attn_norm_b, LLM_NORM, cb, il);
        cb(attn_in, "attn_norm", il);

        struct ggml_tensor * Qcur;
        struct ggml_tensor * Kcur;
        struct ggml_tensor * Vcur;
        if (layer.wqkv) {
            struct ggml_tensor * cur = ggml_mul_mat(ctx0, layer.wqkv, attn_in);
            cb(cur, "wqkv", il);
            cur = ggml_add(ctx0, cur, layer.bqkv);
            cb(cur, "bqkv", il);

            // each row: Q, then K, then V
            Qcur = ggml_cont(ctx0, ggml_view_2d(ctx0, cur, n_embd, n_tokens, cur->nb[1], 0));
            Kcur = ggml_cont(ctx0, ggml_view_2d(ctx0, cur, n_embd_gqa, n_tokens, cur->nb[1], sizeof(float) * n_embd));
            Vcur = ggml_cont(ctx0, ggml_view_2d(ctx0, cur, n_embd_gqa, n_tokens, cur->nb[1],
                                                sizeof(float) * (n_embd + n_embd_gqa)));
        } else {
            Qcur = ggml_add(ctx0, ggml_mul_mat(ctx0, layer.wq, attn_in), layer.bq);
            Kcur = ggml_add(ctx0, ggml_mul_mat(ctx0, layer.wk, attn_in), layer.bk);
            Vcur = ggml_add(ctx0, ggml_mul_mat(ctx0, layer.wv, attn_in), layer.bv);
        }
        cb(Qcur, "Qcur", il);
        cb(Kcur, "Kcur", il);
        cb(Vcur, "Vcur", il);

        // the first n_rot values of each head turn, the others pass
        build_rope_qk(Qcur, Kcur, inp_pos, n_embd_head, n_rot, il);

        // scaled here, so that the attention scales by 1
        Qcur = ggml_scale(ctx0, Qcur, 1.0f / sqrtf(float(n_embd_head)));
        cb(Qcur, "Qcur", il);

        struct ggml_tensor * attn_out = build_attn(gf, layer.wo, layer.bo, Kcur, Vcur, Qcur, 1.0f, il);

        build_output_rows(il, {&attn_out, &inpL, &attn_in});

        // the feed-forward block reads the attention's input
        struct ggml_tensor * ffn_out = llm_graph_ffn(ctx0, attn_in, layer.ffn_up, layer.ffn_up_b, nullptr,
                                                     layer.ffn_down, layer.ffn_down_b, nullptr, LLM_FFN_GELU,
                                                     LLM_FFN_SEQ, cb, il);
        cb(ffn_out, "ffn_out", il);

        struct ggml_tensor * cur = ggml_add(ctx0, attn_out, ffn_out);
        cb(cur, "l_out", il);
        cur = ggml_add(ctx0, cur, inpL);
        cb(cur, "l_out", il);

        inpL = cur;
    }

    struct ggml_tensor * cur = build_output(inpL, LLM_NORM);
    cb(cur, "result_output_no_bias", -1);

    return build_result(gf, ggml_add(ctx0, cur, model.output_b));
}

} // namespace LLAMA_NS
