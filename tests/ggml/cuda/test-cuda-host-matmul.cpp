// MUL_MAT on the fake devices through graph execution: the dispatch's
// choice over the kernel families, and the row-sliced driver on one device
// and on a weight split over two devices (also with adversarial stream
// order), against a float64 product of the CPU's dequantized weights; and
// MUL_MAT_ID against the CPU backend.

#include "cuda-host-fixture.h"
#include "cuda-host-graph.h"

#include "ggml-backend.h"
#include "ggml-cuda-matmul.cuh"
#include "ggml-cuda.h"

#include <algorithm>
#include <functional>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

CUDA_HOST_MACHINE();

namespace {

using namespace cuda_host;
using ggml_cuda::ggml_cuda_mul_mat_way;

struct product_case {
    std::string name;
    ggml_type type;
    int64_t ne00;
    int64_t ne01;
    int64_t ncols;
    std::vector<float> shares; // empty: the weight in a buffer of device 0
    bool deferred;
    // how often the call log holds each call ("mmvq", "dmmv", "mmq": the
    // kernels' launches)
    std::vector<std::pair<std::string, int>> calls;
    int64_t ne02 = 1; // weight matrices
    int64_t ne12 = 1; // activation matrices, each with weight matrix i / (ne12 / ne02)
    bool f32_prec = false;
    int main_device = 0;
};

void PrintTo(const product_case & c, std::ostream * os) { *os << c.name; }

int logged(const std::string & what) {
    const auto log = ggml_cuda_fake::call_log();
    return (int) std::count_if(log.begin(), log.end(), [&](const ggml_cuda_fake::call & c) {
        if (what == "mmvq" || what == "dmmv" || what == "mmq") {
            const char * kernel = what == "mmvq" ? "mul_mat_vec_q<" : what == "dmmv" ? "dequantize_mul_mat_vec" : "(mul_mat_q<";
            return c.function == "cudaLaunchKernel" && c.arg.find(kernel) != std::string::npos;
        }
        return c.function == what;
    });
}

// The weight's bytes and CPU dequantization, the activations, and the
// float64 product with the sum of the absolute terms.
struct product_data {
    std::vector<uint8_t> w;
    std::vector<float> wf;
    std::vector<float> x;
    std::vector<double> ref;
    std::vector<double> mag;
    std::vector<double> q8_err; // the bound of q8_1's rounding of the activations
};

product_data make_product(const product_case & c) {
    ggml_init_params params = { 1024, nullptr, true };
    ggml_free(ggml_init(params)); // the CPU's half tables
    std::mt19937 rng(17);
    std::normal_distribution<float> n(0.0f, 1.0f);
    product_data d;
    const int64_t wrows = c.ne01 * c.ne02;
    std::vector<float> src(c.ne00 * wrows);
    for (float & v : src) {
        v = n(rng);
    }
    d.w.resize(ggml_row_size(c.type, c.ne00) * wrows);
    d.wf.resize(src.size());
    if (c.type == GGML_TYPE_F32) {
        memcpy(d.w.data(), src.data(), d.w.size());
        d.wf = src;
    } else {
        ggml_quantize_chunk(c.type, src.data(), d.w.data(), 0, wrows, c.ne00, nullptr);
        ggml_internal_get_type_traits(c.type).to_float(d.w.data(), d.wf.data(), (int64_t) src.size());
    }
    d.x.resize(c.ne00 * c.ncols * c.ne12);
    for (float & v : d.x) {
        v = n(rng);
    }
    d.ref.assign(c.ne01 * c.ncols * c.ne12, 0.0);
    d.mag.assign(d.ref.size(), 0.0);
    d.q8_err.assign(d.ref.size(), 0.0);
    const int64_t r2 = c.ne12 / c.ne02;
    for (int64_t m = 0; m < c.ne12; ++m) {
        const float * wm = d.wf.data() + (m / r2) * c.ne01 * c.ne00;
        for (int64_t j = 0; j < c.ncols; ++j) {
            const float * xj = d.x.data() + (m * c.ncols + j) * c.ne00;
            // half a q8_1 step of each value's block
            std::vector<double> half_step(c.ne00);
            for (int64_t b = 0; b < c.ne00; b += 32) {
                double amax = 0.0;
                for (int64_t k = b; k < std::min<int64_t>(b + 32, c.ne00); ++k) {
                    amax = std::max(amax, (double) std::fabs(xj[k]));
                }
                for (int64_t k = b; k < std::min<int64_t>(b + 32, c.ne00); ++k) {
                    half_step[k] = amax / 127 / 2;
                }
            }
            for (int64_t r = 0; r < c.ne01; ++r) {
                double s = 0.0;
                double a = 0.0;
                double e = 0.0;
                for (int64_t k = 0; k < c.ne00; ++k) {
                    const double p = (double) wm[r * c.ne00 + k] * xj[k];
                    s += p;
                    a += std::fabs(p);
                    e += std::fabs(wm[r * c.ne00 + k]) * half_step[k];
                }
                d.ref[(m * c.ncols + j) * c.ne01 + r] = s;
                d.mag[(m * c.ncols + j) * c.ne01 + r] = a;
                d.q8_err[(m * c.ncols + j) * c.ne01 + r] = e;
            }
        }
    }
    return d;
}

class CudaMatmul : public CudaHost, public testing::WithParamInterface<product_case> {};

TEST_P(CudaMatmul, EqualsTheProductOfTheDequantizedWeight) {
    const product_case & c = GetParam();
    const product_data d = make_product(c);
    if (c.deferred) {
        ggml_cuda_fake::set_stream_mode(ggml_cuda_fake::stream_mode::deferred);
    }
    ggml_backend_t cuda = ggml_backend_cuda_init(c.main_device);
    ASSERT_NE(cuda, nullptr);
    {
        float shares[16] = {};
        for (size_t i = 0; i < c.shares.size(); ++i) {
            shares[i] = c.shares[i];
        }
        ggml_init_params params = { 8 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true };
        ggml_context * wctx = ggml_init(params);
        ggml_context * ctx = ggml_init(params);
        ggml_tensor * w = ggml_new_tensor_3d(wctx, c.type, c.ne00, c.ne01, c.ne02);
        ggml_backend_buffer_t wbuf = ggml_backend_alloc_ctx_tensors_from_buft(
            wctx, c.shares.empty() ? ggml_backend_cuda_buffer_type(c.main_device)
                                   : ggml_backend_cuda_split_buffer_type(shares));
        ggml_tensor * x = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, c.ne00, c.ncols, c.ne12);
        ggml_tensor * out = ggml_mul_mat(ctx, w, x);
        if (c.f32_prec) {
            ggml_mul_mat_set_prec(out, GGML_PREC_F32);
        }
        ggml_cgraph * gf = ggml_new_graph(ctx);
        ggml_build_forward_expand(gf, out);
        ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, cuda);
        ggml_backend_tensor_set(w, d.w.data(), 0, d.w.size());
        ggml_backend_tensor_set(x, d.x.data(), 0, d.x.size() * sizeof(float));

