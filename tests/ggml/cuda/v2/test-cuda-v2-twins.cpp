// The second generation's GPU twins on a fake device, each case in a fresh
// process (the twins' state lives as long as the process): the start at the
// first context of each layout and what a failed start leaves (a message,
// no state, every decision declined, the CPU computing); the decisions and
// the work size; the first-fit pools and their full-pool warnings; the
// three forms of the upload; weight placement; pinned host memory; the
// exported q4_3 converter.

#include "cuda-fake-control.h"
#include "cuda-v2-fixture.h"
#include "ggml-v2-cuda-shuffled.h"
#include "ggml-v2-cuda.cuh"
#include "ggml-v2-cuda.h"
#include "ggml-v2-offload.h"
#include "test-v2-util.h"

#include "ggml-v2-quants.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

using namespace lantern_test;

namespace {

using cuda_v2::one_fake_device;

int calls(const std::string & function) {
    const auto log = ggml_cuda_fake::call_log();
    return (int) std::count_if(log.begin(), log.end(),
                               [&](const ggml_cuda_fake::call & c) { return c.function == function; });
}

bool matches(const std::string & text, const std::string & pattern) {
    const bool ok = std::regex_match(text, std::regex(pattern));
    if (!ok) {
        fprintf(stderr, "'%s' does not match '%s'\n", text.c_str(), pattern.c_str());
    }
    return ok;
}

// A product the twins take with host weights: 64 x 64 by 64 x 48.
struct big_product {
    v2_context ctx{ 4 << 20 };
    ggml_v2_tensor * w, * x, * y;
    explicit big_product(ggml_v2_type type, int K = 64, int M = 64, int N = 48) {
        w = ggml_v2_new_tensor_2d(ctx, type, K, M);
        x = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, K, N);
        y = ggml_v2_mul_mat(ctx, w, x);
    }
};

TEST(V2CudaTwins, EachLayoutStartsItsTwinAtItsFirstContextSilently) {
    LANTERN_IN_FRESH_PROCESS({
        one_fake_device();
        testing::internal::CaptureStderr();
        SetQuantsUnshuffled(1);
        v2_ensure_initialized();
        LANTERN_FRESH_CHECK(calls("cudaStreamCreateWithFlags") == 16);
        LANTERN_FRESH_CHECK(calls("cudaEventCreateWithFlags") == 64);
        LANTERN_FRESH_CHECK(calls("cublasCreate") == 1);
        LANTERN_FRESH_CHECK(calls("cublasSetMathMode") == 1);
        LANTERN_FRESH_CHECK(ggml_v2_cuda::twin_started(ggml_v2_cuda::twin_unshuffled()));
        LANTERN_FRESH_CHECK(!ggml_v2_cuda::twin_started(ggml_v2_cuda::twin_shuffled()));
        big_product p(GGML_V2_TYPE_Q4_0);
        LANTERN_FRESH_CHECK(ggml_v2_cuda_can_mul_mat(p.w, p.x, p.y));
        // the shuffled twin has not started: its products stay on the CPU
        SetQuantsUnshuffled(0);
        LANTERN_FRESH_CHECK(!ggml_v2_cuda_can_mul_mat(p.w, p.x, p.y));
        // until a context is made under its layout
        v2_ensure_initialized();
        LANTERN_FRESH_CHECK(calls("cudaStreamCreateWithFlags") == 32);
        LANTERN_FRESH_CHECK(calls("cublasCreate") == 2);
        LANTERN_FRESH_CHECK(ggml_v2_cuda_can_mul_mat(p.w, p.x, p.y));
        // and never again
        SetQuantsUnshuffled(1);
        v2_ensure_initialized();
        LANTERN_FRESH_CHECK(calls("cublasCreate") == 2);
        LANTERN_FRESH_CHECK(testing::internal::GetCapturedStderr().empty());
    });
}

struct failed_start {
    const char * function; // the call that fails
    int nth;
    int status;
    const char * message; // the report, the unit's name filled in for %s
};

const failed_start k_failed_starts[] = {
    { "cudaStreamCreateWithFlags", 1, 100, "CUDA error 100 at %s:[0-9]+: [^\n]+\n" },
    { "cudaStreamCreateWithFlags", 6, 2, "CUDA error 2 at %s:[0-9]+: [^\n]+\n" },
    { "cudaEventCreateWithFlags", 40, 2, "CUDA error 2 at %s:[0-9]+: [^\n]+\n" },
    { "cublasCreate", 1, 1, "cuBLAS error 1 at %s:[0-9]+\n" },
    { "cublasSetMathMode", 1, 7, "cuBLAS error 7 at %s:[0-9]+\n" },
};

