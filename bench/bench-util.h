#pragma once

// What the benchmarks share: a clock, best-of-rounds timing, a plain
// parallel loop, a loop of claimed chunks, the read and copy bandwidth of a
// buffer that every figure is set beside, a hold on one core, and two runs
// taken in turn.

#include "ggml.h"

#include "cpu-count.h"

#include <immintrin.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace bench {

inline double now_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Best of reps timed runs after one warm-up.
template <typename F>
double best_time(int reps, F && f) {
    f();
    double best = 1e30;
    for (int r = 0; r < reps; r++) {
        const double t0 = now_s();
        f();
        best = std::min(best, now_s() - t0);
    }
    return best;
}

inline void parallel_for(int nth, int64_t n, void (*body)(int64_t, int64_t, void *), void * arg) {
    std::vector<std::thread> th;
    for (int i = 0; i < nth; i++) {
        const int64_t a = n * i / nth, b = n * (i + 1) / nth;
        th.emplace_back([=] { body(a, b, arg); });
    }
    for (auto & t : th) {
        t.join();
    }
}

// Threads that take a range in chunks: thread i reads chunk i first, then
// claims the next unclaimed chunk until none is left. The machine's threads
// do not stream memory equally fast, so fixed shares would measure the
// slowest one; the matrix-vector products divide their rows the same way.
inline void claimed_for(int nth, int64_t n, int64_t chunk, void (*body)(int, int64_t, int64_t, void *), void * arg) {
    std::atomic<int64_t> next(nth);
    const int64_t n_chunks = (n + chunk - 1) / chunk;
    std::vector<std::thread> th;
    for (int i = 0; i < nth; i++) {
        th.emplace_back([&, i] {
            for (int64_t c = i; c < n_chunks; c = next.fetch_add(1, std::memory_order_relaxed)) {
                body(i, c * chunk, std::min(n, (c + 1) * chunk), arg);
            }
        });
    }
    for (auto & t : th) {
        t.join();
    }
}

struct copy_job {
    uint8_t * dst;
    const uint8_t * src;
};

inline void copy_range(int, int64_t a, int64_t b, void * arg) {
    copy_job & j = *(copy_job *) arg;
    memcpy(j.dst + a, j.src + a, (size_t) (b - a));
}

struct bandwidth {
    double read_gbs, copy_gbs;
};

// Read bandwidth of an existing buffer (a benchmark's own weights, so that
// no second buffer of their size is needed): one pass of nth threads taking
// chunks of 512 KiB, each folding what it reads into registers with 256-bit
// integer loads, whatever the bytes hold. GB/s of the whole 128-byte lines
// read.
struct xor_job {
    const uint8_t * p;
    uint64_t * sinks;  // one per thread, so that no load is optimised away
};

constexpr int64_t read_chunk_lines = 4096;
constexpr int64_t copy_chunk_bytes = (int64_t) 1 << 19;

// Folds bytes [p, p + n) into four registers (n rounded down to 128).
inline void xor_fold(const uint8_t * p, size_t n, __m256i & a0, __m256i & a1, __m256i & a2, __m256i & a3) {
    for (size_t o = 0; o + 128 <= n; o += 128) {
        a0 = _mm256_xor_si256(a0, _mm256_loadu_si256((const __m256i *) (p + o)));
        a1 = _mm256_xor_si256(a1, _mm256_loadu_si256((const __m256i *) (p + o + 32)));
        a2 = _mm256_xor_si256(a2, _mm256_loadu_si256((const __m256i *) (p + o + 64)));
        a3 = _mm256_xor_si256(a3, _mm256_loadu_si256((const __m256i *) (p + o + 96)));
    }
}

