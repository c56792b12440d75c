// The device table, device selection and the status report, and the two
// pool kinds, on fake devices.

#include "cuda-host-fixture.h"

#include "ggml-cuda-check.cuh"
#include "ggml-cuda-pool.cuh"
#include "ggml-cuda.h"

#include <cstring>

// Runs the device functions and the pools against a fake CUDA runtime, so that returned values,
// the log of runtime calls and the fake's memory count can all be compared exactly. The first
// group covers discovery, switching, device queries and the error report; the second covers what
// ggml_cuda_new_pool returns. The device index picks the pool kind: 0 gives the one that maps
// granules, 1 the one that caches blocks. Failures that end the process run inside EXPECT_DEATH,
// whose child process keeps injected errors and broken pools away from the other tests.
CUDA_HOST_MACHINE();

namespace {

using namespace cuda_host;
using ggml_cuda::ggml_cuda_info;

class CudaDevices : public CudaHost {};

TEST_F(CudaDevices, TableOfTwoDevices) {
    const auto & info = ggml_cuda_info();
    ASSERT_EQ(info.device_count, 2);
    EXPECT_EQ(ggml_backend_cuda_get_device_count(), 2);
    EXPECT_EQ(info.devices[0].cc, 860);
    EXPECT_EQ(info.devices[1].cc, 750);
    EXPECT_TRUE(info.devices[0].vmm);
    EXPECT_EQ(info.devices[0].vmm_granularity, size_t(2) << 20);
    EXPECT_FALSE(info.devices[1].vmm);
    EXPECT_EQ(info.devices[1].vmm_granularity, 0u);
    EXPECT_EQ(info.devices[0].smpb, 48u * 1024);
    // 8 GiB before 24 GiB: device 1 starts a quarter of the way
    EXPECT_EQ(info.default_tensor_split[0], 0.0f);
    EXPECT_EQ(info.default_tensor_split[1], 0.25f);
    for (int i = 2; i < ggml_cuda::GGML_CUDA_MAX_DEVICES; ++i) {
        EXPECT_EQ(info.default_tensor_split[i], 0.0f);
    }
}

TEST_F(CudaDevices, DiscoveryPrintsOneLinePerDevice) {
    testing::internal::CaptureStderr();
    // Discovery is called directly, between capture and readback, so the captured text is the
    // output of this run alone. It is compared as a whole: an extra line would fail the test.
    const auto info = ggml_cuda::ggml_cuda_init();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(info.device_count, 2);
    EXPECT_EQ(err, "ggml_cuda_init: found 2 CUDA devices:\n"
                   "  Device 0: Fake A, compute capability 8.6, VMM: yes\n"
                   "  Device 1: Fake B, compute capability 7.5, VMM: no\n");
}

TEST_F(CudaDevices, OneDeviceHasNoSplit) {
    ggml_cuda_fake::reset({ two_devices()[0] });
    testing::internal::CaptureStderr();
    const auto info = ggml_cuda::ggml_cuda_init();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(info.device_count, 1);
    // The split is the fraction of memory that lies before a device, so a lone device starts at 0.
    EXPECT_EQ(info.default_tensor_split[0], 0.0f);
}

TEST_F(CudaDevices, NoDeviceIsOneLineAndAnEmptyTable) {
    ggml_cuda_fake::reset({});
    testing::internal::CaptureStderr();
    const auto info = ggml_cuda::ggml_cuda_init();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(info.device_count, 0);
    EXPECT_EQ(err, "ggml_cuda_init: failed to initialize CUDA: no CUDA-capable device is detected\n");
    // nothing after the failed count
    EXPECT_EQ(ggml_cuda_fake::call_log().size(), 1u + calls("cudaGetLastError"));
}

TEST_F(CudaDevices, SetDeviceCallsTheRuntimeOnlyOnAChange) {
    // Device 0 is already current, so this request must not reach cudaSetDevice.
    ggml_cuda::ggml_cuda_set_device(0);
    EXPECT_EQ(calls("cudaSetDevice"), 0);
    ggml_cuda::ggml_cuda_set_device(1);
    EXPECT_EQ(calls("cudaSetDevice"), 1);
    EXPECT_EQ(ggml_cuda::ggml_cuda_get_device(), 1);
}

TEST_F(CudaDevices, DescriptionIsCutToTheBuffer) {
    char buf[8];
    ggml_backend_cuda_get_device_description(1, buf, sizeof(buf));
    EXPECT_STREQ(buf, "Fake B");
    // Room for four characters and the terminator, so "Fake A" is cut to "Fake".
    char small[5];
    ggml_backend_cuda_get_device_description(0, small, sizeof(small));
    EXPECT_STREQ(small, "Fake");
    // Index 2 is one past the last device. The buffer starts as "x" so that an untouched buffer
    // would not pass for an empty description.
    char none[8] = "x";
    ggml_backend_cuda_get_device_description(2, none, sizeof(none));
    EXPECT_STREQ(none, "");
}

TEST_F(CudaDevices, MemoryOfADevice) {
    size_t free = 0, total = 0;
    ggml_backend_cuda_get_device_memory(1, &free, &total);
    EXPECT_EQ(total, size_t(24) << 30);
    EXPECT_EQ(ggml_cuda::ggml_cuda_get_device(), 1); // stays switched
    // Index 5 has no device. `total` still holds 24 GiB from the call before, so reading 0 shows
    // that it was written.
    ggml_backend_cuda_get_device_memory(5, &free, &total);
    EXPECT_EQ(total, 0u);
}

using CudaDevicesDeathTest = CudaDevices;

// The three check forms report the text of their interface, the device, the
// function and the call.
TEST_F(CudaDevicesDeathTest, RuntimeFailureReport) {
    // The report says device 0 because the call that fails is the one that would have switched to
    // device 1.
    EXPECT_DEATH(
        {
            ggml_cuda_fake::fail_call("cudaSetDevice", 1, cudaErrorInvalidDevice);
            ggml_cuda::ggml_cuda_set_device(1);
        },
        "CUDA error: invalid device ordinal\n  current device: 0, in function ggml_cuda_set_device at "
        "ggml-cuda.cu:[0-9]+\n  cudaSetDevice\\(ordinal\\)\n.*GGML_ASSERT: ggml-cuda:[0-9]+: !\"CUDA error\"");
}

// The driver call is reached by allocating, not by creating the pool, so the block makes a request
// on device 0, whose pool maps memory.
TEST_F(CudaDevicesDeathTest, DriverFailureReport) {
    EXPECT_DEATH(
        {
            ggml_cuda_fake::fail_call("cuMemCreate", 1, CUDA_ERROR_OUT_OF_MEMORY);
            auto pool = ggml_cuda::ggml_cuda_new_pool(0);
            size_t actual;
            pool->alloc(100, &actual);
        },
        "CUDA error: out of memory\n  current device: 0, in function alloc at ggml-cuda.cu:[0-9]+\n"
        "  driver.mem_create\\(&handle, reserve_size, &prop, 0\\)");
}

// CUBLAS_CHECK expands here in the test itself, so the function reported is TestBody, the method
// googletest generates.
TEST_F(CudaDevicesDeathTest, CublasFailureReport) {
    EXPECT_DEATH(
        {
            const cublasStatus_t status = CUBLAS_STATUS_ALLOC_FAILED;
            CUBLAS_CHECK(status);
        },
        "CUDA error: the resource allocation failed\n  current device: 0, in function TestBody");
}

// --- pools ---

class CudaPools : public CudaHost {
  protected:
    // Clears the switch even after a failed test. Left on, it would keep the cached block that
    // LegacyPoolBestFitThenEvictsTheLargest expects to be freed.
    void TearDown() override {
        ggml_cuda::ggml_cuda_set_mmq_flag(false);
        CudaHost::TearDown();
    }
};

// Device 1 has no virtual memory management: the cache of allocations.
TEST_F(CudaPools, LegacyPoolRoundsUpWithLookAhead) {
    auto pool = ggml_cuda::ggml_cuda_new_pool(1);
    ASSERT_EQ(calls("cudaMalloc"), 0); // creating it calls nothing
    size_t actual = 0;
    void * p = pool->alloc(1000, &actual);
    EXPECT_EQ(actual, 1280u); // 1050 rounded up to 256
    EXPECT_EQ(ggml_cuda_fake::memory_used(1), 1280u);
    const auto log = ggml_cuda_fake::call_log();
    ASSERT_EQ(calls("cudaMalloc"), 1);
    pool->free(p, actual);
    // the block is cached, then taken again without an allocation
    void * q = pool->alloc(1100, &actual);
    // The cached block has 1280 bytes, enough for 1100 and also for the 1155 that the look-ahead
    // makes of it.
    EXPECT_EQ(q, p);
    EXPECT_EQ(calls("cudaMalloc"), 1);
    pool->free(q, actual);
    pool.reset(); // releases the cache and checks the account
    EXPECT_EQ(ggml_cuda_fake::memory_used(1), 0u);
}

// Blocks of 4096 and 2048 bytes in the cache (made by requests that round to
// exactly those sizes).
struct two_cached {
    std::unique_ptr<ggml_cuda::ggml_cuda_pool> pool = ggml_cuda::ggml_cuda_new_pool(1);
    void * big = nullptr;
    void * small = nullptr;
    // Both blocks are taken before either is given back. Were the big one freed first, the request
    // for 1950 would be served from it and no 2048 block would exist.
    two_cached() {
        size_t a, b;
        big = pool->alloc(3900, &a);   // 4095 -> 4096
        small = pool->alloc(1950, &b); // 2047.5 -> 2048
        EXPECT_EQ(a, 4096u);
        EXPECT_EQ(b, 2048u);
        pool->free(big, a);
        pool->free(small, b);
    }
};

TEST_F(CudaPools, LegacyPoolBestFitThenEvictsTheLargest) {
    two_cached c;
    size_t actual;
    void * p = c.pool->alloc(2000, &actual);
    // Both cached blocks can hold 2000 bytes; the smaller one must be chosen. It stays in use,
    // which leaves only the 4096 block in the cache for the next request.
    EXPECT_EQ(p, c.small);
    EXPECT_EQ(actual, 2048u);
    ggml_cuda_fake::clear_call_log();
    void * q = c.pool->alloc(5000, &actual);
    EXPECT_EQ(actual, 5376u); // 5250 rounded up
    EXPECT_EQ(calls("cudaFree"), 1); // the 4096 block went back
    EXPECT_EQ(ggml_cuda_fake::memory_used(1), 2048u + 5376u);
    // `actual` now holds the size of the second block, so the sizes are written out. They are the
    // rounded sizes, not the requested 2000 and 5000.
    c.pool->free(p, 2048);
    c.pool->free(q, 5376);
}

TEST_F(CudaPools, LegacyPoolKeepsItsCacheWithTheMmqFlag) {
    ggml_cuda_set_mul_mat_q(true);
    two_cached c;
    ggml_cuda_fake::clear_call_log();
    size_t actual;
    void * q = c.pool->alloc(5000, &actual);
    EXPECT_EQ(actual, 5376u);
    // With the switch on, a request that fits no cached block adds an allocation and evicts
    // nothing, so all three blocks count below.
    EXPECT_EQ(calls("cudaFree"), 0);
    EXPECT_EQ(ggml_cuda_fake::memory_used(1), 4096u + 2048u + 5376u);
    c.pool->free(q, actual);
}

TEST_F(CudaPools, LegacyPoolFullCacheReleasesWithAWarning) {
    auto pool = ggml_cuda::ggml_cuda_new_pool(1);
    // All 257 blocks are held at once, so none can reuse another. The first 256 releases fill the
    // cache, and the last finds no slot and goes back to the runtime, leaving 256 live.
    std::vector<std::pair<void *, size_t>> blocks(257);
    for (auto & b : blocks) {
        b.first = pool->alloc(256, &b.second);
    }
    for (int i = 0; i < 256; ++i) {
        pool->free(blocks[i].first, blocks[i].second);
    }
    testing::internal::CaptureStderr();
    pool->free(blocks[256].first, blocks[256].second);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "WARNING: cuda buffer pool full, increase MAX_CUDA_BUFFERS\n");
    EXPECT_EQ(ggml_cuda_fake::live_allocations(1), 256);
}

