#pragma once

// What the evaluators of both legacy LLaMA generations check and record
// around their graphs: the bounds of a batch, refused before the tensor
// library would stop the process or write past the cache, and the
// high-water marks of the scratch buffers.

#include <cstddef>
#include <cstdint>

namespace legacy_llama {

// Why n_tokens positions from n_past cannot be evaluated, or null. tokens
// may be null (a batch of embeddings): the ids are then not checked.
const char * batch_fault(const int32_t * tokens, int n_tokens, int n_past, int n_threads, bool has_cache,
                         uint32_t n_ctx, uint32_t n_vocab);

// Folds left_fill, the bytes used of the scratch buffer being left (current,
// -1: none), into its high-water mark, then makes next the current one.
void note_scratch_switch(int & current, size_t * high_water, size_t left_fill, int next);

} // namespace legacy_llama
