// MUL_MAT through a graph (plan, workers, dispatcher, kernels) for F32, F16,
// Q8_0 and Q4_0 weights (and Q4_K and Q6_K at prompt sizes), beside OpenBLAS
// cblas_sgemm on the same shapes with its default kernel and with
// OPENBLAS_CORETYPE=Haswell (a re-executed child, since OpenBLAS reads the
// variable when it loads). Matrix-vector products use weights of at least
// 1 GiB and are set beside the read and copy bandwidth measured in the same
// run.
//
// The F32 product on every thread is also set beside both OpenBLAS kernels
// for n from 32 to 4096.
//
//   bench-matmul [--quick] [--prompt | --mv]
//     --quick: one repetition, n = 1 weights of a quarter the size
//     --prompt, --mv: only the prompt-size or only the matrix-vector figures

#include "ggml.h"

#include "bench-util.h"

#include <cblas.h>

#include <immintrin.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

using bench::parallel_for;

int g_reps = 5;

template <typename F>
double best_time(F && f) {
    return bench::best_time(g_reps, f);
}

using bench::fill_job;
using bench::fill_range;

void fill_tensor(ggml_tensor * t, int nth) {
    fill_job j = { t->type, (uint8_t *) t->data };
    parallel_for(nth, (int64_t) (ggml_nbytes(t) / ggml_type_size(t->type)), fill_range, &j);
}

struct mm_result {
    double seconds;
    double weight_bytes;
};

// MUL_MAT of an m x k weight by n rows through ggml_graph_compute.
mm_result time_mul_mat(ggml_type wtype, int64_t m, int64_t k, int64_t n, int nth) {
    const size_t wbytes = ggml_row_size(wtype, k) * (size_t) m;
    const size_t mem = wbytes + (size_t) (k * n + m * n) * 4 + 16 * ggml_tensor_overhead() + ggml_graph_overhead() + (1 << 20);
    ggml_init_params ip = { mem, nullptr, false };
    ggml_context * ctx = ggml_init(ip);
    ggml_tensor * w = ggml_new_tensor_2d(ctx, wtype, k, m);
    ggml_tensor * x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, k, n);
    fill_tensor(w, nth);
    fill_tensor(x, nth);
    ggml_tensor * y = ggml_mul_mat(ctx, w, x);
    ggml_cgraph * gf = ggml_new_graph(ctx);
    ggml_build_forward_expand(gf, y);
    ggml_cplan plan = ggml_graph_plan(gf, nth);
    std::vector<uint8_t> work(plan.work_size);
    plan.work_data = work.data();
    const double t = best_time([&] {
        if (ggml_graph_compute(gf, &plan) != GGML_STATUS_SUCCESS) {
            fprintf(stderr, "graph computation failed\n");
            exit(1);
        }
    });
    ggml_free(ctx);
    return { t, (double) wbytes };
}

double time_openblas(int64_t m, int64_t k, int64_t n, int nth) {
    std::vector<float> a((size_t) m * k), b((size_t) k * n), c((size_t) m * n);
    for (size_t i = 0; i < a.size(); i++) {
        a[i] = (float) ((i * 2654435761u) % 2001) / 1000.0f - 1.0f;
    }
    for (size_t i = 0; i < b.size(); i++) {
        b[i] = (float) ((i * 40503u) % 2001) / 1000.0f - 1.0f;
    }
    openblas_set_num_threads(nth);
    return best_time([&] {
        cblas_sgemm(CblasColMajor, CblasTrans, CblasNoTrans, (int) m, (int) n, (int) k, 1.0f, a.data(), (int) k,
                    b.data(), (int) k, 0.0f, c.data(), (int) m);
    });
}

using bench::bandwidth;

bandwidth measure_bandwidth(size_t bytes, int nth) {
    return bench::measure_bandwidth(bytes, nth, g_reps);
}

const int64_t k_prompt_n[] = { 32, 512 };
// The F32 product on every thread beside OpenBLAS over prompt sizes n.
const int64_t k_sweep_n[] = { 32, 64, 128, 256, 512, 1024, 2048, 4096 };

bool is_prompt_n(int64_t n) {
    return std::find(std::begin(k_prompt_n), std::end(k_prompt_n), n) != std::end(k_prompt_n);
}
const ggml_type k_prompt_types[] = { GGML_TYPE_F32,  GGML_TYPE_F16,  GGML_TYPE_Q8_0,
                                     GGML_TYPE_Q4_0, GGML_TYPE_Q4_K, GGML_TYPE_Q6_K };

using bench::load_average;

