#pragma once

// The tensors of a GPT-family model as a table per family: each row names
// a tensor in the file, the record field that holds it, its type and its
// extents in the model's sizes. One routine creates them in table order
// (the model-wide ones, then each layer's) and enters each under its file
// name, and another the key/value memory.

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace legacy_gpt {

// An extent of a tensor in the model's sizes; none: the tensor has one
// dimension.
enum class extent { none, embd, embd3, embd4, vocab, ctx };

struct model_extents {
    int64_t n_embd, n_vocab, n_ctx;

    int64_t of(extent e) const {
        switch (e) {
        case extent::none:
            break;
        case extent::embd:
            return n_embd;
        case extent::embd3:
            return 3 * n_embd;
        case extent::embd4:
            return 4 * n_embd;
        case extent::vocab:
            return n_vocab;
        case extent::ctx:
            return n_ctx;
        }
        return 1;
    }
};

template <class Owner, class Tensor> struct tensor_row {
    const char * name; // in the file, after the layer's prefix and number for a layer's tensor
    Tensor * Owner::*field;
    bool weight; // of the weight type, else F32
    extent ne0, ne1;
    bool older_swaps; // the older layout stores it [ne1, ne0]
};

// Creates the model-wide tensors of globals, then n_layer layers of
// layer_rows, each layer's named prefix + its number + the row's name.
// older: the family's older layout.
template <class Lib, class Model, class Layer>
void create_table(typename Lib::context * ctx, typename Lib::type wtype, const model_extents & x, int32_t n_layer,
                  bool older, const std::vector<tensor_row<Model, typename Lib::tensor>> & globals, const char * prefix,
                  const std::vector<tensor_row<Layer, typename Lib::tensor>> & layer_rows, Model & model) {
    auto make = [&](const auto & row) {
        const typename Lib::type t = row.weight ? wtype : Lib::f32;
        const bool swap = older && row.older_swaps;
        const int64_t ne0 = x.of(swap ? row.ne1 : row.ne0), ne1 = x.of(swap ? row.ne0 : row.ne1);
        return row.ne1 == extent::none ? Lib::new_1d(ctx, t, ne0) : Lib::new_2d(ctx, t, ne0, ne1);
    };
    for (const auto & row : globals) {
        model.tensors[row.name] = model.*row.field = make(row);
    }
    model.layers.resize(static_cast<size_t>(n_layer));
    for (int32_t il = 0; il < n_layer; ++il) {
        Layer & layer = model.layers[static_cast<size_t>(il)];
        const std::string p = prefix + std::to_string(il);
        for (const auto & row : layer_rows) {
            model.tensors[p + row.name] = layer.*row.field = make(row);
        }
    }
}

// The key/value memory: two F16 tensors of n_elements values, and the line
// "%s: <label> = %8.2f MB, n_mem = %lld\n" with both together's size and
// n_mem, the positions of every layer.
template <class Lib, class Model>
void create_memory(typename Lib::context * ctx, const char * loader, const char * label, int64_t n_elements,
                   int64_t n_mem, Model & model) {
    model.memory_k = Lib::new_1d(ctx, Lib::f16, n_elements);
    model.memory_v = Lib::new_1d(ctx, Lib::f16, n_elements);
    const size_t memory_size = Lib::nbytes(model.memory_k) + Lib::nbytes(model.memory_v);
    printf("%s: %s = %8.2f MB, n_mem = %lld\n", loader, label, memory_size / 1024.0 / 1024.0,
           static_cast<long long>(n_mem));
}

} // namespace legacy_gpt
