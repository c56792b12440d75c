// The q8_1 activation quantizer and the matrix-vector products through the
// CPU kernel shim on a fake device. The quantizer against a CPU rendering
// of its rule; the quantized products of every served block type and
// column count against the CPU's dequantized weights times the dequantized
// q8_1 columns, summed in double; the dequantizing products of their 11
// types against the same weights times the F32 column. The q8_1 columns are built on the host
// with power-of-two scales and small quants, so that their block sums are
// exact and the reference has no rounding of its own.

#include "cuda-host-fixture.h"
#include "cuda-host-kernels.h"

#include "ggml-quants.h"
#include "dmmv.cuh"
#include "mmvq.cuh"
#include "quantize.cuh"

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

// Checks the activation quantizer and both families of matrix-vector kernels against answers
// worked out on the host. A test builds weights and activations on the host, copies them into
// device buffers, launches a kernel on a stream, waits for that stream, then copies the result
// back and compares it with a double-precision sum. Where writes outside the result matter, the
// output buffer is first filled with a sentinel pattern. The last test feeds shapes and types that
// have no kernel and expects the process to stop with a particular message.
CUDA_HOST_MACHINE();

namespace {

using namespace cuda_host;

// Gives each test device 0 as the current device and a non-blocking stream on it. Tests that
// launch on another device have to create their own stream there, since a CUDA stream belongs to
// the device that was current when it was made.
class CudaMmvq : public CudaHost {
  protected:
    void SetUp() override {
        CudaHost::SetUp();
        // the CPU dequantizers widen halves through the tables of ggml_init
        ggml_init_params params = { 1024, nullptr, true };
        ggml_free(ggml_init(params));
        ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
        ASSERT_EQ(cudaStreamCreateWithFlags(&stream, cudaStreamNonBlocking), cudaSuccess);
    }
    void TearDown() override {
        // The stream is destroyed while the derived fixture is still intact, before the base class
        // takes down its own state: the reverse of the order in SetUp.
        cudaStreamDestroy(stream);
        CudaHost::TearDown();
    }
    cudaStream_t stream = nullptr;
};

// The quantizer's rule on the host: d = max |x| / 127, q = x / d rounded
// half away from zero, d and the plain sum of the block stored as halves.
std::vector<ggml_cur::block_q8_1> q8_1_reference(const std::vector<float> & x, int64_t ncols, int64_t nrows,
                                                 int64_t ncols_padded) {
    // The result has the device buffer's layout: padded rows back to back, without a header. Three
    // rows of 4100 values padded to 4608 give 3 * 4608 / 32 = 432 blocks. The padded length has to
    // be a multiple of QK8_1, or the block offsets of later rows would be cut short by the
    // division.
    std::vector<ggml_cur::block_q8_1> out(nrows * ncols_padded / QK8_1);
    for (int64_t r = 0; r < nrows; ++r) {
        for (int64_t b = 0; b < ncols_padded / QK8_1; ++b) {
            float v[QK8_1];
            float amax = 0.0f;
            float sum = 0.0f;
            for (int i = 0; i < QK8_1; ++i) {
                const int64_t c = b * QK8_1 + i;
                // Columns at or past ncols read as zero, so a row may end inside a block. With
                // 4100 columns block 128 holds 4 real values and 28 zeros, and blocks 129 to 143
                // are all zeros.
                v[i] = c < ncols ? x[r * ncols + c] : 0.0f;
                amax = std::max(amax, std::fabs(v[i]));
            }
            // the warp's butterfly sums in the order of its exchanges
            float partial[QK8_1];
            std::copy(v, v + QK8_1, partial);
            // Float addition depends on its order, and the caller compares the stored sum bit for
            // bit, so a plain left-to-right loop could differ in the last bit. After the first
            // step lane 0 holds v[0] + v[16], after the second (v[0] + v[16]) + (v[8] + v[24]),
            // and after five steps it holds the sum of all 32 values.
            for (int mask = 16; mask > 0; mask >>= 1) {
                float next[QK8_1];
                for (int i = 0; i < QK8_1; ++i) {
                    next[i] = partial[i] + partial[i ^ mask];
                }
                std::copy(next, next + QK8_1, partial);
            }
            sum = partial[0];
            const float d = amax / 127;
            ggml_cur::block_q8_1 & blk = out[r * ncols_padded / QK8_1 + b];
            for (int i = 0; i < QK8_1; ++i) {
                // The quants are divided by the full-precision d, not by the half stored in the
                // block below; using the rounded scale here could move a value across a rounding
                // boundary. A block of zeros has d = 0, so it is handled apart to avoid 0 / 0.
                blk.qs[i] = amax == 0.0f ? 0 : (int8_t) std::round(v[i] / d);
            }
            blk.d = ggml_fp32_to_fp16(d);
            blk.s = ggml_fp32_to_fp16(sum);
        }
    }
    return out;
}

// Compares the quantizer's output byte for byte with q8_1_reference, then checks a few blocks
// against fixed values so that a mistake shared by both sides still shows.
TEST_F(CudaMmvq, Q81QuantizerPadsRowsToWholeBlocksOfZeros) {
    const struct {
        int64_t ncols;
        // The shapes cover a row that needs no padding (4096), one that ends 4 values into a block
        // (4100, padded to 4608), one shorter than the padding unit (32, padded to 512) and one
        // just past it (520, padded to 1024).
        int64_t nrows;
    } shapes[] = { { 4096, 2 }, { 4100, 3 }, { 32, 1 }, { 520, 2 } };
    for (const auto & s : shapes) {
        SCOPED_TRACE("ncols " + std::to_string(s.ncols));
        const int64_t padded = ggml_cuda::ggml_cuda_padded_col_size(s.ncols);
        // The three checks together pin the padded size to the smallest multiple of the padding
        // unit that is not below ncols: large enough, whole, and less than one unit too long.
        EXPECT_EQ(padded % ggml_cuda::MATRIX_ROW_PADDING, 0);
        EXPECT_GE(padded, s.ncols);
        EXPECT_LT(padded - s.ncols, ggml_cuda::MATRIX_ROW_PADDING);
        std::mt19937 rng(7);
        std::uniform_real_distribution<float> u(-2.0f, 2.0f);
        std::vector<float> x(s.ncols * s.nrows);
        for (float & v : x) {
            v = u(rng);
        }
        // a block of zeros, and ties: with max 127 the scale is 1 and 2.5
        // rounds away from zero to 3 (to 2 under round-to-even)
        if (s.ncols >= 64) {
            std::fill(x.begin() + 32, x.begin() + 64, 0.0f);
            // These go into the first row only. The other values lie within -2 and 2, so 127 is
            // the block's maximum and d is exactly 1, which leaves 2.5, -2.5 and 0.5 as true ties.
            // The 32-column shape is too short for the block of zeros and skips this.
            x[0] = 127.0f;
            x[1] = 2.5f;
            x[2] = -2.5f;
            x[3] = 0.5f;
        }
        const size_t nblocks = s.nrows * padded / QK8_1;
        device_bytes dx(x.size() * sizeof(float), x.data());
        // The output starts as a non-zero pattern, so a padding block that the kernel left
        // unwritten differs from the expected zeros instead of matching fresh memory by chance.
        std::vector<uint8_t> fill(nblocks * sizeof(ggml_cur::block_q8_1), 0xA5);
        device_bytes dy(fill.size(), fill.data());
        ggml_cuda::quantize_row_q8_1_cuda((const float *) dx.ptr, dy.ptr, s.ncols, s.nrows, padded, stream);
        // A kernel launch returns no status, so a failed launch is only seen through
        // cudaGetLastError. The launch is also asynchronous: the synchronize has to come before
        // the copy back, or unfinished output could be read.
        ASSERT_EQ(cudaGetLastError(), cudaSuccess);
        ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);

        const auto got = dy.get<ggml_cur::block_q8_1>(nblocks);
        const auto want = q8_1_reference(x, s.ncols, s.nrows, padded);
        for (size_t b = 0; b < nblocks; ++b) {
            ASSERT_EQ(0, memcmp(&got[b], &want[b], sizeof(got[b]))) << "block " << b;
        }
        if (s.ncols >= 64) {
            EXPECT_EQ(got[0].qs[1], 3);
            EXPECT_EQ(got[0].qs[2], -3);
            EXPECT_EQ(got[0].qs[3], 1);
            EXPECT_EQ(got[1].d, 0);
            EXPECT_EQ(got[1].s, 0);
        }
        // every block past the row's end is the block of zeros
        for (int64_t r = 0; r < s.nrows; ++r) {
            for (int64_t b = (s.ncols + QK8_1 - 1) / QK8_1; b < padded / QK8_1; ++b) {
                const auto & blk = got[r * padded / QK8_1 + b];
                EXPECT_EQ(blk.d, 0);
                EXPECT_EQ(blk.s, 0);
                for (int i = 0; i < QK8_1; ++i) {
                    ASSERT_EQ(blk.qs[i], 0);
                }
            }
        }
    }
}