std::string with_unit(const char * pattern, const char * unit) {
    std::string s = pattern;
    return s.replace(s.find("%s"), 2, unit);
}

// A twin whose start fails says why once, keeps nothing and takes nothing:
// its products run on the CPU's tasks and no weight or pinned buffer
// reaches the device. The process lives on.
TEST(V2CudaTwins, AFailedStartReportsOnceAndLeavesTheTwinUnusable) {
    for (const failed_start & f : k_failed_starts) {
        for (int unshuffled : { 1, 0 }) {
            SCOPED_TRACE(std::string(f.function) + " " + std::to_string(f.nth) +
                         (unshuffled ? " unshuffled" : " shuffled"));
            const char * unit = unshuffled ? "otherarch/ggml_v2-cuda" : "otherarch/ggml_v2-cuda-legacy";
            LANTERN_IN_FRESH_PROCESS({
                one_fake_device();
                ggml_cuda_fake::fail_call(f.function, f.nth, f.status);
                SetQuantsUnshuffled(unshuffled);
                testing::internal::CaptureStderr();
                v2_ensure_initialized();
                v2_ensure_initialized();
                LANTERN_FRESH_CHECK(matches(testing::internal::GetCapturedStderr(), with_unit(f.message, unit)));
                // nothing of the twin is left: what was made is destroyed
                const std::string failed = f.function;
                LANTERN_FRESH_CHECK(calls("cudaStreamDestroy") ==
                                    calls("cudaStreamCreateWithFlags") - (failed == "cudaStreamCreateWithFlags"));
                LANTERN_FRESH_CHECK(calls("cudaEventDestroy") ==
                                    calls("cudaEventCreateWithFlags") - (failed == "cudaEventCreateWithFlags"));
                LANTERN_FRESH_CHECK(calls("cublasDestroy") == (failed == "cublasSetMathMode"));

                big_product p(GGML_V2_TYPE_Q4_0);
                LANTERN_FRESH_CHECK(!ggml_v2_cuda_can_mul_mat(p.w, p.x, p.y));
                ggml_v2_cgraph gf = ggml_v2_build_forward(p.y);
                gf.n_threads = 3;
                ggml_cuda_fake::clear_call_log();
                ggml_v2_graph_compute(p.ctx, &gf);
                LANTERN_FRESH_CHECK(p.y->n_tasks == 3);
                ggml_v2_cuda_transform_tensor(p.w);
                LANTERN_FRESH_CHECK(p.w->backend == GGML_V2_BACKEND_CPU);
                LANTERN_FRESH_CHECK(ggml_v2_cuda_host_malloc(1 << 20) == nullptr);
                LANTERN_FRESH_CHECK(ggml_cuda_fake::call_log().empty());
            });
        }
    }
}

TEST(V2CudaTwins, MachineWithoutDevicesDeclinesEverything) {
    LANTERN_IN_FRESH_PROCESS({
        ggml_cuda_fake::reset({});
        testing::internal::CaptureStderr();
        SetQuantsUnshuffled(1);
        v2_ensure_initialized();
        SetQuantsUnshuffled(0);
        v2_ensure_initialized();
        const std::string err = testing::internal::GetCapturedStderr();
        LANTERN_FRESH_CHECK(matches(err, "CUDA error [0-9]+ at otherarch/ggml_v2-cuda:[0-9]+: [^\n]+\n"
                                         "CUDA error [0-9]+ at otherarch/ggml_v2-cuda-legacy:[0-9]+: [^\n]+\n"));
        for (int unshuffled : { 1, 0 }) {
            SetQuantsUnshuffled(unshuffled);
            big_product p(GGML_V2_TYPE_F32);
            LANTERN_FRESH_CHECK(!ggml_v2_cuda_can_mul_mat(p.w, p.x, p.y));
        }
        LANTERN_FRESH_CHECK(ggml_v2_cuda_host_malloc(64) == nullptr);
    });
}

