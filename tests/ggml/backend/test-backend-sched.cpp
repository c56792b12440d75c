// The multi-backend scheduler against the test-only device backend: backend
// assignment, split counts, input copies and their names, reuse of copies,
// the input limit, pipeline copies and events, the eval callback, pins, and
// results bitwise equal to a CPU-only run.

#include "test-util.h"
#include "test-device-backend.h"

#include "ggml-alloc.h"
#include "ggml-backend-impl.h"

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace lantern_test;

namespace {

// Weight matrices are K x K and activations K x N, so a matrix product gives K x N again and a
// result can feed the next operation whatever its kind. Element-wise weights are K x N. One
// activation is 32 * 4 = 128 floats.
const int64_t K = 32; // row length
const int64_t N = 4;  // columns of the activations

// Weight tensors placed in one backend's buffer, marked as weights.
struct weights {
    // The context holds the tensor headers alone. Their data lives in buf, which
    // ggml_backend_alloc_ctx_tensors can create only from a context that allocates no data itself.
    context_holder c{16 << 20, true};
    std::vector<ggml_tensor *> w;
    ggml_backend_buffer_t buf = NULL;

    // The order of the steps matters: the tensors are created first, because one buffer is sized
    // for all of them, and the data is written last, because a tensor has no memory before. The
    // usage mark is what makes the scheduler draw an operation to the backend that holds its
    // weights.
    weights(ggml_backend_t backend, int n, int64_t ne0, int64_t ne1, unsigned seed) {
        for (int i = 0; i < n; i++) {
            ggml_tensor * t = ggml_new_tensor_2d(c.ctx, GGML_TYPE_F32, ne0, ne1);
            // Seed and index give the name, so seed 2 yields w2_0. Tests look for these names in
            // copies (DEV#w2_0#0) and in an abort message (w1_0).
            ggml_format_name(t, "w%u_%d", seed, i);
            w.push_back(t);
        }
        buf = ggml_backend_alloc_ctx_tensors(c.ctx, backend);
        ggml_backend_buffer_set_usage(buf, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
        for (int i = 0; i < n; i++) {
            // The values depend on seed, index and size and not on the backend. Two weights
            // objects made with the same arguments on different backends therefore hold the same
            // data, which is what the CPU reference runs rely on. Seed 1 with two tensors draws
            // from seeds 100 and 101.
            const auto v = random_floats(ne0 * ne1, seed * 100 + i);
            ggml_backend_tensor_set(w[i], v.data(), 0, ggml_nbytes(w[i]));
        }
    }
    // The buffer goes first and the headers after it, since the member c is destroyed once this
    // body has run.
    ~weights() { ggml_backend_buffer_free(buf); }
};

// A scheduler over the n backends, freed with its holder.
struct sched_holder {
    ggml_backend_sched_t s;
    // NULL in place of a list of buffer types leaves each backend with its default one.
    sched_holder(ggml_backend_t * b, int n, size_t graph_size = 256, bool parallel = false)
        : s(ggml_backend_sched_new(b, NULL, n, graph_size, parallel)) {}
    ~sched_holder() { ggml_backend_sched_free(s); }
};

// The fixture of the scheduler's tests: the test device and a CPU backend of
// two threads, and a scheduler over both (the CPU last, as the scheduler
// requires) for graphs of up to graph_size nodes.
struct backends {
    // The declaration order is the initialization order: list is filled from dev and cpu, so both
    // have to come before it. The scheduler is created later, in the constructor's body, when list
    // is complete.
    ggml_backend_t dev, cpu;
    ggml_backend_t list[2];
    ggml_backend_sched_t sched;

    explicit backends(const test_device::config & cfg = test_device::config(), size_t graph_size = 256,
                      bool parallel = false)
        : dev(test_device::init(cfg)), cpu(ggml_backend_cpu_init()), list{ dev, cpu } {
        ggml_backend_cpu_set_n_threads(cpu, 2);
        sched = ggml_backend_sched_new(list, NULL, 2, graph_size, parallel);
    }
    // The scheduler refers to both backends and owns buffers made by them, so it is freed before
    // them.
    ~backends() {
        ggml_backend_sched_free(sched);
        ggml_backend_free(dev);
        ggml_backend_free(cpu);
    }
    // The destructor frees raw handles, so a copied fixture would free them twice.
    backends(const backends &) = delete;
    backends & operator=(const backends &) = delete;
};

ggml_tensor * new_input(ggml_context * ctx, const char * name, int64_t ne0 = K, int64_t ne1 = N) {
    ggml_tensor * t = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, ne0, ne1);
    ggml_set_name(t, name);
    // The input flag makes the scheduler put a tensor without memory on its last backend, the CPU.
    // A device node that reads it then needs a copy, which is the crossing most tests here count.
    ggml_set_input(t);
    return t;
}

// The three-split graph: device weights, host weights, device weights.
struct three_split {
    ggml_tensor *x, *n1, *n2, *n3, *n4;
    ggml_cgraph * g;

