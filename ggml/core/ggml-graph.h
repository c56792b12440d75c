#pragma once

// The pointer hash set behind graphs, automatic differentiation, the graph
// allocator and the scheduler.

#include "ggml-impl.h"

// Probe results that are not slot indices.
#define GGML_HASHTABLE_FULL           ((size_t) -1)
#define GGML_HASHTABLE_ALREADY_EXISTS ((size_t) -2)

namespace GGML_NS {

// Table size for at least min_sz slots: the smallest listed prime not below
// min_sz, or min_sz | 1 beyond the largest.
size_t ggml_hash_size(size_t min_sz);

// A set of ggml_hash_size(size) zeroed slots on the heap; the caller frees
// keys.
struct ggml_hash_set ggml_hash_set_new(size_t size);

// Slot of key, or of the first free slot on its probe path, or
// GGML_HASHTABLE_FULL.
size_t ggml_hash_find(const struct ggml_hash_set hash_set, struct ggml_tensor * key);

bool ggml_hash_contains(const struct ggml_hash_set hash_set, struct ggml_tensor * key);

// Slot where key was stored, or GGML_HASHTABLE_ALREADY_EXISTS.
size_t ggml_hash_insert(struct ggml_hash_set hash_set, struct ggml_tensor * key);

// Slot of key, storing it there whether or not it was present.
size_t ggml_hash_find_or_insert(struct ggml_hash_set hash_set, struct ggml_tensor * key);

// Payload bytes of a graph object: record, nodes, leafs, hash keys and,
// with gradients, grads.
size_t ggml_graph_nbytes(size_t size, bool grads);

} // namespace GGML_NS
