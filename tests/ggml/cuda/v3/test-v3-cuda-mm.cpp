// The v3 offload's matrix products on one fake device through the CPU
// kernel shim, every route against the v3 CPU's product of the same
// operands: the choice's decision table, the dequantizing and quantized
// vector kernels, the integer tile kernels in both compute capability
// classes, cuBLAS in single and half precision, the batched attention
// product (strided, broadcast, and more matrix pairs than one thread block
// holds) and the two single-column F16 kernels; and the checks that stop
// operands no route takes.

#include "test-util.h"
#include "v3-cuda-mm-fixture.h"

#include <functional>

V3_CUDA_MM_MACHINE();

namespace {

using namespace v3_cuda_mm;

const ggml_v3_type mmq_types[] = {
    GGML_V3_TYPE_Q4_0, GGML_V3_TYPE_Q4_1, GGML_V3_TYPE_Q5_0, GGML_V3_TYPE_Q5_1, GGML_V3_TYPE_Q8_0,
    GGML_V3_TYPE_Q2_K, GGML_V3_TYPE_Q3_K, GGML_V3_TYPE_Q4_K, GGML_V3_TYPE_Q5_K, GGML_V3_TYPE_Q6_K,
};

// A row length of the type that is not a multiple of 512 (and, for the
// 32-value blocks, an odd multiple of 32).
int64_t row_length(ggml_v3_type type) {
    return ggml_v3_blck_size(type) == 256 ? 768 : 96;
}

std::string name_of(ggml_v3_type type) {
    return ggml_v3_type_name(type);
}

TEST_F(V3CudaMm, TheChoiceFollowsTypeBatchDevicesAndSwitch) {
    struct row {
        const char * what;
        int cc;
        bool mmq_switch;
        ggml_v3_type type;
        int64_t ne00;
        int64_t ncols;
        bool src1_on_device;
        mul_mat_route route;
    };
    const row rows[] = {
        { "tensor cores, one column", 860, false, GGML_V3_TYPE_Q4_0, 4096, 1, true, mul_mat_route::mmvq },
        { "tensor cores, 32 columns", 860, false, GGML_V3_TYPE_Q4_0, 4096, 32, true, mul_mat_route::mmq },
        { "tensor cores, 33 columns", 860, false, GGML_V3_TYPE_Q4_0, 4096, 33, true, mul_mat_route::cublas },
        { "switch set, 33 columns", 860, true, GGML_V3_TYPE_Q4_0, 4096, 33, true, mul_mat_route::mmq },
        { "switch set, 512 columns", 860, true, GGML_V3_TYPE_Q4_0, 4096, 512, true, mul_mat_route::mmq },
        { "cc 6.1, q4_K, 512 columns", 610, false, GGML_V3_TYPE_Q4_K, 4096, 512, true, mul_mat_route::mmq },
        { "cc 6.1, q4_K, switch set", 610, true, GGML_V3_TYPE_Q4_K, 4096, 512, true, mul_mat_route::mmq },
        { "cc 6.1, iq2_xs, 512 columns", 610, false, GGML_V3_TYPE_IQ2_XS, 4096, 512, true, mul_mat_route::cublas },
        { "cc 5.2, one column", 520, false, GGML_V3_TYPE_Q4_0, 4096, 1, true, mul_mat_route::dmmv },
        { "cc 5.2, 8 columns", 520, false, GGML_V3_TYPE_Q4_0, 4096, 8, true, mul_mat_route::cublas },
        { "F16, rows of 100, one column", 860, false, GGML_V3_TYPE_F16, 100, 1, false, mul_mat_route::cublas },
        { "F16, rows of 128, one column", 860, false, GGML_V3_TYPE_F16, 128, 1, false, mul_mat_route::dmmv },
        { "F16 on the device, tensor cores", 860, false, GGML_V3_TYPE_F16, 128, 7, true,
          mul_mat_route::batched_cublas },
        { "F16 on the device, switch set", 860, true, GGML_V3_TYPE_F16, 128, 7, true, mul_mat_route::cublas },
        { "F32", 860, false, GGML_V3_TYPE_F32, 128, 1, true, mul_mat_route::cublas },
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.what);
        set_caps(r.cc, r.cc);
        g_mul_mat_q_v3 = r.mmq_switch;
        ggml_v3_tensor * a = ggml_v3_new_tensor_2d(ctx, r.type, r.ne00, 64);
        ggml_v3_tensor * b = ggml_v3_new_tensor_2d(ctx, GGML_V3_TYPE_F32, r.ne00, r.ncols);
        ggml_v3_tensor * d = ggml_v3_mul_mat(ctx, a, b);
        a->backend = GGML_V3_BACKEND_GPU;
        b->backend = r.src1_on_device ? GGML_V3_BACKEND_GPU : GGML_V3_BACKEND_CPU;
        d->backend = GGML_V3_BACKEND_GPU;
        EXPECT_EQ(ggml_v3_cuda_mul_mat_choice(a, b, d), r.route);
    }

