// The free-block allocator, the linear allocator, the graph allocator
// (in-place reuse, early release, outputs kept, plan reuse) and context
// placement; and a differential test on random graphs: placed results equal
// those of a context that owns all its data, and no two live tensors share
// memory.

#include "test-util.h"
#include "test-device-backend.h"

#include "ggml-alloc-impl.h"
#include "ggml-alloc.h"
#include "ggml-backend-impl.h"

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

using namespace GGML_NS;

using namespace lantern_test;

namespace {

// Free-block allocator

struct dyn_holder {
    // Owned by the holder: made in the constructor and freed in the destructor. Keep holders local
    // and do not copy one, since both copies would free the same allocator.
    ggml_dyn_tallocr * a;
    explicit dyn_holder(size_t alignment) : a(ggml_dyn_tallocr_new(alignment)) {}
    ~dyn_holder() { ggml_dyn_tallocr_free(a); }
};

// Sizes are rounded up to the alignment by remainder: 10 takes [0,24), 25 takes 48 bytes as
// [24,72), and 24 takes [72,96). Rounding with a bit mask works only for powers of two; with 24 it
// would turn 10 into 32 and the second offset would be wrong.
TEST(DynAllocator, RoundsByRemainderAndTracksTheHighWaterMark) {
    dyn_holder d(24); // not a power of two
    EXPECT_EQ(ggml_dyn_tallocr_alloc(d.a, 10), 0u);
    EXPECT_EQ(ggml_dyn_tallocr_alloc(d.a, 25), 24u);
    EXPECT_EQ(ggml_dyn_tallocr_alloc(d.a, 24), 72u);
    EXPECT_EQ(ggml_dyn_tallocr_max_size(d.a), 96u);
    ggml_dyn_tallocr_free_tensor(d.a, 72, 24);
    EXPECT_EQ(ggml_dyn_tallocr_max_size(d.a), 96u); // a release does not lower it
    ggml_dyn_tallocr_reset(d.a);
    EXPECT_EQ(ggml_dyn_tallocr_max_size(d.a), 0u);
    // After a reset the whole range is one free block again, whatever was still allocated.
    EXPECT_EQ(d.a->n_free_blocks, 1);
}

// The six blocks lie end to end at 0, 32, 64, 96, 128 and 192. Blocks 1, 3 and 5 stay live, so the
// three holes cannot merge with each other, and block 5 also keeps the 64-byte hole apart from the
// tail. That makes four free blocks.
TEST(DynAllocator, BestFitPrefersTheLaterOfEqualBlocksAndReleasesMerge) {
    dyn_holder d(32);
    size_t off[6];
    for (int i = 0; i < 6; i++) {
        off[i] = ggml_dyn_tallocr_alloc(d.a, i == 4 ? 64 : 32);
    }
    // holes: [0,32) [64,96) [128,192): two of 32 and one of 64
    ggml_dyn_tallocr_free_tensor(d.a, off[0], 32);
    ggml_dyn_tallocr_free_tensor(d.a, off[2], 32);
    ggml_dyn_tallocr_free_tensor(d.a, off[4], 64);
    EXPECT_EQ(d.a->n_free_blocks, 4);
    EXPECT_EQ(ggml_dyn_tallocr_alloc(d.a, 32), off[2]); // smallest fit, later of the two
    EXPECT_EQ(ggml_dyn_tallocr_alloc(d.a, 40), off[4]); // only the 64 block fits, and 40 rounds up to it
    // Opens [64,96) again, so that block 1 at [32,64) has a free neighbour on both sides. Block 3
    // at 96 is still live and bounds the merged block.
    ggml_dyn_tallocr_free_tensor(d.a, off[2], 32);

    // releasing the block between two free neighbours merges all three
    ggml_dyn_tallocr_free_tensor(d.a, off[1], 32);
    // Stops the test here if the table is empty, before entry 0 is read below.
    ASSERT_GE(d.a->n_free_blocks, 1);
    EXPECT_EQ(d.a->free_blocks[0].offset, 0u);
    EXPECT_EQ(d.a->free_blocks[0].size, 96u);
    EXPECT_EQ(d.a->n_free_blocks, 2); // the merged block and the tail
}

// Alternate blocks are released while the odd ones stay live, so no hole touches another or the
// tail and none can merge. Each release thus needs a table entry of its own. Whatever the
// allocator does when the table has no room, it must keep the entry count in bounds and never hand
// out bytes that are in use.
TEST(DynAllocator, AFullBlockTableNeverOverlapsLiveRanges) {
    dyn_holder d(16);
    std::vector<size_t> offs;
    for (int i = 0; i < 700; i++) {
        offs.push_back(ggml_dyn_tallocr_alloc(d.a, 16));
    }
    std::vector<std::pair<size_t, size_t>> live;
    for (int i = 0; i < 700; i++) {
        if (i % 2 == 0) {
            ggml_dyn_tallocr_free_tensor(d.a, offs[i], 16); // 350 separate holes
        } else {
            live.push_back({ offs[i], 16 });
        }
        ASSERT_LE(d.a->n_free_blocks, MAX_FREE_BLOCKS);
    }
    for (int i = 0; i < 400; i++) {
        // Sizes cycle through 16, 32 and 48. All are multiples of the alignment, so the size asked
        // for is also the size taken and the range check below is exact.
        const size_t size = 16 * (1 + i % 3);
        const size_t o = ggml_dyn_tallocr_alloc(d.a, size);
        for (const auto & l : live) {
            // Two half-open ranges are disjoint when one ends at or before the start of the other.
            // New blocks join the live list too, so later requests are checked against them as
            // well as against the first 350.
            ASSERT_TRUE(o + size <= l.first || l.first + l.second <= o) << o << " overlaps " << l.first;
        }
        live.push_back({ o, size });
    }
}

TEST(DynAllocatorDeathTest, RequestBeyondTheTail) {
    dyn_holder d(32);
    // With a 64-bit size_t the request is 2^63, already a multiple of 32. Rounding up leaves it
    // unchanged instead of wrapping round to a small size that would fit.
    EXPECT_ASSERT_DEATH(ggml_dyn_tallocr_alloc(d.a, SIZE_MAX / 2 + 1), "not enough space in the buffer");
}

// Linear allocator

TEST(LinearAllocator, ConsecutiveAlignedAddressesAndOverflowStops) {
    ggml_backend_buffer_t buf = ggml_backend_buft_alloc_buffer(ggml_backend_cpu_buffer_type(), 128);
    // With true as the second argument the context creates tensors without data, which is what an
    // allocator needs to place them. Without it the context owns the data, and placement is
    // refused, as the last ContextPlacement test shows.
    context_holder c(8 << 20, true);
    ggml_tallocr t = ggml_tallocr_new(buf);
    EXPECT_EQ(t.offset, 0u);
    EXPECT_EQ(t.alignment, 32u);
    ggml_tensor * a = ggml_new_tensor_1d(c.ctx, GGML_TYPE_F32, 3);  // 12 -> 32
    ggml_tensor * b = ggml_new_tensor_1d(c.ctx, GGML_TYPE_F32, 16); // 64
    ggml_tensor * x = ggml_new_tensor_1d(c.ctx, GGML_TYPE_F32, 9);  // 36 -> 64, does not fit
    ggml_set_name(x, "too-big");
    ggml_tallocr_alloc(&t, a);
    ggml_tallocr_alloc(&t, b);
    char * base = (char *) ggml_backend_buffer_get_base(buf);
    EXPECT_EQ(a->data, base);
    EXPECT_EQ(b->data, base + 32);
    EXPECT_EQ(a->buffer, buf);
    // a and b have used 32 + 64 = 96 of the 128 bytes, so 32 remain. The 36 bytes of x round up to
    // 64, and the message reports the rounded size.
    EXPECT_ASSERT_DEATH(ggml_tallocr_alloc(&t, x),
                        "ggml_tallocr_alloc: not enough space in the buffer to allocate too-big \\(needed 64, available 32\\)");
    ggml_backend_buffer_free(buf);
}

// Graph allocator

struct galloc_holder {
    // Owned by the holder, like the allocator in dyn_holder. The buffers it makes for a graph
    // belong to it, so tensors placed through it are usable only while the holder lives.
    ggml_gallocr_t g;
    explicit galloc_holder(ggml_backend_buffer_type_t buft) : g(ggml_gallocr_new(buft)) {}
    // One planned buffer per array entry. Naming the same type twice still gives two separate
    // buffers, which the tests below rely on to exercise placement across buffers without a second
    // device.
    galloc_holder(ggml_backend_buffer_type_t * bufts, int n) : g(ggml_gallocr_new_n(bufts, n)) {}
    ~galloc_holder() { ggml_gallocr_free(g); }
};

// Each operation of the chain can write over its first operand, so x, ad, sc and sm fall on one
// block. An output flag on sc forbids overwriting sc, but not sc itself taking over ad. Only sm
// has to move then.
TEST(GraphAllocator, InPlaceChainSharesOneBlockUntilAnOutputIntervenes) {
    for (bool scale_is_output : { false, true }) {
        // Built anew for each round, because the output flag and the data pointers stay on the
        // tensors.
        context_holder c(8 << 20, true);
        ggml_tensor * in = ggml_new_tensor_2d(c.ctx, GGML_TYPE_F32, 16, 4);
        ggml_tensor * w  = ggml_new_tensor_2d(c.ctx, GGML_TYPE_F32, 16, 4);
        ggml_set_input(in);
        ggml_set_input(w);
        ggml_tensor * x  = ggml_sqr(c.ctx, in); // an intermediate with one consumer
        ggml_tensor * ad = ggml_add(c.ctx, x, w);
        ggml_tensor * sc = ggml_scale(c.ctx, ad, 2.0f);
        ggml_tensor * sm = ggml_soft_max(c.ctx, sc);
        if (scale_is_output) {
            // Has to be set before the graph is allocated, since the plan is what honours it.
            ggml_set_output(sc);
        }
        ggml_cgraph * g = ggml_new_graph(c.ctx);
        ggml_build_forward_expand(g, sm);

        galloc_holder ga(ggml_backend_cpu_buffer_type());
        ASSERT_TRUE(ggml_gallocr_alloc_graph(ga.g, g));
        EXPECT_EQ(ad->data, x->data);
        EXPECT_EQ(sc->data, x->data);
        if (scale_is_output) {
            EXPECT_NE(sm->data, sc->data);
        } else {
            EXPECT_EQ(sm->data, x->data);
        }
        // inputs are never reused: w keeps its own block
        EXPECT_NE(w->data, x->data);
    }
}

// A block may be taken over only by its sole remaining reader. c1 cannot overwrite p because c2
// still reads it. c2 takes over c1, and once c2 is placed p has no reader left, so its 256 bytes
// become a hole that fits c3 exactly.
TEST(GraphAllocator, TwoConsumersBlockInPlaceAndReleaseAfterTheSecond) {
    context_holder c(8 << 20, true);
    ggml_tensor * in = ggml_new_tensor_1d(c.ctx, GGML_TYPE_F32, 64);
    ggml_set_input(in);
    ggml_tensor * p  = ggml_sqr(c.ctx, in);
    ggml_tensor * c1 = ggml_sqr(c.ctx, p);     // p has two consumers: no takeover
    ggml_tensor * c2 = ggml_mul(c.ctx, c1, p); // last use of p; takes over c1 (slot 0)
    ggml_tensor * c3 = ggml_cont(c.ctx, c2);   // no in-place: gets the block p gave back
    ggml_cgraph * g = ggml_new_graph(c.ctx);
    ggml_build_forward_expand(g, c3);

    galloc_holder ga(ggml_backend_cpu_buffer_type());
    ASSERT_TRUE(ggml_gallocr_alloc_graph(ga.g, g));
    EXPECT_NE(c1->data, p->data);
    EXPECT_EQ(c2->data, c1->data);
    EXPECT_EQ(c3->data, p->data);
}

// The plan is made for two nodes and then used with a graph of three. With one buffer the
// allocator can plan again by itself. With two it returns false, because ggml_gallocr_alloc_graph
// is given no buffer ids and cannot tell where the nodes belong; the caller has to reserve again.
TEST(GraphAllocator, StalePlanIsReplannedWithOneBufferAndRefusedWithTwo) {
    for (int n_bufs : { 1, 2 }) {
        context_holder c(8 << 20, true);
        ggml_tensor * in = ggml_new_tensor_1d(c.ctx, GGML_TYPE_F32, 32);
        ggml_set_input(in);
        ggml_tensor * a = ggml_sqr(c.ctx, in);
        ggml_tensor * b = ggml_scale(c.ctx, a, 3.0f);
        ggml_cgraph * g1 = ggml_new_graph(c.ctx);
        ggml_build_forward_expand(g1, b);

        ggml_backend_buffer_type_t bufts[2] = { ggml_backend_cpu_buffer_type(), ggml_backend_cpu_buffer_type() };
        // n_bufs decides how many entries of bufts are used, so the first round sees a single
        // buffer.
        galloc_holder ga(bufts, n_bufs);
        ASSERT_TRUE(ggml_gallocr_reserve(ga.g, g1));

        context_holder c2(8 << 20, true);
        ggml_tensor * in2 = ggml_new_tensor_1d(c2.ctx, GGML_TYPE_F32, 32);
        ggml_set_input(in2);
        ggml_tensor * d = ggml_neg(c2.ctx, ggml_scale(c2.ctx, ggml_sqr(c2.ctx, in2), 3.0f));
        ggml_cgraph * g2 = ggml_new_graph(c2.ctx);
        ggml_build_forward_expand(g2, d); // one node more than planned
        EXPECT_EQ(ggml_gallocr_alloc_graph(ga.g, g2), n_bufs == 1) << n_bufs;
    }
}

// Both graphs have the same operations and node count; only the tensor size differs, 128 bytes
// against 256. The node count alone therefore cannot show that the plan no longer fits, and the
// sizes have to be compared too.
TEST(GraphAllocator, SameShapedGraphReusesThePlanAndLargerTensorsReplan) {
    context_holder c(8 << 20, true);
    ggml_tensor * in = ggml_new_tensor_1d(c.ctx, GGML_TYPE_F32, 32);
    ggml_set_input(in);
    ggml_tensor * out = ggml_sqr(c.ctx, ggml_scale(c.ctx, in, 2.0f));
    ggml_cgraph * g = ggml_new_graph(c.ctx);
    ggml_build_forward_expand(g, out);

    galloc_holder ga(ggml_backend_cpu_buffer_type());
    ASSERT_TRUE(ggml_gallocr_alloc_graph(ga.g, g));
    const size_t size1 = ggml_gallocr_get_buffer_size(ga.g, 0);
    // 128 is one tensor of 32 floats, the least that any plan needs. The bound leaves open how
    // much the tensors share.
    EXPECT_GE(size1, 128u);

    context_holder c2(8 << 20, true);
    ggml_tensor * in2 = ggml_new_tensor_1d(c2.ctx, GGML_TYPE_F32, 64);
    ggml_set_input(in2);
    ggml_tensor * out2 = ggml_sqr(c2.ctx, ggml_scale(c2.ctx, in2, 2.0f));
    ggml_cgraph * g2 = ggml_new_graph(c2.ctx);
    ggml_build_forward_expand(g2, out2);
    ASSERT_TRUE(ggml_gallocr_alloc_graph(ga.g, g2));
    EXPECT_GT(ggml_gallocr_get_buffer_size(ga.g, 0), size1);
    EXPECT_NE(out2->data, nullptr);
}

TEST(GraphAllocator, PreallocatedGraphStillGetsEmptyBuffersForItsViews) {
    context_holder c(8 << 20, true);
    ggml_tensor * a = ggml_new_tensor_1d(c.ctx, GGML_TYPE_F32, 16);
    // Places a, the only tensor in the context so far. The views are created afterwards and so are
    // not initialised by this call.
    ggml_backend_buffer_t wbuf = ggml_backend_alloc_ctx_tensors_from_buft(c.ctx, ggml_backend_cpu_buffer_type());
    ggml_tensor * v = ggml_view_1d(c.ctx, a, 4, 8);
    v->data = NULL; // as if created before a was placed
    ggml_tensor * r = ggml_reshape_2d(c.ctx, v, 2, 2);
    r->data = NULL;
    ggml_cgraph * g = ggml_new_graph(c.ctx);
    ggml_build_forward_expand(g, r);

    ggml_backend_buffer_type_t bufts[2] = { ggml_backend_cpu_buffer_type(), ggml_backend_cpu_buffer_type() };
    galloc_holder ga(bufts, 2);
    ASSERT_TRUE(ggml_gallocr_reserve(ga.g, g));
    // a already has its memory and the views have none of their own, so neither buffer needs a
    // byte. Reserving such a graph must still succeed.
    EXPECT_EQ(ggml_gallocr_get_buffer_size(ga.g, 0), 0u);
    EXPECT_EQ(ggml_gallocr_get_buffer_size(ga.g, 1), 0u);
    ASSERT_TRUE(ggml_gallocr_alloc_graph(ga.g, g));
    EXPECT_NE(v->buffer, nullptr);
    // r starts at byte 0 of v, and v starts at byte 8 of a, so the offsets add up to 8. Both
    // pointers were cleared above, so the address comes from the allocation.
    EXPECT_EQ(r->data, (char *) a->data + 8);
    // Valid ids are 0 and 1; 2 is the first one past the end.
    EXPECT_ASSERT_DEATH(ggml_gallocr_get_buffer_size(ga.g, 2), "buffer_id >= 0 && buffer_id < galloc->n_buffers");
    ggml_backend_buffer_free(wbuf);
}

// Only the reshape v carries the output flag, while the memory belongs to p. The allocator has to
// follow the view to its source and keep p's block, or the later tensors could land on it once v
// has been read for the last time.
TEST(GraphAllocator, OutputViewKeepsTheMemoryItShows) {
    context_holder c(8 << 20, true);
    ggml_tensor * in = ggml_new_tensor_2d(c.ctx, GGML_TYPE_F32, 8, 4);
    ggml_set_input(in);
    ggml_tensor * p = ggml_sqr(c.ctx, in);
    ggml_tensor * v = ggml_reshape_2d(c.ctx, p, 4, 8);
    ggml_set_output(v); // the caller reads p's memory through v after the graph
    ggml_tensor * q = ggml_cont(c.ctx, ggml_transpose(c.ctx, v));
    ggml_tensor * r = ggml_neg(c.ctx, q);
    ggml_tensor * z = ggml_cont(c.ctx, r); // would take the block p gave back
    ggml_cgraph * g = ggml_new_graph(c.ctx);
    ggml_build_forward_expand(g, v);
    ggml_build_forward_expand(g, z);
    galloc_holder ga(ggml_backend_cpu_buffer_type());
    ASSERT_TRUE(ggml_gallocr_alloc_graph(ga.g, g));
    // None of the three may touch p's 128 bytes. The test compares whole ranges, since a partial
    // overlap would spoil the output as much as an equal address.
    for (ggml_tensor * t : { q, r, z }) {
        const char * tb = (const char *) t->data;
        const char * pb = (const char *) p->data;
        EXPECT_TRUE(tb + ggml_nbytes(t) <= pb || pb + ggml_nbytes(p) <= tb) << t->name;
    }
}

TEST(GraphAllocator, MemoryGoesBackToTheBufferItCameFrom) {
    // a leaf planned in buffer 1 whose last consumer is planned in buffer 0
    context_holder c(8 << 20, true);
    ggml_tensor * in = ggml_new_tensor_1d(c.ctx, GGML_TYPE_F32, 64);
    ggml_set_input(in);
    ggml_tensor * a = ggml_sqr(c.ctx, in);   // buffer 0, offset 0
    ggml_tensor * b = ggml_scale(c.ctx, a, 2.0f); // in place of a
    ggml_tensor * d = ggml_cont(c.ctx, b);   // must not land on a/b
    ggml_set_output(d);
    // b still takes over a, but its own block must outlive the graph, so d needs a second one.
    ggml_set_output(b);
    ggml_cgraph * g = ggml_new_graph(c.ctx);
    ggml_build_forward_expand(g, d);
    ggml_backend_buffer_type_t bufts[2] = { ggml_backend_cpu_buffer_type(), ggml_backend_cpu_buffer_type() };
    galloc_holder ga(bufts, 2);
    const int node_ids[3] = { 0, 0, 0 };
    // in sits in buffer 1 while a, its reader, sits in buffer 0, both at offset 0. If in's range
    // were released into buffer 0, the bytes of a and b would count as free and d could be given
    // them.
    const int leaf_ids[1] = { 1 };
    // node_ids needs one entry per graph node, so the count is checked before the array is handed
    // over.
    ASSERT_EQ(g->n_nodes, 3);
    ASSERT_TRUE(ggml_gallocr_reserve_n(ga.g, g, node_ids, leaf_ids));
    ASSERT_TRUE(ggml_gallocr_alloc_graph(ga.g, g));
    EXPECT_NE(in->buffer, a->buffer);
    EXPECT_EQ(b->data, a->data);
    EXPECT_NE(d->data, b->data);
    // Each tensor has 64 floats, 256 bytes. Buffer 0 holds the block of a and b plus d, 512 in
    // all; buffer 1 holds only in.
    EXPECT_EQ(ggml_gallocr_get_buffer_size(ga.g, 0), 512u);
    EXPECT_EQ(ggml_gallocr_get_buffer_size(ga.g, 1), 256u);
}

// scale could write over a, whose only reader it is, but b is planned in the other buffer. A
// takeover would put b into buffer 0 against the given ids, so b needs 256 bytes of its own in
// buffer 1.
TEST(GraphAllocator, NoInPlaceTakeoverAcrossBuffers) {
    context_holder c(8 << 20, true);
    ggml_tensor * in = ggml_new_tensor_1d(c.ctx, GGML_TYPE_F32, 64);
    ggml_set_input(in);
    ggml_tensor * a = ggml_sqr(c.ctx, in);
    ggml_tensor * b = ggml_scale(c.ctx, a, 2.0f);
    ggml_cgraph * g = ggml_new_graph(c.ctx);
    ggml_build_forward_expand(g, b);
    ggml_backend_buffer_type_t bufts[2] = { ggml_backend_cpu_buffer_type(), ggml_backend_cpu_buffer_type() };
    galloc_holder ga(bufts, 2);
    const int node_ids[2] = { 0, 1 };
    const int leaf_ids[1] = { 0 };
    ASSERT_TRUE(ggml_gallocr_reserve_n(ga.g, g, node_ids, leaf_ids));
    ASSERT_TRUE(ggml_gallocr_alloc_graph(ga.g, g));
    EXPECT_NE(b->buffer, a->buffer);
    EXPECT_EQ(ggml_gallocr_get_buffer_size(ga.g, 1), 256u);
    // every tensor lies inside its own buffer
    for (ggml_tensor * t : { in, a, b }) {
        const char * base = (const char *) ggml_backend_buffer_get_base(t->buffer);
        EXPECT_GE((const char *) t->data, base);
        EXPECT_LE((const char *) t->data + ggml_nbytes(t), base + ggml_backend_buffer_get_size(t->buffer));
    }
}

// A buffer type whose allocations always fail.
const char * failing_name(ggml_backend_buffer_type_t) { return "FAILING"; }
// NULL is how a buffer type reports that it could not allocate.
ggml_backend_buffer_t failing_alloc(ggml_backend_buffer_type_t, size_t) { return NULL; }
size_t failing_alignment(ggml_backend_buffer_type_t) { return 32; }
bool failing_supports(ggml_backend_buffer_type_t, ggml_backend_t) { return true; }

TEST(GraphAllocator, BufferAllocationFailureIsReported) {
    ggml_backend_buffer_type failing = {
        { failing_name, failing_alloc, failing_alignment, NULL, NULL, failing_supports, NULL }, NULL };
    context_holder c(8 << 20, true);
    ggml_tensor * in = ggml_new_tensor_1d(c.ctx, GGML_TYPE_F32, 10);
    ggml_set_input(in);
    ggml_cgraph * g = ggml_new_graph(c.ctx);
    // The 10 floats take 40 bytes, 64 after rounding to the alignment of 32. The message below
    // expects 64 in total, a single block, so sqr is planned in place of its input.
    ggml_build_forward_expand(g, ggml_sqr(c.ctx, in));
    galloc_holder ga(&failing);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(ggml_gallocr_reserve(ga.g, g));
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "ggml_gallocr_reserve_n: failed to allocate FAILING buffer of size 64"),
              std::string::npos);
    // A failed reserve leaves no buffer, and its size reads as 0 instead of the planned 64.
    EXPECT_EQ(ggml_gallocr_get_buffer_size(ga.g, 0), 0u);
}

