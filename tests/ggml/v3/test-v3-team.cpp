// The v3 compute protocol when the system starts fewer threads than asked:
// this test is linked with --wrap=pthread_create, so the library's thread
// creation goes through a wrapper that refuses once a budget is spent; a
// thread count far beyond any machine; and a thousand threads asked for in
// a process whose address space is nearly used up. Every result is held to
// products of small integers computed here, which are exact in single
// precision.

#include "test-address-limit.h"
#include "test-v3-util.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <pthread.h>

#include <atomic>
#include <climits>
#include <vector>

using namespace lantern_test;

// Threads the wrapper still lets start; negative: no limit.
static std::atomic<int> g_starts_left{ -1 };
static std::atomic<int> g_attempts{ 0 };
static std::atomic<int> g_refused{ 0 };

extern "C" int __real_pthread_create(pthread_t * thread, const pthread_attr_t * attr, void * (*start)(void *),
                                     void * arg);

extern "C" int __wrap_pthread_create(pthread_t * thread, const pthread_attr_t * attr, void * (*start)(void *),
                                     void * arg) {
    g_attempts++;
    if (g_starts_left.load() >= 0 && g_starts_left.fetch_sub(1) <= 0) {
        g_refused++;
        return EAGAIN;
    }
    return __real_pthread_create(thread, attr, start, arg);
}

namespace {

constexpr int K = 48, M = 20, N = 7;

// y = W x + b, then y * y: a product and two element-wise nodes, each
// split over the team, with the exact values beside them.
struct team_graph {
    v3_context ctx{ 8 << 20 };
    ggml_v3_tensor * out = nullptr;
    ggml_v3_cgraph * gf = nullptr;
    std::vector<float> want;

    team_graph() {
        ggml_v3_tensor * w = ggml_v3_new_tensor_2d(ctx, GGML_V3_TYPE_F32, K, M);
        ggml_v3_tensor * x = ggml_v3_new_tensor_2d(ctx, GGML_V3_TYPE_F32, K, N);
        ggml_v3_tensor * b = ggml_v3_new_tensor_2d(ctx, GGML_V3_TYPE_F32, M, N);
        float * wd = (float *) w->data;
        float * xd = (float *) x->data;
        float * bd = (float *) b->data;
        for (int i = 0; i < K * M; i++) wd[i] = (float) (i * 7 % 11 - 5);
        for (int i = 0; i < K * N; i++) xd[i] = (float) (i * 5 % 9 - 4);
        for (int i = 0; i < M * N; i++) bd[i] = (float) (i * 3 % 13 - 6);
        ggml_v3_tensor * y = ggml_v3_add(ctx, ggml_v3_mul_mat(ctx, w, x), b);
        out = ggml_v3_mul(ctx, y, y);
        gf  = ggml_v3_new_graph(ctx);
        ggml_v3_build_forward_expand(gf, out);
        for (int n = 0; n < N; n++) {
            for (int m = 0; m < M; m++) {
                double s = bd[n * M + m];
                for (int k = 0; k < K; k++) {
                    s += (double) wd[m * K + k] * xd[n * K + k];
                }
                want.push_back((float) (s * s));
            }
        }
    }

    // Computes on a plan for `planned` threads whose count is then set to
    // `n_threads`; the compute's status.
    int compute(int planned, int n_threads, bool (*abort)(void *) = nullptr) {
        ggml_v3_cplan plan = ggml_v3_graph_plan(gf, planned);
        std::vector<uint8_t> work(plan.work_size);
        plan.work_data      = work.data();
        plan.n_threads      = n_threads;
        plan.abort_callback = abort;
        memset(out->data, 0, want.size() * sizeof(float));
        return ggml_v3_graph_compute(gf, &plan);
    }

    bool right() const { return memcmp(out->data, want.data(), want.size() * sizeof(float)) == 0; }
};

// The threads that did start take the shares of those that did not.
TEST(V3Team, WorkersThatCannotStartLeaveTheirShareToTheOthers) {
    for (int starts : { 0, 1, 3, 6 }) {
        team_graph g;
        g_starts_left = starts;
        g_refused     = 0;
        const int status = g.compute(8, 8);
        g_starts_left = -1;
        EXPECT_EQ(status, 0) << starts << " started";
        EXPECT_EQ(g_refused.load(), 1) << starts << " started";
        EXPECT_TRUE(g.right()) << starts << " started";
    }
}

// An abort reaches every thread of a team that came up short.
TEST(V3Team, AShortTeamLeavesAtAnAbort) {
    team_graph g;
    g_starts_left = 2;
    const int status = g.compute(8, 8, [](void *) { return true; });
    g_starts_left = -1;
    EXPECT_EQ(status, 1);
}

// A count far beyond the machine is capped at the team every generation
// keeps to, in the plan and in the computation.
TEST(V3Team, HugeThreadCountsAreCapped) {
    team_graph g;
    EXPECT_EQ(ggml_v3_graph_plan(g.gf, INT_MAX).n_threads, 512);
    EXPECT_EQ(ggml_v3_graph_plan(g.gf, 1000).n_threads, 512);
    g_attempts = 0;
    EXPECT_EQ(g.compute(1000, INT_MAX), 0);
    EXPECT_EQ(g_attempts.load(), 511);
    EXPECT_TRUE(g.right());
}

// A thousand threads where the address space leaves room for a few dozen
// stacks: the computation ends, right, on the threads that started.
TEST(V3Team, AThousandThreadsUnderAnAddressSpaceLimit) {
    v3_ensure_initialized();
    const int rc = run_under_address_limit(256u << 20, [] {
        team_graph g;
        if (g.compute(1000, 1000) != 0 || !g.right()) {
            return 1;
        }
        // the limit left no room for the whole team
        return startable_threads(511) < 511 ? 0 : 2;
    });
    EXPECT_EQ(rc, 0);
}

} // namespace
