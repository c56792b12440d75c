#pragma once

// What every source of the CUDA backend shares, in both of its builds: nvcc
// with the CUDA toolkit, and g++ with the project's fake runtime, driver and
// cuBLAS and the CPU kernel shim (GGML_CUDA_SHIM, tests only). Device code
// names its launches, shared memory and constant tables only through the
// macros below, so that the same .cu source compiles in both.
//
//   GGML_CUDA_LAUNCH(kernel, grid, block, shared_bytes, stream, args...)
//       queues a kernel; a template instance goes in parentheses:
//       GGML_CUDA_LAUNCH((k_scale<float, 256>), grid, 256, 0, stream, x, n).
//   GGML_CUDA_SHARED float buf[32];         block-shared memory
//   GGML_CUDA_DYNAMIC_SHARED(float, buf);   the launch's dynamic shared bytes
//   GGML_CUDA_CONSTANT int table[4] = {..}; a constant table
//
// The driver is never linked: its entry points come through the runtime
// (ggml-cuda-driver.cuh).

#if defined(GGML_CUDA_SHIM)

#include "cuda-fake-cublas.h"
#include "cuda-fake-driver.h"
#include "shim-launch.h"

#define GGML_CUDA_LAUNCH(kernel, grid, block, shared_bytes, stream, ...) \
    ::ggml_cuda_shim::launch(#kernel, kernel, grid, block, shared_bytes, stream, ##__VA_ARGS__)
#define GGML_CUDA_SHARED static thread_local
#define GGML_CUDA_CONSTANT static const
#define GGML_CUDA_DYNAMIC_SHARED(type, name) type * name = static_cast<type *>(::ggml_cuda_shim::dynamic_shared())

#else

#include <cublas_v2.h>
#include <cuda.h>
#include <cuda_fp16.h>
#include <cuda_runtime.h>

#define GGML_CUDA_LAUNCH(kernel, grid, block, shared_bytes, stream, ...) \
    kernel<<<(grid), (block), (shared_bytes), (stream)>>>(__VA_ARGS__)
#define GGML_CUDA_SHARED __shared__
#define GGML_CUDA_CONSTANT static __constant__
#define GGML_CUDA_DYNAMIC_SHARED(type, name)                                      \
    extern __shared__ __align__(16) unsigned char ggml_cuda_dynamic_shared_[]; \
    type * name = reinterpret_cast<type *>(ggml_cuda_dynamic_shared_)

#endif

#define WARP_SIZE 32
