// The offload's pools on fake devices: the caching pool of device 1 (no
// virtual memory management) and the stack pool of device 0 (2 MiB
// granularity), and the scoped holder.

#include "v3-cuda-fixture.h"

#include <thread>

namespace {

using namespace v3_cuda_test;
using namespace ggml_v3_cuda;

constexpr int k_stack = 0;
constexpr int k_cache = 1;

// A runtime allocation on `device` handed to the caching pool as a cached
// block of `size` bytes.
void * cache_block(int device, size_t size) {
    ggml_v3_cuda_set_device(device);
    void * p = nullptr;
    EXPECT_EQ(cudaMalloc(&p, size), cudaSuccess);
    ggml_v3_cuda_pool_free(device, p, size);
    return p;
}

TEST(V3CudaPool, CachingPoolMissAllocatesWithLookAhead) {
    start(two_devices());
    ggml_cuda_fake::clear_call_log();
    size_t actual = 0;
    void * p = ggml_v3_cuda_pool_malloc(k_cache, 1000, &actual);
    EXPECT_EQ(actual, 1280u); // 1000 * 1.05 = 1050, rounded up to 256
    const auto mallocs = calls_of("cudaMalloc");
    ASSERT_EQ(mallocs.size(), 1u);
    EXPECT_EQ(mallocs[0].arg, "1280");
    EXPECT_EQ(mallocs[0].device, k_cache);
    // given back and taken again without the runtime
    ggml_v3_cuda_pool_free(k_cache, p, actual);
    size_t again = 0;
    EXPECT_EQ(ggml_v3_cuda_pool_malloc(k_cache, 1200, &again), p);
    EXPECT_EQ(again, 1280u);
    EXPECT_EQ(calls("cudaMalloc"), 1);
    ggml_v3_cuda_pool_free(k_cache, p, again);
}

TEST(V3CudaPool, CachingPoolBestFitAndRelease) {
    struct fit_case {
        bool mmq;
        size_t request;
        bool hit_1300;          // takes the 1300-byte block whole
        bool frees_2000;        // the miss gives the largest cached block back
        const char * allocated; // the runtime allocation, or empty
    } cases[] = {
        { false, 1200, true, false, "" },
        { false, 1300, true, false, "" },
        { false, 2500, false, true, "2816" }, // 2625 rounded up to 256
        { true, 2500, false, false, "2816" }, // the switch keeps the cache
    };
    // one device without virtual memory management per case
    std::vector<ggml_cuda_fake::device_config> devices;
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
        devices.push_back(fake_device("Fake", 7, 5, 8, false));
    }
    start(devices);
    for (int d = 0; d < (int) devices.size(); ++d) {
        const fit_case & c = cases[d];
        g_mul_mat_q_v3 = c.mmq;
        void * b2000 = cache_block(d, 2000);
        void * b1300 = cache_block(d, 1300);
        ggml_cuda_fake::clear_call_log();
        size_t actual = 0;
        void * p = ggml_v3_cuda_pool_malloc(d, c.request, &actual);
        EXPECT_EQ(p == b1300, c.hit_1300) << c.request;
        EXPECT_EQ(actual, c.hit_1300 ? 1300u : 2816u) << c.request;
        EXPECT_EQ(calls("cudaFree"), c.frees_2000 ? 1 : 0) << c.request;
        const auto mallocs = calls_of("cudaMalloc");
        ASSERT_EQ(mallocs.size(), c.allocated[0] ? 1u : 0u) << c.request;
        if (!mallocs.empty()) {
            EXPECT_EQ(mallocs[0].arg, c.allocated);
        }
        // what stayed cached is still handed out
        size_t got = 0;
        void * q = ggml_v3_cuda_pool_malloc(d, 2000, &got);
        EXPECT_EQ(q == b2000, !c.frees_2000) << c.request;
        ggml_v3_cuda_pool_free(d, q, got);
        ggml_v3_cuda_pool_free(d, p, actual);
    }
}

TEST(V3CudaPool, CachingPoolEqualSizesTakeTheLowerEntry) {
    start(two_devices());
    void * first = cache_block(k_cache, 512);
    void * second = cache_block(k_cache, 512);
    size_t actual = 0;
    EXPECT_EQ(ggml_v3_cuda_pool_malloc(k_cache, 100, &actual), first);
    EXPECT_EQ(ggml_v3_cuda_pool_malloc(k_cache, 100, &actual), second);
    ggml_v3_cuda_pool_free(k_cache, first, actual);
    ggml_v3_cuda_pool_free(k_cache, second, actual);
}

