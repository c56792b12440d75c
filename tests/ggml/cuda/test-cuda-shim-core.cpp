// The CPU kernel shim against plain host references: warp shuffles, block
// barriers with exited threads, shared memory, byte dot products, atomics,
// half precision, flushed subnormals, constant tables, a 1024-thread
// soft-max, and the faults it reports instead of hanging.

#include "cuda-fake-control.h"
#include "shim-core-kernels.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <random>
#include <vector>

namespace {

// Starts each test on one freshly reset fake device and records the buffers that `upload` and
// `device` hand out, so a test never frees them itself. The usual path is to upload inputs, launch
// a kernel, then `download`, which waits for the kernel before it reads.
class ShimCore : public testing::Test {
  protected:
    void SetUp() override { ggml_cuda_fake::reset({ ggml_cuda_fake::device_config{} }); }
    void TearDown() override {
        // The buffers go back while the device still exists; the last reset leaves the fake with
        // no device at all.
        free_all();
        EXPECT_EQ(ggml_cuda_fake::canary_faults(), 0);
        ggml_cuda_fake::reset({});
    }

    // The fixture keeps ownership of the pointer. The extra byte makes even an empty vector ask
    // for a nonzero size. The checks are EXPECT, since gtest's ASSERT needs a function returning
    // void.
    template <typename T> T * upload(const std::vector<T> & host) {
        void * d = nullptr;
        EXPECT_EQ(cudaMalloc(&d, host.size() * sizeof(T) + 1), cudaSuccess);
        EXPECT_EQ(cudaMemcpy(d, host.data(), host.size() * sizeof(T), cudaMemcpyHostToDevice), cudaSuccess);
        owned_.push_back(d);
        return (T *) d;
    }
    // `fill_byte` is written to every byte, not every element: 0xff makes each int -1, and 0 makes
    // each float 0.0f.
    template <typename T> T * device(size_t n, int fill_byte = 0) {
        void * d = nullptr;
        EXPECT_EQ(cudaMalloc(&d, n * sizeof(T) + 1), cudaSuccess);
        EXPECT_EQ(cudaMemset(d, fill_byte, n * sizeof(T)), cudaSuccess);
        owned_.push_back(d);
        return (T *) d;
    }
    template <typename T> std::vector<T> download(const T * d, size_t n) {
        std::vector<T> host(n);
        // Launches are asynchronous, so the wait comes before the copy; a kernel that failed while
        // running also shows up here.
        EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
        EXPECT_EQ(cudaMemcpy(host.data(), d, n * sizeof(T), cudaMemcpyDeviceToHost), cudaSuccess);
        return host;
    }
    void free_all() {
        for (void * p : owned_) {
            // The result is ignored because this also runs after tests that fail the device on
            // purpose, when calls may return the earlier launch failure.
            cudaFree(p);
        }
        // Emptying the list allows a test to call this early; `TearDown` then has nothing to free
        // twice.
        owned_.clear();
    }

    std::vector<float> random_floats(size_t n, float lo, float hi, unsigned seed) {
        std::mt19937 rng(seed);
        std::uniform_real_distribution<float> dist(lo, hi);
        std::vector<float> v(n);
        for (float & x : v) {
            x = dist(rng);
        }
        return v;
    }

