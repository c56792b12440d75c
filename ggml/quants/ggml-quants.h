#pragma once

// Quantized block formats: the records of every block type, and the row
// routines the type traits point to.
//
// The records and their fixed layouts are those of ggml-quants-blocks.h,
// which the device code reads too; here they hold halves as stored bits.
//
// Routine kinds, named after the type (q4_0 shown):
//   quantize_row_q4_0_reference(x, y, k)  canonical bytes of k floats
//   quantize_row_q4_0(x, y, k)            run-time from_float
//   quantize_q4_0(src, dst, nrows, n_per_row, imatrix) -> bytes written
//   dequantize_row_q4_0(x, y, k)          to_float
//   ggml_vec_dot_q4_0_q8_0(n, s, bs, vx, bx, vy, by, nrc)
// Counts are values, not bytes. Row routines handle the whole blocks in k and
// ignore any remainder (the iq4 quantizers instead assert whole blocks); a
// dot product over less than one block writes 0.
// Everything is reentrant: no routine allocates or keeps state, so workers
// may call them on disjoint rows at once.
//
// Values that are not finite: a block holding one is stored as the block of
// zeros (it decodes to zeros) instead of carrying a NaN or infinite scale.
// Importance weights that are negative, not finite, or all zero over a block
// are ignored for that block (the unweighted fit is used). An iq4 block
// whose unweighted fit finds no finite scale either (squares that underflow)
// is stored as the block of zeros.
//
// Dequantizers and dot products widen stored halves through the table of
// ggml_init; quantizers convert directly, so they need no prior ggml_init.

#include "ggml-half.h"
#include "ggml-quants-blocks.h"

#include <stddef.h>
#include <stdint.h>

namespace GGML_NS {

// The block records (ggml-quants-blocks.h) with halves as stored bits.
using block_q4_0    = ggml_blocks::block_q4_0<ggml_fp16_t>;
using block_q4_1    = ggml_blocks::block_q4_1<ggml_fp16_t>;
using block_q5_0    = ggml_blocks::block_q5_0<ggml_fp16_t>;
using block_q5_1    = ggml_blocks::block_q5_1<ggml_fp16_t>;
using block_q8_0    = ggml_blocks::block_q8_0<ggml_fp16_t>;
using block_q8_1    = ggml_blocks::block_q8_1<ggml_fp16_t>;
using block_q2_K    = ggml_blocks::block_q2_K<ggml_fp16_t>;
using block_q3_K    = ggml_blocks::block_q3_K<ggml_fp16_t>;
using block_q4_K    = ggml_blocks::block_q4_K<ggml_fp16_t>;
using block_q5_K    = ggml_blocks::block_q5_K<ggml_fp16_t>;
using block_q6_K    = ggml_blocks::block_q6_K<ggml_fp16_t>;
using block_q8_K    = ggml_blocks::block_q8_K;
using block_iq2_xxs = ggml_blocks::block_iq2_xxs<ggml_fp16_t>;
using block_iq2_xs  = ggml_blocks::block_iq2_xs<ggml_fp16_t>;
using block_iq2_s   = ggml_blocks::block_iq2_s<ggml_fp16_t>;
using block_iq3_xxs = ggml_blocks::block_iq3_xxs<ggml_fp16_t>;
using block_iq3_s   = ggml_blocks::block_iq3_s<ggml_fp16_t>;
using block_iq1_s   = ggml_blocks::block_iq1_s<ggml_fp16_t>;
using block_iq1_m   = ggml_blocks::block_iq1_m;
using block_iq4_nl  = ggml_blocks::block_iq4_nl<ggml_fp16_t>;
using block_iq4_xs  = ggml_blocks::block_iq4_xs<ggml_fp16_t>;
static_assert(ggml_blocks::block_sizes<ggml_fp16_t>::checked, "block sizes");

// The row routines of the traits; the list drives the declarations below.
#define GGML_QUANT_TYPES_WEIGHT(X) \
    X(q4_0) X(q4_1) X(q5_0) X(q5_1) X(q2_K) X(q3_K) X(q4_K) X(q5_K) X(q6_K) X(iq4_nl) X(iq4_xs)

#define GGML_DECLARE_QUANT_ROWS(t)                                                 \
    void quantize_row_##t##_reference(const float * x, void * y, int64_t k);       \
    void quantize_row_##t(const float * x, void * y, int64_t k);                   \
    void dequantize_row_##t(const void * x, float * y, int64_t k);                 \
    size_t quantize_##t(const float * src, void * dst, int64_t nrows, int64_t n_per_row, \
                        const float * imatrix);
