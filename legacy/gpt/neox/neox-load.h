#pragma once

// What both GPT-NeoX loaders share as the policy of the family loader
// (gpt-load.h): weight matrices of the file type, the pool of the weights
// and the memory, every tensor required, a retry with the next FileFormat
// when a record's byte size disagrees. Each generation adds its front, its
// pool's object allowance and its record numbering.

#include "neox-header.h"
#include "neox-tensors.h"

#include "gpt-load.h"

#include <cstdio>

namespace legacy_gpt {

template <class Lib, class Model> struct neox_policy : policy_base<Lib, Model> {
    using lib = Lib;
    using model = Model;
    static constexpr bool dots = true;

    static double weight_bytes(const model & m, double s) { return neox_weight_bytes(m.hparams, s); }

    // allowance: pool bytes per tensor object
    static size_t pool_of(const char * loader, const model & m, typename lib::type wtype, int64_t allowance) {
        const double s = lib::type_sizef(wtype), f32 = lib::type_sizef(lib::f32), f16 = lib::type_sizef(lib::f16);
        const int64_t E = m.hparams.n_embd, V = m.hparams.n_vocab, C = m.hparams.n_ctx, L = m.hparams.n_layer;
        double ctx_size = 2 * E * f32 + 2 * E * V * s;
        ctx_size += L * (4 * E * f32 + 3 * E * E * s + 3 * E * f32 + E * E * s + E * f32 + 8 * E * E * s +
                         4 * E * f32 + E * f32);
        ctx_size += 2 * E * L * C * f16;
        const size_t pool = static_cast<size_t>(ctx_size) + static_cast<size_t>((6 + 16 * L) * allowance);
        printf("%s: ggml ctx size = %6.2f MB\n", loader, pool / (1024.0 * 1024.0));
        return pool;
    }

    static void create(typename lib::context * ctx, typename lib::type wtype, const char * loader,
                       const load_request &, model & m) {
        using T = typename lib::tensor;
        const gpt_neox_hparams & hp = m.hparams;
        create_table<lib>(ctx, wtype, {hp.n_embd, hp.n_vocab, hp.n_ctx}, hp.n_layer, false, neox_model_rows<model, T>(),
                          "gpt_neox.layers.", neox_layer_rows<T>(), m);
        const int64_t n_mem = static_cast<int64_t>(hp.n_layer) * hp.n_ctx;
        create_memory<lib>(ctx, loader, "memory_size", hp.n_embd * n_mem, n_mem, m);
    }
};

} // namespace legacy_gpt