  private:
    std::vector<void *> owned_;
};

TEST_F(ShimCore, WarpReductionsMatchDoubleSums) {
    const int n = 256;
    const std::vector<float> in = random_floats(n, -4.0f, 4.0f, 1);
    // For 256 inputs this is 16 floats: eight warp sums, then the eight warp maxima.
    float * d_out = device<float>(2 * n / 32);
    shim_core_warp_reduce(upload(in), d_out, n, nullptr);
    const std::vector<float> out = download(d_out, 2 * n / 32);
    for (int w = 0; w < n / 32; ++w) {
        double sum = 0.0;
        float max = -FLT_MAX;
        for (int l = 0; l < 32; ++l) {
            sum += in[(size_t) (32 * w + l)];
            max = std::max(max, in[(size_t) (32 * w + l)]);
        }
        // A float sum depends on rounding and order, so it gets a tolerance; a maximum is one of
        // the inputs and must match exactly.
        EXPECT_NEAR(out[(size_t) w], sum, 1e-5) << "warp " << w;
        EXPECT_EQ(out[(size_t) (n / 32 + w)], max) << "warp " << w;
    }
}

TEST_F(ShimCore, BarrierRoundsAgreeWithASequentialRendering) {
    // Threads: one warp, a partial last warp, the largest block.
    for (const int threads : { 32, 48, 1024 }) {
        const int rows = 3, rounds = 5;
        std::vector<float> x = random_floats((size_t) threads * rows, -1.0f, 1.0f, (unsigned) threads);
        float * d = upload(x);
        shim_core_barrier_rounds(d, threads, rows, rounds, nullptr);
        const std::vector<float> got = download(d, x.size());
        for (int r = 0; r < rows; ++r) {
            std::vector<float> v(x.begin() + (ptrdiff_t) r * threads, x.begin() + (ptrdiff_t) (r + 1) * threads);
            for (int k = 0; k < rounds; ++k) {
                // The copy plays the part of the barrier: every thread adds its neighbour's value
                // from before the round. With three threads holding 1, 2, 3, one round gives 3, 5,
                // 4; updating in place would give the last thread 3 + 3 = 6.
                const std::vector<float> before = v;
                for (int i = 0; i < threads; ++i) {
                    v[(size_t) i] = before[(size_t) i] + before[(size_t) ((i + 1) % threads)];
                }
            }
            for (int i = 0; i < threads; ++i) {
                ASSERT_EQ(got[(size_t) (r * threads + i)], v[(size_t) i]) << threads << " threads, row " << r;
            }
        }
    }
}

TEST_F(ShimCore, BarriersCountOnlyThreadsThatHaveNotExited) {
    struct row {
        int threads, live;
    };
    // 100 live threads are three full warps and four threads, 33 are one warp and one thread, and
    // with 0 live the kernel must still end.
    for (const row c : { row{ 256, 256 }, row{ 256, 100 }, row{ 256, 1 }, row{ 1024, 33 }, row{ 64, 0 } }) {
        // Starting from -1 tells a thread that exited without writing from thread 0, whose result
        // is 0.
        int * d = device<int>((size_t) c.threads, 0xff);
        shim_core_early_exit(d, c.threads, c.live, 4, nullptr);
        const std::vector<int> got = download(d, (size_t) c.threads);
        for (int i = 0; i < c.threads; ++i) {
            ASSERT_EQ(got[(size_t) i], i < c.live ? i : -1) << c.threads << " threads, " << c.live << " live";
        }
    }
}

TEST_F(ShimCore, DynamicSharedMemoryHoldsTheBlocksBytes) {
    const int n = 1000;
    const std::vector<float> in = random_floats(n, 0.0f, 1.0f, 2);
    float * d_out = device<float>(n);
    shim_core_reverse(upload(in), d_out, n, nullptr);
    const std::vector<float> out = download(d_out, n);
    for (int i = 0; i < n; ++i) {
        ASSERT_EQ(out[(size_t) i], in[(size_t) (n - 1 - i)]);
    }
}

TEST_F(ShimCore, ByteDotProductsAndSaturatedDifferences) {
    std::mt19937 rng(3);
    std::vector<int> a(200), b(200), c(200);
    for (size_t i = 0; i < a.size(); ++i) {
        a[i] = (int) rng();
        b[i] = (int) rng();
        // Keeping c within 50000 of zero means the signed sum cannot overflow, as four byte
        // products add at most 4 * 16384 = 65536.
        c[i] = (int) (rng() % 100000) - 50000;
    }
    // The extremes: every byte -128 or 127.
    a[0] = (int) 0x80808080u;
    b[0] = (int) 0x80808080u;
    // 127 against -128 in each byte gives a signed sum of -65024, an unsigned one of 4 * 127 * 128
    // = 65024, and a difference of 255 that saturates to 127.
    a[1] = 0x7f7f7f7f;
    b[1] = (int) 0x80808080u;
    const int n = (int) a.size();
    int * d_out = device<int>(3 * a.size());
    shim_core_dp4a(upload(a), upload(b), upload(c), d_out, n, nullptr);
    const std::vector<int> out = download(d_out, 3 * a.size());
    for (int i = 0; i < n; ++i) {
        // The mask drops the sign bits that the shift brings in, leaving 0 to 255; the signed char
        // cast below turns 0x80 back into -128.
        const auto byte = [](int v, int k) { return (v >> (8 * k)) & 0xff; };
        int s = c[(size_t) i];
        unsigned int u = (unsigned int) c[(size_t) i];
        unsigned int diff = 0;
        for (int k = 0; k < 4; ++k) {
            const int sa = (signed char) byte(a[(size_t) i], k), sb = (signed char) byte(b[(size_t) i], k);
            s += sa * sb;
            u += (unsigned int) (byte(a[(size_t) i], k) * byte(b[(size_t) i], k));
            // Masking after the clamp keeps a negative difference inside its own byte; without it,
            // -1 would set all the higher bytes too.
            diff |= (unsigned int) (std::min(127, std::max(-128, sa - sb)) & 0xff) << (8 * k);
        }
        EXPECT_EQ(out[(size_t) i], s) << i;
        EXPECT_EQ((unsigned int) out[(size_t) (n + i)], u) << i;
        EXPECT_EQ((unsigned int) out[(size_t) (2 * n + i)], diff) << i;
    }
}

TEST_F(ShimCore, SoftMaxOf1024ThreadsMatchesADoubleReference) {
    struct shape {
        int ncols, nrows, threads;
    };
    // 4097 columns are one more than four times 1024, 33 are far fewer than the threads, and
    // neither 300 by 32 nor 5000 by 96 divides evenly.
    for (const shape s : { shape{ 1024, 2, 1024 }, shape{ 4097, 2, 1024 }, shape{ 33, 3, 1024 },
                           shape{ 300, 2, 32 }, shape{ 5000, 1, 96 } }) {
        const std::vector<float> x = random_floats((size_t) s.ncols * s.nrows, -30.0f, 30.0f, (unsigned) s.ncols);
        float * d_dst = device<float>(x.size());
        shim_core_soft_max(upload(x), d_dst, s.ncols, s.nrows, s.threads, nullptr);
        const std::vector<float> got = download(d_dst, x.size());
        for (int r = 0; r < s.nrows; ++r) {
            const float * row = &x[(size_t) r * s.ncols];
            double max = -INFINITY, sum = 0.0;
            for (int i = 0; i < s.ncols; ++i) {
                max = std::max(max, (double) row[i]);
            }
            for (int i = 0; i < s.ncols; ++i) {
                // Subtracting the row's maximum makes the largest term exp(0) = 1, so nothing
                // overflows.
                sum += std::exp((double) row[i] - max);
            }
            for (int i = 0; i < s.ncols; ++i) {
                const double want = std::exp((double) row[i] - max) / sum;
                // The absolute part covers tiny results: a value 60 below the maximum gives at
                // most about 1e-26, where a relative bound alone would be too strict.
                ASSERT_NEAR(got[(size_t) r * s.ncols + i], want, 2e-6 * want + 1e-12)
                    << s.ncols << " columns, " << s.threads << " threads, row " << r << ", column " << i;
            }
        }
    }
}

TEST_F(ShimCore, AtomicAddsFromEveryThread) {
    const int n = 1000, blocks = 5;
    const std::vector<float> x = random_floats(n, 0.0f, 1.0f, 4);
    float * d_sum = device<float>(1);
    int * d_count = device<int>(1);
    shim_core_atomic_sum(upload(x), n, d_sum, d_count, blocks, nullptr);
    double want = 0.0;
    for (float v : x) {
        want += v;
    }
    // The order of the atomic adds is not fixed, so the float sum may round differently from run
    // to run. The integer count has no such freedom: a single lost update makes it differ from 5 *
    // 256 = 1280.
    EXPECT_NEAR(download(d_sum, 1)[0], want, 1e-3);
    EXPECT_EQ(download(d_count, 1)[0], blocks * 256);
}

TEST_F(ShimCore, Half2ArithmeticRoundsOnceToNearestEven) {
    const int n2 = 300;
    std::vector<half2> x((size_t) n2);
    const std::vector<float> v = random_floats(2 * (size_t) n2, -100.0f, 100.0f, 5);
    for (int i = 0; i < n2; ++i) {
        x[(size_t) i] = __floats2half2_rn(v[(size_t) (2 * i)], v[(size_t) (2 * i + 1)]);
    }
    half2 * d_out = device<half2>((size_t) n2);
    shim_core_half2_scale(upload(x), d_out, 0.3f, n2, nullptr);
    const std::vector<half2> out = download(d_out, (size_t) n2);
    // The factor is rounded to half before the product is taken, so the reference must use that
    // value and not 0.3f itself.
    const float scale = (float) __half(0.3f);
    for (int i = 0; i < n2; ++i) {
        // The exact product of two halves fits a float; one rounding to half.
        EXPECT_EQ(out[(size_t) i].x.bits, __half((float) x[(size_t) i].x * scale).bits) << i;
        EXPECT_EQ(out[(size_t) i].y.bits, __half((float) x[(size_t) i].y * scale).bits) << i;
    }
}

TEST_F(ShimCore, KernelsFlushSubnormalsAndTheHostDoesNot) {
    const std::vector<float> a = { 1e-20f, 1e-40f, 2.0f, -1e-20f };
    // The second pair would multiply to about 1e-30, a normal float, so only a flushed operand can
    // make it zero. The first pair has normal operands and a product near 1e-40, which is
    // subnormal.
    const std::vector<float> b = { 1e-20f, 1e10f, 3.0f, 1e-20f };
    float * d_out = device<float>(a.size());
    shim_core_multiply(upload(a), upload(b), d_out, (int) a.size(), nullptr);
    const std::vector<float> out = download(d_out, a.size());
    EXPECT_EQ(out[0], 0.0f);               // a subnormal result flushes
    EXPECT_EQ(out[1], 0.0f);               // a subnormal operand reads as zero
    EXPECT_EQ(out[2], 6.0f);
    EXPECT_TRUE(std::signbit(out[3]));     // flushed to -0
    // volatile makes the host multiply at run time, under its current floating-point mode, instead
    // of letting the compiler fold the product.
    volatile float x = a[0], y = b[0];
    EXPECT_GT(x * y, 0.0f);                // the host's own mode is left alone
}

TEST_F(ShimCore, ConstantTablesAndTheArchitectureOfTheBuild) {
    int * d = device<int>(16);
    shim_core_constants(d, 16, nullptr);
    const std::vector<int> out = download(d, 16);
    const int table[8] = { 3, 1, 4, 1, 5, 9, 2, 6 };
    for (int i = 0; i < 16; ++i) {
        // One int carries both checks: the table's entries are below 10, so the thousands hold the
        // architecture. Element 9, for example, expects table[1] = 1 plus that multiple.
        EXPECT_EQ(out[(size_t) i], table[i % 8] + SHIM_EXPECTED_ARCH * 1000) << i;
    }
}

TEST_F(ShimCore, AShuffleFromAnExitedLaneFailsTheLaunch) {
    float * d = device<float>(32);
    // Deferred mode puts off the kernel's run, so the launch can report success and the failure
    // appears at the synchronize.
    ggml_cuda_fake::set_stream_mode(ggml_cuda_fake::stream_mode::deferred);
    testing::internal::CaptureStderr();
    shim_core_shuffle_exited(d, nullptr);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess); // the launch itself was valid; the kernel fails when it runs
    EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorLaunchFailure);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("k_shuffle_exited"), std::string::npos) << err;
    EXPECT_NE(err.find("thread (0,0,0): __shfl_xor_sync: lane 0 reads lane 16, which has exited"), std::string::npos)
        << err;
    // The failure sticks, as a device's does.
    EXPECT_EQ(cudaMemcpy(d, d, 4, cudaMemcpyDeviceToDevice), cudaErrorLaunchFailure);
}

