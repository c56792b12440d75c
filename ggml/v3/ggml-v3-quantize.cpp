// The v3 quantize entry points: whole chunks through the reference
// quantizers (stored weights never depend on the machine), with the level
// histograms of the 32-value types in 16 bins.

#include "ggml-v3-impl.h"
#include "ggml-quants.h"

using namespace ggml_cur;

namespace ggml_v3 {

// Bin of each stored level of one block, per 32-value type.
static void count_q4_0(const void * b, int64_t * hist) {
    // Each byte holds two levels, so a block adds 32 counts. Counts are added to what hist already
    // holds; the caller clears it when a fresh histogram is wanted.
    const block_q4_0 * x = (const block_q4_0 *) b;
    for (int j = 0; j < QK4_0 / 2; j++) {
        hist[x->qs[j] & 15]++;
        hist[x->qs[j] >> 4]++;
    }
}

static void count_q4_1(const void * b, int64_t * hist) {
    const block_q4_1 * x = (const block_q4_1 *) b;
    for (int j = 0; j < QK4_1 / 2; j++) {
        hist[x->qs[j] & 15]++;
        hist[x->qs[j] >> 4]++;
    }
}

// The 5-bit levels, halved.
static void count_fifth(const uint8_t * qs, const uint8_t * qh_bytes, int64_t * hist) {
    // The fifth bits are copied out with memcpy, as qh is a byte array with no alignment promise
    // for a 32-bit read.
    uint32_t qh;
    memcpy(&qh, qh_bytes, sizeof(qh));
    // Bit j belongs to the low nibble of byte j and bit j + 16 to its high nibble. A low nibble of
    // 5 with its bit set is level 21, counted in bin 10.
    for (int j = 0; j < 16; j++) {
        const int lo = (qs[j] & 15) | (int) (((qh >> j) & 1) << 4);
        const int hi = (qs[j] >> 4) | (int) (((qh >> (j + 16)) & 1) << 4);
        hist[lo / 2]++;
        hist[hi / 2]++;
    }
}

static void count_q5_0(const void * b, int64_t * hist) {
    const block_q5_0 * x = (const block_q5_0 *) b;
    count_fifth(x->qs, x->qh, hist);
}

static void count_q5_1(const void * b, int64_t * hist) {
    const block_q5_1 * x = (const block_q5_1 *) b;
    count_fifth(x->qs, x->qh, hist);
}

static void count_q8_0(const void * b, int64_t * hist) {
    const block_q8_0 * x = (const block_q8_0 *) b;
    for (int j = 0; j < QK8_0; j++) {
        // Division truncates toward zero, so -15..15 all land in bin 8, nearly twice the width of
        // the other bins. 127 goes to bin 15, -127 to bin 1, and only -128 would reach bin 0.
        hist[x->qs[j] / 16 + 8]++;
    }
}

// The shape shared by the reference quantizers, which lets one loop serve every type that has an
// encoder here.
typedef void (*quantize_rows_t)(const float * x, void * y, int64_t k);
typedef void (*count_levels_t)(const void * block, int64_t * hist);

// n values, k at a time, each k-value row through the reference quantizer;
// count == nullptr: the type has no histogram (the K types); hist ==
// nullptr: the caller wants none.
static size_t quantize_rows(const float * src, void * dst, int n, int k, int64_t * hist, int blck, size_t size,
                            quantize_rows_t quantize, count_levels_t count) {
    char * const out = (char *) dst;
    // n must be a multiple of k, since a shorter last row would still be handled as k values, and
    // k a multiple of blck so that rows begin on block boundaries. With n = 0 nothing is written
    // and the result is 0.
    for (int b = 0; b < n; b += k) {
        // Turns a value index into a byte offset: with 32-value blocks of 18 bytes, the row at b =
        // 64 starts at byte 36.
        char * const row = out + (size_t) (b / blck) * size;
        quantize(src + b, row, k);
        // The levels are read back from the blocks just written, so the histogram describes what
        // is stored, not the input floats.
        if (count != nullptr && hist != nullptr) {
            for (int i = 0; i < k / blck; i++) {
                count(row + (size_t) i * size, hist);
            }
        }
    }
    // The size follows from n alone: 128 values in 32-value blocks of 18 bytes give 72.
    return (size_t) (n / blck) * size;
}

} // namespace ggml_v3

