#pragma once

// The free-block rules that every generation's graph allocator places
// tensors by (ggml-free-blocks.cpp): a list of free ranges in offsets only,
// from which the allocator also learns the buffer size a plan needs.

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

} // namespace GGML_NS