    // permuted F16 and F32 operands, one column per matrix, on the device
    struct attention_row {
        int cc;
        bool mmq_switch;
        mul_mat_route route;
    };
    const attention_row attention[] = {
        { 610, false, mul_mat_route::vec_p021 },
        { 860, false, mul_mat_route::batched_cublas },
        { 860, true, mul_mat_route::vec_p021 },
    };
    for (const attention_row & r : attention) {
        SCOPED_TRACE("permuted, cc " + std::to_string(r.cc) + (r.mmq_switch ? ", switch set" : ""));
        set_caps(r.cc, r.cc);
        g_mul_mat_q_v3 = r.mmq_switch;
        ggml_v3_tensor * kc = ggml_v3_new_tensor_3d(ctx, GGML_V3_TYPE_F16, 128, 32, 512);
        ggml_v3_tensor * qc = ggml_v3_new_tensor_3d(ctx, GGML_V3_TYPE_F32, 128, 32, 1);
        ggml_v3_tensor * k = ggml_v3_permute(ctx, kc, 0, 2, 1, 3);
        ggml_v3_tensor * q = ggml_v3_permute(ctx, qc, 0, 2, 1, 3);
        ggml_v3_tensor * d = ggml_v3_mul_mat(ctx, k, q);
        k->backend = q->backend = d->backend = GGML_V3_BACKEND_GPU;
        EXPECT_EQ(ggml_v3_cuda_mul_mat_choice(k, q, d), r.route);
    }
}

// One product through ggml_v3_cuda_mul_mat against the CPU; `kernel` is
// the part of the name of the kernel or cuBLAS call the route runs.
struct run_case {
    ggml_v3_type type;
    int64_t ne00, ne01, ncols;
    place src1_at, dst_at;
};

class V3CudaMmRoutes : public V3CudaMm {
  protected:
    void run(const run_case & c, mul_mat_route route, const std::string & function, const std::string & kernel = "") {
        ggml_v3_tensor * a = filled(c.type, c.ne00, c.ne01);
        ggml_v3_tensor * b = filled(GGML_V3_TYPE_F32, c.ne00, c.ncols);
        ggml_v3_tensor * d = ggml_v3_mul_mat(ctx, a, b);
        upload(a, place::gpu);
        upload(b, c.src1_at);
        if (c.dst_at == place::gpu) {
            on_device(d);
        }
        ASSERT_EQ(ggml_v3_cuda_mul_mat_choice(a, b, d), route);
        ggml_cuda_fake::clear_call_log();
        ggml_v3_cuda_mul_mat(a, b, d);
        expect_product(result(d), cpu_product(a, b));
        EXPECT_GE(calls(function, kernel), 1) << function << " " << kernel;
    }
};

