// The graph of the llama architecture: the shared decoder stack with the
// context's control vector added per layer, and the routed experts in place
// of the gated SiLU block in a model with experts.

#include "llama-graph-decoder.h"

namespace LLAMA_NS {

struct ggml_cgraph * llm_build_context::build_llama() {
    llm_decoder_variant v;
    v.control_vector = true;
    if (n_expert > 0) {
        v.ffn_name = "ffn_moe_out";
        v.ffn      = llm_decoder_routed_experts(LLM_FFN_SILU);
    }
    return build_decoder(v);
}

} // namespace LLAMA_NS
