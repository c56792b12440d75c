// The device code of the shuffled-layout twin: the second generation's
// shuffled blocks dequantized into float arrays, one thread per block. In
// the 4- and 5-bit types byte j holds values 2j (low nibble) and 2j + 1
// (high nibble), and in q5_0 and q5_1 bit k of qh is bit 4 of value k;
// q4_2 and q4_3 hold 16 values. The records are those of the unshuffled
// layout (and q5_0, q5_1 the current library's); the readers are this
// layout's own.

#include "ggml-v2-cuda-shuffled.h"

#include "ggml-v2-cuda-blocks.cuh"
#include "ggml-v2-cuda.cuh"

#include "ggml-cuda-blocks.cuh"

namespace ggml_v2_cuda {

namespace {

using ggml_cuda::block_q5_0;
using ggml_cuda::block_q5_1;
using ggml_cuda::load_qh;

static __global__ void dequantize_block_q4_0(const void * vx, float * y) {
    const block_q4_0 * x = (const block_q4_0 *) vx;
    const int64_t i = blockIdx.x;
    const float d = x[i].d;
    for (int j = 0; j < 16; ++j) {
        const int q = x[i].qs[j];
        y[32 * i + 2 * j + 0] = (float) ((q & 0xF) - 8) * d;
        y[32 * i + 2 * j + 1] = (float) ((q >> 4) - 8) * d;
    }
}

static __global__ void dequantize_block_q4_1(const void * vx, float * y) {
    const block_q4_1 * x = (const block_q4_1 *) vx;
    const int64_t i = blockIdx.x;
    const float d = x[i].d;
    const float m = x[i].m;
    for (int j = 0; j < 16; ++j) {
        const int q = x[i].qs[j];
        y[32 * i + 2 * j + 0] = (float) (q & 0xF) * d + m;
        y[32 * i + 2 * j + 1] = (float) (q >> 4) * d + m;
    }
}

static __global__ void dequantize_block_q4_2(const void * vx, float * y) {
    const block_q4_2 * x = (const block_q4_2 *) vx;
    const int64_t i = blockIdx.x;
    const float d = __half2float(x[i].d);
    for (int j = 0; j < 8; ++j) {
        const int q = x[i].qs[j];
        y[16 * i + 2 * j + 0] = (float) ((q & 0xF) - 8) * d;
        y[16 * i + 2 * j + 1] = (float) ((q >> 4) - 8) * d;
    }
}

static __global__ void dequantize_block_q4_3(const void * vx, float * y) {
    const block_q4_3 * x = (const block_q4_3 *) vx;
    const int64_t i = blockIdx.x;
    const float d = __half2float(x[i].d);
    const float m = __half2float(x[i].m);
    for (int j = 0; j < 8; ++j) {
        const int q = x[i].qs[j];
        y[16 * i + 2 * j + 0] = (float) (q & 0xF) * d + m;
        y[16 * i + 2 * j + 1] = (float) (q >> 4) * d + m;
    }
}

static __global__ void dequantize_block_q5_0(const void * vx, float * y) {
    const block_q5_0 * x = (const block_q5_0 *) vx;
    const int64_t i = blockIdx.x;
    const float d = __half2float(x[i].d);
    const uint32_t qh = load_qh(x[i].qh);
    for (int j = 0; j < 16; ++j) {
        const int q = x[i].qs[j];
        const int x0 = (q & 0xF) | (int) (((qh >> (2 * j + 0)) & 1) << 4);
        const int x1 = (q >> 4) | (int) (((qh >> (2 * j + 1)) & 1) << 4);
        y[32 * i + 2 * j + 0] = (float) (x0 - 16) * d;
        y[32 * i + 2 * j + 1] = (float) (x1 - 16) * d;
    }
}

static __global__ void dequantize_block_q5_1(const void * vx, float * y) {
    const block_q5_1 * x = (const block_q5_1 *) vx;
    const int64_t i = blockIdx.x;
    const float d = __half2float(x[i].d);
    const float m = __half2float(x[i].m);
    const uint32_t qh = load_qh(x[i].qh);
    for (int j = 0; j < 16; ++j) {
        const int q = x[i].qs[j];
        const int x0 = (q & 0xF) | (int) (((qh >> (2 * j + 0)) & 1) << 4);
        const int x1 = (q >> 4) | (int) (((qh >> (2 * j + 1)) & 1) << 4);
        y[32 * i + 2 * j + 0] = (float) x0 * d + m;
        y[32 * i + 2 * j + 1] = (float) x1 * d + m;
    }
}

static __global__ void dequantize_block_q8_0(const void * vx, float * y) {
    const block_q8_0 * x = (const block_q8_0 *) vx;
    const int64_t i = blockIdx.x;
    const float d = x[i].d;
    for (int j = 0; j < 32; ++j) {
        y[32 * i + j] = (float) x[i].qs[j] * d;
    }
}

static __global__ void convert_fp16_to_fp32(const void * vx, float * y) {
    const half * x = (const half *) vx;
    const int64_t i = blockIdx.x;
    y[i] = __half2float(x[i]);
}

// Each launcher runs one CUDA block of one thread per whole source block
// of the k values (none when there is no whole block).
#define LAUNCH_PER_BLOCK(kernel, nblocks)                                  \
    do {                                                                  \
        if ((nblocks) > 0) {                                              \
            GGML_CUDA_LAUNCH(kernel, (nblocks), 1, 0, stream, vx, y);     \
        }                                                                 \
    } while (0)

void dequantize_row_f16_cuda(const void * vx, float * y, const int k, cudaStream_t stream) {
    LAUNCH_PER_BLOCK(convert_fp16_to_fp32, k);
}
void dequantize_row_q4_0_cuda(const void * vx, float * y, const int k, cudaStream_t stream) {
    LAUNCH_PER_BLOCK(dequantize_block_q4_0, k / 32);
}
void dequantize_row_q4_1_cuda(const void * vx, float * y, const int k, cudaStream_t stream) {
    LAUNCH_PER_BLOCK(dequantize_block_q4_1, k / 32);
}
void dequantize_row_q4_2_cuda(const void * vx, float * y, const int k, cudaStream_t stream) {
    LAUNCH_PER_BLOCK(dequantize_block_q4_2, k / 16);
}
void dequantize_row_q5_0_cuda(const void * vx, float * y, const int k, cudaStream_t stream) {
    LAUNCH_PER_BLOCK(dequantize_block_q5_0, k / 32);
}
void dequantize_row_q5_1_cuda(const void * vx, float * y, const int k, cudaStream_t stream) {
    LAUNCH_PER_BLOCK(dequantize_block_q5_1, k / 32);
}
void dequantize_row_q8_0_cuda(const void * vx, float * y, const int k, cudaStream_t stream) {
    LAUNCH_PER_BLOCK(dequantize_block_q8_0, k / 32);
}

} // namespace

to_fp32_cuda_t ggml_v2_get_to_fp32_cuda_legacy(ggml_v2_type type) {
    switch (type) {
    case GGML_V2_TYPE_F16:
        return dequantize_row_f16_cuda;
    case GGML_V2_TYPE_Q4_0:
        return dequantize_row_q4_0_cuda;
    case GGML_V2_TYPE_Q4_1:
        return dequantize_row_q4_1_cuda;
    case GGML_V2_TYPE_Q4_2:
        return dequantize_row_q4_2_cuda;
    case GGML_V2_TYPE_Q4_3:
        return dequantize_row_q4_3_cuda;
    case GGML_V2_TYPE_Q5_0:
        return dequantize_row_q5_0_cuda;
    case GGML_V2_TYPE_Q5_1:
        return dequantize_row_q5_1_cuda;
    case GGML_V2_TYPE_Q8_0:
        return dequantize_row_q8_0_cuda;
    default:
        return nullptr;
    }
}

} // namespace ggml_v2_cuda

extern "C" void dequantize_row_q4_3_cuda(const void * vx, float * y, const int k, cudaStream_t stream) {
    using ggml_v2_cuda::dequantize_block_q4_3;
    LAUNCH_PER_BLOCK(dequantize_block_q4_3, k / 16);
}