using launcher_t = void (*)(const void *, const void *, float *, int, int, int, int, int, cudaStream_t);

// Pairs a block type with its launcher. All launchers share one signature, so a single loop can
// drive every type.
struct mmvq_type {
    ggml_type type;
    launcher_t launcher;
};

// A type added here is run by the test below with every column count and both column strides. Its
// block size has to be 32 or 256, because the test picks the row length from those two cases.
const mmvq_type served_types[] = {
    { GGML_TYPE_Q4_0, ggml_cuda::mul_mat_vec_q4_0_q8_1_cuda },
    { GGML_TYPE_Q4_1, ggml_cuda::mul_mat_vec_q4_1_q8_1_cuda },
    { GGML_TYPE_Q5_0, ggml_cuda::mul_mat_vec_q5_0_q8_1_cuda },
    { GGML_TYPE_Q5_1, ggml_cuda::mul_mat_vec_q5_1_q8_1_cuda },
    { GGML_TYPE_Q8_0, ggml_cuda::mul_mat_vec_q8_0_q8_1_cuda },
    { GGML_TYPE_Q2_K, ggml_cuda::mul_mat_vec_q2_K_q8_1_cuda },
    { GGML_TYPE_Q3_K, ggml_cuda::mul_mat_vec_q3_K_q8_1_cuda },
    { GGML_TYPE_Q4_K, ggml_cuda::mul_mat_vec_q4_K_q8_1_cuda },
    { GGML_TYPE_Q5_K, ggml_cuda::mul_mat_vec_q5_K_q8_1_cuda },
    { GGML_TYPE_Q6_K, ggml_cuda::mul_mat_vec_q6_K_q8_1_cuda },
    { GGML_TYPE_IQ4_NL, ggml_cuda::mul_mat_vec_iq4_nl_q8_1_cuda },
    { GGML_TYPE_IQ4_XS, ggml_cuda::mul_mat_vec_iq4_xs_q8_1_cuda },
};