// After a good start, a device failure inside a product cannot be handed
// back: it is reported with the twin's unit and stops at the assertion's
// abort; so does a product the twin does not take.
TEST(V2CudaTwins, AFailureInsideAProductIsReportedAndStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct stop {
        int unshuffled;
        const char * function;
        int status;
        const char * report;
    };
    const stop cases[] = {
        { 1, "cublasSgemm", 13, "cuBLAS error 13 at otherarch/ggml_v2-cuda:[0-9]+" },
        { 0, "cublasSgemm", 13, "cuBLAS error 13 at otherarch/ggml_v2-cuda-legacy:[0-9]+" },
        { 1, "cudaMalloc", 2, "CUDA error 2 at otherarch/ggml_v2-cuda:[0-9]+: " },
        { 0, "cudaMemcpyAsync", 1, "CUDA error 1 at otherarch/ggml_v2-cuda-legacy:[0-9]+: " },
        { 1, "cudaLaunchKernel", 2, "CUDA error 2 at otherarch/ggml_v2-cuda:[0-9]+: " },
    };
    for (const stop & c : cases) {
        SCOPED_TRACE(std::string(c.function) + (c.unshuffled ? " unshuffled" : " shuffled"));
        EXPECT_ASSERT_DEATH(
            {
                one_fake_device();
                SetQuantsUnshuffled(c.unshuffled);
                v2_ensure_initialized();
                big_product p(GGML_V2_TYPE_Q8_0);
                ggml_cuda_fake::fail_call(c.function, 1, c.status);
                std::vector<char> work(ggml_v2_cuda_mul_mat_get_wsize(p.w, p.x, p.y));
                (c.unshuffled ? ggml_v2_cuda_mul_mat : ggml_v2_cuda_mul_mat_legacy)(p.w, p.x, p.y, work.data(),
                                                                                    work.size());
            },
            c.report);
    }
    EXPECT_ASSERT_DEATH(
        {
            one_fake_device();
            SetQuantsUnshuffled(1);
            v2_ensure_initialized();
            big_product p(GGML_V2_TYPE_Q8_0, 64, 64, 8);
            ggml_v2_cuda_mul_mat(p.w, p.x, p.y, nullptr, 0);
        },
        "GGML_V2_ASSERT: otherarch/ggml_v2-cuda:[0-9]+: ggml_v2_cuda_can_mul_mat\\(src0, src1, dst\\)");
}

struct decision {
    ggml_v2_type type;
    int unshuffled;
    int K, M, N;
    bool placed; // src0's backend says GPU
    bool takes;
};

