// The third generation's graph allocator: the tensors of a graph placed in
// one caller buffer by the shared free-block rules (ggml/core/ggml-free-blocks.h).
// The graph is walked in execution order (or in a given order with
// barriers); a result of an element-wise operation takes over the block of
// an operand nobody else reads, and an intermediate result's block returns
// to the free list once its last consumer has been placed. In measure mode
// the same walk runs over a reserved range without access rights, and the
// highest end reached is the buffer size the graph needs.
//
// Compiled through ggml-v3-build.h under the v3 names.

#include "ggml-free-blocks.h"

#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#define V3_ALLOCR_HASH_SIZE     32771
#define V3_ALLOCR_MAX_PARSE_SEQ 16384

namespace GGML_NS {

struct allocr_hash_node {
    struct ggml_tensor * t;
    int n_children; // consumers not yet placed
    int n_views;    // views of it not yet released
};

} // namespace GGML_NS

using namespace GGML_NS;

struct ggml_v3_allocr {
    void * data;
    size_t size;
    struct ggml_dyn_tallocr blocks; // offsets from data; alignment and max_size live here
    struct allocr_hash_node hash_table[V3_ALLOCR_HASH_SIZE];
    bool measure;
    int parse_seq[V3_ALLOCR_MAX_PARSE_SEQ];
    int parse_seq_len;
};

namespace GGML_NS {

namespace {

bool is_view(const struct ggml_tensor * t) {
    return t->view_src != NULL;
}

struct allocr_hash_node * hash_get(struct ggml_v3_allocr * alloc, struct ggml_tensor * t) {
    const size_t start = (size_t) (uintptr_t) t % V3_ALLOCR_HASH_SIZE;
    size_t i = start;
    do {
        struct allocr_hash_node * node = &alloc->hash_table[i];
        if (node->t == t) {
            return node;
        }
        if (node->t == NULL) {
            node->t = t;
            return node;
        }
        i = (i + 1) % V3_ALLOCR_HASH_SIZE;
    } while (i != start);
    GGML_ASSERT(false);
}

// Whether t's storage is a block this allocator handed out.
bool is_own(const struct ggml_v3_allocr * alloc, const struct ggml_tensor * t) {
    const char * p = (const char *) t->data;
    const char * base = (const char *) alloc->data;
    return t->data != NULL && p >= base && (size_t) (p - base) < alloc->blocks.max_size;
}

void free_tensor(struct ggml_v3_allocr * alloc, struct ggml_tensor * t) {
    if (!is_own(alloc, t)) {
        return; // weights and other tensors with storage of their own
    }
    const size_t offset = (size_t) ((const char *) t->data - (const char *) alloc->data);
    const bool given = free_blocks_give(&alloc->blocks, offset, ggml_nbytes(t));
    GGML_ASSERT(given && "out of free blocks");
}

void allocate_node(struct ggml_v3_allocr * alloc, struct ggml_tensor * node) {
    if (node->data != NULL) {
        return;
    }
    if (is_view(node)) {
        // a view of a tensor placed nowhere yet would point nowhere
        allocate_node(alloc, node->view_src);
        node->data = (char *) node->view_src->data + node->view_offs;
        return;
    }
    if (op_can_inplace(node->op)) {
        for (int i = 0; i < GGML_MAX_SRC && node->src[i] != NULL; i++) {
            struct ggml_tensor * parent = node->src[i];
            if (!is_own(alloc, parent)) {
                continue;
            }
            struct allocr_hash_node * p_hn = hash_get(alloc, parent);
            if (p_hn->n_children != 1 || p_hn->n_views != 0 || parent->type != node->type ||
                memcmp(parent->ne, node->ne, sizeof(node->ne)) != 0 ||
                memcmp(parent->nb, node->nb, sizeof(node->nb)) != 0) {
                continue;
            }
            if (is_view(parent)) {
                struct allocr_hash_node * v_hn = hash_get(alloc, parent->view_src);
                if (v_hn->n_children == 0 && v_hn->n_views == 1 && parent->view_src->data == parent->data) {
                    node->data = parent->data;
                    return;
                }
            } else {
                node->data = parent->data;
                return;
            }
        }
    }
    ggml_v3_allocr_alloc(alloc, node);
}

// Releases what the node's operands no longer need once the node is placed.
void release_operands(struct ggml_v3_allocr * alloc, struct ggml_tensor * node) {
    for (int j = 0; j < GGML_MAX_SRC && node->src[j] != NULL; j++) {
        struct ggml_tensor * parent = node->src[j];
        struct allocr_hash_node * p_hn = hash_get(alloc, parent);
        p_hn->n_children -= 1;
        if (p_hn->n_children != 0 || p_hn->n_views != 0) {
            continue;
        }
        if (is_view(parent)) {
            struct ggml_tensor * view_src = parent->view_src;
            struct allocr_hash_node * v_hn = hash_get(alloc, view_src);
            v_hn->n_views -= 1;
            if (v_hn->n_children == 0 && v_hn->n_views == 0 && view_src->data != node->data) {
                free_tensor(alloc, view_src);
            }
        } else if (parent->data != node->data) {
            free_tensor(alloc, parent);
        }
    }
}

} // namespace

} // namespace GGML_NS