// Runs each launcher with every batch size it accepts and with two distances between result
// columns, checking both the values written and the floats that must stay untouched.
TEST_F(CudaMmvq, EveryServedTypeAndColumnCountMatchesTheCpu) {
    const int nrows_x = 7; // odd: the last thread block of two rows has one
    for (const auto & t : served_types) {
        const int64_t qk = ggml_blck_size(t.type);
        // 129 blocks of 32 (only 129 of the 144 q8_1 blocks are read), or
        // 17 blocks of 256
        const int64_t ncols = qk == 32 ? 4128 : 17 * 256;
        // Both row lengths pad to 4608 values, or 144 activation blocks: 4128 uses 129 of them and
        // 17 * 256 = 4352 uses 136. The kernel must therefore stop at ncols but step by the padded
        // length to reach the next activation column.
        const int64_t padded = ggml_cuda::ggml_cuda_padded_col_size(ncols);
        const weights w = make_weights(t.type, ncols, nrows_x, 11 + t.type);
        // The activations are made once for the largest batch; a smaller batch uses the leading
        // columns of the same buffer.
        const activations a = make_activations(ncols, padded, ggml_cuda::MMVQ_MAX_BATCH_SIZE, 23 + t.type);
        device_bytes dx(w.q.size(), w.q.data());
        device_bytes dy(a.q.size() * sizeof(a.q[0]), a.q.data());

        for (int ncols_y = 1; ncols_y <= ggml_cuda::MMVQ_MAX_BATCH_SIZE; ++ncols_y) {
            // the slice's own result (columns nrows_x apart) and a slice
            // written into a taller dst (columns nrows_x + 3 apart)
            for (const int nrows_dst : { nrows_x, nrows_x + 3 }) {
                SCOPED_TRACE(std::string(ggml_type_name(t.type)) + " ncols_y " + std::to_string(ncols_y) +
                             " nrows_dst " + std::to_string(nrows_dst));
                // Four extra floats follow the last column to catch a write past the end. The
                // buffer is filled and read back as raw 32-bit words, so an untouched float is
                // recognised by its exact bits.
                const size_t dst_n = (size_t) ncols_y * nrows_dst + 4;
                std::vector<uint32_t> fill(dst_n, sentinel_bits);
                device_bytes dd(dst_n * sizeof(float), fill.data());
                t.launcher(dx.ptr, dy.ptr, (float *) dd.ptr, (int) ncols, nrows_x, (int) padded, ncols_y, nrows_dst,
                           stream);
                ASSERT_EQ(cudaGetLastError(), cudaSuccess);
                ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
                const auto got = dd.get<uint32_t>(dst_n);
                for (size_t i = 0; i < dst_n; ++i) {
                    // With nrows_dst 10 and two columns there are 24 floats: 0 to 6 and 10 to 16
                    // are results, while 7 to 9, 17 to 19 and the tail 20 to 23 must still hold
                    // the sentinel. With nrows_dst 7 only the tail is left over.
                    const bool written = (int) (i % nrows_dst) < nrows_x && i < (size_t) ncols_y * nrows_dst;
                    if (!written) {
                        ASSERT_EQ(got[i], sentinel_bits) << "element " << i << " was written";
                        continue;
                    }
                    const int j = (int) (i / nrows_dst);
                    const int r = (int) (i % nrows_dst);
                    double ref = 0.0;
                    double mag = 0.0;
                    for (int64_t k = 0; k < ncols; ++k) {
                        const double p = (double) w.f[r * ncols + k] * a.f[j * ncols + k];
                        ref += p;
                        mag += std::fabs(p);
                    }
                    float v;
                    memcpy(&v, &got[i], sizeof(v));
                    // The tolerance scales with the sum of the absolute terms, not with the
                    // result: terms of opposite sign can cancel to nearly zero, where a bound
                    // relative to the result would be too tight for float arithmetic.
                    ASSERT_NEAR(v, ref, 1e-5 * mag) << "column " << j << " row " << r;
                }
            }
        }
    }
}

