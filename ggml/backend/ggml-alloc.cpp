// Placement of tensors in backend buffers: the linear allocator, the
// free-block allocator, the graph allocator and context placement.

#include "ggml-alloc.h"
#include "ggml-alloc-impl.h"
#include "ggml-backend-impl.h"
#include "ggml-graph.h"
#include "ggml-ops.h"

#include <stdio.h>
#include <stdlib.h>

namespace GGML_NS {

// Goes by view_src alone, whatever the op, since the question is whose memory the tensor uses.
static bool ggml_is_view(const struct ggml_tensor * t) {
    return t->view_src != NULL;
}

static bool ggml_is_output(const struct ggml_tensor * t) {
    return (t->flags & GGML_TENSOR_FLAG_OUTPUT) != 0;
}

// Free-block allocator

struct ggml_dyn_tallocr * ggml_dyn_tallocr_new(size_t alignment) {
    // malloc leaves the record undefined. The alignment is stored here and the reset fills in the
    // free table and max_size, so both must happen before the first allocation.
    auto * alloc = (struct ggml_dyn_tallocr *) malloc(sizeof(struct ggml_dyn_tallocr));
    GGML_ASSERT(alloc != NULL);
    alloc->alignment = alignment;
    ggml_dyn_tallocr_reset(alloc);
    return alloc;
}

void ggml_dyn_tallocr_free(struct ggml_dyn_tallocr * alloc) {
    free(alloc);
}

void ggml_dyn_tallocr_reset(struct ggml_dyn_tallocr * alloc) {
    // A single block spans the whole range. Offsets are planned before a buffer exists, so this
    // space is virtual, and max_size later decides how much real memory is requested.
    alloc->n_free_blocks = 1;
    alloc->free_blocks[0].offset = 0;
    alloc->free_blocks[0].size   = SIZE_MAX / 2; // restrict the maximum size so that no sum can wrap
    alloc->max_size = 0;
}

size_t ggml_dyn_tallocr_alloc(struct ggml_dyn_tallocr * alloc, size_t size) {
    size_t offset = 0;
    size_t max_avail = 0;
    // The result is an offset from the start of a buffer, not an address. On failure the largest
    // free block comes back in max_avail, so the message shows whether a single range or the space
    // as a whole was lacking.
    if (!free_blocks_take(alloc, size, &offset, &max_avail)) {
        ggml_message(GGML_MSG_STDERR,
                     "%s: not enough space in the buffer to allocate %zu bytes, largest block available %zu "
                     "bytes\n",
                     __func__, free_blocks_aligned_size(size, alloc->alignment), max_avail);
        GGML_ASSERT(!"not enough space in the buffer");
    }
    return offset;
}

void ggml_dyn_tallocr_free_tensor(struct ggml_dyn_tallocr * alloc, size_t offset, size_t size) {
    // With the table full, the range is left unused: the plan only grows.
    free_blocks_give(alloc, offset, size);
}

size_t ggml_dyn_tallocr_max_size(const struct ggml_dyn_tallocr * alloc) {
    // Read once planning is done: ggml_gallocr_reserve_n requests a real buffer of this many
    // bytes.
    return alloc->max_size;
}

// Graph allocator

struct hash_node {
    // Counted per source slot, not per consuming node: a node that multiplies a tensor by itself
    // adds 2 here and later takes 2 off.
    int n_children; // consumers not yet planned
    int n_views;    // views among the nodes not yet released
    // buffer_id and offset keep their values when allocated turns false. ggml_gallocr_record
    // depends on this, because it reads the places after the planning run has released most of
    // them.
    int buffer_id;
    size_t offset;
    bool allocated; // this plan currently holds memory for the tensor
    bool kept;      // the view source of an output view: its memory outlives the graph
};

struct tensor_alloc {
    size_t offset;   // SIZE_MAX: needs no placement
    size_t size_max; // planned size; 0 for tensors with data, views and empty slots
};

struct leaf_alloc {
    int buffer_id;
    struct tensor_alloc leaf;
};

// Sources are recorded next to the node so that ggml_gallocr_alloc_graph can place a source
// through its consumer if nothing has placed it before.
struct node_alloc {
    int buffer_id;
    struct tensor_alloc dst;
    struct tensor_alloc src[GGML_MAX_SRC];
};

} // namespace GGML_NS

