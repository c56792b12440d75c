#pragma once

// The choice among the v3 offload's matrix-product families, and the
// attention products of F16 weights that compute a whole product on the
// main device (ggml-v3-cuda-mm-attn.cu).

#include "ggml-v3-cuda-common.cuh"

namespace ggml_v3_cuda {

// The ways ggml_v3_cuda_mul_mat computes a product.
enum class mul_mat_route {
    vec_p021,       // permuted F16 weight and activations, one column
    vec_nc,         // non-contiguous F16 weight, one column
    batched_cublas, // F16 weight on tensor-core devices, one batched GEMM
    cublas,         // the driver with the cuBLAS slice operation
    dmmv,           // the driver with the dequantizing vector kernels
    mmvq,           // the driver with the quantized vector kernels, q8_1 column
    mmq,            // the driver with the integer tile kernels, q8_1 columns
};

// The route of src0 x src1 into dst with the offload's current devices,
// split and mul_mat_q switch; a weight type that is neither F32, F16 nor
// quantized fails the assertion "false".
mul_mat_route ggml_v3_cuda_mul_mat_choice(const struct ggml_v3_tensor * src0, const struct ggml_v3_tensor * src1,
                                          const struct ggml_v3_tensor * dst);

// Whole products on the main device, all operands on it, queued on its
// stream 0.
void ggml_v3_cuda_mul_mat_mat_batched_cublas(const struct ggml_v3_tensor * src0, const struct ggml_v3_tensor * src1,
                                             struct ggml_v3_tensor * dst);
void ggml_v3_cuda_mul_mat_vec_p021(const struct ggml_v3_tensor * src0, const struct ggml_v3_tensor * src1,
                                   struct ggml_v3_tensor * dst);
void ggml_v3_cuda_mul_mat_vec_nc(const struct ggml_v3_tensor * src0, const struct ggml_v3_tensor * src1,
                                 struct ggml_v3_tensor * dst);

} // namespace ggml_v3_cuda