// One q4_K block per row: threads 16 .. 127 start past the row.
TEST_F(CudaMmvq, ARowOfOneBlockIsSummedByItsFirstThreads) {
    const int64_t ncols = 256;
    const int64_t padded = ggml_cuda::ggml_cuda_padded_col_size(ncols);
    const weights w = make_weights(GGML_TYPE_Q4_K, ncols, 3, 5);
    const activations a = make_activations(ncols, padded, 1, 6);
    device_bytes dx(w.q.size(), w.q.data());
    device_bytes dy(a.q.size() * sizeof(a.q[0]), a.q.data());
    device_bytes dd(3 * sizeof(float));
    ggml_cuda::mul_mat_vec_q4_K_q8_1_cuda(dx.ptr, dy.ptr, (float *) dd.ptr, (int) ncols, 3, (int) padded, 1, 3,
                                          stream);
    ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
    const auto got = dd.get<float>(3);
    for (int r = 0; r < 3; ++r) {
        double ref = 0.0;
        for (int64_t k = 0; k < ncols; ++k) {
            ref += (double) w.f[r * ncols + k] * a.f[k];
        }
        EXPECT_NEAR(got[r], ref, 1e-4 * std::max(1.0, std::fabs(ref)));
    }
}

// The per-slice entry: the context's device writes ne0 floats apart, any
// other device row_diff floats apart; weights without a kernel stop.
TEST_F(CudaMmvq, TheSliceEntryPicksTheColumnStrideByDevice) {
    const int64_t ne00 = 64;
    const int64_t ne0 = 6;
    const int64_t row_low = 2;
    const int64_t row_high = 5;
    const int64_t ncols_y = 2;
    const int64_t padded = ggml_cuda::ggml_cuda_padded_col_size(ne00);
    ggml_init_params params = { 16 * ggml_tensor_overhead(), nullptr, true };
    ggml_context * g = ggml_init(params);
    // The context allocates no tensor data, so these tensors supply only types and shapes. The
    // bytes come through the separate pointers in the call, which lets a slice live in its own
    // buffer.
    ggml_tensor * src0 = ggml_new_tensor_2d(g, GGML_TYPE_Q4_0, ne00, ne0);
    ggml_tensor * src1 = ggml_new_tensor_2d(g, GGML_TYPE_F32, ne00, ncols_y);
    ggml_tensor * dst = ggml_new_tensor_2d(g, GGML_TYPE_F32, ne0, ncols_y);

    const weights w = make_weights(GGML_TYPE_Q4_0, ne00, ne0, 3);
    const activations a = make_activations(ne00, padded, (int) ncols_y, 4);
    const size_t row_bytes = ggml_row_size(GGML_TYPE_Q4_0, ne00);

    for (const int device : { 0, 1 }) {
        SCOPED_TRACE("device " + std::to_string(device));
        // The context stays bound to device 0 in both rounds; only the current device changes, and
        // the stream is created after that change so that it belongs to the device under test.
        ggml_cuda::ggml_backend_cuda_context ctx(0);
        ASSERT_EQ(cudaSetDevice(device), cudaSuccess);
        cudaStream_t s;
        ASSERT_EQ(cudaStreamCreateWithFlags(&s, cudaStreamNonBlocking), cudaSuccess);
        {
            // Only rows 2 to 4 are uploaded, so the kernel's row 0 is row 2 of the weight. The
            // reference below adds row_low for that reason.
            device_bytes dx((row_high - row_low) * row_bytes, w.q.data() + row_low * row_bytes);
            device_bytes dy(a.q.size() * sizeof(a.q[0]), a.q.data());
            std::vector<uint32_t> fill(ne0 * ncols_y, sentinel_bits);
            device_bytes dd(fill.size() * sizeof(float), fill.data());
            ggml_cuda::ggml_cuda_op_mul_mat_vec_q(ctx, src0, src1, dst, (const char *) dx.ptr, nullptr,
                                                  (const char *) dy.ptr, (float *) dd.ptr, row_low, row_high,
                                                  ncols_y, padded, s);
            ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
            const auto got = dd.get<uint32_t>(fill.size());
            // Device 0 writes straight into the six-row result, so column 1 starts at float 6;
            // device 1 writes a compact slice of three rows, so column 1 starts at float 3.
            const int64_t stride = device == 0 ? ne0 : row_high - row_low;
            for (int64_t j = 0; j < ncols_y; ++j) {
                for (int64_t r = 0; r < row_high - row_low; ++r) {
                    double ref = 0.0;
                    for (int64_t k = 0; k < ne00; ++k) {
                        ref += (double) w.f[(row_low + r) * ne00 + k] * a.f[j * ne00 + k];
                    }
                    float v;
                    memcpy(&v, &got[j * stride + r], sizeof(v));
                    EXPECT_NEAR(v, ref, 1e-4 * std::max(1.0, std::fabs(ref)));
                }
            }
            // nothing past the last column
            for (size_t i = stride * ncols_y - (stride - (row_high - row_low)); i < fill.size(); ++i) {
                EXPECT_EQ(got[i], sentinel_bits) << i;
            }
        }
        ASSERT_EQ(cudaStreamDestroy(s), cudaSuccess);
        // Device 0 is made current again before ctx is destroyed at the end of the round, and
        // before TearDown destroys the fixture's stream.
        ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
    }
    ggml_free(g);
}

