// Checking one backend against another: cloning an allocated graph with its
// data onto a backend, and running a graph and its clone node by node.

#include "ggml-backend-impl.h"
#include "ggml-graph.h"
#include "ggml-impl.h"

#include <stdio.h>
#include <stdlib.h>

namespace GGML_NS {

// Clones a graph in two walks over its nodes and lets both versions run in step. The first walk
// duplicates each reachable tensor once, metadata only; a buffer is then allocated on the target
// backend, and the second walk copies data or attaches views. Both walks share this state, where a
// source tensor's hash slot indexes its clone and its initialised flag. Views get a context of
// their own, so that the allocation pass over ctx_allocated covers only tensors that own data.
struct graph_copy_state {
    struct ggml_hash_set hash_set;
    struct ggml_tensor ** node_copies; // clone of each tensor, by hash slot
    bool * node_init;                  // clone's data initialised, by hash slot
    struct ggml_context * ctx_allocated;
    struct ggml_context * ctx_unallocated;
};

static struct ggml_tensor * graph_copy_dup_tensor(graph_copy_state * st, struct ggml_tensor * src) {
    GGML_ASSERT(src != NULL);
    GGML_ASSERT(src->data && "graph must be allocated");

    const size_t id = ggml_hash_insert(st->hash_set, src);
    // The slot is claimed before the sources are followed, and later inserts do not move it, so id
    // stays valid across the recursion. A tensor used by two nodes is cloned once.
    if (id == GGML_HASHTABLE_ALREADY_EXISTS) {
        return st->node_copies[ggml_hash_find(st->hash_set, src)];
    }

    struct ggml_tensor * dst = ggml_dup_tensor(src->view_src ? st->ctx_unallocated : st->ctx_allocated, src);
    GGML_ASSERT(dst != NULL);
    for (int i = 0; i < GGML_MAX_DIMS; i++) {
        // A fresh duplicate is laid out contiguously. A transposed 4x3 F32 source steps 16 and 4
        // bytes in its first two dimensions where the duplicate would step 4 and 12, so the
        // source's layout is taken over.
        dst->nb[i] = src->nb[i];
    }
    if (src->view_src != NULL) {
        dst->view_src  = graph_copy_dup_tensor(st, src->view_src);
        dst->view_offs = src->view_offs;
    }
    dst->op = src->op;
    memcpy(dst->op_params, src->op_params, sizeof(dst->op_params));
    ggml_set_name(dst, src->name);

    for (int i = 0; i < GGML_MAX_SRC; i++) {
        if (src->src[i] != NULL) {
            dst->src[i] = graph_copy_dup_tensor(st, src->src[i]);
        }
    }

    st->node_copies[id] = dst;
    return dst;
}

static void graph_copy_init_tensor(graph_copy_state * st, struct ggml_tensor * src) {
    const size_t id = ggml_hash_find(st->hash_set, src);
    if (st->node_init[id]) {
        return;
    }
    st->node_init[id] = true;

    struct ggml_tensor * dst = st->node_copies[id];
    if (dst->view_src != NULL) {
        // The view's base must be set up first, since the view's address is derived from it; the
        // view needs no copy because its data lies inside the base.
        graph_copy_init_tensor(st, src->view_src);
        ggml_backend_view_init(dst->view_src->buffer, dst);
    } else {
        ggml_backend_tensor_copy(src, dst);
    }

    for (int i = 0; i < GGML_MAX_SRC; i++) {
        if (src->src[i] != NULL) {
            graph_copy_init_tensor(st, src->src[i]);
        }
    }
}

static void graph_copy_release(graph_copy_state * st) {
    free(st->hash_set.keys);
    free(st->node_copies);
    free(st->node_init);
}

static bool ggml_is_view_op(enum ggml_op op) {
    return op == GGML_OP_VIEW || op == GGML_OP_RESHAPE || op == GGML_OP_PERMUTE || op == GGML_OP_TRANSPOSE;
}

} // namespace GGML_NS

using namespace GGML_NS;

