// A whole MUL_MAT of an F16 weight with several matrices in dims 2 and 3 as
// one batched cuBLAS GEMM (the algorithm is ggml-cuda-cublas.cuh, shared
// with the older offload), and the kernel that fills its pointer arrays.

#include "ggml-cuda-cublas.cuh"
#include "ggml-cuda-current.cuh"
#include "ggml-cuda-matmul.cuh"

#include <algorithm>

namespace ggml_cuda {

namespace {

// Pointer (i12, i13) of each operand: src0's matrix broadcast by r2 and r3.
__global__ void k_compute_batched_ptrs(const half * src0_as_f16, const half * src1_as_f16, char * dst,
                                       const void ** ptrs_src, void ** ptrs_dst, int64_t ne12, int64_t ne13,
                                       int64_t ne23, size_t nb02, size_t nb03, size_t nb12, size_t nb13, size_t nbd2,
                                       size_t nbd3, int64_t r2, int64_t r3) {
    const int64_t i13 = (int64_t) blockIdx.x * blockDim.x + threadIdx.x;
    const int64_t i12 = (int64_t) blockIdx.y * blockDim.y + threadIdx.y;
    if (i13 >= ne13 || i12 >= ne12) {
        return;
    }
    const int64_t i03 = i13 / r3;
    const int64_t i02 = i12 / r2;
    const int64_t index = i13 * ne12 + i12;
    ptrs_src[0 * ne23 + index] = (const char *) src0_as_f16 + i02 * nb02 + i03 * nb03;
    ptrs_src[1 * ne23 + index] = (const char *) src1_as_f16 + i12 * nb12 + i13 * nb13;
    ptrs_dst[index] = dst + i12 * nbd2 + i13 * nbd3;
}

} // namespace

void ggml_cuda_compute_batched_ptrs(const half * src0_as_f16, const half * src1_as_f16, char * dst,
                                    const void ** ptrs_src, void ** ptrs_dst, const int64_t ne12, const int64_t ne13,
                                    const size_t nb02, const size_t nb03, const size_t nb12, const size_t nb13,
                                    const size_t nbd2, const size_t nbd3, const int64_t r2, const int64_t r3,
                                    cudaStream_t stream) {
    // blocks of at most 1024 threads cover every (i13, i12)
    const int64_t bx = std::min<int64_t>(ne13, 32);
    const int64_t by = std::min<int64_t>(ne12, 1024 / bx);
    const dim3 block_dims((unsigned int) bx, (unsigned int) by, 1);
    const dim3 block_nums((unsigned int) ((ne13 + bx - 1) / bx), (unsigned int) ((ne12 + by - 1) / by), 1);
    GGML_CUDA_LAUNCH(k_compute_batched_ptrs, block_nums, block_dims, 0, stream, src0_as_f16, src1_as_f16, dst,
                     ptrs_src, ptrs_dst, ne12, ne13, ne12 * ne13, nb02, nb03, nb12, nb13, nbd2, nbd3, r2, r3);
}

void current_generation::check_batched_operands(const ggml_tensor * src0, const ggml_tensor * src1) const {
    GGML_ASSERT(!ggml_is_transposed(src0));
    GGML_ASSERT(!ggml_is_transposed(src1));
    GGML_ASSERT(ggml_backend_buffer_is_cuda(src0->buffer));
    GGML_ASSERT(src0->type == GGML_TYPE_F16);
}

void ggml_cuda_mul_mat_batched_cublas(ggml_backend_cuda_context & ctx, const ggml_tensor * src0,
                                      const ggml_tensor * src1, ggml_tensor * dst) {
    current_generation gen{ ctx };
    ggml_cuda_gen::batched_cublas(gen, __func__, src0, src1, dst);
}

} // namespace ggml_cuda
