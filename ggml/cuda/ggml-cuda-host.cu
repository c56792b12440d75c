// Pinned host memory: CPU buffers whose memory comes from the runtime's
// page-locked allocator, and the registration of existing host memory.
// Both fall back quietly to plain host memory.

#include "ggml-cuda-buffer.cuh"
#include "ggml-cuda-check.cuh"

#include "ggml-cuda.h"

#include <cstdio>
#include <cstdlib>

namespace ggml_cuda {

namespace {

const char * ggml_backend_cuda_host_buffer_type_name(ggml_backend_buffer_type_t buft) {
    return "CUDA_Host";
}

const char * ggml_backend_cuda_host_buffer_name(ggml_backend_buffer_t buffer) {
    return "CUDA_Host";
}

void ggml_backend_cuda_host_buffer_free_buffer(ggml_backend_buffer_t buffer) {
    CUDA_CHECK(cudaFreeHost(buffer->context));
}

ggml_backend_buffer_t ggml_backend_cuda_host_buffer_type_alloc_buffer(ggml_backend_buffer_type_t buft, size_t size) {
    void * ptr = ggml_cuda_host_malloc(size);
    if (ptr == nullptr) {
        return ggml_backend_buft_alloc_buffer(ggml_backend_cpu_buffer_type(), size);
    }
    ggml_backend_buffer_t buffer = ggml_backend_cpu_buffer_from_ptr(ptr, size);
    buffer->buft = buft;
    buffer->iface.get_name = ggml_backend_cuda_host_buffer_name;
    buffer->iface.free_buffer = ggml_backend_cuda_host_buffer_free_buffer;
    return buffer;
}

bool register_host_enabled() {
    return getenv("GGML_CUDA_REGISTER_HOST") != nullptr;
}

} // namespace

void * ggml_cuda_host_malloc(size_t size) {
    if (getenv("GGML_CUDA_NO_PINNED") != nullptr) {
        return nullptr;
    }
    void * ptr = nullptr;
    const cudaError_t err = cudaMallocHost(&ptr, size);
    if (err != cudaSuccess) {
        cudaGetLastError(); // the fallback is not an error
        fprintf(stderr, "%s: warning: failed to allocate %.2f MiB of pinned memory: %s\n", __func__,
                size / 1024.0 / 1024.0, cudaGetErrorString(err));
        return nullptr;
    }
    return ptr;
}

} // namespace ggml_cuda

using namespace ggml_cuda;

extern "C" {

ggml_backend_buffer_type_t ggml_backend_cuda_host_buffer_type(void) {
    // without a device pinned memory buys nothing
    if (ggml_backend_cuda_get_device_count() == 0) {
        return nullptr;
    }
    static ggml_backend_buffer_type buft = [] {
        const ggml_backend_buffer_type_i & cpu = ggml_backend_cpu_buffer_type()->iface;
        ggml_backend_buffer_type b = {
            /* .iface   = */ {
                /* .get_name         = */ ggml_backend_cuda_host_buffer_type_name,
                /* .alloc_buffer     = */ ggml_backend_cuda_host_buffer_type_alloc_buffer,
                /* .get_alignment    = */ cpu.get_alignment,
                /* .get_max_size     = */ nullptr,
                /* .get_alloc_size   = */ cpu.get_alloc_size,
                /* .supports_backend = */ cpu.supports_backend,
                /* .is_host          = */ cpu.is_host,
            },
            /* .context = */ nullptr,
        };
        return b;
    }();
    return &buft;
}

bool ggml_backend_cuda_register_host_buffer(void * buffer, size_t size) {
    if (!register_host_enabled()) {
        return false;
    }
    const cudaError_t err = cudaHostRegister(buffer, size, cudaHostRegisterPortable | cudaHostRegisterReadOnly);
    if (err != cudaSuccess) {
        cudaGetLastError(); // the memory stays ordinary host memory
        fprintf(stderr, "%s: warning: failed to register %.2f MiB of pinned memory: %s\n", __func__,
                size / 1024.0 / 1024.0, cudaGetErrorString(err));
        return false;
    }
    return true;
}

void ggml_backend_cuda_unregister_host_buffer(void * buffer) {
    if (!register_host_enabled()) {
        return;
    }
    if (cudaHostUnregister(buffer) != cudaSuccess) {
        cudaGetLastError(); // memory that was never registered stays as it is
    }
}

} // extern "C"