// Context placement

TEST(ContextPlacement, SplitsAtTheMaximumSizeIntoAMultiBuffer) {
    test_device::config cfg;
    // One tensor of 60 bytes fits, but two need 120, so each of the three gets a buffer of its
    // own.
    cfg.max_buffer_size = 100;
    cfg.alignment = 4;
    ggml_backend_t dev = test_device::init(cfg);
    context_holder c(8 << 20, true);
    ggml_tensor * t[3];
    for (auto & x : t) {
        x = ggml_new_tensor_1d(c.ctx, GGML_TYPE_F32, 15); // 60 bytes
    }
    // Element 3 is byte 12 of t[2]. The view takes no space, which is why the total stays at 3 *
    // 60 = 180, and it must follow its source into the third buffer.
    ggml_tensor * v = ggml_view_1d(c.ctx, t[2], 3, 12);
    ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(c.ctx, dev);
    ASSERT_NE(buf, nullptr);
    EXPECT_TRUE(ggml_backend_buffer_is_multi_buffer(buf));
    EXPECT_EQ(ggml_backend_buffer_get_size(buf), 180u);
    EXPECT_EQ(test_device::get_stats(dev).buffers_alive, 4 - 1); // three parts; the multi-buffer is not the device's
    for (int i = 0; i < 3; i++) {
        ASSERT_NE(t[i]->buffer, nullptr);
        EXPECT_EQ(ggml_backend_buffer_get_size(t[i]->buffer), 60u);
        EXPECT_EQ(t[i]->data, ggml_backend_buffer_get_base(t[i]->buffer));
        for (int j = 0; j < i; j++) {
            EXPECT_NE(t[i]->buffer, t[j]->buffer);
        }
    }
    EXPECT_EQ(v->buffer, t[2]->buffer);
    EXPECT_EQ(v->data, (char *) t[2]->data + 12);
    // Freeing the multi-buffer also frees its parts: the device's count drops from three to zero.
    ggml_backend_buffer_free(buf);
    EXPECT_EQ(test_device::get_stats(dev).buffers_alive, 0);

    context_holder c2(8 << 20, true);
    // small would fit and comes before big, so the refusal has to cover the whole context: small
    // must end up without a buffer too.
    ggml_tensor * small = ggml_new_tensor_1d(c2.ctx, GGML_TYPE_F32, 15);
    ggml_tensor * big = ggml_new_tensor_1d(c2.ctx, GGML_TYPE_F32, 30); // 120 bytes
    ggml_set_name(big, "big");
    testing::internal::CaptureStderr();
    EXPECT_EQ(ggml_backend_alloc_ctx_tensors(c2.ctx, dev), nullptr);
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "tensor big is too large to fit in a DEV buffer (tensor size: 120, max buffer size: 100)"),
              std::string::npos);
    EXPECT_EQ(test_device::get_stats(dev).buffers_alive, 0); // nothing left behind
    EXPECT_EQ(small->buffer, nullptr);
    // Freed last, since its counters are read and its buffers released before this.
    ggml_backend_free(dev);
}

