#pragma once

// The int8 core of the quantized dot products, shared by every generation:
// nibbles and fifth bits unpacked to bytes, byte products with pairwise
// 16-bit and then 32-bit sums, and horizontal sums. Each 32-value group sits
// in one 256-bit register. Integer sums are exact as long as no pair of
// products exceeds the 16-bit range (|x| <= 63 against |y| <= 127, or
// |x| <= 127 against |y| <= 127 through the signed form). Also the
// fetch-ahead of the row-group dot products.

#include <immintrin.h>
#include <stdint.h>
#include <string.h>

namespace int8_dot {

// Lanes 2..3 onto 0..1, then lane 1 onto lane 0.
inline float hsum_float_4(__m128 x) {
    x = _mm_add_ps(x, _mm_movehl_ps(x, x));
    x = _mm_add_ss(x, _mm_movehdup_ps(x));
    return _mm_cvtss_f32(x);
}

// Lanes 4..7 onto 0..3, then as hsum_float_4.
inline float hsum_float_8(const __m256 x) {
    return hsum_float_4(_mm_add_ps(_mm256_extractf128_ps(x, 1), _mm256_castps256_ps128(x)));
}

inline int hsum_i32_8(const __m256i a) {
    const __m128i sum128 = _mm_add_epi32(_mm256_castsi256_si128(a), _mm256_extractf128_si256(a, 1));
    const __m128i hi64   = _mm_unpackhi_epi64(sum128, sum128);
    const __m128i sum64  = _mm_add_epi32(hi64, sum128);
    const __m128i hi32   = _mm_shuffle_epi32(sum64, _MM_SHUFFLE(2, 3, 0, 1));
    return _mm_cvtsi128_si32(_mm_add_epi32(sum64, hi32));
}

inline int hsum_i32_4(const __m128i a) {
    const __m128i hi64  = _mm_unpackhi_epi64(a, a);
    const __m128i sum64 = _mm_add_epi32(hi64, a);
    const __m128i hi32  = _mm_shuffle_epi32(sum64, _MM_SHUFFLE(2, 3, 0, 1));
    return _mm_cvtsi128_si32(_mm_add_epi32(sum64, hi32));
}

// 16 bytes of nibbles to 32 bytes: low nibbles (values 0..15), then high.
// The bytes are loaded into both halves and the upper half shifted down by
// a nibble: no lane insert, which competes with the products for the
// vector units.
inline __m256i bytes_from_nibbles_32(const uint8_t * rsi) {
    const __m256i w = _mm256_broadcastsi128_si256(_mm_loadu_si128((const __m128i *) rsi));
    return _mm256_and_si256(_mm256_srlv_epi64(w, _mm256_set_epi64x(4, 4, 0, 0)), _mm256_set1_epi8(0x0F));
}

// The same bytes with the shifted half widened and inserted: the form an
// unpacking with nothing else to spread (q4_1) runs faster with, measured
// on one core.
inline __m256i bytes_from_nibbles_32_inserted(const uint8_t * rsi) {
    const __m128i tmp = _mm_loadu_si128((const __m128i *) rsi);
    return _mm256_and_si256(_mm256_set1_epi8(0x0F), _mm256_set_m128i(_mm_srli_epi16(tmp, 4), tmp));
}

// 16 bytes of interleaved nibbles (byte j: values 2j low, 2j + 1 high) to
// 32 bytes in value order. Byte j widens to 16-bit word j; the word ORed
// with itself shifted up by a nibble holds the low nibble in its low byte
// and the high nibble in bits 8..11, so one mask leaves both in place. One
// widening instead of two unpacks and a lane insert.
inline __m256i bytes_from_nibbles_32_interleaved(const uint8_t * rsi) {
    const __m256i w = _mm256_cvtepu8_epi16(_mm_loadu_si128((const __m128i *) rsi));
    return _mm256_and_si256(_mm256_or_si256(w, _mm256_slli_epi16(w, 4)), _mm256_set1_epi16(0x0F0F));
}

// The 32 bits of a little-endian word to 32 bytes: 0xFF where the bit is set.
inline __m256i bytes_from_bits_32(const uint8_t * x) {
    uint32_t x32;
    memcpy(&x32, x, sizeof(uint32_t));
    const __m256i shuf_mask = _mm256_set_epi64x(0x0303030303030303, 0x0202020202020202,
                                                0x0101010101010101, 0x0000000000000000);
    __m256i bytes = _mm256_shuffle_epi8(_mm256_set1_epi32((int) x32), shuf_mask);
    const __m256i bit_mask = _mm256_set1_epi64x(0x7fbfdfeff7fbfdfe);
    bytes = _mm256_or_si256(bytes, bit_mask);
    return _mm256_cmpeq_epi8(bytes, _mm256_set1_epi64x(-1));
}

// Eight 32-bit sums of four products each, from unsigned x and signed y.
inline __m256i sum_i16_pairs_int(const __m256i dot) {
    return _mm256_madd_epi16(_mm256_set1_epi16(1), dot);
}

inline __m256i mul_sum_us8_pairs_int(const __m256i ax, const __m256i sy) {
    return sum_i16_pairs_int(_mm256_maddubs_epi16(ax, sy));
}

inline __m256 mul_sum_us8_pairs_float(const __m256i ax, const __m256i sy) {
    return _mm256_cvtepi32_ps(mul_sum_us8_pairs_int(ax, sy));
}

// Signed x and signed y: |x| times y with x's sign.
inline __m256i mul_sum_i8_pairs_int(const __m256i x, const __m256i y) {
    const __m256i ax = _mm256_sign_epi8(x, x);
    const __m256i sy = _mm256_sign_epi8(y, x);
    return mul_sum_us8_pairs_int(ax, sy);
}

inline __m256 mul_sum_i8_pairs_float(const __m256i x, const __m256i y) {
    return _mm256_cvtepi32_ps(mul_sum_i8_pairs_int(x, y));
}

// Row-group dot products (R weight rows, bx bytes apart, against one
// activation row) reuse no weight row: the rows stream from memory once, and
// the hardware prefetchers alone do not keep R streams ahead. Each row
// fetches byte `at` of the matching row of the group that runs next on the
// thread (`next`, R rows bx bytes apart: usually the rows right after the
// group, at the end of a thread's run the first rows of its next run; null
// where none is known), so that a group starts from the cache rather than
// from memory.
template <int R>
inline void prefetch_group(const char * next, size_t bx, size_t at) {
    if (next != nullptr) {
        #pragma GCC unroll 16
        for (int r = 0; r < R; r++) {
            _mm_prefetch(next + (size_t) r * bx + at, _MM_HINT_T0);
        }
    }
}

// Block i of weight row r, the rows bx bytes apart from vx.
template <typename Block>
inline const Block & row_block(const char * vx, size_t bx, int r, int i) {
    return ((const Block *) (vx + (size_t) r * bx))[i];
}

// The row-group loop over n values in 32-value blocks: per block,
// prepare(activation block) gives what the rows share, then term(weight
// block, activation block, shared, acc, offset sum) runs for each of the R
// rows, each row with its own accumulators, so that a row's result (its
// accumulator's lane sum, plus its offset sum where the format has offsets)
// is the one-row loop's (R = 1) bit for bit, while the group fetches the
// group at `next` ahead (the one-row loop: null).
template <int R, typename Block, typename Partner, bool offsets, class Prepare, class Term>
inline void dot_rows(const int n, float * s, const char * vx, size_t bx, const void * vy, const char * next,
                     Prepare prepare, Term term) {
    const Partner * y = (const Partner *) vy;
    __m256 acc[R];
    float  summs[R];
    #pragma GCC unroll 8
    for (int r = 0; r < R; r++) {
        acc[r]   = _mm256_setzero_ps();
        summs[r] = 0.0f;
    }
    for (int i = 0; i < n / 32; i++) {
        prefetch_group<R>(next, bx, (size_t) i * sizeof(Block));
        const auto shared = prepare(y[i]);
        #pragma GCC unroll 8
        for (int r = 0; r < R; r++) {
            term(row_block<Block>(vx, bx, r, i), y[i], shared, acc[r], summs[r]);
        }
    }
    #pragma GCC unroll 8
    for (int r = 0; r < R; r++) {
        s[r] = offsets ? hsum_float_8(acc[r]) + summs[r] : hsum_float_8(acc[r]);
    }
}

// The unsigned quants u against signed y, less the zero level z times y
// (once per block for all rows): the 16-bit pair sums of (u - z)·y, exact
// while u <= 31, without the sign steps of the signed form, whose sums they
// equal (y never -128).
struct unsigned_partner {
    __m256i y, zy;
};

template <int z>
inline unsigned_partner unsigned_partner_of(__m256i y) {
    return unsigned_partner{ y, _mm256_maddubs_epi16(_mm256_set1_epi8(z), y) };
}

template <int z>
inline unsigned_partner unsigned_partner_of(const int8_t * qs) {
    return unsigned_partner_of<z>(_mm256_loadu_si256((const __m256i *) qs));
}

// The unsigned partner with its block's scale in all lanes, what a row
// group of unsigned quants shares per partner block.
struct scaled_unsigned_partner {
    unsigned_partner p;
    __m256           d;
};

inline __m256 unsigned_dot(__m256i u, const unsigned_partner & p) {
    return _mm256_cvtepi32_ps(sum_i16_pairs_int(_mm256_sub_epi16(_mm256_maddubs_epi16(u, p.y), p.zy)));
}

} // namespace int8_dot
