// Fuzz target of the graph-file importer. An accepted file must give a
// graph whose leafs lie inside the file image and whose nodes lie inside
// their own memory or their view source's, whose sources are leafs or
// earlier nodes, and which exports to a file that imports to the same
// graph. Graphs whose tensors would take more than 64 MiB are refused here.
//
// Built as a libFuzzer target with clang and, with any compiler, into the
// corpus replay driver.

#include "ggml-impl.h"

#include "fuzz-input.h"

#include <string.h>

#include <vector>

namespace {

bool inside(const void * p, size_t n, const void * base, size_t size) {
    const uintptr_t a = (uintptr_t) p;
    const uintptr_t b = (uintptr_t) base;
    return a >= b && n <= size && a - b <= size - n;
}

bool is_view_op(enum ggml_op op) {
    return op == GGML_OP_RESHAPE || op == GGML_OP_VIEW || op == GGML_OP_PERMUTE || op == GGML_OP_TRANSPOSE;
}

// Position of t among the graph's leafs, then nodes (as the file indexes
// them), or -1.
int position(const struct ggml_cgraph * g, const struct ggml_tensor * t, int n_nodes_before) {
    for (int i = 0; i < g->n_leafs; ++i) {
        if (g->leafs[i] == t) {
            return i;
        }
    }
    for (int i = 0; i < n_nodes_before; ++i) {
        if (g->nodes[i] == t) {
            return g->n_leafs + i;
        }
    }
    return -1;
}

void check_graph(const struct ggml_cgraph * g, const struct ggml_context * ctx_data,
                 const struct ggml_context * ctx_eval) {
    const struct ggml_tensor * image = ggml_get_first_tensor(ctx_data);
    FUZZ_CHECK(image != NULL);
    for (int i = 0; i < g->n_leafs; ++i) {
        const struct ggml_tensor * t = g->leafs[i];
        FUZZ_CHECK(t != NULL && t->op == GGML_OP_NONE);
        const size_t n = ggml_nbytes(t);
        FUZZ_CHECK(n == 0 || inside(t->data, n, image->data, ggml_nbytes(image)));
        if (n > 0) {
            volatile uint8_t last = ((const uint8_t *) t->data)[n - 1];
            (void) last;
        }
    }
    for (int i = 0; i < g->n_nodes; ++i) {
        const struct ggml_tensor * t = g->nodes[i];
        FUZZ_CHECK(t != NULL && (unsigned) t->op < GGML_OP_COUNT);
        for (int j = 0; j < GGML_MAX_SRC; ++j) {
            FUZZ_CHECK(t->src[j] == NULL || position(g, t->src[j], i) >= 0);
        }
        const size_t n = ggml_nbytes(t);
        if (n == 0) {
            continue;
        }
        if (t->view_src != NULL) {
            // within what the source's own strides reach
            FUZZ_CHECK(is_view_op(t->op));
            FUZZ_CHECK(inside(t->data, n, t->view_src->data, ggml_nbytes(t->view_src)));
        } else {
            FUZZ_CHECK(inside(t->data, n, ggml_get_mem_buffer(ctx_eval), ggml_get_mem_size(ctx_eval)));
        }
        volatile uint8_t last = ((const uint8_t *) t->data)[n - 1];
        (void) last;
    }
}

// The same records: type, operation, shape, strides, name, parameters and
// source positions.
void check_same(const struct ggml_cgraph * a, const struct ggml_cgraph * b) {
    FUZZ_CHECK(a->n_leafs == b->n_leafs && a->n_nodes == b->n_nodes);
    for (int i = 0; i < a->n_leafs + a->n_nodes; ++i) {
        const bool leaf = i < a->n_leafs;
        const struct ggml_tensor * x = leaf ? a->leafs[i] : a->nodes[i - a->n_leafs];
        const struct ggml_tensor * y = leaf ? b->leafs[i] : b->nodes[i - b->n_leafs];
        FUZZ_CHECK(x->type == y->type && x->op == y->op);
        FUZZ_CHECK(memcmp(x->ne, y->ne, sizeof(x->ne)) == 0 && memcmp(x->nb, y->nb, sizeof(x->nb)) == 0);
        FUZZ_CHECK(strcmp(x->name, y->name) == 0);
        FUZZ_CHECK(memcmp(x->op_params, y->op_params, sizeof(x->op_params)) == 0);
        if (leaf) {
            FUZZ_CHECK(memcmp(x->data, y->data, ggml_nbytes(x)) == 0);
            continue;
        }
        const int k = i - a->n_leafs;
        for (int j = 0; j < GGML_MAX_SRC; ++j) {
            FUZZ_CHECK((x->src[j] == NULL) == (y->src[j] == NULL));
            if (x->src[j] != NULL) {
                FUZZ_CHECK(position(a, x->src[j], k) == position(b, y->src[j], k));
            }
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    // graphs that fit the machine but take more than this are refused alike,
    // and the inputs stay quick
    GGML_NS::graph_import_memory_limit = 64 << 20;

    struct ggml_context * ctx_data = NULL;
    struct ggml_context * ctx_eval = NULL;
    struct ggml_cgraph * g = ggml_graph_import(fuzz_input_path(data, size), &ctx_data, &ctx_eval);
    if (g != NULL) {
        FUZZ_CHECK(ctx_data != NULL && ctx_eval != NULL);
        check_graph(g, ctx_data, ctx_eval);

        // what it exports imports again as the same graph
        const char * path = fuzz_input_path(NULL, 0);
        ggml_graph_export(g, path);
        struct ggml_context * back_data = NULL;
        struct ggml_context * back_eval = NULL;
        struct ggml_cgraph * back = ggml_graph_import(path, &back_data, &back_eval);
        FUZZ_CHECK(back != NULL);
        check_same(g, back);
        ggml_free(back_data);
        ggml_free(back_eval);
    }
    ggml_free(ctx_data);
    ggml_free(ctx_eval);
    return fuzz_verdict(g != NULL);
}