// The rule over types, sizes and places, with both twins started; the work
// size is 2 nelements(src1) whenever halving src1 moves fewer bytes, which
// it does for every weight type.
TEST(V2CudaTwins, TheDecisionTableAndTheWorkSize) {
    const decision cases[] = {
        { GGML_V2_TYPE_F32, 1, 32, 32, 32, false, true },   { GGML_V2_TYPE_F16, 1, 64, 32, 32, false, true },
        { GGML_V2_TYPE_Q4_0, 1, 64, 64, 31, false, false }, { GGML_V2_TYPE_Q4_0, 1, 64, 31, 64, false, false },
        { GGML_V2_TYPE_F32, 1, 31, 64, 64, false, false },  { GGML_V2_TYPE_Q4_0, 1, 64, 8, 1, true, true },
        { GGML_V2_TYPE_Q5_1, 1, 32, 1, 1, true, true },     { GGML_V2_TYPE_Q4_2, 1, 64, 64, 64, false, false },
        { GGML_V2_TYPE_Q4_3, 0, 64, 64, 64, false, true },  { GGML_V2_TYPE_Q4_2, 0, 64, 64, 64, false, true },
        { GGML_V2_TYPE_Q8_1, 1, 64, 64, 64, false, false }, { GGML_V2_TYPE_Q8_1, 0, 64, 64, 64, false, false },
        { GGML_V2_TYPE_I32, 1, 64, 64, 64, false, false },  { GGML_V2_TYPE_Q8_0, 0, 64, 64, 64, false, true },
    };
    LANTERN_IN_FRESH_PROCESS({
        one_fake_device();
        ggml_v2_init_cublas();
        ggml_v2_init_cublas_legacy();
        for (const decision & d : cases) {
            SetQuantsUnshuffled(d.unshuffled);
            v2_context ctx(1 << 20, true);
            ggml_v2_tensor * w = ggml_v2_new_tensor_2d(ctx, d.type, d.K, d.M);
            ggml_v2_tensor * x = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, d.K, d.N);
            ggml_v2_tensor * y = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, d.M, d.N);
            if (d.placed) {
                w->backend = GGML_V2_BACKEND_GPU;
            }
            if (ggml_v2_cuda_can_mul_mat(w, x, y) != d.takes) {
                fprintf(stderr, "%s %dx%dx%d: expected %d\n", ggml_v2_type_name(d.type), d.K, d.M, d.N, d.takes);
                _exit(1);
            }
            LANTERN_FRESH_CHECK(ggml_v2_cuda_mul_mat_use_f16(w, x, y));
            LANTERN_FRESH_CHECK(ggml_v2_cuda_mul_mat_get_wsize(w, x, y) == 2u * d.K * d.N);
        }
        // src1 or dst in another type, a dst whose rows are apart
        v2_context ctx(1 << 20, true);
        ggml_v2_tensor * w = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 64, 64);
        ggml_v2_tensor * x = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 64, 64);
        ggml_v2_tensor * y = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 64, 64);
        ggml_v2_tensor * x16 = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F16, 64, 64);
        ggml_v2_tensor * y16 = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F16, 64, 64);
        ggml_v2_tensor * wide = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 80, 64);
        ggml_v2_tensor * y_apart = ggml_v2_view_2d(ctx, wide, 64, 64, wide->nb[1], 0);
        LANTERN_FRESH_CHECK(ggml_v2_cuda_can_mul_mat(w, x, y));
        LANTERN_FRESH_CHECK(!ggml_v2_cuda_can_mul_mat(w, x16, y));
        LANTERN_FRESH_CHECK(!ggml_v2_cuda_can_mul_mat(w, x, y16));
        LANTERN_FRESH_CHECK(!ggml_v2_cuda_can_mul_mat(w, x, y_apart));
        // an empty src1 travels as it is
        ggml_v2_tensor * none = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 64, 0);
        LANTERN_FRESH_CHECK(!ggml_v2_cuda_mul_mat_use_f16(w, none, y));
        LANTERN_FRESH_CHECK(ggml_v2_cuda_mul_mat_get_wsize(w, none, y) == 0);
    });
}

// First fit in slot order, the cached size reported; a release into a full
// pool frees the buffer with the warning naming the pool's limit.
TEST(V2CudaTwins, ThePoolsAreFirstFitAndWarnWhenFull) {
    struct pool_case {
        const ggml_v2_cuda::twin & (*tw)();
        int slots;
        const char * limit;
    };
    const pool_case pools[] = { { ggml_v2_cuda::twin_unshuffled, 256, "MAX_CUDA_BUFFERS" },
                                { ggml_v2_cuda::twin_shuffled, 16, "MAX_CUDA_BUFFERS_V2" } };
    for (const pool_case & pc : pools) {
        SCOPED_TRACE(pc.limit);
        LANTERN_IN_FRESH_PROCESS({
            using namespace ggml_v2_cuda;
            one_fake_device();
            const twin & tw = pc.tw();
            size_t actual = 0;
            void * a = ggml_v2_cuda_pool_malloc(tw, 100, &actual);
            LANTERN_FRESH_CHECK(actual == 100);
            void * b = ggml_v2_cuda_pool_malloc(tw, 200, &actual);
            void * c = ggml_v2_cuda_pool_malloc(tw, 300, &actual);
            LANTERN_FRESH_CHECK(calls("cudaMalloc") == 3);
            ggml_v2_cuda_pool_free(tw, a, 100);
            ggml_v2_cuda_pool_free(tw, b, 200);
            ggml_v2_cuda_pool_free(tw, c, 300);
            // the first large enough, not the best fit
            LANTERN_FRESH_CHECK(ggml_v2_cuda_pool_malloc(tw, 150, &actual) == b && actual == 200);
            LANTERN_FRESH_CHECK(ggml_v2_cuda_pool_malloc(tw, 10, &actual) == a && actual == 100);
            LANTERN_FRESH_CHECK(ggml_v2_cuda_pool_malloc(tw, 300, &actual) == c && actual == 300);
            void * d = ggml_v2_cuda_pool_malloc(tw, 400, &actual);
            LANTERN_FRESH_CHECK(calls("cudaMalloc") == 4 && d != nullptr && actual == 400);
            ggml_v2_cuda_pool_free(tw, d, 400);

            // fill the pool, then one more
            std::vector<void *> held;
            for (int i = 1; i < pc.slots; ++i) {
                held.push_back(ggml_v2_cuda_pool_malloc(tw, 1000 + i, &actual));
            }
            for (void * p : held) {
                ggml_v2_cuda_pool_free(tw, p, 1000);
            }
            LANTERN_FRESH_CHECK(calls("cudaFree") == 0);
            void * extra = nullptr;
            LANTERN_FRESH_CHECK(cudaMalloc(&extra, 64) == cudaSuccess);
            testing::internal::CaptureStderr();
            ggml_v2_cuda_pool_free(tw, extra, 64);
            LANTERN_FRESH_CHECK(testing::internal::GetCapturedStderr() ==
                                std::string("WARNING: cuda buffer pool full, increase ") + pc.limit + "\n");
            LANTERN_FRESH_CHECK(calls("cudaFree") == 1);
            // a, b and c are still taken; d and the rest fill the pool
            LANTERN_FRESH_CHECK(ggml_cuda_fake::live_allocations(0) == pc.slots + 3);
        });
    }
}

