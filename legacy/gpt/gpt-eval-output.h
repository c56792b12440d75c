#pragma once

// What the GPT-family evaluators share around their graphs: installing the
// third generation's scratch buffers and keeping them aligned, and copying
// the logits out of the head's node.

#include "gpt-eval-buffer.h"

#include "ggml-v3.h"

#include <cstring>
#include <vector>

namespace legacy_gpt {

// Installs s (null: none) at offset 0 with its whole size, when use_scratch.
inline void select_scratch(ggml_v3_context * ctx, bool use_scratch, const scratch_buffer * s) {
    if (use_scratch) {
        ggml_v3_set_scratch(ctx, {0, s ? s->size : 0, s ? s->data : nullptr});
    }
}

// Moves the offset of the installed scratch buffer s up to the next
// multiple of 16 bytes, when use_scratch: the scratch buffers place tensors
// back to back, and one of an odd byte size (the F16 values of an odd
// count) would leave every tensor after it misaligned.
inline void align_scratch(ggml_v3_context * ctx, bool use_scratch, const scratch_buffer & s) {
    if (use_scratch) {
        const size_t offs = ggml_v3_set_scratch(ctx, {0, s.size, s.data});
        ggml_v3_set_scratch(ctx, {(offs + 15) / 16 * 16, s.size, s.data});
    }
}

// logits becomes the n_vocab values of the last of the N columns of out,
// or all N columns (token t's at t * n_vocab) when all.
inline void copy_logits(const float * out, int n_vocab, int N, bool all, std::vector<float> & logits) {
    const size_t n = static_cast<size_t>(n_vocab);
    logits.resize(all ? n * N : n);
    memcpy(logits.data(), all ? out : out + n * (N - 1), sizeof(float) * logits.size());
}

} // namespace legacy_gpt
