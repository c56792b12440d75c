// The fake cuBLAS against a plain double-precision product written from the
// definition: op(A) op(B) with column-major operands, leading dimensions
// larger than the rows, transposes, F16 and F32 types and compute modes,
// strided and pointer-array batches; and the checks cuBLAS makes before it
// queues anything.

#include "cuda-fake-control.h"
#include "cuda-fake-cublas.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace {

// Runs matrix products through the fake cuBLAS and compares what lands in device memory with sums
// computed on the host in double precision. The fixture gives a test a runtime reset to one device
// and a new handle; operands go up through device_copy, which records them so that TearDown can
// free them. A test queues a product, then synchronizes or copies back, and compares element by
// element using the same leading dimensions and strides it passed to the call. Two further tests
// look at when an error surfaces: bad arguments are refused by the call itself, while a bad
// address is found only when the queued work runs.
class FakeCublas : public testing::Test {
  protected:
    void SetUp() override {
        ggml_cuda_fake::reset({ ggml_cuda_fake::device_config{} });
        ASSERT_EQ(cublasCreate(&handle), CUBLAS_STATUS_SUCCESS);
    }
    void TearDown() override {
        cublasDestroy(handle);
        for (void * p : owned) {
            cudaFree(p);
        }
        // An overrun is detected when its block is freed, so the count is read after the loop
        // above and before the reset. A product that wrote past one of its operands fails the test
        // here even if its values were right.
        EXPECT_EQ(ggml_cuda_fake::canary_faults(), 0);
        ggml_cuda_fake::reset({});
    }
    // Uploads host bytes and hands the block to the fixture, so callers must not free the result.
    // The checks are EXPECT rather than ASSERT because ASSERT can only be used in functions that
    // return void.
    void * device_copy(const void * host, size_t bytes) {
        void * d = nullptr;
        EXPECT_EQ(cudaMalloc(&d, bytes), cudaSuccess);
        EXPECT_EQ(cudaMemcpy(d, host, bytes, cudaMemcpyHostToDevice), cudaSuccess);
        owned.push_back(d);
        return d;
    }
    cublasHandle_t handle = nullptr;
    std::vector<void *> owned;
};

// A column-major matrix of `ld` x `cols` storage elements, with values only
// in its first `rows` rows.
std::vector<float> random_matrix(int ld, int rows, int cols, unsigned seed) {
    // The generator is seeded on each call, so the same seed and sizes give the same matrix for
    // every row of the type table. With ld 7 and rows 5, elements 5 and 6 of each column stay NaN;
    // a product that reads one of them yields NaN, which fails the comparison.
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> m((size_t) ld * cols, NAN); // padding that must never be read
    for (int c = 0; c < cols; ++c) {
        for (int r = 0; r < rows; ++r) {
            m[(size_t) c * ld + r] = dist(rng);
        }
    }
    return m;
}

// element (i, j) of op(X) where X is column-major with leading dimension ld
double op_at(const std::vector<float> & x, int ld, bool trans, int i, int j) {
    // Transposing swaps the roles of the indices over the same storage. With ld 5, element (1, 2)
    // of the transpose is x[1 * 5 + 2] = x[7], which is row 2 of stored column 1. The result is
    // widened to double, so the reference multiplies in double as well.
    return trans ? x[(size_t) i * ld + j] : x[(size_t) j * ld + i];
}

// One product: op(A) is m x k, op(B) is k x n and C is m x n. ta and tb say whether A and B are
// stored transposed.
struct shape {
    bool ta, tb;
    int m, n, k;
    int pad; // extra rows of every leading dimension
};

// The shapes cover the four transpose combinations, with and without padding. The 1x1 result with
// k = 64 is a single dot product, and the last shape has odd sizes with leading dimensions 38, 36
// and 38.
const shape k_shapes[] = {
    { false, false, 5, 7, 3, 0 }, { true, false, 5, 7, 3, 2 }, { false, true, 4, 6, 9, 1 },
    { true, true, 8, 3, 5, 3 },   { true, false, 1, 1, 64, 0 }, { false, false, 33, 17, 31, 5 },
};

// A and B share one element type; C has its own. The tolerance is scaled by 1 + |want| at the
// comparison, so with 1e-5 and an expected 3 the result may be off by 4e-5.
struct types {
    cudaDataType_t ab, c;
    cublasComputeType_t compute;
    double tol;
};

