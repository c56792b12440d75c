// A whole MUL_MAT of an F16 weight with several matrices in dims 2 and 3 as
// one batched cuBLAS GEMM: strided when the matrices form one regular
// sequence, else through device arrays of per-matrix pointers.

#include "ggml-cuda-matmul.cuh"
#include "ggml-cuda-buffer.cuh"
#include "ggml-cuda-check.cuh"
#include "ggml-cuda-ops.cuh"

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

void ggml_cuda_mul_mat_batched_cublas(ggml_backend_cuda_context & ctx, const ggml_tensor * src0,
                                      const ggml_tensor * src1, ggml_tensor * dst) {
    GGML_ASSERT(!ggml_is_transposed(src0));
    GGML_ASSERT(!ggml_is_transposed(src1));
    GGML_ASSERT(ggml_backend_buffer_is_cuda(src0->buffer));
    GGML_ASSERT(src0->type == GGML_TYPE_F16);

    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    const size_t nb00 = src0->nb[0], nb01 = src0->nb[1], nb02 = src0->nb[2], nb03 = src0->nb[3];
    const int64_t ne10 = src1->ne[0], ne11 = src1->ne[1], ne12 = src1->ne[2], ne13 = src1->ne[3];
    const size_t nb10 = src1->nb[0], nb11 = src1->nb[1], nb12 = src1->nb[2], nb13 = src1->nb[3];
    const size_t nb0 = dst->nb[0], nb2 = dst->nb[2], nb3 = dst->nb[3];
    (void) ne00;

    cudaStream_t main_stream = ctx.stream();
    cublasHandle_t handle = ctx.cublas_handle();
    CUBLAS_CHECK(cublasSetStream(handle, main_stream));

    // src1 as F16, converted as the dense memory it is a permutation of:
    // element strides stay those of src1
    ggml_cuda_pool_alloc<half> src1_f16_alloc(ctx.pool());
    const half * src1_f16 = (const half *) src1->data;
    const size_t s11 = nb11 / nb10, s12 = nb12 / nb10, s13 = nb13 / nb10;
    if (src1->type != GGML_TYPE_F16) {
        const to_fp16_launcher to_fp16_cuda = ggml_get_to_fp16_cuda(src1->type);
        GGML_ASSERT(to_fp16_cuda != nullptr);
        src1_f16_alloc.alloc(ggml_nelements(src1));
        to_fp16_cuda(src1->data, src1_f16_alloc.get(), ggml_nelements(src1), main_stream);
        src1_f16 = src1_f16_alloc.get();
    }

    const ggml_cuda_gemm_f16_result out(dst->op_params[0] == 0);
    ggml_cuda_pool_alloc<half> dst_f16(ctx.pool());
    char * dst_t = out.halves ? (char *) dst_f16.alloc(ggml_nelements(dst)) : (char *) dst->data;
    const size_t nbd2 = out.stride(nb2);
    const size_t nbd3 = out.stride(nb3);

    GGML_ASSERT(ne12 % ne02 == 0);
    GGML_ASSERT(ne13 % ne03 == 0);
    const int64_t r2 = ne12 / ne02;
    const int64_t r3 = ne13 / ne03;

    if (r2 == 1 && r3 == 1 && nb02 * ne02 == nb03 && nb12 * ne12 == nb13) {
        CUBLAS_CHECK(cublasGemmStridedBatchedEx(handle, CUBLAS_OP_T, CUBLAS_OP_N, (int) ne01, (int) ne11, (int) ne10,
                                                out.alpha, src0->data, CUDA_R_16F, (int) (nb01 / nb00),
                                                (long long) (nb02 / nb00), src1_f16, CUDA_R_16F, (int) s11,
                                                (long long) s12, out.beta, dst_t, out.data_type, (int) ne01,
                                                (long long) (nb2 / nb0), (int) (ne12 * ne13), out.compute_type,
                                                CUBLAS_GEMM_DEFAULT_TENSOR_OP));
    } else {
        const int64_t ne23 = ne12 * ne13;
        ggml_cuda_pool_alloc<const void *> ptrs_src(ctx.pool(), 2 * ne23);
        ggml_cuda_pool_alloc<void *> ptrs_dst(ctx.pool(), ne23);

        const size_t half_size = sizeof(half);
        ggml_cuda_compute_batched_ptrs((const half *) src0->data, src1_f16, dst_t, ptrs_src.get(), ptrs_dst.get(), ne12,
                                       ne13, nb02, nb03, s12 * half_size, s13 * half_size, nbd2, nbd3, r2, r3,
                                       main_stream);
        CUDA_CHECK(cudaGetLastError());

        CUBLAS_CHECK(cublasGemmBatchedEx(handle, CUBLAS_OP_T, CUBLAS_OP_N, (int) ne01, (int) ne11, (int) ne10,
                                         out.alpha, (const void **) (ptrs_src.get() + 0 * ne23), CUDA_R_16F,
                                         (int) (nb01 / nb00),
                                         (const void **) (ptrs_src.get() + 1 * ne23), CUDA_R_16F, (int) s11, out.beta,
                                         (void **) ptrs_dst.get(), out.data_type, (int) ne01, (int) ne23,
                                         out.compute_type, CUBLAS_GEMM_DEFAULT_TENSOR_OP));
    }

    if (out.halves) {
        const to_fp32_launcher to_fp32_cuda = ggml_get_to_fp32_cuda(GGML_TYPE_F16);
        to_fp32_cuda(dst_f16.get(), (float *) dst->data, ggml_nelements(dst), main_stream);
    }
}

} // namespace ggml_cuda
