// Device buffers: one runtime allocation per buffer on one device, with the
// buffer type of each device.

#include "ggml-cuda-buffer.cuh"
#include "ggml-cuda-check.cuh"

#include "ggml-cuda.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace ggml_cuda {

namespace {

struct ggml_backend_cuda_buffer_type_context {
    int device;
    std::string name;
};

struct ggml_backend_cuda_buffer_context {
    int device;
    void * dev_ptr;
    std::string name;

    ggml_backend_cuda_buffer_context(int device, void * dev_ptr)
        : device(device), dev_ptr(dev_ptr), name("CUDA" + std::to_string(device)) {}

    ~ggml_backend_cuda_buffer_context() { CUDA_CHECK(cudaFree(dev_ptr)); }
};

const char * ggml_backend_cuda_buffer_get_name(ggml_backend_buffer_t buffer) {
    return static_cast<ggml_backend_cuda_buffer_context *>(buffer->context)->name.c_str();
}

void ggml_backend_cuda_buffer_free_buffer(ggml_backend_buffer_t buffer) {
    delete static_cast<ggml_backend_cuda_buffer_context *>(buffer->context);
}

void * ggml_backend_cuda_buffer_get_base(ggml_backend_buffer_t buffer) {
    return static_cast<ggml_backend_cuda_buffer_context *>(buffer->context)->dev_ptr;
}

void ggml_backend_cuda_buffer_init_tensor(ggml_backend_buffer_t buffer, ggml_tensor * tensor) {
    auto * ctx = static_cast<ggml_backend_cuda_buffer_context *>(buffer->context);
    if (tensor->view_src != nullptr || !ggml_is_quantized(tensor->type)) {
        return;
    }
    const size_t original_size = ggml_nbytes(tensor);
    const size_t padded_size = ggml_backend_buft_get_alloc_size(buffer->buft, tensor);
    if (padded_size > original_size) {
        ggml_cuda_set_device(ctx->device);
        CUDA_CHECK(cudaMemset((char *) tensor->data + original_size, 0, padded_size - original_size));
    }
}

void ggml_backend_cuda_buffer_set_tensor(ggml_backend_buffer_t buffer, ggml_tensor * tensor, const void * data,
                                         size_t offset, size_t size) {
    auto * ctx = static_cast<ggml_backend_cuda_buffer_context *>(buffer->context);
    ggml_cuda_set_device(ctx->device);
    CUDA_CHECK(cudaMemcpyAsync((char *) tensor->data + offset, data, size, cudaMemcpyHostToDevice,
                               cudaStreamPerThread));
    CUDA_CHECK(cudaStreamSynchronize(cudaStreamPerThread));
}

void ggml_backend_cuda_buffer_get_tensor(ggml_backend_buffer_t buffer, const ggml_tensor * tensor, void * data,
                                         size_t offset, size_t size) {
    auto * ctx = static_cast<ggml_backend_cuda_buffer_context *>(buffer->context);
    ggml_cuda_set_device(ctx->device);
    CUDA_CHECK(cudaMemcpyAsync(data, (const char *) tensor->data + offset, size, cudaMemcpyDeviceToHost,
                               cudaStreamPerThread));
    CUDA_CHECK(cudaStreamSynchronize(cudaStreamPerThread));
}

bool ggml_backend_cuda_buffer_cpy_tensor(ggml_backend_buffer_t buffer, const ggml_tensor * src, ggml_tensor * dst) {
    if (!ggml_backend_buffer_is_cuda(src->buffer)) {
        return false;
    }
    auto * src_ctx = static_cast<ggml_backend_cuda_buffer_context *>(src->buffer->context);
    auto * dst_ctx = static_cast<ggml_backend_cuda_buffer_context *>(buffer->context);
    if (src_ctx->device == dst_ctx->device) {
        CUDA_CHECK(cudaMemcpyAsync(dst->data, src->data, ggml_nbytes(src), cudaMemcpyDeviceToDevice,
                                   cudaStreamPerThread));
    } else {
        CUDA_CHECK(cudaMemcpyPeerAsync(dst->data, ggml_cuda_device_ordinal(dst_ctx->device), src->data,
                                       ggml_cuda_device_ordinal(src_ctx->device), ggml_nbytes(src),
                                       cudaStreamPerThread));
    }
    CUDA_CHECK(cudaStreamSynchronize(cudaStreamPerThread));
    return true;
}

void ggml_backend_cuda_buffer_clear(ggml_backend_buffer_t buffer, uint8_t value) {
    auto * ctx = static_cast<ggml_backend_cuda_buffer_context *>(buffer->context);
    ggml_cuda_set_device(ctx->device);
    CUDA_CHECK(cudaDeviceSynchronize());
    CUDA_CHECK(cudaMemset(ctx->dev_ptr, value, buffer->size));
    CUDA_CHECK(cudaDeviceSynchronize());
}

const ggml_backend_buffer_i ggml_backend_cuda_buffer_interface = {
    /* .get_name    = */ ggml_backend_cuda_buffer_get_name,
    /* .free_buffer = */ ggml_backend_cuda_buffer_free_buffer,
    /* .get_base    = */ ggml_backend_cuda_buffer_get_base,
    /* .init_tensor = */ ggml_backend_cuda_buffer_init_tensor,
    /* .set_tensor  = */ ggml_backend_cuda_buffer_set_tensor,
    /* .get_tensor  = */ ggml_backend_cuda_buffer_get_tensor,
    /* .cpy_tensor  = */ ggml_backend_cuda_buffer_cpy_tensor,
    /* .clear       = */ ggml_backend_cuda_buffer_clear,
    /* .reset       = */ nullptr,
};

const char * ggml_backend_cuda_buffer_type_name(ggml_backend_buffer_type_t buft) {
    return static_cast<ggml_backend_cuda_buffer_type_context *>(buft->context)->name.c_str();
}

ggml_backend_buffer_t ggml_backend_cuda_buffer_type_alloc_buffer(ggml_backend_buffer_type_t buft, size_t size) {
    auto * buft_ctx = static_cast<ggml_backend_cuda_buffer_type_context *>(buft->context);
    ggml_cuda_set_device(buft_ctx->device);
    size = std::max(size, (size_t) 1);
    void * dev_ptr = nullptr;
    const cudaError_t err = cudaMalloc(&dev_ptr, size);
    if (err != cudaSuccess) {
        cudaGetLastError(); // the caller decides; later checks should not see this status
        fprintf(stderr, "%s: allocating %.2f MiB on device %d: cudaMalloc failed: %s\n", __func__,
                size / 1024.0 / 1024.0, buft_ctx->device, cudaGetErrorString(err));
        return nullptr;
    }
    auto * ctx = new ggml_backend_cuda_buffer_context(buft_ctx->device, dev_ptr);
    return ggml_backend_buffer_init(buft, ggml_backend_cuda_buffer_interface, ctx, size);
}

size_t ggml_backend_cuda_buffer_type_get_alignment(ggml_backend_buffer_type_t buft) {
    return 128;
}

size_t ggml_backend_cuda_buffer_type_get_alloc_size(ggml_backend_buffer_type_t buft, const ggml_tensor * tensor) {
    return ggml_cuda_padded_nbytes(tensor);
}

bool ggml_backend_cuda_buffer_type_supports_backend(ggml_backend_buffer_type_t buft, ggml_backend_t backend) {
    if (!ggml_backend_is_cuda(backend)) {
        return false;
    }
    auto * buft_ctx = static_cast<ggml_backend_cuda_buffer_type_context *>(buft->context);
    return buft_ctx->device == ggml_backend_cuda_get_device(backend);
}

const ggml_backend_buffer_type_i ggml_backend_cuda_buffer_type_interface = {
    /* .get_name         = */ ggml_backend_cuda_buffer_type_name,
    /* .alloc_buffer     = */ ggml_backend_cuda_buffer_type_alloc_buffer,
    /* .get_alignment    = */ ggml_backend_cuda_buffer_type_get_alignment,
    /* .get_max_size     = */ nullptr,
    /* .get_alloc_size   = */ ggml_backend_cuda_buffer_type_get_alloc_size,
    /* .supports_backend = */ ggml_backend_cuda_buffer_type_supports_backend,
    /* .is_host          = */ nullptr,
};

} // namespace

