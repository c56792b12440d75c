#pragma once

// The block records of the second generation and their row routines in the
// two nibble layouts. The records are a file format: packed, little-endian,
// byte for byte. Unshuffled layout (quants_unshuffled set): byte j of qs
// holds value j (low nibble) and value j + 16 (high nibble); shuffled
// layout: values 2j and 2j + 1. Bit k of qh is bit 4 of value k in both.
// The exported names of the shuffled layout's routines end in _v2. Every routine is reentrant and writes
// only its output; k and n are multiples of the block size.

#include "ggml-v2-impl.h"

namespace ggml_v2 {

constexpr int QK4_0 = 32;
constexpr int QK4_1 = 32;
constexpr int QK4_2 = 16;
constexpr int QK4_3 = 16;
constexpr int QK5_0 = 32;
constexpr int QK5_1 = 32;
constexpr int QK8_0 = 32;
constexpr int QK8_1 = 32;

#pragma pack(push, 1)
struct block_q4_0 { float d; uint8_t qs[QK4_0 / 2]; };
struct block_q4_1 { float d; float m; uint8_t qs[QK4_1 / 2]; };
struct block_q4_2 { ggml_v2_fp16_t d; uint8_t qs[QK4_2 / 2]; };
struct block_q4_3 { ggml_v2_fp16_t d; ggml_v2_fp16_t m; uint8_t qs[QK4_3 / 2]; };
struct block_q5_0 { ggml_v2_fp16_t d; uint8_t qh[4]; uint8_t qs[QK5_0 / 2]; };
struct block_q5_1 { ggml_v2_fp16_t d; ggml_v2_fp16_t m; uint8_t qh[4]; uint8_t qs[QK5_1 / 2]; };
struct block_q8_0 { float d; int8_t qs[QK8_0]; };
struct block_q8_1 { float d; float s; int8_t qs[QK8_1]; };
struct block_q8_1b { float d; float s0; float s1; int8_t qs[QK8_1]; };
#pragma pack(pop)

static_assert(sizeof(block_q4_0) == 20 && sizeof(block_q4_1) == 24, "v2 q4 blocks");
static_assert(sizeof(block_q4_2) == 10 && sizeof(block_q4_3) == 12, "v2 16-value q4 blocks");
static_assert(sizeof(block_q5_0) == 22 && sizeof(block_q5_1) == 24, "v2 q5 blocks");
static_assert(sizeof(block_q8_0) == 36 && sizeof(block_q8_1) == 40 && sizeof(block_q8_1b) == 44, "v2 q8 blocks");

// Quant j of a block of n 4-bit values, by layout; the fifth bit of value
// j as 0 or 16.
inline int nibble_unshuffled(const uint8_t * qs, int n, int j) {
    return j < n / 2 ? qs[j] & 0x0F : qs[j - n / 2] >> 4;
}
inline int nibble_shuffled(const uint8_t * qs, int /*n*/, int j) {
    return (j & 1) ? qs[j / 2] >> 4 : qs[j / 2] & 0x0F;
}
inline int fifth_bit(const uint8_t * qh, int j) { return ((qh[j / 8] >> (j % 8)) & 1) << 4; }
using nibble_fn = int (*)(const uint8_t * qs, int n, int j);

using fns = ggml_v2_quantize_fns_t;

// The two routine tables indexed by type (ggml-v2-quants-table.cpp), and the
// one the layout switch selects, read at each call.
extern const fns quantize_fns_table[GGML_V2_TYPE_COUNT];
extern const fns quantize_fns_table_v2[GGML_V2_TYPE_COUNT];
fns active_quantize_fns(ggml_v2_type type);
fns internal_get_quantize_fn(size_t i);

// Reference quantizers: unshuffled layout, shuffled layout (_v2), and the partner
// formats shared by both (ggml-v2-quants-ref.cpp).
void quantize_row_q4_0_reference(const float * x, void * y, int k);
void quantize_row_q4_1_reference(const float * x, void * y, int k);
void quantize_row_q5_0_reference(const float * x, void * y, int k);
void quantize_row_q5_1_reference(const float * x, void * y, int k);
void quantize_row_q8_0_reference(const float * x, void * y, int k);
void quantize_row_q8_1_reference(const float * x, void * y, int k);
void quantize_row_q8_1b_reference(const float * x, void * y, int k);
void quantize_row_q4_0_reference_v2(const float * x, void * y, int k);
void quantize_row_q4_1_reference_v2(const float * x, void * y, int k);
void quantize_row_q4_2_reference_v2(const float * x, void * y, int k);
void quantize_row_q4_3_reference_v2(const float * x, void * y, int k);
void quantize_row_q5_0_reference_v2(const float * x, void * y, int k);
void quantize_row_q5_1_reference_v2(const float * x, void * y, int k);

// Fast quantizers: quants rounded half to even. The q8 forms are AVX2
// (ggml-v2-quants-avx2.cpp) beside their scalar twins, _ref
// (ggml-v2-quants-ref.cpp).
void quantize_row_q8_0(const float * x, void * y, int k);
void quantize_row_q8_1(const float * x, void * y, int k);
void quantize_row_q8_1b(const float * x, void * y, int k);
void quantize_row_q8_0_ref(const float * x, void * y, int k);
void quantize_row_q8_1_ref(const float * x, void * y, int k);
void quantize_row_q8_1b_ref(const float * x, void * y, int k);
void quantize_row_q4_0_v2(const float * x, void * y, int k);
void quantize_row_q4_1_v2(const float * x, void * y, int k);

// Dequantizers (ggml-v2-quants-ref.cpp).
void dequantize_row_q4_0(const void * x, float * y, int k);
void dequantize_row_q4_1(const void * x, float * y, int k);
void dequantize_row_q5_0(const void * x, float * y, int k);
void dequantize_row_q5_1(const void * x, float * y, int k);
void dequantize_row_q8_0(const void * x, float * y, int k);
void dequantize_row_q4_0_v2(const void * x, float * y, int k);
void dequantize_row_q4_1_v2(const void * x, float * y, int k);
void dequantize_row_q4_2_v2(const void * x, float * y, int k);
void dequantize_row_q4_3_v2(const void * x, float * y, int k);
void dequantize_row_q5_0_v2(const void * x, float * y, int k);
void dequantize_row_q5_1_v2(const void * x, float * y, int k);

// Dot products against the partner rows: AVX2 (ggml-v2-quants-avx2.cpp)
// and their scalar twins, _ref (ggml-v2-quants-ref.cpp). The integer sums of each
// block are exact in both; the block terms are summed in single precision.
#define GGML_V2_DOTS(X)          \
    X(vec_dot_q4_0_q8_0)         \
    X(vec_dot_q4_1_q8_1)         \
    X(vec_dot_q5_0_q8_0)         \
    X(vec_dot_q5_1_q8_1)         \
    X(vec_dot_q8_0_q8_0)         \
    X(vec_dot_q4_0_q8_0_v2)      \
    X(vec_dot_q4_1_q8_1b_v2)     \
    X(vec_dot_q4_2_q8_0_v2)      \
    X(vec_dot_q4_3_q8_1b_v2)     \
    X(vec_dot_q5_0_q8_0_v2)      \
    X(vec_dot_q5_1_q8_1b_v2)

#define GGML_V2_DECLARE_DOT(name)                                      \
    void name(const int n, float * s, const void * x, const void * y); \
    void name##_ref(const int n, float * s, const void * x, const void * y);
GGML_V2_DOTS(GGML_V2_DECLARE_DOT)
#undef GGML_V2_DECLARE_DOT

// The row-group form of a dot product, where it has one (else null):
// DOT_ROW_GROUP weight rows, bx bytes apart, against one partner row, their
// results in s in row order, each the one-row dot's bit for bit. Weight rows
// that stream from memory go faster in groups (ggml-v2-quants-avx2.cpp),
// while the group at `next` (the rows that run next, bx bytes apart; null:
// none known) is fetched ahead.
constexpr int DOT_ROW_GROUP = 8;
using dot_rows_t = void (*)(int n, float * s, const char * x, size_t bx, const void * y, const char * next);
dot_rows_t dot_rows_form(ggml_v2_vec_dot_t vec_dot);

} // namespace ggml_v2

