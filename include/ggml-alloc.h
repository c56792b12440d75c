#pragma once

// Placement of tensors in backend buffers: a linear allocator over one
// buffer, the graph allocator that plans and reuses compute memory, and the
// placement of a whole no_alloc context. C-compatible.

#include "ggml.h"

struct ggml_cgraph;

typedef struct ggml_backend_buffer_type * ggml_backend_buffer_type_t;
typedef struct ggml_backend_buffer * ggml_backend_buffer_t;
typedef struct ggml_backend * ggml_backend_t;

#ifdef __cplusplus
extern "C" {
#endif

// Hands out consecutive aligned addresses inside one existing buffer.
struct ggml_tallocr {
    ggml_backend_buffer_t buffer;
    void * base;
    size_t alignment;
    size_t offset; // next free byte relative to base
};

GGML_API struct ggml_tallocr ggml_tallocr_new(ggml_backend_buffer_t buffer);
GGML_API void                ggml_tallocr_alloc(struct ggml_tallocr * talloc, struct ggml_tensor * tensor);

// Graph allocator: plans an offset in one of its buffers for every tensor of
// a graph that needs memory, releasing each result after its last consumer,
// sizes its buffers to the plan and places the tensors.
//
// Usage: ggml_gallocr_new; optionally ggml_gallocr_reserve with a worst-case
// graph; ggml_gallocr_alloc_graph for every graph to run; ggml_gallocr_free.
typedef struct ggml_gallocr * ggml_gallocr_t;

GGML_API ggml_gallocr_t ggml_gallocr_new(ggml_backend_buffer_type_t buft);
GGML_API ggml_gallocr_t ggml_gallocr_new_n(ggml_backend_buffer_type_t * bufts, int n_bufs);
GGML_API void           ggml_gallocr_free(ggml_gallocr_t galloc);

// Plans the graph and (re)allocates the buffers; node_buffer_ids and
// leaf_buffer_ids give the buffer of every node and leaf (NULL: buffer 0).
GGML_API bool ggml_gallocr_reserve(ggml_gallocr_t galloc, struct ggml_cgraph * graph);
GGML_API bool ggml_gallocr_reserve_n(ggml_gallocr_t galloc, struct ggml_cgraph * graph,
                                     const int * node_buffer_ids, const int * leaf_buffer_ids);

// Places the graph's tensors; plans again when the stored plan no longer fits
// and there is one buffer, returns false when it does not fit and there are
// several.
GGML_API bool ggml_gallocr_alloc_graph(ggml_gallocr_t galloc, struct ggml_cgraph * graph);

GGML_API size_t ggml_gallocr_get_buffer_size(ggml_gallocr_t galloc, int buffer_id);

// Places every unplaced tensor of a no_alloc context in as few buffers of the
// type as its maximum size allows; NULL when nothing needed memory or on
// failure.
GGML_API ggml_backend_buffer_t ggml_backend_alloc_ctx_tensors_from_buft(struct ggml_context * ctx,
                                                                       ggml_backend_buffer_type_t buft);
GGML_API ggml_backend_buffer_t ggml_backend_alloc_ctx_tensors(struct ggml_context * ctx, ggml_backend_t backend);

#ifdef __cplusplus
}
#endif