TEST_F(V3CudaMmRoutes, DequantizingVectorKernelsEqualTheCpu) {
    // below cc 6.1 quantized weights take the dequantizing kernels; F16
    // weights take them on any device when src1 is on the host
    std::vector<ggml_v3_type> types(std::begin(mmq_types), std::end(mmq_types));
    types.push_back(GGML_V3_TYPE_F16);
    for (const ggml_v3_type type : types) {
        SCOPED_TRACE(name_of(type));
        set_caps(type == GGML_V3_TYPE_F16 ? 860 : 520, type == GGML_V3_TYPE_F16 ? 750 : 520);
        // five rows: q2_K's second warp of the last block is idle
        run({ type, row_length(type), 5, 1, place::cpu, place::cpu }, mul_mat_route::dmmv, "cudaLaunchKernel",
            "dequantize_mul_mat_vec");
    }
}

TEST_F(V3CudaMmRoutes, QuantizedVectorKernelsEqualTheCpu) {
    for (const ggml_v3_type type : mmq_types) {
        SCOPED_TRACE(name_of(type));
        run({ type, row_length(type), 7, 1, place::gpu, place::gpu }, mul_mat_route::mmvq, "cudaLaunchKernel",
            "mul_mat_vec_q<");
    }
    // the column from the host, quantized per batch
    run({ GGML_V3_TYPE_Q4_K, 512, 9, 1, place::cpu, place::cpu }, mul_mat_route::mmvq, "cudaLaunchKernel",
        "mul_mat_vec_q<");
}

TEST_F(V3CudaMmRoutes, IntegerTileKernelsEqualTheCpuInBothClasses) {
    for (const int cc : { 860, 610 }) {
        set_caps(cc, cc);
        for (const ggml_v3_type type : mmq_types) {
            SCOPED_TRACE(name_of(type) + " cc " + std::to_string(cc));
            // rows that are no multiple of any row tile, columns that are
            // no multiple of a column tile
            run({ type, ggml_v3_blck_size(type) == 256 ? 512 : 96, 70, cc == 860 ? 32 : 40, place::gpu, place::gpu },
                mul_mat_route::mmq, "cudaLaunchKernel", "mul_mat_q<");
        }
    }
    // activations from the host and a result for the host
    set_caps(860, 750);
    run({ GGML_V3_TYPE_Q6_K, 256, 33, 20, place::cpu, place::cpu }, mul_mat_route::mmq, "cudaLaunchKernel",
        "mul_mat_q<");
}

TEST_F(V3CudaMmRoutes, CublasSlicesEqualTheCpu) {
    // F32 weights: single precision, nothing converted
    run({ GGML_V3_TYPE_F32, 80, 24, 40, place::gpu, place::gpu }, mul_mat_route::cublas, "cublasSgemm");
    run({ GGML_V3_TYPE_F32, 80, 24, 3, place::cpu, place::cpu }, mul_mat_route::cublas, "cublasSgemm");
    // a whole quantized weight on a tensor-core device: half precision
    run({ GGML_V3_TYPE_Q4_0, 64, 40, 33, place::gpu, place::gpu }, mul_mat_route::cublas, "cublasGemmEx");
    // the same below cc 7.0 (and below 6.1): single precision after
    // dequantizing
    set_caps(520, 520);
    run({ GGML_V3_TYPE_Q5_K, 256, 24, 8, place::gpu, place::cpu }, mul_mat_route::cublas, "cublasSgemm");
}

TEST_F(V3CudaMmRoutes, DefaultPrecisionOffMakesCublasSingle) {
    ggml_v3_tensor * a = filled(GGML_V3_TYPE_Q8_0, 64, 40);
    ggml_v3_tensor * b = filled(GGML_V3_TYPE_F32, 64, 33);
    ggml_v3_tensor * d = ggml_v3_mul_mat(ctx, a, b);
    d->op_params[0] = 1;
    upload(a, place::gpu);
    upload(b, place::gpu);
    on_device(d);
    ggml_v3_cuda_mul_mat(a, b, d);
    expect_product(result(d), cpu_product(a, b));
    EXPECT_EQ(calls("cublasGemmEx"), 0);
    EXPECT_EQ(calls("cublasSgemm"), 1);
}

