// The cuBLAS slice operation of the v3 offload: C = Aᵀ B in column-major
// terms, A the slice's rows of src0 (ne00 values apart), B the src1
// columns (ne10 apart), C the result columns (ne0 apart in the main
// device's full result, row_diff apart elsewhere). Half precision on
// tensor-core devices when the slice is a whole F16 or quantized weight at
// the default precision, single precision otherwise.

#include "ggml-v3-cuda-common.cuh"

namespace ggml_v3_cuda {

GGML_V3_CUDA_MUL_MAT_SLICE(ggml_v3_cuda_op_mul_mat_cublas) {
    (void) src1_ddq_i;
    (void) src1_padded_col_size;
    GGML_V3_ASSERT(src0_dd_i != nullptr);
    GGML_V3_ASSERT(src1_ddf_i != nullptr);
    GGML_V3_ASSERT(dst_dd_i != nullptr);

    const int64_t ne00 = src0->ne[0];
    const int64_t ne10 = src1->ne[0];
    const int64_t ne0 = dst->ne[0];
    const int64_t row_diff = row_high - row_low;

    int id;
    CUDA_CHECK_V3(cudaGetDevice(&id));

    // the main device's result buffer holds every row of a result on the
    // device
    const int ldc = (int) (dst->backend == GGML_V3_BACKEND_GPU && id == g_main_device_v3 ? ne0 : row_diff);

    const bool use_fp16 = g_device_caps_v3[id].cc >= 700 &&
                          (src0->type == GGML_V3_TYPE_F16 || ggml_v3_is_quantized(src0->type)) &&
                          ggml_v3_is_contiguous(src0) && row_diff == src0->ne[1] && dst->op_params[0] == 0;

    if (use_fp16) {
        ggml_v3_cuda_pool_alloc<half> src0_as_f16;
        if (src0->type != GGML_V3_TYPE_F16) {
            const to_fp16_cuda_t to_fp16_cuda = ggml_v3_get_to_fp16_cuda(src0->type);
            GGML_V3_ASSERT(to_fp16_cuda != nullptr);
            src0_as_f16.alloc(row_diff * ne00);
            to_fp16_cuda(src0_dd_i, src0_as_f16.get(), (int) (row_diff * ne00), stream);
        }
        const half * src0_ptr = src0->type == GGML_V3_TYPE_F16 ? (const half *) src0_dd_i : src0_as_f16.get();

        ggml_v3_cuda_pool_alloc<half> src1_as_f16;
        if (src1->type != GGML_V3_TYPE_F16) {
            const to_fp16_cuda_t to_fp16_cuda = ggml_v3_get_to_fp16_cuda(src1->type);
            GGML_V3_ASSERT(to_fp16_cuda != nullptr);
            src1_as_f16.alloc(src1_ncols * ne10);
            to_fp16_cuda(src1_ddf_i, src1_as_f16.get(), (int) (src1_ncols * ne10), stream);
        }
        const half * src1_ptr = src1->type == GGML_V3_TYPE_F16 ? (const half *) src1_ddf_i : src1_as_f16.get();

        ggml_v3_cuda_pool_alloc<half> dst_f16(row_diff * src1_ncols);

        const half alpha_f16 = __float2half(1.0f);
        const half beta_f16 = __float2half(0.0f);

        CUBLAS_CHECK_V3(cublasSetStream(g_cublas_handles_v3[id], stream));
        CUBLAS_CHECK_V3(cublasGemmEx(g_cublas_handles_v3[id], CUBLAS_OP_T, CUBLAS_OP_N, (int) row_diff,
                                     (int) src1_ncols, (int) ne10, &alpha_f16, src0_ptr, CUDA_R_16F, (int) ne00,
                                     src1_ptr, CUDA_R_16F, (int) ne10, &beta_f16, dst_f16.get(), CUDA_R_16F, ldc,
                                     CUBLAS_COMPUTE_16F, CUBLAS_GEMM_DEFAULT_TENSOR_OP));

        // a whole slice: ldc is row_diff, the halves are dense
        const to_fp32_cuda_t to_fp32_cuda = ggml_v3_get_to_fp32_cuda(GGML_V3_TYPE_F16);
        to_fp32_cuda(dst_f16.get(), dst_dd_i, (int) (row_diff * src1_ncols), stream);
        return;
    }

    ggml_v3_cuda_pool_alloc<float> src0_ddq_as_f32;
    if (src0->type != GGML_V3_TYPE_F32) {
        const to_fp32_cuda_t to_fp32_cuda = ggml_v3_get_to_fp32_cuda(src0->type);
        GGML_V3_ASSERT(to_fp32_cuda != nullptr);
        src0_ddq_as_f32.alloc(row_diff * ne00);
        to_fp32_cuda(src0_dd_i, src0_ddq_as_f32.get(), (int) (row_diff * ne00), stream);
    }
    const float * src0_ddf_i = src0->type == GGML_V3_TYPE_F32 ? (const float *) src0_dd_i : src0_ddq_as_f32.get();

    ggml_v3_cuda_pool_alloc<float> src1_ddf_as_f32;
    if (src1->type != GGML_V3_TYPE_F32) {
        const to_fp32_cuda_t to_fp32_cuda = ggml_v3_get_to_fp32_cuda(src1->type);
        GGML_V3_ASSERT(to_fp32_cuda != nullptr);
        src1_ddf_as_f32.alloc(src1_ncols * ne10);
        to_fp32_cuda(src1_ddf_i, src1_ddf_as_f32.get(), (int) (src1_ncols * ne10), stream);
    }
    const float * src1_ddf1_i = src1->type == GGML_V3_TYPE_F32 ? src1_ddf_i : src1_ddf_as_f32.get();

    const float alpha = 1.0f;
    const float beta = 0.0f;

    CUBLAS_CHECK_V3(cublasSetStream(g_cublas_handles_v3[id], stream));
    CUBLAS_CHECK_V3(cublasSgemm(g_cublas_handles_v3[id], CUBLAS_OP_T, CUBLAS_OP_N, (int) row_diff, (int) src1_ncols,
                                (int) ne10, &alpha, src0_ddf_i, (int) ne00, src1_ddf1_i, (int) ne10, &beta, dst_dd_i,
                                ldc));
}

} // namespace ggml_v3_cuda