        ASSERT_TRUE(ggml_backend_supports_op(cuda, out));
        ggml_cuda_fake::clear_call_log();
        ASSERT_EQ(ggml_backend_graph_compute(cuda, gf), GGML_STATUS_SUCCESS);
        ggml_backend_synchronize(cuda);
        std::vector<float> got(ggml_nelements(out));
        ggml_backend_tensor_get(out, got.data(), 0, got.size() * sizeof(float));
        for (const auto & [what, count] : c.calls) {
            EXPECT_EQ(logged(what), count) << what;
        }
        if (getenv("SHOW_LOG")) {
            for (const auto & e : ggml_cuda_fake::call_log()) {
                printf("%d %s %s\n", e.device, e.function.c_str(), e.arg.c_str());
            }
        }
        for (size_t i = 0; i < got.size(); ++i) {
            // q8_1 activations (within their rounding bound), or F16
            // operands and results on the F16 GEMM path
            ASSERT_NEAR(got[i], d.ref[i], d.q8_err[i] + 2e-3 * d.mag[i] + 1e-4) << "element " << i;
        }
        ggml_backend_buffer_free(buf);
        ggml_backend_buffer_free(wbuf);
        ggml_free(ctx);
        ggml_free(wctx);
    }
    ggml_backend_free(cuda);
}

