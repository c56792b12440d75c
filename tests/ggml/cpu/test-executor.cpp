// Graph planning and threaded execution with the library's kernels: task
// counts, work-buffer sizes, bitwise equal results on any team size, the
// abort callback, the context work buffer and NUMA placement.

#include "test-util.h"

#include "compute.h"

#include <atomic>
#include <map>
#include <mutex>
#include <pthread.h>
#include <random>
#include <set>
#include <unistd.h>

using namespace lantern_test;
using namespace GGML_NS;

namespace {

// The thread count a plan falls back to when the caller asks for none: GGML_DEFAULT_N_THREADS,
// lowered to the number of online processors on a smaller machine. It is computed at run time so
// that the expectations hold on any host.
int expected_default_threads() {
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    return (int) std::min<long>(GGML_DEFAULT_N_THREADS, n);
}

} // namespace

TEST(ExecutorPlan, ThreadCounts) {
    ensure_initialized();
    context_holder ctx(1 << 20, true);
    ggml_tensor * a = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 16, 16);

    // single-task nodes only: one thread whatever was asked
    ggml_cgraph * single = ggml_new_graph(ctx);
    // Both the SCALE and the SUM node split into one task, so the plan drops from the 4 or 16
    // threads asked for to 1 instead of starting threads that would have no share.
    ggml_build_forward_expand(single, ggml_sum(ctx, ggml_scale(ctx, a, 2.0f)));
    for (int n : { 1, 4, 16 }) {
        EXPECT_EQ(ggml_graph_plan(single, n).n_threads, 1) << n;
    }

    // a splitting node takes the requested count; none requested takes the
    // default, never more than the processors
    ggml_cgraph * split = ggml_new_graph(ctx);
    // ADD is a node that gives every thread a task, so here the requested count survives into the
    // plan, even 7 on a machine with fewer processors.
    ggml_build_forward_expand(split, ggml_add(ctx, a, a));
    EXPECT_EQ(ggml_graph_plan(split, 7).n_threads, 7);
    EXPECT_EQ(ggml_graph_plan(split, 0).n_threads, expected_default_threads());
    EXPECT_EQ(ggml_graph_plan(split, -3).n_threads, expected_default_threads());

    // A graph without nodes still plans one thread, not zero, because ggml_graph_compute refuses a
    // plan whose n_threads is not positive. The callback fields and work_data start out null and
    // are the caller's to fill in.
    ggml_cgraph * empty = ggml_new_graph(ctx);
    const ggml_cplan plan = ggml_graph_plan(empty, 8);
    EXPECT_EQ(plan.n_threads, 1);
    EXPECT_EQ(plan.work_size, 0u);
    EXPECT_EQ(plan.work_data, nullptr);
    EXPECT_EQ(plan.abort_callback, nullptr);
    EXPECT_EQ(plan.abort_callback_data, nullptr);
}

TEST(ExecutorPlan, WorkSizes) {
    ensure_initialized();
    context_holder ctx(1 << 20, true);

    // the F32 right-hand side converted to F16: row_size(F16, 4096 * 7)
    ggml_tensor * w16 = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 4096, 8);
    ggml_tensor * x32 = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 4096, 7);
    ggml_cgraph * mm = ggml_new_graph(ctx);
    ggml_build_forward_expand(mm, ggml_mul_mat(ctx, w16, x32));
    // The converted rows take 2 * 4096 * 7 = 57344 bytes. On top comes a 64-byte pad for each
    // thread after the first, so 4 threads need 57344 + 3 * 64 = 57536 and a single thread needs
    // no pad.
    EXPECT_EQ(ggml_graph_plan(mm, 4).work_size, 57536u);
    EXPECT_EQ(ggml_graph_plan(mm, 1).work_size, 57344u);

    // already of the partner type: no work buffer and no per-thread extra
    ggml_tensor * x16 = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 4096, 7);
    ggml_cgraph * mm16 = ggml_new_graph(ctx);
    ggml_build_forward_expand(mm16, ggml_mul_mat(ctx, w16, x16));
    // The pad is added only to a size that is not zero: four threads with nothing to convert plan
    // 0 bytes, not 192.
    EXPECT_EQ(ggml_graph_plan(mm16, 4).work_size, 0u);

    // the largest node decides
    ggml_tensor * q = ggml_new_tensor_2d(ctx, GGML_TYPE_Q4_0, 64, 3);
    ggml_tensor * s = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 300, 3);
    ggml_cgraph * mix = ggml_new_graph(ctx);
    // With 2 threads the quantized add wants one float row per task, 4 * 64 * 2 = 512 bytes, and
    // the soft max 4 * 300 * 2 = 2400. The nodes run one after another and share the buffer, so
    // the plan holds the larger size plus one 64-byte pad, 2464, and not the sum.
    ggml_build_forward_expand(mix, ggml_add(ctx, q, ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 64, 3)));
    ggml_build_forward_expand(mix, ggml_soft_max(ctx, s));
    EXPECT_EQ(ggml_graph_plan(mix, 2).work_size, 4u * 300 * 2 + 64);
}

