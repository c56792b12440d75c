// Cost of the executor's synchronisation and throughput of the copy
// kernels. Each line names the case, its shape and thread count, and its
// figure:
//   - barrier: a chain of small multi-task nodes (three barriers each) and a
//     chain of single-task nodes (run by one thread, no barrier), in
//     microseconds per node;
//   - copy: CPY F32 -> F16, CPY F16 -> F32, CONT of a transposed F32 matrix
//     and CPY F32 -> Q8_0, in GB/s of source plus destination bytes.
//
//   bench-executor [--quick]

#include "ggml.h"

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

// Best time of `reps` computations of the graph.
double best_time(ggml_cgraph * gf, int n_threads, int reps) {
    ggml_cplan plan = ggml_graph_plan(gf, n_threads);
    std::vector<uint8_t> work(plan.work_size);
    plan.work_data = work.data();
    double best = 1e30;
    for (int r = 0; r < reps; r++) {
        const double t0 = now_s();
        ggml_graph_compute(gf, &plan);
        best = std::min(best, now_s() - t0);
    }
    return best;
}

void bench_barriers(int n_threads, int reps) {
    const int n_nodes = 256;
    context c(64 << 20);
    ggml_tensor * a = ggml_new_tensor_2d(c.ctx, GGML_TYPE_F32, 64, 64);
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

    printf("barrier  add chain   [64, 64] x %d  threads %2d  %8.2f us/node\n", n_nodes, n_threads,
           1e6 * best_time(multi, n_threads, reps) / n_nodes);
    printf("barrier  scale chain [64, 64] x %d  threads %2d  %8.2f us/node\n", n_nodes, n_threads,
           1e6 * best_time(single, n_threads, reps) / n_nodes);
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

    std::vector<int> team = { 1, 2, 4, 8 };
    if (n_cpus > 8) {
        team.push_back((int) n_cpus);
    }
    for (int n : team) {
        if (n <= n_cpus) {
            bench_barriers(n, reps);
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