// Device 0 has virtual memory management with 2 MiB granules.
TEST_F(CudaPools, VmmPoolMapsWholeGranulesAndStacks) {
    auto pool = ggml_cuda::ggml_cuda_new_pool(0);
    EXPECT_EQ(ggml_cuda_fake::call_log().size(), 0u);
    size_t a1, a2;
    char * p1 = (char *) pool->alloc(100, &a1);
    EXPECT_EQ(a1, 128u);
    EXPECT_EQ(calls("cuMemMap"), 1);
    EXPECT_EQ(calls("cuMemAddressReserve"), 1);
    // 128 bytes are in use, but memory is taken by the granule, so the device is charged 2 MiB.
    EXPECT_EQ(ggml_cuda_fake::memory_used(0), size_t(2) << 20);
    char * p2 = (char *) pool->alloc(200, &a2);
    EXPECT_EQ(p2, p1 + 128);
    EXPECT_EQ(a2, 256u);
    EXPECT_EQ(calls("cuMemMap"), 1);
    // a request past the mapping grows it by whole granules, in place
    size_t a3;
    char * p3 = (char *) pool->alloc(3 << 20, &a3);
    // The blocks before it take 128 + 256 = 384 bytes. With 3 MiB on top, 3146112 bytes are needed
    // and 2097152 are mapped; one more granule covers the rest.
    EXPECT_EQ(p3, p1 + 384);
    EXPECT_EQ(calls("cuMemMap"), 2);
    EXPECT_EQ(calls("cuMemAddressReserve"), 1);
    EXPECT_EQ(ggml_cuda_fake::memory_used(0), size_t(4) << 20);
    memset(p3, 1, a3); // all of it is mapped
    // Blocks go back in reverse order of allocation, because this pool accepts only its top block.
    pool->free(p3, a3);
    pool->free(p2, a2);
    pool->free(p1, a1);
    pool.reset();
    // One unmap covers both mappings.
    EXPECT_EQ(calls("cuMemUnmap"), 1);
    EXPECT_EQ(calls("cuMemAddressFree"), 1);
    EXPECT_EQ(ggml_cuda_fake::memory_used(0), 0u);
}