// A node with a zero-sized dimension is one task and runs no kernel (so
// not even its type checks), but its work requirement still counts.
TEST(ExecutorPlan, EmptyNodesCountOneTaskAndStillNeedWork) {
    ensure_initialized();
    context_holder ctx(1 << 20);
    ggml_tensor * q = ggml_new_tensor_2d(ctx, GGML_TYPE_Q4_0, 64, 0);
    ggml_tensor * add = ggml_add(ctx, q, ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 64, 0));
    // The same operation with rows would get all 8 tasks; the zero-sized dimension overrides that.
    EXPECT_EQ(ggml_get_n_tasks(add, 8, 8), 1);
    ggml_cgraph * gf = ggml_new_graph(ctx);
    ggml_build_forward_expand(gf, add);
    const ggml_cplan plan = ggml_graph_plan(gf, 3);
    EXPECT_EQ(plan.n_threads, 1);
    // One task needs one float row, 4 * 64 = 256 bytes. The pad follows the 3 threads asked for
    // and not the single thread planned, which adds 2 * 64 = 128 and gives 384.
    EXPECT_EQ(plan.work_size, 4u * 64 + 64 * 2);
    // an I32-to-F32 copy would abort if its kernel ran
    ggml_tensor * bad = ggml_cpy(ctx, ggml_new_tensor_2d(ctx, GGML_TYPE_I32, 0, 4), ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 0, 4));
    // This extends the graph that already holds the empty add, so the computation below passes
    // over both nodes.
    ggml_build_forward_expand(gf, bad);
    EXPECT_EQ(ggml_graph_compute_with_ctx(ctx, gf, 3), GGML_STATUS_SUCCESS);
}

TEST(ExecutorPlan, TasksPerOperation) {
    ensure_initialized();
    context_holder ctx(1 << 20, true);
    // The operations that run as one task whatever the team. Everything absent from this set,
    // apart from the operations skipped in the loop, is expected to split fully, so an operation
    // added to the library has to be listed here if it is single-task.
    const std::set<ggml_op> single = {
        GGML_OP_NONE, GGML_OP_SUB, GGML_OP_SQR, GGML_OP_SQRT, GGML_OP_LOG, GGML_OP_SUM, GGML_OP_SUM_ROWS,
        GGML_OP_MEAN, GGML_OP_ARGMAX, GGML_OP_REPEAT, GGML_OP_REPEAT_BACK, GGML_OP_SCALE, GGML_OP_SET,
        GGML_OP_CONT, GGML_OP_RESHAPE, GGML_OP_VIEW, GGML_OP_PERMUTE, GGML_OP_TRANSPOSE, GGML_OP_GET_ROWS_BACK,
        GGML_OP_DIAG, GGML_OP_ALIBI, GGML_OP_CLAMP, GGML_OP_POOL_1D, GGML_OP_POOL_2D, GGML_OP_LEAKY_RELU,
        GGML_OP_WIN_PART, GGML_OP_WIN_UNPART, GGML_OP_GET_REL_POS, GGML_OP_MAP_UNARY, GGML_OP_MAP_BINARY,
        GGML_OP_MAP_CUSTOM1_F32, GGML_OP_MAP_CUSTOM2_F32, GGML_OP_MAP_CUSTOM3_F32,
    };
    ggml_tensor * src0 = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 4, 3);   // 3 rows
    ggml_tensor * src1 = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 5);      // 5 row indices
    // Builds a bare node with the given code and the two shared sources. The node has 4 rows while
    // src0 has 3 and src1 has 5 entries, so a count of 3 or 5 below shows which source it was
    // taken from.
    auto node = [&](ggml_op op) {
        ggml_tensor * t = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 4, 4);
        t->op = op;
        t->src[0] = src0;
        t->src[1] = src1;
        return t;
    };
    for (int op = 0; op < GGML_OP_COUNT; op++) {
        const ggml_op o = (ggml_op) op;
        // These need more than the operation code to decide their count: a source's shape, or a
        // value in op_params. They are checked one by one after the loop.
        if (o == GGML_OP_UNARY || o == GGML_OP_SOFT_MAX || o == GGML_OP_GET_ROWS || o == GGML_OP_MAP_CUSTOM1 ||
            o == GGML_OP_MAP_CUSTOM2 || o == GGML_OP_MAP_CUSTOM3) {
            continue;
        }
        // The two counts passed differ on purpose: a splitting operation must return the first, 6,
        // and not the second, 2.
        EXPECT_EQ(ggml_get_n_tasks(node(o), 6, 2), single.count(o) ? 1 : 6) << ggml_op_name(o);
    }
    // Soft max takes the smaller of the first count and the rows of src0: min(8, 3) = 3, then
    // min(2, 3) = 2. The second count, 1 in both calls, has no effect.
    EXPECT_EQ(ggml_get_n_tasks(node(GGML_OP_SOFT_MAX), 8, 1), 3);
    EXPECT_EQ(ggml_get_n_tasks(node(GGML_OP_SOFT_MAX), 2, 1), 2);
    // Row lookup is limited by the second count and by the number of indices in src1: min(1, 5) =
    // 1, min(8, 5) = 5, min(3, 5) = 3.
    EXPECT_EQ(ggml_get_n_tasks(node(GGML_OP_GET_ROWS), 8, 1), 1);
    EXPECT_EQ(ggml_get_n_tasks(node(GGML_OP_GET_ROWS), 8, 8), 5);
    EXPECT_EQ(ggml_get_n_tasks(node(GGML_OP_GET_ROWS), 8, 3), 3);
    for (int u = 0; u < GGML_UNARY_OP_COUNT; u++) {
        ggml_tensor * t = node(GGML_OP_UNARY);
        // A unary node keeps its actual function in op_params[0], so one operation code covers
        // both splitting and single-task functions.
        t->op_params[0] = u;
        const bool splits = u == GGML_UNARY_OP_GELU || u == GGML_UNARY_OP_GELU_QUICK || u == GGML_UNARY_OP_SILU;
        EXPECT_EQ(ggml_get_n_tasks(t, 6, 6), splits ? 6 : 1) << ggml_unary_op_name((ggml_unary_op) u);
    }
    for (ggml_op op : { GGML_OP_MAP_CUSTOM1, GGML_OP_MAP_CUSTOM2, GGML_OP_MAP_CUSTOM3 }) {
        ggml_tensor * t = node(op);
        // Pairs of the count stored in op_params[2] and the tasks expected from a team of 6.
        // GGML_N_TASKS_MAX means the whole team; any other value is capped by the team, so 9
        // becomes 6 while 4 stays 4.
        const std::pair<int, int> stored_to_tasks[] = { { GGML_N_TASKS_MAX, 6 }, { 1, 1 }, { 4, 4 }, { 6, 6 }, { 9, 6 } };
        for (const auto & p : stored_to_tasks) {
            t->op_params[2] = p.first;
            EXPECT_EQ(ggml_get_n_tasks(t, 6, 6), p.second) << ggml_op_name(op) << " " << p.first;
        }
    }
}

