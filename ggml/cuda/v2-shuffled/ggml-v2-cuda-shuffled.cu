// The shuffled-layout twin: its own process-wide state and pool, its start,
// and its product entry, which runs the shared paths with the shuffled
// layout's converters (every weight size, one src1 column included, is
// dequantized whole and multiplied by cuBLAS).

#include "ggml-v2-cuda-shuffled.h"

#include "ggml-v2-cuda.cuh"
#include "ggml-v2-cuda.h"

namespace ggml_v2_cuda {

namespace {

constexpr int MAX_CUDA_BUFFERS_V2 = 16;

twin_state g_cuda_shuffled;
ggml_v2_cuda_buffer g_cuda_buffer_pool_legacy[MAX_CUDA_BUFFERS_V2];

const twin k_twin_shuffled = { GGML_SOURCE_NAME,    &g_cuda_shuffled,
                               g_cuda_buffer_pool_legacy, MAX_CUDA_BUFFERS_V2,
                               "MAX_CUDA_BUFFERS_V2", ggml_v2_get_to_fp32_cuda_legacy,
                               nullptr };

} // namespace

const twin & twin_shuffled() { return k_twin_shuffled; }

} // namespace ggml_v2_cuda

using namespace ggml_v2_cuda;

extern "C" {

void ggml_v2_init_cublas_legacy(void) { twin_start(k_twin_shuffled); }

void ggml_v2_cuda_mul_mat_legacy(const ggml_v2_tensor * src0, const ggml_v2_tensor * src1, ggml_v2_tensor * dst,
                                 void * wdata, size_t wsize) {
    (void) wsize;
    GGML_V2_CUDA_ASSERT(ggml_v2_cuda_can_mul_mat(src0, src1, dst));
    mul_mat_any(k_twin_shuffled, src0, src1, dst, wdata);
}

} // extern "C"
