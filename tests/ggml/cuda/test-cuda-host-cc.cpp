// Devices below compute capability 7.5 are left out at discovery: on a
// machine of three fake devices whose first is 6.1, the library's devices 0
// and 1 are the runtime's 1 and 2, wherever the runtime or the driver is
// called with a device.

#include "ggml-cuda-buffer.cuh"
#include "ggml-cuda-graph.cuh"
#include "ggml-cuda-info.cuh"
#include "ggml-cuda-pool.cuh"
#include "ggml-cuda.h"

#include "cuda-fake-control.h"

#include "ggml-alloc.h"
#include "ggml-backend-impl.h"
#include "ggml-backend.h"
#include "ggml.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <string>
#include <vector>

namespace {

// Builds fake machines, runs discovery or a library operation on them, and checks the results
// together with the runtime and driver calls the fake recorded. Two numberings meet here: library
// calls take the index among kept devices, while the fake's counters and logged arguments use the
// runtime's ordinal, so on the usual machine library device 0 is ordinal 1. The environment runs
// discovery on that machine before the first test. Tests of other machines call discovery directly
// and read their own info structure.
ggml_cuda_fake::device_config device(const char * name, int major, int minor, size_t gib, bool vmm) {
    ggml_cuda_fake::device_config d;
    d.name = name;
    d.cc_major = major;
    d.cc_minor = minor;
    // gib is a size_t, so the shift is done in 64 bits on a 64-bit host: 24 << 30 is 25769803776
    // bytes, which an int could not hold.
    d.total_memory = gib << 30;
    d.vmm = vmm;
    // 2 << 20 is 2097152 bytes, or 2 MiB; a device without virtual memory management reports 0.
    d.vmm_granularity = vmm ? size_t(2) << 20 : 0;
    d.peers = { true, true, true };
    return d;
}

// The runtime's devices: 0 is too old, 1 has virtual memory management, 2
// has not.
std::vector<ggml_cuda_fake::device_config> old_and_two_new() {
    return { device("Old GPU", 6, 1, 4, true), device("New A", 8, 6, 8, true), device("New B", 7, 5, 24, false) };
}

// Resets the fake to `devices` before discovery, fills `info` and returns what was printed. Call
// counts checked after it start from that reset.
std::string discover(const std::vector<ggml_cuda_fake::device_config> & devices,
                     ggml_cuda::ggml_cuda_device_info & info) {
    ggml_cuda_fake::reset(devices);
    testing::internal::CaptureStderr();
    info = ggml_cuda::ggml_cuda_init();
    return testing::internal::GetCapturedStderr();
}

// The fake must already hold the three devices when ggml_cuda_info runs, so the reset comes first.
// The captured text is dropped to keep it out of the test output.
class Machine : public testing::Environment {
  public:
    void SetUp() override {
        ggml_cuda_fake::reset(old_and_two_new());
        testing::internal::CaptureStderr();
        ggml_cuda::ggml_cuda_info();
        testing::internal::GetCapturedStderr();
    }
};

// Registered during static initialization, because googletest needs its environments before the
// tests run. It takes ownership of the pointer, so nothing here may delete it.
testing::Environment * const machine_ = testing::AddGlobalTestEnvironment(new Machine);

class CudaCc : public testing::Test {
  protected:
    void SetUp() override { ggml_cuda_fake::reset(old_and_two_new()); }
    void TearDown() override {
        // The loop runs over runtime ordinals, including the device that was left out, and must
        // come before the reset that replaces the machine being checked.
        for (int d = 0; d < 3; ++d) {
            EXPECT_EQ(ggml_cuda_fake::live_allocations(d), 0);
        }
        ggml_cuda_fake::reset(old_and_two_new());
    }

