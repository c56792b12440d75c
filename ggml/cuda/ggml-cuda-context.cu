// The backend object's lazily created streams, cuBLAS handles and pools,
// and their release.

#include "ggml-cuda-context.cuh"
#include "ggml-cuda-check.cuh"

namespace ggml_cuda {

ggml_backend_cuda_context::ggml_backend_cuda_context(int device)
    : device(device), name("CUDA" + std::to_string(device)) {}

ggml_backend_cuda_context::~ggml_backend_cuda_context() {
    // Kernels still queued may use the pools' memory: let them finish
    // before anything is released.
    for (int d = 0; d < GGML_CUDA_MAX_DEVICES; ++d) {
        for (int s = 0; s < GGML_CUDA_MAX_STREAMS; ++s) {
            if (streams[d][s] != nullptr) {
                ggml_cuda_set_device(d);
                CUDA_CHECK(cudaStreamSynchronize(streams[d][s]));
            }
        }
    }
    if (copy_event != nullptr) {
        CUDA_CHECK(cudaEventDestroy(copy_event));
    }
    for (int d = 0; d < GGML_CUDA_MAX_DEVICES; ++d) {
        for (int s = 0; s < GGML_CUDA_MAX_STREAMS; ++s) {
            if (streams[d][s] != nullptr) {
                CUDA_CHECK(cudaStreamDestroy(streams[d][s]));
            }
        }
        if (cublas_handles[d] != nullptr) {
            CUBLAS_CHECK(cublasDestroy(cublas_handles[d]));
        }
    }
    for (int d = GGML_CUDA_MAX_DEVICES - 1; d >= 0; --d) {
        pools[d].reset();
    }
}

cudaStream_t ggml_backend_cuda_context::stream(int device, int stream) {
    if (streams[device][stream] == nullptr) {
        ggml_cuda_set_device(device);
        CUDA_CHECK(cudaStreamCreateWithFlags(&streams[device][stream], cudaStreamNonBlocking));
    }
    return streams[device][stream];
}

cublasHandle_t ggml_backend_cuda_context::cublas_handle(int device) {
    if (cublas_handles[device] == nullptr) {
        ggml_cuda_set_device(device);
        CUBLAS_CHECK(cublasCreate(&cublas_handles[device]));
        CUBLAS_CHECK(cublasSetMathMode(cublas_handles[device], CUBLAS_TF32_TENSOR_OP_MATH));
    }
    return cublas_handles[device];
}

ggml_cuda_pool & ggml_backend_cuda_context::pool(int device) {
    if (pools[device] == nullptr) {
        pools[device] = ggml_cuda_new_pool(device);
    }
    return *pools[device];
}

} // namespace ggml_cuda
