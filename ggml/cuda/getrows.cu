// GET_ROWS: dst row (i10, i11, i12) = row src1[i10, i11, i12] of src0's
// batch (i11, i12), dequantized to F32. An index outside 0 .. ne01 - 1 is
// never read: the kernel traps, and the node's launch check then stops the
// process as the CPU's assertion would.

#include "ggml-cuda-ops.cuh"
#include "ggml-cuda-kernels.cuh"
#include "ggml-cuda-blocks.cuh"

#include <cstdio>

namespace ggml_cuda {

namespace {

constexpr int CUDA_GET_ROWS_BLOCK_SIZE = 256;

__device__ __forceinline__ int64_t checked_row(const int32_t * src1, const get_rows_shape & s, const int64_t i10,
                                               const int64_t i11, const int64_t i12) {
    const int64_t i01 = src1[i10 * s.s10 + i11 * s.s11 + i12 * s.s12];
    if (i01 < 0 || i01 >= s.ne01) {
        printf("get_rows: row index %lld outside 0 .. %lld\n", (long long) i01, (long long) (s.ne01 - 1));
        __trap();
    }
    return i01;
}

template <int qk, int qr, dequantize_kernel_t dequantize_kernel>
__global__ void k_get_rows(const void * src0, const int32_t * src1, float * dst, const get_rows_shape s) {
    const int64_t i00 = 2 * ((int64_t) blockIdx.x * blockDim.x + threadIdx.x);
    const int64_t i10 = (int64_t) blockDim.y * blockIdx.y + threadIdx.y;
    const int64_t z = (int64_t) blockIdx.z * blockDim.z + threadIdx.z;
    const int64_t i11 = z / s.ne12;
    const int64_t i12 = z % s.ne12;
    if (i00 >= s.ne00) {
        return;
    }
    const int64_t i01 = checked_row(src1, s, i10, i11, i12);
    float * dst_row = dst + i10 * s.s1 + i11 * s.s2 + i12 * s.s3;
    const void * src0_row = (const char *) src0 + i01 * s.nb01 + i11 * s.nb02 + i12 * s.nb03;
    dequantize_pair<qk, qr, dequantize_kernel>(src0_row, i00, dst_row);
}

template <typename src0_t>
__global__ void k_get_rows_float(const src0_t * src0, const int32_t * src1, float * dst, const get_rows_shape s) {
    const int64_t i00 = (int64_t) blockIdx.x * blockDim.x + threadIdx.x;
    const int64_t i10 = (int64_t) blockDim.y * blockIdx.y + threadIdx.y;
    const int64_t z = (int64_t) blockIdx.z * blockDim.z + threadIdx.z;
    const int64_t i11 = z / s.ne12;
    const int64_t i12 = z % s.ne12;
    if (i00 >= s.ne00) {
        return;
    }
    const int64_t i01 = checked_row(src1, s, i10, i11, i12);
    float * dst_row = dst + i10 * s.s1 + i11 * s.s2 + i12 * s.s3;
    const src0_t * src0_row = (const src0_t *) ((const char *) src0 + i01 * s.nb01 + i11 * s.nb02 + i12 * s.nb03);
    dst_row[i00] = (float) src0_row[i00];
}

dim3 get_rows_grid(const get_rows_shape & s, const int64_t per_block) {
    return dim3((unsigned) ((s.ne00 + per_block - 1) / per_block), (unsigned) s.ne10, (unsigned) (s.ne11 * s.ne12));
}

template <int qk, int qr, dequantize_kernel_t dq>
void get_rows_cuda(const void * src0, const int32_t * src1, float * dst, const get_rows_shape & s,
                   cudaStream_t stream) {
    const dim3 grid = get_rows_grid(s, 2 * CUDA_GET_ROWS_BLOCK_SIZE);
    GGML_CUDA_LAUNCH((k_get_rows<qk, qr, dq>), grid, CUDA_GET_ROWS_BLOCK_SIZE, 0, stream, src0, src1, dst, s);
}

template <typename src0_t>
void get_rows_cuda_float(const void * src0, const int32_t * src1, float * dst, const get_rows_shape & s,
                         cudaStream_t stream) {
    const dim3 grid = get_rows_grid(s, CUDA_GET_ROWS_BLOCK_SIZE);
    GGML_CUDA_LAUNCH(k_get_rows_float<src0_t>, grid, CUDA_GET_ROWS_BLOCK_SIZE, 0, stream, (const src0_t *) src0, src1,
                     dst, s);
}

} // namespace

bool get_rows_cuda(const ggml_type type, const void * src0, const int32_t * src1, float * dst,
                   const get_rows_shape & s, cudaStream_t stream) {
    switch (type) {
    case GGML_TYPE_F32:
        get_rows_cuda_float<float>(src0, src1, dst, s, stream);
        return true;
    case GGML_TYPE_F16:
        get_rows_cuda_float<half>(src0, src1, dst, s, stream);
        return true;
    case GGML_TYPE_Q4_0:
        get_rows_cuda<QK4_0, QR4_0, dequantize_q4_0>(src0, src1, dst, s, stream);
        return true;
    case GGML_TYPE_Q4_1:
        get_rows_cuda<QK4_1, QR4_1, dequantize_q4_1>(src0, src1, dst, s, stream);
        return true;
    case GGML_TYPE_Q5_0:
        get_rows_cuda<QK5_0, QR5_0, dequantize_q5_0>(src0, src1, dst, s, stream);
        return true;
    case GGML_TYPE_Q5_1:
        get_rows_cuda<QK5_1, QR5_1, dequantize_q5_1>(src0, src1, dst, s, stream);
        return true;
    case GGML_TYPE_Q8_0:
        get_rows_cuda<QK8_0, QR8_0, dequantize_q8_0>(src0, src1, dst, s, stream);
        return true;
    default:
        return false;
    }
}

bool ggml_cuda_get_rows_supported(const ggml_tensor * op) {
    const ggml_tensor * src0 = op->src[0];
    const ggml_tensor * src1 = op->src[1];
    switch (src0->type) {
    case GGML_TYPE_F32:
    case GGML_TYPE_F16:
    case GGML_TYPE_Q4_0:
    case GGML_TYPE_Q4_1:
    case GGML_TYPE_Q5_0:
    case GGML_TYPE_Q5_1:
    case GGML_TYPE_Q8_0:
        break;
    default:
        return false;
    }
    return src1->type == GGML_TYPE_I32 && op->type == GGML_TYPE_F32 && src0->nb[0] == ggml_type_size(src0->type) &&
           src1->nb[0] == ggml_type_size(src1->type) && op->nb[0] == ggml_type_size(op->type) &&
           src1->ne[0] <= GGML_CUDA_MAX_GRID_YZ && src1->ne[1] * src1->ne[2] <= GGML_CUDA_MAX_GRID_YZ &&
           (!ggml_is_quantized(src0->type) || src0->ne[0] % 2 == 0);
}

void ggml_cuda_op_get_rows(ggml_backend_cuda_context & ctx, ggml_tensor * dst) {
    const ggml_tensor * src0 = dst->src[0];
    const ggml_tensor * src1 = dst->src[1];
    cudaStream_t stream = ctx.stream();

    GGML_ASSERT(src1->type == GGML_TYPE_I32);
    GGML_ASSERT(dst->type == GGML_TYPE_F32);
    GGML_ASSERT(src0->nb[0] == ggml_type_size(src0->type));
    GGML_ASSERT(src1->nb[0] == ggml_type_size(src1->type));
    GGML_ASSERT(dst->nb[0] == ggml_type_size(dst->type));

    const get_rows_shape s = get_rows_shape_of(src0, src1, dst);
    if (ggml_is_quantized(src0->type)) {
        GGML_ASSERT(s.ne00 % 2 == 0);
    }
    if (!get_rows_cuda(src0->type, src0->data, (const int32_t *) src1->data, (float *) dst->data, s, stream)) {
        fprintf(stderr, "%s: unsupported type: %s\n", __func__, ggml_type_name(src0->type));
        GGML_ASSERT(false);
    }
}

} // namespace ggml_cuda