TEST(ContextPlacement, NothingToPlaceGivesNull) {
    context_holder c(8 << 20, true);
    ggml_tensor * a = ggml_new_tensor_1d(c.ctx, GGML_TYPE_F32, 4);
    ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors_from_buft(c.ctx, ggml_backend_cpu_buffer_type());
    ASSERT_NE(buf, nullptr);
    EXPECT_NE(a->data, nullptr);
    // a has its data by now, so nothing is left to place. NULL here means there was no work, not
    // that an allocation failed.
    EXPECT_EQ(ggml_backend_alloc_ctx_tensors_from_buft(c.ctx, ggml_backend_cpu_buffer_type()), nullptr);
    ggml_backend_buffer_free(buf);

    context_holder owned(8 << 20);
    ggml_new_tensor_1d(owned.ctx, GGML_TYPE_F32, 4);
    EXPECT_ASSERT_DEATH(ggml_backend_alloc_ctx_tensors_from_buft(owned.ctx, ggml_backend_cpu_buffer_type()),
                        "ggml_get_no_alloc\\(ctx\\) == true");
}

// Differential test on random graphs.

enum class op_kind { add, mul, sub, sqr, scale, soft_max, neg, cont_t, reshape, view_add, count };

// One operation of a random program. Operands are indices, not tensor pointers, so that the same
// program can be built in several contexts. b is drawn for every kind but read only by add, mul,
// sub and view_add.
struct step {
    op_kind kind;
    int a, b; // operand indices; b has a's shape
};