// bufts, buffers and buf_tallocs are parallel arrays indexed by buffer id. The hash set and
// hash_values are working state of one planning run, cleared by the next, while node_allocs and
// leaf_allocs hold its lasting result by position in the graph. The allocator owns the buffers and
// the arrays; the tensors used as keys belong to the caller.
struct ggml_gallocr {
    ggml_backend_buffer_type_t * bufts;
    ggml_backend_buffer_t * buffers;
    struct GGML_NS::ggml_dyn_tallocr ** buf_tallocs;
    int n_buffers;

    struct ggml_hash_set hash_set;
    struct GGML_NS::hash_node * hash_values;

    struct GGML_NS::node_alloc * node_allocs;
    int n_nodes;
    struct GGML_NS::leaf_alloc * leaf_allocs;
    int n_leafs;
};

namespace GGML_NS {

static struct hash_node * ggml_gallocr_hash_get(ggml_gallocr_t galloc, struct ggml_tensor * t) {
    // One index serves both arrays, so keys and hash_values must keep the same size. A tensor met
    // for the first time finds the zeroed state left by the clearing at the start of planning.
    const size_t i = ggml_hash_find_or_insert(galloc->hash_set, t);
    return &galloc->hash_values[i];
}

static bool ggml_gallocr_is_own(ggml_gallocr_t galloc, struct ggml_tensor * t) {
    return ggml_gallocr_hash_get(galloc, t)->allocated;
}

// Outputs, and the sources whose memory an output view shows, are never
// given back or taken over.
static bool ggml_gallocr_is_kept(ggml_gallocr_t galloc, struct ggml_tensor * t) {
    // The hash lookup covers the source of an output view, which need not carry the output flag
    // itself.
    return ggml_is_output(t) || ggml_gallocr_hash_get(galloc, t)->kept;
}

static bool ggml_gallocr_is_allocated(ggml_gallocr_t galloc, struct ggml_tensor * t) {
    // Data present before planning belongs to someone else: the plan neither places nor releases
    // it.
    return t->data != NULL || ggml_gallocr_hash_get(galloc, t)->allocated;
}

static void ggml_gallocr_allocate_node(ggml_gallocr_t galloc, struct ggml_tensor * node, int buffer_id) {
    // A tensor can be reached as an input, as a source and as a node; this test keeps it to one
    // placement while it holds memory. Views stop here because they live in their source's memory.
    if (ggml_gallocr_is_allocated(galloc, node) || ggml_is_view(node)) {
        return;
    }
    struct hash_node * hn = ggml_gallocr_hash_get(galloc, node);
    hn->allocated = true;

    // Tries to write the result over a source that nobody else needs. If such a source sits at
    // offset 256 in the same buffer with the same layout, the node also gets offset 256 and no new
    // range is requested.
    if (op_can_inplace(node->op)) {
        for (int i = 0; i < GGML_MAX_SRC; i++) {
            struct ggml_tensor * parent = node->src[i];
            if (parent == NULL) {
                continue;
            }
            // external tensors, tensors already given back and views (whose
            // memory is their source's, never the plan's own) are not reused
            if (!ggml_gallocr_is_own(galloc, parent)) {
                continue;
            }
            // the memory of outputs must stay valid after the graph runs
            if (ggml_gallocr_is_kept(galloc, parent)) {
                continue;
            }
            if (!ggml_are_same_layout(node, parent)) {
                continue;
            }
            struct hash_node * p_hn = ggml_gallocr_hash_get(galloc, parent);
            // The parent's count still includes this node, as counts drop only after placement, so
            // 1 means this is the last use. A source used twice by the node shows 2 and is passed
            // over; a remaining view would see the overwritten data.
            if (p_hn->n_children != 1 || p_hn->n_views != 0) {
                continue;
            }
            // the node is placed in its own buffer: memory of another one cannot be taken over
            if (p_hn->buffer_id != buffer_id) {
                continue;
            }
            hn->buffer_id = p_hn->buffer_id;
            hn->offset    = p_hn->offset;
            // Without this the release loop would find the parent allocated and give back the
            // range while the node is using it.
            p_hn->allocated = false; // the node now owns that memory
            return;
        }
    }

    // The buffer type decides the size, since a backend may need more than the tensor's plain byte
    // count.
    const size_t size = ggml_backend_buft_get_alloc_size(galloc->bufts[buffer_id], node);
    hn->buffer_id = buffer_id;
    hn->offset    = ggml_dyn_tallocr_alloc(galloc->buf_tallocs[buffer_id], size);
}

// The memory goes back to the allocator of the buffer it was planned in,
// which need not be the buffer of the consumer that released it.
static void ggml_gallocr_free_node(ggml_gallocr_t galloc, struct ggml_tensor * node) {
    struct hash_node * hn = ggml_gallocr_hash_get(galloc, node);
    const int buffer_id = hn->buffer_id;
    // The size is computed again rather than stored, so it has to come from the same buffer type
    // that was asked when the range was taken.
    const size_t size = ggml_backend_buft_get_alloc_size(galloc->bufts[buffer_id], node);
    ggml_dyn_tallocr_free_tensor(galloc->buf_tallocs[buffer_id], hn->offset, size);
    hn->allocated = false;
}

static int get_node_buffer_id(const int * node_buffer_ids, int i) {
    // Without an id array everything goes to buffer 0, which is how ggml_gallocr_reserve plans.
    return node_buffer_ids ? node_buffer_ids[i] : 0;
}

static void ggml_gallocr_alloc_graph_impl(ggml_gallocr_t galloc, struct ggml_cgraph * graph,
                                          const int * node_buffer_ids, const int * leaf_buffer_ids) {
    // clear the per-tensor state and the free lists
    memset(galloc->hash_set.keys, 0, galloc->hash_set.size * sizeof(struct ggml_tensor *));
    // Keys are tensor addresses, so entries left from an earlier graph could match new tensors and
    // bring old counts and flags with them. Both arrays are cleared over the full table size.
    memset(galloc->hash_values, 0, galloc->hash_set.size * sizeof(struct hash_node));
    for (int i = 0; i < galloc->n_buffers; i++) {
        ggml_dyn_tallocr_reset(galloc->buf_tallocs[i]);
    }

    for (int i = 0; i < graph->n_leafs; i++) {
        struct ggml_tensor * leaf = graph->leafs[i];
        if (ggml_is_view(leaf) && ggml_is_output(leaf)) {
            // Set before the nodes are planned, so that neither in-place reuse nor a release can
            // touch the memory this view shows.
            ggml_gallocr_hash_get(galloc, leaf->view_src)->kept = true;
        }
        // Leafs without data take their ranges ahead of all nodes; those with data and views are
        // passed over inside the call.
        ggml_gallocr_allocate_node(galloc, leaf, get_node_buffer_id(leaf_buffer_ids, i));
    }

    // count consumers and views; inputs are planned before anything else can
    // take their memory
    for (int i = 0; i < graph->n_nodes; i++) {
        struct ggml_tensor * node = graph->nodes[i];

        // NONE views are dependency markers of the scheduler
        if (ggml_is_view(node) && node->op != GGML_OP_NONE) {
            ggml_gallocr_hash_get(galloc, node->view_src)->n_views += 1;
        }
        if (ggml_is_view(node) && ggml_is_output(node)) {
            ggml_gallocr_hash_get(galloc, node->view_src)->kept = true;
        }

        if (node->flags & GGML_TENSOR_FLAG_INPUT) {
            ggml_gallocr_allocate_node(galloc, node, get_node_buffer_id(node_buffer_ids, i));
        }

        for (int j = 0; j < GGML_MAX_SRC; j++) {
            struct ggml_tensor * src = node->src[j];
            if (src == NULL) {
                continue;
            }
            // The counts must be complete for the whole graph before placement starts. With
            // partial counts a tensor would be given back after its first consumer although a
            // later one still reads it.
            ggml_gallocr_hash_get(galloc, src)->n_children += 1;
            if (src->flags & GGML_TENSOR_FLAG_INPUT) {
                // An input that has no place yet goes into the buffer of the first node found to
                // use it.
                ggml_gallocr_allocate_node(galloc, src, get_node_buffer_id(node_buffer_ids, i));
            }
        }
    }

    for (int i = 0; i < graph->n_nodes; i++) {
        struct ggml_tensor * node = graph->nodes[i];
        const int buffer_id = get_node_buffer_id(node_buffer_ids, i);

        for (int j = 0; j < GGML_MAX_SRC; j++) {
            if (node->src[j] != NULL) {
                // Sources are placed before the node, so that it cannot be given a range one of
                // them needs and so that in-place reuse finds them placed.
                ggml_gallocr_allocate_node(galloc, node->src[j], buffer_id);
            }
        }

        // The sources still hold their ranges here, so the result overlaps one only by deliberate
        // reuse. In a chain a, b, c of 64-byte tensors without reuse, a and b need 128 bytes; a is
        // then released and c can take its place, so 128 bytes serve all three.
        ggml_gallocr_allocate_node(galloc, node, buffer_id);

        // release parents whose last consumer this was
        for (int j = 0; j < GGML_MAX_SRC; j++) {
            struct ggml_tensor * parent = node->src[j];
            if (parent == NULL) {
                continue;
            }
            struct hash_node * p_hn = ggml_gallocr_hash_get(galloc, parent);
            p_hn->n_children -= 1;
            if (p_hn->n_children != 0 || p_hn->n_views != 0) {
                continue;
            }
            if (ggml_is_view(parent)) {
                struct ggml_tensor * view_src = parent->view_src;
                struct hash_node * view_src_hn = ggml_gallocr_hash_get(galloc, view_src);
                // A view owns no memory, so its end only removes one reason to keep the source.
                // The source may lose its last view before or after its last direct consumer,
                // which is why both branches test both counts. A view that nobody consumes never
                // gets here, and its source stays allocated to the end of the plan.
                view_src_hn->n_views -= 1;
                if (view_src_hn->n_views == 0 && view_src_hn->n_children == 0 && view_src_hn->allocated &&
                    !ggml_gallocr_is_kept(galloc, view_src)) {
                    ggml_gallocr_free_node(galloc, view_src);
                }
            } else if (p_hn->allocated && !ggml_gallocr_is_kept(galloc, parent)) {
                ggml_gallocr_free_node(galloc, parent);
            }
        }
    }
}

static void ggml_gallocr_record(ggml_gallocr_t galloc, struct ggml_tensor * t, struct tensor_alloc * talloc) {
    // SIZE_MAX marks a tensor without a place in the plan; 0 could not, being a valid offset.
    if (t == NULL || t->data != NULL || t->view_src != NULL) {
        talloc->offset   = SIZE_MAX;
        talloc->size_max = 0;
        return;
    }
    struct hash_node * hn = ggml_gallocr_hash_get(galloc, t);
    talloc->offset   = hn->offset;
    talloc->size_max = ggml_backend_buft_get_alloc_size(galloc->bufts[hn->buffer_id], t);
}

static bool ggml_gallocr_node_needs_realloc(ggml_gallocr_t galloc, struct ggml_tensor * t, int buffer_id,
                                            const struct tensor_alloc * talloc) {
    if (t->data != NULL || t->view_src != NULL) {
        return false;
    }
    // a tensor that had data when the plan was made has no place in it
    if (talloc->offset == SIZE_MAX) {
        return true;
    }
    // A smaller tensor may use the slot as it stands: one planned with 4096 bytes can return with
    // 1024 at the same offset. A larger one would run into whatever was planned behind it.
    return ggml_backend_buft_get_alloc_size(galloc->bufts[buffer_id], t) > talloc->size_max;
}

static bool ggml_gallocr_needs_realloc(ggml_gallocr_t galloc, struct ggml_cgraph * graph) {
    // Also true on the first use with a graph that has nodes or leafs, as both counts start at
    // zero.
    if (galloc->n_nodes != graph->n_nodes || galloc->n_leafs != graph->n_leafs) {
        return true;
    }
    for (int i = 0; i < graph->n_nodes; i++) {
        struct ggml_tensor * node = graph->nodes[i];
        const struct node_alloc * na = &galloc->node_allocs[i];
        // The comparison goes by position: node i and its source j are held against the slots
        // recorded for the same i and j. The recorded offsets are thus reused for tensors other
        // than those planned, as when a graph is built anew for each run.
        if (ggml_gallocr_node_needs_realloc(galloc, node, na->buffer_id, &na->dst)) {
            return true;
        }
        for (int j = 0; j < GGML_MAX_SRC; j++) {
            struct ggml_tensor * src = node->src[j];
            if (src != NULL && ggml_gallocr_node_needs_realloc(galloc, src, na->buffer_id, &na->src[j])) {
                return true;
            }
        }
    }
    return false;
}

static void ggml_gallocr_init_tensor(ggml_gallocr_t galloc, struct ggml_tensor * t, int buffer_id,
                                     const struct tensor_alloc * talloc) {
    ggml_backend_buffer_t buffer = galloc->buffers[buffer_id];
    if (t->view_src != NULL) {
        // A view is initialised once, and only if its source lies in a backend buffer. A source
        // with plain context memory leaves its view as the constructor made it.
        if (t->buffer == NULL && t->view_src->buffer != NULL) {
            ggml_backend_view_init(buffer, t);
        }
        return;
    }
    if (t->data == NULL) {
        // Added to the base, SIZE_MAX would give a meaningless address, so a tensor without a
        // planned place stops here.
        GGML_ASSERT(talloc->offset != SIZE_MAX);
        void * base = ggml_backend_buffer_get_base(buffer);
        ggml_backend_tensor_alloc(buffer, t, (char *) base + talloc->offset);
    }
}

} // namespace GGML_NS

