// ADD, MUL, DIV and REPEAT of the third-generation offload: dst = src0 op
// src1 with src1 (F32) repeated over dst's shape, src0 and dst F32/F32,
// F16/F16 or F16/F32; REPEAT tiles its F32 source over an F32 or F16 dst.
// The kernels are the CUDA backend's: each operand is read with the strides
// its data has (its own on the GPU, dense when staged from the host),
// leading dimensions are merged only when all three are contiguous, and a
// grid too tall in y or z runs the one-dimensional kernel.

#include "ggml-v3-cuda-common.cuh"
#include "ggml-v3-cuda-params.cuh"

#include "ggml-cuda-kernels.cuh"

#include <cstdio>

namespace ggml_v3_cuda {

namespace {

// src0 gives the layout that src0_dd has (REPEAT: dst, without data).
void ggml_v3_cuda_op_bin_bcast(const ggml_cuda::bin_op op, const struct ggml_v3_tensor * src0,
                               const struct ggml_v3_tensor * src1, const struct ggml_v3_tensor * dst,
                               const void * src0_dd, const float * src1_dd, void * dst_dd, cudaStream_t stream) {
    GGML_V3_ASSERT(src1->type == GGML_V3_TYPE_F32);
    ggml_cuda::bin_types types;
    if (src0->type == GGML_V3_TYPE_F32 && dst->type == GGML_V3_TYPE_F32) {
        types = ggml_cuda::bin_types::f32_f32_f32;
    } else if (src0->type == GGML_V3_TYPE_F16 && dst->type == GGML_V3_TYPE_F16) {
        types = ggml_cuda::bin_types::f16_f32_f16;
    } else if (src0->type == GGML_V3_TYPE_F16 && dst->type == GGML_V3_TYPE_F32) {
        types = ggml_cuda::bin_types::f16_f32_f32;
    } else {
        fprintf(stderr, "%s: unsupported types: dst: %s, src0: %s, src1: %s\n", __func__,
                ggml_v3_type_name(dst->type), ggml_v3_type_name(src0->type), ggml_v3_type_name(GGML_V3_TYPE_F32));
        GGML_V3_ASSERT(false);
    }
    const struct ggml_v3_tensor l0 = ggml_v3_cuda_launch_layout(src0);
    const struct ggml_v3_tensor l1 = ggml_v3_cuda_launch_layout(src1);
    const struct ggml_v3_tensor ld = ggml_v3_cuda_launch_layout(dst);
    const size_t s0 = ld.nb[0] / ggml_v3_type_size(dst->type);
    const size_t s10 = l1.nb[0] / sizeof(float);
    GGML_V3_ASSERT(s0 == 1);
    GGML_V3_ASSERT(s10 == 1);
    const bool contiguous = ggml_v3_is_contiguous(&l0) && ggml_v3_is_contiguous(&l1) && ggml_v3_is_contiguous(&ld);
    ggml_cuda::bin_bcast_cuda(op, types, ggml_cuda::bin_bcast_dims_of(&l0, &l1, &ld, contiguous), src0_dd, src1_dd,
                              dst_dd, stream);
}

} // namespace

void ggml_v3_cuda_op_add(const struct ggml_v3_tensor * src0, const struct ggml_v3_tensor * src1,
                         struct ggml_v3_tensor * dst, const float * src0_dd, const float * src1_dd, float * dst_dd,
                         const cudaStream_t & main_stream) {
    ggml_v3_cuda_op_bin_bcast(ggml_cuda::bin_op::add, src0, src1, dst, src0_dd, src1_dd, dst_dd, main_stream);
}

void ggml_v3_cuda_op_mul(const struct ggml_v3_tensor * src0, const struct ggml_v3_tensor * src1,
                         struct ggml_v3_tensor * dst, const float * src0_dd, const float * src1_dd, float * dst_dd,
                         const cudaStream_t & main_stream) {
    ggml_v3_cuda_op_bin_bcast(ggml_cuda::bin_op::mul, src0, src1, dst, src0_dd, src1_dd, dst_dd, main_stream);
}

void ggml_v3_cuda_op_div(const struct ggml_v3_tensor * src0, const struct ggml_v3_tensor * src1,
                         struct ggml_v3_tensor * dst, const float * src0_dd, const float * src1_dd, float * dst_dd,
                         const cudaStream_t & main_stream) {
    ggml_v3_cuda_op_bin_bcast(ggml_cuda::bin_op::div, src0, src1, dst, src0_dd, src1_dd, dst_dd, main_stream);
}

// src0 is the source to tile; dst stands in for the operand whose type
// picks the instance.
void ggml_v3_cuda_op_repeat(const struct ggml_v3_tensor * src0, const struct ggml_v3_tensor * src1,
                            struct ggml_v3_tensor * dst, const float * src0_dd, const float * src1_dd,
                            float * dst_dd, const cudaStream_t & main_stream) {
    (void) src1;
    (void) src1_dd;
    ggml_v3_cuda_op_bin_bcast(ggml_cuda::bin_op::repeat, dst, src0, dst, nullptr, src0_dd, dst_dd, main_stream);
}

} // namespace ggml_v3_cuda