struct program {
    std::vector<step> steps;
    std::vector<int> outputs; // indices of tensors flagged output
};

// The two sizes differ, so a flipped tensor really has another shape and cannot be paired with an
// unflipped one. Either way a tensor has 48 floats, 192 bytes.
const int64_t NE0 = 8, NE1 = 6;
const int N_INPUTS = 3;

// Tensors 0 .. N_INPUTS-1 are inputs of [NE0, NE1]; every step appends one
// tensor of [NE0, NE1] or, flipped, [NE1, NE0].
program random_program(std::mt19937 & rng) {
    program p;
    // flipped[i] tells whether tensor i is [NE1, NE0]. Its length is also the number of tensors so
    // far, so operands are drawn only from earlier tensors and the graph has no cycles.
    std::vector<bool> flipped(N_INPUTS, false);
    const int n_steps = 8 + (int) (rng() % 30);
    for (int s = 0; s < n_steps; s++) {
        step st;
        st.kind = (op_kind) (rng() % (int) op_kind::count);
        st.a = (int) (rng() % flipped.size());
        std::vector<int> same;
        for (int i = 0; i < (int) flipped.size(); i++) {
            if (flipped[i] == flipped[st.a]) {
                same.push_back(i);
            }
        }
        // same holds at least st.a itself, so the remainder is never taken by zero.
        st.b = same[rng() % same.size()];
        const bool flips = st.kind == op_kind::cont_t || st.kind == op_kind::reshape;
        p.steps.push_back(st);
        flipped.push_back(flips ? !flipped[st.a] : flipped[st.a]);
    }
    const int n = (int) flipped.size();
    p.outputs.push_back(n - 1);
    for (int i = 0; i < 3; i++) {
        // The index runs from N_INPUTS to n - 1, so an input is never picked. With 11 tensors it
        // is 3 + (0 to 7), that is 3 to 10. Repeats are harmless: setting the flag twice changes
        // nothing, and a graph takes in a tensor only once.
        p.outputs.push_back(N_INPUTS + (int) (rng() % (n - N_INPUTS)));
    }
    return p;
}