TEST_F(V3CudaMmRoutes, PermutedQuantizedWeightIsPackedWithAZeroedFill) {
    // a Q4_0 weight whose matrices are permuted: the driver packs its rows
    // into a pool block, followed by the fill the tile kernels read into
    ggml_v3_tensor * base = filled(GGML_V3_TYPE_Q4_0, 96, 4, 3);
    ggml_v3_tensor * a = ggml_v3_permute(ctx, base, 0, 2, 1, 3);
    ggml_v3_tensor * b = filled(GGML_V3_TYPE_F32, 96, 20, 4);
    ggml_v3_tensor * d = ggml_v3_mul_mat(ctx, a, b);
    upload(base, place::gpu);
    on_device(a);
    upload(b, place::gpu);
    on_device(d);
    ASSERT_FALSE(ggml_v3_is_contiguous(a));
    ASSERT_EQ(ggml_v3_cuda_mul_mat_choice(a, b, d), mul_mat_route::mmq);
    ggml_v3_cuda_mul_mat(a, b, d);
    expect_product(result(d), cpu_product(a, b));
}

TEST_F(V3CudaMmRoutes, BatchedAttentionProductsEqualTheCpu) {
    struct shape {
        const char * what;
        int64_t ne02, ne12;
        const char * call;
    };
    const shape shapes[] = {
        { "as many heads: one strided GEMM", 4, 4, "cublasGemmStridedBatchedEx" },
        { "heads broadcast four times: pointer arrays", 2, 8, "cublasGemmBatchedEx" },
        // more matrix pairs than one thread block of the pointer kernel has
        { "1100 pairs", 1, 1100, "cublasGemmBatchedEx" },
    };
    for (const shape & s : shapes) {
        SCOPED_TRACE(s.what);
        ggml_v3_tensor * a = filled(GGML_V3_TYPE_F16, 32, 6, s.ne02);
        ggml_v3_tensor * b = filled(GGML_V3_TYPE_F32, 32, 3, s.ne12);
        ggml_v3_tensor * d = ggml_v3_mul_mat(ctx, a, b);
        upload(a, place::gpu);
        upload(b, place::gpu);
        on_device(d);
        ASSERT_EQ(ggml_v3_cuda_mul_mat_choice(a, b, d), mul_mat_route::batched_cublas);
        ggml_cuda_fake::clear_call_log();
        ggml_v3_cuda_mul_mat(a, b, d);
        expect_product(result(d), cpu_product(a, b));
        EXPECT_EQ(calls(s.call), 1);
    }
}

