// Computation graphs: the pointer hash set, graph memory in a context,
// construction in dependency order with leaf and node naming, views, copies,
// reset, clear and search.

#include "test-allocator-null.h"
#include "test-util.h"

#include "ggml-graph.h"
#include "ggml-impl.h"

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

using namespace lantern_test;
using namespace GGML_NS;

namespace {

// Every node's sources are placed before it, every tensor once, and leafs
// and nodes are exactly what the visited set holds.
void expect_topological(const ggml_cgraph * g) {
    // Filled in placement order, leafs first. A node's source may therefore be any leaf, but among
    // the nodes just an earlier one.
    std::set<const ggml_tensor *> placed;
    for (int i = 0; i < g->n_leafs; ++i) {
        EXPECT_TRUE(placed.insert(g->leafs[i]).second) << "leaf " << i << " twice";
        EXPECT_EQ(g->leafs[i]->op, GGML_OP_NONE);
        EXPECT_EQ(g->leafs[i]->grad, nullptr);
    }
    for (int i = 0; i < g->n_nodes; ++i) {
        const ggml_tensor * n = g->nodes[i];
        for (int s = 0; s < GGML_MAX_SRC; ++s) {
            // A cast result names itself as a source and cannot be placed before itself, so self
            // references are skipped.
            if (n->src[s] != nullptr && n->src[s] != n) {
                EXPECT_TRUE(placed.count(n->src[s])) << "node " << i << " before its source " << s;
            }
        }
        // The node goes in after its sources were looked up; inserted earlier, it would hide
        // nothing but its own self reference, yet the order keeps the rule plain.
        EXPECT_TRUE(placed.insert(n).second) << "node " << i << " twice";
    }
    size_t n_keys = 0;
    for (size_t i = 0; i < g->visited_hash_table.size; ++i) {
        if (g->visited_hash_table.keys[i] != nullptr) {
            ++n_keys;
            EXPECT_TRUE(placed.count(g->visited_hash_table.keys[i]));
        }
    }
    // Each key was found among the placed tensors, so equal counts mean that no placed tensor is
    // absent from the visited set.
    EXPECT_EQ(n_keys, placed.size());
}

// Copies the used part of the array, n_nodes entries and not the full capacity, so that EXPECT_EQ
// can compare order and length at once. The vector also outlives a later clear of the graph.
std::vector<ggml_tensor *> nodes_of(const ggml_cgraph * g) {
    return std::vector<ggml_tensor *>(g->nodes, g->nodes + g->n_nodes);
}

std::vector<ggml_tensor *> leafs_of(const ggml_cgraph * g) {
    return std::vector<ggml_tensor *>(g->leafs, g->leafs + g->n_leafs);
}

// The address modulo set_size is slot: fake_key(3, 5, 1) is 2 * 5 + 3 = 13, and 13 % 5 = 3. The +
// 1 keeps slot 0 with k = 0 from giving a null pointer, which marks a free slot.
ggml_tensor * fake_key(size_t slot, size_t set_size, size_t k) {
    // distinct non-null addresses hashing to `slot`; never dereferenced
    return (ggml_tensor *) (uintptr_t) ((k + 1) * set_size + slot);
}

TEST(HashSet, TableSizes) {
    const struct {
        size_t min, size;
    } cases[] = {
        { 0, 2 }, { 1, 2 }, { 2, 2 }, { 3, 3 }, { 4, 5 }, { 6, 11 }, { 12, 17 }, { 4096, 4099 },
        { 4099, 4099 }, { 4100, 8209 }, { 1048576, 1048583 }, { 1073741828, 2147483659u },
        { 2147483659u, 2147483659u },
        { 2147483660u, 2147483661u },          // beyond the list: even goes to the next odd
        { 2147483661u, 2147483661u },          // and odd stays
        { (1ull << 40), (1ull << 40) | 1 },
    };
    for (const auto & c : cases) {
        // A request gets the first listed size that is not below it: 4099 is kept, while 4100
        // moves up to 8209.
        EXPECT_EQ(ggml_hash_size(c.min), c.size) << c.min;
    }

    struct ggml_hash_set set = ggml_hash_set_new(4096);
    EXPECT_EQ(set.size, 4099u);
    for (size_t i = 0; i < set.size; ++i) {
        ASSERT_EQ(set.keys[i], nullptr);
    }
    // The set is returned by value and its key array comes from the heap, so the caller has to
    // free it.
    free(set.keys);
}

TEST(HashSet, FailedAllocationStops) {
    // more slots than memory can hold: "ggml_malloc: failed to allocate" on
    // standard output, then the assertion "false"
    EXPECT_ASSERT_DEATH(ggml_hash_set_new(SIZE_MAX / 4), "GGML_ASSERT: [^ ]+:[0-9]+: false\n");
}

TEST(HashSet, ProbeInsertAndWrap) {
    // 5 is a size of its own in the list, so the table has exactly five slots and the collisions
    // below can be worked out by hand.
    struct ggml_hash_set set = ggml_hash_set_new(5);
    ASSERT_EQ(set.size, 5u);

    ggml_tensor * a = fake_key(3, 5, 0);
    ggml_tensor * b = fake_key(3, 5, 1); // collides with a
    // Address 9 starts at slot 4, which b has taken by then after moving on from slot 3. The probe
    // wraps, and c ends in slot 0.
    ggml_tensor * c = fake_key(4, 5, 0);
    ggml_tensor * d = fake_key(4, 5, 1); // wraps to slot 0

    EXPECT_FALSE(ggml_hash_contains(set, a));
    EXPECT_EQ(ggml_hash_find(set, a), 3u); // the free slot on its path
    EXPECT_EQ(ggml_hash_insert(set, a), 3u);
    // Inserting a present key returns a marker instead of its slot. ggml_hash_find_or_insert
    // differs here: it returns the slot both times.
    EXPECT_EQ(ggml_hash_insert(set, a), GGML_HASHTABLE_ALREADY_EXISTS);
    EXPECT_EQ(ggml_hash_insert(set, b), 4u);
    EXPECT_EQ(ggml_hash_insert(set, c), 0u);
    // Address 14 starts at slot 4 and passes the occupied slots 4 and 0 before it finds slot 1
    // free.
    EXPECT_EQ(ggml_hash_find_or_insert(set, d), 1u);
    EXPECT_EQ(ggml_hash_find_or_insert(set, d), 1u);
    EXPECT_TRUE(ggml_hash_contains(set, a));
    EXPECT_TRUE(ggml_hash_contains(set, d));
    EXPECT_EQ(ggml_hash_find(set, c), 0u);

    // Address 7 goes to slot 2, the last free one, so no null key is left to end a probe.
    ggml_tensor * e = fake_key(2, 5, 0);
    EXPECT_EQ(ggml_hash_insert(set, e), 2u);

    // full: a missing key's walk returns to its start
    ggml_tensor * f = fake_key(1, 5, 7);
    // Address 41 starts at slot 1 and walks 1, 2, 3, 4, 0. Back at its start, the search reports a
    // full table instead of looping on.
    EXPECT_EQ(ggml_hash_find(set, f), GGML_HASHTABLE_FULL);
    EXPECT_FALSE(ggml_hash_contains(set, f));
    EXPECT_EQ(ggml_hash_find(set, e), 2u); // present keys are still found

    // Lookups answer on a full table, but both inserting calls stop the program, since they have
    // no slot to return.
    EXPECT_ASSERT_DEATH(ggml_hash_insert(set, f), "GGML_ASSERT: [^ ]+:[0-9]+: i != GGML_HASHTABLE_FULL\n");
    EXPECT_ASSERT_DEATH(ggml_hash_find_or_insert(set, f), "GGML_ASSERT: [^ ]+:[0-9]+: i != GGML_HASHTABLE_FULL\n");

    free(set.keys);
}

TEST(Graph, OverheadMatchesPool) {
    const size_t ptr = sizeof(ggml_tensor *);
    // The default graph has room for 2048 nodes and 2048 leafs. Its visited set is sized for both
    // together, 4096 keys, which rounds up to 4099 slots.
    EXPECT_EQ(ggml_graph_overhead(),
              GGML_OBJECT_SIZE + GGML_PAD(sizeof(ggml_cgraph) + 2 * 2048 * ptr + 4099 * ptr, GGML_MEM_ALIGN));

    const struct {
        size_t size;
        bool   grads;
    } cases[] = { { 0, false }, { 1, false }, { 1, true }, { 7, true }, { 100, false }, { 2048, false },
                  { 2048, true }, { 5000, true } };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.size);
        SCOPED_TRACE(c.grads);
        const size_t overhead = ggml_graph_overhead_custom(c.size, c.grads);
        // Nodes and leafs may each reach c.size, so the set is sized for twice that. Capacity 7
        // asks for 14 slots and gets 17; capacity 0 still gets 2.
        const size_t hash_size = ggml_hash_size(c.size * 2);
        EXPECT_EQ(overhead, GGML_OBJECT_SIZE + GGML_PAD(sizeof(ggml_cgraph) + (c.grads ? 3 : 2) * c.size * ptr +
                                                           hash_size * ptr, GGML_MEM_ALIGN));

