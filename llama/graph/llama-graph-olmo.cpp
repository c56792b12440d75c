// The graph of the olmo architecture: layer norms without weights, Q, K and
// V clamped when the model sets a bound, and the control vector after each
// layer.

#include "llama-graph.h"

#include <cmath>

namespace LLAMA_NS {

struct ggml_cgraph * llm_build_context::build_olmo() {
    struct ggml_cgraph * gf = ggml_new_graph_custom(ctx0, max_nodes, false);

    const int64_t n_embd_head = n_embd_head_v;
    GGML_ASSERT(n_embd_head == hparams.n_embd_head_k);
    GGML_ASSERT(n_embd_head == hparams.n_rot);
    const float clamp_kqv = hparams.f_clamp_kqv;

    struct ggml_tensor * inp_pos = nullptr;
    struct ggml_tensor * inpL    = build_decoder_inputs(inp_pos);

    for (int il = 0; il < n_layer; ++il) {
        const llama_layer & layer = model.layers[il];

        struct ggml_tensor * cur = llm_graph_norm(ctx0, inpL, hparams, nullptr, nullptr, LLM_NORM, cb, il);
        cb(cur, "attn_norm", il);

        // a projection, clamped to the model's bound when it has one
        auto project = [&](struct ggml_tensor * w, const char * name) {
            struct ggml_tensor * t = build_proj(w, nullptr, cur, name, il);
            if (clamp_kqv > 0.0f) {
                t = ggml_clamp(ctx0, t, -clamp_kqv, clamp_kqv);
                cb(t, name, il);
            }
            return t;
        };
        struct ggml_tensor * Qcur = project(layer.wq, "Qcur");
        struct ggml_tensor * Kcur = project(layer.wk, "Kcur");
        struct ggml_tensor * Vcur = project(layer.wv, "Vcur");

        build_rope_qk(Qcur, Kcur, inp_pos, n_embd_head, n_rot, il);

        cur = build_attn(gf, layer.wo, nullptr, Kcur, Vcur, Qcur, 1.0f / sqrtf(float(n_embd_head)), il);

        // no norm weights: the layer's FFN norm is plain
        cur = build_ffn_residual(layer, cur, inpL, LLM_NORM, LLM_FFN_SILU, il);
        cb(cur, "ffn_out", il);

        cur = lctx.cvec.apply_to(ctx0, cur, il);
        cb(cur, "l_out", il);

        inpL = cur;
    }

    return build_result(gf, build_output(inpL, LLM_NORM));
}

} // namespace LLAMA_NS