TEST_F(FakeCublas, ProductsMatchAPlainReference) {
    // 16F compute: the fake accumulates in float and rounds once to half,
    // an approximation of a device's half accumulation; the tolerance is
    // that of half results.
    const types kinds[] = {
        { CUDA_R_32F, CUDA_R_32F, CUBLAS_COMPUTE_32F, 1e-5 },
        { CUDA_R_16F, CUDA_R_32F, CUBLAS_COMPUTE_32F, 1e-5 },
        { CUDA_R_16F, CUDA_R_16F, CUBLAS_COMPUTE_32F, 4e-3 },
        { CUDA_R_16F, CUDA_R_16F, CUBLAS_COMPUTE_16F, 4e-3 },
        { CUDA_R_32F, CUDA_R_32F, CUBLAS_COMPUTE_32F_FAST_16F, 4e-3 },
    };
    for (const types & t : kinds) {
        for (const shape & s : k_shapes) {
            // The stored sizes are those of the matrix before op is applied. For the second shape,
            // A transposed with m 5, n 7, k 3 and pad 2, A is stored as 3 x 5 with lda 5, B as 3 x
            // 7 with ldb 5, and C has ldc 7.
            const int a_rows = s.ta ? s.k : s.m, a_cols = s.ta ? s.m : s.k;
            const int b_rows = s.tb ? s.n : s.k, b_cols = s.tb ? s.k : s.n;
            const int lda = a_rows + s.pad, ldb = b_rows + s.pad, ldc = s.m + s.pad;
            std::vector<float> A = random_matrix(lda, a_rows, a_cols, 1);
            std::vector<float> B = random_matrix(ldb, b_rows, b_cols, 2);
            std::vector<float> C = random_matrix(ldc, s.m, s.n, 3);
            // Half operands: the reference takes the rounded values.
            std::vector<__half> Ah(A.size()), Bh(B.size()), Ch(C.size());
            for (size_t i = 0; i < A.size(); ++i) {
                Ah[i] = __half(A[i]);
                // The rounded values go back into A before the upload. For the 32F_FAST_16F row
                // the device therefore receives floats that a half can hold exactly, and rounding
                // them again during the product changes nothing.
                if (t.ab == CUDA_R_16F || t.compute == CUBLAS_COMPUTE_32F_FAST_16F) {
                    A[i] = (float) Ah[i];
                }
            }
            for (size_t i = 0; i < B.size(); ++i) {
                Bh[i] = __half(B[i]);
                if (t.ab == CUDA_R_16F || t.compute == CUBLAS_COMPUTE_32F_FAST_16F) {
                    B[i] = (float) Bh[i];
                }
            }
            for (size_t i = 0; i < C.size(); ++i) {
                Ch[i] = __half(C[i]);
                // C follows its own type: with half operands and a float result, the old C enters
                // the reference unrounded.
                if (t.c == CUDA_R_16F) {
                    C[i] = (float) Ch[i];
                }
            }
            const bool half_ab = t.ab == CUDA_R_16F, half_c = t.c == CUDA_R_16F;
            void * dA = half_ab ? device_copy(Ah.data(), Ah.size() * 2) : device_copy(A.data(), A.size() * 4);
            void * dB = half_ab ? device_copy(Bh.data(), Bh.size() * 2) : device_copy(B.data(), B.size() * 4);
            void * dC = half_c ? device_copy(Ch.data(), Ch.size() * 2) : device_copy(C.data(), C.size() * 4);
            // Both factors are exact in half precision, so the half and float versions scale by
            // the same amount. Since beta is not zero, the old contents of C count in the result
            // and must be read before they are overwritten.
            const float alpha = 0.75f, beta = 0.5f;
            const __half alpha_h(alpha), beta_h(beta);
            const bool h16 = t.compute == CUBLAS_COMPUTE_16F;
            const cublasOperation_t ta = s.ta ? CUBLAS_OP_T : CUBLAS_OP_N, tb = s.tb ? CUBLAS_OP_T : CUBLAS_OP_N;
            // The all-float row goes through the typed entry point, the other rows through
            // cublasGemmEx. There alpha and beta are passed as untyped pointers and must have the
            // compute type: half for 16F, float for the rest.
            if (t.ab == CUDA_R_32F && t.compute == CUBLAS_COMPUTE_32F) {
                ASSERT_EQ(cublasSgemm(handle, ta, tb, s.m, s.n, s.k, &alpha, (const float *) dA, lda,
                                      (const float *) dB, ldb, &beta, (float *) dC, ldc),
                          CUBLAS_STATUS_SUCCESS);
            } else {
                ASSERT_EQ(cublasGemmEx(handle, ta, tb, s.m, s.n, s.k, h16 ? (const void *) &alpha_h : &alpha, dA,
                                       t.ab, lda, dB, t.ab, ldb, h16 ? (const void *) &beta_h : &beta, dC, t.c, ldc,
                                       t.compute, CUBLAS_GEMM_DEFAULT_TENSOR_OP),
                          CUBLAS_STATUS_SUCCESS);
            }
            std::vector<float> got(C.size());
            std::vector<__half> got_h(C.size());
            // The product is only queued when the call returns, so an error raised while it runs
            // is reported here, before the results are looked at.
            ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
            if (half_c) {
                ASSERT_EQ(cudaMemcpy(got_h.data(), dC, got_h.size() * 2, cudaMemcpyDeviceToHost), cudaSuccess);
                for (size_t i = 0; i < got.size(); ++i) {
                    got[i] = (float) got_h[i];
                }
            } else {
                ASSERT_EQ(cudaMemcpy(got.data(), dC, got.size() * 4, cudaMemcpyDeviceToHost), cudaSuccess);
            }
            for (int j = 0; j < s.n; ++j) {
                for (int i = 0; i < s.m; ++i) {
                    double sum = 0.0;
                    for (int l = 0; l < s.k; ++l) {
                        sum += op_at(A, lda, s.ta, i, l) * op_at(B, ldb, s.tb, l, j);
                    }
                    // C on the host still holds the values from before the product, since only the
                    // device copy was overwritten. That is what the beta term needs.
                    const double want = alpha * sum + beta * C[(size_t) j * ldc + i];
                    ASSERT_NEAR(got[(size_t) j * ldc + i], want, t.tol * (1.0 + std::fabs(want)))
                        << "compute " << t.compute << ", " << s.m << "x" << s.n << "x" << s.k << " ta " << s.ta
                        << " tb " << s.tb << " at (" << i << "," << j << ")";
                }
                // Rows between m and ldc are not C's: untouched.
                for (int i = s.m; i < ldc; ++i) {
                    // random_matrix left NaN in these rows, so a number in a float C means that
                    // the product wrote past row m. With a pad of 0 the loop has nothing to visit.
                    ASSERT_TRUE(std::isnan(got[(size_t) j * ldc + i]) || half_c);
                }
            }
        }
    }
}