TEST_F(ShimCore, ATrapEndsTheKernelAndFailsTheStream) {
    int * d = device<int>(64);
    testing::internal::CaptureStderr();
    shim_core_trap(d, 64, 40, nullptr);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorLaunchFailure);
    const std::string err = testing::internal::GetCapturedStderr();
    // The message must name the thread asked to trap, 40 of the 64.
    EXPECT_NE(err.find("thread (40,0,0): __trap()"), std::string::npos) << err;
}

TEST_F(ShimCore, TheShimRunsAgainAfterATrap) {
    int * d = device<int>(64);
    testing::internal::CaptureStderr();
    shim_core_trap(d, 64, 3, nullptr);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorLaunchFailure);
    testing::internal::GetCapturedStderr();
    // The old buffers are given back before the reset, so that `owned_` holds no pointers from
    // before it when `TearDown` frees the list.
    free_all();
    ggml_cuda_fake::reset({ ggml_cuda_fake::device_config{} });
    // The largest block, with every thread meeting at a barrier, would show threads or state left
    // over from the trap. One round is a single addition, and thread 1023 wraps around to x[0].
    const int threads = 1024;
    std::vector<float> x = random_floats(threads, -1.0f, 1.0f, 6);
    float * dx = upload(x);
    shim_core_barrier_rounds(dx, threads, 1, 1, nullptr);
    const std::vector<float> got = download(dx, x.size());
    for (int i = 0; i < threads; ++i) {
        ASSERT_EQ(got[(size_t) i], x[(size_t) i] + x[(size_t) ((i + 1) % threads)]);
    }
}

} // namespace
