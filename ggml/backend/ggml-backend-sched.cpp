// The multi-backend scheduler: assigns every node of a graph to a backend,
// cuts the nodes into splits that each run on one backend, copies the
// tensors a split reads from other backends, plans all memory with one graph
// allocator and runs the splits in order.

#include "ggml-backend-impl.h"
#include "ggml-graph.h"
#include "ggml-impl.h"

#include <stdio.h>
#include <stdlib.h>

#define GGML_SCHED_MAX_BACKENDS     16
#define GGML_SCHED_MAX_SPLITS       2048
#define GGML_SCHED_MAX_SPLIT_INPUTS GGML_MAX_SRC
#define GGML_SCHED_MAX_COPIES       4

namespace GGML_NS {

struct ggml_backend_sched_split {
    int backend_id;
    int i_start;
    int i_end;
    struct ggml_tensor * inputs[GGML_SCHED_MAX_SPLIT_INPUTS];
    int n_inputs;
    struct ggml_cgraph graph; // view of the split's node range
};

} // namespace GGML_NS

struct ggml_backend_sched {
    bool is_reset; // reset since the last split of a graph
    bool is_alloc; // the current graph is split and placed

    int n_backends;

    ggml_backend_t backends[GGML_SCHED_MAX_BACKENDS];
    ggml_backend_buffer_type_t bufts[GGML_SCHED_MAX_BACKENDS];
    ggml_gallocr_t galloc;

    // per hash slot: the assigned backend (-1 unassigned) and the copies for
    // every backend and pipeline copy
    struct ggml_hash_set hash_set;
    int * tensor_backend_id;
    struct ggml_tensor ** tensor_copies; // [slot][backend][copy]

    // the slots taken since the last reset, which is all a reset has to
    // clear: a token's graph fills a few hundred of the thousands of slots
    size_t * used_slots;
    size_t n_used_slots;

    // hash slot of every node of the graph being split, found in the first
    // pass and read by the later ones
    size_t * node_slots;

    // backend of every node and leaf of the scheduler's graph
    int * node_backend_ids;
    int * leaf_backend_ids;
    size_t node_ids_capacity;
    size_t leaf_ids_capacity;

    struct ggml_cgraph * graph; // the split graph, for memory planning

    struct GGML_NS::ggml_backend_sched_split * splits;
    int n_splits;
    int splits_capacity;

    int n_copies;
    int cur_copy;
    ggml_backend_event_t events[GGML_SCHED_MAX_BACKENDS][GGML_SCHED_MAX_COPIES];

    struct ggml_tensor * graph_inputs[GGML_SCHED_MAX_SPLIT_INPUTS];
    int n_graph_inputs;

    // copies, dependency views and the scheduler's graph; recreated at every
    // split over context_buffer
    struct ggml_context * ctx;

    ggml_backend_sched_eval_callback callback_eval;
    void * callback_eval_user_data;

    void * context_buffer;
    size_t context_buffer_size;
    size_t max_graph_size; // capacity the pool was sized for
};

