/*
 * Builds the two tables that neox_policy::create hands to create_table, one for the tensors of a
 * layer and one for those of the whole model. A row joins a name in the file to a member pointer,
 * a flag for taking the file's weight type, and the tensor's extents. Being templates over the
 * tensor type, the same rows serve both ggml generations. A changed row must be matched in pool_of
 * and neox_weight_bytes, which count these tensors by formula.
 */
#pragma once

// The tensors of a GPT-NeoX model as both loaders create them and enter
// them under their file names.

#include "neox-model.h"

#include "gpt-tensor-table.h"

#include <vector>

namespace legacy_gpt {

template <typename T> std::vector<tensor_row<gpt_neox_layer_of<T>, T>> neox_layer_rows() {
    using L = gpt_neox_layer_of<T>;
    // Names start with a dot because the prefix and layer number precede them, as in
    // gpt_neox.layers.3.attention.dense.weight. A bias has the length of its matrix's output: 3 *
    // n_embd for the fused projection, 4 * n_embd for dense_h_to_4h.
    return {
        {".input_layernorm.weight", &L::input_layernorm_weight, false, extent::embd, extent::none, false},
        {".input_layernorm.bias", &L::input_layernorm_bias, false, extent::embd, extent::none, false},
        {".attention.query_key_value.weight", &L::query_key_value_weight, true, extent::embd, extent::embd3, false},
        {".attention.query_key_value.bias", &L::query_key_value_bias, false, extent::embd3, extent::none, false},
        {".attention.dense.weight", &L::attention_dense_weight, true, extent::embd, extent::embd, false},
        {".attention.dense.bias", &L::attention_dense_bias, false, extent::embd, extent::none, false},
        {".post_attention_layernorm.weight", &L::post_attention_layernorm_weight, false, extent::embd, extent::none,
         false},
        {".post_attention_layernorm.bias", &L::post_attention_layernorm_bias, false, extent::embd, extent::none, false},
        {".mlp.dense_h_to_4h.weight", &L::dense_h_to_4h_weight, true, extent::embd, extent::embd4, false},
        {".mlp.dense_h_to_4h.bias", &L::dense_h_to_4h_bias, false, extent::embd4, extent::none, false},
        {".mlp.dense_4h_to_h.weight", &L::dense_4h_to_h_weight, true, extent::embd4, extent::embd, false},
        {".mlp.dense_4h_to_h.bias", &L::dense_4h_to_h_bias, false, extent::embd, extent::none, false},
    };
}

// The model-wide tensors in the loaders' order: embed_in, the final norm,
// embed_out.
template <typename Model, typename T> std::vector<tensor_row<Model, T>> neox_model_rows() {
    using B = gpt_neox_base_of<T>;
    // The member pointers are taken from the base and convert to Model's, so Model has to derive
    // from gpt_neox_base_of<T>.
    return {
        {"gpt_neox.embed_in.weight", &B::embed_in, true, extent::embd, extent::vocab, false},
        {"gpt_neox.final_layer_norm.weight", &B::final_layer_norm_weight, false, extent::embd, extent::none, false},
        {"gpt_neox.final_layer_norm.bias", &B::final_layer_norm_bias, false, extent::embd, extent::none, false},
        {"embed_out.weight", &B::embed_out, true, extent::embd, extent::vocab, false},
    };
}

} // namespace legacy_gpt