TEST_F(CudaPools, HolderReturnsItsBlock) {
    auto pool = ggml_cuda::ggml_cuda_new_pool(0);
    {
        // `outer` takes its block in the constructor: 40 bytes, rounded to 128. `inner` is only
        // bound to the pool until alloc. Locals are destroyed in reverse order, so `inner`
        // releases first, as the stack requires.
        ggml_cuda::ggml_cuda_pool_alloc<float> outer(*pool, 10);
        ggml_cuda::ggml_cuda_pool_alloc<float> inner(*pool);
        inner.alloc(20);
        EXPECT_EQ((char *) inner.get(), (char *) outer.get() + 128);
    }
    size_t actual;
    void * p = pool->alloc(1, &actual);
    pool->free(p, actual);
    EXPECT_EQ(calls("cuMemMap"), 1);
}

using CudaPoolsDeathTest = CudaPools;

TEST_F(CudaPoolsDeathTest, VmmPoolRefusesOutOfOrderRelease) {
    // Two blocks of 128 bytes are in use. Releasing the first lowers pool_used from 256 to 128,
    // but p1 lies at offset 0, so the comparison fails.
    EXPECT_DEATH(
        {
            auto pool = ggml_cuda::ggml_cuda_new_pool(0);
            size_t a1;
            size_t a2;
            void * p1 = pool->alloc(100, &a1);
            pool->alloc(100, &a2);
            pool->free(p1, a1);
        },
        "ptr == \\(void \\*\\) \\(pool_addr \\+ pool_used\\)");
}

