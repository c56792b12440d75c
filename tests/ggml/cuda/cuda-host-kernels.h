#pragma once

// What the kernel tests of the matrix products share: device copies of host
// bytes, CPU-quantized weights with their CPU dequantization, and q8_1
// columns whose values the reference can take exactly.

#include "ggml-quants.h"
#include "ggml.h"

#include "cuda-fake-runtime.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace cuda_host {

// A device copy of host bytes, freed at scope end.
struct device_bytes {
    void * ptr = nullptr;
    explicit device_bytes(size_t n, const void * src = nullptr) {
        EXPECT_EQ(cudaMalloc(&ptr, n), cudaSuccess);
        if (src) {
            EXPECT_EQ(cudaMemcpy(ptr, src, n, cudaMemcpyHostToDevice), cudaSuccess);
        }
    }
    ~device_bytes() { cudaFree(ptr); }
    device_bytes(const device_bytes &) = delete;
    device_bytes & operator=(const device_bytes &) = delete;
    template <typename T> std::vector<T> get(size_t n) const {
        std::vector<T> out(n);
        EXPECT_EQ(cudaMemcpy(out.data(), ptr, n * sizeof(T), cudaMemcpyDeviceToHost), cudaSuccess);
        return out;
    }
};

// Random weights of `rows` rows quantized by the CPU, and their CPU
// dequantization.
struct weights {
    std::vector<uint8_t> q;
    std::vector<float> f;
};

inline weights make_weights(ggml_type type, int64_t ncols, int64_t rows, uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> n(0.0f, 1.0f);
    std::vector<float> src(ncols * rows);
    for (float & v : src) {
        v = n(rng);
    }
    weights w;
    w.q.resize(ggml_row_size(type, ncols) * rows);
    ggml_quantize_chunk(type, src.data(), w.q.data(), 0, rows, ncols, nullptr);
    w.f.resize(src.size());
    ggml_internal_get_type_traits(type).to_float(w.q.data(), w.f.data(), ncols * rows);
    return w;
}

// q8_1 columns of `padded` values whose scales are powers of two and whose
// quants lie in -63 .. 63, so that d times the quant sum is exact in half;
// the blocks past `ncols` hold large values that no product may read.
struct activations {
    std::vector<ggml_cur::block_q8_1> q;
    std::vector<double> f; // the first ncols values of each column
};

inline activations make_activations(int64_t ncols, int64_t padded, int columns, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> quant(-63, 63);
    std::uniform_int_distribution<int> exponent(-9, -4);
    activations a;
    a.q.resize(columns * padded / QK8_1);
    a.f.resize(columns * ncols);
    for (int j = 0; j < columns; ++j) {
        for (int64_t b = 0; b < padded / QK8_1; ++b) {
            ggml_cur::block_q8_1 & blk = a.q[j * padded / QK8_1 + b];
            const bool inside = b * QK8_1 < ncols;
            const float d = inside ? std::ldexp(1.0f, exponent(rng)) : 1000.0f;
            int sum = 0;
            for (int i = 0; i < QK8_1; ++i) {
                blk.qs[i] = (int8_t) (inside ? quant(rng) : 127);
                sum += blk.qs[i];
                if (inside) {
                    a.f[j * ncols + b * QK8_1 + i] = (double) d * blk.qs[i];
                }
            }
            blk.d = ggml_fp32_to_fp16(d);
            blk.s = ggml_fp32_to_fp16(d * sum);
        }
    }
    return a;
}

const uint32_t sentinel_bits = 0x7fc0dead; // a NaN no product yields

} // namespace cuda_host
