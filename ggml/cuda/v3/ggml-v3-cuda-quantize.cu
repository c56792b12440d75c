// The q8_1 activations of the v3 offload's integer products: the CUDA
// backend's quantizer (one thread per value, one warp per block, the
// values past a row's end quantized from 0).

#include "ggml-v3-cuda-common.cuh"

#include "quantize.cuh"

namespace ggml_v3_cuda {

void ggml_v3_quantize_row_q8_1_cuda(const float * x, void * vy, const int64_t kx, const int64_t ky,
                                    const int64_t kx_padded, cudaStream_t stream) {
    ggml_cuda::quantize_row_q8_1_cuda(x, vy, kx, ky, kx_padded, stream);
}

} // namespace ggml_v3_cuda