// In the threadsafe style each death statement runs in a child process that executes the test
// again from its start, so the setup is repeated there and changes made by a dying statement never
// reach this process.
TEST(ExecutorDeath, RefusedOperationsAndPlans) {
    ensure_initialized();
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    context_holder ctx(1 << 20);
    ggml_tensor * t = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 4, 4);
    // The expected text spells out the number 77, which is GGML_OP_COUNT + 1. Adding or removing
    // an operation shifts it, and the pattern below must change with it.
    t->op = (ggml_op) (GGML_OP_COUNT + 1);
    EXPECT_ASSERT_DEATH(ggml_get_n_tasks(t, 4, 4), "ggml_get_n_tasks: op not implemented: 77\n.*GGML_ASSERT: .*: false");
    t->op = GGML_OP_COUNT;
    EXPECT_ASSERT_DEATH(ggml_get_n_tasks(t, 4, 4), "GGML_ASSERT: .*: false");
    t->op = GGML_OP_UNARY;
    t->op_params[0] = GGML_UNARY_OP_COUNT;
    EXPECT_ASSERT_DEATH(ggml_get_n_tasks(t, 4, 4), "GGML_ASSERT: .*: false");

    ggml_tensor * a = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 4, 4);
    ggml_cgraph * gf = ggml_new_graph(ctx);
    // Soft max is used because it needs scratch rows. With a work size of zero there would be no
    // missing buffer for the work_data check to object to.
    ggml_build_forward_expand(gf, ggml_soft_max(ctx, a));
    ggml_cplan plan = ggml_graph_plan(gf, 2);
    ASSERT_GT(plan.work_size, 0u);
    EXPECT_ASSERT_DEATH(ggml_graph_compute(gf, nullptr), "GGML_ASSERT: .*: cplan");
    EXPECT_ASSERT_DEATH(ggml_graph_compute(gf, &plan), "GGML_ASSERT: .*: cplan->work_data");
    // The plan still has no work_data at this point, yet the expected message is the one about
    // n_threads, so the order matters: the thread count is checked before the buffer.
    plan.n_threads = 0;
    EXPECT_ASSERT_DEATH(ggml_graph_compute(gf, &plan), "GGML_ASSERT: .*: cplan->n_threads > 0");
}

