// The executor's phase and barrier protocol, observed through a recording
// dispatcher: this test defines ggml_compute_node itself, so the linker
// takes it instead of the library's dispatcher (nothing else in the
// dispatcher's object is referenced).

#include "test-util.h"

#include "compute.h"
#include "node-timing.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <thread>

using namespace lantern_test;
using namespace GGML_NS;

namespace {

struct call {
    int seq;
    int node; // index in the graph, kept in the node's extra field
    int phase;
    int ith;
    int nth;
    std::thread::id thread;
};

const int k_max_calls = 1 << 16;

std::atomic<int> g_seq{0};
std::atomic<int> g_n_calls{0};
call g_calls[k_max_calls];

// When above 0: the COMPUTE pass of thread 0 on node k takes (k + 1) times
// this many microseconds.
std::atomic<int> g_delay_us{0};

void reset_calls() {
    g_seq.store(0);
    g_n_calls.store(0);
}

std::vector<call> recorded() {
    std::vector<call> v(g_calls, g_calls + g_n_calls.load());
    std::sort(v.begin(), v.end(), [](const call & a, const call & b) { return a.seq < b.seq; });
    return v;
}

} // namespace

namespace GGML_NS {

void ggml_compute_node(const struct ggml_compute_params * params, struct ggml_tensor * node) {
    // uneven work so that fast threads reach the barriers first
    for (volatile int spin = 0; spin < 200 * params->ith; spin = spin + 1) {
    }
    const int delay = g_delay_us.load();
    if (delay > 0 && params->ith == 0 && params->type == GGML_TASK_TYPE_COMPUTE) {
        const auto until = std::chrono::steady_clock::now() +
                           std::chrono::microseconds(delay * (1 + (intptr_t) node->extra));
        while (std::chrono::steady_clock::now() < until) {
        }
    }
    const int i = g_n_calls.fetch_add(1);
    GGML_ASSERT(i < k_max_calls);
    g_calls[i] = { g_seq.fetch_add(1), (int) (intptr_t) node->extra, params->type, params->ith, params->nth,
                   std::this_thread::get_id() };
}

} // namespace GGML_NS

namespace {

// A graph of hand-made nodes (a chain: each reads the previous one), in a
// context without tensor data: the recording dispatcher reads none.
struct chain {
    context_holder ctx{16 << 20, true};
    ggml_cgraph * gf = ggml_new_graph(ctx);
    ggml_tensor * last = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 8, 8);

    ggml_tensor * add(ggml_op op, int64_t ne0 = 8, int64_t ne1 = 8) {
        ggml_tensor * t = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, ne0, ne1);
        t->op     = op;
        t->src[0] = last;
        t->src[1] = last;
        t->extra  = (void *) (intptr_t) gf->n_nodes;
        ggml_build_forward_expand(gf, t);
        last = t;
        return t;
    }
};

enum ggml_status run(ggml_cgraph * gf, int n_threads, ggml_abort_callback abort = nullptr, void * data = nullptr) {
    reset_calls();
    ggml_cplan plan = ggml_graph_plan(gf, n_threads);
    std::vector<uint8_t> work(plan.work_size);
    plan.work_data           = work.data();
    plan.abort_callback      = abort;
    plan.abort_callback_data = data;
    return ggml_graph_compute(gf, &plan);
}

// Checks that the calls form whole nodes in graph order, each with the
// phases and threads the protocol gives, and returns the nodes seen.
std::vector<int> check_protocol(ggml_cgraph * gf, int n_threads, const std::vector<call> & calls) {
    std::vector<int> order;
    size_t i = 0;
    while (i < calls.size()) {
        const int k = calls[i].node;
        EXPECT_TRUE(order.empty() || k > order.back()) << "node " << k << " out of order";
        order.push_back(k);
        ggml_tensor * node = gf->nodes[k];
        const int t = ggml_get_n_tasks(node, n_threads, n_threads);

        std::multiset<int> init, compute;
        int finalize = 0, last_phase = GGML_TASK_TYPE_INIT;
        std::set<std::thread::id> threads;
        for (; i < calls.size() && calls[i].node == k; i++) {
            const call & c = calls[i];
            EXPECT_GE(c.phase, last_phase) << "node " << k << ": phases out of order";
            last_phase = c.phase;
            EXPECT_EQ(c.nth, t) << "node " << k;
            EXPECT_LT(c.ith, t) << "node " << k;
            if (c.phase == GGML_TASK_TYPE_INIT) {
                init.insert(c.ith);
            } else if (c.phase == GGML_TASK_TYPE_COMPUTE) {
                compute.insert(c.ith);
                threads.insert(c.thread);
            } else {
                finalize++;
                EXPECT_EQ(c.ith, 0);
            }
        }
        std::multiset<int> all;
        for (int j = 0; j < t; j++) {
            all.insert(j);
        }
        EXPECT_EQ(compute, all) << "node " << k;
        EXPECT_EQ(init, ggml_op_has_init(node->op) ? all : std::multiset<int>()) << "node " << k;
        EXPECT_EQ(finalize, ggml_op_has_finalize(node->op) ? 1 : 0) << "node " << k;
        EXPECT_EQ((int) threads.size(), t) << "node " << k << ": one thread per task";
    }
    return order;
}

} // namespace

