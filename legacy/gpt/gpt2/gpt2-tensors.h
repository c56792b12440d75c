#pragma once

// The tensors of a GPT-2 model, created alike by the three loaders and
// entered under their file names.

#include "gpt2-model.h"

#include "gpt-lib-adapter.h"

#include <string>

namespace legacy_gpt {

// The twelve tensors of layer il; older: the first generation's
// orientation of c_attn ([3E, E]) and c_fc ([4E, E]).
template <typename Lib, typename Layer, typename Map>
void create_gpt2_layer(typename Lib::context * ctx, typename Lib::type wtype, int64_t E, bool older, int il,
                       Layer & layer, Map & tensors) {
    const auto f32 = Lib::f32;
    layer.ln_1_g = Lib::new_1d(ctx, f32, E);
    layer.ln_1_b = Lib::new_1d(ctx, f32, E);
    layer.ln_2_g = Lib::new_1d(ctx, f32, E);
    layer.ln_2_b = Lib::new_1d(ctx, f32, E);
    layer.attn_c_attn_w = older ? Lib::new_2d(ctx, wtype, 3 * E, E) : Lib::new_2d(ctx, wtype, E, 3 * E);
    layer.attn_c_attn_b = Lib::new_1d(ctx, f32, 3 * E);
    layer.attn_c_proj_w = Lib::new_2d(ctx, wtype, E, E);
    layer.attn_c_proj_b = Lib::new_1d(ctx, f32, E);
    layer.mlp_c_fc_w = older ? Lib::new_2d(ctx, wtype, 4 * E, E) : Lib::new_2d(ctx, wtype, E, 4 * E);
    layer.mlp_c_fc_b = Lib::new_1d(ctx, f32, 4 * E);
    layer.mlp_c_proj_w = Lib::new_2d(ctx, wtype, 4 * E, E);
    layer.mlp_c_proj_b = Lib::new_1d(ctx, f32, E);
    const std::string p = "model/h" + std::to_string(il);
    tensors[p + "/ln_1/g"] = layer.ln_1_g;
    tensors[p + "/ln_1/b"] = layer.ln_1_b;
    tensors[p + "/ln_2/g"] = layer.ln_2_g;
    tensors[p + "/ln_2/b"] = layer.ln_2_b;
    tensors[p + "/attn/c_attn/w"] = layer.attn_c_attn_w;
    tensors[p + "/attn/c_attn/b"] = layer.attn_c_attn_b;
    tensors[p + "/attn/c_proj/w"] = layer.attn_c_proj_w;
    tensors[p + "/attn/c_proj/b"] = layer.attn_c_proj_b;
    tensors[p + "/mlp/c_fc/w"] = layer.mlp_c_fc_w;
    tensors[p + "/mlp/c_fc/b"] = layer.mlp_c_fc_b;
    tensors[p + "/mlp/c_proj/w"] = layer.mlp_c_proj_w;
    tensors[p + "/mlp/c_proj/b"] = layer.mlp_c_proj_b;
}

// Every tensor of a second- or third-generation model but the memory, in
// the loaders' order: the final norm, wte, wpe, lm_head, then the layers.
template <typename Lib, typename Model>
void create_gpt2_tensors(typename Lib::context * ctx, typename Lib::type wtype, Model & model) {
    const auto & hp = model.hparams;
    const int64_t E = hp.n_embd;
    model.ln_f_g = Lib::new_1d(ctx, Lib::f32, E);
    model.ln_f_b = Lib::new_1d(ctx, Lib::f32, E);
    model.wte = Lib::new_2d(ctx, wtype, E, hp.n_vocab);
    model.wpe = Lib::new_2d(ctx, Lib::f32, E, hp.n_ctx);
    model.lm_head = Lib::new_2d(ctx, wtype, E, hp.n_vocab);
    model.tensors["model/ln_f/g"] = model.ln_f_g;
    model.tensors["model/ln_f/b"] = model.ln_f_b;
    model.tensors["model/wte"] = model.wte;
    model.tensors["model/wpe"] = model.wpe;
    model.tensors["model/lm_head"] = model.lm_head;
    model.layers.resize(hp.n_layer);
    for (int il = 0; il < hp.n_layer; ++il) {
        create_gpt2_layer<Lib>(ctx, wtype, E, false, il, model.layers[il], model.tensors);
    }
}

} // namespace legacy_gpt