TEST_F(FakeCublas, StridedAndPointerArrayBatches) {
    const int m = 6, n = 5, k = 4, batches = 3;
    const int lda = k + 1, ldb = k, ldc = m; // A transposed: k x m stored
    // The strides leave gaps between some batches: sa is 5 * 6 + 3 = 33 and sc is 6 * 5 + 1 = 31,
    // while sb is exactly 4 * 5 = 20. A stride derived from the matrix sizes would land on wrong
    // elements in A and C.
    const long long sa = (long long) lda * m + 3, sb = (long long) ldb * n, sc = (long long) ldc * n + 1;
    std::vector<float> A((size_t) (sa * batches)), B((size_t) (sb * batches)), C((size_t) (sc * batches), 0.0f);
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    for (float & v : A) {
        v = dist(rng);
    }
    for (float & v : B) {
        v = dist(rng);
    }
    float * dA = (float *) device_copy(A.data(), A.size() * 4);
    float * dB = (float *) device_copy(B.data(), B.size() * 4);
    float * dC = (float *) device_copy(C.data(), C.size() * 4);
    float * dC2 = (float *) device_copy(C.data(), C.size() * 4);
    const float alpha = 1.0f, beta = 0.0f;
    ASSERT_EQ(cublasGemmStridedBatchedEx(handle, CUBLAS_OP_T, CUBLAS_OP_N, m, n, k, &alpha, dA, CUDA_R_32F, lda, sa, dB,
                                         CUDA_R_32F, ldb, sb, &beta, dC, CUDA_R_32F, ldc, sc, batches,
                                         CUBLAS_COMPUTE_32F, CUBLAS_GEMM_DEFAULT),
              CUBLAS_STATUS_SUCCESS);
    // The same products through pointer arrays in device memory, in reverse
    // batch order.
    std::vector<const void *> pa, pb;
    std::vector<void *> pc;
    // The first array entries point at batch 2, so pa[0] is dA + 66. The three arrays are filled
    // in the same order, which keeps the operands of a batch together and puts each result at the
    // same offset in dC2 as the strided call uses in dC.
    for (int b = batches - 1; b >= 0; --b) {
        pa.push_back(dA + b * sa);
        pb.push_back(dB + b * sb);
        pc.push_back(dC2 + b * sc);
    }
    // The arrays of addresses are uploaded too, because the batched call reads the pointers
    // themselves from device memory.
    auto * dpa = (const void * const *) device_copy(pa.data(), pa.size() * sizeof(void *));
    auto * dpb = (const void * const *) device_copy(pb.data(), pb.size() * sizeof(void *));
    auto * dpc = (void * const *) device_copy(pc.data(), pc.size() * sizeof(void *));
    ASSERT_EQ(cublasGemmBatchedEx(handle, CUBLAS_OP_T, CUBLAS_OP_N, m, n, k, &alpha, dpa, CUDA_R_32F, lda, dpb,
                                  CUDA_R_32F, ldb, &beta, dpc, CUDA_R_32F, ldc, batches, CUBLAS_COMPUTE_32F,
                                  CUBLAS_GEMM_DEFAULT),
              CUBLAS_STATUS_SUCCESS);
    std::vector<float> got(C.size()), got2(C.size());
    // No stream was set on the handle, so the products went to the default stream, and cudaMemcpy
    // is ordered after the work there.
    ASSERT_EQ(cudaMemcpy(got.data(), dC, got.size() * 4, cudaMemcpyDeviceToHost), cudaSuccess);
    ASSERT_EQ(cudaMemcpy(got2.data(), dC2, got2.size() * 4, cudaMemcpyDeviceToHost), cudaSuccess);
    for (int b = 0; b < batches; ++b) {
        for (int j = 0; j < n; ++j) {
            for (int i = 0; i < m; ++i) {
                double sum = 0.0;
                for (int l = 0; l < k; ++l) {
                    // Both operands are walked down a stored column: A is transposed, so row i of
                    // op(A) is column i in storage.
                    sum += (double) A[(size_t) (b * sa + i * lda + l)] * B[(size_t) (b * sb + j * ldb + l)];
                }
                const size_t at = (size_t) (b * sc + j * ldc + i);
                ASSERT_NEAR(got[at], sum, 1e-5) << "batch " << b;
                // Both calls compute the same sums from the same operands, so the results must
                // agree exactly and not just within a tolerance.
                ASSERT_EQ(got2[at], got[at]) << "batch " << b;
            }
        }
    }
}