using namespace GGML_NS;

extern "C" {

// Linear allocator

struct ggml_tallocr ggml_tallocr_new(ggml_backend_buffer_t buffer) {
    void * base = ggml_backend_buffer_get_base(buffer);
    const size_t align = ggml_backend_buffer_get_alignment(buffer);

    // A power of two has a single bit set, so align & (align - 1) is zero. Zero would pass that
    // test as well and then be used as a divisor below, hence the separate check.
    GGML_ASSERT(align && !(align & (align - 1))); // power of 2

    struct ggml_tallocr talloc;
    talloc.buffer    = buffer;
    talloc.base      = base;
    talloc.alignment = align;
    // Distance from the base to the next aligned address: with align 32 and base % 32 = 8 it is
    // 24. The outer remainder turns 32 into 0 when the base is aligned already.
    talloc.offset    = (align - (uintptr_t) base % align) % align;
    return talloc;
}

void ggml_tallocr_alloc(struct ggml_tallocr * talloc, struct ggml_tensor * tensor) {
    // Padding each size keeps the next offset aligned: 100 bytes at alignment 32 advance it by
    // 128.
    const size_t size = GGML_PAD(ggml_backend_buffer_get_alloc_size(talloc->buffer, tensor), talloc->alignment);
    const size_t buffer_size = ggml_backend_buffer_get_size(talloc->buffer);

    // The offset is compared first because the sizes are unsigned: past the end of the buffer, the
    // subtraction would wrap to a huge value and the second test would pass.
    if (talloc->offset > buffer_size || size > buffer_size - talloc->offset) {
        ggml_message(GGML_MSG_STDERR, "%s: not enough space in the buffer to allocate %s (needed %zu, available %zu)\n",
                     __func__, tensor->name, size, buffer_size - talloc->offset);
        GGML_ASSERT(!"not enough space in the buffer");
    }

    void * addr = (char *) talloc->base + talloc->offset;
    // The offset only moves forward; a single tensor cannot be given back.
    talloc->offset += size;
    ggml_backend_tensor_alloc(talloc->buffer, tensor, addr);
}

// Graph allocator

ggml_gallocr_t ggml_gallocr_new_n(ggml_backend_buffer_type_t * bufts, int n_bufs) {
    // Zeroed memory matters here: NULL buffers, zero counts and a hash size of 0 make the first
    // reservation allocate whatever it needs.
    auto * galloc = (ggml_gallocr_t) calloc(1, sizeof(struct ggml_gallocr));
    GGML_ASSERT(galloc != NULL);

    galloc->bufts = (ggml_backend_buffer_type_t *) calloc(n_bufs, sizeof(ggml_backend_buffer_type_t));
    GGML_ASSERT(galloc->bufts != NULL);

    galloc->buffers = (ggml_backend_buffer_t *) calloc(n_bufs, sizeof(ggml_backend_buffer_t));
    GGML_ASSERT(galloc->buffers != NULL);

    galloc->buf_tallocs = (struct ggml_dyn_tallocr **) calloc(n_bufs, sizeof(struct ggml_dyn_tallocr *));
    GGML_ASSERT(galloc->buf_tallocs != NULL);

    for (int i = 0; i < n_bufs; i++) {
        galloc->bufts[i]       = bufts[i];
        // Alignment is a property of the buffer type, so each buffer gets a free-block allocator
        // of its own.
        galloc->buf_tallocs[i] = ggml_dyn_tallocr_new(ggml_backend_buft_get_alignment(bufts[i]));
    }
    galloc->n_buffers = n_bufs;
    return galloc;
}

ggml_gallocr_t ggml_gallocr_new(ggml_backend_buffer_type_t buft) {
    // The address of the parameter is enough, since the handle is copied into an array of the
    // allocator before the call returns.
    return ggml_gallocr_new_n(&buft, 1);
}

void ggml_gallocr_free(ggml_gallocr_t galloc) {
    if (galloc == NULL) {
        return;
    }
    for (int i = 0; i < galloc->n_buffers; i++) {
        if (galloc->buffers != NULL) {
            // Tensors placed in these buffers keep their pointers but lose the memory behind them,
            // so they must not be used after this.
            ggml_backend_buffer_free(galloc->buffers[i]);
        }
        if (galloc->buf_tallocs != NULL) {
            ggml_dyn_tallocr_free(galloc->buf_tallocs[i]);
        }
    }
    free(galloc->hash_set.keys);
    free(galloc->hash_values);
    free(galloc->bufts);
    free(galloc->buffers);
    free(galloc->buf_tallocs);
    free(galloc->node_allocs);
    free(galloc->leaf_allocs);
    free(galloc);
}

bool ggml_gallocr_reserve_n(ggml_gallocr_t galloc, struct ggml_cgraph * graph, const int * node_buffer_ids,
                            const int * leaf_buffer_ids) {
    const size_t hash_size = graph->visited_hash_table.size;

    // The tables only grow. Their old content need not be carried over, because planning clears
    // them anyway, so they are freed and allocated afresh rather than resized.
    if (galloc->hash_set.size < hash_size) {
        free(galloc->hash_set.keys);
        free(galloc->hash_values);
        galloc->hash_set.size = hash_size;
        galloc->hash_set.keys = (struct ggml_tensor **) calloc(hash_size, sizeof(struct ggml_tensor *));
        galloc->hash_values   = (struct hash_node *) calloc(hash_size, sizeof(struct hash_node));
        GGML_ASSERT(galloc->hash_set.keys != NULL);
        GGML_ASSERT(galloc->hash_values != NULL);
    }

    // Produces offsets only. Real memory is requested at the end of this function, when the peak
    // of each buffer is known.
    ggml_gallocr_alloc_graph_impl(galloc, graph, node_buffer_ids, leaf_buffer_ids);

    if (galloc->n_nodes < graph->n_nodes) {
        free(galloc->node_allocs);
        galloc->node_allocs = (struct node_alloc *) calloc(graph->n_nodes, sizeof(struct node_alloc));
        GGML_ASSERT(galloc->node_allocs != NULL);
    }
    // Stored even when the array was large enough, as ggml_gallocr_needs_realloc compares it with
    // the node count of the next graph.
    galloc->n_nodes = graph->n_nodes;
    for (int i = 0; i < graph->n_nodes; i++) {
        struct ggml_tensor * node = graph->nodes[i];
        struct node_alloc * na = &galloc->node_allocs[i];
        na->buffer_id = get_node_buffer_id(node_buffer_ids, i);
        ggml_gallocr_record(galloc, node, &na->dst);
        for (int j = 0; j < GGML_MAX_SRC; j++) {
            ggml_gallocr_record(galloc, node->src[j], &na->src[j]);
        }
    }

    if (galloc->n_leafs < graph->n_leafs) {
        free(galloc->leaf_allocs);
        galloc->leaf_allocs = (struct leaf_alloc *) calloc(graph->n_leafs, sizeof(struct leaf_alloc));
        GGML_ASSERT(galloc->leaf_allocs != NULL);
    }
    galloc->n_leafs = graph->n_leafs;
    for (int i = 0; i < graph->n_leafs; i++) {
        struct ggml_tensor * leaf = graph->leafs[i];
        struct leaf_alloc * la = &galloc->leaf_allocs[i];
        // Taken from the hash entry, where planning put it. A leaf left out of the plan, such as
        // one with data, has the zeroed id 0.
        la->buffer_id = ggml_gallocr_hash_get(galloc, leaf)->buffer_id;
        ggml_gallocr_record(galloc, leaf, &la->leaf);
    }

    // buffers grow to the largest plan and never shrink; a plan that needs no
    // memory still gets a buffer for views of pre-allocated tensors
    for (int i = 0; i < galloc->n_buffers; i++) {
        const size_t cur_size = galloc->buffers[i] ? ggml_backend_buffer_get_size(galloc->buffers[i]) : 0;
        const size_t new_size = ggml_dyn_tallocr_max_size(galloc->buf_tallocs[i]);
        if (galloc->buffers[i] == NULL || new_size > cur_size) {
            // The old buffer goes before the new one is requested, so the two never take up memory
            // together. Tensors that an earlier graph had in it lose their data.
            ggml_backend_buffer_free(galloc->buffers[i]);
            galloc->buffers[i] = ggml_backend_buft_alloc_buffer(galloc->bufts[i], new_size);
            if (galloc->buffers[i] == NULL) {
                ggml_message(GGML_MSG_STDERR, "%s: failed to allocate %s buffer of size %zu\n", __func__,
                             ggml_backend_buft_name(galloc->bufts[i]), new_size);
                return false;
            }
        }
    }
    return true;
}

bool ggml_gallocr_reserve(ggml_gallocr_t galloc, struct ggml_cgraph * graph) {
    return ggml_gallocr_reserve_n(galloc, graph, NULL, NULL);
}

bool ggml_gallocr_alloc_graph(ggml_gallocr_t galloc, struct ggml_cgraph * graph) {
    // A plan is reused as long as counts match and sizes fit. Reserving once with the largest
    // graph therefore lets later ones of the same shape run without planning again.
    if (ggml_gallocr_needs_realloc(galloc, graph)) {
        if (galloc->n_buffers != 1) {
            return false; // the caller must reserve with its buffer ids
        }
        if (!ggml_gallocr_reserve(galloc, graph)) {
            return false;
        }
    }

    for (int i = 0; i < galloc->n_buffers; i++) {
        if (galloc->buffers[i] != NULL) {
            ggml_backend_buffer_reset(galloc->buffers[i]);
        }
    }

    for (int i = 0; i < graph->n_leafs; i++) {
        const struct leaf_alloc * la = &galloc->leaf_allocs[i];
        // Leafs come first, then the nodes in graph order with their sources ahead of them,
        // because a view can be initialised only once its source has a buffer.
        ggml_gallocr_init_tensor(galloc, graph->leafs[i], la->buffer_id, &la->leaf);
    }
    for (int i = 0; i < graph->n_nodes; i++) {
        struct ggml_tensor * node = graph->nodes[i];
        const struct node_alloc * na = &galloc->node_allocs[i];
        for (int j = 0; j < GGML_MAX_SRC; j++) {
            if (node->src[j] != NULL) {
                // A source placed as a leaf or an earlier node already has data and is left alone.
                // The consumer's buffer id therefore counts only for sources that nothing has
                // placed before.
                ggml_gallocr_init_tensor(galloc, node->src[j], na->buffer_id, &na->src[j]);
            }
        }
        ggml_gallocr_init_tensor(galloc, node, na->buffer_id, &na->dst);
    }
    return true;
}

size_t ggml_gallocr_get_buffer_size(ggml_gallocr_t galloc, int buffer_id) {
    GGML_ASSERT(buffer_id >= 0 && buffer_id < galloc->n_buffers);
    if (galloc->buffers[buffer_id] == NULL) {
        // Before the first reservation there is no buffer, which counts as size 0.
        return 0;
    }
    return ggml_backend_buffer_get_size(galloc->buffers[buffer_id]);
}

} // extern "C"