    // The weights alone steer the placement: with wd0 and wd1 on the device and wh on the host, n1
    // and n2 form the first split, n3 the second and n4 the third. With all weights on the CPU the
    // same code builds the reference graph.
    three_split(ggml_context * ctx, ggml_tensor * wd0, ggml_tensor * wh, ggml_tensor * wd1) {
        x  = new_input(ctx, "x");
        n1 = ggml_mul_mat(ctx, wd0, x); // [K, N]
        n2 = ggml_sqr(ctx, n1);         // no weights: spreads from n1
        n3 = ggml_mul_mat(ctx, wh, n2); // host weights
        n4 = ggml_mul_mat(ctx, wd1, n3);
        // The names are part of what the tests check, in copies such as CPU#n2#0 and in the log of
        // the eval callback.
        ggml_set_name(n1, "n1");
        ggml_set_name(n2, "n2");
        ggml_set_name(n3, "n3");
        ggml_set_name(n4, "n4");
        // An output keeps its memory until the end of the run, so n4 can be read afterwards.
        ggml_set_output(n4);
        g = ggml_new_graph(ctx);
        ggml_build_forward_expand(g, n4);
    }
};

// Runs the three-split graph directly on a CPU backend, with no scheduler involved. The weights
// use seeds 1 and 2 with the same counts and shapes as in the tests that compare against it;
// changing a seed, a count or a shape on one side alone breaks the comparison.
std::vector<float> cpu_reference_three_split(const std::vector<float> & xv) {
    ggml_backend_t cpu = ggml_backend_cpu_init();
    ggml_backend_cpu_set_n_threads(cpu, 2);
    weights wd(cpu, 2, K, K, 1), wh(cpu, 1, K, K, 2);
    context_holder c{16 << 20, true};
    three_split t(c.ctx, wd.w[0], wh.w[0], wd.w[1]);
    // This gives memory to every tensor of the context, x included, so x can be set right after
    // it.
    ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(c.ctx, cpu);
    ggml_backend_tensor_set(t.x, xv.data(), 0, ggml_nbytes(t.x));
    EXPECT_EQ(ggml_backend_graph_compute(cpu, t.g), GGML_STATUS_SUCCESS);
    std::vector<float> out = backend_floats(t.n4);
    ggml_backend_buffer_free(buf);
    ggml_backend_free(cpu);
    return out;
}

// With one backend nothing can cross over, so neither the input nor the middle weights cause a cut
// or a copy. Without the parallel option the scheduler keeps one pipeline copy.
TEST(Sched, CpuAloneIsOneSplitWithoutInputs) {
    ggml_backend_t cpu = ggml_backend_cpu_init();
    sched_holder s(&cpu, 1);
    EXPECT_EQ(ggml_backend_sched_get_n_copies(s.s), 1);
    weights w(cpu, 2, K, K, 1), wh(cpu, 1, K, K, 2);
    context_holder c{16 << 20, true};
    three_split t(c.ctx, w.w[0], wh.w[0], w.w[1]);
    ASSERT_TRUE(ggml_backend_sched_alloc_graph(s.s, t.g));
    EXPECT_EQ(ggml_backend_sched_get_n_splits(s.s), 1);
    EXPECT_EQ(t.n1->src[1], t.x); // nothing redirected
    const auto xv = random_floats(K * N, 9);
    ggml_backend_tensor_set(t.x, xv.data(), 0, ggml_nbytes(t.x));
    ASSERT_EQ(ggml_backend_sched_graph_compute(s.s, t.g), GGML_STATUS_SUCCESS);
    ggml_backend_free(cpu);
}

// The device weights claim n1 and n4, the host weights claim n3, and n2 follows n1. That gives the
// splits {n1, n2}, {n3} and {n4}, with one input each: x, n2 and n3.
TEST(Sched, HostWeightsCutTheGraphIntoThreeSplitsWithNamedCopies) {
    backends be;
    weights wd(be.dev, 2, K, K, 1), wh(be.cpu, 1, K, K, 2);
    context_holder c{16 << 20, true};
    three_split t(c.ctx, wd.w[0], wh.w[0], wd.w[1]);

    ASSERT_TRUE(ggml_backend_sched_alloc_graph(be.sched, t.g));
    EXPECT_EQ(ggml_backend_sched_get_n_splits(be.sched), 3);
    EXPECT_EQ(ggml_backend_sched_get_tensor_backend(be.sched, t.n1), be.dev);
    EXPECT_EQ(ggml_backend_sched_get_tensor_backend(be.sched, t.n2), be.dev); // downward sweep
    EXPECT_EQ(ggml_backend_sched_get_tensor_backend(be.sched, t.n3), be.cpu);
    EXPECT_EQ(ggml_backend_sched_get_tensor_backend(be.sched, t.n4), be.dev);
    EXPECT_EQ(ggml_backend_sched_get_tensor_backend(be.sched, t.x), be.cpu);

    // each foreign source is read through a copy named backend#tensor#copy
    EXPECT_STREQ(t.n1->src[1]->name, "DEV#x#0");
    EXPECT_STREQ(t.n3->src[1]->name, "CPU#n2#0");
    EXPECT_STREQ(t.n4->src[1]->name, "DEV#n3#0");
    // Each weight tensor already lies on the backend that runs its operation, so the source still
    // points to the original tensor.
    EXPECT_EQ(t.n1->src[0], wd.w[0]); // weights are never copied
    EXPECT_EQ(t.n1->src[1]->buffer->buft, test_device::buffer_type(be.dev));

    context_holder other{16 << 20, true};
    ggml_tensor * never = ggml_new_tensor_1d(other.ctx, GGML_TYPE_F32, 1);
    // A tensor the scheduler has not met is answered with a null backend and not with an abort.
    EXPECT_EQ(ggml_backend_sched_get_tensor_backend(be.sched, never), nullptr);

    const auto xv = random_floats(K * N, 3);
    // x gets its memory from the allocation above, so it can be filled only now. Compute then
    // copies the data to the device through DEV#x#0.
    ggml_backend_tensor_set(t.x, xv.data(), 0, ggml_nbytes(t.x));
    ASSERT_EQ(ggml_backend_sched_graph_compute(be.sched, t.g), GGML_STATUS_SUCCESS);
    const std::vector<float> got = backend_floats(t.n4);
    const std::vector<float> want = cpu_reference_three_split(xv);
    ASSERT_EQ(got.size(), want.size());
    // memcmp compares bits, which is stricter than comparing floats: 0.0f and -0.0f are equal as
    // floats but differ here.
    EXPECT_EQ(memcmp(got.data(), want.data(), got.size() * sizeof(float)), 0);

    // the device computed the two device splits
    EXPECT_EQ(test_device::get_stats(be.dev).graph_computes, 2);
    EXPECT_GT(ggml_backend_sched_get_buffer_size(be.sched, be.dev), 0u);
    EXPECT_GT(ggml_backend_sched_get_buffer_size(be.sched, be.cpu), 0u);
}

TEST(Sched, OffloadedHostWeightOperationStaysOnTheDevice) {
    test_device::config cfg;
    // With this answer the device asks for matrix products even when their weights lie on the
    // host. n3 therefore moves from the CPU to the device, and the splits become {n1, n2} and {n3,
    // n4}. The second cut is there although both run on the same backend.
    cfg.offload_op = [](const ggml_tensor * op) { return op->op == GGML_OP_MUL_MAT; };
    backends be(cfg);
    weights wd(be.dev, 2, K, K, 1), wh(be.cpu, 1, K, K, 2);
    context_holder c{16 << 20, true};
    three_split t(c.ctx, wd.w[0], wh.w[0], wd.w[1]);
    ASSERT_TRUE(ggml_backend_sched_alloc_graph(be.sched, t.g));
    EXPECT_EQ(ggml_backend_sched_get_tensor_backend(be.sched, t.n3), be.dev);
    // the host weights of n3 belong to another backend: the device split
    // ends before n3, and the weights are copied to the device
    EXPECT_EQ(ggml_backend_sched_get_n_splits(be.sched), 2);
    EXPECT_STREQ(t.n3->src[0]->name, "DEV#w2_0#0");

    const auto xv = random_floats(K * N, 4);
    ggml_backend_tensor_set(t.x, xv.data(), 0, ggml_nbytes(t.x));
    ASSERT_EQ(ggml_backend_sched_graph_compute(be.sched, t.g), GGML_STATUS_SUCCESS);
    const std::vector<float> want = cpu_reference_three_split(xv);
    EXPECT_EQ(backend_floats(t.n4), want);
}

// x is read by both a and b on the device. Both sources have to be the same tensor, so one
// transfer serves the two nodes.
TEST(Sched, SecondConsumerOnTheSameBackendReusesTheCopy) {
    backends be;
    weights wd(be.dev, 1, K, N, 1);
    context_holder c{16 << 20, true};
    ggml_tensor * x = new_input(c.ctx, "x");
    ggml_tensor * a = ggml_mul(c.ctx, wd.w[0], x);
    ggml_tensor * b = ggml_add(c.ctx, a, x);
    ggml_cgraph * g = ggml_new_graph(c.ctx);
    ggml_build_forward_expand(g, b);
    ASSERT_TRUE(ggml_backend_sched_alloc_graph(be.sched, g));
    EXPECT_EQ(ggml_backend_sched_get_n_splits(be.sched), 1);
    EXPECT_EQ(a->src[1], b->src[1]);
    EXPECT_STREQ(b->src[1]->name, "DEV#x#0");

    const auto xv = random_floats(K * N, 5);
    ggml_backend_tensor_set(x, xv.data(), 0, ggml_nbytes(x));
    ASSERT_EQ(ggml_backend_sched_graph_compute(be.sched, g), GGML_STATUS_SUCCESS);
    std::vector<float> wv(K * N);
    ggml_backend_tensor_get(wd.w[0], wv.data(), 0, ggml_nbytes(wd.w[0]));
    const std::vector<float> got = backend_floats(b);
    for (size_t i = 0; i < got.size(); i++) {
        // The weights are read back from the device, and the expression repeats the graph per
        // element: a = w * x, then b = a + x.
        ASSERT_EQ(got[i], wv[i] * xv[i] + xv[i]) << i;
    }
}

// A device chain reading one new host input per node, then a node reading
// two new host inputs at once.
struct many_inputs {
    std::vector<ggml_tensor *> xs;
    ggml_tensor * out;
    ggml_cgraph * g;

