// The layout operations of the third-generation offload, on the CUDA
// backend's kernels, all over dense F32 data: PAD (zeros after the end of
// dimensions 0 to 2), UPSCALE (nearest neighbour by an integer factor in
// dimensions 0 and 1), CONCAT (along dimension 2, one launch per index of
// dimension 3) and ACC (src1 added into a window of src0 given in bytes by
// the node).

#include "ggml-v3-cuda-common.cuh"
#include "ggml-v3-cuda-params.cuh"

#include "ggml-cuda-kernels.cuh"

namespace ggml_v3_cuda {

namespace {

void check_3d_f32(const struct ggml_v3_tensor * src0, const struct ggml_v3_tensor * dst) {
    GGML_V3_ASSERT(src0->type == GGML_V3_TYPE_F32);
    GGML_V3_ASSERT(dst->type == GGML_V3_TYPE_F32);
    GGML_V3_ASSERT(src0->ne[3] == 1 && dst->ne[3] == 1);
}

} // namespace

GGML_V3_CUDA_FLATTEN_LAUNCHER(ggml_v3_cuda_op_pad) {
    (void) src1;
    (void) src1_dd;
    check_3d_f32(src0, dst);
    ggml_cuda::pad_f32_cuda(src0_dd, dst_dd, (int) src0->ne[0], (int) src0->ne[1], (int) src0->ne[2], 1,
                            (int) dst->ne[0], (int) dst->ne[1], (int) dst->ne[2], main_stream);
}

GGML_V3_CUDA_FLATTEN_LAUNCHER(ggml_v3_cuda_op_upscale) {
    (void) src1;
    (void) src1_dd;
    check_3d_f32(src0, dst);
    ggml_cuda::upscale_f32_cuda(src0_dd, dst_dd, (int) src0->ne[0], (int) src0->ne[1], (int) src0->ne[2],
                                dst->op_params[0], main_stream);
}

GGML_V3_CUDA_FLATTEN_LAUNCHER(ggml_v3_cuda_op_concat) {
    GGML_V3_ASSERT(src0->type == GGML_V3_TYPE_F32);
    GGML_V3_ASSERT(src1->type == GGML_V3_TYPE_F32);
    GGML_V3_ASSERT(dst->type == GGML_V3_TYPE_F32);
    const size_t nb03 = ggml_v3_cuda_launch_layout(src0).nb[3];
    const size_t nb13 = ggml_v3_cuda_launch_layout(src1).nb[3];
    const size_t nb3 = ggml_v3_cuda_launch_layout(dst).nb[3];
    for (int64_t i3 = 0; i3 < dst->ne[3]; i3++) {
        ggml_cuda::concat_f32_cuda(src0_dd + i3 * (nb03 / 4), src1_dd + i3 * (nb13 / 4), dst_dd + i3 * (nb3 / 4),
                                   (int) dst->ne[0], (int) dst->ne[1], (int) dst->ne[2], (int) src0->ne[2],
                                   main_stream);
    }
}

GGML_V3_CUDA_FLATTEN_LAUNCHER(ggml_v3_cuda_op_acc) {
    GGML_V3_ASSERT(src0->type == GGML_V3_TYPE_F32);
    GGML_V3_ASSERT(src1->type == GGML_V3_TYPE_F32);
    GGML_V3_ASSERT(dst->type == GGML_V3_TYPE_F32);
    GGML_V3_ASSERT(dst->ne[3] == 1);
    // the node's strides and offset are bytes; word 2 (nb3) has no use in 3-D
    const int nb1 = dst->op_params[0] / 4;
    const int nb2 = dst->op_params[1] / 4;
    const int offset = dst->op_params[3] / 4;
    ggml_cuda::acc_f32_cuda(src0_dd, src1_dd, dst_dd, (int) ggml_v3_nelements(dst), (int) src1->ne[0],
                            (int) src1->ne[1], (int) src1->ne[2], nb1, nb2, offset, main_stream);
}

} // namespace ggml_v3_cuda