// A program built in one context. tensors uses the program's indices, so entry i means the same
// value in the reference and in the placed build.
struct built {
    std::vector<ggml_tensor *> tensors;
    ggml_cgraph * graph;
};

built build(ggml_context * ctx, const program & p) {
    built b;
    for (int i = 0; i < N_INPUTS; i++) {
        ggml_tensor * in = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, NE0, NE1);
        ggml_set_input(in);
        ggml_format_name(in, "in%d", i);
        b.tensors.push_back(in);
    }
    for (const step & s : p.steps) {
        ggml_tensor * a = b.tensors[s.a];
        ggml_tensor * y = b.tensors[s.b];
        ggml_tensor * r = NULL;
        switch (s.kind) {
            case op_kind::add:      r = ggml_add(ctx, a, y); break;
            case op_kind::mul:      r = ggml_mul(ctx, a, y); break;
            case op_kind::sub:      r = ggml_sub(ctx, a, y); break;
            case op_kind::sqr:      r = ggml_sqr(ctx, a); break;
            case op_kind::scale:    r = ggml_scale(ctx, a, 0.75f); break;
            case op_kind::soft_max: r = ggml_soft_max(ctx, a); break;
            case op_kind::neg:      r = ggml_neg(ctx, a); break;
            // Adds two nodes to the graph, the transpose and the copy, but only the copy gets an
            // index. view_add does the same with its view, so node numbers and tensor indices do
            // not match.
            case op_kind::cont_t:   r = ggml_cont(ctx, ggml_transpose(ctx, a)); break;
            case op_kind::reshape:  r = ggml_reshape_2d(ctx, a, a->ne[1], a->ne[0]); break;
            case op_kind::view_add:
                // The view covers all of a from offset 0 and is the first operand, so the planner
                // meets an in-place candidate that does not own its memory.
                r = ggml_add(ctx, ggml_view_2d(ctx, a, a->ne[0], a->ne[1], a->nb[1], 0), y);
                break;
            case op_kind::count: break;
        }
        b.tensors.push_back(r);
    }
    for (int o : p.outputs) {
        ggml_set_output(b.tensors[o]);
    }
    b.graph = ggml_new_graph(ctx);
    for (int o : p.outputs) {
        // Only what the outputs depend on enters the graph. Steps and inputs that no output needs
        // stay outside it and get no memory.
        ggml_build_forward_expand(b.graph, b.tensors[o]);
    }
    return b;
}

