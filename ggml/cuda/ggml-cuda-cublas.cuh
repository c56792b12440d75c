#pragma once

// The matrix products that every generation hands to cuBLAS: the per-slice
// product of the row-sliced driver, and a whole product of an F16 weight
// with several matrices as one batched GEMM. In column-major terms each is
// C = Aᵀ B: A the rows of src0 (ne00 values apart), B the src1 columns
// (ne10 apart), C the result columns.
//
// Besides the hooks of ggml-cuda-generation.cuh and of the driver
// (ggml-cuda-row-split.cuh: resident, data) the adapter G supplies:
//   type_f16, type_f32              its element types F16 and F32
//   is_quantized(t)                 whether t's type is a block type
//   to_fp16(type), to_fp32(type)    its converters of a dense device array
//                                   (source, target, count, stream), or null
//   current_device(func)            the calling thread's current device
//   cc(id)                          device id's compute capability
//   cublas_handle(id)               device id's cuBLAS handle
//   use_main_device()               makes the main device current where the
//                                   generation's callers leave that to it
//   check_batched_operands(src0, src1)
//                                   its own assertions before a batched
//                                   product

#include "ggml-cuda-generation.cuh"

#include <cstdint>
#include <type_traits>

namespace ggml_cuda {

// Fills the pointer arrays of a batched GEMM over the ne12 x ne13 matrix
// pairs (i12, i13), pair i13 ne12 + i12: ptrs_src[pair] = src0's matrix
// (i12 / r2, i13 / r3), ptrs_src[ne12 ne13 + pair] = src1's (i12, i13),
// ptrs_dst[pair] = dst's (i12, i13), all strides in bytes. Any number of
// pairs; queued on stream (ggml-cuda-cublas-batched.cu).
void ggml_cuda_compute_batched_ptrs(const half * src0_as_f16, const half * src1_as_f16, char * dst,
                                    const void ** ptrs_src, void ** ptrs_dst, int64_t ne12, int64_t ne13, size_t nb02,
                                    size_t nb03, size_t nb12, size_t nb13, size_t nbd2, size_t nbd3, int64_t r2,
                                    int64_t r3, cudaStream_t stream);

// The result form of a batched F16 GEMM: halves at the default precision
// (converted to F32 afterwards), F32 otherwise; alpha 1 and beta 0 of the
// matching type. Holds the scalars the pointers point to, so it stays where
// it was made.
struct ggml_cuda_gemm_f16_result {
    explicit ggml_cuda_gemm_f16_result(bool halves)
        : halves(halves), compute_type(halves ? CUBLAS_COMPUTE_16F : CUBLAS_COMPUTE_32F),
          data_type(halves ? CUDA_R_16F : CUDA_R_32F), alpha(halves ? (const void *) &alpha_f16 : &alpha_f32),
          beta(halves ? (const void *) &beta_f16 : &beta_f32) {}
    ggml_cuda_gemm_f16_result(const ggml_cuda_gemm_f16_result &) = delete;
    ggml_cuda_gemm_f16_result & operator=(const ggml_cuda_gemm_f16_result &) = delete;

    const bool halves;
    const cublasComputeType_t compute_type;
    const cudaDataType_t data_type;
    const void * const alpha;
    const void * const beta;

    // A result stride of F32 elements in bytes, in the result's form.
    size_t stride(size_t nb) const { return halves ? nb / (sizeof(float) / sizeof(half)) : nb; }

  private:
    const half alpha_f16 = __float2half(1.0f);
    const half beta_f16 = __float2half(0.0f);
    const float alpha_f32 = 1.0f;
    const float beta_f32 = 0.0f;
};

} // namespace ggml_cuda