    // Counts the logged calls of one function. A negative device or an empty arg matches
    // everything, so calls("cudaSetDevice", -1, "1") counts selections of ordinal 1 whichever
    // device was current.
    static int calls(const std::string & function, int device = -1, const std::string & arg = std::string()) {
        const auto log = ggml_cuda_fake::call_log();
        return (int) std::count_if(log.begin(), log.end(), [&](const ggml_cuda_fake::call & c) {
            return c.function == function && (device < 0 || c.device == device) && (arg.empty() || c.arg == arg);
        });
    }
};

TEST_F(CudaCc, TheOldDeviceIsLeftOutWithOneLine) {
    ggml_cuda::ggml_cuda_device_info info;
    const std::string err = discover(old_and_two_new(), info);
    EXPECT_EQ(err, "ggml_cuda_init: leaving out CUDA device 0 (Old GPU): compute capability 6.1 is below 7.5, the "
                   "lowest this build runs on\n"
                   "ggml_cuda_init: found 2 CUDA devices:\n"
                   "  Device 0: New A, compute capability 8.6, VMM: yes\n"
                   "  Device 1: New B, compute capability 7.5, VMM: no\n");
    ASSERT_EQ(info.device_count, 2);
    EXPECT_EQ(info.devices[0].ordinal, 1);
    // The capability is stored as 100 * major + 10 * minor, so 8.6 becomes 860.
    EXPECT_EQ(info.devices[0].cc, 860);
    EXPECT_TRUE(info.devices[0].vmm);
    EXPECT_EQ(info.devices[1].ordinal, 2);
    EXPECT_EQ(info.devices[1].cc, 750);
    EXPECT_FALSE(info.devices[1].vmm);
    // the split counts the kept devices' memory only: 8 GiB before 24 GiB
    EXPECT_EQ(info.default_tensor_split[0], 0.0f);
    // Each entry is the share of memory before that device: 0 for the first, 8 / (8 + 24) = 0.25
    // for the second. These values are exact in a float, so plain equality works.
    EXPECT_EQ(info.default_tensor_split[1], 0.25f);
    EXPECT_EQ(info.default_tensor_split[2], 0.0f);
    // the driver is asked about the kept devices only
    EXPECT_EQ(calls("cuDeviceGet"), 2);
    // Only New A has virtual memory management, so only its granularity is asked for.
    EXPECT_EQ(calls("cuMemGetAllocationGranularity"), 1);
}

// Which devices are kept, for tables of two and three devices.
TEST_F(CudaCc, KeptDevicesAndTheirOrdinals) {
    struct table {
        std::vector<std::pair<int, int>> cc;
        std::vector<int> ordinals;
    };
    const std::vector<table> tables = {
        { { { 6, 1 }, { 8, 6 } }, { 1 } },
        { { { 8, 6 }, { 6, 1 } }, { 0 } },
        { { { 7, 0 }, { 7, 5 }, { 5, 2 } }, { 1 } },
        { { { 8, 9 }, { 7, 2 }, { 9, 0 } }, { 0, 2 } },
        { { { 7, 5 }, { 8, 0 } }, { 0, 1 } },
    };
    for (const table & t : tables) {
        std::vector<ggml_cuda_fake::device_config> devices;
        for (const auto & cc : t.cc) {
            devices.push_back(device("GPU", cc.first, cc.second, 1, false));
        }
        ggml_cuda::ggml_cuda_device_info info;
        const std::string err = discover(devices, info);
        ASSERT_EQ(info.device_count, (int) t.ordinals.size());
        for (size_t i = 0; i < t.ordinals.size(); ++i) {
            EXPECT_EQ(info.devices[i].ordinal, t.ordinals[i]);
            // The ordinal leads back to the input row. In the fourth table, i = 1 gives ordinal 2,
            // whose 9.0 must appear as 900.
            EXPECT_EQ(info.devices[i].cc, 100 * t.cc[t.ordinals[i]].first + 10 * t.cc[t.ordinals[i]].second);
        }
        const size_t left_out = t.cc.size() - t.ordinals.size();
        size_t lines = 0;
        // Searching again from p + 1 moves past the last match. The third table keeps one of three
        // devices, so two lines are expected.
        for (size_t p = err.find("leaving out"); p != std::string::npos; p = err.find("leaving out", p + 1)) {
            ++lines;
        }
        EXPECT_EQ(lines, left_out);
    }
}

TEST_F(CudaCc, NoDeviceCanRunTheBuild) {
    ggml_cuda::ggml_cuda_device_info info;
    const std::string err =
        discover({ device("Old A", 6, 1, 4, true), device("Old B", 5, 2, 2, false), device("Old C", 7, 0, 16, true) },
                 info);
    EXPECT_EQ(info.device_count, 0);
    // The kept memory adds up to 0 here; a share computed as 0 / 0 would be NaN and fail this
    // comparison.
    EXPECT_EQ(info.default_tensor_split[0], 0.0f);
    EXPECT_EQ(err, "ggml_cuda_init: leaving out CUDA device 0 (Old A): compute capability 6.1 is below 7.5, the "
                   "lowest this build runs on\n"
                   "ggml_cuda_init: leaving out CUDA device 1 (Old B): compute capability 5.2 is below 7.5, the "
                   "lowest this build runs on\n"
                   "ggml_cuda_init: leaving out CUDA device 2 (Old C): compute capability 7.0 is below 7.5, the "
                   "lowest this build runs on\n"
                   "ggml_cuda_init: found 0 CUDA devices:\n");
    EXPECT_EQ(calls("cuDeviceGet"), 0);
}

TEST_F(CudaCc, DeviceSelectionUsesTheOrdinal) {
    EXPECT_EQ(ggml_backend_cuda_get_device_count(), 2);
    // the runtime starts on its device 0, which is none of the library's
    EXPECT_EQ(ggml_cuda::ggml_cuda_get_device(), -1);
    ggml_cuda::ggml_cuda_set_device(0);
    EXPECT_EQ(calls("cudaSetDevice", -1, "1"), 1);
    EXPECT_EQ(ggml_cuda::ggml_cuda_get_device(), 0);
    ggml_cuda::ggml_cuda_set_device(0);
    // Still one call in total: selecting the device that is already current does not reach the
    // runtime.
    EXPECT_EQ(calls("cudaSetDevice"), 1);
    ggml_cuda::ggml_cuda_set_device(1);
    EXPECT_EQ(calls("cudaSetDevice", -1, "2"), 1);
    EXPECT_EQ(ggml_cuda::ggml_cuda_get_device(), 1);
}

TEST_F(CudaCc, QueriesNameTheKeptDevices) {
    char name[16];
    ggml_backend_cuda_get_device_description(0, name, sizeof(name));
    EXPECT_STREQ(name, "New A");
    ggml_backend_cuda_get_device_description(1, name, sizeof(name));
    EXPECT_STREQ(name, "New B");
    // Index 2 is past the library's range but is a real runtime ordinal, New B. An ordinal used by
    // mistake would return that name, and the buffer still holds it from the call before, so the
    // empty string shows it was overwritten.
    ggml_backend_cuda_get_device_description(2, name, sizeof(name));
    EXPECT_STREQ(name, "");
    size_t free = 0, total = 0;
    ggml_backend_cuda_get_device_memory(1, &free, &total);
    EXPECT_EQ(total, size_t(24) << 30);
    // total still holds 24 GiB from the previous query, so the 0 shows that an index out of range
    // writes its result.
    ggml_backend_cuda_get_device_memory(2, &free, &total);
    EXPECT_EQ(total, 0u);
    EXPECT_EQ(ggml_backend_cuda_init(2), nullptr);
    EXPECT_EQ(ggml_backend_cuda_buffer_type(2), nullptr);
}

TEST_F(CudaCc, VirtualMemoryPoolMapsOnTheRuntimesDevice) {
    auto pool = ggml_cuda::ggml_cuda_new_pool(0);
    size_t actual = 0;
    void * p = pool->alloc(100, &actual);
    // The 100 bytes asked for take one whole 2 MiB granule, charged to ordinal 1.
    EXPECT_EQ(ggml_cuda_fake::memory_used(1), size_t(2) << 20);
    EXPECT_EQ(ggml_cuda_fake::memory_used(0), 0u);
    pool->free(p, actual);
}

TEST_F(CudaCc, BuffersAndPeerCopiesUseTheOrdinals) {
    // The last field is no_alloc: the contexts hold only tensor headers, and the data comes from
    // the device buffers below. Each device has its own context because one call places all of a
    // context's tensors in one buffer type.
    ggml_init_params params = { 8 * ggml_tensor_overhead(), nullptr, true };
    ggml_context * ctx0 = ggml_init(params);
    ggml_context * ctx1 = ggml_init(params);
    ggml_tensor * a = ggml_new_tensor_1d(ctx0, GGML_TYPE_F32, 64);
    ggml_tensor * b = ggml_new_tensor_1d(ctx1, GGML_TYPE_F32, 64);
    ggml_backend_buffer_t buf0 = ggml_backend_alloc_ctx_tensors_from_buft(ctx0, ggml_backend_cuda_buffer_type(0));
    ggml_backend_buffer_t buf1 = ggml_backend_alloc_ctx_tensors_from_buft(ctx1, ggml_backend_cuda_buffer_type(1));
    ASSERT_TRUE(buf0 && buf1);
    EXPECT_EQ(ggml_cuda_fake::live_allocations(0), 0);
    EXPECT_EQ(ggml_cuda_fake::live_allocations(1), 1);
    EXPECT_EQ(ggml_cuda_fake::live_allocations(2), 1);

    std::vector<float> in(64), out(64);
    // The values run from 1 to 64, so none equals the zeros written into b before the second copy.
    std::iota(in.begin(), in.end(), 1.0f);
    ggml_backend_tensor_set(a, in.data(), 0, ggml_nbytes(a));
    EXPECT_TRUE(ggml_backend_buffer_copy_tensor(a, b));
    ggml_backend_tensor_get(b, out.data(), 0, ggml_nbytes(b));
    EXPECT_EQ(out, in);

    // the same through two backends
    ggml_backend_t b0 = ggml_backend_cuda_init(0);
    ggml_backend_t b1 = ggml_backend_cuda_init(1);
    ASSERT_TRUE(b0 && b1);
    std::fill(out.begin(), out.end(), 0.0f);
    ggml_backend_tensor_set(b, out.data(), 0, ggml_nbytes(b));
    // Drops the calls of the first copy, so the count below belongs to the asynchronous one alone.
    ggml_cuda_fake::clear_call_log();
    // Called through the interface so its own return value is seen; ggml_backend_tensor_copy_async
    // would fall back to a blocking copy when it is false.
    EXPECT_TRUE(b1->iface.cpy_tensor_async(b0, b1, a, b));
    // The copy may still be queued, so both backends are synchronized before b is read.
    ggml_backend_synchronize(b0);
    ggml_backend_synchronize(b1);
    EXPECT_EQ(calls("cudaMemcpyPeerAsync"), 1);
    ggml_backend_tensor_get(b, out.data(), 0, ggml_nbytes(b));
    EXPECT_EQ(out, in);
    ggml_backend_free(b1);
    ggml_backend_free(b0);

    // TearDown expects no live allocation on any device, so both buffers have to be released here.
    ggml_backend_buffer_free(buf1);
    ggml_backend_buffer_free(buf0);
    ggml_free(ctx1);
    ggml_free(ctx0);
}

TEST_F(CudaCc, PeerAccessBetweenTheKeptDevices) {
    // A first argument of 1 turns access on, and the 200 further down turns it off. Two devices
    // give two directed pairs, 1 to 2 and 2 to 1, each with its own query and its own enable call.
    ggml_cuda::ggml_cuda_set_peer_access(1, 0);
    // the runtime's devices 1 and 2 reach each other; device 0 takes no part
    EXPECT_EQ(calls("cudaDeviceCanAccessPeer"), 2);
    EXPECT_EQ(calls("cudaDeviceEnablePeerAccess", 1, "2"), 1);
    EXPECT_EQ(calls("cudaDeviceEnablePeerAccess", 2, "1"), 1);
    // The total of 2 rules out a pair with ordinal 0, although that device also reports its peers
    // as reachable.
    EXPECT_EQ(calls("cudaDeviceEnablePeerAccess"), 2);
    EXPECT_EQ(calls("cudaDeviceSynchronize", 0), 0);
    EXPECT_EQ(ggml_cuda::ggml_cuda_get_device(), 0);
    ggml_cuda::ggml_cuda_set_peer_access(200, 0);
    EXPECT_EQ(calls("cudaDeviceDisablePeerAccess", 1, "2"), 1);
    EXPECT_EQ(calls("cudaDeviceDisablePeerAccess", 2, "1"), 1);
}

} // namespace