    // n_chain + 2 inputs are created in both forms, but without the pair the last two are read by
    // no node and stay out of the graph. The first node reads xs[0] next to the weights and each
    // later node of the chain adds one new input, so a chain of n_chain nodes needs n_chain
    // copies.
    many_inputs(ggml_context * ctx, ggml_tensor * w, int n_chain, bool pair_at_end) {
        for (int i = 0; i < n_chain + 2; i++) {
            xs.push_back(new_input(ctx, ("x" + std::to_string(i)).c_str()));
        }
        ggml_tensor * s = ggml_mul(ctx, w, xs[0]);
        for (int i = 1; i < n_chain; i++) {
            s = ggml_add(ctx, s, xs[i]);
        }
        if (pair_at_end) {
            // The product reads two inputs the split has not seen yet. After a chain of nine that
            // would make eleven, so the cut has to fall before the product and not between its two
            // sources.
            s = ggml_add(ctx, s, ggml_mul(ctx, xs[n_chain], xs[n_chain + 1]));
        }
        out = s;
        ggml_set_output(out);
        g = ggml_new_graph(ctx);
        ggml_build_forward_expand(g, out);
    }
};

TEST(Sched, InputLimitStartsNewSplits) {
    const struct { int n_chain; bool pair; int splits; } cases[] = {
        { 10, false, 1 }, // exactly ten inputs
        { 11, false, 2 }, // the eleventh starts a split
        { 9, true, 2 },   // nine, then a node with two new ones: would be eleven
    };
    for (const auto & cs : cases) {
        backends be;
        weights wd(be.dev, 1, K, N, 1);
        context_holder c{16 << 20, true};
        many_inputs m(c.ctx, wd.w[0], cs.n_chain, cs.pair);
        ASSERT_TRUE(ggml_backend_sched_alloc_graph(be.sched, m.g));
        EXPECT_EQ(ggml_backend_sched_get_n_splits(be.sched), cs.splits) << cs.n_chain << " " << cs.pair;

        std::vector<std::vector<float>> xv;
        for (size_t i = 0; i < m.xs.size(); i++) {
            xv.push_back(random_floats(K * N, 50 + i));
            // In the cases without a pair the last two inputs are not in the graph, so the
            // scheduler gave them no memory and there is nothing to write to. Their random values
            // are still drawn, to keep xv in step with the indices.
            if (m.xs[i]->buffer != NULL) {
                ggml_backend_tensor_set(m.xs[i], xv[i].data(), 0, ggml_nbytes(m.xs[i]));
            }
        }
        ASSERT_EQ(ggml_backend_sched_graph_compute(be.sched, m.g), GGML_STATUS_SUCCESS);

        // the same graph on the CPU alone
        weights wc(be.cpu, 1, K, N, 1);
        context_holder c2{16 << 20, true};
        many_inputs r(c2.ctx, wc.w[0], cs.n_chain, cs.pair);
        ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(c2.ctx, be.cpu);
        for (size_t i = 0; i < r.xs.size(); i++) {
            // No check for memory is needed here: the whole context was allocated at once, with
            // the unused inputs.
            ggml_backend_tensor_set(r.xs[i], xv[i].data(), 0, ggml_nbytes(r.xs[i]));
        }
        ASSERT_EQ(ggml_backend_graph_compute(be.cpu, r.g), GGML_STATUS_SUCCESS);
        EXPECT_EQ(backend_floats(m.out), backend_floats(r.out)) << cs.n_chain << " " << cs.pair;
        ggml_backend_buffer_free(buf);
    }
}

// Runs the same graph five times, one more than the four pipeline copies, so the last run has to
// come back to copy 0. The event counts of the device then show how the copies were ordered.
TEST(Sched, PipelineCopiesCycleAndEventsOrderTheInputs) {
    backends be(test_device::config(), 256, true);
    EXPECT_EQ(ggml_backend_sched_get_n_copies(be.sched), 4);
    weights wd(be.dev, 2, K, K, 1), wh(be.cpu, 1, K, K, 2);

    const auto xv = random_floats(K * N, 7);
    const std::vector<float> want = cpu_reference_three_split(xv);
    {
        // reserve once with a same-shaped graph
        context_holder c{16 << 20, true};
        three_split t(c.ctx, wd.w[0], wh.w[0], wd.w[1]);
        // Reserving sizes the buffers without taking a pipeline copy: the first evaluation below
        // is still expected to use copy 0.
        ASSERT_TRUE(ggml_backend_sched_reserve(be.sched, t.g));
    }
    for (int eval = 0; eval < 5; eval++) {
        context_holder c{16 << 20, true};
        three_split t(c.ctx, wd.w[0], wh.w[0], wd.w[1]);
        // Each round builds new tensors in a new context, so the assignments and the allocation of
        // the round before have to be dropped first.
        ggml_backend_sched_reset(be.sched);
        ASSERT_TRUE(ggml_backend_sched_alloc_graph(be.sched, t.g));
        // The copy number at the end of the name shows which pipeline copy is in use. Evaluations
        // 0 to 4 give 0, 1, 2, 3 and 0.
        const std::string want_name = "DEV#x#" + std::to_string(eval % 4);
        EXPECT_EQ(std::string(t.n1->src[1]->name), want_name) << eval;
        EXPECT_EQ(std::string(t.n3->src[1]->name), "CPU#n2#" + std::to_string(eval % 4)) << eval;
        ggml_backend_tensor_set(t.x, xv.data(), 0, ggml_nbytes(t.x));
        ASSERT_EQ(ggml_backend_sched_graph_compute(be.sched, t.g), GGML_STATUS_SUCCESS);
        EXPECT_EQ(backend_floats(t.n4), want) << eval;
    }
    const test_device::stats st = test_device::get_stats(be.dev);
    // In each evaluation the splits {n1, n2} and {n4} record one event each, ten in all. The
    // caller's x makes the host wait for the device, once per evaluation. The copy of n3 only
    // queues a wait on the device, also once per evaluation.
    EXPECT_EQ(st.events_recorded, 5 * 2); // both device splits have inputs
    EXPECT_EQ(st.event_syncs, 5);        // before the caller's input is copied
    EXPECT_EQ(st.event_waits, 5);        // before the copy of n3
}

// Evaluations queued back to back without waiting: each result is read with
// a queued transfer right after its evaluation and checked at the end.
TEST(Sched, PipelinedEvaluationsWithoutWaiting) {
    backends be(test_device::config(), 256, true);
    weights wd(be.dev, 2, K, K, 1), wh(be.cpu, 1, K, K, 2);
    // Six evaluations on four pipeline copies, so the last two reuse copies 0 and 1 while earlier
    // work may still be queued.
    const int n_evals = 6;
    std::vector<std::unique_ptr<context_holder>> ctxs; // graphs live until the backends are done
    // outs has its full size from the start. Queued transfers write into these vectors later, so
    // their storage must not move. xs may grow, because its data is read before
    // ggml_backend_tensor_set returns.
    std::vector<std::vector<float>> xs, outs(n_evals, std::vector<float>(K * N));
    for (int eval = 0; eval < n_evals; eval++) {
        xs.push_back(random_floats(K * N, 500 + eval));
        ctxs.emplace_back(new context_holder(16 << 20, true));
        three_split t(ctxs.back()->ctx, wd.w[0], wh.w[0], wd.w[1]);
        ggml_backend_sched_reset(be.sched);
        ASSERT_TRUE(ggml_backend_sched_alloc_graph(be.sched, t.g));
        ggml_backend_tensor_set(t.x, xs.back().data(), 0, ggml_nbytes(t.x));
        ASSERT_EQ(ggml_backend_sched_graph_compute_async(be.sched, t.g), GGML_STATUS_SUCCESS);
        // n4 is computed on the device, so the transfer goes into the queue of the same backend,
        // behind the computation and ahead of the next evaluation, which may reuse the memory of
        // n4.
        ggml_backend_tensor_get_async(be.dev, t.n4, outs[eval].data(), 0, ggml_nbytes(t.n4));
    }
    // Until this returns the transfers may still be writing to outs, so no result is looked at
    // earlier.
    ggml_backend_sched_synchronize(be.sched);
    for (int eval = 0; eval < n_evals; eval++) {
        EXPECT_EQ(outs[eval], cpu_reference_three_split(xs[eval])) << eval;
    }
    EXPECT_EQ(test_device::get_stats(be.dev).async_gets, n_evals);
}

// Records every callback and answers from a script.
struct cb_log {
    std::vector<std::pair<std::string, bool>> calls;
    std::string stop_at; // the ask = false call for this node answers false
};

bool eval_cb(ggml_tensor * t, bool ask, void * ud) {
    auto * log = (cb_log *) ud;
    log->calls.push_back({ t->name, ask });
    // Answering true to the question asks for every node, which makes the scheduler compute node
    // by node and call again with ask = false after each. That second answer decides whether the
    // split goes on. The comparison is by content, as stop_at is a std::string.
    return ask || log->stop_at != t->name;
}

// Stopping at n1 ends the split {n1, n2} before n2, yet the splits of n3 and n4 still run. The log
// then holds six calls, a true and a false one for each of n1, n3 and n4, and the device has
// computed two graphs, n1 and n4.
TEST(Sched, EvalCallbackSeesEveryNodeAndFalseStopsOnlyItsSplit) {
    const auto xv = random_floats(K * N, 8);
    const std::vector<float> want = cpu_reference_three_split(xv);
    for (const char * stop_at : { "", "n1" }) {
        backends be;
        weights wd(be.dev, 2, K, K, 1), wh(be.cpu, 1, K, K, 2);
        context_holder c{16 << 20, true};
        three_split t(c.ctx, wd.w[0], wh.w[0], wd.w[1]);
        cb_log log;
        log.stop_at = stop_at;
        // The scheduler keeps the address of log for its calls, so log has to live until the
        // computation is over.
        ggml_backend_sched_set_eval_callback(be.sched, eval_cb, &log);
        ASSERT_TRUE(ggml_backend_sched_alloc_graph(be.sched, t.g));
        ggml_backend_tensor_set(t.x, xv.data(), 0, ggml_nbytes(t.x));
        ASSERT_EQ(ggml_backend_sched_graph_compute(be.sched, t.g), GGML_STATUS_SUCCESS);

        std::vector<std::pair<std::string, bool>> expected;
        for (const char * n : { "n1", "n2", "n3", "n4" }) {
            if (std::string(stop_at) == "n1" && std::string(n) == "n2") {
                continue; // stopped with the rest of its split
            }
            expected.push_back({ n, true });
            expected.push_back({ n, false });
        }
        EXPECT_EQ(log.calls, expected) << stop_at;
        // one node at a time on the device: n1, n2 (unless stopped), n4
        EXPECT_EQ(test_device::get_stats(be.dev).graph_computes, std::string(stop_at).empty() ? 3 : 2) << stop_at;
        // When the run stops at n1, n2 is never computed and n3 reads whatever its memory holds,
        // so n4 has no defined value to compare.
        if (std::string(stop_at).empty()) {
            EXPECT_EQ(backend_floats(t.n4), want);
        }
    }
}

TEST(Sched, PinsAreKeptAndCutTheGraph) {
    backends be;
    weights wd(be.dev, 2, K, K, 1);
    context_holder c{16 << 20, true};
    ggml_tensor * x = new_input(c.ctx, "x");
    ggml_tensor * a = ggml_mul_mat(c.ctx, wd.w[0], x);
    ggml_tensor * b = ggml_sqr(c.ctx, a); // would follow the device
    ggml_tensor * d = ggml_mul_mat(c.ctx, wd.w[1], b);
    ggml_cgraph * g = ggml_new_graph(c.ctx);
    ggml_build_forward_expand(g, d);
    // The pin has to be set before the allocation, since that is when the graph is split. It turns
    // one device split into three: a on the device, b on the CPU, d on the device.
    ggml_backend_sched_set_tensor_backend(be.sched, b, be.cpu);
    ASSERT_TRUE(ggml_backend_sched_alloc_graph(be.sched, g));
    EXPECT_EQ(ggml_backend_sched_get_tensor_backend(be.sched, b), be.cpu);
    EXPECT_EQ(ggml_backend_sched_get_n_splits(be.sched), 3);
    const auto xv = random_floats(K * N, 10);
    ggml_backend_tensor_set(x, xv.data(), 0, ggml_nbytes(x));
    ASSERT_EQ(ggml_backend_sched_graph_compute(be.sched, g), GGML_STATUS_SUCCESS);

    // after a reset the pin is gone
    ggml_backend_sched_reset(be.sched);
    EXPECT_EQ(ggml_backend_sched_get_tensor_backend(be.sched, b), nullptr);

    // A second CPU backend is of the same kind as be.cpu but a different handle. The scheduler
    // looks backends up by handle, so it finds no index for this one and the assertion stops the
    // call.
    ggml_backend_t stranger = ggml_backend_cpu_init();
    EXPECT_ASSERT_DEATH(ggml_backend_sched_set_tensor_backend(be.sched, b, stranger),
                        "backend_index >= 0 && backend_index < sched->n_backends");
    EXPECT_ASSERT_DEATH(ggml_backend_sched_get_buffer_size(be.sched, stranger),
                        "backend_index >= 0 && backend_index < sched->n_backends");
    ggml_backend_free(stranger);
}

// Covers both ways into a computation: an explicit allocation followed by compute, three times
// with equal results, and a compute call that has to allocate by itself.
TEST(Sched, GraphComputeAllocatesByItselfAndResultsRepeat) {
    backends be;
    weights wd(be.dev, 2, K, K, 1), wh(be.cpu, 1, K, K, 2);
    const auto xv = random_floats(K * N, 11);
    const std::vector<float> want = cpu_reference_three_split(xv);
    for (int eval = 0; eval < 3; eval++) {
        context_holder c{16 << 20, true};
        three_split t(c.ctx, wd.w[0], wh.w[0], wd.w[1]);
        ggml_backend_sched_reset(be.sched);
        // inputs need memory before they can be set: allocate, set, compute
        ASSERT_TRUE(ggml_backend_sched_alloc_graph(be.sched, t.g));
        ggml_backend_tensor_set(t.x, xv.data(), 0, ggml_nbytes(t.x));
        ASSERT_EQ(ggml_backend_sched_graph_compute_async(be.sched, t.g), GGML_STATUS_SUCCESS);
        ggml_backend_sched_synchronize(be.sched);
        EXPECT_EQ(backend_floats(t.n4), want);
    }
    // a graph not allocated beforehand is split and placed by the compute call
    context_holder c{16 << 20, true};
    ggml_tensor * w = wd.w[0];
    // The only source is a weight tensor that already has memory and data. Nothing has to be set
    // between allocation and computation, so the compute call can do both.
    ggml_tensor * out = ggml_scale(c.ctx, w, 2.0f);
    ggml_cgraph * g = ggml_new_graph(c.ctx);
    ggml_build_forward_expand(g, out);
    ggml_backend_sched_reset(be.sched);
    ASSERT_EQ(ggml_backend_sched_graph_compute(be.sched, g), GGML_STATUS_SUCCESS);
    std::vector<float> wv = backend_floats(w), ov = backend_floats(out);
    for (size_t i = 0; i < wv.size(); i++) {
        ASSERT_EQ(ov[i], wv[i] * 2.0f);
    }
}

// Splitting a graph takes a tensor context: with every slot of the process
// taken, reserving, allocating and computing fail instead of stopping.
TEST(Sched, NoFreeTensorContextFailsCleanly) {
    ggml_backend_t cpu = ggml_backend_cpu_init();
    weights w(cpu, 2, K, K, 1), wh(cpu, 1, K, K, 2);
    context_holder c{16 << 20, true};
    three_split t(c.ctx, w.w[0], wh.w[0], w.w[1]);
    {
        sched_holder s(&cpu, 1);
        {
            // The slots are held for this inner scope and come back at its end, so the allocation
            // below finds a free one.
            context_slots_taken slots;
            testing::internal::CaptureStderr();
            EXPECT_FALSE(ggml_backend_sched_reserve(s.s, t.g));
            EXPECT_FALSE(ggml_backend_sched_alloc_graph(s.s, t.g));
            EXPECT_EQ(ggml_backend_sched_graph_compute(s.s, t.g), GGML_STATUS_ALLOC_FAILED);
            EXPECT_NE(testing::internal::GetCapturedStderr().find(
                          "ggml_backend_sched_split_graph: failed to initialize context"),
                      std::string::npos);
        }
        // The same scheduler and the same graph are used again after three failed calls, so a
        // failure must leave neither of them in a state that a reset cannot clear.
        ggml_backend_sched_reset(s.s);
        ASSERT_TRUE(ggml_backend_sched_alloc_graph(s.s, t.g));
        const auto xv = random_floats(K * N, 9);
        ggml_backend_tensor_set(t.x, xv.data(), 0, ggml_nbytes(t.x));
        EXPECT_EQ(ggml_backend_sched_graph_compute(s.s, t.g), GGML_STATUS_SUCCESS);
    }
    ggml_backend_free(cpu);
}

TEST(Sched, HashSetHoldsAGraphOfFullSizeWithItsLeafs) {
    const int n = 64;
    // The graph has 64 additions and 65 leafs (x and l0 to l63), which makes 129 tensors to track
    // for a scheduler created with a size of 65.
    backends be(test_device::config(), n + 1);
    context_holder c{16 << 20, true};
    ggml_tensor * t = new_input(c.ctx, "x", 4, 1);
    std::vector<ggml_tensor *> leafs;
    for (int i = 0; i < n; i++) {
        ggml_tensor * l = new_input(c.ctx, ("l" + std::to_string(i)).c_str(), 4, 1);
        leafs.push_back(l);
        t = ggml_add(c.ctx, t, l);
    }
    // A graph has room for as many leafs as nodes. The size is therefore set by the 65 leafs, one
    // more than the nodes.
    ggml_cgraph * g = ggml_new_graph_custom(c.ctx, n + 1, false);
    ggml_build_forward_expand(g, t); // n nodes and n + 1 leafs
    ASSERT_EQ(g->n_nodes, n);
    ASSERT_TRUE(ggml_backend_sched_alloc_graph(be.sched, g));
    const float one[4] = { 1, 1, 1, 1 };
    // t was overwritten in the loop, so x is fetched from the graph. The walk follows the first
    // sources down to the first addition, which makes x the first leaf.
    ggml_backend_tensor_set(g->leafs[0], one, 0, sizeof(one));
    for (ggml_tensor * l : leafs) {
        ggml_backend_tensor_set(l, one, 0, sizeof(one));
    }
    ASSERT_EQ(ggml_backend_sched_graph_compute(be.sched, g), GGML_STATUS_SUCCESS);
    float out[4];
    ggml_backend_tensor_get(t, out, 0, sizeof(out));
    // One from x and one from each of the 64 others: 65, exact in a float.
    EXPECT_EQ(out[0], (float) (n + 1));
}

// Thousands of pipeline copies: the scheduler's own pool holds every copy and
// dependency view with its object header, and the graph with its arrays.
TEST(Sched, PoolHoldsThousandsOfPipelineCopies) {
    test_device::config one_thread;
    one_thread.n_threads = 1; // thousands of tiny splits: no thread team
    // Eight results per round stay below the limit of ten inputs per split: the device split of
    // the first round reads eight host results and x, nine in all. A larger per_round would add
    // cuts and change the expected split count.
    const int rounds = 1000, per_round = 8;
    // The graph has 1000 * 8 * 2 = 16000 nodes; the size leaves sixteen entries to spare. Nine
    // tensors cross between the backends in each round, 9000 in all, and with four pipeline copies
    // of each the pool has to hold tens of thousands of tensors.
    const size_t graph_size = (size_t) rounds * per_round * 2 + 16;
    backends be(one_thread, graph_size, true);
    ggml_backend_cpu_set_n_threads(be.cpu, 1);
    context_holder c(128 << 20, true);
    ggml_tensor * x = new_input(c.ctx, "x", 4, 1);
    ggml_tensor * acc = x;
    std::vector<std::pair<ggml_tensor *, ggml_backend_t>> pins;
    ggml_cgraph * g = ggml_new_graph_custom(c.ctx, graph_size, false);
    // The factors cancel in pairs, and all eight results of a round are scaled from the acc of its
    // start. For 3 the sum runs 4.5, 3, 3.75, 3, 9, 3, 6, 3, so each round ends where it began,
    // without rounding.
    const float coef[per_round] = { 0.5f, -0.5f, 0.25f, -0.25f, 2.0f, -2.0f, 1.0f, -1.0f };
    for (int r = 0; r < rounds; r++) {
        // eight host results, then eight device additions reading them
        std::vector<ggml_tensor *> hs;
        for (int i = 0; i < per_round; i++) {
            ggml_tensor * h = ggml_scale(c.ctx, acc, coef[i]);
            // Expanding the last addition alone would order the nodes as scale, add, scale, add,
            // which alternates the backends and gives sixteen splits per round in place of two.
            ggml_build_forward_expand(g, h); // in creation order, so that the eight stay together
            pins.push_back({ h, be.cpu });
            hs.push_back(h);
        }
        for (int i = 0; i < per_round; i++) {
            acc = ggml_add(c.ctx, acc, hs[i]);
            ggml_build_forward_expand(g, acc);
            pins.push_back({ acc, be.dev });
        }
    }
    for (auto & p : pins) {
        ggml_backend_sched_set_tensor_backend(be.sched, p.first, p.second);
    }
    ASSERT_TRUE(ggml_backend_sched_alloc_graph(be.sched, g));
    // One CPU and one device split per round make 2000, just below the limit of 2048.
    EXPECT_EQ(ggml_backend_sched_get_n_splits(be.sched), 2 * rounds);
    const float xv[4] = { 3.0f, -1.0f, 0.5f, 6.0f };
    ggml_backend_tensor_set(x, xv, 0, sizeof(xv));
    ASSERT_EQ(ggml_backend_sched_graph_compute(be.sched, g), GGML_STATUS_SUCCESS);
    float out[4];
    ggml_backend_tensor_get(acc, out, 0, sizeof(out));
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(out[i], xv[i]) << i; // each round adds terms summing to zero, exactly
    }
}

