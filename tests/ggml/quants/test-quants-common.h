/*
 * Gathers the table and helpers that the quantizer tests build on. The table pairs each weight
 * type with its chunk quantizer and an error bound; a row flows from normal_row through
 * quantize_rows to dequantize, and relative_rmse compares the result with the source. The routines
 * behind a type are looked up through traits, so a test needs just the ggml_type. Output buffers
 * start from a nonzero fill, so that untouched bytes or values don't pass for zeros.
 */
#pragma once

// Shared fixtures of the quantization tests: the weight types with their
// routines, random rows, and error measures.

#include "test-util.h"

#include "ggml-quants.h"

#include <cmath>
#include <random>

namespace lantern_test {

// Called with source, destination, row count, values per row and importance weights; the return
// value is the number of bytes written, which quantize_rows checks.
typedef size_t (*chunk_quantizer_t)(const float *, void *, int64_t, int64_t, const float *);
typedef void (*dot_ref_t)(int, float *, const void *, const void *);

struct quant_type_case {
    ggml_type         type;
    const char *      name;
    chunk_quantizer_t chunk;
    double            rmse_max;  // relative RMSE bound on N(0,1) data, unweighted
    bool              plain_is_reference; // chunk without weights = the reference row quantizer
};

// Bounds sit a few percent above what the reference quantizers give.
inline const std::vector<quant_type_case> & weight_types() {
    using namespace GGML_NS;
    static const std::vector<quant_type_case> cases = {
        { GGML_TYPE_Q4_0, "q4_0", quantize_q4_0, 0.0880, true },
        { GGML_TYPE_Q4_1, "q4_1", quantize_q4_1, 0.0800, true },
        { GGML_TYPE_Q5_0, "q5_0", quantize_q5_0, 0.0440, true },
        { GGML_TYPE_Q5_1, "q5_1", quantize_q5_1, 0.0390, true },
        { GGML_TYPE_Q8_0, "q8_0", quantize_q8_0, 0.0056, true },
        { GGML_TYPE_Q2_K, "q2_K", quantize_q2_K, 0.3050, true },
        { GGML_TYPE_Q3_K, "q3_K", quantize_q3_K, 0.1550, true },
        { GGML_TYPE_Q4_K, "q4_K", quantize_q4_K, 0.0735, true },
        { GGML_TYPE_Q5_K, "q5_K", quantize_q5_K, 0.0370, true },
        { GGML_TYPE_Q6_K, "q6_K", quantize_q6_K, 0.0182, true },
        // the iq4_nl chunk searches 15 more scales than its row quantizer
        { GGML_TYPE_IQ4_NL, "iq4_nl", quantize_iq4_nl, 0.0800, false },
        { GGML_TYPE_IQ4_XS, "iq4_xs", quantize_iq4_xs, 0.0800, true },
    };
    return cases;
}

inline std::vector<float> normal_row(std::mt19937 & rng, size_t n, float sigma = 1.0f) {
    std::normal_distribution<float> nd(0.0f, sigma);
    std::vector<float> v(n);
    for (auto & x : v) x = nd(rng);
    return v;
}

inline double relative_rmse(const std::vector<float> & x, const std::vector<float> & y) {
    double e = 0.0, s = 0.0;
    for (size_t i = 0; i < x.size(); i++) {
        e += ((double) x[i] - y[i]) * ((double) x[i] - y[i]);
        s += (double) x[i] * x[i];
    }
    // The sums run over the length of x, so y must be at least as long, and an x of zeros divides
    // by zero. An x of {3, 4} read back as {3, 5} gives sqrt(1 / 25) = 0.2.
    return std::sqrt(e / s);
}

inline const ggml_type_traits_t traits(ggml_type t) {
    return ggml_internal_get_type_traits(t);
}

inline std::vector<uint8_t> quantize_rows(ggml_type t, const float * x, int64_t nrows, int64_t n_per_row,
                                          chunk_quantizer_t chunk, const float * imatrix) {
    std::vector<uint8_t> q(ggml_row_size(t, n_per_row) * nrows, 0xA5);
    const size_t written = chunk(x, q.data(), nrows, n_per_row, imatrix);
    EXPECT_EQ(written, q.size());
    return q;
}

inline std::vector<float> dequantize(ggml_type t, const std::vector<uint8_t> & q, int64_t n) {
    std::vector<float> y(n, -7.0f);
    traits(t).to_float(q.data(), y.data(), n);
    return y;
}

inline uint16_t half_bits(float f) {
    return ggml_fp32_to_fp16(f);
}

} // namespace lantern_test