std::vector<product_case> product_cases() {
    std::vector<product_case> c;
    // one device: mmvq for 1 and 5 columns, dmmv for one column of F16,
    // cuBLAS in F16 (cc 8.6, whole slice) for 64 and F32 GEMM for an F32
    // weight
    c.push_back({ "q4_0_1col", GGML_TYPE_Q4_0, 4128, 33, 1, {}, false, { { "mmvq", 1 }, { "cublasGemmEx", 0 } } });
    // mmq for 9 to 32 columns
    c.push_back({ "q4_0_10col_mmq", GGML_TYPE_Q4_0, 64, 24, 10, {}, false, { { "mmq", 1 } } });
    c.push_back({ "q4_K_32col_mmq", GGML_TYPE_Q4_K, 512, 200, 32, {}, false, { { "mmq", 1 } } });
    c.push_back({ "q6_K_5col", GGML_TYPE_Q6_K, 512, 17, 5, {}, false, { { "mmvq", 1 } } });
    c.push_back({ "q4_K_64col_f16_gemm", GGML_TYPE_Q4_K, 256, 24, 64, {}, false,
                  { { "cublasGemmEx", 1 }, { "cublasSgemm", 0 } } });
    c.push_back({ "f16_1col_dmmv", GGML_TYPE_F16, 96, 33, 1, {}, false, { { "dmmv", 1 }, { "mmvq", 0 } } });
    // F16 weights with several matrices: one strided batched GEMM; src0
    // broadcast (pointer arrays), also over more pairs than one thread block
    // holds threads; F32 precision
    c.push_back({ "f16_batched_strided", GGML_TYPE_F16, 64, 24, 7, {}, false,
                  { { "cublasGemmStridedBatchedEx", 1 } }, 4, 4 });
    c.push_back({ "f16_batched_broadcast", GGML_TYPE_F16, 64, 24, 7, {}, false, { { "cublasGemmBatchedEx", 1 } }, 2,
                  8 });
    c.push_back({ "f16_batched_1100_pairs", GGML_TYPE_F16, 32, 8, 2, {}, false, { { "cublasGemmBatchedEx", 1 } }, 1,
                  1100 });
    c.push_back({ "f16_batched_f32_prec", GGML_TYPE_F16, 64, 24, 7, {}, false,
                  { { "cublasGemmStridedBatchedEx", 1 } }, 4, 4, true });
    c.push_back({ "f32_300col", GGML_TYPE_F32, 96, 40, 300, {}, false, { { "cublasSgemm", 1 } } });
    // two devices: chunks of 128 columns on streams 0, 1, 2 (300) and 12
    // chunks reusing the streams and their events (1500); q8_1 columns
    // copied to the other device (1 column)
    for (const bool deferred : { false, true }) {
        const std::string mode = deferred ? "_deferred" : "";
        c.push_back({ "split_q4_0_1col" + mode, GGML_TYPE_Q4_0, 256, 256, 1, { 1, 1 }, deferred,
                      { { "mmvq", 2 }, { "cudaMemcpyPeerAsync", 1 }, { "cudaMemcpy3DPeerAsync", 1 } } });
        c.push_back({ "split_q4_0_300col" + mode, GGML_TYPE_Q4_0, 64, 256, 300, { 1, 1 }, deferred,
                      { { "cublasSgemm", 6 }, { "cudaMemcpyPeerAsync", 3 }, { "cudaMemcpy3DPeerAsync", 3 } } });
        c.push_back({ "split_f32_1500col" + mode, GGML_TYPE_F32, 32, 64, 1500, { 3, 1 }, deferred,
                      { { "cublasSgemm", 24 }, { "cudaMemcpy3DPeerAsync", 12 } } });
        // the main device holds no rows: it still prepares src1 and its
        // ready event (the other device takes the whole weight, F16 GEMM)
        c.push_back({ "split_main_empty_1col" + mode, GGML_TYPE_Q4_K, 256, 32, 1, { 0, 1 }, deferred,
                      { { "mmvq", 1 }, { "cudaMemcpyPeerAsync", 1 }, { "cudaMemcpy3DPeerAsync", 1 } } });
        c.push_back({ "split_main_empty_300col" + mode, GGML_TYPE_Q4_K, 256, 32, 300, { 0, 1 }, deferred,
                      { { "cublasGemmEx", 1 }, { "cudaMemcpy3DPeerAsync", 1 } } });
        // the main device (1) holds the last slice (172 of 300 rows: a row
        // tile of 128 and a partial one): its partial tile's store stays
        // inside the slice, out of the next column's rows that device 0 sends
        c.push_back({ "split_main_partial_last_16col" + mode, GGML_TYPE_Q4_0, 64, 300, 16, { 1, 1 }, deferred,
                      { { "mmq", 2 }, { "cudaMemcpy3DPeerAsync", 1 } }, 1, 1, false, 1 });
        // only the main device holds rows
        c.push_back({ "split_main_only_300col" + mode, GGML_TYPE_Q8_0, 64, 128, 300, { 1, 0 }, deferred,
                      { { "cublasGemmEx", 1 }, { "cudaMemcpy3DPeerAsync", 0 } } });
    }
    return c;
}

