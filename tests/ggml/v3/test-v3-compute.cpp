// The v3 compute protocol: results independent of the thread count, the GPU
// offload seam (a fake hook that claims chosen nodes keeps them from the CPU
// kernels), the abort callback whose first true answer is kept, and the
// NUMA pinning of the workers.

#include "test-v3-util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <pthread.h>
#include <vector>

using namespace lantern_test;

namespace {

// Computes out = w * ((a + b) * b), with mul_mat for the outer product, so one graph holds an ADD,
// a MUL and a MUL_MAT node. The tensors and the graph live in ctx's memory, so the pointers are
// valid only as long as the struct. ctx is initialised before the constructor body that allocates
// from it.
struct small_graph {
    v3_context ctx{16 * 1024 * 1024};
    ggml_v3_tensor * a;
    ggml_v3_tensor * b;
    ggml_v3_tensor * w;
    ggml_v3_tensor * sum;
    ggml_v3_tensor * prod;
    ggml_v3_tensor * out;
    ggml_v3_cgraph * gf;

    small_graph() {
        a = ggml_v3_new_tensor_2d(ctx, GGML_V3_TYPE_F32, 64, 9);
        b = ggml_v3_new_tensor_2d(ctx, GGML_V3_TYPE_F32, 64, 9);
        w = ggml_v3_new_tensor_2d(ctx, GGML_V3_TYPE_F32, 64, 33);
        // Formulas instead of random draws give each new small_graph identical inputs, which the
        // bitwise comparison between thread counts depends on.
        for (int i = 0; i < 64 * 9; i++) {
            ((float *) a->data)[i] = (float) ((i * 37) % 101) / 50.0f - 1.0f;
            ((float *) b->data)[i] = (float) ((i * 11) % 23) / 10.0f;
        }
        for (int i = 0; i < 64 * 33; i++) {
            ((float *) w->data)[i] = (float) ((i * 7) % 17) / 8.0f - 1.0f;
        }
        sum  = ggml_v3_add(ctx, a, b);
        prod = ggml_v3_mul(ctx, sum, b);
        // Both operands have 64 as their first dimension; the result is 33 by 9, with w's row
        // index running fastest.
        out  = ggml_v3_mul_mat(ctx, w, prod);
        gf   = ggml_v3_new_graph(ctx);
        ggml_v3_build_forward_expand(gf, out);
    }

