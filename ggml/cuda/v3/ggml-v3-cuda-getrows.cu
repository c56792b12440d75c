// GET_ROWS of the third-generation offload, on the CUDA backend's kernels:
// dst row (i10, i11, i12) = row src1[i10, i11, i12] of src0's batch
// (i11, i12) as F32, from F32, F16, q4_0, q4_1, q5_0, q5_1 or q8_0 rows,
// each operand read with the strides its data has (its own on the GPU,
// dense when staged from the host); a row index outside the table traps,
// and the launch check after the launcher then stops the process.

#include "ggml-v3-cuda-common.cuh"
#include "ggml-v3-cuda-params.cuh"

#include "ggml-cuda-kernels.cuh"

#include <cstdio>

namespace ggml_v3_cuda {

namespace {

// The current library's number of a type the gather kernels serve, or
// GGML_TYPE_COUNT.
ggml_type gather_type(const enum ggml_v3_type type) {
    switch (type) {
    case GGML_V3_TYPE_F32:
        return GGML_TYPE_F32;
    case GGML_V3_TYPE_F16:
        return GGML_TYPE_F16;
    case GGML_V3_TYPE_Q4_0:
        return GGML_TYPE_Q4_0;
    case GGML_V3_TYPE_Q4_1:
        return GGML_TYPE_Q4_1;
    case GGML_V3_TYPE_Q5_0:
        return GGML_TYPE_Q5_0;
    case GGML_V3_TYPE_Q5_1:
        return GGML_TYPE_Q5_1;
    case GGML_V3_TYPE_Q8_0:
        return GGML_TYPE_Q8_0;
    default:
        return GGML_TYPE_COUNT;
    }
}

} // namespace

GGML_V3_CUDA_FLATTEN_LAUNCHER(ggml_v3_cuda_op_get_rows) {
    GGML_V3_ASSERT(src1->type == GGML_V3_TYPE_I32);
    GGML_V3_ASSERT(dst->type == GGML_V3_TYPE_F32);
    GGML_V3_ASSERT(src0->nb[0] == ggml_v3_type_size(src0->type));
    GGML_V3_ASSERT(src1->nb[0] == ggml_v3_type_size(src1->type));
    GGML_V3_ASSERT(dst->nb[0] == ggml_v3_type_size(dst->type));

    const struct ggml_v3_tensor l0 = ggml_v3_cuda_launch_layout(src0);
    const struct ggml_v3_tensor l1 = ggml_v3_cuda_launch_layout(src1);
    const struct ggml_v3_tensor ld = ggml_v3_cuda_launch_layout(dst);
    const ggml_cuda::get_rows_shape s = ggml_cuda::get_rows_shape_of(&l0, &l1, &ld);
    const ggml_type type = gather_type(src0->type);
    if (type == GGML_TYPE_COUNT) {
        fprintf(stderr, "%s: unsupported type: %s\n", __func__, ggml_v3_type_name(src0->type));
        GGML_V3_ASSERT(false);
    }
    if (ggml_v3_is_quantized(src0->type)) {
        const int64_t ne00 = s.ne00;
        GGML_V3_ASSERT(ne00 % 2 == 0);
    }
    ggml_cuda::get_rows_cuda(type, src0_dd, (const int32_t *) src1_dd, dst_dd, s, main_stream);
}

} // namespace ggml_v3_cuda
