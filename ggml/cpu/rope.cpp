// Rotary position embedding: ROPE and its inverse ROPE_BACK in the normal,
// neox and glm layouts, with the YaRN correction and xPos scaling.

#include "compute.h"

#include <math.h>

namespace GGML_NS {

namespace {

float rope_yarn_ramp(float low, float high, int i0) {
    const float y = ((float) (i0 / 2) - low) / fmaxf(0.001f, high - low);
    return 1.0f - fminf(1.0f, fmaxf(0.0f, y));
}

// YaRN: mixes the interpolated angle freq_scale*theta_extrap with the
// extrapolated one by the ramp over the corrected dimension range, and
// scales the magnitude.
void rope_yarn(float theta_extrap, float freq_scale, const float corr_dims[2], int64_t i0,
               float ext_factor, float mscale, float sin_sign, float * cos_theta, float * sin_theta) {
    const float theta_interp = freq_scale * theta_extrap;
    float theta = theta_interp;
    if (ext_factor != 0.0f) {
        const float ramp_mix = rope_yarn_ramp(corr_dims[0], corr_dims[1], (int) i0) * ext_factor;
        theta = theta_interp * (1 - ramp_mix) + theta_extrap * ramp_mix;
        mscale *= 1.0f + 0.1f * logf(1.0f / freq_scale);
    }
    float s, c;
    sincosf(theta, &s, &c);
    *cos_theta = c * mscale;
    *sin_theta = s * mscale * sin_sign;
}

template <typename T> float load(const T * p);
template <> float load<float>(const float * p) { return *p; }
template <> float load<ggml_fp16_t>(const ggml_fp16_t * p) { return GGML_FP16_TO_FP32(*p); }

template <typename T> void store(T * p, float v);
template <> void store<float>(float * p, float v) { *p = v; }
template <> void store<ggml_fp16_t>(ggml_fp16_t * p, float v) { *p = GGML_FP32_TO_FP16(v); }

// What every row of one node shares: the frequency step, YaRN's corrected
// dimension range, the direction and how many leading values the normal
// layout rotates.
struct rope_steps {
    rope_words rp;
    float      theta_scale;
    float      corr_dims[2];
    float      sin_sign;
    int64_t    n_rot;
};

// The node's layout checks: every layout must stay inside the row.
template <typename T>
void rope_check(const struct ggml_tensor * dst, const rope_words & rp) {
    const struct ggml_tensor * src0 = dst->src[0];
    const struct ggml_tensor * src1 = dst->src[1];
    const bool is_f32 = sizeof(T) == sizeof(float);
    const int64_t ne0 = dst->ne[0];
    const int64_t ne2 = dst->ne[2];

    if (is_f32) {
        GGML_ASSERT(src0->nb[0] == sizeof(float));
    } else {
        GGML_ASSERT(dst->nb[0] == sizeof(ggml_fp16_t));
    }
    GGML_ASSERT(rp.n_dims <= ne0);
    GGML_ASSERT(rp.n_dims % 2 == 0);
    // the positions are read as one int32 per token
    GGML_ASSERT(src1->type == GGML_TYPE_I32 && src1->ne[0] >= ne2);

    const bool is_neox = (rp.mode & 2) != 0;
    const bool is_glm  = (rp.mode & 4) != 0;

    // pairs (i0, i0 + 1) up to ne0 in the normal layout, elements up to
    // i0 + 3*n_dims/2 in the glm layout
    if (is_glm) {
        GGML_ASSERT(rp.n_dims <= ne0 / 2);
    } else if (!is_neox && GGML_GEN_ROPE_NORMAL_WHOLE_ROW) {
        GGML_ASSERT(ne0 % 2 == 0);
    }
    // the source elements are read at the result's positions
    GGML_ASSERT(is_f32 ? dst->nb[0] == sizeof(float) : src0->nb[0] == sizeof(ggml_fp16_t));
}

// The normal layout's angles of one position, as (cos, sin) pairs.
void rope_fill_cache(const rope_steps & st, int32_t p, float * cache) {
    float theta_extrap = (float) p;
    for (int64_t i0 = 0; i0 < st.n_rot; i0 += 2) {
        rope_yarn(theta_extrap, st.rp.freq_scale, st.corr_dims, i0, st.rp.ext_factor, st.rp.attn_factor,
                  st.sin_sign, &cache[i0 + 0], &cache[i0 + 1]);
        theta_extrap *= st.theta_scale;
    }
}

// The glm layout: the position angle rotates the first n_dims values, the
// block angle (positions past n_ctx - 2) the next n_dims.
template <typename T>
void rope_row_glm(const rope_steps & st, int32_t p, int64_t ne0, const T * x, T * y) {
    const rope_words & rp = st.rp;
    const int c = rp.n_ctx - 2;
    float theta = (float) (p < c ? p : c);
    float block = (float) (p - c > 0 ? p - c : 0);
    const int64_t half = rp.n_dims / 2;
    for (int64_t i0 = 0; i0 < ne0 / 4; i0++) {
        const float ct = cosf(theta), stn = sinf(theta) * st.sin_sign;
        const float cb = cosf(block), sb = sinf(block) * st.sin_sign;
        theta *= st.theta_scale;
        block *= st.theta_scale;

        const float x0 = load(x + i0);
        const float x1 = load(x + i0 + half);
        const float x2 = load(x + i0 + rp.n_dims);
        const float x3 = load(x + i0 + 3 * half);

        store(y + i0,                x0 * ct - x1 * stn);
        store(y + i0 + half,         x0 * stn + x1 * ct);
        store(y + i0 + rp.n_dims,    x2 * cb - x3 * sb);
        store(y + i0 + 3 * half,     x2 * sb + x3 * cb);
    }
}

// The neox layout: pairs (i, i + n_dims/2) of the first n_dims values, the
// rest copied. The angles are the normal layout's: position times
// theta_scale^k, interpolated once by freq_scale, with the YaRN ramp taken
// at the pair's own dimension.
template <typename T>
void rope_row_neox(const rope_steps & st, int32_t p, int64_t ne0, const T * x, T * y) {
    const rope_words & rp = st.rp;
    float theta_extrap = (float) p;
    const int64_t half = rp.n_dims / 2;
    for (int64_t ic = 0; ic < ne0; ic += 2) {
        if (ic < rp.n_dims) {
            float cos_theta, sin_theta;
            rope_yarn(theta_extrap, rp.freq_scale, st.corr_dims, ic, rp.ext_factor, rp.attn_factor, st.sin_sign,
                      &cos_theta, &sin_theta);
            theta_extrap *= st.theta_scale;

            const int64_t i0 = ic / 2;
            const float x0 = load(x + i0);
            const float x1 = load(x + i0 + half);
            store(y + i0,        x0 * cos_theta - x1 * sin_theta);
            store(y + i0 + half, x0 * sin_theta + x1 * cos_theta);
        } else {
            for (int64_t k = ic; k < ic + 2 && k < ne0; k++) {
                store(y + k, load(x + k));
            }
        }
    }
}

// The normal layout: adjacent pairs of the first n_rot values from the
// plane's angle cache, with xPos scaling for F32 rows; the rest copied.
template <typename T>
void rope_row_normal(const rope_steps & st, int32_t p, int64_t ne0, const float * cache, const T * x, T * y) {
    const bool is_f32 = sizeof(T) == sizeof(float);
    for (int64_t i0 = st.n_rot; i0 < ne0; i0++) {
        store(y + i0, load(x + i0));
    }
    for (int64_t i0 = 0; i0 < st.n_rot; i0 += 2) {
        const float c = cache[i0 + 0];
        const float s = cache[i0 + 1];

        float z = 1.0f;
        if (is_f32 && st.rp.xpos_base != 0.0f) {
            z = powf((i0 + 0.4f * ne0) / (1.4f * ne0), p / st.rp.xpos_base);
            if (st.rp.xpos_down) {
                z = 1.0f / z;
            }
        }

        const float x0 = load(x + i0);
        const float x1 = load(x + i0 + 1);
        store(y + i0,     (x0 * c - x1 * s) * z);
        store(y + i0 + 1, (x0 * s + x1 * c) * z);
    }
}

template <typename T>
void rope_rows(const struct ggml_compute_params * params, struct ggml_tensor * dst, bool forward) {
    const struct ggml_tensor * src0 = dst->src[0];
    const struct ggml_tensor * src1 = dst->src[1];

    rope_steps st;
    st.rp = rope_get_words(dst);
    rope_check<T>(dst, st.rp);

    if (params->type != GGML_TASK_TYPE_COMPUTE) {
        return;
    }

    const int64_t ne0 = dst->ne[0];
    const int64_t ne1 = dst->ne[1];
    const int64_t ne2 = dst->ne[2];
    const int64_t ne3 = dst->ne[3];

    const bool is_neox = (st.rp.mode & 2) != 0;
    const bool is_glm  = (st.rp.mode & 4) != 0;

    const int64_t nr = ggml_nrows(dst);
    int64_t ir0, ir1;
    kernel_block_split(nr, params->ith, params->nth, &ir0, &ir1);

    st.theta_scale = powf(st.rp.freq_base, -2.0f / st.rp.n_dims);
    ggml_rope_yarn_corr_dims(st.rp.n_dims, st.rp.n_orig_ctx, st.rp.freq_base, st.rp.beta_fast, st.rp.beta_slow,
                             st.corr_dims);
    st.sin_sign = forward ? 1.0f : -1.0f;

    // the pairs the normal layout rotates, and its angle cache
#if GGML_GEN_ROPE_NORMAL_WHOLE_ROW
    st.n_rot = ne0;
#else
    st.n_rot = st.rp.n_dims;
#endif
    float * cache = !is_neox && !is_glm ? kernel_scratch_row(params, ne0) : NULL;

    const int32_t * pos = (const int32_t *) src1->data;

    // r0: the plane's first row in the node's row order
    int64_t r0 = 0;
    for (int64_t i3 = 0; i3 < ne3; i3++) {
        for (int64_t i2 = 0; i2 < ne2; i2++, r0 += ne1) {
            // a plane none of whose rows are this thread's costs nothing,
            // not even its angle cache (a prompt has a plane per token)
            if (r0 + ne1 <= ir0 || r0 >= ir1) {
                continue;
            }
            const int32_t p = pos[i2];
            if (cache != NULL) {
                rope_fill_cache(st, p, cache);
            }

            const int64_t i1_end = ir1 - r0 < ne1 ? ir1 - r0 : ne1;
            for (int64_t i1 = ir0 > r0 ? ir0 - r0 : 0; i1 < i1_end; i1++) {
                const T * x = (const T *) ((const char *) src0->data + i3 * src0->nb[3] + i2 * src0->nb[2] +
                                           i1 * src0->nb[1]);
                T * y = (T *) ((char *) dst->data + i3 * dst->nb[3] + i2 * dst->nb[2] + i1 * dst->nb[1]);

                if (is_glm) {
                    rope_row_glm(st, p, ne0, x, y);
                } else if (is_neox) {
                    rope_row_neox(st, p, ne0, x, y);
                } else {
                    rope_row_normal(st, p, ne0, cache, x, y);
                }
            }
        }
    }
}

} // namespace

static void rope(const struct ggml_compute_params * params, struct ggml_tensor * dst, bool forward) {
    switch (dst->src[0]->type) {
        case GGML_TYPE_F16:
            rope_rows<ggml_fp16_t>(params, dst, forward);
            break;
        case GGML_TYPE_F32:
            rope_rows<float>(params, dst, forward);
            break;
        default:
            GGML_ASSERT(false);
    }
}

void ggml_compute_rope(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    rope(params, dst, true);
}

void ggml_compute_rope_back(const struct ggml_compute_params * params, struct ggml_tensor * dst) {
    rope(params, dst, false);
}

} // namespace GGML_NS