TEST_F(V3CudaMmRoutes, SingleColumnF16KernelsReadTheViewsInPlace) {
    g_mul_mat_q_v3 = true; // no tensor-core mode
    {
        SCOPED_TRACE("p021: a key cache view with its head and position axes swapped");
        ggml_v3_tensor * kbase = filled(GGML_V3_TYPE_F16, 32, 4, 20);
        ggml_v3_tensor * qbase = filled(GGML_V3_TYPE_F32, 32, 4, 1);
        ggml_v3_tensor * k = ggml_v3_permute(ctx, kbase, 0, 2, 1, 3);
        ggml_v3_tensor * q = ggml_v3_permute(ctx, qbase, 0, 2, 1, 3);
        ggml_v3_tensor * d = ggml_v3_mul_mat(ctx, k, q);
        upload(kbase, place::gpu);
        upload(qbase, place::gpu);
        on_device(k);
        on_device(q);
        on_device(d);
        ASSERT_EQ(ggml_v3_cuda_mul_mat_choice(k, q, d), mul_mat_route::vec_p021);
        ggml_cuda_fake::clear_call_log();
        ggml_v3_cuda_mul_mat(k, q, d);
        expect_product(result(d), cpu_product(k, q));
        EXPECT_EQ(calls("cudaLaunchKernel", "mul_mat_p021_f16_f32"), 1);
    }
    {
        SCOPED_TRACE("nc: every other half row of an F16 tensor, two src1 matrices per weight matrix");
        ggml_v3_tensor * base = filled(GGML_V3_TYPE_F16, 64, 20, 2);
        ggml_v3_tensor * v = ggml_v3_view_3d(ctx, base, 32, 20, 2, base->nb[1], base->nb[2], 32 * sizeof(uint16_t));
        ggml_v3_tensor * x = filled(GGML_V3_TYPE_F32, 32, 1, 4);
        ggml_v3_tensor * d = ggml_v3_mul_mat(ctx, v, x);
        upload(base, place::gpu);
        on_device(v);
        upload(x, place::gpu);
        on_device(d);
        ASSERT_EQ(ggml_v3_cuda_mul_mat_choice(v, x, d), mul_mat_route::vec_nc);
        ggml_cuda_fake::clear_call_log();
        ggml_v3_cuda_mul_mat(v, x, d);
        expect_product(result(d), cpu_product(v, x));
        EXPECT_EQ(calls("cudaLaunchKernel", "mul_mat_vec_nc_f16_f32"), 1);
    }
}

TEST_F(V3CudaMm, OperandsNoRouteTakesStop) {
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    ggml_v3_tensor * q4 = ggml_v3_new_tensor_2d(ctx, GGML_V3_TYPE_Q4_0, 64, 8);
    ggml_v3_tensor * two = ggml_v3_new_tensor_2d(ctx, GGML_V3_TYPE_F32, 64, 2);
    ggml_v3_tensor * one_f16 = ggml_v3_new_tensor_2d(ctx, GGML_V3_TYPE_F16, 64, 1);
    ggml_v3_tensor * i32 = ggml_v3_new_tensor_2d(ctx, GGML_V3_TYPE_I32, 64, 8);
    ggml_v3_tensor * one = ggml_v3_new_tensor_2d(ctx, GGML_V3_TYPE_F32, 64, 1);
    ggml_v3_tensor * q2k = ggml_v3_new_tensor_2d(ctx, GGML_V3_TYPE_Q2_K, 256, 8);
    ggml_v3_tensor * d = ggml_v3_new_tensor_2d(ctx, GGML_V3_TYPE_F32, 8, 2);
    struct row {
        const char * what;
        std::function<void()> call;
        const char * message;
    };
    const row rows[] = {
        { "mmvq with two columns",
          [&] { ggml_v3_cuda_op_mul_mat_vec_q(q4, two, d, nullptr, nullptr, nullptr, nullptr, 0, 8, 2, 512, nullptr); },
          "ggml_v3_nrows\\(src1\\) == 1" },
        { "dmmv of an F16 column",
          [&] {
              ggml_v3_cuda_op_dequantize_mul_mat_vec(q4, one_f16, d, nullptr, nullptr, nullptr, nullptr, 0, 8, 1, 512,
                                                     nullptr);
          },
          "src1->type == GGML_V3_TYPE_F32" },
        { "mmq below cc 6.1",
          [&] {
              set_caps(520, 520);
              ggml_v3_cuda_op_mul_mat_q(q2k, two, d, nullptr, nullptr, nullptr, nullptr, 0, 8, 2, 512, nullptr);
          },
          "otherarch/ggml_v3-cuda.*false" },
        { "an I32 weight", [&] { ggml_v3_cuda_mul_mat_choice(i32, one, d); }, "otherarch/ggml_v3-cuda.*false" },
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_ASSERT_DEATH(r.call(), r.message);
    }
}

} // namespace
