#pragma once

// Helpers of the v1 tests: a context that frees itself and F32 tensors
// filled from a list.

#include "test-util.h"

#include "ggml-v1.h"

#include <string.h>

#include <random>
#include <vector>

namespace lantern_test {

struct v1_context {
    ggml_v1_context * ctx;
    explicit v1_context(size_t mem_size, void * buffer = nullptr) {
        ggml_v1_init_params params = { mem_size, buffer };
        ctx = ggml_v1_init(params);
    }
    ~v1_context() { ggml_v1_free(ctx); }
    v1_context(const v1_context &) = delete;
    v1_context & operator=(const v1_context &) = delete;
    operator ggml_v1_context *() const { return ctx; }
};

// A 1-D .. 4-D F32 tensor holding `values` (as many as it has elements).
inline ggml_v1_tensor * v1_f32(ggml_v1_context * ctx, std::initializer_list<int32_t> ne,
                               const std::vector<float> & values) {
    std::vector<int32_t> shape(ne);
    ggml_v1_tensor * t = ggml_v1_new_tensor(ctx, GGML_V1_TYPE_F32, (int) shape.size(), shape.data());
    memcpy(t->data, values.data(), values.size() * sizeof(float));
    return t;
}

// n values drawn uniformly from [lo, hi).
inline std::vector<float> v1_random(size_t n, uint32_t seed, float lo = -3.0f, float hi = 3.0f) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(lo, hi);
    std::vector<float> v(n);
    for (float & x : v) {
        x = dist(rng);
    }
    return v;
}

} // namespace lantern_test
