// The graphs of the qwen architectures: RMS-normalised layers with rotary
// embedding in the NeoX layout; qwen splits one fused QKV product, qwen2 is
// the shared decoder stack with Q, K and V biases on separate ones.

#include "llama-graph-decoder.h"

#include <cmath>

namespace LLAMA_NS {

struct ggml_cgraph * llm_build_context::build_qwen() {
    struct ggml_cgraph * gf = ggml_new_graph_custom(ctx0, max_nodes, false);

    const int64_t n_embd_head = n_embd_head_v;
    GGML_ASSERT(n_embd_head == hparams.n_embd_head_k);

    struct ggml_tensor * inp_pos = nullptr;
    struct ggml_tensor * inpL    = build_decoder_inputs(inp_pos);

    for (int il = 0; il < n_layer; ++il) {
        const llama_layer & layer = model.layers[il];

        struct ggml_tensor * cur = llm_graph_norm(ctx0, inpL, hparams, layer.attn_norm, nullptr, LLM_NORM_RMS, cb, il);
        cb(cur, "attn_norm", il);

        cur = ggml_mul_mat(ctx0, layer.wqkv, cur);
        cb(cur, "wqkv", il);
        cur = ggml_add(ctx0, cur, layer.bqkv);
        cb(cur, "bqkv", il);

        // Q, K and V: the three thirds of each row, n_embd F32 values each
        struct ggml_tensor * qkv[3];
        for (int j = 0; j < 3; ++j) {
            qkv[j] = ggml_cont(ctx0, ggml_view_2d(ctx0, cur, n_embd, n_tokens, cur->nb[1], j * sizeof(float) * n_embd));
        }
        struct ggml_tensor * Qcur = qkv[0];
        struct ggml_tensor * Kcur = qkv[1];
        struct ggml_tensor * Vcur = qkv[2];
        cb(Qcur, "Qcur", il);
        cb(Kcur, "Kcur", il);
        cb(Vcur, "Vcur", il);

        build_rope_qk(Qcur, Kcur, inp_pos, n_embd_head, n_rot, il);

        cur = build_attn(gf, layer.wo, nullptr, Kcur, Vcur, Qcur, 1.0f / sqrtf(float(n_embd_head)), il);

        cur = build_ffn_residual(layer, cur, inpL, LLM_NORM_RMS, LLM_FFN_SILU, il);
        cb(cur, "l_out", il);

        inpL = cur;
    }

    return build_result(gf, build_output(inpL, LLM_NORM_RMS));
}

struct ggml_cgraph * llm_build_context::build_qwen2() {
    // the shared decoder stack as it stands: Q, K and V biases, no others
    return build_decoder(llm_decoder_variant());
}

} // namespace LLAMA_NS