// The tensor that owns t's memory.
const ggml_tensor * owner(const ggml_tensor * t) {
    // One step is enough: ggml lets a view of a view point directly at the tensor that owns the
    // memory.
    return t->view_src ? t->view_src : t;
}

// Every pair of tensors with overlapping memory must have disjoint lives:
// the earlier one is last read no later than the later one is written, and
// when at that very node, only because the node reads it in place.
void check_no_live_overlap(const ggml_cgraph * g) {
    // def is the node index at which a tensor is written, last the index at which it is last read.
    // Both are kept for owners of memory only; reads through a view count for its owner. Leaves
    // have def -1, as they are filled before node 0 runs.
    std::map<const ggml_tensor *, int> def, last;
    for (int i = 0; i < g->n_leafs; i++) {
        def[g->leafs[i]] = -1;
        last[g->leafs[i]] = -1;
    }
    for (int i = 0; i < g->n_nodes; i++) {
        const ggml_tensor * n = g->nodes[i];
        if (n->view_src == NULL) {
            def[n] = i;
            last[n] = i;
        }
        for (int j = 0; j < GGML_MAX_SRC; j++) {
            if (n->src[j] != NULL) {
                last[owner(n->src[j])] = std::max(last[owner(n->src[j])], i);
            }
        }
    }
    // outputs, and what output views show, live past the graph
    for (int i = 0; i < g->n_nodes; i++) {
        if (g->nodes[i]->flags & GGML_TENSOR_FLAG_OUTPUT) {
            // Beyond any node index, so a later tensor that overlaps an output always fails the
            // check below.
            last[owner(g->nodes[i])] = INT32_MAX;
        }
    }
    std::vector<const ggml_tensor *> ts;
    for (auto & kv : def) {
        ts.push_back(kv.first);
    }
    for (const ggml_tensor * x : ts) {
        for (const ggml_tensor * y : ts) {
            // Keeps the pairs where x is written no later than y. Two leaves both have -1 and are
            // compared both ways round; as a leaf is in the graph because a node reads it, its
            // last is at least 0 and any overlap between leaves fails.
            if (x == y || def[x] > def[y]) {
                continue;
            }
            const char * xb = (const char *) x->data;
            const char * yb = (const char *) y->data;
            const bool overlap = xb < yb + ggml_nbytes(y) && yb < xb + ggml_nbytes(x) && x->buffer == y->buffer;
            if (!overlap) {
                continue;
            }
            ASSERT_LE(last[x], def[y]) << x->name << " is still needed when " << y->name << " is written";
            // Node 5 may write over x if node 5 is also the last to read x, as scale does in
            // place. Without that read, x would be needed by another tensor's computation or the
            // overlap would be a planning error.
            if (last[x] == def[y]) {
                bool reads = false;
                for (int j = 0; j < GGML_MAX_SRC; j++) {
                    reads = reads || (y->src[j] != NULL && owner(y->src[j]) == x);
                }
                ASSERT_TRUE(reads) << y->name << " overwrites " << x->name << " without reading it";
            }
        }
    }
}

