// What both twins of the second generation's offload do alike over their
// own state: the start, the reports of failed calls, the first-fit pool and
// the upload of a host matrix.

#include "ggml-v2-cuda.cuh"

#include <cstdio>
#include <cstdlib>

namespace ggml_v2_cuda {

void report_cuda_error(const twin & tw, int status, int line) {
    fprintf(stderr, "CUDA error %d at %s:%d: %s\n", status, tw.source, line,
            cudaGetErrorString((cudaError_t) status));
}

void cuda_failure(const twin & tw, int status, int line) {
    report_cuda_error(tw, status, line);
    fflush(stderr);
    abort();
}

void cublas_failure(const twin & tw, int status, int line) {
    fprintf(stderr, "cuBLAS error %d at %s:%d\n", status, tw.source, line);
    fflush(stderr);
    abort();
}

void assert_failure(const char * source, int line, const char * cond) {
    fprintf(stderr, "GGML_V2_ASSERT: %s:%d: %s\n", source, line, cond);
    fflush(stderr);
    abort();
}

namespace {

// Destroys whatever a failed start had created, so that the twin holds
// nothing and a later start begins afresh.
void twin_clear(const twin & tw) {
    for (int i = 0; i < GGML_V2_CUDA_MAX_STREAMS; ++i) {
        if (tw.state->streams[i] != nullptr) {
            cudaStreamDestroy(tw.state->streams[i]);
            tw.state->streams[i] = nullptr;
        }
        if (tw.state->streams2[i] != nullptr) {
            cudaStreamDestroy(tw.state->streams2[i]);
            tw.state->streams2[i] = nullptr;
        }
    }
    for (int i = 0; i < GGML_V2_CUDA_MAX_EVENTS; ++i) {
        if (tw.state->events[i] != nullptr) {
            cudaEventDestroy(tw.state->events[i]);
            tw.state->events[i] = nullptr;
        }
    }
    cudaGetLastError();
}

// The start's checks: a failure is reported, and the start gives up.
#define TWIN_START_CHECK(call)                                  \
    do {                                                        \
        const cudaError_t twin_status_ = (call);                \
        if (twin_status_ != cudaSuccess) {                      \
            report_cuda_error(tw, twin_status_, __LINE__);      \
            twin_clear(tw);                                     \
            return false;                                       \
        }                                                       \
    } while (0)

} // namespace

bool twin_started(const twin & tw) { return tw.state->handle != nullptr; }

bool twin_start(const twin & tw) {
    if (twin_started(tw)) {
        return true;
    }
    for (int i = 0; i < GGML_V2_CUDA_MAX_STREAMS; ++i) {
        TWIN_START_CHECK(cudaStreamCreateWithFlags(&tw.state->streams[i], cudaStreamNonBlocking));
        TWIN_START_CHECK(cudaStreamCreateWithFlags(&tw.state->streams2[i], cudaStreamNonBlocking));
    }
    for (int i = 0; i < GGML_V2_CUDA_MAX_EVENTS; ++i) {
        TWIN_START_CHECK(cudaEventCreateWithFlags(&tw.state->events[i], cudaEventDisableTiming));
    }
    cublasHandle_t handle = nullptr;
    const cublasStatus_t created = cublasCreate(&handle);
    if (created != CUBLAS_STATUS_SUCCESS) {
        fprintf(stderr, "cuBLAS error %d at %s:%d\n", (int) created, tw.source, __LINE__);
        twin_clear(tw);
        return false;
    }
    const cublasStatus_t mode = cublasSetMathMode(handle, CUBLAS_TF32_TENSOR_OP_MATH);
    if (mode != CUBLAS_STATUS_SUCCESS) {
        fprintf(stderr, "cuBLAS error %d at %s:%d\n", (int) mode, tw.source, __LINE__);
        cublasDestroy(handle);
        twin_clear(tw);
        return false;
    }
    tw.state->handle = handle;
    return true;
}

namespace {

// The pool's spin lock, held across the runtime allocation.
class pool_hold {
  public:
    explicit pool_hold(std::atomic<bool> & lock) : lock_(lock) {
        while (lock_.exchange(true, std::memory_order_acquire)) {
        }
    }
    ~pool_hold() { lock_.store(false, std::memory_order_release); }
    pool_hold(const pool_hold &) = delete;
    pool_hold & operator=(const pool_hold &) = delete;

  private:
    std::atomic<bool> & lock_;
};

} // namespace

void * ggml_v2_cuda_pool_try_malloc(const twin & tw, size_t size, size_t * actual_size) {
    pool_hold hold(tw.state->pool_lock);
    for (int i = 0; i < tw.pool_slots; ++i) {
        ggml_v2_cuda_buffer & b = tw.pool[i];
        if (b.ptr != nullptr && b.size >= size) {
            void * ptr = b.ptr;
            *actual_size = b.size;
            b.ptr = nullptr;
            b.size = 0;
            return ptr;
        }
    }
    void * ptr = nullptr;
    const cudaError_t status = cudaMalloc(&ptr, size);
    if (status != cudaSuccess) {
        report_cuda_error(tw, status, __LINE__);
        cudaGetLastError();
        return nullptr;
    }
    *actual_size = size;
    return ptr;
}

void * ggml_v2_cuda_pool_malloc(const twin & tw, size_t size, size_t * actual_size) {
    void * ptr = ggml_v2_cuda_pool_try_malloc(tw, size, actual_size);
    if (ptr == nullptr) {
        fflush(stderr);
        abort();
    }
    return ptr;
}

void ggml_v2_cuda_pool_free(const twin & tw, void * ptr, size_t size) {
    pool_hold hold(tw.state->pool_lock);
    for (int i = 0; i < tw.pool_slots; ++i) {
        ggml_v2_cuda_buffer & b = tw.pool[i];
        if (b.ptr == nullptr) {
            b.ptr = ptr;
            b.size = size;
            return;
        }
    }
    fprintf(stderr, "WARNING: cuda buffer pool full, increase %s\n", tw.pool_limit);
    GGML_V2_CUDA_CHECK(tw, cudaFree(ptr));
}

cudaError_t ggml_v2_cuda_h2d_tensor_2d(void * dst, const ggml_v2_tensor * src, int64_t i3, int64_t i2,
                                       cudaStream_t stream) {
    const int64_t ne0 = src->ne[0];
    const int64_t ne1 = src->ne[1];
    const size_t nb0 = src->nb[0];
    const size_t nb1 = src->nb[1];
    const size_t ts = ggml_v2_type_size(src->type);
    const size_t bs = (size_t) ggml_v2_blck_size(src->type);
    const size_t row = (size_t) ne0 * ts / bs;
    const char * x = (const char *) src->data + i2 * src->nb[2] + i3 * src->nb[3];
    if (nb0 == ts) {
        if (nb1 == row) {
            return cudaMemcpyAsync(dst, x, (size_t) ne1 * row, cudaMemcpyHostToDevice, stream);
        }
        return cudaMemcpy2DAsync(dst, row, x, nb1, row, (size_t) ne1, cudaMemcpyHostToDevice, stream);
    }
    // elements apart: one strided copy per row
    const size_t elem = ts / bs;
    for (int64_t i1 = 0; i1 < ne1; ++i1) {
        const cudaError_t status = cudaMemcpy2DAsync((char *) dst + (size_t) i1 * row, elem, x + i1 * nb1, nb0, elem,
                                                     (size_t) ne0, cudaMemcpyHostToDevice, stream);
        if (status != cudaSuccess) {
            return status;
        }
    }
    return cudaSuccess;
}

} // namespace ggml_v2_cuda
