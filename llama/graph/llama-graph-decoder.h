#pragma once

// The pre-norm decoder layer that the llama, qwen, LLaMA-family and
// mixture-of-experts graphs share, and the switches by which each
// architecture changes it.

#include "llama-graph.h"

#include <functional>
#include <string>

namespace LLAMA_NS {

// A feed-forward step in place of the dense gated SiLU block: its result for
// the normalised rows x of layer il.
using llm_decoder_ffn = std::function<struct ggml_tensor *(llm_build_context & llm, struct ggml_tensor * x,
                                                           const llama_layer & layer, int il)>;

// The routed experts of the layer in place of the dense block, their
// weights normalised, with the activation act.
llm_decoder_ffn llm_decoder_routed_experts(llm_ffn_op_type act);

// What becomes of the input embeddings before the first layer (learned
// positions added, a norm).
using llm_decoder_input = std::function<struct ggml_tensor *(llm_build_context & llm, struct ggml_tensor * inpL)>;

struct llm_decoder_variant {
    llm_norm_type norm  = LLM_NORM_RMS; // attention, feed-forward and output norms
    bool qkv_bias       = true;  // bq, bk, bv added where the layer has them
    bool out_bias       = true;  // bo likewise
    bool rotate         = true;  // RoPE on Q and K; without it no "inp_pos"
    bool kq_pos         = false; // the attention takes "KQ_pos" (ALiBi)
    bool keys_n_head    = false; // K reshaped with n_head heads, not n_head_kv
    bool fused_qkv      = false; // one projection (bias added where the layer has it) split into Q, K, V
    bool clamp_kqv      = true;  // the fused projection clamped to +-f_clamp_kqv
    bool qk_norm        = false; // layer norms of whole Q and K rows, where the layer has them
    bool post_norms     = false; // RMS norms of the attention and feed-forward outputs, when present
    bool ffn_norm_attn_out = false; // attn_out_norm is the norm before the feed-forward step
    bool control_vector = false; // the context's control vector is added per layer
    bool tied_embd_output = false; // logits from the token embedding
    float kq_scale      = 0.0f; // 0: 1 / sqrt(head size)
    float embd_scale    = 0.0f; // input embeddings times this (0: unscaled)
    float branch_scale  = 0.0f; // both residual branches times this
    float head_scale    = 0.0f; // the final norm's output times this
    float logit_scale   = 0.0f; // the logits times this
    const char * ffn_name = "ffn_out";
    llm_decoder_ffn ffn;         // empty: the dense gated SiLU block
    llm_decoder_input input;     // empty: the embeddings as they are
};

// What the LLaMA-family graphs refuse to run, with the reason; an empty text
// when the model can run. (The mixtures of experts need only the decoder's
// checks: their loads guarantee the expert counts the routing needs.)
std::string llm_graph_check_llama_family(const llama_model & model);

// Whether the baichuan model's keys are rotated (its 7B form) or it uses
// ALiBi and stores them without position (its 13B form).
bool llm_baichuan_rotates(const llama_model & model);

} // namespace LLAMA_NS