INSTANTIATE_TEST_SUITE_P(Products, CudaMatmul, testing::ValuesIn(product_cases()),
                         [](const testing::TestParamInfo<product_case> & i) { return i.param.name; });

// A strided quantized weight (every other row of a q4_0 matrix) is packed
// densely into scratch with the fill the kernels may read zeroed, then
// multiplied: one column (mmvq), 16 (mmq) and 64 (cuBLAS).
TEST_F(CudaHost, StridedQuantizedWeightIsPackedFirst) {
    const int64_t K = 96; // not a multiple of 512: the packed rows need their fill
    const int64_t rows = 48;
    ggml_init_params params = { 1024, nullptr, true };
    ggml_free(ggml_init(params));
    std::mt19937 rng(21);
    std::normal_distribution<float> n(0.0f, 1.0f);
    std::vector<float> wsrc(K * rows);
    for (float & v : wsrc) {
        v = n(rng);
    }
    std::vector<uint8_t> wq(ggml_row_size(GGML_TYPE_Q4_0, K) * rows);
    ggml_quantize_chunk(GGML_TYPE_Q4_0, wsrc.data(), wq.data(), 0, rows, K, nullptr);
    std::vector<float> wf(wsrc.size());
    ggml_internal_get_type_traits(GGML_TYPE_Q4_0).to_float(wq.data(), wf.data(), (int64_t) wf.size());
    ggml_backend_t cuda = ggml_backend_cuda_init(0);
    for (const int64_t ncols : { 1, 16, 64 }) {
        SCOPED_TRACE(ncols);
        std::vector<float> x(K * ncols);
        for (float & v : x) {
            v = n(rng);
        }
        auto build = [&](ggml_context * ctx, std::vector<ggml_tensor *> & in) {
            in.push_back(ggml_new_tensor_2d(ctx, GGML_TYPE_Q4_0, K, rows));
            in.push_back(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, K, ncols));
            ggml_tensor * every_other = ggml_view_2d(ctx, in[0], K, rows / 2, 2 * in[0]->nb[1], 0);
            return ggml_mul_mat(ctx, every_other, in[1]);
        };
        graph_run on_gpu(cuda, build);
        ASSERT_TRUE(ggml_backend_supports_op(cuda, on_gpu.out));
        on_gpu.set(0, wq);
        std::vector<uint8_t> xb(x.size() * sizeof(float));
        memcpy(xb.data(), x.data(), xb.size());
        on_gpu.set(1, xb);
        const std::vector<float> got = on_gpu.compute(cuda);
        for (int64_t j = 0; j < ncols; ++j) {
            for (int64_t r = 0; r < rows / 2; ++r) {
                double ref = 0.0;
                double mag = 0.0;
                for (int64_t k = 0; k < K; ++k) {
                    const double p = (double) wf[(2 * r) * K + k] * x[j * K + k];
                    ref += p;
                    mag += std::fabs(p);
                }
                ASSERT_NEAR(got[j * (rows / 2) + r], ref, 2e-2 * mag) << "column " << j << " row " << r;
            }
        }
    }
    ggml_backend_free(cuda);
}