extern "C" {

struct ggml_v3_allocr * ggml_v3_allocr_new(void * data, size_t size, size_t alignment) {
    GGML_ASSERT(alignment > 0 && (alignment & (alignment - 1)) == 0);
    struct ggml_v3_allocr * alloc = (struct ggml_v3_allocr *) calloc(1, sizeof(struct ggml_v3_allocr));
    GGML_ASSERT(alloc != NULL);
    alloc->data = data;
    alloc->size = size;
    alloc->blocks.alignment = alignment;
    ggml_v3_allocr_reset(alloc);
    return alloc;
}

struct ggml_v3_allocr * ggml_v3_allocr_new_measure(size_t alignment) {
    // an address range without access rights: the placed tensors' data
    // pointers lie in it and are never dereferenced
    void * base = NULL;
    size_t size = (size_t) 1 << 37;
    for (int attempt = 0; attempt < 38; attempt++, size /= 2) {
        void * p = mmap(NULL, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p != MAP_FAILED && p != NULL) {
            base = p;
            break;
        }
        if (p == NULL) {
            munmap(p, size);
        }
    }
    if (base == NULL) {
        GGML_ASSERT(!"failed to allocate virtual memory for measure buffer");
    }
    struct ggml_v3_allocr * alloc = ggml_v3_allocr_new(base, size, alignment);
    alloc->measure = true;
    return alloc;
}

void ggml_v3_allocr_free(struct ggml_v3_allocr * alloc) {
    if (alloc == NULL) {
        return;
    }
    if (alloc->measure) {
        munmap(alloc->data, alloc->size);
    }
    free(alloc);
}

bool ggml_v3_allocr_is_measure(struct ggml_v3_allocr * alloc) {
    return alloc->measure;
}

void ggml_v3_allocr_reset(struct ggml_v3_allocr * alloc) {
    const size_t alignment = alloc->blocks.alignment;
    const size_t align_offset = (alignment - (size_t) (uintptr_t) alloc->data % alignment) % alignment;
    alloc->blocks.n_free_blocks = 1;
    alloc->blocks.free_blocks[0].offset = align_offset;
    alloc->blocks.free_blocks[0].size   = alloc->size > align_offset ? alloc->size - align_offset : 0;
    // max_size stays: it is the most the buffer has ever had to hold
}

size_t ggml_v3_allocr_max_size(struct ggml_v3_allocr * alloc) {
    return alloc->blocks.max_size;
}

void ggml_v3_allocr_set_parse_seq(struct ggml_v3_allocr * alloc, const int * list, int n) {
    GGML_ASSERT(n >= 0 && n <= V3_ALLOCR_MAX_PARSE_SEQ);
    if (n > 0) {
        memcpy(alloc->parse_seq, list, (size_t) n * sizeof(int));
    }
    alloc->parse_seq_len = n;
}

void ggml_v3_allocr_alloc(struct ggml_v3_allocr * alloc, struct ggml_tensor * tensor) {
    size_t offset = 0;
    size_t max_avail = 0;
    if (!free_blocks_take(&alloc->blocks, ggml_nbytes(tensor), &offset, &max_avail)) {
        ggml_message(GGML_MSG_STDERR, "%s: not enough space in the buffer (needed %zu, largest block available %zu)\n",
                     __func__, free_blocks_aligned_size(ggml_nbytes(tensor), alloc->blocks.alignment), max_avail);
        GGML_ASSERT(!"not enough space in the buffer");
    }
    tensor->data = (char *) alloc->data + offset;
}

size_t ggml_v3_allocr_alloc_graph(struct ggml_v3_allocr * alloc, struct ggml_cgraph * graph) {
    memset(alloc->hash_table, 0, sizeof(alloc->hash_table));

    // count the consumers and views of every tensor
    for (int i = 0; i < graph->n_nodes; i++) {
        struct ggml_tensor * node = graph->nodes[i];
        if (is_view(node)) {
            hash_get(alloc, node->view_src)->n_views += 1;
        }
        for (int j = 0; j < GGML_MAX_SRC && node->src[j] != NULL; j++) {
            hash_get(alloc, node->src[j])->n_children += 1;
        }
    }

    const int * seq = alloc->parse_seq_len > 0 ? alloc->parse_seq : NULL;
    const int n = seq ? alloc->parse_seq_len : graph->n_nodes;
    int last_barrier = 0;
    for (int k = 0; k < n; k++) {
        if (seq == NULL || seq[k] != -1) {
            const int idx = seq ? seq[k] : k;
            GGML_ASSERT(idx >= 0 && idx < graph->n_nodes);
            struct ggml_tensor * node = graph->nodes[idx];
            // the operands first: inputs and weights without storage get it here
            for (int j = 0; j < GGML_MAX_SRC && node->src[j] != NULL; j++) {
                allocate_node(alloc, node->src[j]);
            }
            allocate_node(alloc, node);
        }
        if (seq == NULL || seq[k] == -1) {
            const int from = seq ? last_barrier : k;
            const int to   = seq ? k : k + 1;
            for (int p = from; p < to; p++) {
                release_operands(alloc, graph->nodes[seq ? seq[p] : p]);
            }
            last_barrier = k + 1;
        }
    }
    return alloc->blocks.max_size;
}

} // extern "C"
