// MUL_MAT through the v3 graph API beside the same product through the
// current library, in one run: matrix-vector products over weights of at
// least 1 GiB (Q4_0, Q8_0, Q4_K), set beside the read bandwidth measured
// in the same run, and prompt-sized products of F16 and Q4_0 weights. Both
// generations read the same block layouts, so the weights are filled alike.
//
//   bench-v3-matmul [--quick]
//     --quick: one round, weights of a quarter the size

#include "ggml.h"
#include "ggml-v3.h"

#include "bench-util.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace {

using bench::parallel_for;

// Timed runs behind each figure; best_time adds an untimed warm-up, so 3 means four computations.
int g_reps = 3;

// Weights of m rows by k columns times n input rows of k F32 values, giving m * n results.
struct product {
    ggml_type type; // the current generation's number; v3's is the same
    int64_t m, k, n;
};

// Threads share out whole blocks (single values for F32 and F16), so no range starts inside one.
// fill_range seeds its generator from the start of its range, so the bytes depend on nth: both
// generations get equal data only when filled with the same nth.
void fill(void * data, ggml_type type, size_t bytes, int nth) {
    bench::fill_job j = { type, (uint8_t *) data };
    parallel_for(nth, (int64_t) (bytes / ggml_type_size(type)), bench::fill_range, &j);
}

double time_current(const product & p, int nth) {
    const size_t wbytes = ggml_row_size(p.type, p.k) * (size_t) p.m;
    // With no_alloc false the context holds the tensor data too: the weights, then the k * n input
    // and the m * n result at 4 bytes a value. For m = k = 32768 and n = 1 those two take 128 KiB
    // each. The last 1 MiB is slack.
    const size_t mem = wbytes + (size_t) (p.k * p.n + p.m * p.n) * 4 + 16 * ggml_tensor_overhead() + ggml_graph_overhead() + (1 << 20);
    ggml_init_params ip = { mem, nullptr, false };
    ggml_context * ctx = ggml_init(ip);
    ggml_tensor * w = ggml_new_tensor_2d(ctx, p.type, p.k, p.m);
    ggml_tensor * x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, p.k, p.n);
    fill(w->data, p.type, ggml_nbytes(w), nth);
    fill(x->data, GGML_TYPE_F32, ggml_nbytes(x), nth);
    ggml_cgraph * gf = ggml_new_graph(ctx);
    ggml_build_forward_expand(gf, ggml_mul_mat(ctx, w, x));
    ggml_cplan plan = ggml_graph_plan(gf, nth);
    // The plan only points to this buffer, which lies outside the context, so it must outlive
    // every compute call.
    std::vector<uint8_t> work(plan.work_size);
    plan.work_data = work.data();
    const double t = bench::best_time(g_reps, [&] {
        if (ggml_graph_compute(gf, &plan) != GGML_STATUS_SUCCESS) {
            fprintf(stderr, "graph computation failed\n");
            exit(1);
        }
    });
    // Freed before returning, so that the weights of both generations are never held at once.
    ggml_free(ctx);
    return t;
}

// Follows time_current step by step so that the two times compare; fill still takes the current
// type number, from which it gets the block size.
double time_v3(const product & p, int nth) {
    const ggml_v3_type type = (ggml_v3_type) p.type;
    const size_t wbytes = ggml_v3_row_size(type, p.k) * (size_t) p.m;
    const size_t mem = wbytes + (size_t) (p.k * p.n + p.m * p.n) * 4 + 16 * ggml_v3_tensor_overhead() + ggml_v3_graph_overhead() + (1 << 20);
    ggml_v3_init_params ip = { mem, nullptr, false };
    ggml_v3_context * ctx = ggml_v3_init(ip);
    ggml_v3_tensor * w = ggml_v3_new_tensor_2d(ctx, type, p.k, p.m);
    ggml_v3_tensor * x = ggml_v3_new_tensor_2d(ctx, GGML_V3_TYPE_F32, p.k, p.n);
    fill(w->data, p.type, ggml_v3_nbytes(w), nth);
    fill(x->data, GGML_TYPE_F32, ggml_v3_nbytes(x), nth);
    ggml_v3_cgraph * gf = ggml_v3_new_graph(ctx);
    ggml_v3_build_forward_expand(gf, ggml_v3_mul_mat(ctx, w, x));
    ggml_v3_cplan plan = ggml_v3_graph_plan(gf, nth);
    std::vector<uint8_t> work(plan.work_size);
    plan.work_data = work.data();
    const double t = bench::best_time(g_reps, [&] {
        if (ggml_v3_graph_compute(gf, &plan) != 0) {
            fprintf(stderr, "v3 graph computation failed\n");
            exit(1);
        }
    });
    ggml_v3_free(ctx);
    return t;
}

} // namespace