        // exactly that many bytes hold the graph; 16 fewer do not
        context_holder ctx(overhead);
        ggml_cgraph * g = ggml_new_graph_custom(ctx, c.size, c.grads);
        ASSERT_NE(g, nullptr);
        // The context holds nothing but the graph, so its used memory must equal the announced
        // overhead. Callers size their pools by that number.
        EXPECT_EQ(ggml_used_mem(ctx), overhead);
        EXPECT_EQ(ctx.ctx->objects_begin->type, GGML_OBJECT_TYPE_GRAPH);

        // record, nodes, leafs, hash keys, then grads, all inside the object
        const char * end = (const char *) ggml_get_mem_buffer(ctx) + ggml_used_mem(ctx);
        // The arrays follow the record without gaps, each starting where the one before it ends.
        // Code that changes their order or size must change the overhead calculation with it.
        EXPECT_EQ((const char *) g->nodes, (const char *) (g + 1));
        EXPECT_EQ(g->leafs, g->nodes + c.size);
        EXPECT_EQ(g->visited_hash_table.keys, g->leafs + c.size);
        EXPECT_EQ(g->visited_hash_table.size, hash_size);
        if (c.grads) {
            EXPECT_EQ(g->grads, g->visited_hash_table.keys + hash_size);
            // The last array may end before the object does, because the object's size is padded
            // up to GGML_MEM_ALIGN.
            EXPECT_LE((const char *) (g->grads + c.size), end);
        } else {
            EXPECT_EQ(g->grads, nullptr);
            EXPECT_LE((const char *) (g->visited_hash_table.keys + hash_size), end);
        }
        for (size_t i = 0; i < hash_size; ++i) {
            // A null key means a free slot, so the array must be zeroed when the graph is made;
            // leftover bytes would look like visited tensors.
            ASSERT_EQ(g->visited_hash_table.keys[i], nullptr);
        }
        EXPECT_EQ(g->size, (int) c.size);
        EXPECT_EQ(g->n_nodes, 0);
        EXPECT_EQ(g->n_leafs, 0);
        EXPECT_EQ(g->order, GGML_CGRAPH_EVAL_ORDER_LEFT_TO_RIGHT);
        EXPECT_EQ(g->perf_runs, 0);
        EXPECT_EQ(g->perf_cycles, 0);
        EXPECT_EQ(g->perf_time_us, 0);

