// The CUDA build on a machine without a device or driver: the runtime's
// answers here, and the library's, which finds no device, says so once and
// leaves every device index invalid so that the CPU computes.

#include "ggml-cuda.h"

#include <cublas_v2.h>
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace {

// Without a driver the runtime fails every call that needs one with
// "insufficient driver" (a stub driver library answers "stub library").
bool no_driver_status(cudaError_t e) {
    return e == cudaErrorInsufficientDriver || e == cudaErrorStubLibrary || e == cudaErrorNoDevice;
}

TEST(CudaNoDevice, TheRuntimeHasNoDriver) {
    int count = 12345;
    EXPECT_TRUE(no_driver_status(cudaGetDeviceCount(&count)));
    EXPECT_EQ(count, 12345); // left as it was
    int device = -7;
    EXPECT_TRUE(no_driver_status(cudaGetDevice(&device)));
    void * p = nullptr;
    EXPECT_TRUE(no_driver_status(cudaMallocHost(&p, 64)));
    void * fn = nullptr;
    EXPECT_TRUE(no_driver_status(
        cudaGetDriverEntryPointByVersion("cuDeviceGet", &fn, 12000, cudaEnableDefault, nullptr)));
    cublasHandle_t handle = nullptr;
    EXPECT_EQ(cublasCreate(&handle), CUBLAS_STATUS_NOT_INITIALIZED);
    cudaGetLastError();
}

TEST(CudaNoDevice, OneLineThenNoDevices) {
    testing::internal::CaptureStderr();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(ggml_backend_cuda_get_device_count(), 0);
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(std::regex_match(err, std::regex("ggml_cuda_init: failed to initialize CUDA: [^\n]+\n"))) << err;

    for (const int device : { -1, 0, 1, 16 }) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(ggml_backend_cuda_init(device), nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "ggml_backend_cuda_init: error: invalid device " + std::to_string(device) + "\n");
        EXPECT_EQ(ggml_backend_cuda_buffer_type(device), nullptr);
        size_t free = 1, total = 1;
        ggml_backend_cuda_get_device_memory(device, &free, &total);
        EXPECT_EQ(free, 0u);
        EXPECT_EQ(total, 0u);
    }
    EXPECT_EQ(ggml_backend_cuda_split_buffer_type(nullptr), nullptr);
    EXPECT_EQ(ggml_backend_cuda_host_buffer_type(), nullptr);
    char buffer[64];
    EXPECT_FALSE(ggml_backend_cuda_register_host_buffer(buffer, sizeof(buffer)));
}

} // namespace