GGML_QUANT_TYPES_WEIGHT(GGML_DECLARE_QUANT_ROWS)
#undef GGML_DECLARE_QUANT_ROWS

// Activation formats. quantize_row_q8_0/q8_1 round ties to even with the
// inverse 127/amax; the references round ties away from zero with 1/d.
// quantize_row_q8_K is the vector form of its reference, byte for byte.
void quantize_row_q8_0_reference(const float * x, void * y, int64_t k);
void quantize_row_q8_1_reference(const float * x, void * y, int64_t k);
void quantize_row_q8_K_reference(const float * x, void * y, int64_t k);
void quantize_row_q8_0(const float * x, void * y, int64_t k);
void quantize_row_q8_1(const float * x, void * y, int64_t k);
void quantize_row_q8_K(const float * x, void * y, int64_t k);
void dequantize_row_q8_0(const void * x, float * y, int64_t k);
void dequantize_row_q8_K(const void * x, float * y, int64_t k);
// The weights are ignored: q8_0 weights are always the reference bytes.
size_t quantize_q8_0(const float * src, void * dst, int64_t nrows, int64_t n_per_row,
                     const float * imatrix);

// Scalar twins of the vectorised q8_0/q8_1 rows (same rounding and bytes).
void quantize_row_q8_0_ref(const float * x, void * y, int64_t k);
void quantize_row_q8_1_ref(const float * x, void * y, int64_t k);

// Dot products: n values, one result in *s; one row per call, so bs, bx, by
// and nrc are not read. Weight row vx, activation row vy of the partner type;
// exactly n / block size blocks of each are read. The _ref forms are the
// plain scalar references: the same integer sums, float results equal up to
// the accumulation order, except q4_0 x q8_0, whose reference follows the
// vector lanes and matches bit for bit. Activation quants must lie within
// -127..127 (what the activation quantizers write), so no pair sum saturates.
#define GGML_QUANT_DOT_LIST(X) \
    X(q4_0, q8_0) X(q4_1, q8_1) X(q5_0, q8_0) X(q5_1, q8_1) X(q8_0, q8_0) \
    X(q2_K, q8_K) X(q3_K, q8_K) X(q4_K, q8_K) X(q5_K, q8_K) X(q6_K, q8_K) \
    X(iq4_nl, q8_0) X(iq4_xs, q8_K)

#define GGML_DECLARE_QUANT_DOT(t, p)                                                      \
    void ggml_vec_dot_##t##_##p(int n, float * s, size_t bs, const void * vx, size_t bx,  \
                                const void * vy, size_t by, int nrc);                     \
    void ggml_vec_dot_##t##_##p##_ref(int n, float * s, const void * vx, const void * vy);
GGML_QUANT_DOT_LIST(GGML_DECLARE_QUANT_DOT)
#undef GGML_DECLARE_QUANT_DOT

// A tile of `nrows` weight rows, `bx` bytes apart (1 .. GGML_DOT_ROWS),
// against GGML_DOT_COLS activation rows, `by` bytes apart: s[r *
// GGML_DOT_COLS + c] is bit for bit what the one-row dot product gives for
// weight row r and activation row c (every result sees the same operations
// in the same order), while each weight block is decoded once for all the
// activation rows and what depends on an activation block alone is worked
// out once for all the weight rows. MUL_MAT's dot-product blocks use it for
// prompt-sized products. The _ref forms call the scalar reference once per
// pair of rows.
constexpr int GGML_DOT_COLS = 8;
constexpr int GGML_DOT_ROWS = 16;
void ggml_vec_dot_q4_K_q8_K_cols(int n, float * s, const void * vx, size_t bx, int nrows, const void * vy,
                                 size_t by);