using namespace ggml_v3;

extern "C" {

// The block length, the block size and the two callbacks must all belong to the same type, because
// quantize_rows cannot check that they match.
size_t ggml_v3_quantize_q4_0(const float * src, void * dst, int n, int k, int64_t * hist) {
    return quantize_rows(src, dst, n, k, hist, QK4_0, sizeof(block_q4_0), quantize_row_q4_0_reference, count_q4_0);
}

size_t ggml_v3_quantize_q4_1(const float * src, void * dst, int n, int k, int64_t * hist) {
    return quantize_rows(src, dst, n, k, hist, QK4_1, sizeof(block_q4_1), quantize_row_q4_1_reference, count_q4_1);
}

size_t ggml_v3_quantize_q5_0(const float * src, void * dst, int n, int k, int64_t * hist) {
    return quantize_rows(src, dst, n, k, hist, QK5_0, sizeof(block_q5_0), quantize_row_q5_0_reference, count_q5_0);
}

size_t ggml_v3_quantize_q5_1(const float * src, void * dst, int n, int k, int64_t * hist) {
    return quantize_rows(src, dst, n, k, hist, QK5_1, sizeof(block_q5_1), quantize_row_q5_1_reference, count_q5_1);
}

size_t ggml_v3_quantize_q8_0(const float * src, void * dst, int n, int k, int64_t * hist) {
    return quantize_rows(src, dst, n, k, hist, QK8_0, sizeof(block_q8_0), quantize_row_q8_0_reference, count_q8_0);
}

// With no counter passed, hist is left untouched even when the caller supplies one; the same holds
// for the other K types below.
size_t ggml_v3_quantize_q2_K(const float * src, void * dst, int n, int k, int64_t * hist) {
    return quantize_rows(src, dst, n, k, hist, QK_K, sizeof(block_q2_K), quantize_row_q2_K_reference, nullptr);
}

size_t ggml_v3_quantize_q3_K(const float * src, void * dst, int n, int k, int64_t * hist) {
    return quantize_rows(src, dst, n, k, hist, QK_K, sizeof(block_q3_K), quantize_row_q3_K_reference, nullptr);
}

size_t ggml_v3_quantize_q4_K(const float * src, void * dst, int n, int k, int64_t * hist) {
    return quantize_rows(src, dst, n, k, hist, QK_K, sizeof(block_q4_K), quantize_row_q4_K_reference, nullptr);
}

size_t ggml_v3_quantize_q5_K(const float * src, void * dst, int n, int k, int64_t * hist) {
    return quantize_rows(src, dst, n, k, hist, QK_K, sizeof(block_q5_K), quantize_row_q5_K_reference, nullptr);
}

size_t ggml_v3_quantize_q6_K(const float * src, void * dst, int n, int k, int64_t * hist) {
    return quantize_rows(src, dst, n, k, hist, QK_K, sizeof(block_q6_K), quantize_row_q6_K_reference, nullptr);
}

// No encoder for the iq2 types in this generation: only the byte count.
size_t ggml_v3_quantize_iq2_xxs(const float * src, void * dst, int n, int k, int64_t * hist) {
    // Neither dst nor hist is touched, so a nonzero result here does not mean that blocks were
    // written.
    GGML_UNUSED(src), GGML_UNUSED(dst), GGML_UNUSED(k), GGML_UNUSED(hist);
    return (size_t) (n / QK_K) * sizeof(block_iq2_xxs);
}

size_t ggml_v3_quantize_iq2_xs(const float * src, void * dst, int n, int k, int64_t * hist) {
    GGML_UNUSED(src), GGML_UNUSED(dst), GGML_UNUSED(k), GGML_UNUSED(hist);
    return (size_t) (n / QK_K) * sizeof(block_iq2_xs);
}

// src and dst are the bases of the whole arrays, while start and n count values. The result is the
// byte size of this chunk alone, so a caller can add up the results of several chunks. The counts
// in hist are plain increments, so chunks run in parallel need a histogram each.
size_t ggml_v3_quantize_chunk(enum ggml_v3_type type, const float * src, void * dst, int start, int n,
                              int64_t * hist) {
    // The switch finishes the unblocked types itself, checks the start of the block types and
    // turns the rest away before the table is searched.
    switch (type) {
        case GGML_V3_TYPE_F32:
            // One value is one element here, so start indexes both arrays directly; hist is not
            // used for this type or for F16.
            memcpy((float *) dst + start, src + start, (size_t) n * sizeof(float));
            return (size_t) n * sizeof(float);
        case GGML_V3_TYPE_F16:
            ggml_v3_fp32_to_fp16_row(src + start, (ggml_v3_fp16_t *) dst + start, n);
            return (size_t) n * sizeof(ggml_v3_fp16_t);
        // A start inside a block has no byte address of its own: 48 fails for 32-value blocks, 64
        // passes. Only start is checked, so n must be whole blocks by the caller's care.
        case GGML_V3_TYPE_Q4_0: GGML_V3_ASSERT(start % QK4_0 == 0); break;
        case GGML_V3_TYPE_Q4_1: GGML_V3_ASSERT(start % QK4_1 == 0); break;
        case GGML_V3_TYPE_Q5_0: GGML_V3_ASSERT(start % QK5_0 == 0); break;
        case GGML_V3_TYPE_Q5_1: GGML_V3_ASSERT(start % QK5_1 == 0); break;
        case GGML_V3_TYPE_Q8_0: GGML_V3_ASSERT(start % QK8_0 == 0); break;
        case GGML_V3_TYPE_Q2_K:
        case GGML_V3_TYPE_Q3_K:
        case GGML_V3_TYPE_Q4_K:
        case GGML_V3_TYPE_Q5_K:
        case GGML_V3_TYPE_Q6_K:
        case GGML_V3_TYPE_IQ2_XXS:
        case GGML_V3_TYPE_IQ2_XS: GGML_V3_ASSERT(start % QK_K == 0); break;
        default:
            // the retired slots, the partner formats and the integer types
            return 0;
    }

    // Every block type the switch lets through needs a row here; a type added to the switch alone
    // would end at the final return with nothing written.
    static const struct {
        enum ggml_v3_type type;
        size_t (*quantize)(const float * src, void * dst, int n, int k, int64_t * hist);
    } chunk_quantizers[] = {
        { GGML_V3_TYPE_Q4_0, ggml_v3_quantize_q4_0 }, { GGML_V3_TYPE_Q4_1, ggml_v3_quantize_q4_1 },
        { GGML_V3_TYPE_Q5_0, ggml_v3_quantize_q5_0 }, { GGML_V3_TYPE_Q5_1, ggml_v3_quantize_q5_1 },
        { GGML_V3_TYPE_Q8_0, ggml_v3_quantize_q8_0 }, { GGML_V3_TYPE_Q2_K, ggml_v3_quantize_q2_K },
        { GGML_V3_TYPE_Q3_K, ggml_v3_quantize_q3_K }, { GGML_V3_TYPE_Q4_K, ggml_v3_quantize_q4_K },
        { GGML_V3_TYPE_Q5_K, ggml_v3_quantize_q5_K }, { GGML_V3_TYPE_Q6_K, ggml_v3_quantize_q6_K },
        { GGML_V3_TYPE_IQ2_XXS, ggml_v3_quantize_iq2_xxs }, { GGML_V3_TYPE_IQ2_XS, ggml_v3_quantize_iq2_xs },
    };
    // the chunk is one row of n values, written from its own first block on
    const size_t offset = (size_t) (start / ggml_v3_blck_size(type)) * ggml_v3_type_size(type);
    for (const auto & q : chunk_quantizers) {
        if (q.type == type) {
            // Passing n as the row length too makes quantize_rows run its loop once, so the chunk
            // needs no knowledge of the tensor's real row length.
            return q.quantize(src + start, (char *) dst + offset, n, n, hist);
        }
    }
    // Not reached while the table covers every type the switch admits.
    return 0;
}

} // extern "C"
