// Cost of the executor's synchronisation and throughput of the copy
// kernels. Each line names the case, its shape and thread count, and its
// figures:
//   - barrier: a chain of 200 ADD nodes of 64 floats (three barriers each,
//     no kernel work to speak of) beside a plain atomic barrier timed in the
//     same process, both as the median of interleaved rounds; each round
//     starts its team of threads, runs, and joins it, the executor through
//     ggml_graph_compute and the plain barrier for three rounds per node.
//     The figures are microseconds per node, microseconds per plain barrier
//     round, and their ratio: how many plain rounds one node costs (three is
//     the executor's own barrier count);
//   - scale chain: single-task nodes (run by one thread, no barrier), in
//     microseconds per node;
//   - copy: CPY F32 -> F16, CPY F16 -> F32, CONT of a transposed F32 matrix
//     and CPY F32 -> Q8_0, in GB/s of source plus destination bytes.
//
//   bench-executor [--quick]

#include "ggml.h"

#include <immintrin.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <unistd.h>
#include <vector>

namespace {

double now_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct context {
    ggml_context * ctx;
    explicit context(size_t size) {
        ggml_init_params params = { size, nullptr, false };
        ctx = ggml_init(params);
    }
    ~context() { ggml_free(ctx); }
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Seconds of one computation of the graph, team start and join included.
double compute_time(ggml_cgraph * gf, ggml_cplan & plan) {
    const double t0 = now_s();
    ggml_graph_compute(gf, &plan);
    return now_s() - t0;
}

// Best time of `reps` computations of the graph.
double best_time(ggml_cgraph * gf, int n_threads, int reps) {
    ggml_cplan plan = ggml_graph_plan(gf, n_threads);
    std::vector<uint8_t> work(plan.work_size);
    plan.work_data = work.data();
    double best = 1e30;
    for (int r = 0; r < reps; r++) {
        best = std::min(best, compute_time(gf, plan));
    }
    return best;
}

// The reference: a counter and a generation on cache lines of their own;
// the last thread to arrive resets the counter and moves the generation on,
// the others spin on it with a pause hint and yield only after a few
// thousand spins.
struct plain_barrier {
    alignas(64) std::atomic<int> arrived{0};
    alignas(64) std::atomic<int> generation{0};
    int n_threads = 1;
    int rounds    = 0;

    void wait() {
        const int g = generation.load();
        if (arrived.fetch_add(1) == n_threads - 1) {
            arrived.store(0);
            generation.store(g + 1);
            return;
        }
        for (int spins = 0; generation.load() == g; spins++) {
            if (spins < 4096) {
                _mm_pause();
            } else {
                sched_yield();
            }
        }
    }

    void run() {
        for (int r = 0; r < rounds; r++) {
            wait();
        }
    }
};

void * plain_barrier_thread(void * data) {
    ((plain_barrier *) data)->run();
    return nullptr;
}

// Seconds of `rounds` rounds of the plain barrier on n_threads threads,
// started and joined as the executor starts and joins its team.
double plain_barrier_time(int n_threads, int rounds) {
    plain_barrier b;
    b.n_threads = n_threads;
    b.rounds    = rounds;
    std::vector<pthread_t> threads((size_t) n_threads);
    const double t0 = now_s();
    for (int j = 1; j < n_threads; j++) {
        pthread_create(&threads[j], nullptr, plain_barrier_thread, &b);
    }
    b.run();
    for (int j = 1; j < n_threads; j++) {
        pthread_join(threads[j], nullptr);
    }
    return now_s() - t0;
}

void bench_barriers(int n_threads, int rounds) {
    const int n_nodes = 200;
    context c(16 << 20);
    ggml_tensor * a = ggml_new_tensor_1d(c.ctx, GGML_TYPE_F32, 64);
    ggml_set_f32(a, 1.0f);

    ggml_cgraph * multi = ggml_new_graph(c.ctx);
    ggml_tensor * cur = a;
    for (int i = 0; i < n_nodes; i++) {
        cur = ggml_add(c.ctx, cur, a);
    }
    ggml_build_forward_expand(multi, cur);

    ggml_cgraph * single = ggml_new_graph(c.ctx);
    cur = a;
    for (int i = 0; i < n_nodes; i++) {
        cur = ggml_scale(c.ctx, cur, 0.5f);
    }
    ggml_build_forward_expand(single, cur);

    ggml_cplan plan = ggml_graph_plan(multi, n_threads);
    std::vector<uint8_t> work(plan.work_size);
    plan.work_data = work.data();

    std::vector<double> node_us;
    std::vector<double> round_us;
    for (int r = 0; r < rounds; r++) {
        node_us.push_back(1e6 * compute_time(multi, plan) / n_nodes);
        round_us.push_back(1e6 * plain_barrier_time(n_threads, 3 * n_nodes) / (3 * n_nodes));
    }
    const double node   = median(node_us);
    const double barrier = median(round_us);
    printf("barrier  add chain   [64] x %d  threads %2d  %8.2f us/node  plain %6.2f us/round  %6.1f rounds/node\n",
           n_nodes, plan.n_threads, node, barrier, node / barrier);
    printf("barrier  scale chain [64] x %d  threads %2d  %8.2f us/node\n", n_nodes, n_threads,
           1e6 * best_time(single, n_threads, 5) / n_nodes);
}

void bench_copy(const char * name, ggml_type src_type, ggml_type dst_type, bool transposed, int64_t n,
                int n_threads, int reps) {
    context c((size_t) n * n * 12 + (64 << 20));
    ggml_tensor * src = ggml_new_tensor_2d(c.ctx, src_type, n, n);
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    if (src_type == GGML_TYPE_F32) {
        float * p = (float *) src->data;
        for (int64_t i = 0; i < n * n; i++) {
            p[i] = dist(rng);
        }
    } else {
        ggml_fp16_t * p = (ggml_fp16_t *) src->data;
        for (int64_t i = 0; i < n * n; i++) {
            p[i] = ggml_fp32_to_fp16(dist(rng));
        }
    }
    ggml_tensor * from = transposed ? ggml_transpose(c.ctx, src) : src;
    ggml_tensor * node = transposed ? ggml_cont(c.ctx, from)
                                    : ggml_cpy(c.ctx, from, ggml_new_tensor_2d(c.ctx, dst_type, n, n));
    ggml_cgraph * gf = ggml_new_graph(c.ctx);
    ggml_build_forward_expand(gf, node);
    const double t = best_time(gf, n_threads, reps);
    const double bytes = (double) ggml_nbytes(src) + (double) ggml_nbytes(node);
    printf("copy     %-22s [%lld, %lld]  threads %2d  %8.2f GB/s\n", name, (long long) n, (long long) n,
           n_threads, bytes / t / 1e9);
}

} // namespace

int main(int argc, char ** argv) {
    const bool quick = argc > 1 && strcmp(argv[1], "--quick") == 0;
    const int reps = quick ? 3 : 10;
    const long n_cpus = sysconf(_SC_NPROCESSORS_ONLN);

    std::vector<int> team = { 2, 4, 8 };
    if (n_cpus > 8) {
        team.push_back((int) n_cpus);
    }
    for (int n : team) {
        if (n <= n_cpus) {
            bench_barriers(n, quick ? 7 : 21);
        }
    }
    const int64_t n = quick ? 1024 : 4096;
    for (int nt : { 1, (int) std::min<long>(8, n_cpus) }) {
        bench_copy("cpy f32 -> f16", GGML_TYPE_F32, GGML_TYPE_F16, false, n, nt, reps);
        bench_copy("cpy f16 -> f32", GGML_TYPE_F16, GGML_TYPE_F32, false, n, nt, reps);
        bench_copy("cont f32 transposed", GGML_TYPE_F32, GGML_TYPE_F32, true, n, nt, reps);
        bench_copy("cpy f32 -> q8_0", GGML_TYPE_F32, GGML_TYPE_Q8_0, false, n, nt, reps);
    }
    return 0;
}