// One copy for packed rows, one pitched copy for rows apart, one pitched
// copy per row for elements apart; the device receives the packed matrix.
TEST(V2CudaTwins, TheUploadFollowsTheStridesInItsThreeForms) {
    LANTERN_IN_FRESH_PROCESS({
        one_fake_device();
        v2_context ctx(1 << 20);
        const int ne0 = 6, ne1 = 5;
        ggml_v2_tensor * full = ggml_v2_new_tensor_3d(ctx, GGML_V2_TYPE_F32, 9, ne1, 2);
        for (int i = 0; i < 9 * ne1 * 2; ++i) {
            ((float *) full->data)[i] = (float) i;
        }
        ggml_v2_tensor * dense = ggml_v2_new_tensor_3d(ctx, GGML_V2_TYPE_F32, ne0, ne1, 2);
        for (int i = 0; i < ne0 * ne1 * 2; ++i) {
            ((float *) dense->data)[i] = (float) i;
        }
        // rows of 6 out of 9, and the transposed matrix (elements 9 floats apart)
        ggml_v2_tensor * apart = ggml_v2_view_3d(ctx, full, ne0, ne1, 2, full->nb[1], full->nb[2], 0);
        ggml_v2_tensor * trans = ggml_v2_transpose(ctx, ggml_v2_view_2d(ctx, full, ne0, ne1, full->nb[1], 0));
        struct form {
            ggml_v2_tensor * t;
            const char * copy;
            int copies;
        };
        const form forms[] = { { dense, "cudaMemcpyAsync", 1 }, { apart, "cudaMemcpy2DAsync", 1 },
                               { trans, "cudaMemcpy2DAsync", ne0 } };
        cudaStream_t stream = nullptr;
        LANTERN_FRESH_CHECK(cudaStreamCreateWithFlags(&stream, cudaStreamNonBlocking) == cudaSuccess);
        for (const form & f : forms) {
            const int64_t n0 = f.t->ne[0], n1 = f.t->ne[1];
            float * dev = nullptr;
            LANTERN_FRESH_CHECK(cudaMalloc(&dev, sizeof(float) * n0 * n1) == cudaSuccess);
            ggml_cuda_fake::clear_call_log();
            const int64_t i2 = f.t->ne[2] > 1 ? 1 : 0;
            LANTERN_FRESH_CHECK(ggml_v2_cuda::ggml_v2_cuda_h2d_tensor_2d(dev, f.t, 0, i2, stream) == cudaSuccess);
            LANTERN_FRESH_CHECK(calls(f.copy) == f.copies);
            LANTERN_FRESH_CHECK((int) ggml_cuda_fake::call_log().size() == f.copies);
            std::vector<float> got((size_t) (n0 * n1));
            LANTERN_FRESH_CHECK(cudaStreamSynchronize(stream) == cudaSuccess);
            LANTERN_FRESH_CHECK(cudaMemcpy(got.data(), dev, sizeof(float) * got.size(), cudaMemcpyDeviceToHost) ==
                                cudaSuccess);
            for (int64_t i1 = 0; i1 < n1; ++i1) {
                for (int64_t i0 = 0; i0 < n0; ++i0) {
                    const float want = *(const float *) ((const char *) f.t->data + i0 * f.t->nb[0] +
                                                         i1 * f.t->nb[1] + i2 * f.t->nb[2]);
                    LANTERN_FRESH_CHECK(got[(size_t) (i1 * n0 + i0)] == want);
                }
            }
            cudaFree(dev);
        }
        cudaStreamDestroy(stream);
    });
}

