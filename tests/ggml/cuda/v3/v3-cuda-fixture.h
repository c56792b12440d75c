#pragma once

// The machines the third-generation offload's tests start it on. The
// offload's state belongs to the process and its start runs once, so every
// test case runs in a process of its own (one ctest entry per case) and
// starts the offload first, on the devices it needs.

#include "cuda-fake-control.h"
#include "ggml-v3-cuda-common.cuh"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace v3_cuda_test {

inline ggml_cuda_fake::device_config fake_device(const char * name, int major, int minor, size_t gib, bool vmm) {
    ggml_cuda_fake::device_config d;
    d.name = name;
    d.cc_major = major;
    d.cc_minor = minor;
    d.total_memory = gib << 30;
    d.vmm = vmm;
    d.vmm_granularity = vmm ? size_t(2) << 20 : 0;
    return d;
}

// Device 0: cc 8.6, 8 GiB, virtual memory management; device 1: cc 7.5,
// 24 GiB, without it. Each can reach the other.
inline std::vector<ggml_cuda_fake::device_config> two_devices() {
    ggml_cuda_fake::device_config a = fake_device("Fake A", 8, 6, 8, true);
    ggml_cuda_fake::device_config b = fake_device("Fake B", 7, 5, 24, false);
    a.peers = { false, true };
    b.peers = { true, false };
    return { a, b };
}

// Starts the offload on `devices` and returns what the start printed.
inline std::string start(const std::vector<ggml_cuda_fake::device_config> & devices) {
    ggml_cuda_fake::reset(devices);
    testing::internal::CaptureStderr();
    ggml_v3_init_cublas();
    return testing::internal::GetCapturedStderr();
}

inline std::vector<ggml_cuda_fake::call> calls_of(const std::string & function) {
    std::vector<ggml_cuda_fake::call> out;
    for (const ggml_cuda_fake::call & c : ggml_cuda_fake::call_log()) {
        if (c.function == function) {
            out.push_back(c);
        }
    }
    return out;
}

inline int calls(const std::string & function) {
    return (int) calls_of(function).size();
}

// A v3 context of `mem` bytes, freed at the end of the scope.
struct v3_context {
    struct ggml_v3_context * ctx;
    explicit v3_context(size_t mem = size_t(16) << 20, bool no_alloc = false) {
        ctx = ggml_v3_init({ mem, nullptr, no_alloc });
    }
    ~v3_context() { ggml_v3_free(ctx); }
    v3_context(const v3_context &) = delete;
    v3_context & operator=(const v3_context &) = delete;
};

inline void * device_data(const struct ggml_v3_tensor * t, int device) {
    return static_cast<const ggml_v3_cuda::ggml_tensor_extra_gpu *>(t->extra)->data_device[device];
}

// Releases the device memory of `t` and of everything it was built from
// (records of the ring own nothing and are left alone).
inline void release(struct ggml_v3_tensor * t) {
    if (t == nullptr) {
        return;
    }
    for (struct ggml_v3_tensor * src : t->src) {
        release(src);
    }
    ggml_v3_cuda_free_data(t);
}

// Bytes of device memory, read back through the runtime.
inline std::vector<unsigned char> read_device(const void * p, size_t n) {
    std::vector<unsigned char> out(n);
    EXPECT_EQ(cudaMemcpy(out.data(), p, n, cudaMemcpyDeviceToHost), cudaSuccess);
    return out;
}

} // namespace v3_cuda_test
