#pragma once

// What the tests of the second generation's matrix product share (the CPU
// kernels here, the GPU twins in tests/ggml/cuda/v2): weights of every type
// made by the active layout's quantizer with the floats they really hold,
// the graph computation of one product, and numpy's product of those floats
// (v2_matmul_oracle.py beside this header).

#include "test-oracle.h"
#include "test-util.h"

#include "ggml-v2.h"
#include "ggml-v2-quants.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#ifndef LANTERN_V2_TESTS_DIR
#error "LANTERN_V2_TESTS_DIR names the folder of v2_matmul_oracle.py"
#endif

namespace lantern_test {

struct oracle_t {
    std::vector<float> dst, mag;
};

// numpy's product of weights {K, M, B} (as floats) with activations {K, N, B}.
inline oracle_t numpy_product(const std::vector<float> & w, const std::vector<float> & x, int M, int N, int K,
                              int B) {
    const char * path = LANTERN_V2_TESTS_DIR "/v2_matmul_oracle.py";
    std::ifstream f(path);
    EXPECT_TRUE(f.good()) << "missing oracle: " << path;
    const std::string script((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::vector<uint8_t> input(16);
    const int32_t dims[4] = { M, N, K, B };
    memcpy(input.data(), dims, 16);
    input.insert(input.end(), (const uint8_t *) w.data(), (const uint8_t *) (w.data() + w.size()));
    input.insert(input.end(), (const uint8_t *) x.data(), (const uint8_t *) (x.data() + x.size()));
    const std::vector<float> out = run_python_as<float>(script, input.data(), input.size());
    oracle_t o;
    const size_t n = (size_t) B * N * M;
    if (out.size() == 2 * n) {
        o.dst.assign(out.begin(), out.begin() + n);
        o.mag.assign(out.begin() + n, out.end());
    }
    return o;
}

inline std::vector<float> compute(ggml_v2_context * ctx, ggml_v2_tensor * out, int n_threads) {
    ggml_v2_cgraph gf = ggml_v2_build_forward(out);
    gf.n_threads = n_threads;
    ggml_v2_graph_compute(ctx, &gf);
    const float * d = (const float *) out->data;
    return std::vector<float>(d, d + ggml_v2_nelements(out));
}

// A weight tensor of `type` made from `values` with the active record's
// quantizer (halves for F16), and the floats it really holds.
inline ggml_v2_tensor * v2_weight(ggml_v2_context * ctx, ggml_v2_type type, int K, int M, int B,
                                  const std::vector<float> & values, std::vector<float> & held) {
    ggml_v2_tensor * w = ggml_v2_new_tensor_3d(ctx, type, K, M, B);
    held.resize(values.size());
    if (type == GGML_V2_TYPE_F32) {
        memcpy(w->data, values.data(), values.size() * sizeof(float));
        held = values;
    } else if (type == GGML_V2_TYPE_F16) {
        ggml_v2_fp32_to_fp16_row(values.data(), (ggml_v2_fp16_t *) w->data, values.size());
        ggml_v2_fp16_to_fp32_row((const ggml_v2_fp16_t *) w->data, held.data(), values.size());
    } else {
        const ggml_v2_quantize_fns_t fns = ggml_v2::active_quantize_fns(type);
        fns.quantize_row(values.data(), w->data, (int) values.size());
        fns.dequantize_row(w->data, held.data(), (int) values.size());
    }
    return w;
}

} // namespace lantern_test
