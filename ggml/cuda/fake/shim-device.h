#pragma once

// The CPU kernel shim: what device code names, for g++. A kernel's block
// runs on one host thread, each of its threads a fiber (shim-fiber.cpp);
// the built-in indices are those of the fiber running, barriers and
// shuffles switch fibers until every live thread (or lane) has arrived.
//
// Differences from a device that tests must allow for: fast-math
// approximations are exact here (only FTZ/DAZ is emulated, inside kernels);
// timing means nothing; threads of a block interleave only at barriers and
// shuffles, so a missing barrier may go unnoticed.

#include "shim-half.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <type_traits>

#define __global__
#define __device__
#define __host__
#define __forceinline__ inline __attribute__((always_inline))
#define __launch_bounds__(...)
#define __align__(n) alignas(n)

struct uint3 {
    unsigned int x, y, z;
};

struct dim3 {
    unsigned int x, y, z;
    constexpr dim3(unsigned int x_ = 1, unsigned int y_ = 1, unsigned int z_ = 1) : x(x_), y(y_), z(z_) {}
};

struct alignas(8) float2 {
    float x, y;
};
struct alignas(16) float4 {
    float x, y, z, w;
};
struct alignas(8) int2 {
    int x, y;
};
struct alignas(16) int4 {
    int x, y, z, w;
};
struct alignas(4) char4 {
    signed char x, y, z, w;
};

inline float2 make_float2(float x, float y) { return { x, y }; }
inline float4 make_float4(float x, float y, float z, float w) { return { x, y, z, w }; }
inline int2 make_int2(int x, int y) { return { x, y }; }
inline int4 make_int4(int x, int y, int z, int w) { return { x, y, z, w }; }
inline char4 make_char4(signed char x, signed char y, signed char z, signed char w) { return { x, y, z, w }; }

constexpr int warpSize = 32;

namespace ggml_cuda_shim {

// The running thread's indices and its block's geometry.
struct thread_coords {
    uint3 thread_idx;
    uint3 block_idx;
    dim3 block_dim;
    dim3 grid_dim;
};

const thread_coords & coords();

// The block's dynamic shared memory (the launch's byte count, 16-byte
// aligned, zero-filled by nobody: as on a device, its contents are left
// from earlier blocks).
void * dynamic_shared();

// The block barrier; it waits for the threads that have not exited.
void sync_block();

// The barrier of the lanes in `mask` of the calling warp.
void sync_warp(unsigned int mask);

// One shuffle step: each calling lane stores `size` bytes of `value`, waits
// for the lanes of `mask`, then reads the bytes lane `src` stored (its own
// when `src` is negative). Reading a lane that has exited or is not in
// `mask` is reported and ends the kernel as __trap does.
void shuffle(unsigned int mask, const void * value, void * out, size_t size, int src, const char * func);

// The calling thread's lane in its warp.
int lane_id();

// Ends the kernel: the launch fails (cudaErrorLaunchFailure) after the
// message on standard error.
[[noreturn]] void trap(const char * why);

} // namespace ggml_cuda_shim

#define threadIdx (::ggml_cuda_shim::coords().thread_idx)
#define blockIdx (::ggml_cuda_shim::coords().block_idx)
#define blockDim (::ggml_cuda_shim::coords().block_dim)
#define gridDim (::ggml_cuda_shim::coords().grid_dim)

inline void __syncthreads() { ::ggml_cuda_shim::sync_block(); }
inline void __syncwarp(unsigned int mask = 0xffffffffu) { ::ggml_cuda_shim::sync_warp(mask); }
[[noreturn]] inline void __trap() { ::ggml_cuda_shim::trap("__trap()"); }

// Shuffles: the source lane as the device computes it; a source outside the
// caller's group of `width` lanes (for xor, down and up) returns the
// caller's own value.
template <typename T> T __shfl_sync(unsigned int mask, T var, int src_lane, int width = warpSize) {
    static_assert(std::is_trivially_copyable<T>::value && sizeof(T) <= 16, "shuffled values are at most 16 bytes");
    const int lane = ::ggml_cuda_shim::lane_id();
    const int src = (lane & ~(width - 1)) + (src_lane & (width - 1));
    T out;
    ::ggml_cuda_shim::shuffle(mask, &var, &out, sizeof(T), src, __func__);
    return out;
}