// The child: OpenBLAS figures only, one "n threads gflops" line each.
int openblas_only(int nth_all) {
    printf("core %s\n", openblas_get_corename());
    for (int64_t n : k_sweep_n) {
        for (int nth : { 1, nth_all }) {
            if (nth == 1 && !is_prompt_n(n)) {
                continue;
            }
            const double t = time_openblas(4096, 4096, n, nth);
            printf("%lld %d %.3f\n", (long long) n, nth, 2.0 * 4096 * 4096 * n / t / 1e9);
        }
    }
    return 0;
}

using blas_figures = std::map<std::pair<int64_t, int>, double>;

// Runs this program again with --openblas-only under the given environment
// setting ("" for OpenBLAS's own choice of kernel) and collects its lines.
blas_figures openblas_in_child(const std::string & env, bool quick, std::string * core) {
    blas_figures r;
    char self[4096];
    const ssize_t len = readlink("/proc/self/exe", self, sizeof(self) - 1);
    self[len > 0 ? len : 0] = 0;
    const std::string cmd = (env.empty() ? std::string("env -u OPENBLAS_CORETYPE") : "env " + env) + " '" + self +
                            "' --openblas-only" + (quick ? " --quick" : "");
    FILE * p = popen(cmd.c_str(), "r");
    char name[64] = "?";
    if (p && fscanf(p, "core %63s", name) == 1) {
        *core = name;
    }
    long long n = 0;
    int nth = 0;
    double g = 0;
    while (p && fscanf(p, "%lld %d %lf", &n, &nth, &g) == 3) {
        r[{ n, nth }] = g;
    }
    if (p) {
        pclose(p);
    }
    return r;
}

void keep_best(blas_figures & best, const blas_figures & f) {
    for (const auto & e : f) {
        best[e.first] = std::max(best[e.first], e.second);
    }
}

// Keeps the faster of the result stored under key and r.
template <typename Key>
void keep_faster(std::map<Key, mm_result> & best, const Key & key, const mm_result & r) {
    const auto it = best.find(key);
    if (it == best.end() || r.seconds < it->second.seconds) {
        best[key] = r;
    }
}

double figure(const blas_figures & f, int64_t n, int nth) {
    const auto it = f.find({ n, nth });
    return it == f.end() ? 0.0 : it->second;
}

} // namespace

