// The executor's team when the system gives fewer threads than asked: this
// test is linked with --wrap=pthread_create, so the library's thread
// creation goes through a wrapper that refuses once a budget is spent; and
// a thread count far beyond any machine.

#include "ggml/team-test.h"
#include "test-util.h"

#include <pthread.h>

#include <atomic>
#include <climits>
#include <random>

using namespace lantern_test;

namespace {

// Multi-task nodes of several kinds, among them one with an INIT pass and
// one that keeps scratch rows in the work buffer.
struct graph {
    context_holder ctx{16 << 20};
    ggml_cgraph * gf = ggml_new_graph(ctx);
    ggml_tensor * out = nullptr;

    graph() {
        std::mt19937 rng(3);
        ggml_tensor * w = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 40, 24);
        ggml_tensor * x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 40, 9);
        fill_tensor(w, randn(rng, 40 * 24));
        fill_tensor(x, randn(rng, 40 * 9));
        ggml_tensor * y = ggml_soft_max(ctx, ggml_mul_mat(ctx, w, x));
        out = ggml_rms_norm(ctx, ggml_add(ctx, y, y), 1e-5f);
        ggml_build_forward_expand(gf, out);
    }

    std::vector<float> compute(int n_threads) {
        EXPECT_EQ(ggml_graph_compute_with_ctx(ctx, gf, n_threads), GGML_STATUS_SUCCESS);
        const float * d = (const float *) out->data;
        return std::vector<float>(d, d + ggml_nelements(out));
    }
};

} // namespace

// The threads that did start take the share of those that did not, with the
// same bits as any other team.
TEST(ExecutorThreads, WorkersThatCannotStartLeaveTheirShareToTheOthers) {
    ensure_initialized();
    graph g;
    const std::vector<float> want = g.compute(1);
    for (int starts : { 0, 1, 3, 6 }) {
        g_starts_left = starts;
        g_refused     = 0;
        const std::vector<float> got = g.compute(8);
        g_starts_left = -1;
        EXPECT_EQ(g_refused.load(), 1) << starts << " started";
        ASSERT_EQ(got.size(), want.size());
        EXPECT_EQ(0, memcmp(got.data(), want.data(), want.size() * sizeof(float))) << starts << " started";
    }
}

// A caller-given count far beyond the machine is capped, in the plan and in
// the computation, instead of sizing the team and the work buffer by it.
TEST(ExecutorThreads, HugeThreadCountsAreCapped) {
    ensure_initialized();
    graph g;
    const std::vector<float> want = g.compute(1);

    const ggml_cplan plan = ggml_graph_plan(g.gf, INT_MAX);
    EXPECT_GT(plan.n_threads, 16);
    EXPECT_LT(plan.n_threads, 1 << 16);
    EXPECT_LT(plan.work_size, (size_t) 1 << 24);

    std::vector<uint8_t> work(plan.work_size);
    ggml_cplan huge = plan;
    huge.work_data = work.data();
    huge.n_threads = INT_MAX;
    ASSERT_EQ(ggml_graph_compute(g.gf, &huge), GGML_STATUS_SUCCESS);
    EXPECT_EQ(0, memcmp(g.out->data, want.data(), want.size() * sizeof(float)));
}