// With the mmq switch set fp16 counts as slow: one column of an F16 weight
// in attention's permuted layout, or strided, runs on the vector kernels
// that read it in place.
TEST_F(CudaHost, F16VectorKernelsEqualTheCpu) {
    const struct {
        const char * name;
        const char * kernel;
        std::function<ggml_tensor *(ggml_context *, std::vector<ggml_tensor *> &)> build;
    } cases[] = {
        { "permuted", "mul_mat_p021_f16_f32",
          [](ggml_context * ctx, std::vector<ggml_tensor *> & in) {
              // K: 40 positions of 4 heads, Q: one token of 8 heads
              in.push_back(ggml_new_tensor_3d(ctx, GGML_TYPE_F16, 64, 4, 40));
              in.push_back(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 64, 8, 1));
              return ggml_mul_mat(ctx, ggml_permute(ctx, in[0], 0, 2, 1, 3), ggml_permute(ctx, in[1], 0, 2, 1, 3));
          } },
        { "strided", "mul_mat_vec_nc_f16_f32",
          [](ggml_context * ctx, std::vector<ggml_tensor *> & in) {
              in.push_back(ggml_new_tensor_3d(ctx, GGML_TYPE_F16, 96, 60, 2));
              in.push_back(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 64, 1, 6));
              ggml_tensor * v = ggml_view_3d(ctx, in[0], 64, 30, 2, 2 * in[0]->nb[1], in[0]->nb[2], 0);
              return ggml_mul_mat(ctx, v, in[1]);
          } },
    };
    ggml_cuda_set_mul_mat_q(true);
    ggml_backend_t cuda = ggml_backend_cuda_init(0);
    ggml_backend_t cpu = ggml_backend_cpu_init();
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        graph_run on_gpu(cuda, c.build);
        graph_run on_cpu(cpu, c.build);
        ASSERT_TRUE(ggml_backend_supports_op(cuda, on_gpu.out));
        std::mt19937 rng(11);
        for (size_t i = 0; i < on_gpu.inputs.size(); ++i) {
            const auto data = random_bytes(on_gpu.inputs[i], rng, -1.0f, 1.0f);
            on_gpu.set(i, data);
            on_cpu.set(i, data);
        }
        ggml_cuda_fake::clear_call_log();
        const std::vector<float> got = on_gpu.compute(cuda);
        const auto log = ggml_cuda_fake::call_log();
        EXPECT_EQ(std::count_if(log.begin(), log.end(),
                                [&](const ggml_cuda_fake::call & e) { return e.arg == c.kernel; }),
                  1);
        const std::vector<float> want = on_cpu.compute(cpu);
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < got.size(); ++i) {
            // the CPU rounds the activations to half
            ASSERT_NEAR(got[i], want[i], 2e-2f) << "element " << i;
        }
    }
    ggml_backend_free(cpu);
    ggml_backend_free(cuda);
    ggml_cuda_set_mul_mat_q(false);
}

// --- expert products ---

struct expert_case {
    std::string name;
    ggml_type type;
    int64_t n_b;                 // activation rows per token (1: shared by every slot)
    std::vector<int32_t> ids;    // n_ids per token
    int64_t n_ids;
    int sgemm;                   // cuBLAS products expected (one per expert used)
};

void PrintTo(const expert_case & c, std::ostream * os) { *os << c.name; }

class CudaExperts : public CudaHost, public testing::WithParamInterface<expert_case> {};

TEST_P(CudaExperts, EqualTheCpu) {
    const expert_case & c = GetParam();
    const int64_t K = 64;
    const int64_t M = 24;
    const int64_t n_as = 4;
    const int64_t n_tokens = (int64_t) c.ids.size() / c.n_ids;
    auto build = [&](ggml_context * ctx, std::vector<ggml_tensor *> & in) {
        in.push_back(ggml_new_tensor_3d(ctx, c.type, K, M, n_as));
        in.push_back(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, K, c.n_b, n_tokens));
        in.push_back(ggml_new_tensor_2d(ctx, GGML_TYPE_I32, c.n_ids, n_tokens));
        return ggml_mul_mat_id(ctx, in[0], in[1], in[2]);
    };
    ggml_backend_t cuda = ggml_backend_cuda_init(0);
    ggml_backend_t cpu = ggml_backend_cpu_init();
    {
        graph_run on_gpu(cuda, build);
        graph_run on_cpu(cpu, build);
        ASSERT_TRUE(ggml_backend_supports_op(cuda, on_gpu.out));
        std::mt19937 rng(5);
        std::normal_distribution<float> n(0.0f, 1.0f);
        std::vector<float> wf(K * M * n_as);
        for (float & v : wf) {
            v = n(rng);
        }
        std::vector<uint8_t> w(ggml_row_size(c.type, K) * M * n_as);
        if (c.type == GGML_TYPE_F32) {
            memcpy(w.data(), wf.data(), w.size());
        } else {
            ggml_quantize_chunk(c.type, wf.data(), w.data(), 0, M * n_as, K, nullptr);
        }
        std::vector<float> xf(K * c.n_b * n_tokens);
        for (float & v : xf) {
            v = n(rng);
        }
        std::vector<uint8_t> x(xf.size() * sizeof(float));
        memcpy(x.data(), xf.data(), x.size());
        std::vector<uint8_t> ids(c.ids.size() * sizeof(int32_t));
        memcpy(ids.data(), c.ids.data(), ids.size());
        for (graph_run * g : { &on_gpu, &on_cpu }) {
            g->set(0, w);
            g->set(1, x);
            g->set(2, ids);
        }
        ggml_cuda_fake::clear_call_log();
        const std::vector<float> got = on_gpu.compute(cuda);
        EXPECT_EQ(calls("cublasSgemm"), c.sgemm);
        const std::vector<float> want = on_cpu.compute(cpu);
        float scale = 0.0f;
        for (float v : want) {
            scale = std::max(scale, std::fabs(v));
        }
        const float tol = c.type == GGML_TYPE_F32 ? 1e-5f : 3e-2f; // q8_1 against the CPU's q8_0 activations
        for (size_t i = 0; i < got.size(); ++i) {
            ASSERT_NEAR(got[i], want[i], tol * scale) << "element " << i;
        }
    }
    ggml_backend_free(cpu);
    ggml_backend_free(cuda);
}

