// The graph of the stablelm architecture: layer norms with biases, optional
// per-head Q and K norms, rotary embedding of the first n_rot values of each
// head, and a parallel block in layers without an FFN norm.

#include "llama-graph.h"

#include <cmath>

namespace LLAMA_NS {

struct ggml_cgraph * llm_build_context::build_stablelm() {
    // deep models need more than the default capacity, as every other graph
    struct ggml_cgraph * gf = ggml_new_graph_custom(ctx0, max_nodes, false);

    const int64_t n_embd_head = n_embd_head_v;
    GGML_ASSERT(n_embd_head == hparams.n_embd_head_k);

    struct ggml_tensor * inp_pos = nullptr;
    struct ggml_tensor * inpL    = build_decoder_inputs(inp_pos);

    for (int il = 0; il < n_layer; ++il) {
        const llama_layer & layer = model.layers[il];
        struct ggml_tensor * inpSA = inpL;

        struct ggml_tensor * attn_in =
            llm_graph_norm(ctx0, inpL, hparams, layer.attn_norm, layer.attn_norm_b, LLM_NORM, cb, il);
        cb(attn_in, "attn_norm", il);

        struct ggml_tensor * Qcur = build_proj(layer.wq, layer.bq, attn_in, "Qcur", il);
        struct ggml_tensor * Kcur = build_proj(layer.wk, layer.bk, attn_in, "Kcur", il);
        struct ggml_tensor * Vcur = build_proj(layer.wv, layer.bv, attn_in, "Vcur", il);

        Qcur = ggml_reshape_3d(ctx0, Qcur, n_embd_head, n_head, n_tokens);
        cb(Qcur, "Qcur", il);
        Kcur = ggml_reshape_3d(ctx0, Kcur, n_embd_head, n_head_kv, n_tokens);
        cb(Kcur, "Kcur", il);

        // each head normalised over its values, times its own weight row
        if (layer.attn_q_norm) {
            Qcur = llm_graph_norm(ctx0, Qcur, hparams, layer.attn_q_norm, nullptr, LLM_NORM, cb, il);
            cb(Qcur, "Qcur", il);
        }
        if (layer.attn_k_norm) {
            Kcur = llm_graph_norm(ctx0, Kcur, hparams, layer.attn_k_norm, nullptr, LLM_NORM, cb, il);
            cb(Kcur, "Kcur", il);
        }

        // the first n_rot values of each head turn, the others pass
        build_rope_qk(Qcur, Kcur, inp_pos, n_embd_head, n_rot, il);

        struct ggml_tensor * cur =
            build_attn(gf, layer.wo, nullptr, Kcur, Vcur, Qcur, 1.0f / sqrtf(float(n_embd_head)), il);

        build_output_rows(il, {&cur, &inpSA, &attn_in});

        struct ggml_tensor * ffn_inp = ggml_add(ctx0, cur, inpSA);
        cb(ffn_inp, "ffn_inp", il);

        // without an FFN norm the block reads the attention's input
        if (layer.ffn_norm) {
            cur = llm_graph_norm(ctx0, ffn_inp, hparams, layer.ffn_norm, layer.ffn_norm_b, LLM_NORM, cb, il);
            cb(cur, "ffn_norm", il);
        } else {
            cur = attn_in;
        }

        cur = ggml_add(ctx0, build_gated_ffn(layer, cur, LLM_FFN_SILU, il), ffn_inp);
        cb(cur, "l_out", il);

        inpL = cur;
    }

    return build_result(gf, build_output(inpL, LLM_NORM));
}

} // namespace LLAMA_NS