        context_holder small(overhead - GGML_MEM_ALIGN);
        // A context that is too small must give a null graph here and not stop the program.
        EXPECT_EQ(ggml_new_graph_custom(small, c.size, c.grads), nullptr);
    }

    // The default constructor must fit the default overhead exactly, and it makes a graph without
    // gradients.
    context_holder ctx(ggml_graph_overhead());
    ggml_cgraph * g = ggml_new_graph(ctx);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->size, GGML_DEFAULT_GRAPH_SIZE);
    EXPECT_EQ(g->grads, nullptr);
}

// a, b leafs; c = a + b; d = c * a; e = c^2; f = d + e
struct diamond {
    context_holder ctx{1 << 20};
    ggml_tensor * a, * b, * c, * d, * e, * f;
    // No tensor is named here, so the names checked in the tests come from the expansion. c is
    // read by both d and e, which shows whether a shared source is placed once.
    diamond() {
        a = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);
        b = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);
        c = ggml_add(ctx, a, b);
        d = ggml_mul(ctx, c, a);
        e = ggml_sqr(ctx, c);
        f = ggml_add(ctx, d, e);
    }
};

TEST(Graph, ForwardExpandOrderAndNames) {
    diamond t;
    ggml_cgraph * g = ggml_new_graph(t.ctx);
    ggml_build_forward_expand(g, t.f);

    EXPECT_EQ(leafs_of(g), (std::vector<ggml_tensor *>{ t.a, t.b }));
    // The walk goes from f to d, then c, then a and b, and places a tensor after its sources: c,
    // then d. Back at f it takes e, whose source c is already visited, and f comes last.
    EXPECT_EQ(nodes_of(g), (std::vector<ggml_tensor *>{ t.c, t.d, t.e, t.f })); // c once, for two readers
    expect_topological(g);
    EXPECT_STREQ(t.a->name, "leaf_0");
    EXPECT_STREQ(t.b->name, "leaf_1");
    EXPECT_STREQ(t.c->name, "node_0");
    EXPECT_STREQ(t.d->name, "node_1");
    EXPECT_STREQ(t.e->name, "node_2");
    EXPECT_STREQ(t.f->name, "node_3");

    // the same result again adds nothing
    ggml_build_forward_expand(g, t.f);
    // f is in the visited set already, so the walk ends at once.
    EXPECT_EQ(g->n_nodes, 4);
    EXPECT_EQ(g->n_leafs, 2);

    // a second result appends only what is new
    ggml_tensor * s = ggml_sum(t.ctx, ggml_scale(t.ctx, t.e, 2.0f));
    ggml_tensor * k = ggml_new_f32(t.ctx, 1.0f);
    ggml_tensor * r = ggml_add1(t.ctx, s, k);
    ggml_build_forward_expand(g, r);
    // The walk from r passes s and the scale node and stops at t.e, which was visited before. The
    // three new nodes are appended, and the earlier ones keep their positions.
    EXPECT_EQ(nodes_of(g), (std::vector<ggml_tensor *>{ t.c, t.d, t.e, t.f, s->src[0], s, r }));
    EXPECT_EQ(leafs_of(g), (std::vector<ggml_tensor *>{ t.a, t.b, k }));
    EXPECT_STREQ(k->name, "leaf_2");
    // The number is the node's index in the whole graph: four nodes were there, and r is the third
    // new one, so it gets 6.
    EXPECT_STREQ(r->name, "node_6");
    expect_topological(g);

    // a leaf alone is placed as a leaf and adds no node
    ggml_tensor * lone = ggml_new_tensor_1d(t.ctx, GGML_TYPE_F32, 1);
    ggml_build_forward_expand(g, lone);
    EXPECT_EQ(g->n_leafs, 4);
    EXPECT_EQ(g->n_nodes, 7);
}