extern "C" {

struct ggml_backend_graph_copy_result ggml_backend_graph_copy(ggml_backend_t backend, struct ggml_cgraph * graph) {
    const struct ggml_backend_graph_copy_result failed = { NULL, NULL, NULL, NULL };

    graph_copy_state st;
    st.hash_set    = ggml_hash_set_new(graph->visited_hash_table.size);
    st.node_copies = (struct ggml_tensor **) calloc(st.hash_set.size, sizeof(struct ggml_tensor *));
    st.node_init   = (bool *) calloc(st.hash_set.size, sizeof(bool));
    GGML_ASSERT(st.node_copies != NULL && st.node_init != NULL);

    // Room for one tensor per hash slot, the most the walk can create, plus the graph. Both
    // contexts get the full size because the share of views is not yet known.
    struct ggml_init_params params = {
        /* .mem_size   = */ ggml_tensor_overhead() * st.hash_set.size + ggml_graph_overhead_custom(graph->size, false),
        /* .mem_buffer = */ NULL,
        /* .no_alloc   = */ true,
    };
    st.ctx_allocated   = ggml_init(params);
    st.ctx_unallocated = ggml_init(params);
    if (st.ctx_allocated == NULL || st.ctx_unallocated == NULL) {
        ggml_message(GGML_MSG_STDERR, "failed to allocate context for graph copy\n");
        graph_copy_release(&st);
        ggml_free(st.ctx_allocated);
        ggml_free(st.ctx_unallocated);
        return failed;
    }

    for (int i = 0; i < graph->n_nodes; i++) {
        graph_copy_dup_tensor(&st, graph->nodes[i]);
    }

    // Must follow the whole first walk, so that no clone is missed, and precede the second, which
    // writes into this memory.
    ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(st.ctx_allocated, backend);
    if (buffer == NULL) {
        ggml_message(GGML_MSG_STDERR, "failed to allocate buffer for graph copy\n");
        graph_copy_release(&st);
        ggml_free(st.ctx_allocated);
        ggml_free(st.ctx_unallocated);
        return failed;
    }

    for (int i = 0; i < graph->n_nodes; i++) {
        graph_copy_init_tensor(&st, graph->nodes[i]);
    }

    struct ggml_cgraph * graph_copy = ggml_new_graph_custom(st.ctx_allocated, graph->size, false);
    GGML_ASSERT(graph_copy != NULL);
    for (int i = 0; i < graph->n_nodes; i++) {
        // Node order is kept, so index i names the same operation in both graphs; the comparison
        // relies on this.
        graph_copy->nodes[i] = st.node_copies[ggml_hash_find(st.hash_set, graph->nodes[i])];
    }
    graph_copy->n_nodes = graph->n_nodes;

    graph_copy_release(&st);

    const struct ggml_backend_graph_copy_result result = { buffer, st.ctx_allocated, st.ctx_unallocated, graph_copy };
    return result;
}

// The graph itself lives in ctx_allocated, so copy.graph is invalid after this call.
void ggml_backend_graph_copy_free(struct ggml_backend_graph_copy_result copy) {
    ggml_backend_buffer_free(copy.buffer);
    ggml_free(copy.ctx_allocated);
    ggml_free(copy.ctx_unallocated);
}

// False means that the clone could not be made; a stop requested by the callback still returns
// true.
bool ggml_backend_compare_graph_backend(ggml_backend_t backend1, ggml_backend_t backend2, struct ggml_cgraph * graph,
                                        ggml_backend_eval_callback callback, void * user_data) {
    struct ggml_backend_graph_copy_result copy = ggml_backend_graph_copy(backend2, graph);
    if (copy.buffer == NULL) {
        return false;
    }

    struct ggml_cgraph * g1 = graph;
    struct ggml_cgraph * g2 = copy.graph;

    GGML_ASSERT(g1->n_nodes == g2->n_nodes);

    for (int i = 0; i < g1->n_nodes; i++) {
        struct ggml_tensor * t1 = g1->nodes[i];
        struct ggml_tensor * t2 = g2->nodes[i];

        GGML_ASSERT(t1->op == t2->op);

        // One-node views keep the sides in step. Each side reads its own earlier results, so a
        // deviation in one node can carry on into later ones.
        struct ggml_cgraph g1v = ggml_graph_view(g1, i, i + 1);
        struct ggml_cgraph g2v = ggml_graph_view(g2, i, i + 1);

        ggml_backend_graph_compute(backend1, &g1v);
        ggml_backend_graph_compute(backend2, &g2v);

        // These nodes only reinterpret another tensor's memory and compute no new values to
        // compare.
        if (ggml_is_view_op(t1->op)) {
            continue;
        }

        if (!callback(i, t1, t2, user_data)) {
            break;
        }
    }

    ggml_backend_graph_copy_free(copy);

    return true;
}

} // extern "C"
