// Computation graphs: the visited-pointer hash set, the graph object in a
// context, construction in dependency order, views, copies and searches.

#include "ggml-graph.h"

#include <stdio.h>
#include <stdlib.h>

namespace GGML_NS {

// Must stay in ascending order, because ggml_hash_size searches it by halving. The entries roughly
// double, so a table is seldom much more than twice the size asked for.
static const size_t hash_primes[] = {
    2, 3, 5, 11, 17, 37, 67, 131, 257, 521, 1031, 2053, 4099, 8209, 16411, 32771, 65537, 131101,
    262147, 524309, 1048583, 2097169, 4194319, 8388617, 16777259, 33554467, 67108879, 134217757,
    268435459, 536870923, 1073741827, 2147483659,
};

size_t ggml_hash_size(size_t min_sz) {
    const size_t n = sizeof(hash_primes) / sizeof(hash_primes[0]);
    if (min_sz > hash_primes[n - 1]) {
        // Setting the lowest bit makes the size odd, though not necessarily prime. Tensor
        // addresses are aligned and therefore even, and with an even size their remainders would
        // all be even, leaving half of the slots unused as starting points.
        return min_sz | 1;
    }
    size_t l = 0;
    size_t r = n;
    // Finds the first prime that is not below min_sz. The check above guarantees that one exists,
    // so l ends below n. For min_sz = 100 the range shrinks from [0, 32) to index 7, which holds
    // 131; for 0 the result is 2.
    while (l < r) {
        const size_t m = (l + r) / 2;
        if (hash_primes[m] < min_sz) {
            l = m + 1;
        } else {
            r = m;
        }
    }
    return hash_primes[l];
}

// Returns NULL only for size 0; a failed allocation stops at the assertion, so callers asking for
// more than 0 bytes need no check of their own.
static void * ggml_malloc(size_t size) {
    if (size == 0) {
        ggml_message(GGML_MSG_STDOUT, "WARNING: Behavior may be unexpected when allocating 0 bytes for %s!\n",
                     __func__);
        return NULL;
    }
    void * result = malloc(size);
    if (result == NULL) {
        ggml_message(GGML_MSG_STDOUT, "%s: failed to allocate %6.2f MB\n", __func__, size / (1024.0 * 1024.0));
        GGML_ASSERT(false);
    }
    return result;
}

struct ggml_hash_set ggml_hash_set_new(size_t size) {
    const size_t n = ggml_hash_size(size);
    size_t nbytes;
    if (__builtin_mul_overflow(n, sizeof(struct ggml_tensor *), &nbytes)) {
        nbytes = SIZE_MAX; // no allocation can succeed; ggml_malloc reports it
    }
    struct ggml_hash_set result;
    result.size = n;
    result.keys = (struct ggml_tensor **) ggml_malloc(nbytes);
    // NULL marks a free slot, so the keys must be cleared before the first lookup.
    memset(result.keys, 0, nbytes);
    return result;
}

// Linear probing: starts at the address modulo the size and moves on one slot at a time, wrapping
// at the end, until it meets key or a free slot. Stopping at the first free slot is right only
// because keys are never removed singly; a hole in a probe path would hide the keys stored behind
// it.
size_t ggml_hash_find(const struct ggml_hash_set hash_set, struct ggml_tensor * key) {
    if (hash_set.size == 0) {
        return GGML_HASHTABLE_FULL; // a graph view has no set
    }
    const size_t h = (size_t) (uintptr_t) key % hash_set.size;
    size_t i = h;
    do {
        if (hash_set.keys[i] == NULL || hash_set.keys[i] == key) {
            return i;
        }
        i = (i + 1) % hash_set.size;
    } while (i != h);
    return GGML_HASHTABLE_FULL;
}

bool ggml_hash_contains(const struct ggml_hash_set hash_set, struct ggml_tensor * key) {
    const size_t i = ggml_hash_find(hash_set, key);
    // The test for GGML_HASHTABLE_FULL must come first, since that value is no index into keys. A
    // free slot also counts as absent, hence the comparison.
    return i != GGML_HASHTABLE_FULL && hash_set.keys[i] == key;
}

// The set is passed by value, but keys points to shared slots, so the caller sees the new entry. A
// full table fails the assertion only if key is absent; a key that is present is still found.
size_t ggml_hash_insert(struct ggml_hash_set hash_set, struct ggml_tensor * key) {
    const size_t i = ggml_hash_find(hash_set, key);
    GGML_ASSERT(i != GGML_HASHTABLE_FULL);
    if (hash_set.keys[i] == key) {
        return GGML_HASHTABLE_ALREADY_EXISTS;
    }
    GGML_ASSERT(hash_set.keys[i] == NULL);
    hash_set.keys[i] = key;
    return i;
}

size_t ggml_hash_find_or_insert(struct ggml_hash_set hash_set, struct ggml_tensor * key) {
    const size_t i = ggml_hash_find(hash_set, key);
    GGML_ASSERT(i != GGML_HASHTABLE_FULL);
    // Storing a key that is already there rewrites the same pointer, so no separate case is
    // needed.
    hash_set.keys[i] = key;
    return i;
}

// Has to agree with the layout that ggml_new_graph_custom carves out. With 8-byte pointers and
// size = 2048, nodes and leafs take 32768 bytes and the 4099 hash slots 32792; grads add 16384.
size_t ggml_graph_nbytes(size_t size, bool grads) {
    // at most INT32_MAX entries, so none of this can overflow 64 bits
    GGML_ASSERT(size <= INT32_MAX);
    // Twice size, because nodes and leafs may hold up to size entries each and all of them share
    // one set.
    const size_t hash_size = ggml_hash_size(size * 2);
    size_t nbytes = sizeof(struct ggml_cgraph);
    nbytes += size * sizeof(struct ggml_tensor *) * 2; // nodes, leafs
    nbytes += hash_size * sizeof(struct ggml_tensor *);
    if (grads) {
        nbytes += size * sizeof(struct ggml_tensor *);
    }
    return nbytes;
}

// Places every source before the tensor itself; each tensor is examined once.
static void visit_parents(struct ggml_cgraph * cgraph, struct ggml_tensor * node) {
    // The tensor is marked before its sources are visited, so one reached along several paths is
    // placed once. The recursion goes as deep as the longest chain of unvisited sources.
    if (ggml_hash_insert(cgraph->visited_hash_table, node) == GGML_HASHTABLE_ALREADY_EXISTS) {
        return;
    }

    for (int i = 0; i < GGML_MAX_SRC; ++i) {
        // Right to left starts with the last slot, GGML_MAX_SRC - 1. This changes the order among
        // independent sources only; each source still precedes its consumer.
        const int k = cgraph->order == GGML_CGRAPH_EVAL_ORDER_RIGHT_TO_LEFT ? GGML_MAX_SRC - 1 - i : i;
        if (node->src[k] != NULL) {
            visit_parents(cgraph, node->src[k]);
        }
    }

    if (node->op == GGML_OP_NONE && node->grad == NULL) {
        // an input or constant; a trainable parameter (with a gradient) is a node
        GGML_ASSERT(cgraph->n_leafs < cgraph->size);
        // Only an empty name is filled in, using the index that the tensor is about to get. A
        // tensor placed in a second graph keeps the name from the first.
        if (node->name[0] == '\0') {
            ggml_format_name(node, "leaf_%d", cgraph->n_leafs);
        }
        cgraph->leafs[cgraph->n_leafs] = node;
        cgraph->n_leafs++;
    } else {
        GGML_ASSERT(cgraph->n_nodes < cgraph->size);
        if (node->name[0] == '\0') {
            ggml_format_name(node, "node_%d", cgraph->n_nodes);
        }
        cgraph->nodes[cgraph->n_nodes] = node;
        if (cgraph->grads != NULL) {
            // Records the gradient pointer as it is now; a gradient attached to the tensor later
            // does not show up in grads.
            cgraph->grads[cgraph->n_nodes] = node->grad;
        }
        cgraph->n_nodes++;
    }
}

} // namespace GGML_NS