TEST(Graph, NamedTensorsKeepTheirNames) {
    diamond t;
    ggml_set_name(t.a, "input");
    // A name set before the expansion is kept, but its tensor still uses up a number, so e becomes
    // node_2 and no node_1 appears.
    ggml_set_name(t.d, "product");
    ggml_cgraph * g = ggml_new_graph(t.ctx);
    ggml_build_forward_expand(g, t.f);
    EXPECT_STREQ(t.a->name, "input");
    EXPECT_STREQ(t.b->name, "leaf_1"); // counted by placement, named or not
    EXPECT_STREQ(t.c->name, "node_0");
    EXPECT_STREQ(t.d->name, "product");
    EXPECT_STREQ(t.e->name, "node_2");
}

TEST(Graph, RightToLeftOrder) {
    diamond t;
    ggml_cgraph * g = ggml_new_graph(t.ctx);
    // The order is read while the graph is walked, so it must be set before the expansion.
    g->order = GGML_CGRAPH_EVAL_ORDER_RIGHT_TO_LEFT;
    ggml_build_forward_expand(g, t.f);
    // Sources are taken from the last to the first: f leads to e, e to c, and c to b before a.
    // That places c and e first, and d only afterwards.
    EXPECT_EQ(leafs_of(g), (std::vector<ggml_tensor *>{ t.b, t.a }));
    EXPECT_EQ(nodes_of(g), (std::vector<ggml_tensor *>{ t.c, t.e, t.d, t.f }));
    expect_topological(g);

    // any other order value visits left to right
    diamond u;
    ggml_cgraph * h = ggml_new_graph(u.ctx);
    h->order = GGML_CGRAPH_EVAL_ORDER_COUNT;
    ggml_build_forward_expand(h, u.f);
    EXPECT_EQ(nodes_of(h), (std::vector<ggml_tensor *>{ u.c, u.d, u.e, u.f }));
}