void ggml_vec_dot_q4_K_q8_K_cols_ref(int n, float * s, const void * vx, size_t bx, int nrows, const void * vy,
                                     size_t by);
void ggml_vec_dot_q6_K_q8_K_cols(int n, float * s, const void * vx, size_t bx, int nrows, const void * vy,
                                 size_t by);
void ggml_vec_dot_q6_K_q8_K_cols_ref(int n, float * s, const void * vx, size_t bx, int nrows, const void * vy,
                                     size_t by);

// GGML_DOT_ROW_GROUP weight rows, `bx` bytes apart, against one activation
// row: s[r] is bit for bit what the one-row dot product gives for weight row
// r (each row sees the same operations in the same order), while what
// depends on the activation block alone is worked out once for the group
// (the k-quant forms run their rows one by one and differ only in what they
// fetch). Weight rows that stream from memory (a matrix-vector product) go
// faster in such groups, while the group at `next` (the rows that run next
// on the thread, bx bytes apart; null where none is known) is fetched ahead.
// ggml_vec_dot_rows_form gives the form of a one-row dot product, or null
// where it has none (a generation whose partner blocks differ has dots of
// its own, which have none).
constexpr int GGML_DOT_ROW_GROUP = 8;
typedef void (*ggml_vec_dot_rows_t)(int n, float * s, const void * vx, size_t bx, const void * vy, const void * next);
void ggml_vec_dot_q4_1_q8_1_rows(int n, float * s, const void * vx, size_t bx, const void * vy, const void * next);
void ggml_vec_dot_q5_0_q8_0_rows(int n, float * s, const void * vx, size_t bx, const void * vy, const void * next);
void ggml_vec_dot_q5_1_q8_1_rows(int n, float * s, const void * vx, size_t bx, const void * vy, const void * next);
ggml_vec_dot_rows_t ggml_vec_dot_rows_form(ggml_vec_dot_t vec_dot);

// The non-linear codebook of iq4_nl and iq4_xs, ascending; it holds no zero.
extern const int8_t kvalues_iq4nl[16];

// The 6-bit scale ls of group g of an iq4_xs super-block; its factor is
// ls - 32.
static inline int iq4_xs_scale(const block_iq4_xs & b, int g) {
    return ((b.scales_l[g / 2] >> (4 * (g % 2))) & 15) | (((b.scales_h >> (2 * g)) & 3) << 4);
}

// Index of the codebook entry nearest to v; a value halfway between two
// entries takes the upper one.
int iq4_codebook_index(float v);

// The lattice i-quants (iq2_xxs, iq2_xs, iq2_s, iq3_xxs, iq3_s, iq1_s,
// iq1_m): their lattice tables are not in this build, so tensors of these
// types are neither read from files nor produced.
bool is_lattice_iquant(enum ggml_type type);

// Weighted k-quant rows: n_per_row / 256 blocks of one row with the row's
// importance weights (one per column). q2_K requires them.
void quantize_row_q2_K_weighted(const float * x, void * y, int64_t n_per_row, const float * quant_weights);
void quantize_row_q3_K_weighted(const float * x, void * y, int64_t n_per_row, const float * quant_weights);
void quantize_row_q4_K_weighted(const float * x, void * y, int64_t n_per_row, const float * quant_weights);
void quantize_row_q5_K_weighted(const float * x, void * y, int64_t n_per_row, const float * quant_weights);
void quantize_row_q6_K_weighted(const float * x, void * y, int64_t n_per_row, const float * quant_weights);

