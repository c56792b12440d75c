// The offload's start, configuration, pinned host memory, device queries,
// failure report and row rounding, on fake devices.

#include "v3-cuda-fixture.h"

#include <cmath>
#include <cstdlib>
#include <limits>

namespace {

using namespace v3_cuda_test;
using namespace ggml_v3_cuda;

// The global device count reads -1 here while the query function reports 0, so code that needs a
// usable number goes through the query. A start that finds devices but refuses them leaves the
// global at 0 instead, as ADeviceTheBuildCannotRunLeavesTheOffloadOff shows.
TEST(V3CudaState, NoDeviceStartIsSilentAndDeclinesEverything) {
    EXPECT_EQ(start({}), "");
    EXPECT_FALSE(ggml_v3_cublas_loaded());
    EXPECT_EQ(ggml_v3_cuda_get_device_count(), 0);
    EXPECT_EQ(g_device_count_v3, -1);
    EXPECT_EQ(ggml_v3_cpu_has_gpublas(), 1); // built with the offload all the same

    // every later decision declines: the split, the hook, the product test
    const float shares[2] = { 1, 1 };
    // With two devices, equal shares put device 1's start at 0.5. An entry still at 0 shows that
    // the setter returned before writing.
    ggml_v3_cuda_set_tensor_split(shares);
    EXPECT_EQ(g_tensor_split_v3[1], 0.0f);
    v3_context c;
    struct ggml_v3_tensor * a = ggml_v3_new_tensor_2d(c.ctx, GGML_V3_TYPE_F32, 64, 64);
    struct ggml_v3_tensor * b = ggml_v3_new_tensor_2d(c.ctx, GGML_V3_TYPE_F32, 64, 64);
    struct ggml_v3_tensor * p = ggml_v3_mul_mat(c.ctx, a, b);
    EXPECT_FALSE(ggml_v3_cuda_can_mul_mat(a, b, p));
    // Marked by hand after the product was built, so the hook meets an operand that claims to be
    // on a device and still has to decline. The reshape below keeps the element count: 64 * 64 =
    // 32 * 128 = 4096.
    a->backend = GGML_V3_BACKEND_GPU;
    struct ggml_v3_tensor * v = ggml_v3_reshape_2d(c.ctx, a, 32, 128);
    ggml_v3_compute_params params = { GGML_V3_TASK_COMPUTE, 0, 1, 0, nullptr };
    EXPECT_FALSE(ggml_v3_cuda_compute_forward(&params, p));
    EXPECT_FALSE(ggml_v3_cuda_compute_forward(&params, v));
}

TEST(V3CudaState, ContextCreationStartsTheOffloadOnce) {
    // Only the fake is reset here, without the fixture's start(), so that creating the first
    // context is what triggers the device search and prints the list.
    ggml_cuda_fake::reset(two_devices());
    testing::internal::CaptureStderr();
    {
        v3_context first;
        // A second start would print the device list again and break the exact comparison below.
        v3_context second;
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "ggml_v3_init_cublas: found 2 CUDA devices:\n"
                   "  Device 0: Fake A, compute capability 8.6, VMM: yes\n"
                   "  Device 1: Fake B, compute capability 7.5, VMM: no\n");
    EXPECT_TRUE(ggml_v3_cublas_loaded());
    // a later start asks the runtime nothing
    ggml_cuda_fake::clear_call_log();
    ggml_v3_init_cublas();
    EXPECT_TRUE(ggml_cuda_fake::call_log().empty());
}

TEST(V3CudaState, TwoDeviceStartRecordsTheDevices) {
    start(two_devices());
    ASSERT_EQ(g_device_count_v3, 2);
    // Compute capability is kept as major * 100 + minor * 10, so 8.6 becomes 860 and 7.5 becomes
    // 750.
    EXPECT_EQ(g_device_caps_v3[0].cc, 860);
    EXPECT_EQ(g_device_caps_v3[1].cc, 750);
    EXPECT_TRUE(g_device_caps_v3[0].vmm);
    EXPECT_EQ(g_device_caps_v3[0].vmm_granularity, size_t(2) << 20);
    EXPECT_FALSE(g_device_caps_v3[1].vmm);
    EXPECT_EQ(g_device_caps_v3[1].vmm_granularity, 0u);
    EXPECT_EQ(g_device_caps_v3[0].smpb, 48u * 1024);
    // 8 GiB before 24 GiB: device 1 starts a quarter of the way
    EXPECT_EQ(g_tensor_split_v3[0], 0.0f);
    // Entries are cumulative starts, not shares: device 0 begins at 0 and device 1 at 8 / (8 + 24)
    // = 0.25. The slot past the last device stays 0.
    EXPECT_EQ(g_tensor_split_v3[1], 0.25f);
    EXPECT_EQ(g_tensor_split_v3[2], 0.0f);
    // eight distinct non-blocking streams and a handle per device
    const auto streams = calls_of("cudaStreamCreateWithFlags");
    ASSERT_EQ(streams.size(), 16u);
    for (int i = 0; i < 16; ++i) {
        // Creation runs device by device: calls 0 to 7 are made with device 0 current, calls 8 to
        // 15 with device 1.
        EXPECT_EQ(streams[i].device, i / 8);
    }
    for (int id = 0; id < 2; ++id) {
        EXPECT_NE(g_cublas_handles_v3[id], nullptr);
        for (int is = 0; is < MAX_STREAMS; ++is) {
            ASSERT_NE(g_cudaStreams_v3[id][is], nullptr);
            // Comparing each stream with the earlier ones of its device covers every pair once, 28
            // pairs for eight streams.
            for (int js = 0; js < is; ++js) {
                EXPECT_NE(g_cudaStreams_v3[id][is], g_cudaStreams_v3[id][js]);
            }
        }
    }
    EXPECT_EQ(calls("cublasCreate"), 2);
    EXPECT_EQ(ggml_v3_cuda_get_device_count(), 2);
    // Room for four characters and the terminator, so "Fake B" has to come back cut to "Fake" and
    // still terminated.
    char name[5];
    ggml_v3_cuda_get_device_description(1, name, sizeof(name));
    EXPECT_STREQ(name, "Fake");
    // a device the runtime lacks gets an empty description, not an abort
    ggml_v3_cuda_get_device_description(2, name, sizeof(name));
    EXPECT_STREQ(name, "");
}

// One device below the minimum is enough to keep the whole offload off, even though device 0 alone
// would qualify. The refusal comes before any stream is created.
TEST(V3CudaState, ADeviceTheBuildCannotRunLeavesTheOffloadOff) {
    const std::string err = start({ fake_device("Fake A", 8, 6, 8, true), fake_device("Old", 6, 1, 8, false) });
    EXPECT_EQ(err, "ggml_v3_init_cublas: CUDA device 1 (Old) has compute capability 6.1, below 7.5, the lowest this build runs "
                   "on; the GPU offload stays off\n");
    EXPECT_FALSE(ggml_v3_cublas_loaded());
    EXPECT_EQ(g_device_count_v3, 0);
    EXPECT_EQ(calls("cudaStreamCreateWithFlags"), 0);
}

TEST(V3CudaState, TensorSplitSetter) {
    start(two_devices());
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct split_case {
        float shares[2];
        // Shares are normalised and summed up to each device's start: { 3, 1 } gives 3 / (3 + 1) =
        // 0.75. Two shares of 3e38 add up to 6e38, beyond the float maximum of about 3.4e38.
        float expect1; // device 1's start after the call (from 0.25)
        bool warns;
    } cases[] = {
        { { 0, 0 }, 0.25f, false },    // all zero: unchanged
        { { 1, 1 }, 0.5f, false },     //
        { { 3, 1 }, 0.75f, false },    // three quarters on device 0
        { { 0, 2 }, 0.0f, false },     // all on device 1
        { { -1, 2 }, 0.25f, true },    // negative share: refused
        { { nan, 1 }, 0.25f, true },   // NaN counts as set, and is refused
        { { inf, 1 }, 0.25f, true },   //
        { { 3e38f, 3e38f }, 0.25f, true }, // the sum overflows
    };
    for (const split_case & c : cases) {
        // Each case starts again from 0.25, a value that no accepted case produces, so a refused
        // or ignored call can be told from one that wrote.
        g_tensor_split_v3[0] = 0.0f;
        g_tensor_split_v3[1] = 0.25f;
        testing::internal::CaptureStderr();
        ggml_v3_cuda_set_tensor_split(c.shares);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(g_tensor_split_v3[0], 0.0f) << c.shares[0] << " " << c.shares[1];
        EXPECT_EQ(g_tensor_split_v3[1], c.expect1) << c.shares[0] << " " << c.shares[1];
        EXPECT_EQ(err.empty(), !c.warns) << err;
    }
    // A null pointer leaves the split alone; 0.25 is still in place because the last case was
    // refused.
    ggml_v3_cuda_set_tensor_split(nullptr);
    EXPECT_EQ(g_tensor_split_v3[1], 0.25f);
}

TEST(V3CudaState, MainDeviceOnTwoDevices) {
    start(two_devices());
    const auto set_main = [](int device) {
        testing::internal::CaptureStderr();
        ggml_v3_cuda_set_main_device(device);
        return testing::internal::GetCapturedStderr();
    };
    EXPECT_EQ(set_main(0), ""); // already the main device
    EXPECT_EQ(set_main(1), "ggml_v3_cuda_set_main_device: using device 1 (Fake B) as main device\n");
    EXPECT_EQ(g_main_device_v3, 1);
    EXPECT_EQ(set_main(1), "");
    // An index out of range keeps the current main device, by now 1, rather than falling back to
    // 0.
    EXPECT_EQ(set_main(2), "warning: cannot set main_device=2 because there are only 2 devices. Using device 1 "
                           "instead.\n");
    EXPECT_EQ(set_main(-1), "warning: cannot set main_device=-1 because there are only 2 devices. Using device 1 "
                            "instead.\n");
    EXPECT_EQ(g_main_device_v3, 1);
    ggml_v3_cuda_set_mul_mat_q(true);
    EXPECT_TRUE(g_mul_mat_q_v3);
}

TEST(V3CudaState, MainDeviceOnOneDevice) {
    start({ fake_device("Fake A", 8, 6, 8, true) });
    testing::internal::CaptureStderr();
    // Valid indices run from 0 to count - 1, so with one device 1 is already out of range.
    ggml_v3_cuda_set_main_device(1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "warning: cannot set main_device=1 because there are only 1 devices. Using device 0 instead.\n");
    EXPECT_EQ(g_main_device_v3, 0);
}

// The rounding follows the highest compute capability among devices that hold rows: 610 with 690
// gives 64, 610 with 750 gives 128. A start of 1.0 leaves device 1 an empty range, so its 750 no
// longer counts and the result drops back to 64. Q6_K stays at 64 even at 860, and the unquantised
// F16 and F32 need no rounding.
TEST(V3CudaState, RowRounding) {
    start(two_devices());
    struct rounding_case {
        int cc0, cc1;
        float split1; // device 1's start; 1.0 leaves it without rows
        enum ggml_v3_type type;
        int64_t rounding;
    } cases[] = {
        { 610, 690, 0.5f, GGML_V3_TYPE_Q4_K, 64 },  { 610, 750, 0.5f, GGML_V3_TYPE_Q4_K, 128 },
        { 610, 750, 1.0f, GGML_V3_TYPE_Q4_K, 64 },  // device 1 holds no rows
        { 860, 860, 0.5f, GGML_V3_TYPE_Q4_0, 128 }, { 860, 860, 0.5f, GGML_V3_TYPE_IQ2_XS, 128 },
        { 860, 860, 0.5f, GGML_V3_TYPE_Q6_K, 64 },  { 610, 610, 0.5f, GGML_V3_TYPE_Q8_0, 64 },
        { 860, 860, 0.5f, GGML_V3_TYPE_F16, 1 },    { 860, 860, 0.5f, GGML_V3_TYPE_F32, 1 },
    };
    for (const rounding_case & c : cases) {
        // The recorded capabilities and split are overwritten directly; the start is needed only
        // to have two devices counted.
        g_device_caps_v3[0].cc = c.cc0;
        g_device_caps_v3[1].cc = c.cc1;
        g_tensor_split_v3[1] = c.split1;
        EXPECT_EQ(ggml_v3_get_row_rounding(c.type), c.rounding) << c.cc0 << " " << c.cc1 << " " << c.type;
    }
    // An unsupported type aborts. The death test runs the call in a child process, so this one
    // carries on.
    EXPECT_DEATH(ggml_v3_get_row_rounding(GGML_V3_TYPE_I32), "GGML_V3_ASSERT: otherarch/ggml_v3-cuda:[0-9]+: false");
}

TEST(V3CudaState, PinnedHostMemory) {
    start(two_devices());
    setenv("GGML_V3_CUDA_NO_PINNED", "", 1);
    ggml_cuda_fake::clear_call_log();
    EXPECT_EQ(ggml_v3_cuda_host_malloc(1024), nullptr);
    EXPECT_EQ(calls("cudaMallocHost"), 0);
    // The environment belongs to the whole process; left set, the variable would make the
    // allocations below return null as well.
    unsetenv("GGML_V3_CUDA_NO_PINNED");

    void * p = ggml_v3_cuda_host_malloc(1024);
    ASSERT_NE(p, nullptr);
    memset(p, 1, 1024);
    ggml_v3_cuda_host_free(p);

    // refused: one warning, null, and no status left for a later check
    ggml_cuda_fake::fail_call("cudaMallocHost", 1, cudaErrorMemoryAllocation);
    testing::internal::CaptureStderr();
    // 3 << 19 is 1572864 bytes, exactly 1.5 * 1048576, hence "1.50 MB" in the warning.
    EXPECT_EQ(ggml_v3_cuda_host_malloc(size_t(3) << 19), nullptr);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, std::string("WARNING: failed to allocate 1.50 MB of pinned memory: ") +
                       cudaGetErrorString(cudaErrorMemoryAllocation) + "\n");
    // The runtime keeps the last error until it is read. Success here means the failed allocation
    // cleared its own, so an unrelated later check cannot pick it up.
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

TEST(V3CudaState, FailureReport) {
    start(two_devices());
    v3_context c;
    struct ggml_v3_tensor * w = ggml_v3_new_tensor_2d(c.ctx, GGML_V3_TYPE_F32, 512, 4);
    w->backend = GGML_V3_BACKEND_GPU;
    // Armed before the death test, so that the child process also meets the failure.
    ggml_cuda_fake::fail_call("cudaMalloc", 1, cudaErrorMemoryAllocation);
    // This is a regular expression: the parentheses of the quoted call are escaped, and line
    // numbers match as [0-9]+ so that edits to the source do not break the test. The report has to
    // give the error text, device, function and failing call before the assertion aborts.
    const std::string expected = std::string("CUDA error: ") + cudaGetErrorString(cudaErrorMemoryAllocation) +
                                 "\n  current device: 0, in function ggml_v3_cuda_transform_tensor at "
                                 "otherarch/ggml_v3-cuda.cu:[0-9]+\n  cudaMalloc\\(&buf, size\\)\n"
                                 "GGML_V3_ASSERT: otherarch/ggml_v3-cuda:[0-9]+: !\"CUDA error\"";
    EXPECT_DEATH(ggml_v3_cuda_transform_tensor(w->data, w), expected);
}

} // namespace
