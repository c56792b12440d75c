// The first generation's 4-bit rows as its model files store them: a row
// of n values holds the n / 32 block scales (Q4_1: first the minima, then
// the scales) ahead of the packed values, 16 bytes per block, value 2j in
// the low and 2j + 1 in the high nibble of byte j.

#include "ggml-v1-kernels.h"

#include <math.h>

namespace ggml_v1 {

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
