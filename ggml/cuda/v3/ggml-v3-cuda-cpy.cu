// The copy of the third-generation offload (CPY, and DUP and CONT through
// the hook): src0 into src1, both placed on the GPU, element i of the source
// in its logical order to element i of the destination in its logical
// order, on the main device's stream 0. Six type pairs: F32 to F32 or F16,
// F16 to F16, and F32 into q8_0, q4_0 or q4_1 one 32-value block per thread
// (each group of 32 source values dense in a source row). The kernels are
// the CUDA backend's, whose 64-bit offsets also serve four-dimensional
// tensors.

#include "ggml-v3-cuda-common.cuh"

#include "ggml-cuda-blocks.cuh"
#include "ggml-cuda-kernels.cuh"

#include <climits>
#include <cstdio>

namespace ggml_v3_cuda {

void ggml_v3_cuda_cpy(const struct ggml_v3_tensor * src0, const struct ggml_v3_tensor * src1,
                      struct ggml_v3_tensor * dst) {
    (void) dst;
    const int64_t ne = ggml_v3_nelements(src0);
    GGML_V3_ASSERT(ne == ggml_v3_nelements(src1));
    GGML_V3_ASSERT(src0->backend == GGML_V3_BACKEND_GPU);
    GGML_V3_ASSERT(src1->backend == GGML_V3_BACKEND_GPU);
    GGML_V3_ASSERT(ggml_v3_nbytes(src0) <= INT_MAX);
    GGML_V3_ASSERT(ggml_v3_nbytes(src1) <= INT_MAX);

    ggml_v3_cuda_set_device(g_main_device_v3);
    cudaStream_t main_stream = g_cudaStreams_v3[g_main_device_v3][0];
    const char * src0_ddc = (const char *) ggml_v3_cuda_device_data(src0, g_main_device_v3);
    char * src1_ddc = (char *) ggml_v3_cuda_device_data(src1, g_main_device_v3);
    const ggml_cuda::cpy_shape s = ggml_cuda::cpy_shape_of(src0, src1);

    const enum ggml_v3_type a = src0->type;
    const enum ggml_v3_type b = src1->type;
    if (a == GGML_V3_TYPE_F32 && b == GGML_V3_TYPE_F32) {
        ggml_cuda::cpy_cuda(ggml_cuda::cpy_pair::f32_f32, src0_ddc, src1_ddc, s, main_stream);
    } else if (a == GGML_V3_TYPE_F32 && b == GGML_V3_TYPE_F16) {
        ggml_cuda::cpy_cuda(ggml_cuda::cpy_pair::f32_f16, src0_ddc, src1_ddc, s, main_stream);
    } else if (a == GGML_V3_TYPE_F16 && b == GGML_V3_TYPE_F16) {
        ggml_cuda::cpy_cuda(ggml_cuda::cpy_pair::f16_f16, src0_ddc, src1_ddc, s, main_stream);
    } else if (a == GGML_V3_TYPE_F32 && b == GGML_V3_TYPE_Q8_0) {
        GGML_V3_ASSERT(ne % QK8_0 == 0);
        ggml_cuda::cpy_cuda(ggml_cuda::cpy_pair::f32_q8_0, src0_ddc, src1_ddc, s, main_stream);
    } else if (a == GGML_V3_TYPE_F32 && b == GGML_V3_TYPE_Q4_0) {
        GGML_V3_ASSERT(ne % QK4_0 == 0);
        ggml_cuda::cpy_cuda(ggml_cuda::cpy_pair::f32_q4_0, src0_ddc, src1_ddc, s, main_stream);
    } else if (a == GGML_V3_TYPE_F32 && b == GGML_V3_TYPE_Q4_1) {
        GGML_V3_ASSERT(ne % QK4_1 == 0);
        ggml_cuda::cpy_cuda(ggml_cuda::cpy_pair::f32_q4_1, src0_ddc, src1_ddc, s, main_stream);
    } else {
        fprintf(stderr, "%s: unsupported type combination (%s to %s)\n", __func__, ggml_v3_type_name(a),
                ggml_v3_type_name(b));
        GGML_V3_ASSERT(false);
    }
}

} // namespace ggml_v3_cuda