// Random graphs over device and host weights, with random pins, with and
// without pipeline copies: the scheduler's results equal a CPU-only run bit
// for bit.
enum class rop { add, mul_w, mul_mat_w, sqr, scale, soft_max, view_add, reshape_twice, count };

struct rstep {
    rop kind;
    // a and b index rgraph::t, where the inputs come first and the result of step i follows at
    // n_inputs + i. w selects an element-wise or a square weight tensor, depending on the kind.
    int a, b, w;  // operands, weight index
    int pin;      // -1 none, 0 device, 1 CPU
};

struct rgraph {
    std::vector<ggml_tensor *> t;
    ggml_cgraph * g;
};

// Turns the steps into a graph in which each result is K x N, so any earlier tensor can be an
// operand. It depends on its arguments alone: two calls with the same steps give graphs whose
// tensors match index by index, and the comparisons below rest on that.
rgraph build_random(ggml_context * ctx, const std::vector<rstep> & steps, const std::vector<ggml_tensor *> & ew,
                    const std::vector<ggml_tensor *> & mw, int n_inputs) {
    rgraph r;
    for (int i = 0; i < n_inputs; i++) {
        r.t.push_back(new_input(ctx, ("in" + std::to_string(i)).c_str()));
    }
    for (const rstep & s : steps) {
        ggml_tensor * a = r.t[s.a];
        ggml_tensor * b = r.t[s.b];
        ggml_tensor * y = NULL;
        switch (s.kind) {
            case rop::add:       y = ggml_add(ctx, a, b); break;
            case rop::mul_w:     y = ggml_mul(ctx, a, ew[s.w]); break;
            case rop::mul_mat_w: y = ggml_mul_mat(ctx, mw[s.w], a); break;
            case rop::sqr:       y = ggml_sqr(ctx, a); break;
            case rop::scale:     y = ggml_scale(ctx, a, 0.5f); break;
            case rop::soft_max:  y = ggml_soft_max(ctx, a); break;
            case rop::view_add:  y = ggml_add(ctx, ggml_view_2d(ctx, a, K, N, a->nb[1], 0), b); break;
            case rop::reshape_twice:
                // A view of a view: both reshapes share the memory of a, so the scale has to find
                // the data through two steps without an operation of their own that moves it.
                y = ggml_scale(ctx, ggml_reshape_2d(ctx, ggml_reshape_2d(ctx, a, N, K), K, N), 2.0f);
                break;
            case rop::count: break;
        }
        r.t.push_back(y);
    }
    // every fourth result is read after the run, and all results are computed
    r.g = ggml_new_graph(ctx);
    for (size_t i = n_inputs; i < r.t.size(); i++) {
        // Outputs keep their memory, while other results may be overwritten by later nodes. With 3
        // inputs and 10 steps the outputs are the tensors 6, 10 and 12, the last one being
        // included whatever its position.
        if ((i - n_inputs) % 4 == 3 || i + 1 == r.t.size()) {
            ggml_set_output(r.t[i]);
        }
        // Each result is expanded separately, because a branch that the last step does not read
        // would otherwise be missing from the graph.
        ggml_build_forward_expand(r.g, r.t[i]);
    }
    return r;
}