// A placed weight holds its bytes on the device; a weight the device
// cannot take stays on the host with the failed call's message.
TEST(V2CudaTwins, PlacementMovesEverySliceOrLeavesTheWeightOnTheHost) {
    LANTERN_IN_FRESH_PROCESS({
        one_fake_device();
        SetQuantsUnshuffled(1);
        v2_ensure_initialized();
        v2_context ctx(1 << 20);
        ggml_v2_tensor * w = ggml_v2_new_tensor_3d(ctx, GGML_V2_TYPE_Q8_0, 64, 3, 2);
        for (size_t i = 0; i < ggml_v2_nbytes(w); ++i) {
            ((uint8_t *) w->data)[i] = (uint8_t) (i * 7);
        }
        void * host = w->data;
        ggml_cuda_fake::clear_call_log();
        ggml_v2_cuda_transform_tensor(w);
        LANTERN_FRESH_CHECK(w->backend == GGML_V2_BACKEND_GPU && w->data != host);
        LANTERN_FRESH_CHECK(calls("cudaMemcpyAsync") == 2);
        LANTERN_FRESH_CHECK(calls("cudaDeviceSynchronize") == 1);
        std::vector<uint8_t> back(ggml_v2_nbytes(w));
        LANTERN_FRESH_CHECK(cudaMemcpy(back.data(), w->data, back.size(), cudaMemcpyDeviceToHost) == cudaSuccess);
        LANTERN_FRESH_CHECK(memcmp(back.data(), host, back.size()) == 0);
        // placed once only
        void * dev = w->data;
        ggml_v2_cuda_transform_tensor(w);
        LANTERN_FRESH_CHECK(w->data == dev);

        for (const char * failing : { "cudaMalloc", "cudaMemcpyAsync" }) {
            ggml_v2_tensor * v = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F16, 64, 4);
            void * kept = v->data;
            ggml_cuda_fake::fail_call(failing, 1, 2);
            testing::internal::CaptureStderr();
            ggml_v2_cuda_transform_tensor(v);
            LANTERN_FRESH_CHECK(matches(testing::internal::GetCapturedStderr(),
                                        "CUDA error 2 at otherarch/ggml_v2-cuda:[0-9]+: [^\n]+\n"));
            LANTERN_FRESH_CHECK(v->backend == GGML_V2_BACKEND_CPU && v->data == kept);
        }
    });
}

// The release of a placed weight, through the library's seam and in either
// layout: its own device allocation goes back to the runtime (the pool does
// not keep it) and it is a host tensor again without data; a tensor the twin
// did not place is left as it is.
TEST(V2CudaTwins, ReleaseFreesAPlacedWeightOnly) {
    LANTERN_IN_FRESH_PROCESS({
        one_fake_device();
        SetQuantsUnshuffled(1);
        v2_ensure_initialized();
        v2_context ctx(1 << 20);
        ggml_v2_tensor * w = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_Q4_0, 64, 8);
        ggml_v2_tensor * h = ggml_v2_new_tensor_2d(ctx, GGML_V2_TYPE_F32, 64, 8);
        void * host = h->data;
        ggml_v2::offload_transform_tensor(w);
        LANTERN_FRESH_CHECK(w->backend == GGML_V2_BACKEND_GPU);
        LANTERN_FRESH_CHECK(ggml_cuda_fake::live_allocations(0) == 1);
        SetQuantsUnshuffled(0);
        ggml_v2::offload_free_data(w);
        ggml_v2::offload_free_data(h);
        LANTERN_FRESH_CHECK(w->backend == GGML_V2_BACKEND_CPU && w->data == nullptr);
        LANTERN_FRESH_CHECK(h->backend == GGML_V2_BACKEND_CPU && h->data == host);
        LANTERN_FRESH_CHECK(ggml_cuda_fake::live_allocations(0) == 0);
        LANTERN_FRESH_CHECK(ggml_cuda_fake::memory_used(0) == 0);
        // released once only
        ggml_cuda_fake::clear_call_log();
        ggml_v2::offload_free_data(w);
        LANTERN_FRESH_CHECK(calls("cudaFree") == 0);
    });
}