TEST(Executor, ContextWithoutRoomForTheWorkBufferComputesNothing) {
    ensure_initialized();
    // the same tensors and graph in a context just large enough for them
    size_t needed = 0;
    // The first pass only measures what the tensors and the graph occupy; the second repeats the
    // same allocations in a context of exactly that size, so nothing remains for the work buffer.
    // Both passes must allocate the same things in the same order up to the measurement.
    for (int pass = 0; pass < 2; pass++) {
        context_holder ctx(pass == 0 ? 1 << 20 : needed);
        ggml_tensor * a = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 16, 16);
        ggml_tensor * s = ggml_soft_max(ctx, a);
        ggml_cgraph * gf = ggml_new_graph(ctx);
        ASSERT_NE(gf, nullptr);
        ggml_build_forward_expand(gf, s);
        ggml_set_f32(a, 1.0f);
        // Soft max yields values from 0 to 1, so finding -7 afterwards proves that the kernel did
        // not write here.
        ggml_set_f32(s, -7.0f);
        if (pass == 0) {
            needed = ggml_used_mem(ctx);
            continue;
        }
        // The failure is reported as a status and not by stopping the program, and it comes before
        // any node runs: the result keeps its marker and the run counter stays at zero.
        EXPECT_EQ(ggml_graph_compute_with_ctx(ctx, gf, 4), GGML_STATUS_ALLOC_FAILED);
        EXPECT_EQ(ggml_get_f32_1d(s, 0), -7.0f);
        EXPECT_EQ(gf->perf_runs, 0);
    }
}

namespace {

// A graph touching every kernel family in the tree, with transposed and
// permuted views and a quantized weight.
struct mixed_graph {
    // Declared before gf, which is allocated from it; members are initialised in declaration
    // order, so swapping the two would use the context before it exists.
    context_holder ctx{64 << 20};
    ggml_cgraph * gf = ggml_new_graph(ctx);