std::vector<rstep> random_steps(std::mt19937 & rng, int n_steps, int n_inputs, int n_w) {
    std::vector<rstep> steps;
    for (int i = 0; i < n_steps; i++) {
        rstep s;
        s.kind = (rop) (rng() % (int) rop::count);
        // n is the number of tensors that exist before step i, so an operand below n refers
        // backwards and the graph has no cycles.
        const int n = n_inputs + i;
        s.a = rng() % 3 != 0 ? n - 1 : (int) (rng() % n); // mostly a chain, with branches
        s.b = (int) (rng() % n);
        s.w = (int) (rng() % n_w);
        // The range is -3 to 1: three draws in five leave the step unpinned, one pins it to the
        // device and one to the CPU. The cast comes before the subtraction, since an unsigned
        // difference would not go below zero.
        s.pin = (int) (rng() % 5) - 3; // mostly unpinned
        steps.push_back(s);
    }
    return steps;
}

// Pins to list[pin], or to its only backend when it has one.
void pin_steps(ggml_backend_sched_t sched, ggml_backend_t * list, int n_list, const rgraph & r,
               const std::vector<rstep> & steps, int n_inputs) {
    for (size_t i = 0; i < steps.size(); i++) {
        if (steps[i].pin >= 0) {
            // Has to run after a reset and before the allocation. With two backends pin 1 selects
            // list[1], the CPU; with one, 1 % 1 = 0 selects the only entry.
            ggml_backend_sched_set_tensor_backend(sched, r.t[n_inputs + i], list[steps[i].pin % n_list]);
        }
    }
}