TEST(GraphAllocatorDifferential, RandomGraphsMatchOwnedDataAndNeverOverlapLiveTensors) {
    // A fixed seed feeds the programs, the inputs and the buffer ids alike. An added draw
    // therefore changes everything after it, and a failing iteration number then names another
    // program.
    std::mt19937 rng(1234);
    ggml_backend_t cpu = ggml_backend_cpu_init();
    ggml_backend_cpu_set_n_threads(cpu, 2);
    for (int iter = 0; iter < 60; iter++) {
        const program p = random_program(rng);
        std::vector<std::vector<float>> inputs;
        std::uniform_real_distribution<float> dist(-2.0f, 2.0f);
        for (int i = 0; i < N_INPUTS; i++) {
            std::vector<float> v(NE0 * NE1);
            for (auto & x : v) {
                x = dist(rng);
            }
            inputs.push_back(v);
        }

        // reference: a context that owns all data
        context_holder ref_ctx(16 << 20);
        built ref = build(ref_ctx.ctx, p);
        for (int i = 0; i < N_INPUTS; i++) {
            // Every input of the reference has data, even one the graph never reads, so no check
            // is needed here.
            memcpy(ref.tensors[i]->data, inputs[i].data(), inputs[i].size() * sizeof(float));
        }
        ASSERT_EQ(ggml_graph_compute_with_ctx(ref_ctx.ctx, ref.graph, 2), GGML_STATUS_SUCCESS);

        // placed: one buffer, or two with random buffer ids per node and leaf
        for (int n_bufs : { 1, 2 }) {
            context_holder c(8 << 20, true);
            built b = build(c.ctx, p);
            ggml_backend_buffer_type_t bufts[2] = { ggml_backend_cpu_buffer_type(), ggml_backend_cpu_buffer_type() };
            galloc_holder ga(bufts, n_bufs);
            // The ids are random per tensor, so operands often lie in another buffer than their
            // result, which rules out a takeover and makes releases cross buffers.
            std::vector<int> node_ids(b.graph->n_nodes), leaf_ids(b.graph->n_leafs);
            for (auto & x : node_ids) {
                x = (int) (rng() % n_bufs);
            }
            for (auto & x : leaf_ids) {
                x = (int) (rng() % n_bufs);
            }
            ASSERT_TRUE(ggml_gallocr_reserve_n(ga.g, b.graph, node_ids.data(), leaf_ids.data()));
            ASSERT_TRUE(ggml_gallocr_alloc_graph(ga.g, b.graph));
            check_no_live_overlap(b.graph);
            // An ASSERT in a helper leaves only the helper. This check ends the test as well and
            // adds the iteration and the buffer count.
            if (HasFatalFailure()) {
                FAIL() << "iteration " << iter << " with " << n_bufs << " buffers";
            }
            for (int i = 0; i < N_INPUTS; i++) {
                if (b.tensors[i]->buffer != NULL) { // an input the graph never reads is not placed
                    // Inputs are written after the allocation, which gives them their memory, and
                    // before the run, which may overwrite them in place.
                    ggml_backend_tensor_set(b.tensors[i], inputs[i].data(), 0, inputs[i].size() * sizeof(float));
                }
            }
            ASSERT_EQ(ggml_backend_graph_compute(cpu, b.graph), GGML_STATUS_SUCCESS);
            // Only outputs can be compared: the block of any other tensor may hold a later result
            // by now.
            for (int o : p.outputs) {
                const ggml_tensor * want = ref.tensors[o];
                std::vector<float> got(ggml_nelements(want));
                ggml_backend_tensor_get(b.tensors[o], got.data(), 0, got.size() * sizeof(float));
                // Compared bit for bit, as both runs do the same operations with two threads.
                // Repeated squaring can overflow to infinity and a subtraction then give NaN,
                // which never equals itself as a float but does match here when the bits agree.
                ASSERT_EQ(memcmp(got.data(), want->data, ggml_nbytes(want)), 0)
                    << "iteration " << iter << ", output " << o << " (" << ggml_op_desc(b.tensors[o]) << "), " << n_bufs
                    << " buffers";
            }
        }
    }
    ggml_backend_free(cpu);
}

} // namespace