    // Each thread count gets a newly built graph whose results are compared with those of another
    // build, so every input has to be filled the same way each time. Anything that varies between
    // builds would look like a threading error.
    explicit mixed_graph() {
        ggml_tensor * x  = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 64, 33);
        ggml_tensor * w  = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 64, 40);
        ggml_tensor * wh = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 64, 40);
        ggml_tensor * wq = ggml_new_tensor_2d(ctx, GGML_TYPE_Q8_0, 64, 40);
        ggml_tensor * ids = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 8);
        fill_random(x, 1);
        fill_random(w, 2);
        fill_random(wh, 3);
        std::vector<float> wv(64 * 40);
        for (int i = 0; i < 64 * 40; i++) {
            wv[i] = ggml_get_f32_1d(w, i) * 0.5f;
        }
        // The quantized weight holds half of w, packed as 40 rows of 64 values.
        ggml_quantize_chunk(GGML_TYPE_Q8_0, wv.data(), wq->data, 0, 40, 64, nullptr);
        // Gives the rows 0, 7, 14, 21, 28, 2, 9, 16: out of order and all below 33, the number of
        // rows in e.
        for (int i = 0; i < 8; i++) {
            ggml_set_i32_1d(ids, i, (i * 7) % 33);
        }

        ggml_tensor * a = ggml_mul_mat(ctx, w, x);
        ggml_tensor * b = ggml_add(ctx, a, ggml_mul_mat(ctx, wq, x));
        b = ggml_add(ctx, b, ggml_mul_mat(ctx, wh, x));
        ggml_tensor * c = ggml_rms_norm(ctx, b, 1e-5f);
        ggml_tensor * d = ggml_soft_max(ctx, ggml_scale(ctx, c, 3.0f));
        ggml_tensor * e = ggml_gelu(ctx, ggml_mul(ctx, d, c));
        ggml_tensor * f = ggml_cont(ctx, ggml_transpose(ctx, e));
        ggml_tensor * g = ggml_cpy(ctx, f, ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 33, 40));
        ggml_tensor * h = ggml_norm(ctx, ggml_silu(ctx, ggml_sum_rows(ctx, ggml_sqr(ctx, e))), 1e-5f);
        // The 40 columns of e are split into 8 by 5, and the permutation moves the axes to [5, 33,
        // 8], so the copy has to gather its elements from a non-contiguous source.
        ggml_tensor * p = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_3d(ctx, e, 8, 5, 33), 2, 0, 1, 3));
        ggml_tensor * r = ggml_get_rows(ctx, e, ids);
        // The 8 selected rows of 40 values are regrouped as 10 rows of 32, since a Q8_0 row must
        // be a whole number of 32-value blocks and 40 is not.
        ggml_tensor * q = ggml_cpy(ctx, ggml_reshape_2d(ctx, r, 32, 10), ggml_new_tensor_2d(ctx, GGML_TYPE_Q8_0, 32, 10));
        for (ggml_tensor * t : { g, h, p, q }) {
            ggml_build_forward_expand(gf, t);
        }
        add_attention_and_convolution();
        add_backward_and_generators();
    }

    // Splits its rows between the threads of the node by interleaving.
    static void twice(ggml_tensor * dst, const ggml_tensor * a, int ith, int nth, void *) {
        // Task ith takes rows ith, ith + nth and so on, so no two tasks write the same row and no
        // lock is needed. With 10 rows and 7 tasks, task 0 doubles rows 0 and 7 and task 3 only
        // row 3; with 16 tasks, the last six find no row.
        for (int64_t r = ith; r < ggml_nrows(a); r += nth) {
            for (int64_t i = 0; i < a->ne[0]; i++) {
                ((float *) dst->data)[r * a->ne[0] + i] = 2.0f * ((const float *) a->data)[r * a->ne[0] + i];
            }
        }
    }

    void add_backward_and_generators() {
        ggml_tensor * as  = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 32, 8, 4);  // four experts
        ggml_tensor * tok = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 32, 1, 6);
        ggml_tensor * ids = ggml_new_tensor_2d(ctx, GGML_TYPE_I32, 2, 6);
        ggml_tensor * x   = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 24, 10);
        ggml_tensor * dy  = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 24, 10);
        ggml_tensor * msk = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 24, 10);
        ggml_tensor * kt  = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 3, 4, 6);   // [K, OC, IC]
        ggml_tensor * sig = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 10, 6);
        ggml_tensor * k2  = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, 3, 3, 4, 5);
        ggml_tensor * im  = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 10, 9, 4, 1);
        ggml_tensor * ts  = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 5);
        for (ggml_tensor * t : { as, tok, x, dy, msk, kt, sig, k2, im, ts }) {
            fill_random(t, (unsigned) ggml_nelements(t));
        }
        // Produces 1, 0, 3, 2 repeatedly: every index is below the four experts, and the two
        // picked for one token differ.
        for (int i = 0; i < 12; i++) {
            ggml_set_i32_1d(ids, i, (i * 3 + 1) % 4);
        }

        ggml_tensor * y   = ggml_soft_max_ext(ctx, x, msk, nullptr, 0.5f, 0.0f);
        ggml_tensor * smb = ggml_soft_max_back(ctx, dy, y);
        ggml_tensor * rnb = ggml_rms_norm_back(ctx, x, dy, 1e-6f);
        ggml_tensor * slb = ggml_silu_back(ctx, x, dy);
        // The divisor is a square plus one, so it is at least 1 and the division cannot produce
        // infinities or NaN by dividing by zero.
        ggml_tensor * dv  = ggml_div(ctx, smb, ggml_add1(ctx, ggml_sqr(ctx, rnb), ggml_new_f32(ctx, 1.0f)));
        // Adds an 8 by 4 corner of slb into dv, shifted by three floats: columns 3 to 10 of the
        // first four rows change and the rest of dv passes through.
        ggml_tensor * acc = ggml_acc(ctx, dv, ggml_view_2d(ctx, slb, 8, 4, slb->nb[1], 0), dv->nb[1], dv->nb[2],
                                     dv->nb[3], 3 * sizeof(float));
        ggml_tensor * cus = ggml_map_custom1(ctx, acc, twice, GGML_N_TASKS_MAX, nullptr);
        ggml_tensor * mid = ggml_mul_mat_id(ctx, as, tok, ids);
        // Stride 2 without padding stretches the 10 samples to (10 - 1) * 2 + 3 = 21 for each of
        // the 4 output channels.
        ggml_tensor * ctr = ggml_conv_transpose_1d(ctx, kt, sig, 2, 0, 1);
        ggml_tensor * c2d = ggml_conv_2d(ctx, k2, im, 1, 1, 1, 1, 1, 1);
        ggml_tensor * up  = ggml_upscale(ctx, c2d, 2);
        ggml_tensor * emb = ggml_timestep_embedding(ctx, ts, 16, 10000);
        ggml_tensor * ar  = ggml_arange(ctx, 0.0f, 10.0f, 0.5f);
        // INIT, COMPUTE on the team, then FINALIZE on one thread
        ggml_tensor * p   = ggml_soft_max(ctx, dy);
        ggml_tensor * ce  = ggml_cross_entropy_loss(ctx, x, p);
        ggml_tensor * ceb = ggml_cross_entropy_loss_back(ctx, x, p, ce);
        // The loss ce is not listed because ceb takes it as a source, and expanding a node also
        // brings in what it depends on.
        for (ggml_tensor * t : { cus, mid, ctr, up, emb, ar, ceb }) {
            ggml_build_forward_expand(gf, t);
        }
    }

    void add_attention_and_convolution() {
        ggml_tensor * xq  = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 16, 4, 12); // [head, heads, tokens]
        ggml_tensor * xk  = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 16, 4, 12);
        ggml_tensor * xv  = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 16, 12, 4);
        ggml_tensor * pos = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 12);
        ggml_tensor * k16 = ggml_new_tensor_3d(ctx, GGML_TYPE_F16, 3, 16, 8);
        ggml_tensor * sig = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 20, 16);
        ggml_tensor * img = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 8, 8, 8);
        fill_random(xq, 11);
        fill_random(xk, 12);
        fill_random(xv, 13);
        fill_random(k16, 14);
        fill_random(sig, 15);
        fill_random(img, 16);
        for (int i = 0; i < 12; i++) {
            ggml_set_i32_1d(pos, i, 3 + i);
        }

        // rotated, then [head, tokens, heads]
        ggml_tensor * q  = ggml_cont(ctx, ggml_permute(ctx, ggml_rope(ctx, xq, pos, 16, 0, 0), 0, 2, 1, 3));
        ggml_tensor * k  = ggml_cont(ctx, ggml_permute(ctx, ggml_rope(ctx, xk, pos, 16, 2, 0), 0, 2, 1, 3));
        ggml_tensor * vt = ggml_cont(ctx, ggml_transpose(ctx, xv));        // [12, 16, 4]
        // Attention is computed twice from the same q, k and vt: here by the fused operation with
        // masking on, and below from separate products. Both give [16, 12, 4], which lets them be
        // concatenated.
        ggml_tensor * fa = ggml_flash_attn(ctx, q, k, vt, true);
        // Scores of later tokens are set to minus infinity before the soft max, which turns them
        // into weights of zero.
        ggml_tensor * kq = ggml_soft_max(ctx, ggml_diag_mask_inf(ctx, ggml_mul_mat(ctx, k, q), 0));
        ggml_tensor * at = ggml_mul_mat(ctx, vt, kq);                       // [16, 12, 4]
        ggml_tensor * cc = ggml_concat(ctx, fa, at);
        ggml_tensor * op = ggml_out_prod(ctx, ggml_cont(ctx, ggml_view_2d(ctx, cc, 16, 12, cc->nb[1], 0)),
                                         ggml_cont(ctx, ggml_view_2d(ctx, xv, 16, 12, xv->nb[1], 0)));
        ggml_tensor * cv = ggml_conv_1d(ctx, k16, sig, 1, 1, 1);
        // Padding the last dimension by one makes the image [8, 8, 8, 2], that is 1024 values,
        // which the sort below views as 16 rows of 64.
        ggml_tensor * gn = ggml_group_norm(ctx, ggml_pad(ctx, img, 0, 0, 0, 1), 2);
        ggml_tensor * as = ggml_argsort(ctx, ggml_reshape_2d(ctx, gn, 64, 16), GGML_SORT_ORDER_DESC);
        for (ggml_tensor * t : { cc, op, cv, as }) {
            ggml_build_forward_expand(gf, t);
        }
    }

    // Joins the raw bytes of every node in graph order, intermediate ones included, so a
    // difference shows even where a later node would round it away or hide it.
    std::vector<uint8_t> results() const {
        std::vector<uint8_t> out;
        for (int i = 0; i < gf->n_nodes; i++) {
            const ggml_tensor * t = gf->nodes[i];
            out.insert(out.end(), (const uint8_t *) t->data, (const uint8_t *) t->data + ggml_nbytes(t));
        }
        return out;
    }
};

} // namespace

