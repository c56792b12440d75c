// The attention products of F16 key and value caches in the v3 offload,
// each a whole product on the main device: one batched half-precision
// cuBLAS GEMM over the matrices of dims 2 and 3 (strided when they form one
// regular sequence, through device-built pointer arrays otherwise), and the
// two single-column kernels that read the F16 views in place. The kernels
// are the CUDA backend's.

#include "ggml-v3-cuda-mm.cuh"

#include "ggml-cuda-matmul.cuh"

namespace ggml_v3_cuda {

namespace {

// The operands' data on the main device, which becomes current, and its
// stream 0.
struct main_device_operands {
    cudaStream_t stream;
    const void * src0;
    const float * src1;
    float * dst;
};

main_device_operands on_main_device(const ggml_v3_tensor * src0, const ggml_v3_tensor * src1,
                                    const ggml_v3_tensor * dst) {
    ggml_v3_cuda_set_device(g_main_device_v3);
    return { g_cudaStreams_v3[g_main_device_v3][0], ggml_v3_cuda_device_data(src0, g_main_device_v3),
             (const float *) ggml_v3_cuda_device_data(src1, g_main_device_v3),
             (float *) ggml_v3_cuda_device_data(dst, g_main_device_v3) };
}

} // namespace

void ggml_v3_cuda_mul_mat_mat_batched_cublas(const ggml_v3_tensor * src0, const ggml_v3_tensor * src1,
                                             ggml_v3_tensor * dst) {
    GGML_V3_ASSERT(!ggml_v3_is_transposed(src0));
    GGML_V3_ASSERT(!ggml_v3_is_transposed(src1));
    GGML_V3_ASSERT(src0->backend != GGML_V3_BACKEND_GPU_SPLIT);
    GGML_V3_ASSERT(src0->type == GGML_V3_TYPE_F16);

    const int64_t ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    const size_t nb00 = src0->nb[0], nb01 = src0->nb[1], nb02 = src0->nb[2], nb03 = src0->nb[3];
    const int64_t ne10 = src1->ne[0], ne11 = src1->ne[1], ne12 = src1->ne[2], ne13 = src1->ne[3];
    const size_t nb10 = src1->nb[0], nb11 = src1->nb[1], nb12 = src1->nb[2], nb13 = src1->nb[3];
    const size_t nb0 = dst->nb[0], nb2 = dst->nb[2], nb3 = dst->nb[3];

    const main_device_operands op = on_main_device(src0, src1, dst);
    cudaStream_t main_stream = op.stream;
    cublasHandle_t handle = g_cublas_handles_v3[g_main_device_v3];
    CUBLAS_CHECK_V3(cublasSetStream(handle, main_stream));

    const half * src0_f16 = (const half *) op.src0;
    const float * src1_ddf = op.src1;
    float * dst_ddf = op.dst;

    // src1 as F16, converted as the dense memory it is a permutation of:
    // its element strides stay, the byte strides of the F32 source halve
    ggml_v3_cuda_pool_alloc<half> src1_f16_alloc;
    const half * src1_f16 = (const half *) src1_ddf;
    size_t nb12_f16 = nb12;
    size_t nb13_f16 = nb13;
    if (src1->type != GGML_V3_TYPE_F16) {
        const to_fp16_cuda_t to_fp16_cuda = ggml_v3_get_to_fp16_cuda(src1->type);
        GGML_V3_ASSERT(to_fp16_cuda != nullptr);
        const int64_t ne = ggml_v3_nelements(src1);
        src1_f16_alloc.alloc(ne);
        to_fp16_cuda(src1_ddf, src1_f16_alloc.get(), (int) ne, main_stream);
        src1_f16 = src1_f16_alloc.get();
        nb12_f16 = nb12 / (sizeof(float) / sizeof(half));
        nb13_f16 = nb13 / (sizeof(float) / sizeof(half));
    }

    // the default precision writes halves, converted to F32 at the end
    const ggml_cuda::ggml_cuda_gemm_f16_result out(dst->op_params[0] == 0);
    ggml_v3_cuda_pool_alloc<half> dst_f16;
    char * dst_t = out.halves ? (char *) dst_f16.alloc(ggml_v3_nelements(dst)) : (char *) dst_ddf;
    const size_t nbd2 = out.stride(nb2);
    const size_t nbd3 = out.stride(nb3);

    GGML_V3_ASSERT(ne12 % ne02 == 0);
    GGML_V3_ASSERT(ne13 % ne03 == 0);
    const int64_t r2 = ne12 / ne02;
    const int64_t r3 = ne13 / ne03;

    if (r2 == 1 && r3 == 1 && nb02 * ne02 == nb03 && nb12 * ne12 == nb13) {
        CUBLAS_CHECK_V3(cublasGemmStridedBatchedEx(
            handle, CUBLAS_OP_T, CUBLAS_OP_N, (int) ne01, (int) ne11, (int) ne10, out.alpha,
            (const char *) src0_f16, CUDA_R_16F, (int) (nb01 / nb00), (long long) (nb02 / nb00),
            (const char *) src1_f16, CUDA_R_16F, (int) (nb11 / nb10), (long long) (nb12 / nb10), out.beta,
            (char *) dst_t, out.data_type, (int) ne01, (long long) (nb2 / nb0), (int) (ne12 * ne13), out.compute_type,
            CUBLAS_GEMM_DEFAULT_TENSOR_OP));
    } else {
        const int ne23 = (int) (ne12 * ne13);
        ggml_v3_cuda_pool_alloc<const void *> ptrs_src(2 * (size_t) ne23);
        ggml_v3_cuda_pool_alloc<void *> ptrs_dst((size_t) ne23);

        // any number of pairs: blocks of at most 1024 threads cover them
        ggml_cuda::ggml_cuda_compute_batched_ptrs(src0_f16, src1_f16, dst_t, ptrs_src.get(), ptrs_dst.get(), ne12, ne13,
                                                  nb02, nb03, nb12_f16, nb13_f16, nbd2, nbd3, r2, r3, main_stream);
        CUDA_CHECK_V3(cudaGetLastError());

        CUBLAS_CHECK_V3(cublasGemmBatchedEx(
            handle, CUBLAS_OP_T, CUBLAS_OP_N, (int) ne01, (int) ne11, (int) ne10, out.alpha,
            (const void **) (ptrs_src.get() + 0 * ne23), CUDA_R_16F, (int) (nb01 / nb00),
            (const void **) (ptrs_src.get() + 1 * ne23), CUDA_R_16F, (int) (nb11 / nb10), out.beta,
            (void **) (ptrs_dst.get() + 0 * ne23), out.data_type, (int) ne01, ne23, out.compute_type,
            CUBLAS_GEMM_DEFAULT_TENSOR_OP));
    }

    if (out.halves) {
        const to_fp32_cuda_t to_fp32_cuda = ggml_v3_get_to_fp32_cuda(GGML_V3_TYPE_F16);
        to_fp32_cuda(dst_f16.get(), dst_ddf, (int) ggml_v3_nelements(dst), main_stream);
    }
}

void ggml_v3_cuda_mul_mat_vec_p021(const ggml_v3_tensor * src0, const ggml_v3_tensor * src1, ggml_v3_tensor * dst) {
    GGML_V3_ASSERT(ggml_v3_is_permuted(src0) && ggml_v3_is_permuted(src1));
    GGML_V3_ASSERT(src0->backend != GGML_V3_BACKEND_GPU_SPLIT);
    GGML_V3_ASSERT(src0->nb[0] <= src0->nb[1] && src0->nb[2] <= src0->nb[3]); // 0213 permutation
    GGML_V3_ASSERT(src1->nb[0] <= src1->nb[1] && src1->nb[2] <= src1->nb[3]); // 0213 permutation
    GGML_V3_ASSERT(src0->type == GGML_V3_TYPE_F16);
    GGML_V3_ASSERT(src1->type == GGML_V3_TYPE_F32);

    const int64_t ne00 = src0->ne[0];
    const int64_t ne01 = src0->ne[1];
    const int64_t ne02 = src0->ne[2];
    const int64_t ne12 = src1->ne[2];

    const main_device_operands op = on_main_device(src0, src1, dst);
    ggml_cuda::mul_mat_p021_f16_f32_cuda(op.src0, op.src1, op.dst, (int) ne00, (int) ne01, (int) ne02, (int) ne12,
                                         op.stream);
}

void ggml_v3_cuda_mul_mat_vec_nc(const ggml_v3_tensor * src0, const ggml_v3_tensor * src1, ggml_v3_tensor * dst) {
    GGML_V3_ASSERT(!ggml_v3_is_transposed(src0));
    GGML_V3_ASSERT(!ggml_v3_is_transposed(src1));
    GGML_V3_ASSERT(!ggml_v3_is_permuted(src0));
    GGML_V3_ASSERT(src0->backend != GGML_V3_BACKEND_GPU_SPLIT);
    GGML_V3_ASSERT(src0->type == GGML_V3_TYPE_F16);
    GGML_V3_ASSERT(src1->type == GGML_V3_TYPE_F32);

    const int64_t ne00 = src0->ne[0];
    const int64_t ne01 = src0->ne[1];
    const int64_t ne02 = src0->ne[2];
    const int64_t ne12 = src1->ne[2];
    const int64_t row_stride_x = src0->nb[1] / sizeof(half);
    const int64_t channel_stride_x = src0->nb[2] / sizeof(half);

    const main_device_operands op = on_main_device(src0, src1, dst);
    ggml_cuda::mul_mat_vec_nc_f16_f32_cuda(op.src0, op.src1, op.dst, (int) ne00, (int) ne01, (int) row_stride_x,
                                           (int) channel_stride_x, (int) ne12, (int) (ne12 / ne02), op.stream);
}

} // namespace ggml_v3_cuda
