// The v3 hash set and graphs: slot counts, probing, listing order, leaf
// preference of the lookup, and the view, copy, reset and clear rules.

#include "test-v3-util.h"

#include <vector>

using namespace lantern_test;

// Drives the v3 hash set and graph builder with tiny inputs and reads the struct fields back. The
// hash tests use invented pointer values whose remainder picks the slot. The graph tests build
// tensors in a context, expand a result into a graph and check the node, leaf and gradient lists
// and the visited set that the expansion fills. Steps within a test build on each other, so their
// order matters. The death tests match the assertion text of an aborting call.
TEST(V3Hash, ProbeInsertAndFull) {
    ggml_v3_tensor * keys[5] = {};
    // The set borrows the stack array; a null entry is a free slot.
    ggml_v3_hash_set set = { 5, keys };
    // home slot = pointer value mod size; collisions take the next slots
    ggml_v3_tensor * a = (ggml_v3_tensor *) (uintptr_t) (5 * 100 + 2);
    // 1002 % 5 is 2, which a already holds, so b moves on to slot 3. c has 1504 % 5 = 4 and finds
    // its home slot free.
    ggml_v3_tensor * b = (ggml_v3_tensor *) (uintptr_t) (5 * 200 + 2);
    ggml_v3_tensor * c = (ggml_v3_tensor *) (uintptr_t) (5 * 300 + 4);
    EXPECT_EQ(ggml_v3_hash_insert(set, a), 2u);
    EXPECT_EQ(ggml_v3_hash_insert(set, b), 3u);
    EXPECT_EQ(ggml_v3_hash_insert(set, c), 4u);
    EXPECT_EQ(ggml_v3_hash_insert(set, a), GGML_V3_HASHTABLE_ALREADY_EXISTS);
    EXPECT_TRUE(ggml_v3_hash_contains(set, b));
    // 2004 % 5 is 4, taken by c.
    ggml_v3_tensor * d = (ggml_v3_tensor *) (uintptr_t) (5 * 400 + 4);
    EXPECT_EQ(ggml_v3_hash_find_or_insert(set, d), 0u); // wraps to slot 0
    EXPECT_EQ(ggml_v3_hash_find_or_insert(set, d), 0u);
    ggml_v3_tensor * e = (ggml_v3_tensor *) (uintptr_t) (5 * 500 + 1);
    EXPECT_EQ(ggml_v3_hash_insert(set, e), 1u);
    // All five slots are now held: d, e, a, b, c. f starts at 3003 % 5 = 3, passes 4, 0, 1 and 2,
    // and returns to its start, which ends the search with FULL.
    ggml_v3_tensor * f = (ggml_v3_tensor *) (uintptr_t) (5 * 600 + 3);
    EXPECT_EQ(ggml_v3_hash_find(set, f), GGML_V3_HASHTABLE_FULL);
    EXPECT_FALSE(ggml_v3_hash_contains(set, f));
}

static void insert_into_full_set() {
    // 8, 16 and 24 all have home slot 0 of 2, and neither stored key equals 24.
    ggml_v3_tensor * keys[2] = { (ggml_v3_tensor *) 8, (ggml_v3_tensor *) 16 };
    ggml_v3_hash_set set = { 2, keys };
    ggml_v3_hash_insert(set, (ggml_v3_tensor *) 24);
}

TEST(V3HashDeathTest, InsertIntoFullSet) {
    EXPECT_ASSERT_DEATH(insert_into_full_set(), "GGML_V3_ASSERT: ggml:[0-9]+: i != GGML_V3_HASHTABLE_FULL");
}

TEST(V3Graph, OverheadAndSlotCounts) {
    // a 2048-node graph visits through 4099 slots: 4 words of record, 2 x 2048
    // node and leaf pointers and 4099 keys, rounded to 16, plus the header
    const size_t record = sizeof(struct ggml_v3_cgraph);
    // The two pointer arrays take 32768 bytes and the keys 32792.
    const size_t payload = record + 8 * 2 * 2048 + 8 * 4099;
    EXPECT_EQ(ggml_v3_graph_overhead(), 32 + ((payload + 15) & ~(size_t) 15));
    // Gradients add a third pointer array. The slot count lies just above twice the node count:
    // 16411 against 16384.
    const size_t with_grads = record + 8 * 3 * 8192 + 8 * 16411;
    EXPECT_EQ(ggml_v3_graph_overhead_custom(8192, true), 32 + ((with_grads + 15) & ~(size_t) 15));
    v3_context ctx(ggml_v3_graph_overhead() + 64);
    ggml_v3_cgraph * g = ggml_v3_new_graph(ctx);
    EXPECT_EQ(g->size, 2048);
    EXPECT_EQ(g->visited_hash_table.size, 4099u);
    EXPECT_EQ(g->grads, nullptr);
    EXPECT_EQ(ggml_v3_used_mem(ctx), ggml_v3_graph_overhead());
}

