// The per-slice matrix product through cuBLAS: C = op(A)ᵀ B in column-major
// terms, A the slice's rows of src0 (ne00 values apart), B the src1 columns
// (ne10 apart), C the result columns (ne0 apart on the context's device,
// row_diff apart elsewhere).

#include "ggml-cuda-matmul.cuh"
#include "ggml-cuda-check.cuh"
#include "ggml-cuda-ops.cuh"

namespace ggml_cuda {

void ggml_cuda_op_mul_mat_cublas(ggml_backend_cuda_context & ctx, const ggml_tensor * src0, const ggml_tensor * src1,
                                 ggml_tensor * dst, const char * src0_dd_i, const float * src1_ddf_i,
                                 const char * src1_ddq_i, float * dst_dd_i, const int64_t row_low,
                                 const int64_t row_high, const int64_t src1_ncols,
                                 const int64_t src1_padded_col_size, cudaStream_t stream) {
    (void) src1_ddq_i;
    (void) src1_padded_col_size;
    GGML_ASSERT(src0_dd_i != nullptr);
    GGML_ASSERT(src1_ddf_i != nullptr);
    GGML_ASSERT(dst_dd_i != nullptr);

    const int64_t ne00 = src0->ne[0];
    const int64_t ne10 = src1->ne[0];
    const int64_t ne0 = dst->ne[0];
    const int64_t row_diff = row_high - row_low;

    const int id = ggml_cuda_get_device();
    // the context's device writes straight into dst
    const int64_t ldc = id == ctx.device ? ne0 : row_diff;
    const int cc = ggml_cuda_info().devices[id].cc;
    const int32_t prec = dst->op_params[0];

    const bool use_fp16 = cc >= 700 && (src0->type == GGML_TYPE_F16 || ggml_is_quantized(src0->type)) &&
                          ggml_is_contiguous(src0) && row_diff == src0->ne[1] && prec == 0;

    if (use_fp16) {
        ggml_cuda_pool_alloc<half> src0_as_f16(ctx.pool(id));
        if (src0->type != GGML_TYPE_F16) {
            const to_fp16_launcher to_fp16_cuda = ggml_get_to_fp16_cuda(src0->type);
            GGML_ASSERT(to_fp16_cuda != nullptr);
            src0_as_f16.alloc(row_diff * ne00);
            to_fp16_cuda(src0_dd_i, src0_as_f16.get(), row_diff * ne00, stream);
        }
        const half * src0_ptr = src0->type == GGML_TYPE_F16 ? (const half *) src0_dd_i : src0_as_f16.get();

        ggml_cuda_pool_alloc<half> src1_as_f16(ctx.pool(id));
        if (src1->type != GGML_TYPE_F16) {
            const to_fp16_launcher to_fp16_cuda = ggml_get_to_fp16_cuda(src1->type);
            GGML_ASSERT(to_fp16_cuda != nullptr);
            src1_as_f16.alloc(src1_ncols * ne10);
            to_fp16_cuda(src1_ddf_i, src1_as_f16.get(), src1_ncols * ne10, stream);
        }
        const half * src1_ptr = src1->type == GGML_TYPE_F16 ? (const half *) src1_ddf_i : src1_as_f16.get();

        ggml_cuda_pool_alloc<half> dst_f16(ctx.pool(id), row_diff * src1_ncols);

        const half alpha_f16 = __float2half(1.0f);
        const half beta_f16 = __float2half(0.0f);
        CUBLAS_CHECK(cublasSetStream(ctx.cublas_handle(id), stream));
        CUBLAS_CHECK(cublasGemmEx(ctx.cublas_handle(id), CUBLAS_OP_T, CUBLAS_OP_N, (int) row_diff, (int) src1_ncols,
                                  (int) ne10, &alpha_f16, src0_ptr, CUDA_R_16F, (int) ne00, src1_ptr, CUDA_R_16F,
                                  (int) ne10, &beta_f16, dst_f16.get(), CUDA_R_16F, (int) ldc, CUBLAS_COMPUTE_16F,
                                  CUBLAS_GEMM_DEFAULT_TENSOR_OP));

        // the slice is whole, so ldc is row_diff and the result dense
        const to_fp32_launcher to_fp32_cuda = ggml_get_to_fp32_cuda(GGML_TYPE_F16);
        to_fp32_cuda(dst_f16.get(), dst_dd_i, row_diff * src1_ncols, stream);
        return;
    }

    ggml_cuda_pool_alloc<float> src0_ddq_as_f32(ctx.pool(id));
    if (src0->type != GGML_TYPE_F32) {
        const to_fp32_launcher to_fp32_cuda = ggml_get_to_fp32_cuda(src0->type);
        GGML_ASSERT(to_fp32_cuda != nullptr);
        src0_ddq_as_f32.alloc(row_diff * ne00);
        to_fp32_cuda(src0_dd_i, src0_ddq_as_f32.get(), row_diff * ne00, stream);
    }
    const float * src0_ddf_i = src0->type == GGML_TYPE_F32 ? (const float *) src0_dd_i : src0_ddq_as_f32.get();

    ggml_cuda_pool_alloc<float> src1_ddf_as_f32(ctx.pool(id));
    if (src1->type != GGML_TYPE_F32) {
        const to_fp32_launcher to_fp32_cuda = ggml_get_to_fp32_cuda(src1->type);
        GGML_ASSERT(to_fp32_cuda != nullptr);
        src1_ddf_as_f32.alloc(src1_ncols * ne10);
        to_fp32_cuda(src1_ddf_i, src1_ddf_as_f32.get(), src1_ncols * ne10, stream);
    }
    const float * src1_ddf1_i = src1->type == GGML_TYPE_F32 ? src1_ddf_i : src1_ddf_as_f32.get();

    const float alpha = 1.0f;
    const float beta = 0.0f;
    CUBLAS_CHECK(cublasSetStream(ctx.cublas_handle(id), stream));
    CUBLAS_CHECK(cublasSgemm(ctx.cublas_handle(id), CUBLAS_OP_T, CUBLAS_OP_N, (int) row_diff, (int) src1_ncols,
                             (int) ne10, &alpha, src0_ddf_i, (int) ne00, src1_ddf1_i, (int) ne10, &beta, dst_dd_i,
                             (int) ldc));
}

} // namespace ggml_cuda