// Context placement

namespace GGML_NS {

static bool alloc_tensor_range(struct ggml_context * ctx, struct ggml_tensor * first, struct ggml_tensor * last,
                               ggml_backend_buffer_type_t buft, size_t size, ggml_backend_buffer_t ** buffers,
                               size_t * n_buffers) {
    ggml_backend_buffer_t buffer = ggml_backend_buft_alloc_buffer(buft, size);
    if (buffer == NULL) {
        // On failure all buffers collected so far are released and the list is emptied, so the
        // caller can return at once without any cleanup of its own.
        for (size_t i = 0; i < *n_buffers; i++) {
            ggml_backend_buffer_free((*buffers)[i]);
        }
        free(*buffers);
        *buffers = NULL;
        *n_buffers = 0;
        return false;
    }

    // Grows the list by one handle; with a NULL list, as on the first call, realloc acts like
    // malloc.
    auto * grown = (ggml_backend_buffer_t *) realloc(*buffers, sizeof(ggml_backend_buffer_t) * (*n_buffers + 1));
    GGML_ASSERT(grown != NULL);
    *buffers = grown;
    (*buffers)[(*n_buffers)++] = buffer;

    struct ggml_tallocr talloc = ggml_tallocr_new(buffer);
    // last is exclusive, and NULL runs to the end of the context.
    for (struct ggml_tensor * t = first; t != last; t = ggml_get_next_tensor(ctx, t)) {
        if (t->data == NULL && t->view_src == NULL) {
            ggml_tallocr_alloc(&talloc, t);
        } else if (t->view_src != NULL && t->buffer == NULL) {
            // Views take no space from the buffer, which agrees with the caller counting them as 0
            // bytes.
            ggml_backend_view_init(buffer, t);
        }
    }
    return true;
}

} // namespace GGML_NS

