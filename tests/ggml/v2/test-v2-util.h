#pragma once

// Helpers of the v2 tests: a context that frees itself, and running a check
// in a fresh process (for what the first ggml_v2_init of a process does).

#include "test-util.h"

#include "ggml-v2.h"
#include "ggml-v2-impl.h"

#include <random>
#include <vector>

namespace lantern_test {

struct v2_context {
    ggml_v2_context * ctx;
    explicit v2_context(size_t mem_size, bool no_alloc = false, void * buffer = nullptr) {
        ggml_v2_init_params params = { mem_size, buffer, no_alloc };
        ctx = ggml_v2_init(params);
    }
    ~v2_context() { ggml_v2_free(ctx); }
    v2_context(const v2_context &) = delete;
    v2_context & operator=(const v2_context &) = delete;
    operator ggml_v2_context *() const { return ctx; }
};

// n values drawn uniformly from [lo, hi).
inline std::vector<float> random_values(size_t n, uint32_t seed, float lo = -3.0f, float hi = 3.0f) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(lo, hi);
    std::vector<float> v(n);
    for (float & x : v) {
        x = dist(rng);
    }
    return v;
}

inline void v2_ensure_initialized() {
    ggml_v2_init_params params = { 16, nullptr, false };
    ggml_v2_free(ggml_v2_init(params));
}

// A 1-D .. 4-D F32 tensor holding `values` (as many as it has elements).
inline ggml_v2_tensor * v2_f32(ggml_v2_context * ctx, std::initializer_list<int64_t> ne,
                               const std::vector<float> & values) {
    std::vector<int64_t> shape(ne);
    ggml_v2_tensor * t = ggml_v2_new_tensor(ctx, GGML_V2_TYPE_F32, (int) shape.size(), shape.data());
    memcpy(t->data, values.data(), values.size() * sizeof(float));
    return t;
}

} // namespace lantern_test