// The dequantizing products: rows of 96 values (the second 64-value step
// reaches past the row for half the lanes) and of 4096, k-quant rows of 512
// and 4096, an odd row count (the last q2_K block of two rows has one).
TEST_F(CudaMmvq, DequantizingProductsOfEveryTypeMatchTheCpu) {
    const ggml_type types[] = { GGML_TYPE_F16,  GGML_TYPE_Q4_0, GGML_TYPE_Q4_1, GGML_TYPE_Q5_0,
                                GGML_TYPE_Q5_1, GGML_TYPE_Q8_0, GGML_TYPE_Q2_K, GGML_TYPE_Q3_K,
                                GGML_TYPE_Q4_K, GGML_TYPE_Q5_K, GGML_TYPE_Q6_K };
    // Room for 128 tensor headers is enough: 11 types, 2 row lengths and 3 tensors each make 66,
    // and none is freed before the end. Adding types or lengths uses up this margin.
    ggml_init_params params = { 128 * ggml_tensor_overhead(), nullptr, true };
    ggml_context * g = ggml_init(params);
    ggml_cuda::ggml_backend_cuda_context ctx(0);
    for (const ggml_type type : types) {
        // Types with 256-value blocks cannot form a row of 96, so their short row is two blocks,
        // 512 values. F16 has a block size of 1 and takes the 96-value row.
        const bool k = ggml_blck_size(type) == QK_K;
        for (const int64_t ncols : { k ? (int64_t) 512 : (int64_t) 96, (int64_t) 4096 }) {
            const int64_t nrows = 7;
            SCOPED_TRACE(std::string(ggml_type_name(type)) + " ncols " + std::to_string(ncols));
            const weights w = make_weights(type, ncols, nrows, 31 + type);
            std::mt19937 rng(3);
            std::uniform_real_distribution<float> u(-1.0f, 1.0f);
            std::vector<float> y(ncols);
            for (float & v : y) {
                v = u(rng);
            }
            ggml_tensor * src0 = ggml_new_tensor_2d(g, type, ncols, nrows);
            ggml_tensor * src1 = ggml_new_tensor_2d(g, GGML_TYPE_F32, ncols, 1);
            ggml_tensor * dst = ggml_new_tensor_2d(g, GGML_TYPE_F32, nrows, 1);
            device_bytes dx(w.q.size(), w.q.data());
            device_bytes dy(y.size() * sizeof(float), y.data());
            // Four floats beyond the seven results keep the sentinel, which catches a two-row
            // thread block that also stores the row after the odd last one.
            std::vector<uint32_t> fill(nrows + 4, sentinel_bits);
            device_bytes dd(fill.size() * sizeof(float), fill.data());
            ggml_cuda::ggml_cuda_op_dequantize_mul_mat_vec(ctx, src0, src1, dst, (const char *) dx.ptr,
                                                           (const float *) dy.ptr, nullptr, (float *) dd.ptr, 0,
                                                           nrows, 1, 0, stream);
            ASSERT_EQ(cudaGetLastError(), cudaSuccess);
            ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
            const auto got = dd.get<uint32_t>(fill.size());
            for (int64_t r = 0; r < nrows; ++r) {
                double ref = 0.0;
                double mag = 0.0;
                for (int64_t c = 0; c < ncols; ++c) {
                    const double p = (double) w.f[r * ncols + c] * y[c];
                    ref += p;
                    mag += std::fabs(p);
                }
                float v;
                memcpy(&v, &got[r], sizeof(v));
                ASSERT_NEAR(v, ref, 1e-5 * mag) << "row " << r;
            }
            for (size_t i = nrows; i < fill.size(); ++i) {
                ASSERT_EQ(got[i], sentinel_bits) << "element " << i << " was written";
            }
        }
    }
    ggml_free(g);
}