using namespace GGML_NS;

extern "C" {

size_t ggml_graph_overhead_custom(size_t size, bool grads) {
    // Adds the object header to the payload, rounded up to the alignment, for callers that size a
    // context's memory in advance.
    return GGML_OBJECT_SIZE + GGML_PAD(ggml_graph_nbytes(size, grads), GGML_MEM_ALIGN);
}

size_t ggml_graph_overhead(void) {
    return ggml_graph_overhead_custom(GGML_DEFAULT_GRAPH_SIZE, false);
}

// The record and its arrays form one block in the context's buffer: record, nodes, leafs, hash
// keys, then grads. grads comes last so that leaving it out moves nothing else. The graph lives as
// long as that buffer.
struct ggml_cgraph * ggml_new_graph_custom(struct ggml_context * ctx, size_t size, bool grads) {
    const size_t obj_size = ggml_graph_nbytes(size, grads);
    struct ggml_object * obj = ggml_new_object(ctx, GGML_OBJECT_TYPE_GRAPH, obj_size);
    if (obj == NULL) {
        return NULL;
    }
    struct ggml_cgraph * cgraph = (struct ggml_cgraph *) ((char *) ctx->mem_buffer + obj->offs);

    const size_t hash_size = ggml_hash_size(size * 2);

    struct ggml_tensor ** data_start = (struct ggml_tensor **) (cgraph + 1);
    struct ggml_tensor ** nodes_ptr  = data_start;
    struct ggml_tensor ** leafs_ptr  = nodes_ptr + size;
    struct ggml_tensor ** hash_keys  = leafs_ptr + size;
    struct ggml_tensor ** grads_ptr  = grads ? hash_keys + hash_size : NULL;

    // Only the keys are cleared, as lookups rely on NULL for free slots. The other arrays stay
    // unset, and entries count only below n_nodes or n_leafs.
    memset(hash_keys, 0, hash_size * sizeof(struct ggml_tensor *));

    *cgraph = (struct ggml_cgraph) {
        /*.size               =*/ (int) size,
        /*.n_nodes            =*/ 0,
        /*.n_leafs            =*/ 0,
        /*.nodes              =*/ nodes_ptr,
        /*.grads              =*/ grads_ptr,
        /*.leafs              =*/ leafs_ptr,
        /*.visited_hash_table =*/ { hash_size, hash_keys },
        /*.order              =*/ GGML_CGRAPH_EVAL_ORDER_LEFT_TO_RIGHT,
        /*.perf_runs          =*/ 0,
        /*.perf_cycles        =*/ 0,
        /*.perf_time_us       =*/ 0,
    };

    return cgraph;
}

struct ggml_cgraph * ggml_new_graph(struct ggml_context * ctx) {
    return ggml_new_graph_custom(ctx, GGML_DEFAULT_GRAPH_SIZE, false);
}

// Returns a record that borrows the arrays of cgraph, which must outlive it. For i0 = 2 and i1 = 5
// it has 3 nodes, the first being the source's nodes[2]; equal bounds give an empty view. With
// size 0 and no hash set it cannot be expanded: the first insertion fails its assertion.
struct ggml_cgraph ggml_graph_view(struct ggml_cgraph * cgraph, int i0, int i1) {
    // a range outside the source would hand the executor foreign memory
    GGML_ASSERT(0 <= i0 && i0 <= i1 && i1 <= cgraph->n_nodes);

    struct ggml_cgraph cgraph_slice = {
        /*.size               =*/ 0,
        /*.n_nodes            =*/ i1 - i0,
        /*.n_leafs            =*/ 0,
        /*.nodes              =*/ cgraph->nodes + i0,
        /*.grads              =*/ cgraph->grads ? cgraph->grads + i0 : NULL,
        /*.leafs              =*/ NULL,
        /*.visited_hash_table =*/ { 0, NULL },
        /*.order              =*/ cgraph->order,
        /*.perf_runs          =*/ 0,
        /*.perf_cycles        =*/ 0,
        /*.perf_time_us       =*/ 0,
    };

    return cgraph_slice;
}

// Copies pointers, so both graphs share the same tensors. The capacity checks come before any
// write to dst.
void ggml_graph_cpy(struct ggml_cgraph * src, struct ggml_cgraph * dst) {
    GGML_ASSERT(dst->size >= src->n_leafs);
    GGML_ASSERT(dst->size >= src->n_nodes);
    GGML_ASSERT(dst->visited_hash_table.size >= src->visited_hash_table.size);

    dst->n_leafs = src->n_leafs;
    dst->n_nodes = src->n_nodes;
    dst->order   = src->order;

    for (int i = 0; i < src->n_leafs; ++i) {
        dst->leafs[i] = src->leafs[i];
    }

    for (int i = 0; i < src->n_nodes; ++i) {
        dst->nodes[i] = src->nodes[i];
    }

    if (src->grads != NULL) {
        GGML_ASSERT(dst->grads != NULL);
        for (int i = 0; i < src->n_nodes; ++i) {
            dst->grads[i] = src->grads[i];
        }
    }

    // Keys are inserted anew because a slot depends on the table size: address 1000 starts at slot
    // 0 of 5 but at slot 10 of 11. A view as src has no slots, so nothing is inserted.
    for (size_t i = 0; i < src->visited_hash_table.size; ++i) {
        if (src->visited_hash_table.keys[i] != NULL) {
            ggml_hash_insert(dst->visited_hash_table, src->visited_hash_table.keys[i]);
        }
    }
}

struct ggml_cgraph * ggml_graph_dup(struct ggml_context * ctx, struct ggml_cgraph * cgraph) {
    // Takes over the capacity and not just the current counts, so the copy can grow as far as the
    // original. A view has capacity 0, so duplicating one that has nodes stops at the check in
    // ggml_graph_cpy.
    struct ggml_cgraph * result = ggml_new_graph_custom(ctx, cgraph->size, cgraph->grads != NULL);
    if (result == NULL) {
        return NULL; // the pool is full; ggml_new_object has said so
    }
    ggml_graph_cpy(cgraph, result);
    return result;
}

// Zeroes the gradient tensors' values and leaves the graph's structure as it is. It needs a graph
// created with grads; nodes without a gradient are skipped.
void ggml_graph_reset(struct ggml_cgraph * cgraph) {
    GGML_ASSERT(cgraph->grads != NULL);

    for (int i = 0; i < cgraph->n_nodes; i++) {
        struct ggml_tensor * grad = cgraph->grads[i];
        if (grad != NULL) {
            ggml_set_zero(grad);
        }
    }
}

// Old pointers remain in nodes and leafs but lie beyond the counts. The set must be emptied as
// well, or visit_parents would take earlier tensors for visited and leave them out of the next
// build.
void ggml_graph_clear(struct ggml_cgraph * cgraph) {
    cgraph->n_leafs = 0;
    cgraph->n_nodes = 0;
    for (size_t i = 0; i < cgraph->visited_hash_table.size; ++i) {
        cgraph->visited_hash_table.keys[i] = NULL;
    }
}

// Appends to what the graph already holds, so several results can be added one after another and
// shared sources are not repeated.
void ggml_build_forward_expand(struct ggml_cgraph * cgraph, struct ggml_tensor * tensor) {
    const int n0 = cgraph->n_nodes;

    visit_parents(cgraph, tensor);

    const int n_new = cgraph->n_nodes - n0;
    // No nodes are added if tensor was visited before or is a leaf without sources; the last node
    // then need not be tensor.
    if (n_new > 0) {
        // the expanded tensor is the last one placed
        GGML_ASSERT(cgraph->nodes[cgraph->n_nodes - 1] == tensor);
    }
}

// Names need not be unique: leafs are searched before nodes, and the first match is returned. In a
// view only nodes can be found, as it has no leafs.
struct ggml_tensor * ggml_graph_get_tensor(struct ggml_cgraph * cgraph, const char * name) {
    for (int i = 0; i < cgraph->n_leafs; i++) {
        struct ggml_tensor * leaf = cgraph->leafs[i];
        if (strcmp(leaf->name, name) == 0) {
            return leaf;
        }
    }

    for (int i = 0; i < cgraph->n_nodes; i++) {
        struct ggml_tensor * node = cgraph->nodes[i];
        if (strcmp(node->name, name) == 0) {
            return node;
        }
    }

    return NULL;
}

} // extern "C"