namespace GGML_NS {

static bool ggml_is_view_op(enum ggml_op op) {
    return op == GGML_OP_VIEW || op == GGML_OP_RESHAPE || op == GGML_OP_PERMUTE || op == GGML_OP_TRANSPOSE;
}

static size_t hash_id(ggml_backend_sched_t sched, struct ggml_tensor * t) {
    const size_t i = ggml_hash_find(sched->hash_set, t);
    GGML_ASSERT(i != GGML_HASHTABLE_FULL);
    if (sched->hash_set.keys[i] == NULL) {
        sched->hash_set.keys[i] = t;
        sched->used_slots[sched->n_used_slots++] = i;
    }
    return i;
}

static int & tensor_backend_id(ggml_backend_sched_t sched, struct ggml_tensor * t) {
    return sched->tensor_backend_id[hash_id(sched, t)];
}

// The backend of node i of the graph being split, once the first pass has
// found its slot.
static int & node_backend_ref(ggml_backend_sched_t sched, int i) {
    return sched->tensor_backend_id[sched->node_slots[i]];
}

static struct ggml_tensor *& tensor_copy(ggml_backend_sched_t sched, size_t id, int backend_id, int copy_id) {
    return sched->tensor_copies[(id * sched->n_backends + backend_id) * sched->n_copies + copy_id];
}

static struct ggml_tensor *& tensor_copy(ggml_backend_sched_t sched, struct ggml_tensor * t, int backend_id,
                                         int copy_id) {
    return tensor_copy(sched, hash_id(sched, t), backend_id, copy_id);
}

static int ggml_backend_sched_backend_id(ggml_backend_sched_t sched, ggml_backend_t backend) {
    for (int i = 0; i < sched->n_backends; i++) {
        if (sched->backends[i] == backend) {
            return i;
        }
    }
    return -1;
}

static int ggml_backend_sched_backend_from_buffer(ggml_backend_sched_t sched, const struct ggml_tensor * tensor) {
    ggml_backend_buffer_t buffer = tensor->buffer;
    for (int i = 0; i < sched->n_backends; i++) {
        if (ggml_backend_buft_supports_backend(buffer->buft, sched->backends[i])) {
            return i;
        }
    }
    ggml_message(GGML_MSG_STDERR, "%s: error: no backend supports buffer type %s used in tensor %s\n", __func__,
                 ggml_backend_buffer_name(buffer), tensor->name);
    GGML_ASSERT(false);
}

static int ggml_backend_sched_backend_for_tensor(ggml_backend_sched_t sched, struct ggml_tensor * tensor) {
    if (tensor->buffer != NULL) {
        return ggml_backend_sched_backend_from_buffer(sched, tensor);
    }
    if (tensor->view_src != NULL && tensor->view_src->buffer != NULL) {
        return ggml_backend_sched_backend_from_buffer(sched, tensor->view_src);
    }
    if (tensor->flags & GGML_TENSOR_FLAG_INPUT) {
        return sched->n_backends - 1;
    }
    // operations with weights run where the weights are, unless they lie in
    // host memory and another backend asks for the operation
    for (int i = 0; i < GGML_MAX_SRC; i++) {
        const struct ggml_tensor * src = tensor->src[i];
        if (src == NULL || src->buffer == NULL || src->buffer->usage != GGML_BACKEND_BUFFER_USAGE_WEIGHTS) {
            continue;
        }
        const int src_backend_id = ggml_backend_sched_backend_from_buffer(sched, src);
        if (src_backend_id != sched->n_backends - 1 &&
            !ggml_backend_supports_op(sched->backends[src_backend_id], tensor)) {
            return sched->n_backends - 1; // the CPU takes the weight as a copied input
        }
        if (src_backend_id == sched->n_backends - 1) {
            for (int b = 0; b < src_backend_id; b++) {
                if (ggml_backend_supports_op(sched->backends[b], tensor) &&
                    ggml_backend_offload_op(sched->backends[b], tensor)) {
                    return b;
                }
            }
        }
        return src_backend_id;
    }
    return -1;
}

static struct ggml_tensor * ggml_dup_tensor_layout(struct ggml_context * ctx, const struct ggml_tensor * tensor) {
    struct ggml_tensor * dup = ggml_dup_tensor(ctx, tensor);
    GGML_ASSERT(dup != NULL);
    for (int i = 0; i < GGML_MAX_DIMS; i++) {
        dup->nb[i] = tensor->nb[i];
    }
    return dup;
}

// Number of distinct sources of node that would become new inputs of a split
// on backend_id.
static int ggml_backend_sched_new_inputs(ggml_backend_sched_t sched, struct ggml_tensor * node, int backend_id) {
    int n = 0;
    for (int j = 0; j < GGML_MAX_SRC; j++) {
        struct ggml_tensor * src = node->src[j];
        if (src == NULL) {
            continue;
        }
        bool seen = false;
        for (int k = 0; k < j; k++) {
            seen = seen || node->src[k] == src;
        }
        if (seen) {
            continue;
        }
        const size_t id = hash_id(sched, src);
        if (sched->tensor_backend_id[id] != backend_id && tensor_copy(sched, id, backend_id, sched->cur_copy) == NULL) {
            n++;
        }
    }
    return n;
}

// Pass 1, pre-assignment: backends from buffers, inputs and weights
static void ggml_backend_sched_pass_preassign(ggml_backend_sched_t sched, struct ggml_cgraph * graph) {
    for (int i = 0; i < graph->n_leafs; i++) {
        struct ggml_tensor * leaf = graph->leafs[i];
        int & leaf_id = tensor_backend_id(sched, leaf);
        if (leaf_id == -1) {
            leaf_id = ggml_backend_sched_backend_for_tensor(sched, leaf);
        }
    }
    for (int i = 0; i < graph->n_nodes; i++) {
        struct ggml_tensor * node = graph->nodes[i];
        sched->node_slots[i] = hash_id(sched, node);
        int & node_id = node_backend_ref(sched, i);
        if (node_id != -1) {
            continue; // pinned by the caller
        }
        node_id = ggml_backend_sched_backend_for_tensor(sched, node);
        for (int j = 0; j < GGML_MAX_SRC; j++) {
            struct ggml_tensor * src = node->src[j];
            if (src == NULL) {
                continue;
            }
            int & src_id = tensor_backend_id(sched, src);
            if (src_id == -1) {
                src_id = ggml_backend_sched_backend_for_tensor(sched, src);
            }
        }
    }
}

// Pass 2, expansion: spread the assignments to the unassigned nodes; first
// the device backends down and up (the CPU does not spread), then every
// backend down and up to fill the remaining gaps
static void ggml_backend_sched_pass_expand(ggml_backend_sched_t sched, struct ggml_cgraph * graph) {
    const int cpu_backend_id = sched->n_backends - 1;

    for (int sweep = 0; sweep < 4; sweep++) {
        const bool forward  = sweep % 2 == 0;
        const bool skip_cpu = sweep < 2;
        int cur_backend_id = -1;
        for (int k = 0; k < graph->n_nodes; k++) {
            const int i = forward ? k : graph->n_nodes - 1 - k;
            struct ggml_tensor * node = graph->nodes[i];
            if (ggml_is_view_op(node->op)) {
                continue;
            }
            int & node_id = node_backend_ref(sched, i);
            if (node_id != -1) {
                cur_backend_id = skip_cpu && node_id == cpu_backend_id ? -1 : node_id;
            } else if (cur_backend_id == cpu_backend_id || cur_backend_id == -1 ||
                       ggml_backend_supports_op(sched->backends[cur_backend_id], node)) {
                node_id = cur_backend_id;
            } else {
                // a device backend spreads only over nodes it can run; the
                // others are left to the CPU
                cur_backend_id = -1;
            }
        }
    }
}

// Pass 3, sources: views and sources; what no rule placed (a graph without
// weights or pins) runs on the CPU, the fallback of every graph
static void ggml_backend_sched_pass_sources(ggml_backend_sched_t sched, struct ggml_cgraph * graph) {
    const int cpu_backend_id = sched->n_backends - 1;

    for (int i = 0; i < graph->n_nodes; i++) {
        struct ggml_tensor * node = graph->nodes[i];
        int & node_id = node_backend_ref(sched, i);
        if (node_id == -1 && node->view_src != NULL) {
            node_id = tensor_backend_id(sched, node->view_src);
        }
        if (node_id == -1) {
            node_id = cpu_backend_id;
        }
        const int cur_node_id = node_id;
        for (int j = 0; j < GGML_MAX_SRC; j++) {
            struct ggml_tensor * src = node->src[j];
            if (src == NULL) {
                continue;
            }
            int & src_id = tensor_backend_id(sched, src);
            if (src_id == -1) {
                src_id = src->view_src != NULL ? tensor_backend_id(sched, src->view_src) : cur_node_id;
            }
        }
    }
}

// Pass 4, split formation: splits and their input copies
static void ggml_backend_sched_pass_splits(ggml_backend_sched_t sched, struct ggml_cgraph * graph) {
    const int cpu_backend_id = sched->n_backends - 1;

    int i = 0;
    for (; i < graph->n_nodes; i++) {
        if (!ggml_is_view_op(graph->nodes[i]->op)) {
            break;
        }
    }
    int cur_backend_id = i < graph->n_nodes ? node_backend_ref(sched, i) : cpu_backend_id;

    struct ggml_backend_sched_split * split = &sched->splits[0];
    split->backend_id = cur_backend_id;
    split->i_start    = 0;
    split->n_inputs   = 0;
    int i_split = 0;

    for (; i < graph->n_nodes; i++) {
        struct ggml_tensor * node = graph->nodes[i];
        if (ggml_is_view_op(node->op)) {
            continue;
        }

        const int node_backend_id = node_backend_ref(sched, i);
        GGML_ASSERT(node_backend_id != -1); // all nodes should be assigned by now

        bool need_new_split = false;
        if (node_backend_id == cur_backend_id && split->n_inputs > 0) {
            for (int j = 0; j < GGML_MAX_SRC; j++) {
                struct ggml_tensor * src = node->src[j];
                if (src == NULL) {
                    continue;
                }
                // weights of another backend: the split ends here so that
                // the weights are not copied
                if (src->buffer != NULL && src->buffer->usage == GGML_BACKEND_BUFFER_USAGE_WEIGHTS) {
                    const int src_backend_id = tensor_backend_id(sched, src);
                    if (src_backend_id != cur_backend_id && src_backend_id != -1) {
                        need_new_split = true;
                        break;
                    }
                }
            }
            // a node whose new inputs would not fit starts a split of its own
            if (!need_new_split && split->n_inputs + ggml_backend_sched_new_inputs(sched, node, cur_backend_id) >
                                       GGML_SCHED_MAX_SPLIT_INPUTS) {
                need_new_split = true;
            }
        }

        if (node_backend_id != cur_backend_id || need_new_split) {
            split->i_end = i;
            i_split++;
            if (i_split >= sched->splits_capacity) {
                sched->splits_capacity *= 2;
                sched->splits = (struct ggml_backend_sched_split *) realloc(
                    sched->splits, sched->splits_capacity * sizeof(struct ggml_backend_sched_split));
                GGML_ASSERT(sched->splits != NULL);
            }
            GGML_ASSERT(i_split < GGML_SCHED_MAX_SPLITS);
            split = &sched->splits[i_split];
            split->backend_id = node_backend_id;
            split->i_start    = i;
            split->n_inputs   = 0;
            cur_backend_id    = node_backend_id;
        }

        for (int j = 0; j < GGML_MAX_SRC; j++) {
            struct ggml_tensor * src = node->src[j];
            if (src == NULL) {
                continue;
            }
            const size_t id = hash_id(sched, src);
            const int src_backend_id = sched->tensor_backend_id[id];
            GGML_ASSERT(src_backend_id != -1);

            // graph inputs get a copy per pipeline slot on their own backend
            if ((src->flags & GGML_TENSOR_FLAG_INPUT) && sched->n_copies > 1 &&
                tensor_copy(sched, id, src_backend_id, sched->cur_copy) == NULL) {
                ggml_backend_t backend = sched->backends[src_backend_id];
                for (int c = 0; c < sched->n_copies; c++) {
                    struct ggml_tensor * tensor_copy_c;
                    if (c == sched->cur_copy) {
                        tensor_copy_c = src;
                    } else {
                        tensor_copy_c = ggml_dup_tensor_layout(sched->ctx, src);
                        ggml_format_name(tensor_copy_c, "%s#%s#%d", ggml_backend_name(backend), src->name, c);
                    }
                    ggml_set_input(tensor_copy_c);
                    ggml_set_output(tensor_copy_c); // never reused within the graph
                    tensor_copy(sched, id, src_backend_id, c) = tensor_copy_c;
                }
                GGML_ASSERT(sched->n_graph_inputs < GGML_SCHED_MAX_SPLIT_INPUTS);
                sched->graph_inputs[sched->n_graph_inputs++] = src;
            }

            if (src_backend_id != cur_backend_id) {
                if (tensor_copy(sched, id, cur_backend_id, sched->cur_copy) == NULL) {
                    ggml_backend_t backend = sched->backends[cur_backend_id];
                    for (int c = 0; c < sched->n_copies; c++) {
                        struct ggml_tensor * tensor_copy_c = ggml_dup_tensor_layout(sched->ctx, src);
                        ggml_format_name(tensor_copy_c, "%s#%s#%d", ggml_backend_name(backend), src->name, c);
                        if (sched->n_copies > 1) {
                            ggml_set_input(tensor_copy_c);
                            ggml_set_output(tensor_copy_c);
                        }
                        tensor_copy(sched, id, cur_backend_id, c) = tensor_copy_c;
                    }
                    const int n_inputs = split->n_inputs++;
                    GGML_ASSERT(n_inputs < GGML_SCHED_MAX_SPLIT_INPUTS);
                    split->inputs[n_inputs] = src;
                }
                node->src[j] = tensor_copy(sched, id, cur_backend_id, sched->cur_copy);
            }
        }
    }
    split->i_end    = graph->n_nodes;
    sched->n_splits = i_split + 1;
}

// The scheduler's graph: for each split a dependency view and the copy of
// every input, then the split's nodes; with pipeline copies every copy is
// a leaf planned before everything else
static void ggml_backend_sched_build_graph(ggml_backend_sched_t sched, struct ggml_cgraph * graph) {
    int n_inputs_total = 0;
    for (int i = 0; i < sched->n_splits; i++) {
        n_inputs_total += sched->splits[i].n_inputs;
    }
    const size_t n_nodes_needed = (size_t) graph->n_nodes + 2 * (size_t) n_inputs_total;
    size_t n_leafs_needed = (size_t) graph->n_leafs;
    if (sched->n_copies > 1) {
        n_leafs_needed += (size_t) sched->n_copies * (sched->n_graph_inputs + n_inputs_total);
    }
    const size_t graph_size = n_nodes_needed > n_leafs_needed ? n_nodes_needed : n_leafs_needed;
    GGML_ASSERT(graph_size <= sched->max_graph_size);
    GGML_ASSERT(n_nodes_needed <= sched->node_ids_capacity && n_leafs_needed <= sched->leaf_ids_capacity);

    struct ggml_cgraph * graph_copy = ggml_new_graph_custom(sched->ctx, graph_size, false);
    GGML_ASSERT(graph_copy != NULL);

    for (int i = 0; i < sched->n_splits; i++) {
        struct ggml_backend_sched_split * split = &sched->splits[i];
        split->graph = ggml_graph_view(graph, split->i_start, split->i_end);

        for (int j = 0; j < split->n_inputs; j++) {
            struct ggml_tensor * input     = split->inputs[j];
            struct ggml_tensor * input_cpy = tensor_copy(sched, input, split->backend_id, sched->cur_copy);

            // the allocator sees the input used here, and the copy placed at the split's start
            struct ggml_tensor * input_dep = ggml_view_tensor(sched->ctx, input);
            GGML_ASSERT(input_dep != NULL);
            input_dep->src[0] = input;
            sched->node_backend_ids[graph_copy->n_nodes] = tensor_backend_id(sched, input);
            graph_copy->nodes[graph_copy->n_nodes++] = input_dep;

            sched->node_backend_ids[graph_copy->n_nodes] = split->backend_id;
            graph_copy->nodes[graph_copy->n_nodes++] = input_cpy;
        }

        for (int j = split->i_start; j < split->i_end; j++) {
            sched->node_backend_ids[graph_copy->n_nodes] = node_backend_ref(sched, j);
            graph_copy->nodes[graph_copy->n_nodes++] = graph->nodes[j];
        }
    }

    if (sched->n_copies > 1) {
        for (int i = 0; i < sched->n_graph_inputs; i++) {
            struct ggml_tensor * input = sched->graph_inputs[i];
            const int backend_id = tensor_backend_id(sched, input);
            for (int c = 0; c < sched->n_copies; c++) {
                sched->leaf_backend_ids[graph_copy->n_leafs] = backend_id;
                graph_copy->leafs[graph_copy->n_leafs++] = tensor_copy(sched, input, backend_id, c);
            }
        }
        for (int i = 0; i < sched->n_splits; i++) {
            struct ggml_backend_sched_split * split = &sched->splits[i];
            for (int j = 0; j < split->n_inputs; j++) {
                struct ggml_tensor * input = split->inputs[j];
                for (int c = 0; c < sched->n_copies; c++) {
                    sched->leaf_backend_ids[graph_copy->n_leafs] = split->backend_id;
                    graph_copy->leafs[graph_copy->n_leafs++] = tensor_copy(sched, input, split->backend_id, c);
                }
            }
        }
    }

    for (int i = 0; i < graph->n_leafs; i++) {
        struct ggml_tensor * leaf = graph->leafs[i];
        sched->leaf_backend_ids[graph_copy->n_leafs] = tensor_backend_id(sched, leaf);
        graph_copy->leafs[graph_copy->n_leafs++] = leaf;
    }

    sched->graph = graph_copy;
}

// False when no tensor context can be had for the split graph (every one of
// the process's context slots taken).
static bool ggml_backend_sched_split_graph(ggml_backend_sched_t sched, struct ggml_cgraph * graph) {
    sched->is_reset       = false;
    sched->n_splits       = 0;
    sched->n_graph_inputs = 0;

    struct ggml_init_params params = {
        /* .mem_size   = */ sched->context_buffer_size,
        /* .mem_buffer = */ sched->context_buffer,
        /* .no_alloc   = */ true,
    };
    ggml_free(sched->ctx);
    sched->ctx = ggml_init(params);
    if (sched->ctx == NULL) {
        ggml_message(GGML_MSG_STDERR, "%s: failed to initialize context\n", __func__);
        return false;
    }

    ggml_backend_sched_pass_preassign(sched, graph);
    ggml_backend_sched_pass_expand(sched, graph);
    ggml_backend_sched_pass_sources(sched, graph);
    ggml_backend_sched_pass_splits(sched, graph);
    ggml_backend_sched_build_graph(sched, graph);
    return true;
}

static bool ggml_backend_sched_alloc_splits(ggml_backend_sched_t sched) {
    if (!ggml_gallocr_alloc_graph(sched->galloc, sched->graph)) {
        // the plan no longer fits: buffers may move, so wait for the backends
        ggml_backend_sched_synchronize(sched);
        if (!ggml_gallocr_reserve_n(sched->galloc, sched->graph, sched->node_backend_ids, sched->leaf_backend_ids) ||
            !ggml_gallocr_alloc_graph(sched->galloc, sched->graph)) {
            ggml_message(GGML_MSG_STDERR, "%s: failed to allocate graph\n", __func__);
            return false;
        }
    }
    return true;
}

static enum ggml_status ggml_backend_sched_compute_splits(ggml_backend_sched_t sched) {
    for (int i = 0; i < sched->n_splits; i++) {
        struct ggml_backend_sched_split * split = &sched->splits[i];
        const int split_backend_id = split->backend_id;
        ggml_backend_t split_backend = sched->backends[split_backend_id];
        ggml_backend_event_t event = sched->events[split_backend_id][sched->cur_copy];

        for (int j = 0; j < split->n_inputs; j++) {
            struct ggml_tensor * input     = split->inputs[j];
            ggml_backend_t input_backend   = ggml_backend_sched_get_tensor_backend(sched, input);
            struct ggml_tensor * input_cpy = tensor_copy(sched, input, split_backend_id, sched->cur_copy);

            if (input->flags & GGML_TENSOR_FLAG_INPUT) {
                // copied now, so the caller may overwrite its data once the call returns
                if (event != NULL) {
                    ggml_backend_event_synchronize(event);
                } else {
                    ggml_backend_synchronize(split_backend);
                }
                ggml_backend_tensor_copy(input, input_cpy);
            } else {
                // the copy must wait until the evaluation that used the same copy is done
                if (event != NULL) {
                    ggml_backend_event_wait(split_backend, event);
                } else {
                    ggml_backend_synchronize(split_backend);
                }
                ggml_backend_tensor_copy_async(input_backend, split_backend, input, input_cpy);
            }
        }

        if (sched->callback_eval == NULL) {
            const enum ggml_status ec = ggml_backend_graph_compute_async(split_backend, &split->graph);
            if (ec != GGML_STATUS_SUCCESS) {
                return ec;
            }
        } else {
            // run up to each node the callback wants to see
            for (int j0 = 0; j0 < split->graph.n_nodes; j0++) {
                struct ggml_tensor * t = split->graph.nodes[j0];
                bool need = sched->callback_eval(t, true, sched->callback_eval_user_data);

                int j1 = j0;
                while (!need && j1 < split->graph.n_nodes - 1) {
                    t = split->graph.nodes[++j1];
                    need = sched->callback_eval(t, true, sched->callback_eval_user_data);
                }

                struct ggml_cgraph gv = ggml_graph_view(&split->graph, j0, j1 + 1);
                const enum ggml_status ec = ggml_backend_graph_compute_async(split_backend, &gv);
                if (ec != GGML_STATUS_SUCCESS) {
                    return ec;
                }
                ggml_backend_synchronize(split_backend);

                if (need && !sched->callback_eval(t, false, sched->callback_eval_user_data)) {
                    break;
                }
                j0 = j1;
            }
        }

        if (split->n_inputs > 0 && event != NULL) {
            ggml_backend_event_record(event);
        }
    }

