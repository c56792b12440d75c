#pragma once

// Warp and block reductions of the row kernels: a butterfly over lane
// distances 16 to 1 leaves the result in every lane; a block of more than
// one warp then sums (or maxes) the warps' results through 32 shared
// entries, which every warp reads back and reduces again.

#include "common.cuh"

namespace ggml_cuda {

static __device__ __forceinline__ float warp_reduce_sum(float x) {
    for (int mask = 16; mask > 0; mask >>= 1) {
        x += __shfl_xor_sync(0xffffffff, x, mask, 32);
    }
    return x;
}

static __device__ __forceinline__ float2 warp_reduce_sum(float2 a) {
    for (int mask = 16; mask > 0; mask >>= 1) {
        a.x += __shfl_xor_sync(0xffffffff, a.x, mask, 32);
        a.y += __shfl_xor_sync(0xffffffff, a.y, mask, 32);
    }
    return a;
}

static __device__ __forceinline__ float warp_reduce_max(float x) {
    for (int mask = 16; mask > 0; mask >>= 1) {
        x = fmaxf(x, __shfl_xor_sync(0xffffffff, x, mask, 32));
    }
    return x;
}

// The block-wide reductions; `buf` holds 32 entries of block-shared
// memory, and every thread of the block calls them. `identity` fills the
// entries of warps the block does not have.
template <typename T, T (*warp_reduce)(T)>
static __device__ __forceinline__ T block_reduce(T v, T * buf, const int block_size, const T identity) {
    v = warp_reduce(v);
    if (block_size > WARP_SIZE) {
        const int warp_id = threadIdx.x / WARP_SIZE;
        const int lane_id = threadIdx.x % WARP_SIZE;
        __syncthreads(); // the entries' last readers are done
        if (lane_id == 0) {
            buf[warp_id] = v;
        }
        __syncthreads();
        v = lane_id < block_size / WARP_SIZE ? buf[lane_id] : identity;
        v = warp_reduce(v);
    }
    return v;
}

static __device__ __forceinline__ float block_reduce_sum(float v, float * buf, const int block_size) {
    return block_reduce<float, warp_reduce_sum>(v, buf, block_size, 0.0f);
}

static __device__ __forceinline__ float2 block_reduce_sum(float2 v, float2 * buf, const int block_size) {
    return block_reduce<float2, warp_reduce_sum>(v, buf, block_size, make_float2(0.0f, 0.0f));
}

static __device__ __forceinline__ float block_reduce_max(float v, float * buf, const int block_size) {
    return block_reduce<float, warp_reduce_max>(v, buf, block_size, -INFINITY);
}

} // namespace ggml_cuda
