// The CUDA backend's entry points of a build without it: a machine without
// devices, which the runtime's weight placement and context creation and the
// image stack's backend choice read as "stay on the CPU".

#include "ggml-cuda.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(CudaAbsent, EveryDeviceIndexIsInvalid) {
    EXPECT_EQ(ggml_backend_cuda_get_device_count(), 0);
    for (const int device : { -1, 0, 1, 15, 16 }) {
        testing::internal::CaptureStderr();
        ggml_backend_t backend = ggml_backend_cuda_init(device);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(backend, nullptr) << device;
        EXPECT_EQ(err, "ggml_backend_cuda_init: error: invalid device " + std::to_string(device) + "\n");

        EXPECT_EQ(ggml_backend_cuda_buffer_type(device), nullptr) << device;
        size_t free = 1, total = 1;
        ggml_backend_cuda_get_device_memory(device, &free, &total);
        EXPECT_EQ(free, 0u) << device;
        EXPECT_EQ(total, 0u) << device;
    }
}

TEST(CudaAbsent, NoDeviceOrPinnedBufferTypes) {
    const float shares[16] = { 1.0f, 3.0f };
    EXPECT_EQ(ggml_backend_cuda_split_buffer_type(nullptr), nullptr);
    EXPECT_EQ(ggml_backend_cuda_split_buffer_type(shares), nullptr);
    EXPECT_EQ(ggml_backend_cuda_host_buffer_type(), nullptr);
}

TEST(CudaAbsent, HostMemoryIsNeverRegistered) {
    char buffer[64] = { 7 };
    EXPECT_FALSE(ggml_backend_cuda_register_host_buffer(buffer, sizeof(buffer)));
    ggml_backend_cuda_unregister_host_buffer(buffer);
    ggml_backend_cuda_unregister_host_buffer(nullptr);
    EXPECT_EQ(buffer[0], 7);
}

} // namespace
