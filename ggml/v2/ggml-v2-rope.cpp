// Position kernels of the second generation: ROPE and its inverse
// ROPE_BACK, and the ALiBi bias. ROPE turns the first n_dims values of each
// row (normal layout: adjacent pairs) or of each head (NeoX layout: pairs
// n_dims/2 apart); pair k of position p turns by p * theta_ratio^k, the
// angle advanced by one single-precision multiplication per pair. Values
// from n_dims on pass through. A result that is not src0's own storage
// first takes src0's values, so skipped rows and untouched values are
// src0's, not whatever the pool held.

#include "ggml-v2-kernels.h"

#include <math.h>

#include <algorithm>

namespace ggml_v2 {

namespace {

// src0's values into dst, element by element, when dst has storage of its own.
void copy_when_not_in_place(const tensor * src0, tensor * dst) {
    if (dst->data == src0->data) {
        return;
    }
    for (int64_t i3 = 0; i3 < dst->ne[3]; i3++) {
        for (int64_t i2 = 0; i2 < dst->ne[2]; i2++) {
            for (int64_t i1 = 0; i1 < dst->ne[1]; i1++) {
                for (int64_t i0 = 0; i0 < dst->ne[0]; i0++) {
                    store_value(dst, (char *) element_at(dst, i0, i1, i2, i3), load_value(src0, element_at(src0, i0, i1, i2, i3)));
                }
            }
        }
    }
}

void rope_rows(const params_t * params, const tensor * src0, const tensor * src1, tensor * dst, bool backward) {
    const int32_t * p = (const int32_t *) src1->data;
    const int n_past = p[0], n_dims = p[1], mode = p[2];
    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2], ne3 = dst->ne[3];
    // what the constructors assert; a ROPE_BACK takes them from its ROPE node
    GGML_V2_ASSERT(n_dims <= ne0);
    GGML_V2_ASSERT(n_dims % 2 == 0);
    const int64_t nr = ne1 * ne2 * ne3, dr = (nr + params->nth - 1) / params->nth;
    const int64_t ir0 = dr * params->ith, ir1 = std::min(ir0 + dr, nr);
    const float theta_ratio = expf(-18.420681f / (float) n_dims);
    const bool skip_past = (mode & 1) != 0, neox = (mode & 2) != 0;
    const int64_t half = n_dims / 2;
    const size_t s0 = src0->nb[0], d0 = dst->nb[0];
    int64_t ir = 0;
    for (int64_t i3 = 0; i3 < ne3; i3++) {
        for (int64_t i2 = skip_past ? n_past : 0; i2 < ne2; i2++) {
            const int64_t pos = skip_past ? i2 : n_past + i2;
            for (int64_t i1 = 0; i1 < ne1; i1++) {
                if (ir++ < ir0) {
                    continue;
                }
                if (ir > ir1) {
                    break;
                }
                const char * src = element_at(src0, 0, i1, i2, i3);
                char * out = (char *) element_at(dst, 0, i1, i2, i3);
                float theta = (float) pos;
                for (int64_t k = 0; k < half; k++) {
                    const float sin_theta = sinf(theta), cos_theta = cosf(theta);
                    theta *= theta_ratio;
                    const int64_t a = neox ? k : 2 * k, b = neox ? k + half : 2 * k + 1;
                    const float x0 = load_value(src0, src + a * (int64_t) s0), x1 = load_value(src0, src + b * (int64_t) s0);
                    if (backward) {
                        store_value(dst, out + a * (int64_t) d0, x0 * cos_theta + x1 * sin_theta);
                        store_value(dst, out + b * (int64_t) d0, -x0 * sin_theta + x1 * cos_theta);
                    } else {
                        store_value(dst, out + a * (int64_t) d0, x0 * cos_theta - x1 * sin_theta);
                        store_value(dst, out + b * (int64_t) d0, x0 * sin_theta + x1 * cos_theta);
                    }
                }
            }
        }
    }
}

void require_f32_or_f16(const tensor * src0) {
    if (src0->type != GGML_V2_TYPE_F32 && src0->type != GGML_V2_TYPE_F16) {
        GGML_V2_ASSERT(false);
    }
}

} // namespace

void compute_forward_rope(const params_t * params, const tensor * src0, const tensor * src1, tensor * dst) {
    require_f32_or_f16(src0);
    GGML_V2_ASSERT(src1->type == GGML_V2_TYPE_I32);
    GGML_V2_ASSERT(ggml_v2_nelements(src1) == 3);
    if (params->type == GGML_V2_TASK_INIT && params->ith == 0) {
        copy_when_not_in_place(src0, dst);
    }
    if (params->type != GGML_V2_TASK_COMPUTE) {
        return;
    }
    const size_t nb00 = src0->nb[0], nb0 = dst->nb[0];
    if (src0->type == GGML_V2_TYPE_F32) {
        GGML_V2_ASSERT(nb00 == sizeof(float));
    } else {
        GGML_V2_ASSERT(nb0 == sizeof(ggml_v2_fp16_t));
    }
    rope_rows(params, src0, src1, dst, false);
}

void compute_forward_rope_back(const params_t * params, const tensor * src0, const tensor * src1, tensor * dst) {
    require_f32_or_f16(src0);
    if (params->type == GGML_V2_TASK_INIT && params->ith == 0) {
        copy_when_not_in_place(src0, dst);
    }
    if (params->type != GGML_V2_TASK_COMPUTE) {
        return;
    }
    rope_rows(params, src0, src1, dst, true);
}

// Head k's slope: 2^(-8 (k + 1) / N) below N, the largest power of two not
// above n_head, and 2^(-4 (2 (k - N) + 1) / N) from N on; column i of every
// row of head k gains i * slope.
void compute_forward_alibi(const params_t * params, const tensor * src0, const tensor * src1, tensor * dst) {
    require_f32_or_f16(src0);
    if (params->type != GGML_V2_TASK_COMPUTE) {
        return;
    }
    const int n_head = ((const int32_t *) src1->data)[1];
    GGML_V2_ASSERT(n_head > 0);
    const int64_t ne0 = src0->ne[0], ne1 = src0->ne[1], nk = nrows(src0) / ne1;
    const int n_pow2 = 1 << (int) floor(log2((double) n_head));
    for (int64_t k = 0; k < nk; k++) {
        const float slope = k < n_pow2 ? exp2f(-8.0f * (float) (k + 1) / (float) n_pow2)
                                       : exp2f(-4.0f * (float) (2 * (k - n_pow2) + 1) / (float) n_pow2);
        for (int64_t j = 0; j < ne1; j++) {
            for (int64_t i = 0; i < ne0; i++) {
                const int64_t off = i * (int64_t) src0->nb[0] + j * (int64_t) src0->nb[1] + k * (int64_t) src0->nb[2];
                store_value(dst, (char *) dst->data + off, load_value(src0, (const char *) src0->data + off) + (float) i * slope);
            }
        }
    }
}

} // namespace ggml_v2
