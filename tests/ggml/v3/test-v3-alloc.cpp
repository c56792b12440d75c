// The v3 graph allocator: block placement by best fit with merging, in-place
// reuse, execution orders with barriers, measure mode, and on real graphs:
// no two live tensors overlap, and the results equal those of a graph whose
// tensors each have storage of their own.

#include "test-v3-util.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

using lantern_test::v3_context;

namespace {

struct allocr_holder {
    ggml_v3_allocr * a;
    explicit allocr_holder(ggml_v3_allocr * alloc) : a(alloc) {}
    ~allocr_holder() { ggml_v3_allocr_free(a); }
    operator ggml_v3_allocr *() const { return a; }
};

// A buffer whose start is a multiple of 64.
struct aligned_buffer {
    void * p;
    size_t size;
    explicit aligned_buffer(size_t n) : size(n) { EXPECT_EQ(posix_memalign(&p, 64, n), 0); }
    ~aligned_buffer() { free(p); }
    size_t offset(const ggml_v3_tensor * t) const { return (size_t) ((char *) t->data - (char *) p); }
};

// A tensor of `bytes` bytes standing for the result of an operation (no
// kernel runs here: only placement is looked at).
ggml_v3_tensor * result(ggml_v3_context * ctx, int64_t bytes, std::vector<ggml_v3_tensor *> srcs = {},
                        ggml_v3_op op = GGML_V3_OP_MUL_MAT) {
    ggml_v3_tensor * t = ggml_v3_new_tensor_1d(ctx, GGML_V3_TYPE_I8, bytes);
    t->op = op;
    for (size_t i = 0; i < srcs.size(); i++) {
        t->src[i] = srcs[i];
    }
    return t;
}

// A graph of exactly these nodes, in this order.
ggml_v3_cgraph * graph_of(ggml_v3_context * ctx, const std::vector<ggml_v3_tensor *> & nodes) {
    ggml_v3_cgraph * g = ggml_v3_new_graph(ctx);
    for (size_t i = 0; i < nodes.size(); i++) {
        g->nodes[i] = nodes[i];
    }
    g->n_nodes = (int) nodes.size();
    return g;
}

TEST(V3Allocr, SmallTensorTakesOneAlignedBlock) {
    aligned_buffer buf(1024);
    allocr_holder alloc(ggml_v3_allocr_new(buf.p, buf.size, 32));
    v3_context ctx(1 << 20, true);
    ggml_v3_tensor * t = ggml_v3_new_tensor_1d(ctx, GGML_V3_TYPE_I8, 10);
    ggml_v3_allocr_alloc(alloc, t);
    EXPECT_EQ(t->data, buf.p);
    EXPECT_EQ(ggml_v3_allocr_max_size(alloc), 32u);
    EXPECT_FALSE(ggml_v3_allocr_is_measure(alloc));

    // an unaligned buffer start is skipped up to the alignment
    allocr_holder off(ggml_v3_allocr_new((char *) buf.p + 8, buf.size - 8, 32));
    ggml_v3_tensor * u = ggml_v3_new_tensor_1d(ctx, GGML_V3_TYPE_I8, 1);
    ggml_v3_allocr_alloc(off, u);
    EXPECT_EQ(u->data, (char *) buf.p + 32);

    // a reset frees the buffer and keeps the highest end reached
    ggml_v3_allocr_reset(alloc);
    EXPECT_EQ(ggml_v3_allocr_max_size(alloc), 32u);
    ggml_v3_tensor * w = ggml_v3_new_tensor_1d(ctx, GGML_V3_TYPE_I8, 4);
    ggml_v3_allocr_alloc(alloc, w);
    EXPECT_EQ(w->data, buf.p);
}

TEST(V3Allocr, BestFitTakesTheLaterOfTheSmallestBlocks) {
    aligned_buffer buf(4096);
    allocr_holder alloc(ggml_v3_allocr_new(buf.p, buf.size, 32));
    v3_context ctx(1 << 20, true);
    // 64, 32, 96, 32, 64, 32 bytes; n6 reads n0, n2 and n4, which then leave
    // free blocks of 64, 96 and 64 bytes before the last block
    ggml_v3_tensor * n[8];
    const int64_t sizes[6] = { 64, 32, 96, 32, 64, 32 };
    for (int i = 0; i < 6; i++) {
        n[i] = result(ctx, sizes[i]);
    }
    n[6] = result(ctx, 32, { n[0], n[2], n[4] });
    n[7] = result(ctx, 64, { n[1], n[3], n[5], n[6] });
    ggml_v3_allocr_alloc_graph(alloc, graph_of(ctx, { n[0], n[1], n[2], n[3], n[4], n[5], n[6], n[7] }));
    EXPECT_EQ(buf.offset(n[6]), 320u);
    EXPECT_EQ(buf.offset(n[7]), 224u) << "the 64-byte block at index 2";
}

TEST(V3Allocr, NeighboursMergeIntoOneBlock) {
    aligned_buffer buf(4096);
    allocr_holder alloc(ggml_v3_allocr_new(buf.p, buf.size, 32));
    v3_context ctx(1 << 20, true);
    ggml_v3_tensor * n[8];
    for (int i = 0; i < 5; i++) {
        n[i] = result(ctx, 32);
    }
    // n5 frees n0 and n3 (blocks at 0 and 96); n6 lands after all, then
    // frees n1 and n2, which lie between them: one free block of 128 bytes
    n[5] = result(ctx, 32, { n[0], n[3] });
    n[6] = result(ctx, 128, { n[1], n[2] });
    n[7] = result(ctx, 128, { n[4], n[5], n[6] });
    ggml_v3_allocr_alloc_graph(alloc, graph_of(ctx, { n[0], n[1], n[2], n[3], n[4], n[5], n[6], n[7] }));
    EXPECT_EQ(buf.offset(n[5]), 160u);
    EXPECT_EQ(buf.offset(n[6]), 192u);
    EXPECT_EQ(buf.offset(n[7]), 0u) << "the merged block";
    EXPECT_EQ(ggml_v3_allocr_max_size(alloc), 320u);
}

TEST(V3Allocr, InPlaceReuseAndItsLimits) {
    aligned_buffer buf(1 << 16);
    v3_context ctx(1 << 20, true);
    ggml_v3_tensor * x = ggml_v3_new_tensor_1d(ctx, GGML_V3_TYPE_F32, 16);
    ggml_v3_tensor * y = ggml_v3_new_tensor_1d(ctx, GGML_V3_TYPE_F32, 16);
    ggml_v3_tensor * a = ggml_v3_add(ctx, x, y);
    ggml_v3_tensor * b = ggml_v3_scale(ctx, a, 2.0f);
    ggml_v3_tensor * c = ggml_v3_cont(ctx, b);
    ggml_v3_tensor * w = ggml_v3_new_tensor_2d(ctx, GGML_V3_TYPE_F32, 16, 16);
    ggml_v3_tensor * m = ggml_v3_mul_mat(ctx, w, c);
    ggml_v3_cgraph * g = ggml_v3_new_graph(ctx);
    ggml_v3_build_forward_expand(g, m);

    // the weight has storage of its own, outside the buffer
    std::vector<float> weight(256);
    w->data = weight.data();
    allocr_holder alloc(ggml_v3_allocr_new(buf.p, buf.size, 32));
    ggml_v3_allocr_alloc_graph(alloc, g);
    EXPECT_EQ(a->data, x->data) << "a takes its first operand's block";
    EXPECT_EQ(b->data, a->data) << "SCALE takes a's block";
    EXPECT_EQ(c->data, b->data) << "CONT takes b's block";
    EXPECT_NE(m->data, c->data) << "MUL_MAT never works in place";
    EXPECT_EQ(w->data, weight.data());

    // an operand read twice is not taken over
    v3_context ctx2(1 << 20, true);
    ggml_v3_tensor * p = ggml_v3_new_tensor_1d(ctx2, GGML_V3_TYPE_F32, 16);
    ggml_v3_tensor * q = ggml_v3_sqr(ctx2, p);
    ggml_v3_tensor * r = ggml_v3_add(ctx2, q, p);
    ggml_v3_cgraph * g2 = ggml_v3_new_graph(ctx2);
    ggml_v3_build_forward_expand(g2, r);
    allocr_holder alloc2(ggml_v3_allocr_new(buf.p, buf.size, 32));
    ggml_v3_allocr_alloc_graph(alloc2, g2);
    EXPECT_NE(q->data, p->data);
    EXPECT_EQ(r->data, q->data);

    // the weight's memory never joins the free list: everything later lies
    // in the buffer
    for (int i = 0; i < 8; i++) {
        ggml_v3_tensor * t = ggml_v3_new_tensor_1d(ctx, GGML_V3_TYPE_F32, 64);
        ggml_v3_allocr_alloc(alloc, t);
        EXPECT_GE((char *) t->data, (char *) buf.p);
        EXPECT_LT((char *) t->data, (char *) buf.p + buf.size);
    }
}

TEST(V3Allocr, BarriersDelayTheRelease) {
    aligned_buffer buf(4096);
    for (bool ordered : { false, true }) {
        v3_context ctx(1 << 20, true);
        ggml_v3_tensor * x  = result(ctx, 64);
        ggml_v3_tensor * x2 = result(ctx, 32);
        ggml_v3_tensor * n0 = result(ctx, 32, { x });
        ggml_v3_tensor * n1 = result(ctx, 64);
        ggml_v3_tensor * n2 = result(ctx, 32, { n0, n1, x2 });
        ggml_v3_cgraph * g = graph_of(ctx, { n0, n1, n2 });
        allocr_holder alloc(ggml_v3_allocr_new(buf.p, buf.size, 32));
        // x and a separator are placed first, so that x's block is not the last
        ggml_v3_allocr_alloc(alloc, x);
        ggml_v3_allocr_alloc(alloc, x2);
        if (ordered) {
            const int seq[5] = { 0, 1, -1, 2, -1 };
            ggml_v3_allocr_set_parse_seq(alloc, seq, 5);
        }
        ggml_v3_allocr_alloc_graph(alloc, g);
        if (ordered) {
            EXPECT_NE(n1->data, x->data) << "x is still held when n1 is placed";
        } else {
            EXPECT_EQ(n1->data, x->data) << "x is released right after n0";
        }
    }
}

TEST(V3Allocr, MeasureModeMeasuresWithoutTouching) {
    allocr_holder measure(ggml_v3_allocr_new_measure(32));
    EXPECT_TRUE(ggml_v3_allocr_is_measure(measure));
    v3_context ctx(1 << 20, true);
    ggml_v3_tensor * x = ggml_v3_new_tensor_2d(ctx, GGML_V3_TYPE_F32, 64, 8);
    ggml_v3_tensor * y = ggml_v3_soft_max(ctx, ggml_v3_scale(ctx, ggml_v3_sqr(ctx, x), 0.5f));
    ggml_v3_cgraph * g = ggml_v3_new_graph(ctx);
    ggml_v3_build_forward_expand(g, y);
    // the tensors' data would point into the inaccessible range: any write
    // would fault
    const size_t need = ggml_v3_allocr_alloc_graph(measure, g);
    EXPECT_EQ(need, ggml_v3_allocr_max_size(measure));
    EXPECT_GE(need, ggml_v3_nbytes(x));
}

// Under an address-space limit the reservation shrinks until it fits.
void measure_under_limit() {
    struct rlimit lim = { (rlim_t) 1 << 32, (rlim_t) 1 << 32 };
    setrlimit(RLIMIT_AS, &lim);
    ggml_v3_allocr * a = ggml_v3_allocr_new_measure(32);
    ggml_v3_init_params params = { 1 << 16, nullptr, true };
    ggml_v3_context * ctx = ggml_v3_init(params);
    ggml_v3_tensor * t = ggml_v3_new_tensor_1d(ctx, GGML_V3_TYPE_F32, 1000);
    ggml_v3_allocr_alloc(a, t);
    const bool ok = ggml_v3_allocr_max_size(a) == 4000;
    ggml_v3_allocr_free(a);
    ggml_v3_free(ctx);
    _exit(ok ? 0 : 1);
}

#if defined(__SANITIZE_ADDRESS__)
#define V3_ALLOC_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define V3_ALLOC_TEST_ASAN 1
#endif
#endif

TEST(V3Allocr, MeasureReservationFitsUnderAnAddressSpaceLimit) {
#ifdef V3_ALLOC_TEST_ASAN
    GTEST_SKIP() << "the address sanitizer's shadow memory alone exceeds any address-space limit";
#endif
    EXPECT_EXIT(measure_under_limit(), testing::ExitedWithCode(0), "");
}

// Two real graphs: an attention-like block with views, permutes, in-place
// candidates and reused operands, and a chain of element-wise ops.
struct model {
    ggml_v3_tensor * inputs[3];
    ggml_v3_tensor * out;
    ggml_v3_cgraph * g;
};

model build_model(ggml_v3_context * ctx, int variant) {
    model m;
    if (variant == 0) {
        ggml_v3_tensor * q = ggml_v3_new_tensor_3d(ctx, GGML_V3_TYPE_F32, 8, 4, 2);
        ggml_v3_tensor * k = ggml_v3_new_tensor_3d(ctx, GGML_V3_TYPE_F32, 8, 4, 2);
        ggml_v3_tensor * v = ggml_v3_new_tensor_3d(ctx, GGML_V3_TYPE_F32, 4, 8, 2);
        ggml_v3_tensor * qn = ggml_v3_rms_norm(ctx, q, 1e-5f);
        ggml_v3_tensor * kq = ggml_v3_mul_mat(ctx, k, qn);
        ggml_v3_tensor * s  = ggml_v3_soft_max(ctx, ggml_v3_diag_mask_inf(ctx, ggml_v3_scale(ctx, kq, 0.35f), 0));
        ggml_v3_tensor * o  = ggml_v3_mul_mat(ctx, v, s);
        ggml_v3_tensor * p  = ggml_v3_cont(ctx, ggml_v3_permute(ctx, o, 0, 2, 1, 3));
        ggml_v3_tensor * r  = ggml_v3_view_2d(ctx, p, 4, 8, p->nb[1], 0);
        ggml_v3_tensor * h  = ggml_v3_gelu(ctx, ggml_v3_add(ctx, ggml_v3_cont(ctx, r), ggml_v3_sqr(ctx, ggml_v3_cont(ctx, r))));
        m = { { q, k, v }, ggml_v3_sum_rows(ctx, ggml_v3_mul(ctx, h, h)), nullptr };
    } else {
        ggml_v3_tensor * a = ggml_v3_new_tensor_2d(ctx, GGML_V3_TYPE_F32, 32, 6);
        ggml_v3_tensor * b = ggml_v3_new_tensor_2d(ctx, GGML_V3_TYPE_F32, 32, 6);
        ggml_v3_tensor * c = ggml_v3_new_tensor_1d(ctx, GGML_V3_TYPE_F32, 32);
        ggml_v3_tensor * t = ggml_v3_mul(ctx, ggml_v3_add(ctx, a, b), ggml_v3_repeat(ctx, c, a));
        for (int i = 0; i < 6; i++) {
            t = i % 2 ? ggml_v3_silu(ctx, ggml_v3_sub(ctx, t, b)) : ggml_v3_div(ctx, ggml_v3_sqr(ctx, t), ggml_v3_add1(ctx, a, ggml_v3_sum(ctx, t)));
        }
        m = { { a, b, c }, ggml_v3_log(ctx, ggml_v3_add1(ctx, ggml_v3_sqr(ctx, t), ggml_v3_sum(ctx, a))), nullptr };
    }
    m.g = ggml_v3_new_graph(ctx);
    ggml_v3_build_forward_expand(m.g, m.out);
    return m;
}

// Inputs are placed before the graph, as a caller that writes them before
// computing must: placed by the walk, an input's block is free again after
// its last reader and may be given to an input read later.
void place_inputs(ggml_v3_allocr * alloc, const model & m) {
    for (ggml_v3_tensor * t : m.inputs) {
        ggml_v3_allocr_alloc(alloc, t);
    }
}

void fill_inputs(const model & m) {
    for (int i = 0; i < 3; i++) {
        for (int64_t j = 0; j < ggml_v3_nelements(m.inputs[i]); j++) {
            ggml_v3_set_f32_1d(m.inputs[i], (int) j, 0.05f * (float) ((j * (7 + i)) % 19) - 0.4f);
        }
    }
}

// bit patterns, so that equal NaNs compare equal
std::vector<uint32_t> values(const ggml_v3_tensor * t) {
    std::vector<uint32_t> v;
    for (int64_t i = 0; i < ggml_v3_nelements(t); i++) {
        const float f = ggml_v3_get_f32_1d(t, (int) i);
        uint32_t u;
        memcpy(&u, &f, sizeof(u));
        v.push_back(u);
    }
    return v;
}

void compute(ggml_v3_cgraph * g, int n_threads) {
    ggml_v3_cplan plan = ggml_v3_graph_plan(g, n_threads);
    std::vector<uint8_t> work(plan.work_size);
    plan.work_data = work.data();
    ASSERT_EQ(ggml_v3_graph_compute(g, &plan), 0);
}

const ggml_v3_tensor * owner(const ggml_v3_tensor * t) {
    return t->view_src ? t->view_src : t;
}

// Every tensor that owns storage in the buffer, when node i is placed, must
// not overlap any other such tensor still needed then: one read by node i or
// later (itself or through a view), or a graph output. The only sharing
// allowed is a node taking over an operand it is the last reader of.
void expect_no_live_overlap(const ggml_v3_cgraph * g, const aligned_buffer & buf) {
    std::map<const ggml_v3_tensor *, int> last_use; // owner -> last node index reading it
    std::map<const ggml_v3_tensor *, int> defined;  // owner -> first node index placing it
    auto in_buffer = [&](const ggml_v3_tensor * t) {
        return t->data >= buf.p && (char *) t->data < (char *) buf.p + buf.size;
    };
    for (int i = 0; i < g->n_nodes; i++) {
        const ggml_v3_tensor * node = g->nodes[i];
        for (int j = 0; j < GGML_V3_MAX_SRC && node->src[j]; j++) {
            const ggml_v3_tensor * o = owner(node->src[j]);
            last_use[o] = i;
            if (!defined.count(o)) {
                defined[o] = i; // an input placed with its first reader
            }
        }
        const ggml_v3_tensor * o = owner(node);
        if (!defined.count(o)) {
            defined[o] = i;
        }
        last_use[o] = std::max(last_use[o], i);
    }
    const int outputs_live = g->n_nodes; // results nobody reads stay to the end
    for (auto & kv : last_use) {
        bool read = false;
        for (int i = 0; i < g->n_nodes && !read; i++) {
            for (int j = 0; j < GGML_V3_MAX_SRC && g->nodes[i]->src[j]; j++) {
                read = read || owner(g->nodes[i]->src[j]) == kv.first;
            }
        }
        if (!read) {
            kv.second = outputs_live;
        }
    }
    // a node shares bytes with an operand only by taking it over whole
    for (int i = 0; i < g->n_nodes; i++) {
        const ggml_v3_tensor * node = g->nodes[i];
        if (node->view_src != NULL || !in_buffer(node)) {
            continue;
        }
        for (int j = 0; j < GGML_V3_MAX_SRC && node->src[j]; j++) {
            const ggml_v3_tensor * o = owner(node->src[j]);
            const char * n0 = (const char *) node->data;
            const char * o0 = (const char *) o->data;
            if (in_buffer(o) && n0 < o0 + ggml_v3_nbytes(o) && o0 < n0 + ggml_v3_nbytes(node)) {
                EXPECT_TRUE(n0 == o0 && ggml_v3_nbytes(o) == ggml_v3_nbytes(node) && last_use[o] == i &&
                            node->op != GGML_V3_OP_MUL_MAT)
                    << "node " << i << " overlaps its operand " << j;
            }
        }
    }
    std::vector<const ggml_v3_tensor *> owners;
    for (auto & kv : defined) {
        if (in_buffer(kv.first) && ggml_v3_nbytes(kv.first) > 0) {
            owners.push_back(kv.first);
        }
    }
    for (size_t x = 0; x < owners.size(); x++) {
        for (size_t y = x + 1; y < owners.size(); y++) {
            const ggml_v3_tensor * a = owners[x];
            const ggml_v3_tensor * b = owners[y];
            const bool live_together = defined[a] < last_use[b] && defined[b] < last_use[a];
            const char * a0 = (const char *) a->data;
            const char * b0 = (const char *) b->data;
            const bool overlap = a0 < b0 + ggml_v3_nbytes(b) && b0 < a0 + ggml_v3_nbytes(a);
            EXPECT_FALSE(live_together && overlap)
                << "live tensors overlap: " << a->name << " [" << defined[a] << ", " << last_use[a] << "] and "
                << b->name << " [" << defined[b] << ", " << last_use[b] << "]";
        }
    }
}

TEST(V3Allocr, RealGraphsDoNotOverlapAndComputeTheSame) {
    for (int variant = 0; variant < 2; variant++) {
        // every tensor with storage of its own
        v3_context plain(16 << 20);
        model ref = build_model(plain, variant);
        fill_inputs(ref);
        compute(ref.g, 2);
        const std::vector<uint32_t> want = values(ref.out);

        // measured, then placed in a buffer of exactly that size
        size_t need;
        {
            v3_context ctx(16 << 20, true);
            model m = build_model(ctx, variant);
            allocr_holder measure(ggml_v3_allocr_new_measure(32));
            place_inputs(measure, m);
            need = ggml_v3_allocr_alloc_graph(measure, m.g);
        }
        v3_context ctx(16 << 20, true);
        model m = build_model(ctx, variant);
        aligned_buffer buf(need);
        allocr_holder alloc(ggml_v3_allocr_new(buf.p, buf.size, 32));
        place_inputs(alloc, m);
        EXPECT_EQ(ggml_v3_allocr_alloc_graph(alloc, m.g), need) << variant;
        size_t own = 0;
        for (int i = 0; i < m.g->n_nodes; i++) {
            own += m.g->nodes[i]->view_src ? 0 : ggml_v3_nbytes_pad(m.g->nodes[i]);
        }
        EXPECT_LT(need, own) << "reuse saves memory in variant " << variant;
        expect_no_live_overlap(m.g, buf);
        fill_inputs(m);
        compute(m.g, 2);
        EXPECT_EQ(values(m.out), want) << variant;
    }
}

void overfill(void * buf, size_t size) {
    ggml_v3_allocr * alloc = ggml_v3_allocr_new(buf, size, 32);
    ggml_v3_init_params params = { 1 << 16, nullptr, true };
    ggml_v3_context * ctx = ggml_v3_init(params);
    ggml_v3_allocr_alloc(alloc, ggml_v3_new_tensor_1d(ctx, GGML_V3_TYPE_I8, 200));
    ggml_v3_allocr_alloc(alloc, ggml_v3_new_tensor_1d(ctx, GGML_V3_TYPE_I8, 40));
}

void set_long_order(void * buf, size_t size) {
    std::vector<int> seq(16385, -1);
    ggml_v3_allocr * alloc = ggml_v3_allocr_new(buf, size, 32);
    ggml_v3_allocr_set_parse_seq(alloc, seq.data(), (int) seq.size());
}

TEST(V3AllocrDeath, FullBufferAndLongOrderStop) {
    aligned_buffer buf(256);
    EXPECT_ASSERT_DEATH(overfill(buf.p, buf.size),
                        "ggml_v3_allocr_alloc: not enough space in the buffer \\(needed 64, largest block available "
                        "32\\)");
    EXPECT_ASSERT_DEATH(set_long_order(buf.p, buf.size), "GGML_V3_ASSERT: .*n <= V3_ALLOCR_MAX_PARSE_SEQ");
}

} // namespace