namespace ggml_cuda_gen {

// n values of `type` at `data` as values of T (half or float): in place when
// they already are, else converted by the generation's converter into a
// block of `holder` from device id's pool, queued on stream.
template <typename T, typename G, typename Type>
const T * as_values(G & gen, typename G::template pool_alloc<T> & holder, int id, const void * data, Type type,
                    int64_t n, cudaStream_t stream) {
    constexpr bool to_half = std::is_same<T, half>::value;
    if (type == (to_half ? G::type_f16 : G::type_f32)) {
        return (const T *) data;
    }
    const auto convert = [&] {
        if constexpr (to_half) {
            return G::to_fp16(type);
        } else {
            return G::to_fp32(type);
        }
    }();
    GGML_CUDA_GEN_ASSERT(G, convert != nullptr);
    gen.alloc(holder, id, n);
    convert(data, holder.get(), n, stream);
    return holder.get();
}

// One slice of the row-sliced driver: rows row_low .. row_high - 1 of src0
// at src0_dd_i times src1_ncols F32 columns at src1_ddf_i into dst_dd_i,
// whose columns are ne0 apart in the main device's whole result and
// row_diff apart elsewhere. Half precision on tensor-core devices when the
// slice is a whole F16 or quantized weight at the default precision, single
// precision otherwise. `func` names the slice operation in reports.
template <typename G>
void cublas_slice(G & gen, const char * func, const typename G::tensor * src0, const typename G::tensor * src1,
                  const typename G::tensor * dst, const char * src0_dd_i, const float * src1_ddf_i, float * dst_dd_i,
                  const int64_t row_low, const int64_t row_high, const int64_t src1_ncols, cudaStream_t stream) {
    GGML_CUDA_GEN_ASSERT(G, src0_dd_i != nullptr);
    GGML_CUDA_GEN_ASSERT(G, src1_ddf_i != nullptr);
    GGML_CUDA_GEN_ASSERT(G, dst_dd_i != nullptr);

    const int64_t ne00 = src0->ne[0];
    const int64_t ne10 = src1->ne[0];
    const int64_t row_diff = row_high - row_low;

    const int id = gen.current_device(func);
    const int ldc = (int) slice_result_stride(gen, dst, id, row_diff);
    cublasHandle_t handle = gen.cublas_handle(id);

    const bool use_fp16 = gen.cc(id) >= 700 && (src0->type == G::type_f16 || G::is_quantized(src0)) &&
                          G::is_contiguous(src0) && row_diff == src0->ne[1] && dst->op_params[0] == 0;

    if (use_fp16) {
        typename G::template pool_alloc<half> src0_as_f16;
        const half * src0_ptr = as_values<half>(gen, src0_as_f16, id, src0_dd_i, src0->type, row_diff * ne00, stream);
        typename G::template pool_alloc<half> src1_as_f16;
        const half * src1_ptr =
            as_values<half>(gen, src1_as_f16, id, src1_ddf_i, src1->type, src1_ncols * ne10, stream);

        typename G::template pool_alloc<half> dst_f16;
        gen.alloc(dst_f16, id, row_diff * src1_ncols);

        const half alpha_f16 = __float2half(1.0f);
        const half beta_f16 = __float2half(0.0f);
        GGML_CUDA_GEN_CUBLAS_CHECK(G, func, cublasSetStream(handle, stream));
        GGML_CUDA_GEN_CUBLAS_CHECK(G, func,
                                   cublasGemmEx(handle, CUBLAS_OP_T, CUBLAS_OP_N, (int) row_diff, (int) src1_ncols,
                                                (int) ne10, &alpha_f16, src0_ptr, CUDA_R_16F, (int) ne00, src1_ptr,
                                                CUDA_R_16F, (int) ne10, &beta_f16, dst_f16.get(), CUDA_R_16F, ldc,
                                                CUBLAS_COMPUTE_16F, CUBLAS_GEMM_DEFAULT_TENSOR_OP));

        // a whole slice: ldc is row_diff, the halves are dense
        const auto to_fp32_cuda = G::to_fp32(G::type_f16);
        to_fp32_cuda(dst_f16.get(), dst_dd_i, row_diff * src1_ncols, stream);
        return;
    }

    typename G::template pool_alloc<float> src0_ddq_as_f32;
    const float * src0_ddf_i =
        as_values<float>(gen, src0_ddq_as_f32, id, src0_dd_i, src0->type, row_diff * ne00, stream);
    typename G::template pool_alloc<float> src1_ddf_as_f32;
    const float * src1_ddf1_i =
        as_values<float>(gen, src1_ddf_as_f32, id, src1_ddf_i, src1->type, src1_ncols * ne10, stream);

    const float alpha = 1.0f;
    const float beta = 0.0f;
    GGML_CUDA_GEN_CUBLAS_CHECK(G, func, cublasSetStream(handle, stream));
    GGML_CUDA_GEN_CUBLAS_CHECK(G, func,
                               cublasSgemm(handle, CUBLAS_OP_T, CUBLAS_OP_N, (int) row_diff, (int) src1_ncols,
                                           (int) ne10, &alpha, src0_ddf_i, (int) ne00, src1_ddf1_i, (int) ne10, &beta,
                                           dst_dd_i, ldc));
}

// A whole product of an F16 weight with several matrices in dims 2 and 3
// on the main device, all operands there, as one batched GEMM on its main
// stream: strided when the matrices form one regular sequence, through
// device-built pointer arrays otherwise. F16 results at the default
// precision (converted to F32 at the end), F32 otherwise.
template <typename G>
void batched_cublas(G & gen, const char * func, const typename G::tensor * src0, const typename G::tensor * src1,
                    typename G::tensor * dst) {
    gen.check_batched_operands(src0, src1);

    const int64_t ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    const size_t nb00 = src0->nb[0], nb01 = src0->nb[1], nb02 = src0->nb[2], nb03 = src0->nb[3];
    const int64_t ne10 = src1->ne[0], ne11 = src1->ne[1], ne12 = src1->ne[2], ne13 = src1->ne[3];
    const size_t nb10 = src1->nb[0], nb11 = src1->nb[1], nb12 = src1->nb[2], nb13 = src1->nb[3];
    const size_t nb0 = dst->nb[0], nb2 = dst->nb[2], nb3 = dst->nb[3];

    gen.use_main_device();
    const int main_device = gen.main_device();
    cudaStream_t main_stream = gen.stream(main_device, 0);
    cublasHandle_t handle = gen.cublas_handle(main_device);
    GGML_CUDA_GEN_CUBLAS_CHECK(G, func, cublasSetStream(handle, main_stream));

    const half * src0_f16 = (const half *) gen.data(src0, main_device);
    float * dst_ddf = (float *) gen.data(dst, main_device);

    // src1 as F16, converted as the dense memory it is a permutation of:
    // element strides stay those of src1
    typename G::template pool_alloc<half> src1_f16_alloc;
    const half * src1_f16 = as_values<half>(gen, src1_f16_alloc, main_device, gen.data(src1, main_device), src1->type,
                                            G::nelements(src1), main_stream);
    const size_t s11 = nb11 / nb10, s12 = nb12 / nb10, s13 = nb13 / nb10;

    const ggml_cuda::ggml_cuda_gemm_f16_result out(dst->op_params[0] == 0);
    typename G::template pool_alloc<half> dst_f16;
    char * dst_t = out.halves ? (char *) gen.alloc(dst_f16, main_device, G::nelements(dst)) : (char *) dst_ddf;
    const size_t nbd2 = out.stride(nb2);
    const size_t nbd3 = out.stride(nb3);

    GGML_CUDA_GEN_ASSERT(G, ne12 % ne02 == 0);
    GGML_CUDA_GEN_ASSERT(G, ne13 % ne03 == 0);
    const int64_t r2 = ne12 / ne02;
    const int64_t r3 = ne13 / ne03;

    if (r2 == 1 && r3 == 1 && nb02 * ne02 == nb03 && nb12 * ne12 == nb13) {
        GGML_CUDA_GEN_CUBLAS_CHECK(
            G, func,
            cublasGemmStridedBatchedEx(handle, CUBLAS_OP_T, CUBLAS_OP_N, (int) ne01, (int) ne11, (int) ne10, out.alpha,
                                       src0_f16, CUDA_R_16F, (int) (nb01 / nb00), (long long) (nb02 / nb00), src1_f16,
                                       CUDA_R_16F, (int) s11, (long long) s12, out.beta, dst_t, out.data_type,
                                       (int) ne01, (long long) (nb2 / nb0), (int) (ne12 * ne13), out.compute_type,
                                       CUBLAS_GEMM_DEFAULT_TENSOR_OP));
    } else {
        const int64_t ne23 = ne12 * ne13;
        typename G::template pool_alloc<const void *> ptrs_src;
        typename G::template pool_alloc<void *> ptrs_dst;
        gen.alloc(ptrs_src, main_device, 2 * ne23);
        gen.alloc(ptrs_dst, main_device, ne23);

        // any number of pairs: blocks of at most 1024 threads cover them
        ggml_cuda::ggml_cuda_compute_batched_ptrs(src0_f16, src1_f16, dst_t, ptrs_src.get(), ptrs_dst.get(), ne12,
                                                  ne13, nb02, nb03, s12 * sizeof(half), s13 * sizeof(half), nbd2,
                                                  nbd3, r2, r3, main_stream);
        GGML_CUDA_GEN_CHECK(G, func, cudaGetLastError());

        GGML_CUDA_GEN_CUBLAS_CHECK(
            G, func,
            cublasGemmBatchedEx(handle, CUBLAS_OP_T, CUBLAS_OP_N, (int) ne01, (int) ne11, (int) ne10, out.alpha,
                                (const void **) (ptrs_src.get() + 0 * ne23), CUDA_R_16F, (int) (nb01 / nb00),
                                (const void **) (ptrs_src.get() + 1 * ne23), CUDA_R_16F, (int) s11, out.beta,
                                (void **) ptrs_dst.get(), out.data_type, (int) ne01, (int) ne23, out.compute_type,
                                CUBLAS_GEMM_DEFAULT_TENSOR_OP));
    }

    if (out.halves) {
        const auto to_fp32_cuda = G::to_fp32(G::type_f16);
        to_fp32_cuda(dst_f16.get(), dst_ddf, G::nelements(dst), main_stream);
    }
}

} // namespace ggml_cuda_gen