inline void xor_range(int ith, int64_t a, int64_t b, void * arg) {
    xor_job & j = *(xor_job *) arg;
    __m256i a0 = _mm256_setzero_si256(), a1 = a0, a2 = a0, a3 = a0;
    xor_fold(j.p + a * 128, (size_t) (b - a) * 128, a0, a1, a2, a3);
    const __m256i x = _mm256_xor_si256(_mm256_xor_si256(a0, a1), _mm256_xor_si256(a2, a3));
    j.sinks[ith] ^= (uint64_t) _mm256_extract_epi64(x, 0);
}

inline double read_gbs(const void * buf, size_t bytes, int nth) {
    const int64_t lines = (int64_t) (bytes / 128);
    std::vector<uint64_t> sinks((size_t) nth);
    xor_job j = { (const uint8_t *) buf, sinks.data() };
    const double t0 = now_s();
    claimed_for(nth, lines, read_chunk_lines, xor_range, &j);
    return (double) lines * 128 / (now_s() - t0) / 1e9;
}

// The read bandwidth (best of reps passes after one) and the copy bandwidth
// (half the buffer into a second one) of a new buffer of `bytes`.
inline bandwidth measure_bandwidth(size_t bytes, int nth, int reps) {
    std::vector<float> buf(bytes / 4, 1.0f);
    const int64_t lines = (int64_t) (bytes / 128);
    std::vector<uint64_t> sinks((size_t) nth);
    xor_job rj = { (const uint8_t *) buf.data(), sinks.data() };
    const double tr = best_time(reps, [&] { claimed_for(nth, lines, read_chunk_lines, xor_range, &rj); });
    std::vector<uint8_t> dst(bytes / 2, 0);
    copy_job cj = { dst.data(), (const uint8_t *) buf.data() };
    const double tc = best_time(reps, [&] { claimed_for(nth, (int64_t) dst.size(), copy_chunk_bytes, copy_range, &cj); });
    return { (double) lines * 128 / tr / 1e9, dst.size() / tc / 1e9 };
}

// The thread counts a sweep tries: 1, 2, 4, 8, every core and the count
// the common parameters choose by default, in ascending order, each once.
inline std::vector<int> sweep_counts(int n_cores, int n_default) {
    std::vector<int> v = { 1, 2, 4, 8, n_cores, n_default };
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    return v;
}

// Keeps the calling thread on the core it runs on while the object lives,
// then gives it back its former cores. The host's cores run at unequal
// speeds that change with its other tenants, and the scheduler places a
// thread anew at each run: two single-thread figures set side by side come
// from the same core only when both runs are held on it. Threads started
// meanwhile would inherit the one core, so hold it for one-thread runs only
// (hold false: the object does nothing).
class one_core {
public:
    explicit one_core(bool hold) {
        held_ = hold && pthread_getaffinity_np(pthread_self(), sizeof(former_), &former_) == 0;
        const int core = sched_getcpu();
        if (held_ && core >= 0) {
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(core, &one);
            held_ = pthread_setaffinity_np(pthread_self(), sizeof(one), &one) == 0;
        } else {
            held_ = false;
        }
    }
    ~one_core() {
        if (held_) {
            pthread_setaffinity_np(pthread_self(), sizeof(former_), &former_);
        }
    }
    one_core(const one_core &) = delete;
    one_core & operator=(const one_core &) = delete;

private:
    cpu_set_t former_;
    bool      held_ = false;
};

// Runs a then b in even rounds and b then a in odd ones, so that neither of
// two compared runs always meets the machine as the other left it.
template <class A, class B>
void in_turn(int round, A && a, B && b) {
    if (round % 2 == 0) {
        a();
        b();
    } else {
        b();
        a();
    }
}

// The setting of the one-product benchmarks: at least 1 GiB of weights and
// five rounds, or with --quick 256 MiB and three; the cores, the common
// parameters' default thread count and the counts swept. Parsing also
// creates the first context (the kernels' tables); false on an unknown
// option.
struct product_options {
    size_t weight_bytes = (size_t) 1 << 30;
    int rounds          = 5;
    int n_cores         = 1;
    int n_default       = 1;
    std::vector<int> counts;
};

