// The first generation's 4-bit rows as its model files store them: a row
// of n values holds the n / 32 block scales (Q4_1: first the minima, then
// the scales) ahead of the packed values, 16 bytes per block, value 2j in
// the low and 2j + 1 in the high nibble of byte j.

#include "ggml-v1-kernels.h"

#include <math.h>

namespace ggml_v1 {

// Converts rows between floats and the two 4-bit formats, and computes scalar dots and
// multiply-adds on packed rows without unpacking them to a buffer. Each row function derives where
// the packed bytes start from n, so n must be the length the row was packed with; values past the
// last full block of 32 are ignored. Q4_0 codes are centred on 8 and scale around zero, while Q4_1
// codes count up from the block's minimum. The _ref dots must add in the same order as their
// vector twins to give equal bits.
void dequantize_row_q4_0(const void * x, float * y, int n) {
    const int      nb = n / 32;
    const float *  d  = (const float *) x;
    const uint8_t * q = (const uint8_t *) (d + nb);
    for (int b = 0; b < nb; ++b) {
        for (int j = 0; j < 16; ++j) {
            const uint8_t v = q[16 * b + j];
            y[32 * b + 2 * j]     = (float) ((v & 0x0F) - 8) * d[b];
            y[32 * b + 2 * j + 1] = (float) ((v >> 4) - 8) * d[b];
        }
    }
}

// Each value is code * scale + minimum with a single rounding, as the fused multiply-add in the
// AVX2 dot does it. With minimum -1 and scale 0.2, code 5 gives 0.
void dequantize_row_q4_1(const void * x, float * y, int n) {
    const int      nb = n / 32;
    const float *  m  = (const float *) x;
    const float *  d  = m + nb;
    const uint8_t * q = (const uint8_t *) (d + nb);
    for (int b = 0; b < nb; ++b) {
        for (int j = 0; j < 16; ++j) {
            const uint8_t v = q[16 * b + j];
            y[32 * b + 2 * j]     = fmaf((float) (v & 0x0F), d[b], m[b]);
            y[32 * b + 2 * j + 1] = fmaf((float) (v >> 4), d[b], m[b]);
        }
    }
}

} // namespace ggml_v1

