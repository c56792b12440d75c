#pragma once

// Half precision, the processor check and the small helpers of the pure
// layer: what the block
// formats, the vector primitives and the kernels of every generation share,
// compiled once. Reading a half goes through the table (exact); writing uses
// the hardware conversion, round to nearest even.
//
// This header and the pure headers that include it (ggml-quants.h, vec.h)
// name nothing of a generation's tensor layer, so that another generation's
// build can include them under their own names before it renames the shared
// tensor sources (ggml/v3/ggml-v3-build.h).

#include "ggml.h"

#include <immintrin.h>
#include <stdint.h>
#include <string.h>

// The generation being built; the pure layer is built with the current one.
#ifndef GGML_NS
#define GGML_NS ggml_cur
#endif

#define GGML_PAD(x, n) (((x) + (n) - 1) & ~((n) - 1))

namespace GGML_NS {

// Fills the half-to-float table and the four activation tables. Safe to call
// from every generation's first initialisation, at once from several
// threads: the tables are filled exactly once.
void init_fp16_tables();

// Stops the process with a clear message when the processor lacks AVX2, FMA
// or F16C; compiled without those instruction sets.
void check_cpu_features();

extern ggml_fp16_t table_gelu_f16[1 << 16];
extern ggml_fp16_t table_gelu_quick_f16[1 << 16];
extern ggml_fp16_t table_silu_f16[1 << 16];
extern ggml_fp16_t table_exp_f16[1 << 16];

} // namespace GGML_NS

static inline float ggml_lookup_fp16_to_fp32(ggml_fp16_t h) {
    return ggml_table_f32_f16[h];
}

static inline float ggml_compute_fp16_to_fp32(ggml_fp16_t h) {
    return _cvtsh_ss(h);
}

static inline ggml_fp16_t ggml_compute_fp32_to_fp16(float f) {
    return (ggml_fp16_t) _cvtss_sh(f, _MM_FROUND_TO_NEAREST_INT);
}

#define GGML_FP16_TO_FP32(x) ggml_lookup_fp16_to_fp32(x)
#define GGML_FP32_TO_FP16(x) ggml_compute_fp32_to_fp16(x)

// Bit-pattern access for floats kept in 32-bit parameter words.
static inline int32_t ggml_float_bits(float f) {
    int32_t i;
    memcpy(&i, &f, sizeof(i));
    return i;
}

static inline float ggml_bits_float(int32_t i) {
    float f;
    memcpy(&f, &i, sizeof(f));
    return f;
}
