#pragma once

// The quantized block layouts as device code reads them: the same bytes as
// the tensor library's formats (the sizes are pinned below), with the scales
// as half-precision values. block_q8_1 is the activation block of the
// quantized matrix kernels: d, then the sum of the block's unquantized
// values, then 32 signed quants.
//
// QI*: the 32-bit word slots of quantized data per block (one slot per
// 32-value sub-block for iq4_xs).

#include "common.cuh"

#include <cstdint>

#ifndef QK4_0
#define QK4_0 32
#endif
#ifndef QK4_1
#define QK4_1 32
#endif
#ifndef QK5_0
#define QK5_0 32
#endif
#ifndef QK5_1
#define QK5_1 32
#endif
#ifndef QK8_0
#define QK8_0 32
#endif
#ifndef QK8_1
#define QK8_1 32
#endif
#ifndef QK4_NL
#define QK4_NL 32
#endif
#ifndef QK_K
#define QK_K 256
#endif

namespace ggml_cuda {

constexpr int QI4_0 = QK4_0 / 8;
constexpr int QI4_1 = QK4_1 / 8;
constexpr int QI5_0 = QK5_0 / 8;
constexpr int QI5_1 = QK5_1 / 8;
constexpr int QI8_0 = QK8_0 / 4;
constexpr int QI8_1 = QK8_1 / 4;
constexpr int QI4_NL = QK4_NL / 8;
constexpr int QI2_K = QK_K / 16;
constexpr int QI3_K = QK_K / 16;
constexpr int QI4_K = QK_K / 8;
constexpr int QI5_K = QK_K / 8;
constexpr int QI6_K = QK_K / 8;
constexpr int QI4_XS = QK_K / 32;

struct block_q4_0 {
    half d;
    uint8_t qs[QK4_0 / 2];
};
static_assert(sizeof(block_q4_0) == 18, "wrong q4_0 block size");

struct block_q4_1 {
    half2 dm; // scale, minimum
    uint8_t qs[QK4_1 / 2];
};
static_assert(sizeof(block_q4_1) == 20, "wrong q4_1 block size");

struct block_q5_0 {
    half d;
    uint8_t qh[4];
    uint8_t qs[QK5_0 / 2];
};
static_assert(sizeof(block_q5_0) == 22, "wrong q5_0 block size");

struct block_q5_1 {
    half2 dm;
    uint8_t qh[4];
    uint8_t qs[QK5_1 / 2];
};
static_assert(sizeof(block_q5_1) == 24, "wrong q5_1 block size");

struct block_q8_0 {
    half d;
    int8_t qs[QK8_0];
};
static_assert(sizeof(block_q8_0) == 34, "wrong q8_0 block size");

struct block_q8_1 {
    half2 ds; // scale, sum of the unquantized values
    int8_t qs[QK8_1];
};
static_assert(sizeof(block_q8_1) == 36, "wrong q8_1 block size");

struct block_q2_K {
    uint8_t scales[QK_K / 16];
    uint8_t qs[QK_K / 4];
    half2 dm;
};
static_assert(sizeof(block_q2_K) == 84, "wrong q2_K block size");

struct block_q3_K {
    uint8_t hmask[QK_K / 8];
    uint8_t qs[QK_K / 4];
    uint8_t scales[12];
    half d;
};
static_assert(sizeof(block_q3_K) == 110, "wrong q3_K block size");

struct block_q4_K {
    half2 dm;
    uint8_t scales[12];
    uint8_t qs[QK_K / 2];
};
static_assert(sizeof(block_q4_K) == 144, "wrong q4_K block size");

struct block_q5_K {
    half2 dm;
    uint8_t scales[12];
    uint8_t qh[QK_K / 8];
    uint8_t qs[QK_K / 2];
};
static_assert(sizeof(block_q5_K) == 176, "wrong q5_K block size");

struct block_q6_K {
    uint8_t ql[QK_K / 2];
    uint8_t qh[QK_K / 4];
    int8_t scales[QK_K / 16];
    half d;
};
static_assert(sizeof(block_q6_K) == 210, "wrong q6_K block size");

struct block_iq4_nl {
    half d;
    uint8_t qs[QK4_NL / 2];
};
static_assert(sizeof(block_iq4_nl) == 18, "wrong iq4_nl block size");

struct block_iq4_xs {
    half d;
    uint16_t scales_h;
    uint8_t scales_l[QK_K / 64];
    uint8_t qs[QK_K / 2];
};
static_assert(sizeof(block_iq4_xs) == 136, "wrong iq4_xs block size");

} // namespace ggml_cuda