namespace ggml_v1 {

// Rounding to nearest with halves away from zero, as this generation's
// quantizers round: truncation of t + 0.49999997 carrying t's sign. A value
// that is no number or beyond an int (the rows of a model with such
// weights) gives 0 rather than an undefined conversion.
static int round_away(float t) {
    // The comparison is negated so that NaN, for which it is false, also takes this branch. The
    // bound is 2^31, so -2^31 gives 0 as well.
    if (!(fabsf(t) < 2147483648.0f)) {
        return 0;
    }
    // Adding 0.5 would lift 0.49999997 to 1. With the smaller constant it stays below 1 and
    // truncates to 0, while an exact 0.5 still rounds up to 1 in the float addition.
    return (int)(t >= 0.0f ? t + 0.49999997f : t - 0.49999997f);
}

void quantize_row_q4_0(const float * x, void * y, int n) {
    const int nb = n / 32;
    float *   d  = (float *) y;
    uint8_t * q  = (uint8_t *) (d + nb);
    for (int b = 0; b < nb; ++b) {
        const float * xb   = x + 32 * b;
        float         amax = 0.0f;
        for (int j = 0; j < 32; ++j) {
            // A NaN compares false and leaves the maximum as it was.
            amax = fabsf(xb[j]) > amax ? fabsf(xb[j]) : amax;
        }
        d[b] = amax * 0.14285715f;
        // The test is on the stored scale, so a block of zeros, or one so small that its scale
        // underflows, gets code 8 throughout and reads back as zeros.
        const float id = d[b] != 0.0f ? 6.9999995f / amax : 0.0f;
        for (int j = 0; j < 16; ++j) {
            const int lo = round_away(xb[2 * j] * id) + 8;
            const int hi = round_away(xb[2 * j + 1] * id) + 8;
            q[16 * b + j] = (uint8_t) (lo | hi << 4);
        }
    }
}

// The block's minimum takes code 0 and its maximum code 15. A block from -1 to 2 stores minimum -1
// and scale 0.2, and the value 0 becomes code 5.
void quantize_row_q4_1(const float * x, void * y, int n) {
    const int nb = n / 32;
    float *   m  = (float *) y;
    float *   d  = m + nb;
    uint8_t * q  = (uint8_t *) (d + nb);
    for (int b = 0; b < nb; ++b) {
        const float * xb  = x + 32 * b;
        float         min = 3.4028235e38f, max = -3.4028235e38f;
        for (int j = 0; j < 32; ++j) {
            min = xb[j] < min ? xb[j] : min;
            max = xb[j] > max ? xb[j] : max;
        }
        m[b] = min;
        d[b] = (max - min) * 0.06666667f;
        // In a block of equal finite values the scale is 0, every code is 0 and the minimum alone
        // restores the value.
        const float id = d[b] != 0.0f ? 14.999999f / (max - min) : 0.0f;
        for (int j = 0; j < 16; ++j) {
            const int lo = round_away((xb[2 * j] - min) * id);
            const int hi = round_away((xb[2 * j + 1] - min) * id);
            q[16 * b + j] = (uint8_t) (lo | hi << 4);
        }
    }
}

// The sum inside a block is an exact integer, at most 32 * 64 = 2048, so the order of those
// additions cannot change the result. Only the float steps, block by block, must match the vector
// version.
void vec_dot_q4_0_ref(int n, float * s, const void * x, const void * y) {
    const int       nb = n / 32;
    const float *   dx = (const float *) x;
    const float *   dy = (const float *) y;
    const uint8_t * qx = (const uint8_t *) (dx + nb);
    const uint8_t * qy = (const uint8_t *) (dy + nb);
    float sum = 0.0f;
    for (int b = 0; b < nb; ++b) {
        int isum = 0;
        for (int j = 0; j < 16; ++j) {
            const uint8_t vx = qx[16 * b + j], vy = qy[16 * b + j];
            isum += ((vx & 0x0F) - 8) * ((vy & 0x0F) - 8) + ((vx >> 4) - 8) * ((vy >> 4) - 8);
        }
        sum += dx[b] * dy[b] * (float) isum;
    }
    *s = sum;
}

void vec_dot_q4_1_ref(int n, float * s, const void * x, const void * y) {
    const int       nb = n / 32;
    const float *   mx = (const float *) x;
    const float *   dx = mx + nb;
    const float *   my = (const float *) y;
    const float *   dy = my + nb;
    const uint8_t * qx = (const uint8_t *) (dx + nb);
    const uint8_t * qy = (const uint8_t *) (dy + nb);
    // value i of a block goes to lane i % 8 of accumulator (i / 8) % 4
    float lanes[4][8] = {};
    for (int b = 0; b < nb; ++b) {
        for (int i = 0; i < 32; ++i) {
            const uint8_t vx = qx[16 * b + i / 2], vy = qy[16 * b + i / 2];
            const int     nx = i % 2 == 0 ? vx & 0x0F : vx >> 4;
            const int     ny = i % 2 == 0 ? vy & 0x0F : vy >> 4;
            float & acc = lanes[i / 8][i % 8];
            // The product and the addition round separately, as in vec_dot_q4_1; fusing them would
            // change the bits.
            acc = acc + fmaf((float) nx, dx[b], mx[b]) * fmaf((float) ny, dy[b], my[b]);
        }
    }
    float v[8];
    for (int l = 0; l < 8; ++l) {
        v[l] = (lanes[0][l] + lanes[1][l]) + (lanes[2][l] + lanes[3][l]);
    }
    *s = ((v[0] + v[4]) + (v[2] + v[6])) + ((v[1] + v[5]) + (v[3] + v[7]));
}

// Adds v times the decoded row to y. As there is no minimum, v and the scale fold into one factor
// per block: v 2 and scale 0.5 give 1, so code 11 adds 3.
void vec_mad_q4_0(int n, float * y, const void * x, float v) {
    const int       nb = n / 32;
    const float *   d  = (const float *) x;
    const uint8_t * q  = (const uint8_t *) (d + nb);
    for (int b = 0; b < nb; ++b) {
        const float t = v * d[b];
        for (int j = 0; j < 16; ++j) {
            const uint8_t vq = q[16 * b + j];
            y[32 * b + 2 * j]     = fmaf(t, (float) ((vq & 0x0F) - 8), y[32 * b + 2 * j]);
            y[32 * b + 2 * j + 1] = fmaf(t, (float) ((vq >> 4) - 8), y[32 * b + 2 * j + 1]);
        }
    }
}

// The minimum prevents that folding, so each value is decoded first and then multiplied by v and
// added in a second fused step.
void vec_mad_q4_1(int n, float * y, const void * x, float v) {
    const int       nb = n / 32;
    const float *   m  = (const float *) x;
    const float *   d  = m + nb;
    const uint8_t * q  = (const uint8_t *) (d + nb);
    for (int b = 0; b < nb; ++b) {
        for (int j = 0; j < 16; ++j) {
            const uint8_t vq = q[16 * b + j];
            y[32 * b + 2 * j]     = fmaf(v, fmaf((float) (vq & 0x0F), d[b], m[b]), y[32 * b + 2 * j]);
            y[32 * b + 2 * j + 1] = fmaf(v, fmaf((float) (vq >> 4), d[b], m[b]), y[32 * b + 2 * j + 1]);
        }
    }
}

} // namespace ggml_v1