int main(int argc, char ** argv) {
    const int nth_all = (int) std::thread::hardware_concurrency();
    const bool quick = argc > 1 && strcmp(argv[1], "--quick") == 0;
    if (quick) {
        g_reps = 1;
    }
    // The first init in a process sets up the library's global tables; doing it here for both
    // generations puts that ahead of all measurements.
    ggml_init_params ip = { 1024, nullptr, false };
    ggml_free(ggml_init(ip));
    ggml_v3_init_params ip3 = { 1024, nullptr, false };
    ggml_v3_free(ggml_v3_init(ip3));

    // Halving both m and k quarters the weights. Q4_0 takes 18 bytes per 32 values, so 65536 x
    // 32768 is 1.125 GiB, or 288 MiB with --quick. The prompt-sized products keep their shapes.
    const int64_t q = quick ? 2 : 1;
    const product mvs[] = {
        { GGML_TYPE_Q4_0, 65536 / q, 32768 / q, 1 },
        { GGML_TYPE_Q8_0, 32768 / q, 32768 / q, 1 },
        { GGML_TYPE_Q4_K, 65536 / q, 32768 / q, 1 },
    };
    const product prompts[] = {
        { GGML_TYPE_F16, 4096, 4096, 128 },
        { GGML_TYPE_Q4_0, 4096, 4096, 128 },
        { GGML_TYPE_F16, 4096, 4096, 512 },
        { GGML_TYPE_Q4_0, 4096, 4096, 512 },
    };

    printf("threads: 1 and %d; load average %s\n", nth_all, bench::load_average().c_str());
    // One bandwidth for each thread count used below, so that a product is set against the read
    // rate of its own count.
    const bench::bandwidth bw1 = bench::measure_bandwidth((size_t) 1 << 30, 1, g_reps);
    const bench::bandwidth bwn = bench::measure_bandwidth((size_t) 1 << 30, nth_all, g_reps);
    printf("memory: read %.1f GB/s (1 thread), %.1f GB/s (%d threads)\n", bw1.read_gbs, bwn.read_gbs, nth_all);

    printf("\n# matrix-vector products (n = 1), weights of at least %s\n", quick ? "256 MiB (--quick)" : "1 GiB");
    printf("%-6s %7s %7s %7s %12s %12s %10s %10s\n", "type", "m", "k", "threads", "current GB/s", "v3 GB/s", "v3/current", "% of read");
    for (const product & p : mvs) {
        for (int nth : { 1, nth_all }) {
            // With n = 1 each weight is read once per product, so weight bytes over time compares
            // directly with read bandwidth.
            const double bytes = (double) ggml_row_size(p.type, p.k) * (double) p.m;
            const double tc = time_current(p, nth);
            const double t3 = time_v3(p, nth);
            // The ratio divides times, so above 1 means v3 is faster: 0.10 s against 0.08 s prints
            // 1.250x. The last column is v3's share of the read bandwidth, not the current
            // library's.
            printf("%-6s %7lld %7lld %7d %12.1f %12.1f %9.3fx %9.0f%%\n", ggml_type_name(p.type), (long long) p.m,
                   (long long) p.k, nth, bytes / tc / 1e9, bytes / t3 / 1e9, tc / t3,
                   100.0 * bytes / t3 / 1e9 / (nth == 1 ? bw1.read_gbs : bwn.read_gbs));
            fflush(stdout);
        }
    }

    printf("\n# prompt-sized products, %d threads\n", nth_all);
    printf("%-6s %7s %7s %7s %16s %12s %10s\n", "type", "m", "k", "n", "current GFLOP/s", "v3 GFLOP/s", "v3/current");
    for (const product & p : prompts) {
        // One multiplication and one addition per weight and input row: 4096 x 4096 x 128 gives
        // about 4.29e9 operations.
        const double flop = 2.0 * (double) p.m * (double) p.k * (double) p.n;
        const double tc = time_current(p, nth_all);
        const double t3 = time_v3(p, nth_all);
        printf("%-6s %7lld %7lld %7lld %16.1f %12.1f %9.3fx\n", ggml_type_name(p.type), (long long) p.m, (long long) p.k,
               (long long) p.n, flop / tc / 1e9, flop / t3 / 1e9, tc / t3);
        fflush(stdout);
    }
    printf("\nload average at the end %s\n", bench::load_average().c_str());
    return 0;
}