namespace ggml_v2 {

// The file quantizers and chunk entry points (ggml-v2-quantize.cpp).
size_t quantize_q4_0(const float * src, void * dst, int n, int k, int64_t * hist);
size_t quantize_q4_1(const float * src, void * dst, int n, int k, int64_t * hist);
size_t quantize_q5_0(const float * src, void * dst, int n, int k, int64_t * hist);
size_t quantize_q5_1(const float * src, void * dst, int n, int k, int64_t * hist);
size_t quantize_q8_0(const float * src, void * dst, int n, int k, int64_t * hist);
size_t quantize_q4_0_v2(const float * src, void * dst, int n, int k, int64_t * hist);
size_t quantize_q4_1_v2(const float * src, void * dst, int n, int k, int64_t * hist);
size_t quantize_q4_2_v2(const float * src, void * dst, int n, int k, int64_t * hist);
size_t quantize_q4_3_v2(const float * src, void * dst, int n, int k, int64_t * hist);
size_t quantize_q5_0_v2(const float * src, void * dst, int n, int k, int64_t * hist);
size_t quantize_q5_1_v2(const float * src, void * dst, int n, int k, int64_t * hist);
size_t quantize_q8_0_v2(const float * src, void * dst, int n, int k, int64_t * hist);
size_t quantize_chunk(ggml_v2_type type, const float * src, void * dst, int start, int n, int64_t * hist);
size_t quantize_chunk_v2(ggml_v2_type type, const float * src, void * dst, int start, int n, int64_t * hist);

} // namespace ggml_v2
