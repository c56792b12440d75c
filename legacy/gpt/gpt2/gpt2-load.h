#pragma once

// What the second- and third-generation GPT-2 loaders share as the policy
// of the family loader (gpt-load.h): weight matrices of the file type, the
// output head that a file may leave out (wte's copy then), and the pool of
// the weights and the memory. Each generation adds its front, memory and
// record rules.

#include "gpt2-header.h"
#include "gpt2-tensors.h"

#include "gpt-load.h"

#include <cstring>
#include <functional>

namespace legacy_gpt {

template <class Lib, class Model> struct gpt2_later_policy : policy_base<Lib, Model> {
    using lib = Lib;
    using model = Model;
    static constexpr bool whole_names = false;
    static constexpr bool dots = false;

    static double weight_bytes(const model & m, double s) { return gpt2_weight_bytes(m.hparams, s); }

    // The weights' pool with each term truncated, then memory_term twice
    // (keys and values) and allowance bytes per tensor object.
    static size_t pool_of(const model & m, typename lib::type wtype, double memory_term, size_t allowance) {
        const double s = lib::type_sizef(wtype), f32 = lib::type_sizef(lib::f32);
        const int64_t E = m.hparams.n_embd, V = m.hparams.n_vocab, C = m.hparams.n_ctx, L = m.hparams.n_layer;
        size_t size = 0;
        for (double term : {E * f32, E * f32, V * E * s, C * E * f32, V * E * s}) {
            size = add_truncated(size, term);
        }
        for (double per_layer : {E * f32, E * f32, E * f32, E * f32, 3 * E * E * s, 3 * E * f32, E * E * s, E * f32,
                                 4 * E * E * s, 4 * E * f32, 4 * E * E * s, E * f32}) {
            size = add_truncated(size, L * per_layer);
        }
        for (int i = 0; i < 2; ++i) {
            size = add_truncated(size, memory_term);
        }
        return size + allowance * static_cast<size_t>(6 + 12 * L);
    }

    static bool optional(const model & m, const typename lib::tensor * t) { return t == m.lm_head; }

    // wte's data becomes the output head's unless the file has one of its own
    static std::function<void(const std::string &)> after_read(model & m) {
        return [&m, lm_head_read = false](const std::string & name) mutable {
            if (name == "model/wte" && !lm_head_read) {
                memcpy(m.lm_head->data, m.wte->data, lib::nbytes(m.wte));
            } else if (name == "model/lm_head") {
                lm_head_read = true;
            }
        };
    }
};

} // namespace legacy_gpt
