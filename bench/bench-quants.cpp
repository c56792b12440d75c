// Quantized dot products as matrix-vector products: GB/s of weight data
// streamed through vec_dot, on one thread and on all threads, next to the
// read bandwidth of the same weight buffer with the same thread count, the
// two measured in turn. One 4096 x 4096 matrix (rows of 4096) is quantized
// and copied until the weights exceed 1 GiB, so that they come from memory,
// not from the last-level cache; every pass multiplies all copies by one
// activation row.

#include "ggml-impl.h"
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
const size_t  k_weight_bytes = (size_t) 1 << 30;  // at least this much per pass
const int     k_rounds = 5;                        // best of, per measurement

double now_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Runs fn(thread, nthreads) on nthreads threads and returns the wall time
// from a common start.
template <typename F>
double run_threads(int nthreads, F fn) {
    std::vector<std::thread> th;
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    for (int t = 0; t < nthreads; t++) {
        th.emplace_back([&, t] {
            ready++;
            while (!go.load()) {}
            fn(t, nthreads);
        });
    }
    while (ready.load() != nthreads) {}
    const double t0 = now_s();
    go = true;
    for (auto & t : th) t.join();
    return now_s() - t0;
}

// Work is handed out in slices from a shared counter, so that a thread slowed
// down by other load on the machine does not hold up the pass.
struct slices {
    std::atomic<int64_t> next{0};
    int64_t count;
    explicit slices(int64_t n) : count(n) {}
    template <typename F>
    void run(F fn) {
        for (int64_t i; (i = next.fetch_add(1)) < count;) fn(i);
    }
};

// One read pass: 1 MiB slices of the buffer folded into registers with
// 256-bit loads. n is a multiple of the slice.
const size_t k_read_slice = 1 << 20;

double read_time(const uint8_t * buf, size_t n, int nthreads) {
    std::vector<uint64_t> sink(nthreads * 8);
    slices work((int64_t) (n / k_read_slice));
    return run_threads(nthreads, [&](int t, int) {
        __m256i a0 = _mm256_setzero_si256(), a1 = a0, a2 = a0, a3 = a0;
        work.run([&](int64_t s) {
            const uint8_t * p = buf + s * k_read_slice;
            for (size_t i = 0; i < k_read_slice; i += 128) {
                a0 = _mm256_xor_si256(a0, _mm256_loadu_si256((const __m256i *) (p + i)));
                a1 = _mm256_xor_si256(a1, _mm256_loadu_si256((const __m256i *) (p + i + 32)));
                a2 = _mm256_xor_si256(a2, _mm256_loadu_si256((const __m256i *) (p + i + 64)));
                a3 = _mm256_xor_si256(a3, _mm256_loadu_si256((const __m256i *) (p + i + 96)));
            }
        });
        const __m256i a = _mm256_xor_si256(_mm256_xor_si256(a0, a1), _mm256_xor_si256(a2, a3));
        sink[t * 8] = (uint64_t) _mm256_extract_epi64(a, 0);
    });
}

// Best of k_rounds of two passes taken in turn, so that both see the same
// load on a shared machine.
template <typename A, typename B>
void best_of_both(A a, B b, double * ta, double * tb) {
    *ta = *tb = 1e30;
    for (int r = 0; r < k_rounds; r++) {
        *ta = std::min(*ta, a());
        *tb = std::min(*tb, b());
    }
}

} // namespace

int main() {
    ggml_init_params params = { 16, nullptr, false };
    ggml_free(ggml_init(params));

    const int nthreads = (int) std::max(1u, std::thread::hardware_concurrency());
    printf("%d threads; weights of at least %zu MiB per pass; read GB/s is the same buffer read with the same\n"
           "thread count, measured in turn with the dot product; %% is the dot product's share of it\n",
           nthreads, k_weight_bytes >> 20);
    printf("%-16s %7s %8s %8s %8s %5s %9s %9s %5s %10s\n", "dot", "bpw", "MiB", "GB/s 1T", "read 1T", "%",
           "GB/s allT", "read allT", "%", "check");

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
        const int copies = (int) ((k_weight_bytes + mat_bytes - 1) / mat_bytes);

        std::vector<uint8_t> mat(mat_bytes * copies);
        // the searching quantizers are slow: rows on every thread
        run_threads(nthreads, [&](int t, int nt) {
            for (int64_t r = k_rows * t / nt; r < k_rows * (t + 1) / nt; r++) {
                tr.from_float(w.data() + r * k_cols, mat.data() + r * row_bytes, k_cols);
            }
        });
        for (int c = 1; c < copies; c++) memcpy(mat.data() + c * mat_bytes, mat.data(), mat_bytes);
        std::vector<uint8_t> act(ggml_row_size(pt, k_cols));
        type_traits(pt).from_float(a.data(), act.data(), k_cols);
        std::vector<float> out(k_rows * copies);

        // one pass: slices of 64 rows over all copies
        const int64_t slice_rows = 64;
        auto dot_time = [&](int nt) {
            slices work(copies * k_rows / slice_rows);
            return run_threads(nt, [&](int, int) {
                work.run([&](int64_t s) {
                    for (int64_t r = s * slice_rows; r < (s + 1) * slice_rows; r++) {
                        m.dot((int) k_cols, &out[r], 0, mat.data() + r * row_bytes, 0, act.data(), 0, 1);
                    }
                });
            });
        };
        // the read passes cover the whole slices inside the weights
        const size_t read_bytes = mat.size() / k_read_slice * k_read_slice;
        const double bytes = (double) mat_bytes * copies;
        double tr1, td1, trn, tdn;
        best_of_both([&] { return read_time(mat.data(), read_bytes, 1); }, [&] { return dot_time(1); }, &tr1, &td1);
        best_of_both([&] { return read_time(mat.data(), read_bytes, nthreads); }, [&] { return dot_time(nthreads); },
                     &trn, &tdn);
        const double rd1 = read_bytes / tr1 / 1e9, g1 = bytes / td1 / 1e9;
        const double rdn = read_bytes / trn / 1e9, gn = bytes / tdn / 1e9;
        double check = 0.0;
        for (int64_t r = 0; r < k_rows; r++) check += out[r];
        printf("%-16s %7.4f %8.0f %8.2f %8.2f %4.0f%% %9.2f %9.2f %4.0f%% %10.3g\n", m.name,
               8 * ggml_type_sizef(type), bytes / (1 << 20), g1, rd1, 100 * g1 / rd1, gn, rdn, 100 * gn / rdn, check);
        fflush(stdout);
    }
    return 0;
}
