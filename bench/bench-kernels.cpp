// Row primitives of the element-wise, activation and normalisation kernels:
// the AVX2 forms beside their scalar references, and whole kernels on
// transformer-sized rows (one thread). Prints one line per case.

#include "compute.h"

#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

using namespace GGML_NS;

namespace {

// Times f in batches that double until one batch takes more than 0.2 s, then divides that last
// batch by its count; shorter batches are discarded. A call of 1 us stops at 262144 repetitions
// (0.26 s), since 131072 take only 0.13 s. The clock is read just around a batch, so its cost is
// spread over the calls.
template <typename F>
double seconds_per_call(F f) {
    using clock = std::chrono::steady_clock;
    int reps = 1;
    for (;;) {
        const auto t0 = clock::now();
        for (int r = 0; r < reps; r++) {
            f();
        }
        const double s = std::chrono::duration<double>(clock::now() - t0).count();
        if (s > 0.2) {
            return s / reps;
        }
        reps *= 2;
    }
}

// Both bytes and s are per call, and GB is 1e9 bytes: 49152 bytes in 1 us print as 49.15 GB/s.
void line(const char * name, int n, double bytes, double s) {
    printf("%-28s n=%-6d %8.3f us  %7.2f GB/s\n", name, n, s * 1e6, bytes / s / 1e9);
}

} // namespace

int main() {
    ggml_init_params ip = { 256u << 20, nullptr, false };
    ggml_context * ctx = ggml_init(ip);

    const int n = 4096;
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> d(-4.0f, 4.0f);
    std::vector<float> x(n), y(n), z(n);
    for (int i = 0; i < n; i++) {
        x[i] = d(rng);
        // The shift puts y at about 1 to 9, so the division cases never divide by zero.
        y[i] = d(rng) + 5.0f;
    }

    struct bin { const char * name; void (*f)(int, float *, const float *, const float *); };
    const bin bins[] = {
        { "vec_add_f32", ggml_vec_add_f32 }, { "vec_add_f32_ref", ggml_vec_add_f32_ref },
        { "vec_mul_f32", ggml_vec_mul_f32 }, { "vec_mul_f32_ref", ggml_vec_mul_f32_ref },
        { "vec_div_f32", ggml_vec_div_f32 }, { "vec_div_f32_ref", ggml_vec_div_f32_ref },
    };
    for (const bin & b : bins) {
        // 12 bytes per element: two floats read and one written.
        line(b.name, n, 12.0 * n, seconds_per_call([&] { b.f(n, z.data(), x.data(), y.data()); }));
    }
    struct una { const char * name; void (*f)(int, float *, const float *); };
    const una unas[] = {
        { "vec_gelu_f32", ggml_vec_gelu_f32 }, { "vec_gelu_f32_ref", ggml_vec_gelu_f32_ref },
        { "vec_silu_f32", ggml_vec_silu_f32 }, { "vec_silu_f32_ref", ggml_vec_silu_f32_ref },
    };
    for (const una & u : unas) {
        line(u.name, n, 8.0 * n, seconds_per_call([&] { u.f(n, z.data(), x.data()); }));
    }
    // The volatile sum uses each result, so the compiler cannot drop the calls as dead code.
    volatile double sink = 0;
    line("vec_sumsq_f64", n, 4.0 * n, seconds_per_call([&] { sink = sink + ggml_vec_sumsq_f64(n, x.data()); }));
    line("vec_sumsq_f64_ref", n, 4.0 * n, seconds_per_call([&] { sink = sink + ggml_vec_sumsq_f64_ref(n, x.data()); }));

    // whole kernels: 32 rows of 4096
    ggml_tensor * a = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n, 32);
    ggml_tensor * w = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, n);
    for (int64_t i = 0; i < ggml_nelements(a); i++) {
        ((float *) a->data)[i] = d(rng);
    }
    for (int i = 0; i < n; i++) {
        ((float *) w->data)[i] = d(rng);
    }
    // Builds an operation node by hand, without a graph, because the kernels below are called
    // directly. The result has the shape of a and its own data in ctx; parameters must be set
    // before the kernel runs.
    auto node = [&](ggml_op op, ggml_tensor * s0, ggml_tensor * s1) {
        ggml_tensor * t = ggml_dup_tensor(ctx, a);
        t->op = op;
        t->src[0] = s0;
        t->src[1] = s1;
        return t;
    };
    ggml_tensor * rms = node(GGML_OP_RMS_NORM, a, nullptr);
    set_op_params_f32(rms, 0, 1e-5f);
    ggml_tensor * mul = node(GGML_OP_MUL, a, w);
    ggml_tensor * silu = node(GGML_OP_UNARY, a, nullptr);
    set_op_params_i32(silu, 0, GGML_UNARY_OP_SILU);

    // Thread 0 of 1 with no work buffer, so one call covers all 32 rows.
    ggml_compute_params p = { GGML_TASK_TYPE_COMPUTE, 0, 1, 0, nullptr };
    // One float read and one written per element, 1 MiB in all; the broadcast row w is not counted
    // for mul.
    const double bytes = 8.0 * ggml_nelements(a);
    line("rms_norm 4096x32", n, bytes, seconds_per_call([&] { ggml_compute_rms_norm(&p, rms); }));
    line("mul (row broadcast) 4096x32", n, bytes, seconds_per_call([&] { ggml_compute_mul(&p, mul); }));
    line("silu 4096x32", n, bytes, seconds_per_call([&] { ggml_compute_unary(&p, silu); }));

    ggml_free(ctx);
    return 0;
}
