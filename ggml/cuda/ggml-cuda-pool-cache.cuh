#pragma once

// The best-fit cache of runtime allocations that the pools of devices
// without virtual memory management keep, in the CUDA backend and in the
// v3 offload: blocks given back wait in a fixed table for a later request
// they fit. The adapter G supplies set_device(id) (static) and cuda_error
// (ggml-cuda-generation.cuh); each generation keeps the table, its count
// of allocated bytes and its lock.

#include "ggml-cuda-generation.cuh"

#include <cstddef>
#include <cstdio>

namespace ggml_cuda_gen {

// A cached block; size 0 marks a free slot.
struct cached_block {
    void * ptr = nullptr;
    size_t size = 0;
};

// A block of at least `size` bytes on `device`: the smallest cached one
// that fits, else a new allocation 5 % larger (rounded to 256 bytes), so
// that slowly growing requests hit the cache. On a miss the largest cached
// block is freed first, unless keep_cache. `pool_size` counts the bytes
// the cache and its users hold; `func` names the pool in reports.
template <typename G>
void * cache_alloc(const char * func, cached_block * blocks, int n_blocks, int device, bool keep_cache,
                   size_t & pool_size, size_t size, size_t * actual_size) {
    int best = -1;
    int largest = -1;
    for (int i = 0; i < n_blocks; ++i) {
        const cached_block & b = blocks[i];
        if (b.size == 0) {
            continue;
        }
        if (b.size >= size && (best < 0 || b.size < blocks[best].size)) {
            best = i;
        }
        if (largest < 0 || b.size > blocks[largest].size) {
            largest = i;
        }
    }
    if (best >= 0) {
        cached_block & b = blocks[best];
        void * ptr = b.ptr;
        *actual_size = b.size;
        b = cached_block{};
        return ptr;
    }
    if (largest >= 0 && !keep_cache) {
        // give the largest cached block back to make room for the new one
        cached_block & b = blocks[largest];
        G::set_device(device);
        cudaFree(b.ptr); // a failure here leaves nothing to recover
        pool_size -= b.size;
        b = cached_block{};
    }
    size_t look_ahead_size = (size_t) (1.05 * (double) size);
    look_ahead_size = 256 * ((look_ahead_size + 255) / 256);
    G::set_device(device);
    void * ptr = nullptr;
    GGML_CUDA_GEN_CHECK(G, func, cudaMalloc((void **) &ptr, look_ahead_size));
    *actual_size = look_ahead_size;
    pool_size += look_ahead_size;
    return ptr;
}

// Takes a block back into the first free slot; with none left it is freed,
// with a warning that names the table's capacity `limit`.
template <typename G>
void cache_free(const char * func, const char * limit, cached_block * blocks, int n_blocks, int device,
                size_t & pool_size, void * ptr, size_t size) {
    for (int i = 0; i < n_blocks; ++i) {
        cached_block & b = blocks[i];
        if (b.ptr == nullptr) {
            b.ptr = ptr;
            b.size = size;
            return;
        }
    }
    fprintf(stderr, "WARNING: cuda buffer pool full, increase %s\n", limit);
    G::set_device(device);
    GGML_CUDA_GEN_CHECK(G, func, cudaFree(ptr));
    pool_size -= size;
}

} // namespace ggml_cuda_gen