INSTANTIATE_TEST_SUITE_P(
    Experts, CudaExperts,
    testing::Values(
        // one token: one product per slot, no copies
        expert_case{ "one_token", GGML_TYPE_F32, 2, { 3, 1 }, 2, 2 },
        // five tokens over experts 0 and 2 only (1 and 3 unused); expert 0 in
        // slot 0 of one token and slot 1 of others: gathered, one product per
        // expert used, scattered back
        expert_case{ "gathered_repeated_unused", GGML_TYPE_F32, 2, { 0, 2, 2, 0, 0, 2, 2, 0, 0, 2 }, 2, 2 },
        // activations shared by the slots
        expert_case{ "shared_activation", GGML_TYPE_F32, 1, { 1, 3, 3, 1 }, 2, 2 },
        // quantized experts: the gathered batches of at most 6 columns take
        // the matrix-vector kernels
        expert_case{ "q8_0_gathered", GGML_TYPE_Q8_0, 2, { 0, 3, 3, 0, 0, 1 }, 2, 0 },
        // ten rows for each of two experts: the quantized matrix-matrix
        // kernels
        expert_case{ "q4_0_gathered_ten_rows", GGML_TYPE_Q4_0, 2,
                     { 0, 1, 1, 0, 0, 1, 1, 0, 0, 1, 1, 0, 0, 1, 1, 0, 0, 1, 1, 0 }, 2, 0 }),
    [](const testing::TestParamInfo<expert_case> & i) { return i.param.name; });

// A token that names one expert in both slots while the slots share one
// activation row: more rows than the gathered block holds stop the process
// before anything is gathered.
TEST_F(CudaHost, ExpertRowsBeyondTheGatheredBlockStop) {
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    auto build = [](ggml_context * ctx, std::vector<ggml_tensor *> & in) {
        in.push_back(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 32, 8, 2));
        in.push_back(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 32, 1, 2));
        in.push_back(ggml_new_tensor_2d(ctx, GGML_TYPE_I32, 2, 2));
        return ggml_mul_mat_id(ctx, in[0], in[1], in[2]);
    };
    auto run = [&]() {
        ggml_backend_t cuda = ggml_backend_cuda_init(0);
        graph_run on_gpu(cuda, build);
        const std::vector<int32_t> ids = { 1, 1, 1, 1 };
        std::vector<uint8_t> bytes(ids.size() * sizeof(int32_t));
        memcpy(bytes.data(), ids.data(), bytes.size());
        on_gpu.set(2, bytes);
        on_gpu.compute(cuda);
    };
    EXPECT_DEATH(run(), "num_src1_rows <= gathered_capacity");
}

// Experts of a lattice type have no family: the CPU computes them.
TEST_F(CudaHost, ExpertProductsOfLatticeTypesAreRefused) {
    ggml_backend_t cuda = ggml_backend_cuda_init(0);
    ggml_init_params params = { 8 * ggml_tensor_overhead(), nullptr, true };
    ggml_context * g = ggml_init(params);
    ggml_tensor * q = ggml_new_tensor_3d(g, GGML_TYPE_Q4_0, 256, 16, 4);
    ggml_tensor * iq = ggml_new_tensor_3d(g, GGML_TYPE_IQ2_XS, 256, 16, 4);
    ggml_tensor * b = ggml_new_tensor_3d(g, GGML_TYPE_F32, 256, 2, 5);
    ggml_tensor * ids = ggml_new_tensor_2d(g, GGML_TYPE_I32, 2, 5);
    EXPECT_TRUE(ggml_backend_supports_op(cuda, ggml_mul_mat_id(g, q, b, ids)));
    EXPECT_FALSE(ggml_backend_supports_op(cuda, ggml_mul_mat_id(g, iq, b, ids)));
    ggml_free(g);
    ggml_backend_free(cuda);
}

} // namespace