TEST(Executor, ResultsAreBitwiseEqualOnAnyTeamSize) {
    ensure_initialized();
    std::vector<uint8_t> first;
    // The single-thread run must come first, because its bytes become the reference for all the
    // others.
    for (int n_threads : { 1, 2, 7, 16 }) {
        mixed_graph g;
        ASSERT_EQ(ggml_graph_compute_with_ctx(g.ctx, g.gf, n_threads), GGML_STATUS_SUCCESS) << n_threads;
        const std::vector<uint8_t> r = g.results();
        if (first.empty()) {
            first = r;
        } else {
            EXPECT_TRUE(r == first) << n_threads << " threads";
        }
        // and again on the same graph with the same plan
        ASSERT_EQ(ggml_graph_compute_with_ctx(g.ctx, g.gf, n_threads), GGML_STATUS_SUCCESS);
        // Running again over buffers that already hold results must change nothing: a kernel that
        // added to its old output, or relied on fresh memory, would show up here.
        EXPECT_TRUE(g.results() == first) << n_threads << " threads, second run";
        EXPECT_EQ(g.gf->perf_runs, 2);
    }
}

namespace {

struct poll_budget {
    // Atomic because a plan's callback may be polled by several workers at once.
    std::atomic<int> polls{0};
    int allowed;
};

bool abort_when_spent(void * data) {
    poll_budget * b = (poll_budget *) data;
    // fetch_add returns the count before this poll, so exactly the first allowed polls let the
    // work go on: with allowed = 2, polls 0 and 1 return false and the third returns true.
    return b->polls.fetch_add(1) >= b->allowed;
}

} // namespace

