// The executor of the second and first generations when the system starts
// fewer threads than asked: this test is linked with --wrap=pthread_create,
// so the library's thread creation goes through a wrapper that refuses once
// a budget is spent; a thread count far beyond any machine; and a thousand
// threads asked for in a process whose address space is nearly used up.
// Every result is held to products of small integers computed here, which
// are exact in single precision.

#include "v1v2-generations.h"
#include "ggml/team-test.h"
#include "test-address-limit.h"

#include <climits>

using namespace lantern_test;

namespace {

// y = W x + b, then y * y: a product and two element-wise nodes, each
// split over the team.
template <class G> struct team_graph : exact_product {
    typename G::owned ctx = G::init(8 << 20);
    typename G::tensor * out = nullptr;

    team_graph() {
        typename G::tensor * tw = G::new_tensor(ctx.get(), false, { K, M });
        typename G::tensor * tx = G::new_tensor(ctx.get(), false, { K, N });
        typename G::tensor * tb = G::new_tensor(ctx.get(), false, { M, N });
        fill<G>(tw, w);
        fill<G>(tx, x);
        fill<G>(tb, b);
        typename G::tensor * y = G::add(ctx.get(), G::mul_mat(ctx.get(), tw, tx), tb);
        out = G::mul(ctx.get(), y, y);
    }

    bool computes_right(int n_threads) {
        return compute_values<G>(ctx.get(), out, n_threads) == want;
    }
};

template <class G> class V1V2Team : public ::testing::Test {};
TYPED_TEST_SUITE(V1V2Team, v1v2_generations);

// The threads that did start take the shares of those that did not.
TYPED_TEST(V1V2Team, WorkersThatCannotStartLeaveTheirShareToTheOthers) {
    for (int starts : { 0, 1, 3, 6 }) {
        team_graph<TypeParam> g;
        g_starts_left = starts;
        g_refused     = 0;
        const bool right = g.computes_right(8);
        g_starts_left = -1;
        EXPECT_EQ(g_refused.load(), 1) << starts << " started";
        EXPECT_TRUE(right) << starts << " started";
    }
}

// A graph whose work buffer was made by a computation whose team came up
// short computes again when the whole team starts: the buffer was sized for
// the team asked for (the fused attention keeps a row per thread in it).
TYPED_TEST(V1V2Team, AWholeTeamFitsTheWorkOfAShortOne) {
    using G = TypeParam;
    auto ctx = G::init(8 << 20);
    auto * q = G::new_tensor(ctx.get(), false, { 8, 4 });
    auto * k = G::new_tensor(ctx.get(), false, { 8, 6 });
    auto * v = G::new_tensor(ctx.get(), false, { 6, 8 });
    for (auto * t : { q, k, v }) {
        std::vector<float> x((size_t) G::nelements(t));
        for (size_t i = 0; i < x.size(); i++) x[i] = (float) ((int) (i * 7 % 9) - 4) / 4;
        fill<G>(t, x);
    }
    auto * out = G::flash_attn(ctx.get(), q, k, v, false);
    const std::vector<float> alone = compute_values<G>(ctx.get(), out, 1);

    typename G::cgraph gf = G::build_forward(out);
    gf.n_threads = 6;
    g_starts_left = 1;
    G::compute(ctx.get(), &gf);
    g_starts_left = -1;
    EXPECT_EQ(values<G>(out), alone);
    memset(out->data, 0, alone.size() * sizeof(float));
    G::compute(ctx.get(), &gf);
    EXPECT_EQ(values<G>(out), alone);
}

// A count far beyond the machine is capped at the team every generation
// keeps to.
TYPED_TEST(V1V2Team, HugeThreadCountsAreCapped) {
    team_graph<TypeParam> g;
    g_attempts = 0;
    EXPECT_TRUE(g.computes_right(INT_MAX));
    EXPECT_EQ(g_attempts.load(), 511);
}

// A thousand threads where the address space leaves room for a few dozen
// stacks: the computation ends, right, on the threads that started.
TYPED_TEST(V1V2Team, AThousandThreadsUnderAnAddressSpaceLimit) {
    const int rc = run_under_address_limit(256u << 20, [] {
        team_graph<TypeParam> g;
        if (!g.computes_right(1000)) {
            return 1;
        }
        // the limit left no room for the whole team
        return startable_threads(511) < 511 ? 0 : 2;
    });
    EXPECT_EQ(rc, 0);
}

} // namespace