TEST(V3CudaPool, FullCacheFreesTheExtraBlock) {
    start(two_devices());
    std::vector<void *> cached;
    for (int i = 0; i < 256; ++i) {
        cached.push_back(cache_block(k_cache, 256));
    }
    ggml_v3_cuda_set_device(k_cache);
    void * extra = nullptr;
    ASSERT_EQ(cudaMalloc(&extra, 256), cudaSuccess);
    ggml_cuda_fake::clear_call_log();
    testing::internal::CaptureStderr();
    ggml_v3_cuda_pool_free(k_cache, extra, 256);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "WARNING: cuda buffer pool full, increase MAX_CUDA_BUFFERS_V3\n");
    EXPECT_EQ(calls("cudaFree"), 1);
    // the 256 cached blocks stay
    for (int i = 0; i < 256; ++i) {
        size_t actual = 0;
        EXPECT_EQ(ggml_v3_cuda_pool_malloc(k_cache, 256, &actual), cached[i]);
    }
    EXPECT_EQ(calls("cudaMalloc"), 0);
    for (void * p : cached) {
        ggml_v3_cuda_pool_free(k_cache, p, 256);
    }
}

TEST(V3CudaPool, StackPoolGrowsByGranules) {
    start(two_devices());
    ggml_cuda_fake::clear_call_log();
    size_t a_size = 0, b_size = 0;
    char * a = (char *) ggml_v3_cuda_pool_malloc(k_stack, 100, &a_size);
    EXPECT_EQ(a_size, 128u);
    const auto creates = calls_of("cuMemCreate");
    ASSERT_EQ(creates.size(), 1u);
    EXPECT_EQ(creates[0].arg, std::to_string(size_t(2) << 20));
    EXPECT_EQ(calls("cuMemAddressReserve"), 1);
    // the shortfall of 1 MiB + 128 bytes is one more granule, right after
    char * b = (char *) ggml_v3_cuda_pool_malloc(k_stack, size_t(3) << 20, &b_size);
    EXPECT_EQ(b, a + 128);
    EXPECT_EQ(b_size, size_t(3) << 20);
    const auto maps = calls_of("cuMemMap");
    ASSERT_EQ(maps.size(), 2u);
    EXPECT_EQ(maps[1].arg, std::to_string(size_t(2) << 20));
    EXPECT_EQ(calls("cuMemAddressReserve"), 1);
    // the memory is usable across the granule boundary
    EXPECT_EQ(cudaMemset(b, 7, b_size), cudaSuccess);
    EXPECT_EQ(read_device(b + b_size - 1, 1)[0], 7);
    ggml_v3_cuda_pool_free(k_stack, b, b_size);
    ggml_v3_cuda_pool_free(k_stack, a, a_size);
    // the range stays mapped: the same request comes back without the driver
    ggml_cuda_fake::clear_call_log();
    EXPECT_EQ(ggml_v3_cuda_pool_malloc(k_stack, 100, &a_size), a);
    EXPECT_EQ(calls("cuMemCreate"), 0);
}

TEST(V3CudaPool, StackPoolRefusesOutOfOrderRelease) {
    start(two_devices());
    size_t a_size = 0, b_size = 0;
    void * a = ggml_v3_cuda_pool_malloc(k_stack, 256, &a_size);
    ggml_v3_cuda_pool_malloc(k_stack, 256, &b_size);
    EXPECT_DEATH(ggml_v3_cuda_pool_free(k_stack, a, a_size),
                 "GGML_V3_ASSERT: otherarch/ggml_v3-cuda:[0-9]+: ptr == \\(void \\*\\) \\(g_cuda_pool_addr_v3\\[device\\] "
                 "\\+ g_cuda_pool_used_v3\\[device\\]\\)");
}

TEST(V3CudaPool, HolderTakesTheCurrentDevicesPool) {
    start(two_devices());
    for (int device : { k_stack, k_cache }) {
        ggml_v3_cuda_set_device(device);
        void * p;
        {
            ggml_v3_cuda_pool_alloc<float> holder(1000);
            EXPECT_EQ(holder.device, device);
            EXPECT_GE(holder.actual_size, 4000u);
            p = holder.get();
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(cudaMemset(p, 0, 4000), cudaSuccess);
            // (instantiated here, the assertion names this program's copy of the header)
            EXPECT_DEATH(holder.alloc(1), "GGML_V3_ASSERT: .*:[0-9]+: ptr == nullptr");
        }
        // given back at the end of the scope: the next holder gets it again
        ggml_v3_cuda_pool_alloc<float> next(1000);
        EXPECT_EQ(next.get(), p);
    }
}

TEST(V3CudaPool, ThreadsShareThePoolsUnderTheLock) {
    start(two_devices());
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            ggml_v3_cuda_set_device(k_cache);
            for (int i = 0; i < 200; ++i) {
                size_t actual = 0;
                void * p = ggml_v3_cuda_pool_malloc(k_cache, 256 * (1 + (i + t) % 4), &actual);
                ggml_v3_cuda_pool_free(k_cache, p, actual);
            }
        });
    }
    for (std::thread & th : threads) {
        th.join();
    }
    // every block came back: at most one runtime allocation per live block
    EXPECT_LE(ggml_cuda_fake::live_allocations(k_cache), 4);
    EXPECT_EQ(ggml_cuda_fake::canary_faults(), 0);
}

} // namespace
