// The non-linear 4-bit formats iq4_nl (32-value blocks, one half scale) and
// iq4_xs (256-value super-blocks, eight 6-bit sub-block scales under one half
// super-scale): the codebook, the scale search, quantizers and decoders.
//
// Both fit each 32 values by the scale whose codebook rounding gives the
// smallest weighted squared error: a first fit from the extreme value, then
// 2 * ntry + 1 tries of scales (t - 127) / max. The comparisons are strict,
// so on equal error the earlier scale stays.

#include "ggml-quants.h"

#include <math.h>

namespace GGML_NS {

const int8_t kvalues_iq4nl[16] = {
    -127, -104, -83, -65, -49, -35, -22, -10, 1, 13, 25, 38, 53, 69, 89, 113,
};

// Tries on each side of the first fit in the matrix quantizers.
static const int IQ4_NTRY = 7;

int iq4_codebook_index(float v) {
    if (v <= kvalues_iq4nl[0]) {
        return 0;
    }
    if (v >= kvalues_iq4nl[15]) {
        return 15;
    }
    int lo = 0;
    int hi = 15;
    while (hi - lo > 1) {
        const int mid = (lo + hi) / 2;
        if (v < kvalues_iq4nl[mid]) {
            hi = mid;
        } else {
            lo = mid;
        }
    }
    return v - kvalues_iq4nl[hi - 1] < kvalues_iq4nl[hi] - v ? hi - 1 : hi;
}

// Weighted sums of the codebook rounding of id * x: sum w q x, sum w q q.
static void iq4_sums(const float * x, const float * weight, float id, float * sumqx, float * sumq2, uint8_t * L) {
    float sqx = 0.0f;
    float sq2 = 0.0f;
    for (int j = 0; j < 32; j++) {
        const int   l  = iq4_codebook_index(id * x[j]);
        const float q  = kvalues_iq4nl[l];
        const float wq = weight[j] * q;
        sqx += wq * x[j];
        sq2 += wq * q;
        if (L) {
            L[j] = (uint8_t) l;
        }
    }
    *sumqx = sqx;
    *sumq2 = sq2;
}

// The scale of 32 values: the first fit (from +max / 127 with tries, from
// -max / 127 without) and, when ntry >= 0, the tries. L receives the indices
// of the first fit. Not finite when the weights give no fit (sum w q q = 0).
static float iq4_search_scale(const float * x, const float * weight, int ntry, uint8_t * L) {
    float amax = 0.0f;
    float max  = 0.0f;
    for (int j = 0; j < 32; j++) {
        if (fabsf(x[j]) > amax) {
            amax = fabsf(x[j]);
            max  = x[j];
        }
    }
    if (amax == 0.0f) {
        memset(L, 8, 32); // the index of 0
        return 0.0f;
    }
    float sumqx, sumq2;
    const float d0 = ntry > 0 ? max / 127 : -max / 127;
    iq4_sums(x, weight, 1.0f / d0, &sumqx, &sumq2, L);
    float d    = sumqx / sumq2;
    float best = d * sumqx;
    for (int t = -ntry; t <= ntry; t++) {
        const float id = (float) (t + kvalues_iq4nl[0]) / max;
        iq4_sums(x, weight, id, &sumqx, &sumq2, nullptr);
        if (sumq2 > 0 && sumqx * sumqx > best * sumq2) {
            d    = sumqx / sumq2;
            best = d * sumqx;
        }
    }
    return d;
}

// Per-value weights of a 32-value run: qw * sqrt(sigma2 + x^2) with usable
// importance weights, else x^2. False when qw was given but is unusable.
static bool iq4_weights(const float * x, const float * qw, float sigma2, float * weight) {
    if (qw) {
        if (!weights_usable(qw, 32)) {
            return false;
        }
        for (int j = 0; j < 32; j++) {
            weight[j] = qw[j] * sqrtf(sigma2 + x[j] * x[j]);
        }
    } else {
        for (int j = 0; j < 32; j++) {
            weight[j] = x[j] * x[j];
        }
    }
    return true;
}

// The scale of 32 finite values: weighted when the weights allow a fit, else
// unweighted, else (squares that underflow) the scale 0 of a zero run, whose
// indices L are then all 8.
static float iq4_fit(const float * x, const float * qw, float sigma2, int ntry, uint8_t * L) {
    float weight[32];
    if (qw && iq4_weights(x, qw, sigma2, weight)) {
        const float d = iq4_search_scale(x, weight, ntry, L);
        if (isfinite(d)) {
            return d;
        }
    }
    iq4_weights(x, nullptr, 0.0f, weight);
    const float d = iq4_search_scale(x, weight, ntry, L);
    if (isfinite(d)) {
        return d;
    }
    memset(L, 8, 32);
    return 0.0f;
}

static inline float sigma2_of(const float * x, int n) {
    float sum_x2 = 0.0f;
    for (int j = 0; j < n; j++) {
        sum_x2 += x[j] * x[j];
    }
    return 2 * sum_x2 / n;
}

// One iq4_nl block. With ntry > 0 the indices follow the chosen scale; the
// row quantizer (ntry < 0) keeps those of its first fit.
static void quantize_block_iq4_nl(const float * x, block_iq4_nl * y, const float * qw, int ntry) {
    if (!all_finite(x, QK4_NL)) {
        x = zero_block_values;
    }
    uint8_t L[QK4_NL];
    const float d = iq4_fit(x, qw, qw ? sigma2_of(x, QK4_NL) : 0.0f, ntry, L);
    y->d = GGML_FP32_TO_FP16(d);
    if (ntry > 0) {
        const float id = d ? 1.0f / d : 0.0f;
        for (int j = 0; j < QK4_NL; j++) {
            L[j] = (uint8_t) iq4_codebook_index(id * x[j]);
        }
    }
    pack_nibbles(L, y->qs);
}

// One iq4_xs super-block: a scale per sub-block, then the scale indices
// relative to the largest, and the values against their decoded scales.
static void quantize_block_iq4_xs(const float * x, block_iq4_xs * y, const float * qw) {
    if (!all_finite(x, QK_K)) {
        x = zero_block_values;
    }
    const float sigma2 = qw ? sigma2_of(x, QK_K) : 0.0f;
    float   scales[QK_K / 32];
    uint8_t L[QK_K];
    float amax_scale = 0.0f;
    float max_scale  = 0.0f;
    for (int ib = 0; ib < QK_K / 32; ib++) {
        scales[ib] = iq4_fit(x + 32 * ib, qw ? qw + 32 * ib : nullptr, sigma2, IQ4_NTRY, L + 32 * ib);
        if (fabsf(scales[ib]) > amax_scale) {
            amax_scale = fabsf(scales[ib]);
            max_scale  = scales[ib];
        }
    }
    const float d  = -max_scale / 32;
    const float id = d ? 1.0f / d : 0.0f;
    y->d        = GGML_FP32_TO_FP16(d);
    y->scales_h = 0;
    memset(y->scales_l, 0, sizeof(y->scales_l));
    for (int ib = 0; ib < QK_K / 32; ib++) {
        const int   l   = clampi(nearest_even(id * scales[ib]), -32, 31);
        const float dl  = d * l;
        const float idl = dl ? 1.0f / dl : 0.0f;
        for (int j = 0; j < 32; j++) {
            L[32 * ib + j] = (uint8_t) iq4_codebook_index(idl * x[32 * ib + j]);
        }
        const int ls = l + 32;
        y->scales_l[ib / 2] |= (uint8_t) ((ls & 15) << (4 * (ib % 2)));
        y->scales_h |= (uint16_t) ((ls >> 4) << (2 * ib));
        pack_nibbles(L + 32 * ib, y->qs + 16 * ib);
    }
}

void quantize_row_iq4_nl_reference(const float * x, void * vy, int64_t k) {
    GGML_ASSERT(k%QK4_NL == 0);
    block_iq4_nl * y = (block_iq4_nl *) vy;
    for (int64_t i = 0; i < k / QK4_NL; i++) {
        quantize_block_iq4_nl(x + i * QK4_NL, y + i, nullptr, -1);
    }
}

void quantize_row_iq4_nl(const float * x, void * y, int64_t k) {
    quantize_row_iq4_nl_reference(x, y, k);
}

// Rows of whole blocks lie back to back, so a chunk is one run of blocks;
// block i of a row takes the importance weights of its columns.
template <typename block, int QK, typename F>
static size_t quantize_block_run(const float * src, void * dst, int64_t nrows, int64_t n_per_row,
                                 const float * imatrix, F quantize_block) {
    block * y = (block *) dst;
    const int64_t nb = n_per_row / QK;
    for (int64_t i = 0; i < nrows * nb; i++) {
        quantize_block(src + i * QK, y + i, imatrix ? imatrix + (i % nb) * QK : nullptr);
    }
    return (size_t) (nrows * nb) * sizeof(block);
}

size_t quantize_iq4_nl(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * imatrix) {
    GGML_ASSERT(n_per_row%QK4_NL == 0);
    return quantize_block_run<block_iq4_nl, QK4_NL>(src, dst, nrows, n_per_row, imatrix,
        [](const float * x, block_iq4_nl * y, const float * qw) { quantize_block_iq4_nl(x, y, qw, IQ4_NTRY); });
}

size_t quantize_iq4_xs(const float * src, void * dst, int64_t nrows, int64_t n_per_row, const float * imatrix) {
    GGML_ASSERT(n_per_row%QK_K == 0);
    return quantize_block_run<block_iq4_xs, QK_K>(src, dst, nrows, n_per_row, imatrix, quantize_block_iq4_xs);
}

void quantize_row_iq4_xs_reference(const float * x, void * y, int64_t k) {
    quantize_iq4_xs(x, y, 1, k, nullptr);
}

void quantize_row_iq4_xs(const float * x, void * y, int64_t k) {
    quantize_row_iq4_xs_reference(x, y, k);
}

void dequantize_row_iq4_nl(const void * vx, float * y, int64_t k) {
    const block_iq4_nl * x = (const block_iq4_nl *) vx;
    for (int64_t i = 0; i < k / QK4_NL; i++) {
        const float d = GGML_FP16_TO_FP32(x[i].d);
        for (int j = 0; j < QK4_NL / 2; j++) {
            y[j]              = (float) kvalues_iq4nl[x[i].qs[j] & 15] * d;
            y[j + QK4_NL / 2] = (float) kvalues_iq4nl[x[i].qs[j] >> 4] * d;
        }
        y += QK4_NL;
    }
}

void dequantize_row_iq4_xs(const void * vx, float * y, int64_t k) {
    const block_iq4_xs * x = (const block_iq4_xs *) vx;
    for (int64_t i = 0; i < k / QK_K; i++) {
        const float d = GGML_FP16_TO_FP32(x[i].d);
        for (int ib = 0; ib < QK_K / 32; ib++) {
            const float dl = d * (float) (iq4_xs_scale(x[i], ib) - 32);
            const uint8_t * q = x[i].qs + 16 * ib;
            for (int j = 0; j < 16; j++) {
                y[j]      = (float) kvalues_iq4nl[q[j] & 15] * dl;
                y[j + 16] = (float) kvalues_iq4nl[q[j] >> 4] * dl;
            }
            y += 32;
        }
    }
}

} // namespace GGML_NS