// Unweighted fit of one block: the canonical bytes. A block holding a value
// that is not finite is stored as the fit of zeros.
void quantize_block_q4_0_reference(const float * x, block_q4_0 * y);
void quantize_block_q4_1_reference(const float * x, block_q4_1 * y);
void quantize_block_q5_0_reference(const float * x, block_q5_0 * y);
void quantize_block_q5_1_reference(const float * x, block_q5_1 * y);
void quantize_block_q2_K_reference(const float * x, block_q2_K * y);
void quantize_block_q3_K_reference(const float * x, block_q3_K * y);
void quantize_block_q4_K_reference(const float * x, block_q4_K * y);
void quantize_block_q5_K_reference(const float * x, block_q5_K * y);
void quantize_block_q6_K_reference(const float * x, block_q6_K * y);

// The stages after the scale search, shared by the unweighted and weighted
// fits. 32-value blocks: levels L[0..31] into nibbles and fifth bits.
void pack_nibbles(const uint8_t * L, uint8_t * qs);
void pack_fifth_bits(const uint8_t * L, uint8_t * qh);
// Super-blocks: store the codes c (and minimum codes m), requantize against
// the stored super-scales (already in y), pack. L holds the preliminary
// levels, kept for sub-blocks whose decoded scale is 0.
void encode_q2_K(const float * x, block_q2_K * y, const uint8_t * c, const uint8_t * m, uint8_t * L);
void encode_q3_K(const float * x, block_q3_K * y, const uint8_t * c, uint8_t * L);
void encode_q4_K(const float * x, block_q4_K * y, const uint8_t * c, const uint8_t * m, uint8_t * L);
void encode_q5_K(const float * x, block_q5_K * y, const uint8_t * c, const uint8_t * m, uint8_t * L);
// From the 16 sub-block scales: super-scale, codes, requantization, packing;
// false when the super-scale is not a finite half.
bool encode_q6_K(const float * x, block_q6_K * y, const float * scales, uint8_t * L);

// Scale and minimum code of sub-block j from the 12-byte field of q4_K/q5_K.
static inline void scale_min_k4(int j, const uint8_t * q, uint8_t * d, uint8_t * m) {
    if (j < 4) {
        *d = q[j] & 63;
        *m = q[j + 4] & 63;
    } else {
        *d = (uint8_t) ((q[j + 4] & 0xF) | ((q[j - 4] >> 6) << 4));
        *m = (uint8_t) ((q[j + 4] >> 4) | ((q[j] >> 6) << 4));
    }
}

// The values a block with a non-finite value is stored as.
extern const float zero_block_values[QK_K];

static inline int clampi(int v, int lo, int hi) {
    return v < lo ? lo : (v > hi ? hi : v);
}

static inline bool half_is_finite(ggml_fp16_t h) {
    return (h & 0x7c00) != 0x7c00;
}

// Rounding of the k-quant and q8_K quantizers: v + 1.5 * 2^23 in single
// precision, low 23 bits minus 2^22. Nearest, ties to even, for |v| up to
// 4194303; other inputs give some integer, never a trap.
static inline int nearest_even(float v) {
    const float t = v + 12582912.0f;
    int32_t i;
    memcpy(&i, &t, sizeof(i));
    return (i & 0x007fffff) - 0x00400000;
}

// Scale searches (group sizes at most 32; Laux is caller scratch of n).
// Levels stand for: positive  scale * L;
//                   min       scale * L - *neg_min (neg_min >= 0);
//                   symmetric scale * (L - nmax), weights x^2 when w is null.
// Where the weights leave no weighted fit they return the unweighted one
// (or 0 when the squares underflow), never 0/0.
float search_scale_positive(int n, int nmax, const float * x, uint8_t * L, const float * w);
float search_scale_min(int n, int nmax, const float * x, const float * w, uint8_t * L,
                       float * neg_min, uint8_t * Laux, float rmin, float rdelta, int nstep,
                       bool abs_error);
float search_scale_symmetric(int n, int nmax, const float * x, uint8_t * L, const float * w);
float search_scale_symmetric_refined(const float * x, uint8_t * L);

// True when every value of the run is finite.
bool all_finite(const float * x, int n);
// True when weights are usable: all finite, none negative, not all zero.
bool weights_usable(const float * w, int n);
// Sum of squares of the finite values of a run, in index order.
float sum_squares_finite(const float * x, int64_t n);

} // namespace GGML_NS
