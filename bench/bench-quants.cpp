// Quantized dot products: GB/s of weight data streamed through vec_dot for a
// 4096 x 4096 matrix (rows of 4096) against one activation row, on one
// thread and on all threads, next to memcpy bandwidth measured in the same
// run. Several copies of the matrix rotate so that the weights come from
// memory, not from the last-level cache.

#include "ggml-quants.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

using namespace GGML_NS;

namespace {

const int64_t k_rows = 4096;
const int64_t k_cols = 4096;
const size_t  k_stream_bytes = 256u << 20;  // per measured pass, well above the LLC

double now_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Runs fn(thread, nthreads) on nthreads threads and returns the wall time.
template <typename F>
double run_threads(int nthreads, F fn) {
    std::vector<std::thread> th;
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    double t0 = 0.0;
    for (int t = 0; t < nthreads; t++) {
        th.emplace_back([&, t] {
            ready++;
            while (!go.load()) {}
            fn(t, nthreads);
        });
    }
    while (ready.load() != nthreads) {}
    t0 = now_s();
    go = true;
    for (auto & t : th) t.join();
    return now_s() - t0;
}

double memcpy_gbs(int nthreads) {
    const size_t n = k_stream_bytes;
    std::vector<uint8_t> src(n, 1), dst(n, 0);
    double best = 1e30;
    for (int rep = 0; rep < 5; rep++) {
        const double t = run_threads(nthreads, [&](int t, int nt) {
            const size_t chunk = n / nt;
            memcpy(dst.data() + t * chunk, src.data() + t * chunk, chunk);
        });
        best = std::min(best, t);
    }
    return n / best / 1e9;
}

} // namespace

int main() {
    ggml_init_params params = { 16, nullptr, false };
    ggml_free(ggml_init(params));

    const int nthreads = (int) std::max(1u, std::thread::hardware_concurrency());
    printf("%d threads; memcpy GB/s is bytes copied per second, measured next to each member\n", nthreads);
    printf("%-14s %9s %9s %9s %6s %10s %10s %6s %10s\n", "dot", "MB/matrix", "GB/s 1T", "memcpy1T", "%", "GB/s allT",
           "memcpyAll", "%", "check");

    std::mt19937 rng(1);
    std::normal_distribution<float> nd;
    std::vector<float> w(k_rows * k_cols), a(k_cols);
    for (auto & v : w) v = nd(rng);
    for (auto & v : a) v = nd(rng);

#define BENCH_DOT(t, p) { #t " x " #p, ggml_vec_dot_##t##_##p },
    struct member { const char * name; ggml_vec_dot_t dot; };
    const member members[] = { GGML_QUANT_DOT_LIST(BENCH_DOT) };
#undef BENCH_DOT

    for (const member & m : members) {
        ggml_type type = GGML_TYPE_COUNT;
        for (int t = 0; t < GGML_TYPE_COUNT; t++) {
            if (type_traits((ggml_type) t).vec_dot == m.dot) type = (ggml_type) t;
        }
        const ggml_type_traits_t & tr = type_traits(type);
        const ggml_type pt = tr.vec_dot_type;
        const size_t row_bytes = ggml_row_size(type, k_cols);
        const size_t mat_bytes = row_bytes * k_rows;
        const int copies = (int) std::max<size_t>(2, (k_stream_bytes + mat_bytes - 1) / mat_bytes);

        std::vector<uint8_t> mat(mat_bytes * copies);
        tr.from_float(w.data(), mat.data(), k_rows * k_cols);
        for (int c = 1; c < copies; c++) memcpy(mat.data() + c * mat_bytes, mat.data(), mat_bytes);
        std::vector<uint8_t> act(ggml_row_size(pt, k_cols));
        type_traits(pt).from_float(a.data(), act.data(), k_cols);
        std::vector<float> out(k_rows * copies);

        auto pass = [&](int t, int nt) {
            for (int c = 0; c < copies; c++) {
                const int64_t r0 = k_rows * t / nt, r1 = k_rows * (t + 1) / nt;
                for (int64_t r = r0; r < r1; r++) {
                    m.dot((int) k_cols, &out[c * k_rows + r], 0, mat.data() + c * mat_bytes + r * row_bytes, 0,
                          act.data(), 0, 1);
                }
            }
        };
        // memcpy is measured right before its member, so that both see the
        // same load on a shared machine.
        const double mc1 = memcpy_gbs(1);
        double best1 = 1e30, bestn = 1e30;
        for (int rep = 0; rep < 3; rep++) best1 = std::min(best1, run_threads(1, pass));
        const double mcn = memcpy_gbs(nthreads);
        for (int rep = 0; rep < 5; rep++) bestn = std::min(bestn, run_threads(nthreads, pass));
        const double bytes = (double) mat_bytes * copies;
        const double g1 = bytes / best1 / 1e9, gn = bytes / bestn / 1e9;
        double check = 0.0;
        for (int64_t r = 0; r < k_rows; r++) check += out[r];
        printf("%-14s %9.2f %9.2f %9.2f %5.0f%% %10.2f %10.2f %5.0f%% %10.3g\n", m.name, mat_bytes / 1e6, g1, mc1,
               100 * g1 / mc1, gn, mcn, 100 * gn / mcn, check);
    }
    return 0;
}
