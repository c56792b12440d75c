#pragma once

// The machine the CUDA backend's host tests run on: two fake devices, the
// first with virtual memory management (cc 8.6, 8 GiB), the second without
// (cc 7.5, 24 GiB), each able to reach the other. The device table is
// discovered once per process, on this machine; every test starts from a
// fresh fake (no allocations, streams or log) with the same devices.

#include "cuda-fake-control.h"
#include "ggml-cuda-info.cuh"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace cuda_host {

inline std::vector<ggml_cuda_fake::device_config> two_devices() {
    ggml_cuda_fake::device_config a;
    a.name = "Fake A";
    a.cc_major = 8;
    a.cc_minor = 6;
    a.total_memory = size_t(8) << 30;
    a.peers = { false, true };
    ggml_cuda_fake::device_config b;
    b.name = "Fake B";
    b.cc_major = 7;
    b.cc_minor = 5;
    b.total_memory = size_t(24) << 30;
    b.vmm = false;
    b.vmm_granularity = 0;
    b.peers = { true, false };
    return { a, b };
}

// Discovers the process's device table on the two devices before any test.
class TwoDeviceMachine : public testing::Environment {
  public:
    void SetUp() override {
        ggml_cuda_fake::reset(two_devices());
        ggml_cuda::ggml_cuda_info();
    }
};

class CudaHost : public testing::Test {
  protected:
    void SetUp() override { ggml_cuda_fake::reset(two_devices()); }
    void TearDown() override {
        EXPECT_EQ(ggml_cuda_fake::live_allocations(0), 0);
        EXPECT_EQ(ggml_cuda_fake::live_allocations(1), 0);
        EXPECT_EQ(ggml_cuda_fake::canary_faults(), 0);
        ggml_cuda_fake::reset(two_devices());
    }

    // How often the log holds a call of `function` (on `device`, or any).
    static int calls(const std::string & function, int device = -1) {
        const auto log = ggml_cuda_fake::call_log();
        return (int) std::count_if(log.begin(), log.end(), [&](const ggml_cuda_fake::call & c) {
            return c.function == function && (device < 0 || c.device == device);
        });
    }
};

} // namespace cuda_host

// Registered once in every host test program.
#define CUDA_HOST_MACHINE() \
    static testing::Environment * const cuda_host_machine_ = \
        testing::AddGlobalTestEnvironment(new cuda_host::TwoDeviceMachine)