    sched->cur_copy = (sched->cur_copy + 1) % sched->n_copies;
    return GGML_STATUS_SUCCESS;
}

static int ggml_backend_sched_backend_index(ggml_backend_sched_t sched, ggml_backend_t backend) {
    const int backend_index = ggml_backend_sched_backend_id(sched, backend);
    GGML_ASSERT(backend_index >= 0 && backend_index < sched->n_backends);
    return backend_index;
}

} // namespace GGML_NS

using namespace GGML_NS;

extern "C" {

ggml_backend_sched_t ggml_backend_sched_new(ggml_backend_t * backends, ggml_backend_buffer_type_t * bufts,
                                            int n_backends, size_t graph_size, bool parallel) {
    GGML_ASSERT(n_backends > 0);
    GGML_ASSERT(n_backends <= GGML_SCHED_MAX_BACKENDS);
    GGML_ASSERT(ggml_backend_is_cpu(backends[n_backends - 1])); // the CPU runs whatever no other backend takes

    auto * sched = (ggml_backend_sched_t) calloc(1, sizeof(struct ggml_backend_sched));
    GGML_ASSERT(sched != NULL);

    sched->n_backends = n_backends;
    sched->n_copies   = parallel ? GGML_SCHED_MAX_COPIES : 1;

    // the set holds the graph's nodes and its leafs
    sched->hash_set          = ggml_hash_set_new(2 * graph_size);
    sched->tensor_backend_id = (int *) calloc(sched->hash_set.size, sizeof(int));
    sched->tensor_copies     = (struct ggml_tensor **) calloc(
        sched->hash_set.size * n_backends * sched->n_copies, sizeof(struct ggml_tensor *));
    sched->used_slots        = (size_t *) malloc(sched->hash_set.size * sizeof(size_t));
    sched->node_slots        = (size_t *) malloc(sched->hash_set.size * sizeof(size_t));
    GGML_ASSERT(sched->tensor_backend_id != NULL && sched->tensor_copies != NULL && sched->used_slots != NULL &&
                sched->node_slots != NULL);
    for (size_t i = 0; i < sched->hash_set.size; i++) {
        sched->tensor_backend_id[i] = -1;
    }
    sched->n_used_slots = 0;

    // at most 10 inputs per split, each with a dependency view and a copy in
    // the nodes; with pipeline copies also every copy of every input as a leaf
    // (every graph that passes the hash set's size check fits)
    const size_t max_inputs = (size_t) GGML_SCHED_MAX_SPLITS * GGML_SCHED_MAX_SPLIT_INPUTS;
    sched->node_ids_capacity = sched->hash_set.size + 2 * max_inputs;
    sched->leaf_ids_capacity = sched->hash_set.size;
    if (sched->n_copies > 1) {
        sched->leaf_ids_capacity += sched->n_copies * (max_inputs + GGML_SCHED_MAX_SPLIT_INPUTS);
    }
    sched->node_backend_ids = (int *) calloc(sched->node_ids_capacity, sizeof(int));
    sched->leaf_backend_ids = (int *) calloc(sched->leaf_ids_capacity, sizeof(int));
    GGML_ASSERT(sched->node_backend_ids != NULL && sched->leaf_backend_ids != NULL);

    sched->splits_capacity = 16;
    sched->splits = (struct ggml_backend_sched_split *) calloc(sched->splits_capacity,
                                                               sizeof(struct ggml_backend_sched_split));
    GGML_ASSERT(sched->splits != NULL);

    // the pool holds every copy and dependency view, each with its object
    // header, and the graph with its arrays
    sched->max_graph_size = sched->node_ids_capacity > sched->leaf_ids_capacity ? sched->node_ids_capacity
                                                                                : sched->leaf_ids_capacity;
    const size_t max_tensors = max_inputs * (sched->n_copies + 1) +
                               (size_t) GGML_SCHED_MAX_SPLIT_INPUTS * (sched->n_copies - 1);
    sched->context_buffer_size = max_tensors * ggml_tensor_overhead() +
                                 ggml_graph_overhead_custom(sched->max_graph_size, false);
    if (posix_memalign(&sched->context_buffer, GGML_MEM_ALIGN, sched->context_buffer_size) != 0) {
        sched->context_buffer = NULL;
    }
    GGML_ASSERT(sched->context_buffer != NULL);

    for (int b = 0; b < n_backends; b++) {
        sched->backends[b] = backends[b];
        sched->bufts[b] = bufts ? bufts[b] : ggml_backend_get_default_buffer_type(backends[b]);
        GGML_ASSERT(ggml_backend_buft_supports_backend(sched->bufts[b], backends[b]));
        if (sched->n_copies > 1) {
            for (int c = 0; c < sched->n_copies; c++) {
                sched->events[b][c] = ggml_backend_event_new(backends[b]);
            }
        }
    }

    sched->galloc = ggml_gallocr_new_n(sched->bufts, n_backends);

    ggml_backend_sched_reset(sched);

    return sched;
}

void ggml_backend_sched_free(ggml_backend_sched_t sched) {
    if (sched == NULL) {
        return;
    }
    for (int b = 0; b < sched->n_backends; b++) {
        for (int c = 0; c < sched->n_copies; c++) {
            ggml_backend_event_free(sched->events[b][c]);
        }
    }
    ggml_gallocr_free(sched->galloc);
    ggml_free(sched->ctx);
    free(sched->splits);
    free(sched->hash_set.keys);
    free(sched->tensor_backend_id);
    free(sched->tensor_copies);
    free(sched->used_slots);
    free(sched->node_slots);
    free(sched->node_backend_ids);
    free(sched->leaf_backend_ids);
    free(sched->context_buffer);
    free(sched);
}

void ggml_backend_sched_reset(ggml_backend_sched_t sched) {
    // every other slot is still as creation left it: no key, backend -1, no
    // copies; one backend without pipeline copies never makes a copy
    const size_t n_slot_copies = (size_t) sched->n_backends * sched->n_copies;
    const bool has_copies      = n_slot_copies > 1;
    for (size_t k = 0; k < sched->n_used_slots; k++) {
        const size_t i = sched->used_slots[k];
        sched->hash_set.keys[i]     = NULL;
        sched->tensor_backend_id[i] = -1;
        if (has_copies) {
            memset(&sched->tensor_copies[i * n_slot_copies], 0, sizeof(sched->tensor_copies[0]) * n_slot_copies);
        }
    }
    sched->n_used_slots = 0;

    sched->is_reset = true;
    sched->is_alloc = false;
}

bool ggml_backend_sched_reserve(ggml_backend_sched_t sched, struct ggml_cgraph * measure_graph) {
    GGML_ASSERT((int)sched->hash_set.size >= measure_graph->n_nodes + measure_graph->n_leafs);

    if (!ggml_backend_sched_split_graph(sched, measure_graph)) {
        return false;
    }

    if (!ggml_gallocr_reserve_n(sched->galloc, sched->graph, sched->node_backend_ids, sched->leaf_backend_ids)) {
        return false;
    }

    ggml_backend_sched_reset(sched);
    ggml_backend_sched_synchronize(sched);

    return true;
}

bool ggml_backend_sched_alloc_graph(ggml_backend_sched_t sched, struct ggml_cgraph * graph) {
    GGML_ASSERT((int)sched->hash_set.size >= graph->n_nodes + graph->n_leafs);

    if (!ggml_backend_sched_split_graph(sched, graph)) {
        return false;
    }

    if (!ggml_backend_sched_alloc_splits(sched)) {
        return false;
    }

    sched->is_alloc = true;
    return true;
}

enum ggml_status ggml_backend_sched_graph_compute(ggml_backend_sched_t sched, struct ggml_cgraph * graph) {
    const enum ggml_status err = ggml_backend_sched_graph_compute_async(sched, graph);
    ggml_backend_sched_synchronize(sched);
    return err;
}

enum ggml_status ggml_backend_sched_graph_compute_async(ggml_backend_sched_t sched, struct ggml_cgraph * graph) {
    if (!sched->is_reset && !sched->is_alloc) {
        ggml_backend_sched_reset(sched);
    }
    if (!sched->is_alloc) {
        if (!ggml_backend_sched_alloc_graph(sched, graph)) {
            return GGML_STATUS_ALLOC_FAILED;
        }
    }
    return ggml_backend_sched_compute_splits(sched);
}

void ggml_backend_sched_synchronize(ggml_backend_sched_t sched) {
    for (int i = 0; i < sched->n_backends; i++) {
        ggml_backend_synchronize(sched->backends[i]);
    }
}

void ggml_backend_sched_set_eval_callback(ggml_backend_sched_t sched, ggml_backend_sched_eval_callback callback,
                                          void * user_data) {
    sched->callback_eval = callback;
    sched->callback_eval_user_data = user_data;
}

int ggml_backend_sched_get_n_splits(ggml_backend_sched_t sched) {
    return sched->n_splits;
}

int ggml_backend_sched_get_n_copies(ggml_backend_sched_t sched) {
    return sched->n_copies;
}

size_t ggml_backend_sched_get_buffer_size(ggml_backend_sched_t sched, ggml_backend_t backend) {
    const int backend_index = ggml_backend_sched_backend_index(sched, backend);
    return ggml_gallocr_get_buffer_size(sched->galloc, backend_index);
}

void ggml_backend_sched_set_tensor_backend(ggml_backend_sched_t sched, struct ggml_tensor * node,
                                           ggml_backend_t backend) {
    const int backend_index = ggml_backend_sched_backend_index(sched, backend);
    tensor_backend_id(sched, node) = backend_index;
}

ggml_backend_t ggml_backend_sched_get_tensor_backend(ggml_backend_sched_t sched, struct ggml_tensor * node) {
    const size_t i = ggml_hash_find(sched->hash_set, node);
    if (i == GGML_HASHTABLE_FULL || sched->hash_set.keys[i] != node) {
        return NULL;
    }
    const int backend_index = sched->tensor_backend_id[i];
    if (backend_index == -1) {
        return NULL;
    }
    return sched->backends[backend_index];
}

} // extern "C"
