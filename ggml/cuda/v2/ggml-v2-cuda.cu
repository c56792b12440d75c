// The unshuffled twin: its process-wide state, its start, the product
// entry points, weight placement and release, and pinned host memory.

#include "ggml-v2-cuda.h"
#include "ggml-v2-cuda.cuh"

#include <cstdio>
#include <cstdlib>

namespace ggml_v2_cuda {

namespace {

constexpr int MAX_CUDA_BUFFERS = 256;

twin_state g_cuda_v2;
ggml_v2_cuda_buffer g_cuda_buffer_pool_v2[MAX_CUDA_BUFFERS];

const twin k_twin_v2 = { GGML_SOURCE_NAME, &g_cuda_v2, g_cuda_buffer_pool_v2, MAX_CUDA_BUFFERS, "MAX_CUDA_BUFFERS",
                         ggml_v2_get_to_fp32_cuda, ggml_v2_get_dequantize_mul_mat_vec_cuda };

// The whole of a host weight into buf, slice after slice, on copy stream
// 0; the first failing status.
cudaError_t upload_weight(const twin & tw, char * buf, const ggml_v2_tensor * tensor) {
    const size_t slice = ggml_v2_type_size(tensor->type) * (size_t) (tensor->ne[0] * tensor->ne[1]) /
                         (size_t) ggml_v2_blck_size(tensor->type);
    for (int64_t i3 = 0; i3 < tensor->ne[3]; ++i3) {
        for (int64_t i2 = 0; i2 < tensor->ne[2]; ++i2) {
            const size_t at = (size_t) (i3 * tensor->ne[2] + i2) * slice;
            const cudaError_t status = ggml_v2_cuda_h2d_tensor_2d(buf + at, tensor, i3, i2, tw.state->streams2[0]);
            if (status != cudaSuccess) {
                return status;
            }
        }
    }
    return cudaDeviceSynchronize();
}

} // namespace

const twin & twin_unshuffled() { return k_twin_v2; }

// The weight's own allocation goes back to the runtime, not to the pool:
// its model is unloading, and the pool would keep it for the process.
void ggml_v2_cuda_free_data(ggml_v2_tensor * tensor) {
    if (tensor == nullptr || tensor->backend != GGML_V2_BACKEND_GPU) {
        return;
    }
    GGML_V2_CUDA_CHECK(k_twin_v2, cudaFree(tensor->data));
    tensor->data = nullptr;
    tensor->backend = GGML_V2_BACKEND_CPU;
}

} // namespace ggml_v2_cuda

using namespace ggml_v2_cuda;

extern "C" {

void ggml_v2_init_cublas(void) { twin_start(k_twin_v2); }

bool ggml_v2_cuda_can_mul_mat(const ggml_v2_tensor * src0, const ggml_v2_tensor * src1, ggml_v2_tensor * dst) {
    return mul_mat_supported(quants_unshuffled ? twin_unshuffled() : twin_shuffled(), src0, src1, dst);
}

bool ggml_v2_cuda_mul_mat_use_f16(const ggml_v2_tensor * src0, const ggml_v2_tensor * src1, ggml_v2_tensor * dst) {
    return mul_mat_use_f16(src0, src1, dst);
}

size_t ggml_v2_cuda_mul_mat_get_wsize(const ggml_v2_tensor * src0, const ggml_v2_tensor * src1,
                                      ggml_v2_tensor * dst) {
    return mul_mat_use_f16(src0, src1, dst) ? sizeof(ggml_v2_fp16_t) * (size_t) ggml_v2_nelements(src1) : 0;
}

void ggml_v2_cuda_mul_mat(const ggml_v2_tensor * src0, const ggml_v2_tensor * src1, ggml_v2_tensor * dst,
                          void * wdata, size_t wsize) {
    (void) wsize;
    GGML_V2_CUDA_ASSERT(ggml_v2_cuda_can_mul_mat(src0, src1, dst));
    mul_mat_any(k_twin_v2, src0, src1, dst, wdata);
}

void ggml_v2_cuda_transform_tensor(ggml_v2_tensor * tensor) {
    const twin & tw = k_twin_v2;
    if (!twin_started(tw) || tensor->backend != GGML_V2_BACKEND_CPU) {
        return;
    }
    const uint64_t size = (uint64_t) ggml_v2_nelements(tensor) * ggml_v2_type_size(tensor->type) /
                          (uint64_t) ggml_v2_blck_size(tensor->type);
    if (size == 0) {
        return;
    }
    size_t actual = 0;
    char * buf = (char *) ggml_v2_cuda_pool_try_malloc(tw, (size_t) size, &actual);
    if (buf == nullptr) {
        return;
    }
    const cudaError_t status = upload_weight(tw, buf, tensor);
    if (status != cudaSuccess) {
        // the weight stays on the host
        report_cuda_error(tw, status, __LINE__);
        cudaGetLastError();
        ggml_v2_cuda_pool_free(tw, buf, actual);
        return;
    }
    tensor->data = buf;
    tensor->backend = GGML_V2_BACKEND_GPU;
}

void * ggml_v2_cuda_host_malloc(size_t size) {
    if (getenv("GGML_V2_CUDA_NO_PINNED") != nullptr) {
        return nullptr;
    }
    // without a device there is nothing to pin for
    if (!twin_started(twin_unshuffled()) && !twin_started(twin_shuffled())) {
        return nullptr;
    }
    void * ptr = nullptr;
    const cudaError_t status = cudaMallocHost(&ptr, size);
    if (status != cudaSuccess) {
        cudaGetLastError();
        fprintf(stderr, "WARNING: failed to allocate %.2f MB of pinned memory: %s\n", size / 1024.0 / 1024.0,
                cudaGetErrorString(status));
        return nullptr;
    }
    return ptr;
}

void ggml_v2_cuda_host_free(void * ptr) {
    const cudaError_t status = cudaFreeHost(ptr);
    if (status != cudaSuccess) {
        report_cuda_error(k_twin_v2, status, __LINE__);
        cudaGetLastError();
    }
}

} // extern "C"