inline bool parse_product_options(int argc, char ** argv, product_options & o) {
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--quick") != 0) {
            fprintf(stderr, "usage: %s [--quick]\n", argv[0]);
            return false;
        }
        o.weight_bytes = (size_t) 256 << 20;
        o.rounds       = 3;
    }
    ggml_init_params probe = { 16, nullptr, false };
    ggml_free(ggml_init(probe));
    o.n_cores   = (int) std::max(1u, std::thread::hardware_concurrency());
    o.n_default = LLAMA_NS::get_math_cpu_count();
    o.counts    = sweep_counts(o.n_cores, o.n_default);
    return true;
}

// A 4096 x 4096 matrix and a row of 4096 of normal values, the same in
// every run.
inline void random_matrix(std::vector<float> & w, std::vector<float> & a) {
    std::mt19937 rng(1);
    std::normal_distribution<float> nd;
    w.resize(4096 * 4096);
    a.resize(4096);
    for (auto & v : w) v = nd(rng);
    for (auto & v : a) v = nd(rng);
}

inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

// A plan of the graph for every thread count, each with a work buffer of
// its own.
struct count_plans {
    std::vector<ggml_cplan> plans;
    std::vector<std::vector<uint8_t>> work;

    count_plans(const ggml_cgraph * gf, const std::vector<int> & counts) : work(counts.size()) {
        for (size_t i = 0; i < counts.size(); i++) {
            plans.push_back(ggml_graph_plan(gf, counts[i]));
            work[i].resize(plans[i].work_size);
            plans[i].work_data = work[i].data();
        }
    }
    count_plans(const count_plans &) = delete;
    count_plans & operator=(const count_plans &) = delete;
};

// Fills bytes [a, b) of a weight tensor with valid data of its type: floats
// in [-1, 1), half-precision values, or blocks with a small scale and random
// quants (Q8_0 within -127..127; Q4_K with both of its scales).
struct fill_job {
    ggml_type type;
    uint8_t * data;
};

inline void fill_range(int64_t a, int64_t b, void * arg) {
    const fill_job & j = *(const fill_job *) arg;
    const size_t ts = ggml_type_size(j.type);
    uint64_t s = 0x9E3779B97F4A7C15ull ^ (uint64_t) a;
    auto next = [&s] {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        return s;
    };
    for (int64_t e = a; e < b; e++) {
        uint8_t * p = j.data + e * ts;
        switch (j.type) {
            case GGML_TYPE_F32: {
                const float v = (float) ((int64_t) (next() >> 40) - (1 << 23)) / (float) (1 << 23);
                memcpy(p, &v, 4);
                break;
            }
            case GGML_TYPE_F16: {
                const ggml_fp16_t h = ggml_fp32_to_fp16((float) ((int64_t) (next() >> 40) - (1 << 23)) / (float) (1 << 23));
                memcpy(p, &h, 2);
                break;
            }
            default: {
                const ggml_fp16_t d = ggml_fp32_to_fp16(0.01f);
                memcpy(p, &d, 2);
                // Q4_K's second half is the scale of its minimums
                const size_t head = j.type == GGML_TYPE_Q4_K ? 4 : 2;
                if (head == 4) {
                    memcpy(p + 2, &d, 2);
                }
                for (size_t i = head; i < ts; i++) {
                    const uint8_t r = (uint8_t) next();
                    p[i] = j.type == GGML_TYPE_Q8_0 && r == 0x80 ? 0x81 : r;
                }
            }
        }
    }
}

// Other work on the machine skews every figure: print what it was.
inline std::string load_average() {
    char buf[64] = "?";
    FILE * f = fopen("/proc/loadavg", "r");
    if (f) {
        if (!fgets(buf, sizeof(buf), f)) {
            strcpy(buf, "?");
        }
        fclose(f);
    }
    std::string s(buf);
    return s.substr(0, s.find(' ', s.find(' ', s.find(' ') + 1) + 1));
}

} // namespace bench