TEST(V3Graph, ExpandListsSourcesFirstAndOnce) {
    v3_context ctx(1 << 20);
    ggml_v3_tensor * a = ggml_v3_new_tensor_1d(ctx, GGML_V3_TYPE_F32, 4);
    ggml_v3_tensor * b = ggml_v3_new_tensor_1d(ctx, GGML_V3_TYPE_F32, 4);
    ggml_v3_set_name(b, "b");
    ggml_v3_tensor * s = ggml_v3_add(ctx, a, b);
    // a is reached twice, directly and through s, yet must be listed once.
    ggml_v3_tensor * p = ggml_v3_mul(ctx, s, a);
    ggml_v3_cgraph * g = ggml_v3_new_graph(ctx);
    ggml_v3_build_forward_expand(g, p);
    ASSERT_EQ(g->n_nodes, 2);
    ASSERT_EQ(g->n_leafs, 2);
    EXPECT_EQ(g->nodes[0], s);
    EXPECT_EQ(g->nodes[1], p);
    EXPECT_EQ(g->leafs[0], a);
    EXPECT_EQ(g->leafs[1], b);
    EXPECT_STREQ(a->name, "leaf_0");
    EXPECT_STREQ(b->name, "b");
    EXPECT_STREQ(s->name, "node_0");
    ggml_v3_build_forward_expand(g, p); // already listed: nothing happens
    ggml_v3_build_forward_expand(g, s);
    EXPECT_EQ(g->n_nodes, 2);

    // with the right-to-left order the last source comes first
    ggml_v3_cgraph * r = ggml_v3_new_graph(ctx);
    // The order has to be set before the expansion, which reads it while visiting sources.
    r->order = GGML_V3_CGRAPH_EVAL_ORDER_RIGHT_TO_LEFT;
    ggml_v3_tensor * q = ggml_v3_sub(ctx, ggml_v3_sqr(ctx, a), ggml_v3_sqrt(ctx, b));
    ggml_v3_build_forward_expand(r, q);
    ASSERT_EQ(r->n_nodes, 3);
    EXPECT_EQ(r->nodes[0]->op, GGML_V3_OP_SQRT);
    EXPECT_EQ(r->nodes[1]->op, GGML_V3_OP_SQR);
}

TEST(V3Graph, ParametersAreNodesAndLookupPrefersLeafs) {
    v3_context ctx(1 << 20);
    ggml_v3_tensor * w = ggml_v3_new_tensor_1d(ctx, GGML_V3_TYPE_F32, 4);
    ggml_v3_set_param(ctx, w);
    ggml_v3_tensor * x = ggml_v3_new_tensor_1d(ctx, GGML_V3_TYPE_F32, 4);
    // A leaf and a node share this name, so the lookup has to choose between them.
    ggml_v3_set_name(x, "same");
    ggml_v3_tensor * y = ggml_v3_mul(ctx, w, x);
    ggml_v3_set_name(y, "same");
    ggml_v3_cgraph * g = ggml_v3_new_graph_custom(ctx, 16, true);
    ggml_v3_build_forward_expand(g, y);
    ASSERT_EQ(g->n_nodes, 2);
    EXPECT_EQ(g->nodes[0], w); // NONE with a gradient: a node
    EXPECT_EQ(g->grads[0], w->grad);
    EXPECT_EQ(g->n_leafs, 1);
    EXPECT_EQ(ggml_v3_graph_get_tensor(g, "same"), x);
    EXPECT_EQ(ggml_v3_graph_get_tensor(g, "none"), nullptr);

    // a view shares the arrays; a copy and a duplicate hold the same lists
    ggml_v3_cgraph view = ggml_v3_graph_view(g, 1, 2);
    EXPECT_EQ(view.n_nodes, 1);
    EXPECT_EQ(view.nodes, g->nodes + 1);
    EXPECT_EQ(view.size, 0);
    ggml_v3_cgraph * d = ggml_v3_graph_dup(ctx, g);
    EXPECT_EQ(d->n_nodes, 2);
    EXPECT_EQ(d->nodes[1], y);
    EXPECT_EQ(d->grads[1], y->grad);
    EXPECT_TRUE(ggml_v3_hash_contains(d->visited_hash_table, x));

    // A non-zero gradient first, so that the zero read after the reset proves something.
    ggml_v3_set_f32(w->grad, 3.0f);
    ggml_v3_graph_reset(g);
    EXPECT_EQ(ggml_v3_get_f32_1d(w->grad, 2), 0.0f);
    ggml_v3_graph_clear(g);
    EXPECT_EQ(g->n_nodes, 0);
    EXPECT_FALSE(ggml_v3_hash_contains(g->visited_hash_table, x));
}

TEST(V3GraphDeathTest, CapacityAndCopies) {
    // Three chained squares need three nodes; the third meets a graph with room for two.
    EXPECT_ASSERT_DEATH(
        {
            v3_context ctx(1 << 20);
            ggml_v3_tensor * a = ggml_v3_new_tensor_1d(ctx, GGML_V3_TYPE_F32, 4);
            ggml_v3_cgraph * g = ggml_v3_new_graph_custom(ctx, 2, false);
            ggml_v3_build_forward_expand(g, ggml_v3_sqr(ctx, ggml_v3_sqr(ctx, ggml_v3_sqr(ctx, a))));
        },
        "GGML_V3_ASSERT: ggml:[0-9]+: cgraph->n_nodes < cgraph->size");
    // A default graph carries no gradient array to reset.
    EXPECT_ASSERT_DEATH(
        {
            v3_context ctx(1 << 20);
            ggml_v3_graph_reset(ggml_v3_new_graph(ctx));
        },
        "GGML_V3_ASSERT: ggml:[0-9]+: cgraph->grads != NULL");
}