TEST_F(CudaPoolsDeathTest, VmmPoolRefusesMoreThanItsRange) {
    // The pool is still empty, so this single request of one byte over 32 GiB breaks the bound by
    // itself.
    EXPECT_DEATH(
        {
            auto pool = ggml_cuda::ggml_cuda_new_pool(0);
            size_t a;
            pool->alloc((size_t(1) << 35) + 1, &a);
        },
        "pool_size \\+ reserve_size <= CUDA_POOL_VMM_MAX_SIZE");
}

TEST_F(CudaPoolsDeathTest, HolderMisuse) {
    // A default-constructed holder has no pool to allocate from.
    EXPECT_DEATH(
        {
            ggml_cuda::ggml_cuda_pool_alloc<float> h;
            h.alloc(1);
        },
        "pool != nullptr");
    // This holder got its block in the constructor. A second alloc would overwrite the pointer,
    // and the first block could no longer be returned.
    EXPECT_DEATH(
        {
            auto pool = ggml_cuda::ggml_cuda_new_pool(1);
            ggml_cuda::ggml_cuda_pool_alloc<float> h(*pool, 1);
            h.alloc(1);
        },
        "ptr == nullptr");
}

TEST_F(CudaPoolsDeathTest, LegacyPoolChecksItsAccountAtTheEnd) {
    // The pool's destructor can release only what is in its cache. The block still out, 105
    // rounded up to 256 bytes, stays in pool_size and trips the check.
    EXPECT_DEATH(
        {
            auto pool = ggml_cuda::ggml_cuda_new_pool(1);
            size_t a;
            pool->alloc(100, &a); // never given back
            pool.reset();
        },
        "pool_size == 0");
}

} // namespace