TEST(Graph, ParametersAreNodesAndGradientsFollow) {
    context_holder ctx(1 << 20);
    ggml_tensor * w = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);
    ggml_tensor * x = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);
    // This must come before the multiplication, since y gets a gradient because one of its sources
    // has one.
    ggml_set_param(ctx, w);
    ggml_tensor * y = ggml_mul(ctx, w, x);

    ggml_cgraph * g = ggml_new_graph_custom(ctx, 16, true);
    ggml_build_forward_expand(g, y);
    // w has no operation, but as a parameter with a gradient it is placed as a node; x has neither
    // and becomes a leaf.
    EXPECT_EQ(nodes_of(g), (std::vector<ggml_tensor *>{ w, y }));
    EXPECT_EQ(leafs_of(g), (std::vector<ggml_tensor *>{ x }));
    // The gradient array runs parallel to the nodes, so grads[i] belongs to nodes[i].
    EXPECT_EQ(g->grads[0], w->grad);
    EXPECT_EQ(g->grads[1], y->grad);
    EXPECT_NE(y->grad, nullptr);

    ggml_cgraph * h = ggml_new_graph_custom(ctx, 16, false);
    ggml_build_forward_expand(h, y);
    EXPECT_EQ(nodes_of(h), (std::vector<ggml_tensor *>{ w, y }));
    // The tensors still carry their gradients; this graph just has no array to record them in.
    EXPECT_EQ(h->grads, nullptr);
}

TEST(Graph, CastVisitsItselfOnce) {
    context_holder ctx(1 << 20);
    ggml_tensor * a = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);
    // The cast result lists itself among its sources. A tensor has to enter the visited set before
    // its sources are walked, or this one would recurse without end.
    ggml_tensor * c = ggml_cast(ctx, a, GGML_TYPE_F16);
    ggml_cgraph * g = ggml_new_graph(ctx);
    ggml_build_forward_expand(g, c);
    EXPECT_EQ(nodes_of(g), (std::vector<ggml_tensor *>{ c }));
    EXPECT_EQ(leafs_of(g), (std::vector<ggml_tensor *>{ a }));
}

TEST(Graph, ViewOfNodeRange) {
    context_holder ctx(1 << 20);
    ggml_tensor * x = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);
    // As a parameter x counts as a node, so with the 12 squares there are 13.
    ggml_set_param(ctx, x);
    ggml_tensor * cur = x;
    for (int i = 0; i < 12; ++i) {
        cur = ggml_sqr(ctx, cur);
    }
    ggml_cgraph * g = ggml_new_graph_custom(ctx, 64, true);
    // Differs from the default on purpose, so that the check on v.order shows that the view takes
    // over the order.
    g->order = GGML_CGRAPH_EVAL_ORDER_RIGHT_TO_LEFT;
    ggml_build_forward_expand(g, cur);
    ASSERT_EQ(g->n_nodes, 13);

    // The range is half open: nodes 5 to 9, which makes five.
    ggml_cgraph v = ggml_graph_view(g, 5, 10);
    EXPECT_EQ(v.size, 0);
    EXPECT_EQ(v.n_nodes, 5);
    EXPECT_EQ(v.n_leafs, 0);
    // The view points into the arrays of g and copies nothing, so it must not outlive g, and a
    // change to those entries shows through it.
    EXPECT_EQ(v.nodes, g->nodes + 5);
    EXPECT_EQ(v.nodes[0], g->nodes[5]);
    EXPECT_EQ(v.grads, g->grads + 5);
    EXPECT_EQ(v.leafs, nullptr);
    EXPECT_EQ(v.visited_hash_table.size, 0u);
    EXPECT_EQ(v.visited_hash_table.keys, nullptr);
    EXPECT_EQ(v.order, GGML_CGRAPH_EVAL_ORDER_RIGHT_TO_LEFT);
    EXPECT_EQ(v.perf_runs, 0);

    ggml_cgraph * h = ggml_new_graph(ctx);
    ggml_build_forward_expand(h, cur);
    ggml_cgraph w = ggml_graph_view(h, 0, h->n_nodes);
    // Without a gradient array the pointer must stay null. Adding the start index to it would give
    // a bogus address for a later start.
    EXPECT_EQ(w.grads, nullptr);
    EXPECT_EQ(w.n_nodes, h->n_nodes);

    // an empty range is a view too; a range outside the nodes is refused
    EXPECT_EQ(ggml_graph_view(h, 3, 3).n_nodes, 0);
    // h has 13 nodes, so 13 is the largest valid end and 14 is the first one refused. The next
    // line covers a start behind the end.
    EXPECT_ASSERT_DEATH(ggml_graph_view(h, 5, 14), "0 <= i0 && i0 <= i1 && i1 <= cgraph->n_nodes");
    EXPECT_ASSERT_DEATH(ggml_graph_view(h, 6, 5), "0 <= i0 && i0 <= i1 && i1 <= cgraph->n_nodes");

    // a view has no visited set: expanding into it is refused, not a crash
    EXPECT_ASSERT_DEATH(ggml_build_forward_expand(&w, x), "i != GGML_HASHTABLE_FULL");
}