extern "C" {

ggml_backend_buffer_t ggml_backend_alloc_ctx_tensors_from_buft(struct ggml_context * ctx,
                                                              ggml_backend_buffer_type_t buft) {
    // In a context that allocates data itself the tensors would already have memory, leaving
    // nothing to place.
    GGML_ASSERT(ggml_get_no_alloc(ctx) == true);

    const size_t alignment = ggml_backend_buft_get_alignment(buft);
    const size_t max_size  = ggml_backend_buft_get_max_size(buft);

    ggml_backend_buffer_t * buffers = NULL;
    size_t n_buffers = 0;

    size_t cur_buf_size = 0;
    struct ggml_tensor * first = ggml_get_first_tensor(ctx);
    for (struct ggml_tensor * t = first; t != NULL; t = ggml_get_next_tensor(ctx, t)) {
        size_t this_size = 0;
        if (t->data == NULL && t->view_src == NULL) {
            // Uses the same padding as ggml_tallocr_alloc, so the sum equals what placement will
            // consume: at alignment 32, sizes 100 and 10 count as 128 + 32 = 160. Other tensors
            // stay at 0.
            this_size = GGML_PAD(ggml_backend_buft_get_alloc_size(buft, t), alignment);
        }

        // Besides rejecting what no buffer can hold, this keeps max_size - this_size below from
        // wrapping.
        if (this_size > max_size) {
            ggml_message(GGML_MSG_STDERR,
                         "%s: tensor %s is too large to fit in a %s buffer (tensor size: %zu, max buffer size: %zu)\n",
                         __func__, t->name, ggml_backend_buft_name(buft), this_size, max_size);
            for (size_t i = 0; i < n_buffers; i++) {
                ggml_backend_buffer_free(buffers[i]);
            }
            free(buffers);
            return NULL;
        }

        // Written as a subtraction so that no sum can overflow. With a maximum of 1024, 768 bytes
        // collected and 512 to come, 768 > 512 closes the range before t. The first tensor cannot
        // trigger this, as cur_buf_size is 0, so no empty buffer is made.
        if (cur_buf_size > max_size - this_size) {
            // this tensor starts a new buffer
            if (!alloc_tensor_range(ctx, first, t, buft, cur_buf_size, &buffers, &n_buffers)) {
                return NULL;
            }
            first = t;
            cur_buf_size = this_size;
        } else {
            cur_buf_size += this_size;
        }
    }

    // Places the range still open after the loop. The sum is zero only if no tensor in the context
    // needed memory.
    if (cur_buf_size > 0) {
        if (!alloc_tensor_range(ctx, first, NULL, buft, cur_buf_size, &buffers, &n_buffers)) {
            return NULL;
        }
    }

    if (n_buffers == 0) {
        // Nothing needed placing. A failed allocation also returns NULL, so the result alone does
        // not tell the two cases apart.
        return NULL;
    }

    ggml_backend_buffer_t buffer;
    if (n_buffers == 1) {
        buffer = buffers[0];
    } else {
        // Several buffers are joined behind one handle, so the caller deals with a single buffer
        // however many ranges were needed.
        buffer = ggml_backend_multi_buffer_alloc_buffer(buffers, n_buffers);
    }
    // Frees only the array of handles; the buffers themselves live on in the returned one.
    free(buffers);
    return buffer;
}

ggml_backend_buffer_t ggml_backend_alloc_ctx_tensors(struct ggml_context * ctx, ggml_backend_t backend) {
    return ggml_backend_alloc_ctx_tensors_from_buft(ctx, ggml_backend_get_default_buffer_type(backend));
}

} // extern "C"
