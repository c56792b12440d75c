// The v3 compute protocol when the system starts fewer threads than asked:
// this test is linked with --wrap=pthread_create, so the library's thread
// creation goes through a wrapper that refuses once a budget is spent; a
// thread count far beyond any machine; and a thousand threads asked for in
// a process whose address space is nearly used up. Every result is held to
// products of small integers computed here, which are exact in single
// precision.

#include "ggml/team-test.h"
#include "test-address-limit.h"
#include "test-v3-util.h"

#include <gtest/gtest.h>

#include <climits>

using namespace lantern_test;

namespace {

// y = W x + b, then y * y: a product and two element-wise nodes, each
// split over the team.
struct team_graph : exact_product {
    v3_context ctx{ 8 << 20 };
    ggml_v3_tensor * out = nullptr;
    ggml_v3_cgraph * gf = nullptr;

    team_graph() {
        ggml_v3_tensor * tw = ggml_v3_new_tensor_2d(ctx, GGML_V3_TYPE_F32, K, M);
        ggml_v3_tensor * tx = ggml_v3_new_tensor_2d(ctx, GGML_V3_TYPE_F32, K, N);
        ggml_v3_tensor * tb = ggml_v3_new_tensor_2d(ctx, GGML_V3_TYPE_F32, M, N);
        memcpy(tw->data, w.data(), w.size() * sizeof(float));
        memcpy(tx->data, x.data(), x.size() * sizeof(float));
        memcpy(tb->data, b.data(), b.size() * sizeof(float));
        ggml_v3_tensor * y = ggml_v3_add(ctx, ggml_v3_mul_mat(ctx, tw, tx), tb);
        out = ggml_v3_mul(ctx, y, y);
        gf  = ggml_v3_new_graph(ctx);
        ggml_v3_build_forward_expand(gf, out);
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
