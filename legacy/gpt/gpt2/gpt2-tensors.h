#pragma once

// The tensors of a GPT-2 model as the three loaders create them and enter
// them under their file names.

#include "gpt2-model.h"

#include "gpt-tensor-table.h"

#include <type_traits>
#include <vector>

namespace legacy_gpt {

// The twelve tensors of a layer; the first generation stores c_attn and
// c_fc the other way round.
template <typename T> std::vector<tensor_row<gpt2_layer_of<T>, T>> gpt2_layer_rows() {
    using L = gpt2_layer_of<T>;
    return {
        {"/ln_1/g", &L::ln_1_g, false, extent::embd, extent::none, false},
        {"/ln_1/b", &L::ln_1_b, false, extent::embd, extent::none, false},
        {"/ln_2/g", &L::ln_2_g, false, extent::embd, extent::none, false},
        {"/ln_2/b", &L::ln_2_b, false, extent::embd, extent::none, false},
        {"/attn/c_attn/w", &L::attn_c_attn_w, true, extent::embd, extent::embd3, true},
        {"/attn/c_attn/b", &L::attn_c_attn_b, false, extent::embd3, extent::none, false},
        {"/attn/c_proj/w", &L::attn_c_proj_w, true, extent::embd, extent::embd, false},
        {"/attn/c_proj/b", &L::attn_c_proj_b, false, extent::embd, extent::none, false},
        {"/mlp/c_fc/w", &L::mlp_c_fc_w, true, extent::embd, extent::embd4, true},
        {"/mlp/c_fc/b", &L::mlp_c_fc_b, false, extent::embd4, extent::none, false},
        {"/mlp/c_proj/w", &L::mlp_c_proj_w, true, extent::embd4, extent::embd, false},
        {"/mlp/c_proj/b", &L::mlp_c_proj_b, false, extent::embd, extent::none, false},
    };
}

// The model-wide tensors in the loaders' order: the final norm, wte, wpe,
// and the output head of a record that has one.
template <typename Model, typename T> std::vector<tensor_row<Model, T>> gpt2_model_rows() {
    std::vector<tensor_row<Model, T>> rows = {
        {"model/ln_f/g", &gpt2_base_of<T>::ln_f_g, false, extent::embd, extent::none, false},
        {"model/ln_f/b", &gpt2_base_of<T>::ln_f_b, false, extent::embd, extent::none, false},
        {"model/wte", &gpt2_base_of<T>::wte, true, extent::embd, extent::vocab, false},
        {"model/wpe", &gpt2_base_of<T>::wpe, false, extent::embd, extent::ctx, false},
    };
    if constexpr (std::is_base_of<gpt2_head_base_of<T>, Model>::value) {
        rows.push_back({"model/lm_head", &gpt2_head_base_of<T>::lm_head, true, extent::embd, extent::vocab, false});
    }
    return rows;
}

// Every tensor of a model but the memory; older: the first generation's
// orientation of c_attn and c_fc.
template <typename Lib, typename Model>
void create_gpt2_tensors(typename Lib::context * ctx, typename Lib::type wtype, bool older, Model & model) {
    using T = typename Lib::tensor;
    const gpt2_hparams & hp = model.hparams;
    create_table<Lib>(ctx, wtype, {hp.n_embd, hp.n_vocab, hp.n_ctx}, hp.n_layer, older, gpt2_model_rows<Model, T>(),
                      "model/h", gpt2_layer_rows<T>(), model);
}

} // namespace legacy_gpt