    std::vector<float> result() const {
        const float * p = (const float *) out->data;
        return std::vector<float>(p, p + ggml_v3_nelements(out));
    }
};

TEST(V3Compute, ResultsEqualAReferenceOnEveryThreadCount) {
    std::vector<float> first;
    // 7 divides neither 9 nor 33, and 16 exceeds the 9 rows of the result, so uneven and scarce
    // shares of work are covered too.
    for (int n_threads : { 1, 2, 7, 16 }) {
        small_graph g;
        ggml_v3_graph_compute_with_ctx(g.ctx, g.gf, n_threads);
        const std::vector<float> r = g.result();
        ASSERT_EQ(r.size(), 33u * 9u);
        for (int j = 0; j < 9; j++) {
            for (int i = 0; i < 33; i++) {
                double ref = 0;
                for (int k = 0; k < 64; k++) {
                    const double x = ((float *) g.a->data)[j * 64 + k];
                    const double y = ((float *) g.b->data)[j * 64 + k];
                    // The casts round the sum and the product to float, as the F32 tensors sum and
                    // prod store them; only the accumulation runs in double.
                    ref += ((float *) g.w->data)[i * 64 + k] * (float) ((float) (x + y) * y);
                }
                // The 1 + |ref| factor makes the tolerance absolute near zero and relative for
                // large values.
                EXPECT_NEAR(r[j * 33 + i], ref, 1e-3 * (1 + std::fabs(ref))) << i << "," << j;
            }
        }
        if (first.empty()) {
            first = r;
        } else {
            // Against the reference a small error is allowed, but between thread counts the bytes
            // must match exactly.
            EXPECT_EQ(0, memcmp(first.data(), r.data(), r.size() * sizeof(float))) << n_threads << " threads";
        }
    }
}

TEST(V3Compute, PlanKeepsTheRequestedThreadCount) {
    small_graph g;
    // A request of 0 threads selects the default.
    EXPECT_EQ(ggml_v3_graph_plan(g.gf, 0).n_threads, GGML_V3_DEFAULT_N_THREADS);
    EXPECT_EQ(ggml_v3_graph_plan(g.gf, 13).n_threads, 13);
    ggml_v3_cgraph * empty = ggml_v3_new_graph(g.ctx);
    EXPECT_EQ(ggml_v3_graph_plan(empty, 4).work_size, 0u);
}

// The fake offload claims MUL nodes: it answers true in every pass and
// writes 7 into the result on thread 0 in COMPUTE.
std::atomic<int> g_claimed_passes{0};

bool fake_hook(struct ggml_v3_compute_params * params, struct ggml_v3_tensor * node) {
    if (node->op != GGML_V3_OP_MUL) {
        return false;
    }
    g_claimed_passes++;
    // A single writer keeps the workers from storing to the same elements concurrently.
    if (params->type == GGML_V3_TASK_COMPUTE && params->ith == 0) {
        for (int64_t i = 0; i < ggml_v3_nelements(node); i++) {
            ((float *) node->data)[i] = 7.0f;
        }
    }
    return true;
}

TEST(V3Compute, NodesTheOffloadClaimsNeverReachTheCpu) {
    ggml_v3::offload_register({ nullptr, fake_hook });
    for (int n_threads : { 1, 4 }) {
        g_claimed_passes = 0;
        small_graph g;
        ggml_v3_graph_compute_with_ctx(g.ctx, g.gf, n_threads);
        for (int64_t i = 0; i < ggml_v3_nelements(g.prod); i++) {
            // The CPU kernel would leave other values: element 0 has a = -1 and b = 0, which gives
            // 0.
            ASSERT_EQ(((float *) g.prod->data)[i], 7.0f);
        }
        // The graph has one MUL node, so the expected total is one claimed call per thread, 4 with
        // four threads.
        EXPECT_EQ(g_claimed_passes.load(), n_threads);
    }
    ggml_v3::offload_register({ nullptr, nullptr });
}

std::atomic<int> g_polls{0};

bool true_once(void *) {
    // fetch_add returns the count before the increment, so the third poll alone answers true and
    // the fourth is false again.
    return g_polls.fetch_add(1) == 2;
}

TEST(V3Compute, AnAbortThatTurnsBackToFalseStillEndsTheCompute) {
    for (int n_threads : { 1, 3, 8 }) {
        // Without this reset the count would already be past 2 and the callback would never answer
        // true in later rounds.
        g_polls = 0;
        small_graph g;
        ggml_v3_cplan plan = ggml_v3_graph_plan(g.gf, n_threads);
        std::vector<uint8_t> work(plan.work_size);
        plan.work_data = work.data();
        plan.abort_callback = true_once;
        EXPECT_EQ(ggml_v3_graph_compute(g.gf, &plan), 1) << n_threads;
    }
}

// Each worker records the processors it may run on while it computes.
struct affinity_record {
    // Indexed by ith without a bounds check, so 4 is the largest thread count the test below may
    // use.
    cpu_set_t sets[4];
};

void record_affinity(ggml_v3_tensor *, const ggml_v3_tensor *, int ith, int, void * userdata) {
    affinity_record * r = (affinity_record *) userdata;
    // Queries the calling thread, not the process; each worker writes its own slot, so no lock is
    // needed.
    pthread_getaffinity_np(pthread_self(), sizeof(cpu_set_t), &r->sets[ith]);
}

TEST(V3Compute, WorkersArePinnedToConsecutiveNodes) {
    // processors 0 and 1 on node 0, 2 and 3 on node 1: worker ith goes to
    // node ith / ceil(n_threads / 2)
    numa_tree tree(2, 2, "0\n");
    // The sysfs root and the NUMA setup are process-wide state, which must not leak into other
    // tests.
    V3_IN_FRESH_PROCESS({
        ggml_v3::numa_sysfs_root = tree.root.c_str();
        ggml_v3_numa_init();
        V3_CHECK(ggml_v3_is_numa());
        for (int n_threads : { 2, 4 }) {
            v3_context ctx(1 << 20);
            affinity_record r;
            ggml_v3_tensor * a = ggml_v3_new_tensor_1d(ctx, GGML_V3_TYPE_F32, 4);
            // Asking for n_threads tasks gives each worker a call of its own, so all the slots
            // read below get filled.
            ggml_v3_tensor * out = ggml_v3_map_custom1(ctx, a, record_affinity, n_threads, &r);
            ggml_v3_cgraph * gf = ggml_v3_new_graph(ctx);
            ggml_v3_build_forward_expand(gf, out);
            ggml_v3_graph_compute_with_ctx(ctx, gf, n_threads);
            for (int ith = 0; ith < n_threads; ith++) {
                // Both thread counts are even, so plain division equals the ceiling: with 4
                // threads, workers 0 and 1 expect node 0, workers 2 and 3 node 1.
                const int node = ith / (n_threads / 2);
                // A count of 2 together with the two membership checks means exactly the node's
                // processors, such as 2 and 3 for node 1.
                V3_CHECK(CPU_COUNT(&r.sets[ith]) == 2);
                V3_CHECK(CPU_ISSET(2 * node, &r.sets[ith]) && CPU_ISSET(2 * node + 1, &r.sets[ith]));
            }
        }
    });
}

} // namespace