TEST(ExecutorPhases, PassTablesListTheirOperations) {
    ensure_initialized();
    const std::set<ggml_op> with_init = {
        GGML_OP_ACC, GGML_OP_MUL_MAT, GGML_OP_MUL_MAT_ID, GGML_OP_OUT_PROD, GGML_OP_SET, GGML_OP_GET_ROWS_BACK,
        GGML_OP_DIAG_MASK_INF, GGML_OP_DIAG_MASK_ZERO, GGML_OP_CONV_TRANSPOSE_1D, GGML_OP_CONV_TRANSPOSE_2D,
        GGML_OP_FLASH_ATTN_BACK, GGML_OP_ADD_REL_POS, GGML_OP_CROSS_ENTROPY_LOSS,
    };
    for (int op = 0; op < GGML_OP_COUNT; op++) {
        EXPECT_EQ(ggml_op_has_init((ggml_op) op), with_init.count((ggml_op) op) == 1) << ggml_op_name((ggml_op) op);
        EXPECT_EQ(ggml_op_has_finalize((ggml_op) op), op == GGML_OP_CROSS_ENTROPY_LOSS) << ggml_op_name((ggml_op) op);
    }
}

// Multi-task nodes with and without INIT and FINALIZE passes, runs of
// single-task nodes between them, an empty node and a NONE node: on every
// team size each node is whole, in order, with its phases separated.
TEST(ExecutorPhases, EveryNodeRunsItsPhasesInOrderOnItsTeam) {
    ensure_initialized();
    chain g;
    const ggml_op ops[] = {
        GGML_OP_ADD, GGML_OP_MUL_MAT, GGML_OP_SCALE, GGML_OP_SUM_ROWS, GGML_OP_CROSS_ENTROPY_LOSS,
        GGML_OP_CROSS_ENTROPY_LOSS, GGML_OP_DIAG_MASK_INF, GGML_OP_SET, GGML_OP_CPY, GGML_OP_SOFT_MAX,
        GGML_OP_CONT, GGML_OP_ACC, GGML_OP_MUL_MAT,
    };
    for (ggml_op op : ops) {
        g.add(op);
    }
    ggml_tensor * empty = g.add(GGML_OP_ADD, 8, 0);
    g.add(GGML_OP_RMS_NORM);
    ggml_tensor * none = g.add(GGML_OP_ADD);
    none->op = GGML_OP_NONE; // a node of no operation runs nothing
    g.add(GGML_OP_CROSS_ENTROPY_LOSS);

    for (int n_threads : { 1, 2, 3, 7, 16 }) {
        SCOPED_TRACE(std::to_string(n_threads) + " threads");
        for (int rep = 0; rep < 8; rep++) {
            ASSERT_EQ(run(g.gf, n_threads), GGML_STATUS_SUCCESS);
            const std::vector<int> order = check_protocol(g.gf, n_threads, recorded());
            std::vector<int> want;
            for (int k = 0; k < g.gf->n_nodes; k++) {
                if (g.gf->nodes[k] != empty && g.gf->nodes[k] != none) {
                    want.push_back(k);
                }
            }
            ASSERT_EQ(order, want);
        }
    }
    // every node, NONE and empty ones included, counts its runs
    for (int k = 0; k < g.gf->n_nodes; k++) {
        EXPECT_EQ(g.gf->nodes[k]->perf_runs, 5 * 8) << k;
    }
    EXPECT_EQ(g.gf->perf_runs, 5 * 8);
}

TEST(ExecutorPhases, SingleTaskGraphsRunOnTheCallingThread) {
    ensure_initialized();
    chain g;
    for (ggml_op op : { GGML_OP_SCALE, GGML_OP_SUM, GGML_OP_SET, GGML_OP_CONT, GGML_OP_SQR }) {
        g.add(op);
    }
    const ggml_cplan plan = ggml_graph_plan(g.gf, 8);
    EXPECT_EQ(plan.n_threads, 1);
    ASSERT_EQ(run(g.gf, 8), GGML_STATUS_SUCCESS);
    const std::vector<call> calls = recorded();
    ASSERT_EQ(check_protocol(g.gf, 1, calls).size(), 5u);
    for (const call & c : calls) {
        EXPECT_EQ(c.thread, std::this_thread::get_id());
    }
}

TEST(ExecutorPhases, SmallSoftMaxLeavesTheOtherThreadsIdle) {
    ensure_initialized();
    chain g;
    g.add(GGML_OP_ADD, 8, 2); // planned for 8 threads, and the soft-max source of 2 rows
    g.add(GGML_OP_SOFT_MAX, 8, 2);
    ASSERT_EQ(ggml_graph_plan(g.gf, 8).n_threads, 8);
    ASSERT_EQ(run(g.gf, 8), GGML_STATUS_SUCCESS);
    std::set<int> soft_max_threads;
    for (const call & c : recorded()) {
        if (c.node == 1) {
            soft_max_threads.insert(c.ith);
            EXPECT_EQ(c.nth, 2);
        }
    }
    EXPECT_EQ(soft_max_threads, std::set<int>({ 0, 1 }));
}

