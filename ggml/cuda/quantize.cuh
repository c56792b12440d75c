#pragma once

// The q8_1 activation quantizer of the matrix products: rows of floats into
// rows of whole q8_1 blocks, the values past a row's end quantized from 0.

#include "ggml-cuda-buffer.cuh"

#include <cstdint>

namespace ggml_cuda {

constexpr int CUDA_QUANTIZE_BLOCK_SIZE = 256;

// Quantizes nrows rows of ncols floats (row i at x + i ncols) into nrows
// rows of ncols_padded values (row i at q8_1 block i ncols_padded / 32 of
// vy); ncols_padded is a multiple of 32, at least ncols. Queued on stream.
void quantize_row_q8_1_cuda(const float * x, void * vy, int64_t ncols, int64_t nrows, int64_t ncols_padded,
                            cudaStream_t stream);

// The q8_1 column length for rows of ne10 values.
constexpr int64_t ggml_cuda_padded_col_size(int64_t ne10) {
    return ne10 % MATRIX_ROW_PADDING == 0 ? ne10 : ne10 + MATRIX_ROW_PADDING - ne10 % MATRIX_ROW_PADDING;
}

} // namespace ggml_cuda