TEST(Graph, CopyAndDup) {
    diamond t;
    // c and e were built before this call and have no gradient, while the new product and sum
    // below get one. The gradient array of g therefore holds null entries too, and the copy must
    // keep them in place.
    ggml_set_param(t.ctx, t.a); // a becomes a node with a gradient
    ggml_tensor * f = ggml_add(t.ctx, ggml_mul(t.ctx, t.c, t.a), t.e);
    ggml_cgraph * g = ggml_new_graph_custom(t.ctx, 32, true);
    g->order = GGML_CGRAPH_EVAL_ORDER_RIGHT_TO_LEFT;
    ggml_build_forward_expand(g, f);

    ggml_cgraph * d = ggml_graph_dup(t.ctx, g);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->size, g->size);
    EXPECT_NE(d->grads, nullptr);
    EXPECT_EQ(d->order, g->order);
    // The copy holds the same tensor pointers in its own arrays; the tensors themselves are not
    // duplicated.
    EXPECT_EQ(nodes_of(d), nodes_of(g));
    EXPECT_EQ(leafs_of(d), leafs_of(g));
    for (int i = 0; i < g->n_nodes; ++i) {
        EXPECT_EQ(d->grads[i], g->grads[i]);
    }
    for (int i = 0; i < g->n_nodes; ++i) {
        EXPECT_TRUE(ggml_hash_contains(d->visited_hash_table, g->nodes[i]));
    }
    // the copied visited set keeps the copy from re-adding anything
    ggml_build_forward_expand(d, f);
    EXPECT_EQ(d->n_nodes, g->n_nodes);
    ggml_tensor * more = ggml_sqr(t.ctx, f);
    ggml_build_forward_expand(d, more);
    // The copy grows by one node while the count of g stays, so the two share no counters.
    EXPECT_EQ(d->n_nodes, g->n_nodes + 1);

    // into a larger graph without clearing it first: old keys stay
    ggml_cgraph * big = ggml_new_graph_custom(t.ctx, 256, true);
    ggml_tensor * other = ggml_new_tensor_1d(t.ctx, GGML_TYPE_F32, 1);
    ggml_build_forward_expand(big, other);
    ggml_graph_cpy(g, big);
    // The counts are replaced and not added up: the leaf placed before is no longer in the array,
    // although its key remains in the visited set.
    EXPECT_EQ(big->n_leafs, g->n_leafs);
    EXPECT_EQ(nodes_of(big), nodes_of(g));
    // A tensor whose key remains counts as visited, so a later expansion would not place it again.
    // Clear the target first if it should start afresh.
    EXPECT_TRUE(ggml_hash_contains(big->visited_hash_table, other));
    EXPECT_TRUE(ggml_hash_contains(big->visited_hash_table, f));

    // a graph without gradients copies into one with them
    ggml_cgraph * plain = ggml_new_graph_custom(t.ctx, 32, false);
    ggml_build_forward_expand(plain, t.f);
    ggml_cgraph * with = ggml_new_graph_custom(t.ctx, 32, true);
    ggml_graph_cpy(plain, with);
    EXPECT_EQ(nodes_of(with), nodes_of(plain));
    // A duplicate follows its source: no gradient array there means none in the copy.
    EXPECT_EQ(ggml_graph_dup(t.ctx, plain)->grads, nullptr);
}