// With one thread the callback is polled before the first node and after
// each single-task node (here a TRANSPOSE view and a CONT, six times);
// nodes after the abort keep their old contents.
TEST(Executor, AbortLeavesLaterNodesUntouched) {
    ensure_initialized();
    context_holder ctx(8 << 20);
    ggml_tensor * x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 5, 3);
    fill_random(x, 9);
    ggml_cgraph * gf = ggml_new_graph(ctx);
    std::vector<ggml_tensor *> outs;
    ggml_tensor * cur = x;
    // Six pairs of TRANSPOSE and CONT make 12 nodes, hence 13 polls for a complete run: one at the
    // start and one after each node.
    for (int i = 0; i < 6; i++) {
        cur = ggml_cont(ctx, ggml_transpose(ctx, cur));
        ggml_set_f32(cur, -1.0f);
        outs.push_back(cur);
        ggml_build_forward_expand(gf, cur);
    }
    for (int allowed = 0; allowed <= 13; allowed++) {
        // The same graph is computed in every round, so the markers have to be restored or results
        // of an earlier round would count as computed.
        for (ggml_tensor * o : outs) {
            ggml_set_f32(o, -1.0f);
        }
        ggml_cplan plan = ggml_graph_plan(gf, 4);
        // The callback count can be tied to particular nodes only because a single thread runs
        // them in order.
        ASSERT_EQ(plan.n_threads, 1);
        std::vector<uint8_t> work(plan.work_size);
        plan.work_data = work.data();
        poll_budget budget;
        budget.allowed = allowed;
        plan.abort_callback = abort_when_spent;
        plan.abort_callback_data = &budget;
        const enum ggml_status status = ggml_graph_compute(gf, &plan);
        // The k-th CONT, counting from 1, runs once 2k polls have passed: with allowed = 3, the
        // first CONT is done and the poll after the second TRANSPOSE aborts. With allowed = 12 all
        // six are done, yet the last poll still reports an abort; only 13 gives success.
        const int done = std::min(allowed / 2, 6);
        EXPECT_EQ(status, allowed >= 13 ? GGML_STATUS_SUCCESS : GGML_STATUS_ABORTED) << allowed;
        for (int i = 0; i < 6; i++) {
            // Transposing keeps the first element in place, so element 0 of each output is the
            // first value of x once computed, and the marker until then.
            const bool computed = ggml_get_f32_1d(outs[i], 0) != -1.0f;
            EXPECT_EQ(computed, i < done) << "node " << i << ", polls allowed " << allowed;
        }
    }
}

namespace {

// Guards g_affinities while the workers of one computation record themselves.
std::mutex g_affinity_mutex;
std::map<pthread_t, std::set<int>> g_affinities;

// Returns the calling thread's processor mask as an ordered set, so that masks can be compared
// directly and the first element is the lowest processor.
std::set<int> current_affinity() {
    cpu_set_t set;
    CPU_ZERO(&set);
    pthread_getaffinity_np(pthread_self(), sizeof(set), &set);
    std::set<int> cpus;
    for (int c = 0; c < CPU_SETSIZE; c++) {
        if (CPU_ISSET(c, &set)) {
            cpus.insert(c);
        }
    }
    return cpus;
}

// Polled by every worker at the top of its loop, after its placement.
bool record_affinity(void *) {
    std::lock_guard<std::mutex> lock(g_affinity_mutex);
    // A thread that polls several times overwrites its entry, leaving one entry per thread with
    // the mask from its last poll. Returning false lets the computation run to its end.
    g_affinities[pthread_self()] = current_affinity();
    return false;
}

// Swaps in a two-node description of this machine's processors and puts
// everything back afterwards.
struct fake_numa {
    // Both the global description and the caller's own mask are saved, because a placed
    // computation changes the mask of the thread that calls it.
    ggml_numa_nodes saved = g_numa;
    cpu_set_t caller;
    std::set<int> node_cpus[2];

    explicit fake_numa(ggml_numa_strategy strategy) {
        pthread_getaffinity_np(pthread_self(), sizeof(caller), &caller);
        const std::set<int> all = current_affinity();
        g_numa = ggml_numa_nodes();
        g_numa.numa_strategy = strategy;
        g_numa.n_nodes = 2;
        g_numa.total_cpus = (uint32_t) sysconf(_SC_NPROCESSORS_ONLN);
        int k = 0;
        for (int c : all) {
            // The first half of the allowed processors goes to node 0 and the rest to node 1: of 5
            // processors, node 0 gets 2 and node 1 gets 3. With a single one node 0 would be
            // empty, which is why the test needs two.
            const int n = k++ < (int) all.size() / 2 ? 0 : 1;
            g_numa.nodes[n].cpus[g_numa.nodes[n].n_cpus++] = (uint32_t) c;
            node_cpus[n].insert(c);
        }
        // A set with just the lowest allowed processor, narrower than the caller's mask, so that
        // placement by this set can be told from no placement at all.
        CPU_ZERO(&g_numa.cpuset);
        CPU_SET(*all.begin(), &g_numa.cpuset);
    }
    ~fake_numa() {
        g_numa = saved;
        pthread_setaffinity_np(pthread_self(), sizeof(caller), &caller);
    }
};

std::map<pthread_t, std::set<int>> placements(ggml_numa_strategy strategy, std::set<int> node_cpus[2],
                                              std::set<int> * caller_after) {
    // Must stay alive through the computation and the reading of caller_after, since its
    // destructor puts back the caller's mask and would hide what the computation left behind.
    fake_numa numa(strategy);
    node_cpus[0] = numa.node_cpus[0];
    node_cpus[1] = numa.node_cpus[1];
    context_holder ctx(1 << 20);
    ggml_tensor * a = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 8, 8);
    ggml_set_f32(a, 1.0f);
    ggml_cgraph * gf = ggml_new_graph(ctx);
    ggml_build_forward_expand(gf, ggml_add(ctx, a, a));
    // An ADD splits, so all four threads take part and get recorded. An F32 add asks for no work
    // buffer, so work_data can stay null.
    ggml_cplan plan = ggml_graph_plan(gf, 4);
    plan.abort_callback = record_affinity;
    g_affinities.clear();
    EXPECT_EQ(ggml_graph_compute(gf, &plan), GGML_STATUS_SUCCESS);
    *caller_after = current_affinity();
    return g_affinities;
}

} // namespace

