#pragma once

// The free-block allocator behind the graph allocator: it deals in offsets
// only and measures the buffer size a plan needs.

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

struct ggml_dyn_tallocr * ggml_dyn_tallocr_new(size_t alignment);
void   ggml_dyn_tallocr_free(struct ggml_dyn_tallocr * alloc);
void   ggml_dyn_tallocr_reset(struct ggml_dyn_tallocr * alloc);
size_t ggml_dyn_tallocr_alloc(struct ggml_dyn_tallocr * alloc, size_t size);
void   ggml_dyn_tallocr_free_tensor(struct ggml_dyn_tallocr * alloc, size_t offset, size_t size);
size_t ggml_dyn_tallocr_max_size(const struct ggml_dyn_tallocr * alloc);

} // namespace GGML_NS