TEST(Graph, CopyRefusals) {
    const char * prefix = "GGML_ASSERT: [^ ]+:[0-9]+: ";
    // src: 3 leafs, 1 node in a 2048-capacity graph
    auto src = [](ggml_context * ctx, bool grads) {
        ggml_tensor * a = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 2);
        ggml_tensor * b = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 2);
        ggml_tensor * c = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 2);
        ggml_cgraph * g = ggml_new_graph_custom(ctx, 2048, grads);
        // The operation takes three inputs, which gives the three leafs and one node. Its null
        // callback is harmless here because the graph is never computed.
        ggml_build_forward_expand(g, ggml_map_custom3_f32(ctx, a, b, c, nullptr));
        return g;
    };
    // Three leafs don't fit a capacity of 2, and this check comes before the one on nodes.
    EXPECT_ASSERT_DEATH(
        {
            context_holder ctx(1 << 20);
            ggml_graph_cpy(src(ctx, false), ggml_new_graph_custom(ctx, 2, false));
        },
        std::string(prefix) + "dst->size >= src->n_leafs\n");
    // One leaf and three nodes: the leafs fit a capacity of 2, so the check on the nodes is the
    // one that stops.
    EXPECT_ASSERT_DEATH(
        {
            context_holder ctx(1 << 20);
            ggml_cgraph * g = ggml_new_graph_custom(ctx, 2048, false);
            ggml_tensor * x = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 2);
            ggml_build_forward_expand(g, ggml_sqr(ctx, ggml_sqr(ctx, ggml_sqr(ctx, x))));
            ggml_graph_cpy(g, ggml_new_graph_custom(ctx, 2, false));
        },
        std::string(prefix) + "dst->size >= src->n_nodes\n");
    // A capacity of 10 holds the three leafs and the node, but its visited set is far smaller than
    // the 4099 slots of the source. Keys are placed by table size, so a source table needs at
    // least as much room.
    EXPECT_ASSERT_DEATH(
        {
            context_holder ctx(1 << 20);
            ggml_graph_cpy(src(ctx, false), ggml_new_graph_custom(ctx, 10, false));
        },
        std::string(prefix) + "dst->visited_hash_table.size >= src->visited_hash_table.size\n");
    // Both capacities are equal, so the sizes pass and just the absent gradient array is left to
    // refuse the copy.
    EXPECT_ASSERT_DEATH(
        {
            context_holder ctx(1 << 20);
            ggml_graph_cpy(src(ctx, true), ggml_new_graph_custom(ctx, 2048, false));
        },
        std::string(prefix) + "dst->grads != NULL\n");
}

TEST(Graph, DupReportsFullPool) {
    // The 64 spare bytes are far too few for a second graph, so the duplicate must come back as
    // null.
    context_holder ctx(ggml_graph_overhead() + 64);
    ggml_cgraph * g = ggml_new_graph(ctx);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(ggml_graph_dup(ctx, g), nullptr);
}

TEST(Graph, ResetZeroesGradients) {
    context_holder ctx(1 << 20);
    ggml_tensor * w = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);
    ggml_tensor * x = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);
    ggml_set_param(ctx, w);
    ggml_tensor * y = ggml_sum(ctx, ggml_mul(ctx, w, x));
    ggml_cgraph * g = ggml_new_graph_custom(ctx, 16, true);
    ggml_build_forward_expand(g, y);
    // The nodes are the parameter w, the product and the sum; all three have a gradient, which the
    // loops below write and read without a null check.
    ASSERT_EQ(g->n_nodes, 3);
    for (int i = 0; i < g->n_nodes; ++i) {
        // A nonzero start value, so that zeros after the reset are the work of the reset.
        ggml_set_f32(g->grads[i], 3.5f);
    }
    ggml_set_f32(x, 2.0f);
    ggml_graph_reset(g);
    for (int i = 0; i < g->n_nodes; ++i) {
        for (int j = 0; j < ggml_nelements(g->grads[i]); ++j) {
            EXPECT_EQ(ggml_get_f32_1d(g->grads[i], j), 0.0f);
        }
    }
    EXPECT_EQ(ggml_get_f32_1d(x, 0), 2.0f); // data of the nodes is untouched

    ggml_cgraph * h = ggml_new_graph(ctx);
    EXPECT_ASSERT_DEATH(ggml_graph_reset(h), "GGML_ASSERT: [^ ]+:[0-9]+: cgraph->grads != NULL\n");
}

