#pragma once

// The CUDA backend's buffers as the rest of the backend sees them: device
// buffers of one device, row-split buffers with their per-tensor GPU record,
// and pinned host memory.

#include "common.cuh"
#include "ggml-cuda-info.cuh"
#include "ggml-cuda-context.cuh"

#include "ggml-backend-impl.h"
#include "ggml.h"

#include <cstdint>

namespace ggml_cuda {

// Quantized rows on a device are readable up to the next multiple of this
// many columns: buffers allocate that fill after the last row, zeroed.
constexpr int64_t MATRIX_ROW_PADDING = 512;

// The bytes a tensor takes in a device buffer: its own and, for a quantized
// tensor, the fill of its last row.
size_t ggml_cuda_padded_nbytes(const ggml_tensor * tensor);

// The device of a CUDA backend (ggml_backend_is_cuda).
int ggml_backend_cuda_get_device(ggml_backend_t backend);

// Whether the buffer is a device buffer; its device.
bool ggml_backend_buffer_is_cuda(ggml_backend_buffer_t buffer);
int ggml_backend_cuda_buffer_device(ggml_backend_buffer_t buffer);

// A row-split tensor's bands: one block per device that holds rows (its rows
// back to back, then the fill), and that device's events, one per stream.
struct ggml_tensor_extra_gpu {
    void * data_device[GGML_CUDA_MAX_DEVICES];
    cudaEvent_t events[GGML_CUDA_MAX_DEVICES][GGML_CUDA_MAX_STREAMS];
};

bool ggml_backend_buffer_is_cuda_split(ggml_backend_buffer_t buffer);

// Rows [*row_low, *row_high) of the tensor that device `id` holds under the
// normalised split (16 fractions, entry i where device i starts).
void ggml_cuda_get_row_split(int64_t * row_low, int64_t * row_high, const ggml_tensor * tensor,
                             const float * tensor_split, int id);

// The normalised split of a split buffer type.
const float * ggml_backend_cuda_split_buffer_type_split(ggml_backend_buffer_type_t buft);

// Pinned host memory, or null (GGML_CUDA_NO_PINNED set, or refused by the
// runtime after a warning).
void * ggml_cuda_host_malloc(size_t size);

} // namespace ggml_cuda
