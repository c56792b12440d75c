// The executor's team when the system gives fewer threads than asked: this
// test is linked with --wrap=pthread_create, so the library's thread
// creation goes through a wrapper that refuses once a budget is spent; a
// thread count far beyond any machine; and the stacks the workers run on.

#include "ggml/team-test.h"
#include "test-util.h"

#include <errno.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <mutex>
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

namespace {

// What each task of a custom node found on its thread: the task uses all
// but the last MiB of a stack of the system's default size, and looks at
// its stack's lowest bytes (the guard) and the bytes just above them.
struct stack_probe {
    size_t    default_size = 0, default_guard = 0;
    std::mutex mutex;
    std::vector<uintptr_t> worker_stacks;  // where each worker's stack lies
    int guard_unreadable = 0, above_guard_readable = 0, used_ok = 0;

    stack_probe() {
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_getstacksize(&attr, &default_size);
        pthread_attr_getguardsize(&attr, &default_guard);
        pthread_attr_destroy(&attr);
    }
};

// Whether the n bytes at p can be read: a pipe's write copies them and
// fails with EFAULT where they cannot.
bool readable(const void * p, size_t n) {
    int fds[2];
    if (pipe(fds) != 0) {
        return false;
    }
    const bool ok = write(fds[1], p, n) == (ssize_t) n;
    const int err = errno;
    close(fds[0]);
    close(fds[1]);
    EXPECT_TRUE(ok || err == EFAULT) << err;
    return ok;
}

__attribute__((noinline)) size_t use_stack(size_t bytes) {
    volatile char * big = (volatile char *) alloca(bytes);
    for (size_t i = 0; i < bytes; i += 4096) {
        big[i] = (char) (i / 4096);
    }
    size_t sum = 0;
    for (size_t i = 0; i < bytes; i += 4096) {
        sum += (size_t) big[i] & 1;
    }
    return sum;
}

void probe_stack(ggml_tensor *, const ggml_tensor *, int ith, int, void * userdata) {
    stack_probe & p = *(stack_probe *) userdata;
    if (ith == 0) {
        return;  // the calling thread's own stack
    }
    pthread_attr_t attr;
    ASSERT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
    void * lo   = nullptr;
    size_t size = 0;
    pthread_attr_getstack(&attr, &lo, &size);
    pthread_attr_destroy(&attr);

    const size_t used = use_stack(p.default_size - ((size_t) 1 << 20));
    const bool guard_unreadable = p.default_guard == 0 || !readable(lo, 1);
    const bool above_readable   = readable((const char *) lo + p.default_guard, 1);

    std::lock_guard<std::mutex> lock(p.mutex);
    p.worker_stacks.push_back((uintptr_t) lo);
    p.used_ok += used == (p.default_size - ((size_t) 1 << 20)) / 4096 / 2 ? 1 : 0;
    p.guard_unreadable += guard_unreadable ? 1 : 0;
    p.above_guard_readable += above_readable ? 1 : 0;
}

} // namespace

// Every worker runs on a stack of the system's default size with an
// unreadable guard at its low end, and a later computation's workers run on
// the stacks of the one before instead of new ones.
TEST(ExecutorThreads, WorkersRunOnDefaultSizedGuardedStacksKeptBetweenComputations) {
    ensure_initialized();
    stack_probe probe;
    ASSERT_GT(probe.default_size, (size_t) 2 << 20);
    context_holder ctx(1 << 20);
    ggml_tensor * a = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 8);
    ggml_tensor * out = ggml_map_custom1(ctx, a, probe_stack, 6, &probe);
    ggml_cgraph * gf = ggml_new_graph(ctx);
    ggml_build_forward_expand(gf, out);

    std::vector<uintptr_t> first;
    for (int round = 0; round < 3; round++) {
        probe.worker_stacks.clear();
        ASSERT_EQ(ggml_graph_compute_with_ctx(ctx, gf, 6), GGML_STATUS_SUCCESS);
        ASSERT_EQ(probe.worker_stacks.size(), 5u) << round;
        std::vector<uintptr_t> got = probe.worker_stacks;
        std::sort(got.begin(), got.end());
        EXPECT_EQ(std::unique(got.begin(), got.end()), got.end()) << "two workers on one stack";
        if (round == 0) {
            first = got;
        } else {
            EXPECT_EQ(got, first) << "round " << round << " ran on new stacks";
        }
    }
    EXPECT_EQ(probe.used_ok, 15);
    EXPECT_EQ(probe.guard_unreadable, 15);
    EXPECT_EQ(probe.above_guard_readable, 15);
}