TEST_F(FakeCublas, ChecksBeforeQueuing) {
    // The temporary vector lives until the end of the full expression, so the upload reads valid
    // memory. One block of 64 floats serves as A, B and C, as only statuses and queue lengths are
    // checked.
    float * d = (float *) device_copy(std::vector<float>(64, 0.0f).data(), 64 * 4);
    const float one = 1.0f;
    struct row {
        cublasOperation_t ta, tb;
        int m, n, k, lda, ldb, ldc;
        cudaDataType_t ab, c;
        cublasComputeType_t compute;
        cublasStatus_t want;
    };
    const row rows[] = {
        { CUBLAS_OP_N, CUBLAS_OP_N, 4, 2, 3, 4, 3, 4, CUDA_R_32F, CUDA_R_32F, CUBLAS_COMPUTE_32F, CUBLAS_STATUS_SUCCESS },
        { CUBLAS_OP_N, CUBLAS_OP_N, 4, 2, 3, 3, 3, 4, CUDA_R_32F, CUDA_R_32F, CUBLAS_COMPUTE_32F,
          CUBLAS_STATUS_INVALID_VALUE }, // lda < m
        { CUBLAS_OP_T, CUBLAS_OP_N, 4, 2, 3, 3, 3, 4, CUDA_R_32F, CUDA_R_32F, CUBLAS_COMPUTE_32F,
          CUBLAS_STATUS_SUCCESS }, // transposed A: lda >= k
        { CUBLAS_OP_T, CUBLAS_OP_N, 4, 2, 3, 2, 3, 4, CUDA_R_32F, CUDA_R_32F, CUBLAS_COMPUTE_32F,
          CUBLAS_STATUS_INVALID_VALUE }, // lda < k
        { CUBLAS_OP_N, CUBLAS_OP_T, 4, 2, 3, 4, 1, 4, CUDA_R_32F, CUDA_R_32F, CUBLAS_COMPUTE_32F,
          CUBLAS_STATUS_INVALID_VALUE }, // transposed B: ldb < n
        { CUBLAS_OP_N, CUBLAS_OP_N, 4, 2, 3, 4, 3, 3, CUDA_R_32F, CUDA_R_32F, CUBLAS_COMPUTE_32F,
          CUBLAS_STATUS_INVALID_VALUE }, // ldc < m
        { CUBLAS_OP_N, CUBLAS_OP_N, -1, 2, 3, 4, 3, 4, CUDA_R_32F, CUDA_R_32F, CUBLAS_COMPUTE_32F,
          CUBLAS_STATUS_INVALID_VALUE },
        { (cublasOperation_t) 7, CUBLAS_OP_N, 4, 2, 3, 4, 3, 4, CUDA_R_32F, CUDA_R_32F, CUBLAS_COMPUTE_32F,
          CUBLAS_STATUS_INVALID_VALUE },
        { CUBLAS_OP_N, CUBLAS_OP_N, 4, 2, 3, 4, 3, 4, CUDA_R_32F, CUDA_R_16F, CUBLAS_COMPUTE_32F,
          CUBLAS_STATUS_NOT_SUPPORTED }, // float operands into a half result
        { CUBLAS_OP_N, CUBLAS_OP_N, 4, 2, 3, 4, 3, 4, CUDA_R_16F, CUDA_R_32F, CUBLAS_COMPUTE_16F,
          CUBLAS_STATUS_NOT_SUPPORTED }, // half compute into a float result
    };
    for (const row & r : rows) {
        ggml_cuda_fake::clear_call_log();
        // The count is taken anew for each row, so work left by earlier rows does not matter.
        // Deferred mode keeps a queued product pending; run immediately, it would leave nothing to
        // count.
        const size_t before = ggml_cuda_fake::pending_work();
        ggml_cuda_fake::set_stream_mode(ggml_cuda_fake::stream_mode::deferred);
        const __half one_h(1.0f);
        const void * s = r.compute == CUBLAS_COMPUTE_16F ? (const void *) &one_h : &one;
        EXPECT_EQ(cublasGemmEx(handle, r.ta, r.tb, r.m, r.n, r.k, s, d, r.ab, r.lda, d, r.ab, r.ldb, s, d, r.c,
                               r.ldc, r.compute, CUBLAS_GEMM_DEFAULT),
                  r.want)
            << r.m << "x" << r.n << "x" << r.k << " lda " << r.lda << " ldb " << r.ldb << " ldc " << r.ldc;
        // An accepted call adds exactly one piece of work and a refused one adds none, so a
        // refusal cannot be followed by a write to C.
        EXPECT_EQ(ggml_cuda_fake::pending_work(), before + (r.want == CUBLAS_STATUS_SUCCESS ? 1 : 0));
        ggml_cuda_fake::set_stream_mode(ggml_cuda_fake::stream_mode::immediate);
    }
    // The other arguments are valid for a 1x1 product, so the status can only come from the null
    // handle.
    EXPECT_EQ(cublasSgemm(nullptr, CUBLAS_OP_N, CUBLAS_OP_N, 1, 1, 1, &one, d, 1, d, 1, &one, d, 1),
              CUBLAS_STATUS_NOT_INITIALIZED);
}