int main(int argc, char ** argv) {
    const int nth_all = (int) std::thread::hardware_concurrency();
    bool quick = false;
    bool child = false;
    bool run_prompt = true;
    bool run_mv = true;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--openblas-only") == 0) {
            child = true;
        }
        if (strcmp(argv[i], "--quick") == 0) {
            quick = true;
            g_reps = 1;
        }
        if (strcmp(argv[i], "--prompt") == 0) {
            run_mv = false;
        }
        if (strcmp(argv[i], "--mv") == 0) {
            run_prompt = false;
        }
    }
    if (child) {
        return openblas_only(nth_all);
    }

    ggml_init_params ip = { 1024, nullptr, false };
    ggml_free(ggml_init(ip)); // fills the half-precision tables

    // the host's clock and its neighbours' load drift over seconds: both
    // sections run in rounds and print the best figure of each
    const int rounds = quick ? 1 : 3;
    printf("threads: 1 and %d;%s; load average %s\n", nth_all, OPENBLAS_VERSION, load_average().c_str());
    if (run_prompt) {
        // Each round runs OpenBLAS and ours in turn. Both OpenBLAS runs are
        // children: its worker threads keep spinning after a call and would
        // take cores from the measurements here.
        blas_figures blas, haswell;
        std::map<std::pair<int, std::pair<int64_t, int>>, mm_result> ours;
        std::string blas_core, haswell_core;
        for (int round = 0; round < rounds; round++) {
            keep_best(blas, openblas_in_child("", quick, &blas_core));
            keep_best(haswell, openblas_in_child("OPENBLAS_CORETYPE=Haswell", quick, &haswell_core));
            for (ggml_type t : k_prompt_types) {
                for (int64_t n : k_prompt_n) {
                    for (int nth : { 1, nth_all }) {
                        keep_faster(ours, { t, { n, nth } }, time_mul_mat(t, 4096, 4096, n, nth));
                    }
                }
            }
            for (int64_t n : k_sweep_n) {
                if (!is_prompt_n(n)) {
                    keep_faster(ours, { GGML_TYPE_F32, { n, nth_all } }, time_mul_mat(GGML_TYPE_F32, 4096, 4096, n, nth_all));
                }
            }
        }

        printf("\n# prompt-size products, 4096 x 4096 weights times 4096 x n, best of %d rounds\n", rounds);
        printf("OpenBLAS default kernel: %s; AVX2 kernel: %s\n", blas_core.c_str(), haswell_core.c_str());
        printf("%-6s %5s %7s %12s %14s %16s %16s\n", "type", "n", "threads", "GFLOP/s", "weight GB/s", "OpenBLAS GFLOP/s", "Haswell GFLOP/s");
        for (ggml_type t : k_prompt_types) {
            for (int64_t n : k_prompt_n) {
                for (int nth : { 1, nth_all }) {
                    const mm_result & r = ours[{ t, { n, nth } }];
                    printf("%-6s %5lld %7d %12.1f %14.1f %16.1f %16.1f\n", ggml_type_name(t), (long long) n, nth,
                           2.0 * 4096 * 4096 * n / r.seconds / 1e9, r.weight_bytes / r.seconds / 1e9,
                           figure(blas, n, nth), figure(haswell, n, nth));
                }
            }
        }
        printf("\n# the F32 product on %d threads beside OpenBLAS's AVX2 kernel (%s) and its default one (%s)\n",
               nth_all, haswell_core.c_str(), blas_core.c_str());
        printf("%5s %12s %16s %10s %16s %10s\n", "n", "GFLOP/s", "Haswell GFLOP/s", "ratio", "default GFLOP/s", "ratio");
        for (int64_t n : k_sweep_n) {
            const mm_result & r = ours[{ GGML_TYPE_F32, { n, nth_all } }];
            const double g = 2.0 * 4096 * 4096 * n / r.seconds / 1e9;
            const double h = figure(haswell, n, nth_all), d = figure(blas, n, nth_all);
            printf("%5lld %12.1f %16.1f %9.2fx %16.1f %9.2fx\n", (long long) n, g, h, h > 0 ? g / h : 0.0, d,
                   d > 0 ? g / d : 0.0);
        }
        fflush(stdout);
    }

    if (run_mv) {
        struct mv {
            ggml_type t;
            int64_t m, k;
        };
        const int64_t q = quick ? 2 : 1;
        const mv mvs[] = {
            { GGML_TYPE_F32, 16384 / q, 16384 / q },
            { GGML_TYPE_F16, 32768 / q, 16384 / q },
            { GGML_TYPE_Q8_0, 32768 / q, 32768 / q },
            { GGML_TYPE_Q4_0, 65536 / q, 32768 / q },
        };
        // rounds as for the prompt sizes; the bandwidth too is the best of
        // its rounds, each measured just before that round's products
        bandwidth bw1 = { 0, 0 }, bwn = { 0, 0 };
        std::map<std::pair<int, int>, mm_result> best;
        for (int round = 0; round < rounds; round++) {
            const bandwidth b1 = measure_bandwidth((size_t) 1 << 30, 1);
            const bandwidth bn = measure_bandwidth((size_t) 1 << 30, nth_all);
            bw1 = { std::max(bw1.read_gbs, b1.read_gbs), std::max(bw1.copy_gbs, b1.copy_gbs) };
            bwn = { std::max(bwn.read_gbs, bn.read_gbs), std::max(bwn.copy_gbs, bn.copy_gbs) };
            for (const mv & v : mvs) {
                for (int nth : { 1, nth_all }) {
                    keep_faster(best, { v.t, nth }, time_mul_mat(v.t, v.m, v.k, 1, nth));
                }
            }
        }
        printf("\n# matrix-vector products (n = 1), weights of at least %s, best of %d rounds\n",
               quick ? "256 MiB (--quick)" : "1 GiB", rounds);
        printf("memory: read %.1f GB/s (1 thread), %.1f GB/s (%d threads); memcpy %.1f GB/s (1 thread), %.1f GB/s (%d threads)\n",
               bw1.read_gbs, bwn.read_gbs, nth_all, bw1.copy_gbs, bwn.copy_gbs, nth_all);
        printf("%-6s %7s %7s %7s %10s %12s %12s\n", "type", "m", "k", "threads", "GB/s", "% of read", "GFLOP/s");
        for (const mv & v : mvs) {
            for (int nth : { 1, nth_all }) {
                const mm_result & r = best[{ v.t, nth }];
                const double gbs = r.weight_bytes / r.seconds / 1e9;
                printf("%-6s %7lld %7lld %7d %10.1f %11.0f%% %12.1f\n", ggml_type_name(v.t), (long long) v.m,
                       (long long) v.k, nth, gbs, 100.0 * gbs / (nth == 1 ? bw1.read_gbs : bwn.read_gbs),
                       2.0 * v.m * v.k / r.seconds / 1e9);
            }
        }
        fflush(stdout);
    }
    printf("\nload average at the end %s\n", load_average().c_str());
    return 0;
}
