#pragma once

// The records of the quantized block types, read by the CPU code (g++) and
// by the device code (nvcc, or g++ under the CUDA shim) alike: plain C++
// with fixed-width fields, no intrinsics and no names of a generation.
//
// A record is a template over the type that holds a stored half: the CPU
// names its records with the bits of ggml_fp16_t (ggml-quants.h), the
// device code with `half` (ggml/cuda/ggml-cuda-blocks.cuh). The layouts are
// a storage format (the bytes of quantized tensors in model files), so
// every field offset is fixed: all multi-byte fields are little-endian and
// blocks carry no padding. block_sizes<half_t>::checked pins the sizes for
// a half type; each side asserts it for its own.

#include <stdint.h>

#define QK4_0  32
#define QK4_1  32
#define QK5_0  32
#define QK5_1  32
#define QK8_0  32
#define QK8_1  32
#define QK4_NL 32
#define QK_K   256
#define K_SCALE_SIZE 12

namespace ggml_blocks {

template <typename half_t> struct block_q4_0 {
    half_t  d;             // scale
    uint8_t qs[QK4_0 / 2]; // nibbles: value j low, value j + 16 high
};

template <typename half_t> struct block_q4_1 {
    half_t  d;             // scale
    half_t  m;             // minimum
    uint8_t qs[QK4_1 / 2];
};

template <typename half_t> struct block_q5_0 {
    half_t  d;
    uint8_t qh[4];         // fifth bits, little-endian word, bit j = value j
    uint8_t qs[QK5_0 / 2];
};

template <typename half_t> struct block_q5_1 {
    half_t  d;
    half_t  m;
    uint8_t qh[4];
    uint8_t qs[QK5_1 / 2];
};

template <typename half_t> struct block_q8_0 {
    half_t d;
    int8_t qs[QK8_0];
};

template <typename half_t> struct block_q8_1 {
    half_t d;
    half_t s;              // d times the sum of the quants
    int8_t qs[QK8_1];
};

template <typename half_t> struct block_q2_K {
    uint8_t scales[QK_K / 16]; // low nibble scale, high nibble minimum
    uint8_t qs[QK_K / 4];
    half_t  d;
    half_t  dmin;
};

template <typename half_t> struct block_q3_K {
    uint8_t hmask[QK_K / 8];
    uint8_t qs[QK_K / 4];
    uint8_t scales[12];        // sixteen 6-bit scales
    half_t  d;
};

template <typename half_t> struct block_q4_K {
    half_t  d;
    half_t  dmin;
    uint8_t scales[K_SCALE_SIZE]; // eight 6-bit scales and minimums
    uint8_t qs[QK_K / 2];
};

template <typename half_t> struct block_q5_K {
    half_t  d;
    half_t  dmin;
    uint8_t scales[K_SCALE_SIZE];
    uint8_t qh[QK_K / 8];
    uint8_t qs[QK_K / 2];
};

template <typename half_t> struct block_q6_K {
    uint8_t ql[QK_K / 2];
    uint8_t qh[QK_K / 4];
    int8_t  scales[QK_K / 16];
    half_t  d;
};

struct block_q8_K {
    float   d;                  // a full float, not a half
    int8_t  qs[QK_K];
    int16_t bsums[QK_K / 16];   // sums of runs of 16 quants
};

template <typename half_t> struct block_iq2_xxs {
    half_t   d;
    uint16_t qs[QK_K / 8];
};

template <typename half_t> struct block_iq2_xs {
    half_t   d;
    uint16_t qs[QK_K / 8];
    uint8_t  scales[QK_K / 32];
};

template <typename half_t> struct block_iq2_s {
    half_t  d;
    uint8_t qs[QK_K / 4];
    uint8_t qh[QK_K / 32];
    uint8_t scales[QK_K / 32];
};

template <typename half_t> struct block_iq3_xxs {
    half_t  d;
    uint8_t qs[3 * QK_K / 8];
};

template <typename half_t> struct block_iq3_s {
    half_t  d;
    uint8_t qs[QK_K / 4];
    uint8_t qh[QK_K / 32];
    uint8_t signs[QK_K / 8];
    uint8_t scales[QK_K / 64];
};

template <typename half_t> struct block_iq1_s {
    half_t   d;
    uint8_t  qs[QK_K / 8];
    uint16_t qh[QK_K / 32];
};

struct block_iq1_m {
    uint8_t qs[QK_K / 8];
    uint8_t qh[QK_K / 16];
    uint8_t scales[QK_K / 32];  // also carries the half super-scale
};

template <typename half_t> struct block_iq4_nl {
    half_t  d;
    uint8_t qs[QK4_NL / 2];
};

template <typename half_t> struct block_iq4_xs {
    half_t   d;
    uint16_t scales_h;
    uint8_t  scales_l[QK_K / 64];
    uint8_t  qs[QK_K / 2];
};

// The second generation's records that differ from the current ones: q4_0,
// q4_1 and q8_0 with float scales, and the 16-value q4_2 and q4_3. Its q5_0
// and q5_1 are the current records. Both of its nibble layouts use the same
// records; they differ in which values a quant byte holds.
namespace v2 {

struct block_q4_0 {
    float   d;
    uint8_t qs[16];
};

struct block_q4_1 {
    float   d;
    float   m;
    uint8_t qs[16];
};

template <typename half_t> struct block_q4_2 {
    half_t  d;
    uint8_t qs[8];
};

template <typename half_t> struct block_q4_3 {
    half_t  d;
    half_t  m;
    uint8_t qs[8];
};

struct block_q8_0 {
    float  d;
    int8_t qs[32];
};

} // namespace v2

// Instantiating it (reading `checked`) checks every record's size with
// this half type.
template <typename half_t> struct block_sizes {
    static_assert(sizeof(half_t) == 2, "a stored half is two bytes");
    static_assert(sizeof(block_q4_0<half_t>) == 18, "wrong q4_0 block size");
    static_assert(sizeof(block_q4_1<half_t>) == 20, "wrong q4_1 block size");
    static_assert(sizeof(block_q5_0<half_t>) == 22, "wrong q5_0 block size");
    static_assert(sizeof(block_q5_1<half_t>) == 24, "wrong q5_1 block size");
    static_assert(sizeof(block_q8_0<half_t>) == 34, "wrong q8_0 block size");
    static_assert(sizeof(block_q8_1<half_t>) == 36, "wrong q8_1 block size");
    static_assert(sizeof(block_q2_K<half_t>) == 84, "wrong q2_K block size");
    static_assert(sizeof(block_q3_K<half_t>) == 110, "wrong q3_K block size");
    static_assert(sizeof(block_q4_K<half_t>) == 144, "wrong q4_K block size");
    static_assert(sizeof(block_q5_K<half_t>) == 176, "wrong q5_K block size");
    static_assert(sizeof(block_q6_K<half_t>) == 210, "wrong q6_K block size");
    static_assert(sizeof(block_iq2_xxs<half_t>) == 66, "wrong iq2_xxs block size");
    static_assert(sizeof(block_iq2_xs<half_t>) == 74, "wrong iq2_xs block size");
    static_assert(sizeof(block_iq2_s<half_t>) == 82, "wrong iq2_s block size");
    static_assert(sizeof(block_iq3_xxs<half_t>) == 98, "wrong iq3_xxs block size");
    static_assert(sizeof(block_iq3_s<half_t>) == 110, "wrong iq3_s block size");
    static_assert(sizeof(block_iq1_s<half_t>) == 50, "wrong iq1_s block size");
    static_assert(sizeof(block_iq4_nl<half_t>) == 18, "wrong iq4_nl block size");
    static_assert(sizeof(block_iq4_xs<half_t>) == 136, "wrong iq4_xs block size");
    static_assert(sizeof(v2::block_q4_2<half_t>) == 10, "wrong v2 q4_2 block size");
    static_assert(sizeof(v2::block_q4_3<half_t>) == 12, "wrong v2 q4_3 block size");
    static constexpr bool checked = true;
};

static_assert(sizeof(block_q8_K) == 292, "wrong q8_K block size");
static_assert(sizeof(block_iq1_m) == 56, "wrong iq1_m block size");
static_assert(sizeof(v2::block_q4_0) == 20, "wrong v2 q4_0 block size");
static_assert(sizeof(v2::block_q4_1) == 24, "wrong v2 q4_1 block size");
static_assert(sizeof(v2::block_q8_0) == 36, "wrong v2 q8_0 block size");

} // namespace ggml_blocks