TEST_F(FakeCublas, AnOperandOutsideDeviceMemoryFailsTheStream) {
    float * d = (float *) device_copy(std::vector<float>(16, 0.0f).data(), 16 * 4);
    std::vector<float> host(16, 1.0f);
    const float one = 1.0f;
    testing::internal::CaptureStderr();
    // The sizes are valid, so the call succeeds although A is host memory. The address is examined
    // when the product runs, and the error comes out of the synchronize.
    ASSERT_EQ(cublasSgemm(handle, CUBLAS_OP_N, CUBLAS_OP_N, 4, 4, 4, &one, host.data(), 4, d, 4, &one, d, 4),
              CUBLAS_STATUS_SUCCESS);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorIllegalAddress);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("outside device memory"), std::string::npos);
    // A matrix one column past its allocation.
    ggml_cuda_fake::reset({ ggml_cuda_fake::device_config{} });
    // These blocks belong to the runtime state from before the reset, so TearDown must not free
    // them. The handle is replaced for the same reason.
    owned.clear();
    ASSERT_EQ(cublasCreate(&handle), CUBLAS_STATUS_SUCCESS);
    d = (float *) device_copy(std::vector<float>(16, 0.0f).data(), 16 * 4);
    testing::internal::CaptureStderr();
    // With n = 5, B and C each need 4 * 5 = 20 floats, but the block holds 16. A is 4 x 4 and
    // still fits.
    ASSERT_EQ(cublasSgemm(handle, CUBLAS_OP_N, CUBLAS_OP_N, 4, 5, 4, &one, d, 4, d, 4, &one, d, 4),
              CUBLAS_STATUS_SUCCESS);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorIllegalAddress);
    // Ends the capture and drops the text; until then, stderr would stay redirected.
    testing::internal::GetCapturedStderr();
}

} // namespace
