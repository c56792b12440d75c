// The graphs of the qwen architectures: the shared decoder stack, with
// rotary embedding in the NeoX layout; qwen splits one fused QKV product,
// qwen2 has Q, K and V biases on separate ones.

#include "llama-graph-decoder.h"

namespace LLAMA_NS {

struct ggml_cgraph * llm_build_context::build_qwen() {
    // one projection with its bias, split into Q, K and V of n_embd values
    // each (n_head_kv heads fill n_embd), unclamped; no output bias
    llm_decoder_variant v;
    v.fused_qkv = true;
    v.clamp_kqv = false;
    v.out_bias  = false;
    return build_decoder(v);
}

struct ggml_cgraph * llm_build_context::build_qwen2() {
    // the shared decoder stack as it stands: Q, K and V biases, no others
    return build_decoder(llm_decoder_variant());
}

} // namespace LLAMA_NS