void set_inputs(const rgraph & r, const std::vector<std::vector<float>> & xv) {
    for (size_t i = 0; i < xv.size(); i++) {
        // An input that no step happens to read is not part of the graph and has no memory.
        if (r.t[i]->buffer != NULL) {
            ggml_backend_tensor_set(r.t[i], xv[i].data(), 0, ggml_nbytes(r.t[i]));
        }
    }
}

TEST(Sched, RandomGraphsEqualACpuOnlyRun) {
    std::mt19937 rng(77);
    const int n_inputs = 3, n_w = 3;
    int n_splits_total = 0;
    for (int iter = 0; iter < 24; iter++) {
        const bool parallel = iter % 2 == 1;
        const int n_steps = 6 + (int) (rng() % 20);
        const std::vector<rstep> steps = random_steps(rng, n_steps, n_inputs, n_w);
        std::vector<bool> w_on_dev;
        // The first n_w flags belong to the element-wise weights, the rest to the square matrices;
        // the loop over the weights below splits them in the same way.
        for (int i = 0; i < 2 * n_w; i++) {
            w_on_dev.push_back(rng() % 2 == 0);
        }
        std::vector<std::vector<float>> xv;
        for (int i = 0; i < n_inputs; i++) {
            xv.push_back(random_floats(K * N, 1000 + 10 * iter + i));
        }

        backends be(test_device::config(), 1024, parallel);
        // weights: each one on the device or the host, same values on the CPU side
        std::vector<weights *> ws;
        std::vector<ggml_tensor *> ew, mw, ew_cpu, mw_cpu;
        for (int i = 0; i < 2 * n_w; i++) {
            const bool mat = i >= n_w;
            const unsigned seed = 300 + 7 * iter + i;
            weights * w = new weights(w_on_dev[i] ? be.dev : be.cpu, 1, K, mat ? K : N, seed);
            // A twin on the CPU with the same seed. The reference graph reads the twins, so it
            // never touches device memory.
            weights * wc = new weights(be.cpu, 1, K, mat ? K : N, seed);
            ws.push_back(w);
            ws.push_back(wc);
            (mat ? mw : ew).push_back(w->w[0]);
            (mat ? mw_cpu : ew_cpu).push_back(wc->w[0]);
        }
        context_holder c{16 << 20, true};
        rgraph r = build_random(c.ctx, steps, ew, mw, n_inputs);
        pin_steps(be.sched, be.list, 2, r, steps, n_inputs);
        ASSERT_TRUE(ggml_backend_sched_alloc_graph(be.sched, r.g)) << iter;
        set_inputs(r, xv);
        ASSERT_EQ(ggml_backend_sched_graph_compute(be.sched, r.g), GGML_STATUS_SUCCESS) << iter;

        context_holder c2{16 << 20, true};
        rgraph ref = build_random(c2.ctx, steps, ew_cpu, mw_cpu, n_inputs);
        ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(c2.ctx, be.cpu);
        for (int i = 0; i < n_inputs; i++) {
            ggml_backend_tensor_set(ref.t[i], xv[i].data(), 0, ggml_nbytes(ref.t[i]));
        }
        ASSERT_EQ(ggml_backend_graph_compute(be.cpu, ref.g), GGML_STATUS_SUCCESS);
        for (size_t i = n_inputs; i < r.t.size(); i++) {
            // Only outputs are sure to hold their value after the scheduler's run. In the
            // reference graph each result has memory of its own.
            if (!(r.t[i]->flags & GGML_TENSOR_FLAG_OUTPUT)) {
                continue;
            }
            const std::vector<float> got = backend_floats(r.t[i]), want = backend_floats(ref.t[i]);
            ASSERT_EQ(memcmp(got.data(), want.data(), got.size() * sizeof(float)), 0)
                << "iteration " << iter << ", tensor " << i << ", " << ggml_backend_sched_get_n_splits(be.sched) << " splits";
        }
        n_splits_total += ggml_backend_sched_get_n_splits(be.sched);
        ggml_backend_buffer_free(buf);
        // The weights are released here, while be still holds the backends that made their
        // buffers.
        for (weights * w : ws) {
            delete w;
        }
    }
    // More than 72 splits over 24 graphs, an average above three. If the generator stopped mixing
    // backends, the comparisons would still pass but show little; this catches it.
    EXPECT_GT(n_splits_total, 24 * 3); // the graphs do cross between the backends
}