// Checks that bad input stops with the message of the intended check, and that the support queries
// give matching answers for types with and without a kernel.
TEST_F(CudaMmvq, ShapesWithoutAKernelStop) {
    // In this style the child process runs the test again from its start instead of carrying on
    // from a fork, so SetUp runs in the child too and gives it a stream of its own.
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    const struct {
        const char * what;
        int ncols_x;
        int ncols_y;
        const char * message;
    } cases[] = {
        { "row not whole blocks", 48, 1, "ncols_x % qk == 0" },
        { "nine columns", 64, 9, "ncols_y <= MMVQ_MAX_BATCH_SIZE" },
        { "no column", 64, 0, "false" },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.what);
        // The data pointers are null because the process has to stop on the shape, before a kernel
        // could read through them.
        EXPECT_DEATH(ggml_cuda::mul_mat_vec_q4_0_q8_1_cuda(nullptr, nullptr, nullptr, c.ncols_x, 1, 512, c.ncols_y, 1,
                                                           stream),
                     c.message);
    }

    ggml_init_params params = { 8 * ggml_tensor_overhead(), nullptr, true };
    ggml_context * g = ggml_init(params);
    ggml_tensor * src0 = ggml_new_tensor_2d(g, GGML_TYPE_F16, 64, 4);
    ggml_tensor * src1 = ggml_new_tensor_2d(g, GGML_TYPE_F32, 64, 1);
    ggml_tensor * src1_odd = ggml_new_tensor_2d(g, GGML_TYPE_F32, 48, 1);
    ggml_tensor * dst = ggml_new_tensor_2d(g, GGML_TYPE_F32, 4, 1);
    ggml_cuda::ggml_backend_cuda_context ctx(0);
    // The source path in the pattern ties the failure to the quantized entry, since a bare "false"
    // would match many assertions. The activation length of 64 is whole blocks, so the weight type
    // is what stops this call.
    EXPECT_DEATH(ggml_cuda::ggml_cuda_op_mul_mat_vec_q(ctx, src0, src1, dst, nullptr, nullptr, nullptr, nullptr, 0, 4,
                                                       1, 512, stream),
                 "ggml-cuda/mmvq.*false");
    // the column length is checked before the type
    EXPECT_DEATH(ggml_cuda::ggml_cuda_op_mul_mat_vec_q(ctx, src0, src1_odd, dst, nullptr, nullptr, nullptr, nullptr, 0,
                                                       4, 1, 512, stream),
                 "ne10 % QK8_1 == 0");
    // no dequantizing kernel for iq4_nl
    ggml_tensor * iq4 = ggml_new_tensor_2d(g, GGML_TYPE_IQ4_NL, 64, 4);
    EXPECT_DEATH(ggml_cuda::ggml_cuda_op_dequantize_mul_mat_vec(ctx, iq4, src1, dst, nullptr, nullptr, nullptr, nullptr,
                                                                0, 4, 1, 0, stream),
                 "ggml-cuda/dmmv.*false");
    // The queries have to agree with the entries above, because a caller that is told yes goes on
    // to a launch. F16 and iq4_nl are mirror cases: the first has only a dequantizing kernel here,
    // the second only a quantized one.
    EXPECT_FALSE(ggml_cuda::ggml_cuda_dmmv_supports_type(GGML_TYPE_IQ4_NL));
    EXPECT_TRUE(ggml_cuda::ggml_cuda_dmmv_supports_type(GGML_TYPE_F16));
    EXPECT_FALSE(ggml_cuda::ggml_cuda_mmvq_supports_type(GGML_TYPE_F16));
    EXPECT_FALSE(ggml_cuda::ggml_cuda_mmvq_supports_type(GGML_TYPE_IQ2_XXS));
    EXPECT_TRUE(ggml_cuda::ggml_cuda_mmvq_supports_type(GGML_TYPE_IQ4_XS));
    ggml_free(g);
}

} // namespace
