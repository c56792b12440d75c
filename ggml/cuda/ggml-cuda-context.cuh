#pragma once

// The CUDA backend object's context: its device and name, the event of its
// copies to other backends, and per device the streams, cuBLAS handle and
// scratch pool, each created on first use. Every launcher takes it.

#include "common.cuh"
#include "ggml-cuda-info.cuh"
#include "ggml-cuda-pool.cuh"

#include <memory>
#include <string>

namespace ggml_cuda {

constexpr int GGML_CUDA_MAX_STREAMS = 8;

struct ggml_backend_cuda_context {
    int device;
    std::string name;
    cudaEvent_t copy_event = nullptr;

    cudaStream_t streams[GGML_CUDA_MAX_DEVICES][GGML_CUDA_MAX_STREAMS] = {};
    cublasHandle_t cublas_handles[GGML_CUDA_MAX_DEVICES] = {};
    std::unique_ptr<ggml_cuda_pool> pools[GGML_CUDA_MAX_DEVICES];

    explicit ggml_backend_cuda_context(int device);
    // Waits for the queued work of every stream before anything is freed.
    ~ggml_backend_cuda_context();

    ggml_backend_cuda_context(const ggml_backend_cuda_context &) = delete;
    ggml_backend_cuda_context & operator=(const ggml_backend_cuda_context &) = delete;

    cudaStream_t stream(int device, int stream);
    cudaStream_t stream() { return stream(device, 0); }

    cublasHandle_t cublas_handle(int device);
    cublasHandle_t cublas_handle() { return cublas_handle(device); }

    ggml_cuda_pool & pool(int device);
    ggml_cuda_pool & pool() { return pool(device); }
};

} // namespace ggml_cuda