template <typename T> T __shfl_xor_sync(unsigned int mask, T var, int lane_mask, int width = warpSize) {
    static_assert(std::is_trivially_copyable<T>::value && sizeof(T) <= 16, "shuffled values are at most 16 bytes");
    const int lane = ::ggml_cuda_shim::lane_id();
    const int src = lane ^ lane_mask;
    const bool inside = src < ((lane & ~(width - 1)) + width);
    T out;
    ::ggml_cuda_shim::shuffle(mask, &var, &out, sizeof(T), inside ? src : -1, __func__);
    return out;
}

template <typename T> T __shfl_down_sync(unsigned int mask, T var, unsigned int delta, int width = warpSize) {
    static_assert(std::is_trivially_copyable<T>::value && sizeof(T) <= 16, "shuffled values are at most 16 bytes");
    const int lane = ::ggml_cuda_shim::lane_id();
    const bool inside = (lane & (width - 1)) + (int) delta < width;
    T out;
    ::ggml_cuda_shim::shuffle(mask, &var, &out, sizeof(T), inside ? lane + (int) delta : -1, __func__);
    return out;
}

template <typename T> T __shfl_up_sync(unsigned int mask, T var, unsigned int delta, int width = warpSize) {
    static_assert(std::is_trivially_copyable<T>::value && sizeof(T) <= 16, "shuffled values are at most 16 bytes");
    const int lane = ::ggml_cuda_shim::lane_id();
    const bool inside = (lane & (width - 1)) >= (int) delta;
    T out;
    ::ggml_cuda_shim::shuffle(mask, &var, &out, sizeof(T), inside ? lane - (int) delta : -1, __func__);
    return out;
}

// The 4-way byte dot products: c plus the sum of the products of the four
// byte pairs (signed or unsigned bytes).
inline int __dp4a(int a, int b, int c) {
    int sum = c;
    for (int i = 0; i < 4; ++i) {
        sum += (int) (int8_t) (a >> (8 * i)) * (int) (int8_t) (b >> (8 * i));
    }
    return sum;
}

inline unsigned int __dp4a(unsigned int a, unsigned int b, unsigned int c) {
    unsigned int sum = c;
    for (int i = 0; i < 4; ++i) {
        sum += ((a >> (8 * i)) & 0xffu) * ((b >> (8 * i)) & 0xffu);
    }
    return sum;
}

// Per byte: a - b in signed bytes, saturated to [-128, 127].
inline int __vsubss4(int a, int b) {
    unsigned int out = 0;
    for (int i = 0; i < 4; ++i) {
        int d = (int) (int8_t) (a >> (8 * i)) - (int) (int8_t) (b >> (8 * i));
        d = d < -128 ? -128 : (d > 127 ? 127 : d);
        out |= ((unsigned int) d & 0xffu) << (8 * i);
    }
    return (int) out;
}

// Atomics return the old value, as on the device.
inline int atomicAdd(int * address, int val) { return __atomic_fetch_add(address, val, __ATOMIC_RELAXED); }
inline unsigned int atomicAdd(unsigned int * address, unsigned int val) {
    return __atomic_fetch_add(address, val, __ATOMIC_RELAXED);
}
inline float atomicAdd(float * address, float val) {
    float old;
    __atomic_load(address, &old, __ATOMIC_RELAXED);
    float desired = old + val;
    while (!__atomic_compare_exchange(address, &old, &desired, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
        desired = old + val;
    }
    return old;
}

// Intrinsics whose device forms are approximate; the shim computes them
// exactly.
inline float __expf(float x) { return expf(x); }
inline float __logf(float x) { return logf(x); }
inline float __sinf(float x) { return sinf(x); }
inline float __cosf(float x) { return cosf(x); }
inline float __fdividef(float a, float b) { return a / b; }
inline float __frcp_rn(float x) { return 1.0f / x; }
inline float rsqrtf(float x) { return 1.0f / sqrtf(x); }
inline float __saturatef(float x) { return x < 0.0f ? 0.0f : (x > 1.0f ? 1.0f : x); }

inline int __float_as_int(float x) {
    int i;
    memcpy(&i, &x, sizeof(i));
    return i;
}
inline float __int_as_float(int i) {
    float x;
    memcpy(&x, &i, sizeof(x));
    return x;
}
inline unsigned int __float_as_uint(float x) { return (unsigned int) __float_as_int(x); }
inline float __uint_as_float(unsigned int i) { return __int_as_float((int) i); }

inline int __popc(unsigned int x) { return __builtin_popcount(x); }
inline int __clz(int x) { return x == 0 ? 32 : __builtin_clz((unsigned int) x); }
inline int __ffs(int x) { return __builtin_ffs(x); }

template <typename T> inline T __ldg(const T * p) { return *p; }
