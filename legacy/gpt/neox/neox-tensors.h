#pragma once

// The tensors of a GPT-NeoX model, created alike by both loaders and
// entered under their file names.

#include "neox-model.h"

#include "gpt-lib-adapter.h"

#include <string>

namespace legacy_gpt {

// Every tensor but the memory, in the loaders' order: embed_in, the final
// norm, embed_out, then the twelve of each layer.
template <typename Lib, typename Model>
void create_neox_tensors(typename Lib::context * ctx, typename Lib::type wtype, Model & model) {
    const auto & hp = model.hparams;
    const int64_t E = hp.n_embd, V = hp.n_vocab;
    model.layers.resize(hp.n_layer);
    model.embed_in = Lib::new_2d(ctx, wtype, E, V);
    model.final_layer_norm_weight = Lib::new_1d(ctx, Lib::f32, E);
    model.final_layer_norm_bias = Lib::new_1d(ctx, Lib::f32, E);
    model.embed_out = Lib::new_2d(ctx, wtype, E, V);
    model.tensors["gpt_neox.embed_in.weight"] = model.embed_in;
    model.tensors["gpt_neox.final_layer_norm.weight"] = model.final_layer_norm_weight;
    model.tensors["gpt_neox.final_layer_norm.bias"] = model.final_layer_norm_bias;
    model.tensors["embed_out.weight"] = model.embed_out;
    for (int il = 0; il < hp.n_layer; ++il) {
        auto & layer = model.layers[il];
        layer.input_layernorm_weight = Lib::new_1d(ctx, Lib::f32, E);
        layer.input_layernorm_bias = Lib::new_1d(ctx, Lib::f32, E);
        layer.query_key_value_weight = Lib::new_2d(ctx, wtype, E, 3 * E);
        layer.query_key_value_bias = Lib::new_1d(ctx, Lib::f32, 3 * E);
        layer.attention_dense_weight = Lib::new_2d(ctx, wtype, E, E);
        layer.attention_dense_bias = Lib::new_1d(ctx, Lib::f32, E);
        layer.post_attention_layernorm_weight = Lib::new_1d(ctx, Lib::f32, E);
        layer.post_attention_layernorm_bias = Lib::new_1d(ctx, Lib::f32, E);
        layer.dense_h_to_4h_weight = Lib::new_2d(ctx, wtype, E, 4 * E);
        layer.dense_h_to_4h_bias = Lib::new_1d(ctx, Lib::f32, 4 * E);
        layer.dense_4h_to_h_weight = Lib::new_2d(ctx, wtype, 4 * E, E);
        layer.dense_4h_to_h_bias = Lib::new_1d(ctx, Lib::f32, E);
        const std::string p = "gpt_neox.layers." + std::to_string(il);
        model.tensors[p + ".input_layernorm.weight"] = layer.input_layernorm_weight;
        model.tensors[p + ".input_layernorm.bias"] = layer.input_layernorm_bias;
        model.tensors[p + ".attention.query_key_value.weight"] = layer.query_key_value_weight;
        model.tensors[p + ".attention.query_key_value.bias"] = layer.query_key_value_bias;
        model.tensors[p + ".attention.dense.weight"] = layer.attention_dense_weight;
        model.tensors[p + ".attention.dense.bias"] = layer.attention_dense_bias;
        model.tensors[p + ".post_attention_layernorm.weight"] = layer.post_attention_layernorm_weight;
        model.tensors[p + ".post_attention_layernorm.bias"] = layer.post_attention_layernorm_bias;
        model.tensors[p + ".mlp.dense_h_to_4h.weight"] = layer.dense_h_to_4h_weight;
        model.tensors[p + ".mlp.dense_h_to_4h.bias"] = layer.dense_h_to_4h_bias;
        model.tensors[p + ".mlp.dense_4h_to_h.weight"] = layer.dense_4h_to_h_weight;
        model.tensors[p + ".mlp.dense_4h_to_h.bias"] = layer.dense_4h_to_h_bias;
    }
}

} // namespace legacy_gpt
