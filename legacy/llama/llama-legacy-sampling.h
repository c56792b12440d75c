#pragma once

// The older LLaMA generations' rules of the shared sampler arithmetic
// (llama-sampler.h): an empty list is left alone (draws give -1), top-k sorts
// the whole list when it keeps all of it, typical scores every probability
// that is not positive +infinity, greedy takes only a strictly larger logit,
// and Mirostat keeps at least one entry. The second generation also drops
// the entry that crosses top-p, divides the tail-free weights by any sum,
// and books the inner softmaxes with its filters and its Mirostat 2.0 cut.

#include "llama-sampler.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace legacy_llama {

struct sampler_rules {
    static constexpr bool empty_list_fails       = false;
    static constexpr bool mirostat_books_softmax = false;
    static constexpr bool typical_guards_p       = true;
    static constexpr bool greedy_skips_nan       = false;
    static constexpr bool mirostat_keeps_one     = true;

    // k <= 0 keeps the whole list; at least min_keep entries stay
    static size_t top_k_keep(int32_t k, size_t min_keep, size_t size) {
        const size_t keep = k <= 0 ? size : (size_t) k;
        return std::min(std::max(keep, min_keep), size);
    }

    template <typename Array> static void select_top(Array * c, size_t keep) {
        auto before = llama_sampler::logit_before<llama_sampler::record_of<Array>>;
        if (keep == c->size) {
            std::sort(c->data, c->data + c->size, before);
        } else {
            std::partial_sort(c->data, c->data + keep, c->data + c->size, before);
        }
    }
};

struct v2_sampler_rules : sampler_rules {
    static constexpr bool top_p_drops_crossing   = true;
    static constexpr bool tail_free_floor        = false;
    static constexpr bool books_inner_softmax    = true;
    static constexpr bool mirostat2_books_renorm = true;
};

struct v3_sampler_rules : sampler_rules {
    static constexpr bool top_p_drops_crossing   = false;
    static constexpr bool tail_free_floor        = true;
    static constexpr bool books_inner_softmax    = false;
    static constexpr bool mirostat2_books_renorm = false;
};

} // namespace legacy_llama
