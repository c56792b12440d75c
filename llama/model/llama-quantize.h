#pragma once

// Re-quantizing a model file: the running state of one run, the element
// type of a file type, and the rules that give each weight its type.

#include "llama-model.h"

#include <string>
#include <utility>

namespace LLAMA_NS {

struct llama_quantize_state {
    const llama_model & model;
    const llama_model_quantize_params * params;

    int32_t n_attention_wv = 0; // tensors named like attention value weights
    int32_t n_ffn_down     = 0; // the model's layer count
    int32_t n_ffn_gate     = 0;
    int32_t n_ffn_up       = 0;
    int32_t i_attention_wv = 0; // typed so far
    int32_t i_ffn_down     = 0;
    int32_t i_ffn_gate     = 0;
    int32_t i_ffn_up       = 0;

    int32_t n_k_quantized = 0; // given a 256-block type their rows fit
    int32_t n_fallback    = 0; // given a fallback type

    bool has_imatrix = false;
    bool has_output  = false; // the model has its own output weight

    llama_quantize_state(const llama_model & model, const llama_model_quantize_params * params)
        : model(model), params(params) {}
};

// The element type a file type stands for; raises "invalid output file type
// %d\n" for a value without one.
ggml_type llama_ftype_default_type(llama_ftype ftype);

// The layer of a per-layer tensor and the layer count: the counter itself for
// models without experts, else the number in the name's "blk.%d." (raising
// when there is none or it is out of range).
std::pair<int, int> tensor_layer_index(int n_expert, int counter, int n_layer, const std::string & name);

// The type a 256-value super-block type falls back to when rows do not fit
// it; GGML_TYPE_COUNT for the other types.
ggml_type llama_quantize_fallback_type(ggml_type type);

// The type to store a quantized weight in, from its role, layer and the
// model's shape; updates the counters of the state.
ggml_type llama_tensor_get_type(llama_quantize_state & qs, ggml_type new_type, const struct ggml_tensor * tensor,
                                llama_ftype ftype);

} // namespace LLAMA_NS