TEST(Graph, ClearAndRebuild) {
    diamond t;
    ggml_cgraph * g = ggml_new_graph(t.ctx);
    ggml_build_forward_expand(g, t.f);
    // The pointers are copied out before the clear, so that the rebuilt graph has something to be
    // compared with.
    const std::vector<ggml_tensor *> nodes = nodes_of(g), leafs = leafs_of(g);

    ggml_graph_clear(g);
    EXPECT_EQ(g->n_nodes, 0);
    EXPECT_EQ(g->n_leafs, 0);
    for (size_t i = 0; i < g->visited_hash_table.size; ++i) {
        // The visited set has to be emptied along with the counts; with old keys left in it, the
        // rebuild below would place nothing.
        ASSERT_EQ(g->visited_hash_table.keys[i], nullptr);
    }
    ggml_build_forward_expand(g, t.f);
    EXPECT_EQ(nodes_of(g), nodes);
    EXPECT_EQ(leafs_of(g), leafs);
}

TEST(Graph, GetTensorByName) {
    context_holder ctx(1 << 20);
    ggml_tensor * x = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);
    ggml_tensor * y = ggml_sqr(ctx, x);
    ggml_tensor * z = ggml_sqrt(ctx, y);
    ggml_set_name(y, "same");
    ggml_set_name(z, "result");
    ggml_cgraph * g = ggml_new_graph(ctx);
    ggml_build_forward_expand(g, z);
    ggml_set_name(x, "same"); // a leaf and a node of one name

    // Leafs are searched before nodes, so of two tensors with one name the leaf x is returned and
    // y stays hidden.
    EXPECT_EQ(ggml_graph_get_tensor(g, "same"), x);
    EXPECT_EQ(ggml_graph_get_tensor(g, "result"), z);
    // Names must match in full; a prefix of "result" finds nothing.
    EXPECT_EQ(ggml_graph_get_tensor(g, "resul"), nullptr);
    EXPECT_EQ(ggml_graph_get_tensor(g, "missing"), nullptr);
}

TEST(Graph, CapacityAndLastNodeAssertions) {
    const char * prefix = "GGML_ASSERT: [^ ]+:[0-9]+: ";
    // Three squares over one leaf: two nodes fill the capacity, and placing the third one stops.
    EXPECT_ASSERT_DEATH(
        {
            context_holder ctx(1 << 20);
            ggml_tensor * x = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 2);
            ggml_cgraph * g = ggml_new_graph_custom(ctx, 2, false);
            ggml_build_forward_expand(g, ggml_sqr(ctx, ggml_sqr(ctx, ggml_sqr(ctx, x))));
        },
        std::string(prefix) + "cgraph->n_nodes < cgraph->size\n");
    // Nodes and leafs are limited separately. The three leafs are placed before their node, so the
    // third leaf hits the limit while there is no node yet.
    EXPECT_ASSERT_DEATH(
        {
            context_holder ctx(1 << 20);
            ggml_tensor * a = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 2);
            ggml_tensor * b = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 2);
            ggml_tensor * c = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 2);
            ggml_cgraph * g = ggml_new_graph_custom(ctx, 2, false);
            ggml_build_forward_expand(g, ggml_map_custom3_f32(ctx, a, b, c, nullptr));
        },
        std::string(prefix) + "cgraph->n_leafs < cgraph->size\n");
    // a tensor without an operation that still names a source: it becomes a
    // leaf after its source node, so the expansion does not end with it
    EXPECT_ASSERT_DEATH(
        {
            context_holder ctx(1 << 20);
            ggml_tensor * x = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 2);
            ggml_tensor * odd = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 2);
            odd->src[0] = ggml_sqr(ctx, x);
            ggml_cgraph * g = ggml_new_graph(ctx);
            ggml_build_forward_expand(g, odd);
        },
        std::string(prefix) + "cgraph->nodes\\[cgraph->n_nodes - 1\\] == tensor\n");
    // the capacity must fit the record's 32-bit count
    EXPECT_ASSERT_DEATH(ggml_graph_overhead_custom((size_t) INT32_MAX + 1, false),
                        std::string(prefix) + "size <= INT32_MAX\n");
}

} // namespace
