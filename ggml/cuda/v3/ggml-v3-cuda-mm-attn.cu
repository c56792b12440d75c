// The attention products of F16 key and value caches in the v3 offload,
// each a whole product on the main device: one batched half-precision
// cuBLAS GEMM over the matrices of dims 2 and 3, and the two single-column
// kernels that read the F16 views in place. Algorithms and kernels are the
// CUDA backend's (ggml-cuda-cublas.cuh, ggml-cuda-matvec-f16.cuh); the
// operands' checks are the offload's.

#include "ggml-v3-cuda-generation.cuh"
#include "ggml-v3-cuda-mm.cuh"

#include "ggml-cuda-cublas.cuh"
#include "ggml-cuda-matvec-f16.cuh"

namespace ggml_v3_cuda {

void v3_generation::check_batched_operands(const ggml_v3_tensor * src0, const ggml_v3_tensor * src1) const {
    GGML_V3_ASSERT(!ggml_v3_is_transposed(src0));
    GGML_V3_ASSERT(!ggml_v3_is_transposed(src1));
    GGML_V3_ASSERT(src0->backend != GGML_V3_BACKEND_GPU_SPLIT);
    GGML_V3_ASSERT(src0->type == GGML_V3_TYPE_F16);
}

void v3_generation::check_p021_operands(const ggml_v3_tensor * src0, const ggml_v3_tensor * src1) const {
    GGML_V3_ASSERT(ggml_v3_is_permuted(src0) && ggml_v3_is_permuted(src1));
    GGML_V3_ASSERT(src0->backend != GGML_V3_BACKEND_GPU_SPLIT);
    GGML_V3_ASSERT(src0->nb[0] <= src0->nb[1] && src0->nb[2] <= src0->nb[3]); // 0213 permutation
    GGML_V3_ASSERT(src1->nb[0] <= src1->nb[1] && src1->nb[2] <= src1->nb[3]); // 0213 permutation
    GGML_V3_ASSERT(src0->type == GGML_V3_TYPE_F16);
    GGML_V3_ASSERT(src1->type == GGML_V3_TYPE_F32);
}

void v3_generation::check_nc_operands(const ggml_v3_tensor * src0, const ggml_v3_tensor * src1) const {
    GGML_V3_ASSERT(!ggml_v3_is_transposed(src0));
    GGML_V3_ASSERT(!ggml_v3_is_transposed(src1));
    GGML_V3_ASSERT(!ggml_v3_is_permuted(src0));
    GGML_V3_ASSERT(src0->backend != GGML_V3_BACKEND_GPU_SPLIT);
    GGML_V3_ASSERT(src0->type == GGML_V3_TYPE_F16);
    GGML_V3_ASSERT(src1->type == GGML_V3_TYPE_F32);
}

void ggml_v3_cuda_mul_mat_mat_batched_cublas(const ggml_v3_tensor * src0, const ggml_v3_tensor * src1,
                                             ggml_v3_tensor * dst) {
    v3_generation gen;
    ggml_cuda_gen::batched_cublas(gen, __func__, src0, src1, dst);
}

void ggml_v3_cuda_mul_mat_vec_p021(const ggml_v3_tensor * src0, const ggml_v3_tensor * src1, ggml_v3_tensor * dst) {
    v3_generation gen;
    ggml_cuda_gen::mul_mat_vec_p021(gen, src0, src1, dst);
}

void ggml_v3_cuda_mul_mat_vec_nc(const ggml_v3_tensor * src0, const ggml_v3_tensor * src1, ggml_v3_tensor * dst) {
    v3_generation gen;
    ggml_cuda_gen::mul_mat_vec_nc(gen, src0, src1, dst);
}

} // namespace ggml_v3_cuda
