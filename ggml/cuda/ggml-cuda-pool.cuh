#pragma once

// Per-device scratch memory of a backend object. Launchers take blocks only
// through the scoped holder ggml_cuda_pool_alloc, which gives them back when
// it leaves scope; blocks come back in the reverse order of their
// allocation.

#include "common.cuh"

#include "ggml.h"

#include <cstddef>
#include <memory>

namespace ggml_cuda {

struct ggml_cuda_pool {
    virtual ~ggml_cuda_pool() = default;

    // A device block of at least `size` bytes; `*actual_size` receives what
    // the pool accounts for it, the size free() must be given.
    virtual void * alloc(size_t size, size_t * actual_size) = 0;
    virtual void free(void * ptr, size_t size) = 0;
};

// The pool of `device`: on virtual memory management where the device
// table says the device has it, a cache of runtime allocations otherwise.
// Creating it makes no runtime call.
std::unique_ptr<ggml_cuda_pool> ggml_cuda_new_pool(int device);

// The process-wide choice of the quantized matrix kernels
// (ggml_cuda_set_mul_mat_q); with it set, the cache of runtime allocations
// keeps its blocks when nothing fits.
bool ggml_cuda_mmq_flag();
void ggml_cuda_set_mmq_flag(bool value);

template <typename T> struct ggml_cuda_pool_alloc {
    ggml_cuda_pool * pool = nullptr;
    T * ptr = nullptr;
    size_t actual_size = 0;

    ggml_cuda_pool_alloc() = default;
    explicit ggml_cuda_pool_alloc(ggml_cuda_pool & p) : pool(&p) {}
    ggml_cuda_pool_alloc(ggml_cuda_pool & p, size_t n) : pool(&p) { alloc(n); }

    ~ggml_cuda_pool_alloc() {
        if (ptr != nullptr) {
            pool->free(ptr, actual_size);
        }
    }

    // n elements of T, once per holder.
    T * alloc(size_t n) {
        GGML_ASSERT(pool != nullptr);
        GGML_ASSERT(ptr == nullptr);
        ptr = static_cast<T *>(pool->alloc(n * sizeof(T), &actual_size));
        return ptr;
    }

    T * alloc(ggml_cuda_pool & p, size_t n) {
        pool = &p;
        return alloc(n);
    }

    T * get() { return ptr; }

    ggml_cuda_pool_alloc(const ggml_cuda_pool_alloc &) = delete;
    ggml_cuda_pool_alloc & operator=(const ggml_cuda_pool_alloc &) = delete;
};

} // namespace ggml_cuda