TEST(Executor, NumaPlacementPinsWorkersAndReleasesTheCaller) {
    ensure_initialized();
    if (sysconf(_SC_NPROCESSORS_ONLN) < 2 || current_affinity().size() < 2) {
        GTEST_SKIP() << "needs two processors";
    }
    const std::set<int> before = current_affinity();
    std::set<int> nodes[2], caller;
    std::set<int> all_cpus;
    for (long c = 0; c < sysconf(_SC_NPROCESSORS_ONLN); c++) {
        all_cpus.insert((int) c);
    }

    // distribute: worker ith on node ith mod 2
    std::map<pthread_t, std::set<int>> seen = placements(GGML_NUMA_STRATEGY_DISTRIBUTE, nodes, &caller);
    // Four entries are the calling thread, which works as one of the team, and three others.
    ASSERT_EQ(seen.size(), 4u);
    int on_node[2] = { 0, 0 };
    for (const auto & s : seen) {
        ASSERT_TRUE(s.second == nodes[0] || s.second == nodes[1]);
        on_node[s.second == nodes[0] ? 0 : 1]++;
    }
    EXPECT_EQ(on_node[0], 2);
    EXPECT_EQ(on_node[1], 2);
    // Released means allowed on all online processors, not returned to the mask it had before;
    // that one comes back only with the destructor of fake_numa.
    EXPECT_EQ(caller, all_cpus); // the caller is set free afterwards

    // isolate: all on the current node (node 0)
    seen = placements(GGML_NUMA_STRATEGY_ISOLATE, nodes, &caller);
    for (const auto & s : seen) {
        EXPECT_EQ(s.second, nodes[0]);
    }

    // numactl: the set saved at initialisation
    seen = placements(GGML_NUMA_STRATEGY_NUMACTL, nodes, &caller);
    for (const auto & s : seen) {
        // The lowest processor of the mask, the only one that fake_numa put into its saved set.
        EXPECT_EQ(s.second, std::set<int>({ *before.begin() }));
    }

    // mirror and disabled place nothing
    seen = placements(GGML_NUMA_STRATEGY_MIRROR, nodes, &caller);
    // Threads inherit the mask of the thread that creates them, so without placement each one
    // reports the caller's original mask.
    for (const auto & s : seen) {
        EXPECT_EQ(s.second, before);
    }
    EXPECT_EQ(current_affinity(), before);
}

// The dispatcher: view operations compute nothing in any phase; codes it
// does not know stop the program rather than leave a result unwritten.
TEST(Dispatch, ViewOperationsLeaveDataUntouched) {
    ensure_initialized();
    context_holder ctx(1 << 20);
    ggml_tensor * a = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 4, 6);
    ggml_set_f32(a, 3.0f);
    // The first four share the storage of a, so checking a afterwards covers them all; the last
    // has storage of its own and is checked separately.
    ggml_tensor * views[] = {
        ggml_reshape_2d(ctx, a, 6, 4), ggml_view_1d(ctx, a, 8, 16), ggml_permute(ctx, a, 1, 0, 2, 3),
        ggml_transpose(ctx, a), ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 4, 6),
    };
    ggml_set_f32(views[4], 5.0f); // op NONE
    for (ggml_tensor * v : views) {
        for (ggml_task_type phase : { GGML_TASK_TYPE_INIT, GGML_TASK_TYPE_COMPUTE, GGML_TASK_TYPE_FINALIZE }) {
            // Runs as task 0 of 1 with no work buffer, calling the dispatcher directly without a
            // plan or a team.
            ggml_compute_params params = { phase, 0, 1, 0, nullptr };
            ggml_compute_node(&params, v);
        }
    }
    for (int i = 0; i < 24; i++) {
        ASSERT_EQ(ggml_get_f32_1d(a, i), 3.0f);
        ASSERT_EQ(ggml_get_f32_1d(views[4], i), 5.0f);
    }
}

TEST(DispatchDeath, UnknownOperationCodesStop) {
    ensure_initialized();
    context_holder ctx(1 << 20);
    ggml_tensor * t = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 4, 4);
    ggml_compute_params params = { GGML_TASK_TYPE_COMPUTE, 0, 1, 0, nullptr };
    // Tries both the end marker of the enumeration and a value beyond it, so that neither can fall
    // through the dispatcher silently.
    for (int op : { (int) GGML_OP_COUNT, (int) GGML_OP_COUNT + 5 }) {
        t->op = (ggml_op) op;
        EXPECT_ASSERT_DEATH(ggml_compute_node(&params, t), "GGML_ASSERT: .*: false");
    }
}
