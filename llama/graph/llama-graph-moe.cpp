// The graphs of grok, dbrx and qwen2moe: the shared decoder stack with a
// mixture of experts as every layer's feed-forward step.

#include "llama-graph-decoder.h"

#include <cmath>

namespace LLAMA_NS {

namespace {

// The logistic function 1 / (1 + e^-x) of every element, computed directly:
// SiLU(x) / x, its other form, is 0 / 0 at x = 0.
void sigmoid_rows(struct ggml_tensor * dst, const struct ggml_tensor * a, int ith, int nth, void * userdata) {
    (void) userdata;
    GGML_ASSERT(a->type == GGML_TYPE_F32 && dst->type == GGML_TYPE_F32 && ggml_are_same_shape(a, dst));
    const int64_t nr = ggml_nrows(a);
    const int64_t nc = a->ne[0];
    for (int64_t r = ith; r < nr; r += nth) {
        const int64_t i1 = r % a->ne[1];
        const int64_t i2 = (r / a->ne[1]) % a->ne[2];
        const int64_t i3 = r / (a->ne[1] * a->ne[2]);
        const char * src = (const char *) a->data + i1 * a->nb[1] + i2 * a->nb[2] + i3 * a->nb[3];
        char * out       = (char *) dst->data + i1 * dst->nb[1] + i2 * dst->nb[2] + i3 * dst->nb[3];
        for (int64_t i0 = 0; i0 < nc; ++i0) {
            const float x = *(const float *) (src + i0 * a->nb[0]);
            *(float *) (out + i0 * dst->nb[0]) = 1.0f / (1.0f + expf(-x));
        }
    }
}

} // namespace

struct ggml_cgraph * llm_build_context::build_grok() {
    llm_decoder_variant v;
    v.embd_scale     = 78.383675f; // the float nearest sqrt(6144)
    v.kq_scale       = 1.0f; // the scores are soft-capped in the attention block instead
    v.post_norms     = true;
    v.control_vector = true;
    v.logit_scale    = 0.57735026f; // the float nearest 1 / sqrt(3)
    v.ffn_name       = "ffn_moe_out";
    v.ffn            = llm_decoder_routed_experts(LLM_FFN_GELU);
    return build_decoder(v);
}

struct ggml_cgraph * llm_build_context::build_dbrx() {
    llm_decoder_variant v;
    v.norm              = LLM_NORM;
    v.fused_qkv         = true;
    v.out_bias          = false;
    v.ffn_norm_attn_out = true;
    v.control_vector    = true;
    v.ffn_name          = "ffn_moe_out";
    v.ffn               = llm_decoder_routed_experts(LLM_FFN_SILU);
    return build_decoder(v);
}

struct ggml_cgraph * llm_build_context::build_qwen2moe() {
    llm_decoder_variant v;
    // the routed experts with their raw probabilities, and a shared expert
    // scaled per token by its gate
    v.ffn = [](llm_build_context & llm, struct ggml_tensor * x, const llama_layer & layer, int il) {
        struct ggml_context * ctx = llm.ctx0;
        struct ggml_tensor * moe_out =
            llm_graph_moe_ffn(ctx, x, layer.ffn_gate_inp, layer.ffn_up_exps, layer.ffn_gate_exps,
                              layer.ffn_down_exps, llm.n_expert, llm.n_expert_used, false, llm.cb, il);
        llm.cb(moe_out, "ffn_moe_out", il);

        struct ggml_tensor * gate = ggml_mul_mat(ctx, layer.ffn_gate_inp_shexp, x); // [1, n_tokens]
        llm.cb(gate, "ffn_shexp_gate_inp", il);
        gate = ggml_map_custom1(ctx, gate, sigmoid_rows, GGML_N_TASKS_MAX, nullptr);
        llm.cb(gate, "ffn_shexp_gate", il);

        struct ggml_tensor * shexp = llm_graph_ffn(ctx, x, layer.ffn_up_shexp, nullptr, layer.ffn_gate_shexp,
                                                   layer.ffn_down_shexp, nullptr, nullptr, LLM_FFN_SILU, LLM_FFN_PAR,
                                                   llm.cb, il);
        llm.cb(shexp, "ffn_shexp", il);
        shexp = ggml_mul(ctx, shexp, gate);
        llm.cb(shexp, "ffn_shexp_out", il);

        return ggml_add(ctx, moe_out, shexp);
    };
    return build_decoder(v);
}

} // namespace LLAMA_NS