TEST(V2CudaTwins, PinnedHostMemory) {
    LANTERN_IN_FRESH_PROCESS({
        one_fake_device();
        // nothing started: nothing to pin for
        LANTERN_FRESH_CHECK(ggml_v2_cuda_host_malloc(4096) == nullptr);
        LANTERN_FRESH_CHECK(calls("cudaMallocHost") == 0);
        SetQuantsUnshuffled(0);
        v2_ensure_initialized();
        void * p = ggml_v2_cuda_host_malloc(4096);
        LANTERN_FRESH_CHECK(p != nullptr && calls("cudaMallocHost") == 1);
        memset(p, 1, 4096);
        ggml_v2_cuda_host_free(p);
        LANTERN_FRESH_CHECK(calls("cudaFreeHost") == 1);

        setenv("GGML_V2_CUDA_NO_PINNED", "", 1);
        LANTERN_FRESH_CHECK(ggml_v2_cuda_host_malloc(4096) == nullptr);
        LANTERN_FRESH_CHECK(calls("cudaMallocHost") == 1);
        unsetenv("GGML_V2_CUDA_NO_PINNED");

        ggml_cuda_fake::fail_call("cudaMallocHost", 1, 2);
        testing::internal::CaptureStderr();
        LANTERN_FRESH_CHECK(ggml_v2_cuda_host_malloc(3 << 20) == nullptr);
        LANTERN_FRESH_CHECK(matches(testing::internal::GetCapturedStderr(),
                                    "WARNING: failed to allocate 3.00 MB of pinned memory: [^\n]+\n"));
    });
}

// The whole 16-value blocks of k values, 16 values per CUDA block, equal
// the v2 CPU's shuffled q4_3 rows; what follows the last whole block is left.
TEST(V2CudaTwins, TheQ4_3ConverterTakesWholeBlocksOnly) {
    LANTERN_IN_FRESH_PROCESS({
        one_fake_device();
        SetQuantsUnshuffled(0);
        v2_ensure_initialized();
        const int blocks = 5, k = blocks * 16 + 9;
        const std::vector<float> values = random_values(16 * (blocks + 1), 91);
        std::vector<uint8_t> q(12 * (blocks + 1));
        const ggml_v2_quantize_fns_t fns = ggml_v2::active_quantize_fns(GGML_V2_TYPE_Q4_3);
        fns.quantize_row(values.data(), q.data(), (int) values.size());
        std::vector<float> want(values.size());
        fns.dequantize_row(q.data(), want.data(), (int) values.size());

        void * dq = nullptr;
        float * dy = nullptr;
        LANTERN_FRESH_CHECK(cudaMalloc(&dq, q.size()) == cudaSuccess);
        LANTERN_FRESH_CHECK(cudaMalloc(&dy, sizeof(float) * values.size()) == cudaSuccess);
        LANTERN_FRESH_CHECK(cudaMemcpy(dq, q.data(), q.size(), cudaMemcpyHostToDevice) == cudaSuccess);
        LANTERN_FRESH_CHECK(cudaMemset(dy, 0xff, sizeof(float) * values.size()) == cudaSuccess);
        ggml_cuda_fake::clear_call_log();
        dequantize_row_q4_3_cuda(dq, dy, k, nullptr);
        LANTERN_FRESH_CHECK(cudaGetLastError() == cudaSuccess);
        const auto log = ggml_cuda_fake::call_log();
        LANTERN_FRESH_CHECK(log.size() >= 1 && log[0].function == "cudaLaunchKernel" &&
                            log[0].arg.find("dequantize_block_q4_3") != std::string::npos);
        std::vector<float> got(values.size());
        LANTERN_FRESH_CHECK(cudaMemcpy(got.data(), dy, sizeof(float) * got.size(), cudaMemcpyDeviceToHost) ==
                            cudaSuccess);
        for (int i = 0; i < 16 * blocks; ++i) {
            LANTERN_FRESH_CHECK(std::abs(got[i] - want[i]) <= 1e-6f + 1e-6f * std::abs(want[i]));
        }
        for (size_t i = 16 * blocks; i < got.size(); ++i) {
            uint32_t bits;
            memcpy(&bits, &got[i], 4);
            LANTERN_FRESH_CHECK(bits == 0xffffffffu);
        }
        cudaFree(dq);
        cudaFree(dy);
    });
}

} // namespace
