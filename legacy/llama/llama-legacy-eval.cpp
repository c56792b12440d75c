/*
 * Guards an evaluation: batch_fault refuses bad input before a graph is built, and the other
 * functions track scratch use and compare or grow the buffers that eval_in_sub_batches relies on.
 */
#include "llama-legacy-eval.h"

#include <algorithm>

namespace legacy_llama {

const char * batch_fault(const int32_t * tokens, int n_tokens, int n_past, int n_threads, bool has_cache,
                         uint32_t n_ctx, uint32_t n_vocab) {
    if (n_tokens < 1) {
        return "n_tokens must be at least 1";
    }
    if (n_past < 0) {
        return "n_past must not be negative";
    }
    if (n_threads < 1) {
        return "n_threads must be at least 1";
    }
    if (!has_cache) {
        return "the context has no key/value cache";
    }
    // Summed in 64 bits so that large values cannot wrap. With n_ctx 512 and n_past 500, 12 tokens
    // pass and 13 are refused.
    if ((int64_t) n_past + n_tokens > (int64_t) n_ctx) {
        return "n_past + n_tokens exceeds the context size";
    }
    if (tokens != nullptr) {
        for (int i = 0; i < n_tokens; i++) {
            if (tokens[i] < 0 || (uint32_t) tokens[i] >= n_vocab) {
                return "a token id lies outside the vocabulary";
            }
        }
    }
    return nullptr;
}

void note_scratch_switch(int & current, size_t * high_water, size_t left_fill, int next) {
    // -1 means no buffer was in use, so there is no mark to raise.
    if (current >= 0) {
        high_water[current] = std::max(high_water[current], left_fill);
    }
    current = next;
}

bool eval_fits(const eval_sizes & need, const eval_buffers & bufs) {
    return need.scratch0 <= bufs.scratch0->size && need.scratch1 <= bufs.scratch1->size &&
           need.compute <= bufs.compute->size;
}

// Stops at the first failure; buffers grown before it keep their new size.
bool eval_grow(const eval_sizes & need, const eval_buffers & bufs) {
    return bufs.scratch0->grow_to(need.scratch0) && bufs.scratch1->grow_to(need.scratch1) &&
           bufs.compute->grow_to(need.compute);
}

} // namespace legacy_llama
