#pragma once

// The current generation's free-block allocator behind its graph allocator
// (ggml-alloc.cpp), over the free-block rules every generation shares
// (ggml/core/ggml-free-blocks.h).

#include "ggml-free-blocks.h"

namespace GGML_NS {

struct ggml_dyn_tallocr * ggml_dyn_tallocr_new(size_t alignment);
void   ggml_dyn_tallocr_free(struct ggml_dyn_tallocr * alloc);
void   ggml_dyn_tallocr_reset(struct ggml_dyn_tallocr * alloc);
size_t ggml_dyn_tallocr_alloc(struct ggml_dyn_tallocr * alloc, size_t size);
void   ggml_dyn_tallocr_free_tensor(struct ggml_dyn_tallocr * alloc, size_t offset, size_t size);
size_t ggml_dyn_tallocr_max_size(const struct ggml_dyn_tallocr * alloc);

} // namespace GGML_NS
