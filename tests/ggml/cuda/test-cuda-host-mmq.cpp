// The quantized matrix-matrix products of the ten block types through the
// CPU kernel shim, in both compute capability classes, with full and
// partial last row tiles and partial column tiles, against the CPU's
// dequantized weights times the dequantized q8_1 columns summed in double;
// the columns are nrows_x + 3 floats apart and nothing is stored in the
// rows between (a canary after each column's slice).

#include "cuda-host-fixture.h"
#include "cuda-host-kernels.h"

#include "mmq.cuh"
#include "quantize.cuh"

#include <cstring>
#include <string>
#include <vector>

CUDA_HOST_MACHINE();

namespace {

using namespace cuda_host;

using launcher_t = void (*)(int, const void *, const void *, float *, int, int, int, int, int, cudaStream_t);

struct mmq_case {
    ggml_type type;
    launcher_t launcher;
    int mmq_y; // the row tile from cc 7.0 on
};

const mmq_case mmq_types[] = {
    { GGML_TYPE_Q4_0, ggml_cuda::ggml_mul_mat_q4_0_q8_1_cuda_cc, 128 },
    { GGML_TYPE_Q4_1, ggml_cuda::ggml_mul_mat_q4_1_q8_1_cuda_cc, 128 },
    { GGML_TYPE_Q5_0, ggml_cuda::ggml_mul_mat_q5_0_q8_1_cuda_cc, 64 },
    { GGML_TYPE_Q5_1, ggml_cuda::ggml_mul_mat_q5_1_q8_1_cuda_cc, 64 },
    { GGML_TYPE_Q8_0, ggml_cuda::ggml_mul_mat_q8_0_q8_1_cuda_cc, 64 },
    { GGML_TYPE_Q2_K, ggml_cuda::ggml_mul_mat_q2_K_q8_1_cuda_cc, 128 },
    { GGML_TYPE_Q3_K, ggml_cuda::ggml_mul_mat_q3_K_q8_1_cuda_cc, 128 },
    { GGML_TYPE_Q4_K, ggml_cuda::ggml_mul_mat_q4_K_q8_1_cuda_cc, 128 },
    { GGML_TYPE_Q5_K, ggml_cuda::ggml_mul_mat_q5_K_q8_1_cuda_cc, 128 },
    { GGML_TYPE_Q6_K, ggml_cuda::ggml_mul_mat_q6_K_q8_1_cuda_cc, 64 },
};

class CudaMmq : public CudaHost {
  protected:
    void SetUp() override {
        CudaHost::SetUp();
        ggml_init_params params = { 1024, nullptr, true };
        ggml_free(ggml_init(params)); // the CPU dequantizers' half tables
        ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
        ASSERT_EQ(cudaStreamCreateWithFlags(&stream, cudaStreamNonBlocking), cudaSuccess);
    }
    void TearDown() override {
        cudaStreamDestroy(stream);
        CudaHost::TearDown();
    }

    // x (nrows_x rows of ncols_x) times ncols_y columns, checked.
    void check(const mmq_case & t, int cc, int64_t ncols_x, int nrows_x, int ncols_y) {
        SCOPED_TRACE(std::string(ggml_type_name(t.type)) + " cc " + std::to_string(cc) + " rows " +
                     std::to_string(nrows_x) + " cols " + std::to_string(ncols_y));
        const int64_t padded = ggml_cuda::ggml_cuda_padded_col_size(ncols_x);
        const weights w = make_weights(t.type, ncols_x, nrows_x, 7 + t.type);
        const activations a = make_activations(ncols_x, padded, ncols_y, 9 + t.type);
        device_bytes dx(w.q.size(), w.q.data());
        device_bytes dy(a.q.size() * sizeof(a.q[0]), a.q.data());
        const int nrows_dst = nrows_x + 3;
        const size_t dst_n = (size_t) ncols_y * nrows_dst;
        std::vector<uint32_t> fill(dst_n, sentinel_bits);
        device_bytes dd(dst_n * sizeof(float), fill.data());
        t.launcher(cc, dx.ptr, dy.ptr, (float *) dd.ptr, (int) ncols_x, nrows_x, ncols_y, (int) padded, nrows_dst,
                   stream);
        ASSERT_EQ(cudaGetLastError(), cudaSuccess);
        ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
        const auto got = dd.get<uint32_t>(dst_n);
        for (int j = 0; j < ncols_y; ++j) {
            for (int r = 0; r < nrows_dst; ++r) {
                const uint32_t bits = got[(size_t) j * nrows_dst + r];
                if (r >= nrows_x) {
                    ASSERT_EQ(bits, sentinel_bits) << "column " << j << " row " << r << " was written";
                    continue;
                }
                double ref = 0.0;
                double mag = 0.0;
                for (int64_t k = 0; k < ncols_x; ++k) {
                    const double p = (double) w.f[r * ncols_x + k] * a.f[j * ncols_x + k];
                    ref += p;
                    mag += std::fabs(p);
                }
                float v;
                memcpy(&v, &bits, sizeof(v));
                ASSERT_NEAR(v, ref, 1e-5 * mag + 1e-6) << "column " << j << " row " << r;
            }
        }
    }

    cudaStream_t stream = nullptr;
};

// Every type, both classes: whole row tiles and a partial one (need_check),
// 33 columns (a partial column tile), one or two x runs per row.
TEST_F(CudaMmq, EveryTypeInBothClasses) {
    for (const auto & t : mmq_types) {
        // 9 blocks of 32 (two runs of four and a partial one) or 2 of 256
        const int64_t ncols_x = ggml_blck_size(t.type) == 32 ? 288 : 512;
        for (const int cc : { 610, 860 }) {
            const int mmq_y = cc >= 700 ? t.mmq_y : 64;
            check(t, cc, ncols_x, 2 * mmq_y, 33);
            check(t, cc, ncols_x, 2 * mmq_y + 5, 33);
        }
    }
}

// The examples of tall slices: 4096 rows (32 tiles of 128) and 4100 (a
// last tile of 4 rows that repeats row 4099 on load and stores nothing past
// it), q4_0 and q8_0.
TEST_F(CudaMmq, TallSlices) {
    for (const int nrows : { 4096, 4100 }) {
        check(mmq_types[0], 860, 64, nrows, 33);
        check(mmq_types[4], 860, 64, nrows, 33);
    }
}

TEST_F(CudaMmq, DevicesBelowTheKernelsStop) {
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    EXPECT_DEATH(ggml_cuda::ggml_mul_mat_q4_K_q8_1_cuda_cc(520, nullptr, nullptr, nullptr, 256, 64, 9, 512, 64,
                                                           stream),
                 "ggml-cuda/mmq.*false");
}

} // namespace