size_t ggml_cuda_padded_nbytes(const ggml_tensor * tensor) {
    size_t size = ggml_nbytes(tensor);
    const int64_t ne0 = tensor->ne[0];
    if (ggml_is_quantized(tensor->type) && ne0 % MATRIX_ROW_PADDING != 0) {
        size += ggml_row_size(tensor->type, MATRIX_ROW_PADDING - ne0 % MATRIX_ROW_PADDING);
    }
    return size;
}

bool ggml_backend_buffer_is_cuda(ggml_backend_buffer_t buffer) {
    return buffer != nullptr && buffer->iface.get_name == ggml_backend_cuda_buffer_get_name;
}

int ggml_backend_cuda_buffer_device(ggml_backend_buffer_t buffer) {
    return static_cast<ggml_backend_cuda_buffer_context *>(buffer->context)->device;
}

} // namespace ggml_cuda

using namespace ggml_cuda;

extern "C" {

ggml_backend_buffer_type_t ggml_backend_cuda_buffer_type(int device) {
    static std::mutex mutex;
    std::lock_guard<std::mutex> lock(mutex);

    if (device < 0 || device >= ggml_backend_cuda_get_device_count()) {
        return nullptr;
    }
    static ggml_backend_buffer_type buffer_types[GGML_CUDA_MAX_DEVICES];
    static bool initialized = false;
    if (!initialized) {
        for (int i = 0; i < GGML_CUDA_MAX_DEVICES; i++) {
            buffer_types[i] = {
                /* .iface   = */ ggml_backend_cuda_buffer_type_interface,
                /* .context = */ new ggml_backend_cuda_buffer_type_context{ i, "CUDA" + std::to_string(i) },
            };
        }
        initialized = true;
    }
    return &buffer_types[device];
}

} // extern "C"
