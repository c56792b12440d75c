#pragma once

// The free-block allocator behind the graph allocators: it deals in offsets
// only and measures the buffer size a plan needs. Its rules
// (ggml-free-blocks.cpp) are shared by every generation's allocator.

#include "ggml-impl.h"

#define MAX_FREE_BLOCKS 256

namespace GGML_NS {

struct free_block {
    size_t offset;
    size_t size;
};

struct ggml_dyn_tallocr {
    size_t alignment;
    int n_free_blocks;
    struct free_block free_blocks[MAX_FREE_BLOCKS]; // sorted by offset; the last one is unbounded
    size_t max_size; // highest end offset handed out since the last reset
};

// size rounded up to the alignment by remainder, so any alignment works
size_t free_blocks_aligned_size(size_t size, size_t alignment);

// Takes a block of size (rounded up to the alignment) by the best-fit rule
// and gives its offset; false, with the largest block size in *max_avail,
// when no block holds it.
bool free_blocks_take(struct ggml_dyn_tallocr * alloc, size_t size, size_t * offset, size_t * max_avail);

// Returns a range to the list, merged with the blocks it touches; false,
// leaving the list as it was, when it touches none and the list is full.
bool free_blocks_give(struct ggml_dyn_tallocr * alloc, size_t offset, size_t size);

// Operations whose result may take over the memory of a same-shaped source.
bool op_can_inplace(enum ggml_op op);

struct ggml_dyn_tallocr * ggml_dyn_tallocr_new(size_t alignment);
void   ggml_dyn_tallocr_free(struct ggml_dyn_tallocr * alloc);
void   ggml_dyn_tallocr_reset(struct ggml_dyn_tallocr * alloc);
size_t ggml_dyn_tallocr_alloc(struct ggml_dyn_tallocr * alloc, size_t size);
void   ggml_dyn_tallocr_free_tensor(struct ggml_dyn_tallocr * alloc, size_t offset, size_t size);
size_t ggml_dyn_tallocr_max_size(const struct ggml_dyn_tallocr * alloc);

} // namespace GGML_NS