// One scheduler for graphs of changing sizes whose tensors come back at the
// same addresses, as the runtime builds every token's graph in the same
// memory: after each reset it assigns, splits and computes as a scheduler
// that never saw a graph does, and remembers nothing of the graph before.
// Over the device and the CPU, with and without pipeline copies, and over
// the CPU alone (where no split makes copies).
TEST(Sched, ReusedSchedulerMatchesAFreshOneOnGraphsOfOtherSizes) {
    const int n_inputs = 3, n_w = 3;
    // Large graphs are followed by small ones and the other way round, so leftovers of a larger
    // graph would show up in a smaller one.
    const int n_steps[] = { 40, 6, 25, 3, 40, 12, 30 };
    const struct {
        int n_backends;
        bool parallel;
    } configs[] = { { 2, false }, { 2, true }, { 1, false } };
    for (const auto & cfg : configs) {
        std::mt19937 rng(90 + cfg.n_backends * 2 + cfg.parallel);
        // This lends its two backends; the schedulers under test are the ones created below.
        backends be;
        // the CPU alone is the last entry of the list
        ggml_backend_t * list = be.list + 2 - cfg.n_backends;
        sched_holder reused(list, cfg.n_backends, 1024, cfg.parallel);
        std::vector<std::unique_ptr<weights>> ws;
        std::vector<ggml_tensor *> ew, mw;
        for (int i = 0; i < 2 * n_w; i++) {
            const bool mat = i >= n_w;
            ws.emplace_back(new weights(list[rng() % cfg.n_backends], 1, K, mat ? K : N, 500 + i));
            (mat ? mw : ew).push_back(ws.back()->w[0]);
        }
        // All rounds build their graph in this block, so tensors of different rounds share
        // addresses. The uint64_t elements keep it aligned.
        std::vector<uint64_t> meta((8 << 20) / sizeof(uint64_t));
        std::vector<ggml_tensor *> before;
        int n_splits_total = 0;
        for (size_t round = 0; round < sizeof(n_steps) / sizeof(n_steps[0]); round++) {
            SCOPED_TRACE(testing::Message() << cfg.n_backends << " backends, parallel " << cfg.parallel << ", round "
                                            << round);
            ggml_backend_sched_reset(reused.s);
            for (ggml_tensor * t : before) {
                // The old pointers serve as keys for the lookup. This has to come after the reset
                // and before the next graph is built, because a new tensor may take the same
                // address and would then be found rightly.
                ASSERT_EQ(ggml_backend_sched_get_tensor_backend(reused.s, t), nullptr);
            }
            const std::vector<rstep> steps = random_steps(rng, n_steps[round], n_inputs, n_w);
            std::vector<std::vector<float>> xv;
            for (int i = 0; i < n_inputs; i++) {
                xv.push_back(random_floats(K * N, 2000 + 10 * (unsigned) round + i));
            }

            context_holder c{meta.size() * sizeof(uint64_t), true, meta.data()};
            rgraph r = build_random(c.ctx, steps, ew, mw, n_inputs);
            pin_steps(reused.s, list, cfg.n_backends, r, steps, n_inputs);
            ASSERT_TRUE(ggml_backend_sched_alloc_graph(reused.s, r.g));
            set_inputs(r, xv);
            ASSERT_EQ(ggml_backend_sched_graph_compute(reused.s, r.g), GGML_STATUS_SUCCESS);

            // The fresh scheduler shares the weights with the reused one but allocates its own
            // buffers, so its run leaves the results of the first graph in place.
            sched_holder fresh(list, cfg.n_backends, 1024, cfg.parallel);
            context_holder c2{16 << 20, true};
            rgraph f = build_random(c2.ctx, steps, ew, mw, n_inputs);
            pin_steps(fresh.s, list, cfg.n_backends, f, steps, n_inputs);
            ASSERT_TRUE(ggml_backend_sched_alloc_graph(fresh.s, f.g));
            set_inputs(f, xv);
            ASSERT_EQ(ggml_backend_sched_graph_compute(fresh.s, f.g), GGML_STATUS_SUCCESS);

            EXPECT_EQ(ggml_backend_sched_get_n_splits(reused.s), ggml_backend_sched_get_n_splits(fresh.s));
            n_splits_total += ggml_backend_sched_get_n_splits(reused.s);
            // every node reads the same tensors or copies of the same tensors
            // (the pipeline copy in use may differ: "backend#name#copy")
            ASSERT_EQ(r.g->n_nodes, f.g->n_nodes);
            for (int i = 0; i < r.g->n_nodes; i++) {
                for (int j = 0; j < GGML_MAX_SRC; j++) {
                    const ggml_tensor * a = r.g->nodes[i]->src[j];
                    const ggml_tensor * b = f.g->nodes[i]->src[j];
                    ASSERT_EQ(a == NULL, b == NULL) << "node " << i << ", source " << j;
                    if (a != NULL) {
                        const std::string an = a->name, bn = b->name;
                        // The reused scheduler has moved on to another pipeline copy than the
                        // fresh one, so the part after the last # is cut off: DEV#in0#2 and
                        // DEV#in0#0 both become DEV#in0. A name without # is compared whole.
                        EXPECT_EQ(an.substr(0, an.rfind('#')), bn.substr(0, bn.rfind('#')))
                            << "node " << i << ", source " << j;
                    }
                }
            }
            // the same plan, so every result (outputs or not) holds the same bits
            for (size_t i = 0; i < r.t.size(); i++) {
                EXPECT_EQ(ggml_backend_sched_get_tensor_backend(reused.s, r.t[i]),
                          ggml_backend_sched_get_tensor_backend(fresh.s, f.t[i]))
                    << "tensor " << i;
                // Inputs are compared by their backend alone, as an unread input has no data to
                // fetch.
                if (i >= (size_t) n_inputs) {
                    const std::vector<float> got = backend_floats(r.t[i]), want = backend_floats(f.t[i]);
                    ASSERT_EQ(memcmp(got.data(), want.data(), got.size() * sizeof(float)), 0) << "tensor " << i;
                }
            }
            before = r.t;
        }
        if (cfg.n_backends == 2) {
            // Seven rounds with more than fourteen splits in all. With one backend each graph is a
            // single split, so the check is left out there.
            EXPECT_GT(n_splits_total, 2 * 7); // the graphs do cross between the backends
        }
    }
}

