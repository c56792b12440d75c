#pragma once

// Kernels that exercise what device code relies on (warp shuffles, block
// barriers, shared memory, byte dot products, atomics, half precision,
// flushed subnormals, traps) and their launchers. The .cu file compiles with
// nvcc for every architecture of the build and, under the CPU kernel shim,
// with g++, where the tests run it. Pointers are device memory; every
// launcher queues on `stream` and returns.

#include "common.cuh"

// out[w] = the sum and out[nwarps + w] = the maximum of in[32w .. 32w+31],
// reduced across the warp by xor shuffles; n a multiple of 32, one block of
// n threads.
void shim_core_warp_reduce(const float * in, float * out, int n, cudaStream_t stream);

// Each of `rounds` steps: every thread of the block writes its value to
// block-shared memory, waits at the barrier, adds its right neighbour's
// (cyclically), waits again. One block of `threads` threads per row of
// `threads` values in x; blocks = rows.
void shim_core_barrier_rounds(float * x, int threads, int rows, int rounds, cudaStream_t stream);

// Threads at index >= `live` return at once; the others pass `rounds`
// barriers and then write out[i] = i. One block of `threads`.
void shim_core_early_exit(int * out, int threads, int live, int rounds, cudaStream_t stream);

// Reverses `n` floats through dynamic shared memory (one block of n).
void shim_core_reverse(const float * in, float * out, int n, cudaStream_t stream);

// out[i] = __dp4a(a[i], b[i], c[i]) for signed and out[n + i] for unsigned
// bytes, and out[2n + i] = __vsubss4(a[i], b[i]).
void shim_core_dp4a(const int * a, const int * b, const int * c, int * out, int n, cudaStream_t stream);

// Soft-max of each row of ncols floats, one block of `threads` (a multiple
// of 32, at most 1024) per row: maximum and sum reduced across each warp by
// shuffles and across warps through shared memory.
void shim_core_soft_max(const float * x, float * dst, int ncols, int nrows, int threads, cudaStream_t stream);

// *sum += every x[i] (atomicAdd from `blocks` blocks of 256 threads over n
// values), and count[0] += 1 per thread.
void shim_core_atomic_sum(const float * x, int n, float * sum, int * count, int blocks, cudaStream_t stream);

// out[i] = x[i] * scale with half2 arithmetic (two halves per thread).
void shim_core_half2_scale(const half2 * x, half2 * out, float scale, int n2, cudaStream_t stream);

// out[i] = a[i] * b[i] in device float arithmetic (subnormals flush to zero).
void shim_core_multiply(const float * a, const float * b, float * out, int n, cudaStream_t stream);

// out[i] = a constant table's entry i % 8 plus __CUDA_ARCH__ * 1000.
void shim_core_constants(int * out, int n, cudaStream_t stream);

// The lanes >= 16 of a warp return, then lane 0..15 read lane + 16 by an xor
// shuffle: lanes that have exited.
void shim_core_shuffle_exited(float * out, cudaStream_t stream);

// Thread `who` of the block traps; the others write out[i] = 1.
void shim_core_trap(int * out, int threads, int who, cudaStream_t stream);
