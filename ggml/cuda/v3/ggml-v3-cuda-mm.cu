// The v3 offload's MUL_MAT entry: the choice among the attention products,
// the matrix-vector kernels, the integer tile kernels and cuBLAS by the
// weight's type and placement, the batch size, the devices' compute
// capabilities and the mul_mat_q switch.

#include "ggml-v3-cuda-mm.cuh"
#include "ggml-v3-weight-types.h"

#include <climits>

namespace ggml_v3_cuda {

namespace {

// The smallest compute capability among the devices that hold rows of
// split weights.
int min_split_cc() {
    int min_cc = INT_MAX;
    for (int id = 0; id < g_device_count_v3; ++id) {
        const float end = id + 1 < g_device_count_v3 ? g_tensor_split_v3[id + 1] : 1.0f;
        if (g_tensor_split_v3[id] < end && g_device_caps_v3[id].cc < min_cc) {
            min_cc = g_device_caps_v3[id].cc;
        }
    }
    return min_cc;
}

} // namespace

mul_mat_route ggml_v3_cuda_mul_mat_choice(const ggml_v3_tensor * src0, const ggml_v3_tensor * src1,
                                          const ggml_v3_tensor * dst) {
    const bool split = src0->backend == GGML_V3_BACKEND_GPU_SPLIT;
    const bool all_on_device =
        (src0->backend == GGML_V3_BACKEND_GPU || src0->backend == GGML_V3_BACKEND_GPU_SPLIT) &&
        src1->backend == GGML_V3_BACKEND_GPU && dst->backend == GGML_V3_BACKEND_GPU;
    const bool fast = all_on_device && !split;

    const int min_cc = min_split_cc();
    const bool tensor_cores = min_cc >= 700 && !g_mul_mat_q_v3;

    const bool quantized = ggml_v3_is_quantized(src0->type);
    bool use_mmq = false;
    if (quantized && min_cc >= 610) {
        use_mmq = ggml_v3::is_weight_block_type(src0->type) && (!tensor_cores || src1->ne[1] <= 32);
    }

    const bool f16 = src0->type == GGML_V3_TYPE_F16;
    if (!tensor_cores && fast && f16 && ggml_v3_is_permuted(src0) && ggml_v3_is_permuted(src1) && src1->ne[1] == 1) {
        return mul_mat_route::vec_p021;
    }
    if (!tensor_cores && fast && f16 && !ggml_v3_is_contiguous(src0) && !ggml_v3_is_transposed(src1) &&
        src1->ne[1] == 1) {
        return mul_mat_route::vec_nc;
    }
    if (tensor_cores && fast && f16 && !ggml_v3_is_transposed(src0) && !ggml_v3_is_transposed(src1)) {
        return mul_mat_route::batched_cublas;
    }
    if (src0->type == GGML_V3_TYPE_F32) {
        return mul_mat_route::cublas;
    }
    if (!quantized && !f16) {
        GGML_V3_ASSERT(false);
    }
    if (src1->ne[1] == 1 && src0->ne[0] % 32 == 0 && src1->type == GGML_V3_TYPE_F32) {
        if (min_cc >= 610 && quantized && ggml_v3_nrows(src1) == 1) {
            return mul_mat_route::mmvq;
        }
        return mul_mat_route::dmmv;
    }
    return use_mmq ? mul_mat_route::mmq : mul_mat_route::cublas;
}

void ggml_v3_cuda_mul_mat(const ggml_v3_tensor * src0, const ggml_v3_tensor * src1, ggml_v3_tensor * dst) {
    switch (ggml_v3_cuda_mul_mat_choice(src0, src1, dst)) {
    case mul_mat_route::vec_p021:
        ggml_v3_cuda_mul_mat_vec_p021(src0, src1, dst);
        break;
    case mul_mat_route::vec_nc:
        ggml_v3_cuda_mul_mat_vec_nc(src0, src1, dst);
        break;
    case mul_mat_route::batched_cublas:
        ggml_v3_cuda_mul_mat_mat_batched_cublas(src0, src1, dst);
        break;
    case mul_mat_route::cublas:
        ggml_v3_cuda_op_mul_mat(src0, src1, dst, ggml_v3_cuda_op_mul_mat_cublas, false);
        break;
    case mul_mat_route::dmmv:
        ggml_v3_cuda_op_mul_mat(src0, src1, dst, ggml_v3_cuda_op_dequantize_mul_mat_vec, false);
        break;
    case mul_mat_route::mmvq:
        ggml_v3_cuda_op_mul_mat(src0, src1, dst, ggml_v3_cuda_op_mul_mat_vec_q, true);
        break;
    case mul_mat_route::mmq:
        ggml_v3_cuda_op_mul_mat(src0, src1, dst, ggml_v3_cuda_op_mul_mat_q, true);
        break;
    }
}

} // namespace ggml_v3_cuda