TEST(SchedDeathTest, ContractViolations) {
    backends be;
    // The scheduler falls back on its last backend, which has to be a CPU one.
    ggml_backend_t wrong_order[2] = { be.cpu, be.dev };
    EXPECT_ASSERT_DEATH(ggml_backend_sched_new(wrong_order, NULL, 2, 16, false),
                        "ggml_backend_is_cpu\\(backends\\[n_backends - 1\\]\\)");
    ggml_backend_buffer_type_t swapped[2] = { ggml_backend_cpu_buffer_type(), test_device::buffer_type(be.dev) };
    EXPECT_ASSERT_DEATH(ggml_backend_sched_new(be.list, swapped, 2, 16, false),
                        "ggml_backend_buft_supports_backend\\(sched->bufts\\[b\\], backends\\[b\\]\\)");
    EXPECT_ASSERT_DEATH(ggml_backend_sched_new(be.list, NULL, 0, 16, false), "n_backends > 0");

    // a graph larger than the hash set
    {
        // Twelve nodes and one leaf make 13 tensors, more than a scheduler created for a graph
        // size of 4 can track.
        sched_holder s(be.list, 2, 4);
        context_holder c{16 << 20, true};
        ggml_tensor * t = new_input(c.ctx, "x");
        for (int i = 0; i < 12; i++) {
            t = ggml_sqr(c.ctx, t);
        }
        ggml_cgraph * g = ggml_new_graph(c.ctx);
        ggml_build_forward_expand(g, t);
        EXPECT_ASSERT_DEATH(ggml_backend_sched_alloc_graph(s.s, g), "hash_set.size >=");
    }

    // a tensor in memory no backend of the scheduler can use
    {
        ggml_backend_t cpu_only[1] = { be.cpu };
        sched_holder s(cpu_only, 1);
        // The weights lie in device memory, which the only backend of this scheduler cannot read.
        // The message names the buffer type and the tensor, w1_0 from seed 1 and index 0.
        weights wd(be.dev, 1, K, N, 1);
        context_holder c{16 << 20, true};
        ggml_cgraph * g = ggml_new_graph(c.ctx);
        ggml_build_forward_expand(g, ggml_sqr(c.ctx, wd.w[0]));
        EXPECT_ASSERT_DEATH(ggml_backend_sched_alloc_graph(s.s, g), "no backend supports buffer type DEV used in tensor w1_0");
    }

    // more splits than the limit: nodes pinned alternately
    {
        // One more than the limit of 2048. Pinning the nodes alternately makes each one a split of
        // its own. The scheduler's size of 2 * n + 16 keeps the tensor count from failing first.
        const int n = 2049;
        sched_holder s(be.list, 2, 2 * n + 16);
        context_holder c(64 << 20, true);
        ggml_tensor * t = new_input(c.ctx, "x", 4, 1);
        std::vector<ggml_tensor *> nodes;
        for (int i = 0; i < n; i++) {
            t = ggml_sqr(c.ctx, t);
            nodes.push_back(t);
        }
        ggml_cgraph * g = ggml_new_graph_custom(c.ctx, 2 * n + 16, false);
        ggml_build_forward_expand(g, t);
        for (int i = 0; i < n; i++) {
            ggml_backend_sched_set_tensor_backend(s.s, nodes[i], i % 2 ? be.cpu : be.dev);
        }
        EXPECT_ASSERT_DEATH(ggml_backend_sched_alloc_graph(s.s, g), "i_split < GGML_SCHED_MAX_SPLITS");
    }
}

// The counterpart of the last contract violation: 2048 splits, exactly the limit, have to be
// allocated and computed correctly.
TEST(Sched, TheLargestLegalSplitCountWorks) {
    test_device::config one_thread;
    one_thread.n_threads = 1;
    const int n = 2048;
    backends be(one_thread, 2 * n + 16);
    ggml_backend_cpu_set_n_threads(be.cpu, 1);
    context_holder c(64 << 20, true);
    ggml_tensor * x = new_input(c.ctx, "x", 4, 1);
    ggml_tensor * t = x;
    std::vector<ggml_tensor *> nodes;
    for (int i = 0; i < n; i++) {
        // Even nodes double and odd nodes halve. As n is even the pairs cancel out, so the result
        // has to equal the input without a tolerance.
        t = ggml_scale(c.ctx, t, i % 2 ? 0.5f : 2.0f); // exact: the product is 1
        nodes.push_back(t);
    }
    ggml_cgraph * g = ggml_new_graph_custom(c.ctx, 2 * n + 16, false);
    ggml_build_forward_expand(g, t);
    for (int i = 0; i < n; i++) {
        ggml_backend_sched_set_tensor_backend(be.sched, nodes[i], i % 2 ? be.cpu : be.dev);
    }
    ASSERT_TRUE(ggml_backend_sched_alloc_graph(be.sched, g));
    EXPECT_EQ(ggml_backend_sched_get_n_splits(be.sched), n);
    const float xv[4] = { 1.0f, -2.0f, 0.25f, 8.0f };
    ggml_backend_tensor_set(x, xv, 0, sizeof(xv));
    ASSERT_EQ(ggml_backend_sched_graph_compute(be.sched, g), GGML_STATUS_SUCCESS);
    float out[4];
    ggml_backend_tensor_get(t, out, 0, sizeof(out));
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(out[i], xv[i]) << i;
    }
}

} // namespace