namespace {

struct abort_after {
    std::atomic<int> polls{0};
    int allowed; // polls answered false before the first true
};

bool abort_after_polls(void * data) {
    abort_after * a = (abort_after *) data;
    return a->polls.fetch_add(1) >= a->allowed;
}

// Answers differently to successive polls.
bool abort_every_seventh(void * data) {
    return ((std::atomic<int> *) data)->fetch_add(1) % 7 == 6;
}

} // namespace

TEST(ExecutorPhases, AbortFromTheStartRunsNothing) {
    ensure_initialized();
    chain g;
    for (int k = 0; k < 6; k++) {
        g.add(k % 2 ? GGML_OP_ADD : GGML_OP_SCALE);
    }
    for (int n_threads : { 1, 4, 16 }) {
        abort_after a;
        a.allowed = 0;
        EXPECT_EQ(run(g.gf, n_threads, abort_after_polls, &a), GGML_STATUS_ABORTED);
        EXPECT_EQ(g_n_calls.load(), 0);
    }
}

// Whatever the poll that answers true, the run stops with ABORTED after
// whole nodes, never leaves a worker waiting, and starts no node again.
TEST(ExecutorPhases, AbortStopsAfterWholeNodes) {
    ensure_initialized();
    chain g;
    for (int k = 0; k < 24; k++) {
        g.add(k % 3 == 0 ? GGML_OP_SCALE : (k % 3 == 1 ? GGML_OP_MUL_MAT : GGML_OP_CROSS_ENTROPY_LOSS));
    }
    for (int n_threads : { 1, 2, 5, 16 }) {
        for (int allowed = 0; allowed < 60; allowed += 3) {
            SCOPED_TRACE(std::to_string(n_threads) + " threads, abort at poll " + std::to_string(allowed));
            abort_after a;
            a.allowed = allowed;
            const enum ggml_status status = run(g.gf, n_threads, abort_after_polls, &a);
            const std::vector<int> order = check_protocol(g.gf, n_threads, recorded());
            for (size_t i = 0; i < order.size(); i++) {
                EXPECT_EQ(order[i], (int) i);
            }
            if (status == GGML_STATUS_SUCCESS) {
                EXPECT_EQ((int) order.size(), g.gf->n_nodes);
            } else {
                EXPECT_EQ(status, GGML_STATUS_ABORTED);
                EXPECT_LE((int) order.size(), g.gf->n_nodes);
            }
        }
        std::atomic<int> polls{0};
        const enum ggml_status status = run(g.gf, n_threads, abort_every_seventh, &polls);
        EXPECT_TRUE(status == GGML_STATUS_ABORTED || status == GGML_STATUS_SUCCESS);
        check_protocol(g.gf, n_threads, recorded());
    }
}

// With node timing on, every node, alone or on the team, is charged at least
// its own work and the charges add up to no more than the computation; off,
// nothing is charged.
TEST(ExecutorPhases, NodeTimingChargesEachNodeItsOwnTime) {
    ensure_initialized();
    chain g;
    for (ggml_op op : { GGML_OP_ADD, GGML_OP_SCALE, GGML_OP_MUL_MAT, GGML_OP_SUM_ROWS, GGML_OP_CROSS_ENTROPY_LOSS }) {
        g.add(op);
    }
    const int delay_us = 2000;
    g_delay_us.store(delay_us);
    for (int n_threads : { 1, 4 }) {
        SCOPED_TRACE(std::to_string(n_threads) + " threads");
        for (int k = 0; k < g.gf->n_nodes; k++) {
            g.gf->nodes[k]->perf_time_us = 0;
            g.gf->nodes[k]->perf_cycles  = 0;
        }
        ASSERT_EQ(run(g.gf, n_threads), GGML_STATUS_SUCCESS);
        for (int k = 0; k < g.gf->n_nodes; k++) {
            EXPECT_EQ(g.gf->nodes[k]->perf_time_us, 0) << k;
            EXPECT_EQ(g.gf->nodes[k]->perf_cycles, 0) << k;
        }

        ggml_graph_set_node_timing(true);
        const auto t0 = std::chrono::steady_clock::now();
        const enum ggml_status status = run(g.gf, n_threads);
        const int64_t wall_us =
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();
        ggml_graph_set_node_timing(false);
        ASSERT_EQ(status, GGML_STATUS_SUCCESS);
        int64_t sum = 0;
        for (int k = 0; k < g.gf->n_nodes; k++) {
            EXPECT_GE(g.gf->nodes[k]->perf_time_us, delay_us * (k + 1)) << k;
            EXPECT_GT(g.gf->nodes[k]->perf_cycles, 0) << k;
            sum += g.gf->nodes[k]->perf_time_us;
        }
        EXPECT_LE(sum, wall_us);
    }
    g_delay_us.store(0);
}
