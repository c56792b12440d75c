// The file quantizers of the second generation: rows of floats to blocks
// with the reference quantizers, each row's quants then counted into a
// 16-bin histogram, and the chunk entry points of the two layouts.

#include "ggml-v2-quants.h"

namespace ggml_v2 {

namespace {

// 4-bit quants: bin q, whatever the layout.
template <typename block>
void count_4bit(const block & b, int64_t * hist) {
    // Each byte holds two quants, so both halves are counted and their order does not matter: 0x3A
    // adds one to bin 10 and one to bin 3. Taking the length from qs lets blocks of different
    // sizes share this function.
    for (size_t j = 0; j < sizeof(b.qs); j++) {
        hist[b.qs[j] & 0x0F]++;
        hist[b.qs[j] >> 4]++;
    }
}

// 5-bit quants: bin q / 2; the fifth bit meets its own value's nibble.
template <typename block, nibble_fn nibble>
void count_5bit(const block & b, int64_t * hist) {
    for (int j = 0; j < 32; j++) {
        // Halving fits the 32 possible quants into 16 bins: nibble 5 with the fifth bit set is 21
        // and goes to bin 10, and the largest, 31, to bin 15.
        hist[(nibble(b.qs, 32, j) + fifth_bit(b.qh, j)) / 2]++;
    }
}

// Signed bytes: bin q / 16 + 8, the division toward zero.
void count_8bit(const block_q8_0 & b, int64_t * hist) {
    for (int j = 0; j < QK8_0; j++) {
        // Maps -128 to bin 0 and 127 to bin 15. Because the division truncates, -15 to 15 all fall
        // into bin 8, which is thus nearly twice as wide as its neighbours, and -16 is the first
        // value in bin 7.
        hist[b.qs[j] / 16 + 8]++;
    }
}

// Quantizes n floats in rows of k and returns the bytes written. The bins in hist are added to and
// not cleared, so a caller can total several calls but must zero them before the first.
template <typename block, int qk>
size_t quantize_rows(const float * src, void * dst, int n, int k, int64_t * hist, ggml_v2_quantize_row_t quantize,
                     void (*count)(const block &, int64_t *)) {
    // A row has to fill whole blocks, or the next row would start inside a block and b / qk below
    // would round down.
    GGML_V2_ASSERT(k % qk == 0);
    // n == 0 is tested first so that an empty input with k of 0 passes without a division by zero.
    // chunk depends on this, as it passes its n for both.
    GGML_V2_ASSERT(n == 0 || (k > 0 && n % k == 0));
    block * y = (block *) dst;
    for (int b = 0; b < n; b += k) {
        // With rows of 64 and blocks of 32 values, the second row starts at float 64 and at block
        // 2.
        block * row = y + b / qk;
        // Must run before the counting, which reads the quants back from the blocks just written.
        quantize(src + b, row, k);
        // null: the caller wants no histogram
        for (int i = 0; hist != nullptr && i < k / qk; i++) {
            count(row[i], hist);
        }
    }
    // For example, 128 floats in blocks of 32 give 4 times the block size.
    return (size_t) (n / qk) * sizeof(block);
}

} // namespace

size_t quantize_q4_0(const float * src, void * dst, int n, int k, int64_t * hist) {
    return quantize_rows<block_q4_0, QK4_0>(src, dst, n, k, hist, quantize_row_q4_0_reference, count_4bit);
}
size_t quantize_q4_1(const float * src, void * dst, int n, int k, int64_t * hist) {
    return quantize_rows<block_q4_1, QK4_1>(src, dst, n, k, hist, quantize_row_q4_1_reference, count_4bit);
}
// The nibble reader has to match the order the quantizer writes. With the other one, a fifth bit
// would be joined to a different value's nibble and the histogram would be wrong, though the
// blocks would not change.
size_t quantize_q5_0(const float * src, void * dst, int n, int k, int64_t * hist) {
    return quantize_rows<block_q5_0, QK5_0>(src, dst, n, k, hist, quantize_row_q5_0_reference,
                                            count_5bit<block_q5_0, nibble_unshuffled>);
}
size_t quantize_q5_1(const float * src, void * dst, int n, int k, int64_t * hist) {
    return quantize_rows<block_q5_1, QK5_1>(src, dst, n, k, hist, quantize_row_q5_1_reference,
                                            count_5bit<block_q5_1, nibble_unshuffled>);
}
size_t quantize_q8_0(const float * src, void * dst, int n, int k, int64_t * hist) {
    return quantize_rows<block_q8_0, QK8_0>(src, dst, n, k, hist, quantize_row_q8_0_reference, count_8bit);
}
// Writes the same block struct as quantize_q4_0; only the row quantizer differs. The bytes
// returned are therefore equal, and the size does not tell the two layouts apart.
size_t quantize_q4_0_v2(const float * src, void * dst, int n, int k, int64_t * hist) {
    return quantize_rows<block_q4_0, QK4_0>(src, dst, n, k, hist, quantize_row_q4_0_reference_v2, count_4bit);
}
size_t quantize_q4_1_v2(const float * src, void * dst, int n, int k, int64_t * hist) {
    return quantize_rows<block_q4_1, QK4_1>(src, dst, n, k, hist, quantize_row_q4_1_reference_v2, count_4bit);
}
size_t quantize_q4_2_v2(const float * src, void * dst, int n, int k, int64_t * hist) {
    return quantize_rows<block_q4_2, QK4_2>(src, dst, n, k, hist, quantize_row_q4_2_reference_v2, count_4bit);
}
size_t quantize_q4_3_v2(const float * src, void * dst, int n, int k, int64_t * hist) {
    return quantize_rows<block_q4_3, QK4_3>(src, dst, n, k, hist, quantize_row_q4_3_reference_v2, count_4bit);
}
size_t quantize_q5_0_v2(const float * src, void * dst, int n, int k, int64_t * hist) {
    return quantize_rows<block_q5_0, QK5_0>(src, dst, n, k, hist, quantize_row_q5_0_reference_v2,
                                            count_5bit<block_q5_0, nibble_shuffled>);
}
size_t quantize_q5_1_v2(const float * src, void * dst, int n, int k, int64_t * hist) {
    return quantize_rows<block_q5_1, QK5_1>(src, dst, n, k, hist, quantize_row_q5_1_reference_v2,
                                            count_5bit<block_q5_1, nibble_shuffled>);
}
// Whole signed bytes have no nibble order to differ in, so both layouts share one routine.
size_t quantize_q8_0_v2(const float * src, void * dst, int n, int k, int64_t * hist) {
    return quantize_q8_0(src, dst, n, k, hist);
}

namespace {

using file_fn = size_t (*)(const float *, void *, int, int, int64_t *);

// One row of a layout's table. qk counts values and block counts bytes; both must belong to the
// block struct that quantize writes, because chunk computes the output position from them.
struct chunk_format {
    ggml_v2_type type;
    int          qk;
    size_t       block;
    file_fn      quantize;
    const char * misaligned; // the condition a misaligned start breaks
};

// Q4_2 and Q4_3 have no entry here, so a chunk of either type in this layout writes nothing and
// returns 0.
const chunk_format k_chunks_unshuffled[] = {
    { GGML_V2_TYPE_Q4_0, QK4_0, sizeof(block_q4_0), quantize_q4_0, "start % QK4_0 == 0" },
    { GGML_V2_TYPE_Q4_1, QK4_1, sizeof(block_q4_1), quantize_q4_1, "start % QK4_1 == 0" },
    { GGML_V2_TYPE_Q5_0, QK5_0, sizeof(block_q5_0), quantize_q5_0, "start % QK5_0 == 0" },
    { GGML_V2_TYPE_Q5_1, QK5_1, sizeof(block_q5_1), quantize_q5_1, "start % QK5_1 == 0" },
    { GGML_V2_TYPE_Q8_0, QK8_0, sizeof(block_q8_0), quantize_q8_0, "start % QK8_0 == 0" },
};

const chunk_format k_chunks_shuffled[] = {
    { GGML_V2_TYPE_Q4_0, QK4_0, sizeof(block_q4_0), quantize_q4_0_v2, "start % QK4_0 == 0" },
    { GGML_V2_TYPE_Q4_1, QK4_1, sizeof(block_q4_1), quantize_q4_1_v2, "start % QK4_1 == 0" },
    { GGML_V2_TYPE_Q4_2, QK4_2, sizeof(block_q4_2), quantize_q4_2_v2, "start % QK4_2 == 0" },
    { GGML_V2_TYPE_Q4_3, QK4_3, sizeof(block_q4_3), quantize_q4_3_v2, "start % QK4_3 == 0" },
    { GGML_V2_TYPE_Q5_0, QK5_0, sizeof(block_q5_0), quantize_q5_0_v2, "start % QK5_0 == 0" },
    { GGML_V2_TYPE_Q5_1, QK5_1, sizeof(block_q5_1), quantize_q5_1_v2, "start % QK5_1 == 0" },
    { GGML_V2_TYPE_Q8_0, QK8_0, sizeof(block_q8_0), quantize_q8_0_v2, "start % QK8_0 == 0" },
};

// The chunk lands at its block offset in dst: start / (block size) blocks.
template <size_t N>
size_t chunk(const chunk_format (&formats)[N], ggml_v2_type type, const float * src, void * dst, int start, int n,
             int64_t * hist) {
    for (const chunk_format & f : formats) {
        if (f.type != type) {
            continue;
        }
        // Checked before the division below, which would otherwise round down and write over a
        // block belonging to an earlier chunk.
        if (start % f.qk != 0) {
            assert_fail(__LINE__, f.misaligned);
        }
        // dst is the start of the whole output, not of the chunk: start 64 with blocks of 32
        // values reads from src + 64 and writes at block 2. Passing n twice makes the chunk a
        // single row, so n must be a multiple of the block size, which quantize_rows asserts.
        return f.quantize(src + start, (char *) dst + (size_t) (start / f.qk) * f.block, n, n, hist);
    }
    // A type outside the table is not an error here. The caller sees the same 0 as for an empty
    // chunk.
    return 0;
}

} // namespace

// The type value alone does not tell the layouts apart: Q4_0 is accepted both here and by
// quantize_chunk_v2, so the caller must pick the function that matches the layout its reader
// expects.
size_t quantize_chunk(ggml_v2_type type, const float * src, void * dst, int start, int n, int64_t * hist) {
    return chunk(k_chunks_unshuffled, type, src, dst, start, n, hist);
}

size_t quantize_chunk_v2(ggml_v2_type type, const float * src, void * dst, int start, int n, int64_t * hist) {
    return chunk(k_chunks_shuffled, type, src, dst, start, n, hist);
}

} // namespace ggml_v2
