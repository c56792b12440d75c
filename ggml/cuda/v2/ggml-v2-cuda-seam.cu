// The GPU twins as the second generation's built-in offload: the library's
// seam starts the twin of the current layout at the first context made
// under it, hands it the products it accepts and the weights a runtime
// places on the GPU, and releases them when their model unloads.

#include "ggml-v2-cuda.h"
#include "ggml-v2-cuda.cuh"

#include "ggml-v2-cuda-shuffled.h"
#include "ggml-v2-offload.h"

namespace ggml_v2 {

namespace {

const offload_ops k_cuda_twins = { ggml_v2_init_cublas,      ggml_v2_init_cublas_legacy,  ggml_v2_cuda_can_mul_mat,
                                   ggml_v2_cuda_mul_mat_get_wsize, ggml_v2_cuda_mul_mat, ggml_v2_cuda_mul_mat_legacy,
                                   ggml_v2_cuda_transform_tensor, ggml_v2_cuda::ggml_v2_cuda_free_data };

} // namespace

const offload_ops * offload_built_in() { return &k_cuda_twins; }

} // namespace ggml_v2
