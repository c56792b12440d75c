// The multi-device row-sliced driver of the v3 offload's matrix products,
// the algorithm of the CUDA backend (ggml-cuda-row-split.cuh) over the
// offload's placements: src1 and dst may also live on the host, and a
// result on the host is waited for.

#include "ggml-v3-cuda-generation.cuh"

namespace ggml_v3_cuda {

void v3_generation::check_operands(const ggml_v3_tensor * src0, const ggml_v3_tensor * src1,
                                   const ggml_v3_tensor * dst) const {
    (void) src0;
    GGML_V3_ASSERT(dst->backend != GGML_V3_BACKEND_GPU_SPLIT);
    GGML_V3_ASSERT(src1->backend != GGML_V3_BACKEND_GPU_SPLIT);
    GGML_V3_ASSERT(src1->type == GGML_V3_TYPE_F32 || (src1->ne[2] == 1 && src1->ne[3] == 1));
}

void ggml_v3_cuda_op_mul_mat(const ggml_v3_tensor * src0, const ggml_v3_tensor * src1, ggml_v3_tensor * dst,
                             ggml_v3_cuda_op_mul_mat_t op, const bool convert_src1_to_q8_1) {
    v3_generation gen{ op };
    ggml_cuda_gen::row_split_product<v3_generation>(gen, __func__, src0, src1, dst, convert_src1_to_q8_1).run();
}

} // namespace ggml_v3_cuda
