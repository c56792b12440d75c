// The graph of the olmo architecture: layer norms without weights, Q, K and
// V clamped when the model sets a bound, and the control vector after each
// layer.

#include "llama-graph.h"

#include <cmath>

namespace LLAMA_NS {

// Builds the unevaluated graph from embeddings to logits. In each layer the normalised input is
// projected to Q, K and V by one shared lambda, Q and K are rotated, and the attention output is
// added to the input saved in inpSA. The feed-forward block then works on a normalised copy of
// that sum and is added back to it. The norms are given null tensors throughout, so the learned
// weights sit in the projections, the feed-forward block and the output matrix.
struct ggml_cgraph * llm_build_context::build_olmo() {
    struct ggml_cgraph * gf = ggml_new_graph_custom(ctx0, max_nodes, false);

    const int64_t n_embd_head = n_embd_head_v;
    GGML_ASSERT(n_embd_head == hparams.n_embd_head_k);
    // n_rot is passed to the rotation below; being equal to the head size, it leaves no part of a
    // head unrotated.
    GGML_ASSERT(n_embd_head == hparams.n_rot);
    const float clamp_kqv = hparams.f_clamp_kqv;

    struct ggml_tensor * inpL = llm_graph_input_embeddings(ctx0, lctx, hparams, batch, model.tok_embd, cb);

    struct ggml_tensor * inp_pos = build_inp_pos();
    struct ggml_tensor * KQ_mask = build_inp_KQ_mask();

    for (int il = 0; il < n_layer; ++il) {
        const llama_layer & layer = model.layers[il];
        struct ggml_tensor * inpSA = inpL;

        struct ggml_tensor * cur = llm_graph_norm(ctx0, inpL, hparams, nullptr, nullptr, LLM_NORM, cb, il);
        cb(cur, "attn_norm", il);

        // self-attention
        {
            // a projection, clamped to the model's bound when it has one
            auto project = [&](struct ggml_tensor * w, const char * name) {
                struct ggml_tensor * t = build_proj(w, nullptr, cur, name, il);
                // A bound of 0 or less means no clamping. With a bound of 8, a value of 11.5
                // becomes 8 and -9 becomes -8, while 3 stays.
                if (clamp_kqv > 0.0f) {
                    t = ggml_clamp(ctx0, t, -clamp_kqv, clamp_kqv);
                    cb(t, name, il);
                }
                return t;
            };
            struct ggml_tensor * Qcur = project(layer.wq, "Qcur");
            struct ggml_tensor * Kcur = project(layer.wk, "Kcur");
            struct ggml_tensor * Vcur = project(layer.wv, "Vcur");

            // Rotation follows clamping, so the bound holds for the projected values and not for
            // the rotated ones: a pair (8, 8) turned by 45 degrees gives about (0, 11.3).
            Qcur = build_rope(ggml_reshape_3d(ctx0, Qcur, n_embd_head, n_head, n_tokens), inp_pos, n_rot);
            cb(Qcur, "Qcur", il);
            Kcur = build_rope(ggml_reshape_3d(ctx0, Kcur, n_embd_head, n_head_kv, n_tokens), inp_pos, n_rot);
            cb(Kcur, "Kcur", il);

            cur = llm_graph_kv_attention(ctx0, model, hparams, kv_self, gf, layer.wo, nullptr, Kcur, Vcur, Qcur,
                                         KQ_mask, nullptr, n_ctx, n_tokens, kv_head, n_kv,
                                         1.0f / sqrtf(float(n_embd_head)), cb, il);
        }

        if (il == n_layer - 1) {
            // only the rows that produce output go on
            struct ggml_tensor * inp_out_ids = build_inp_out_ids();
            // Rows without output are dropped only after attention, which still needs every
            // token's key and value. Both operands of the next addition take the same ids.
            cur   = ggml_get_rows(ctx0, cur, inp_out_ids);
            inpSA = ggml_get_rows(ctx0, inpSA, inp_out_ids);
        }

        struct ggml_tensor * ffn_inp = ggml_add(ctx0, cur, inpSA);
        cb(ffn_inp, "ffn_inp", il);

        cur = llm_graph_norm(ctx0, ffn_inp, hparams, nullptr, nullptr, LLM_NORM, cb, il);
        cb(cur, "ffn_norm", il);

        cur = llm_graph_ffn(ctx0, cur, layer.ffn_up, nullptr, layer.ffn_gate, layer.ffn_down, nullptr, nullptr,
                            LLM_FFN_SILU, LLM_FFN_PAR, cb, il);
        cb(cur, "ffn_out", il);

        // The unnormalised ffn_inp is added, so attention's contribution passes on unchanged next
        // to the feed-forward result.
        cur = ggml_add(ctx0, cur, ffn_inp);
        cb(cur, "ffn_out", il);

        // Applied to the finished layer sum, before it is handed on, so the following layers work
        // with the adjusted values.
        cur = lctx.cvec.apply_to(ctx0, cur, il);
        cb(cur, "l_out", il);

        inpL = cur;
    }

    struct ggml_tensor * cur = llm_graph_norm(ctx0, inpL, hparams, nullptr, nullptr, LLM_NORM, cb, -1);
    cb(cur, "result_norm", -1);

    cur = ggml_mul_mat(ctx0, model.output, cur);
    cb(cur, "result_output", -1);

    // Adds the logits and the operations they depend on to gf, inputs before their users; without
    // it the tensors above would exist but the logits would not be in the graph.
    ggml_build_forward_expand(gf, cur);
    return gf;
}

} // namespace LLAMA_NS
