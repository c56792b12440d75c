// The broadcasting binary operations, the copies (also the quantizing ones)
// and the row gathers against the CPU backend, run through the CPU kernel
// shim on fake devices.

#include "cuda-host-compare.h"

#include "ggml-cuda-index.cuh"

CUDA_HOST_MACHINE();

namespace {

using namespace cuda_host;

constexpr ggml_type F32 = GGML_TYPE_F32;
constexpr ggml_type F16 = GGML_TYPE_F16;

TEST_P(CudaCompare, EqualsTheCpu) { expect_case_equals_cpu(GetParam()); }

// --- ADD, MUL, DIV, REPEAT ---

using bin_fn = ggml_tensor * (*)(ggml_context *, ggml_tensor *, ggml_tensor *);

// A contiguous node given another element type (before allocation).
ggml_tensor * retyped(ggml_tensor * t, ggml_type type) {
    t->type = type;
    t->nb[0] = ggml_type_size(type);
    for (int i = 1; i < GGML_MAX_DIMS; ++i) {
        t->nb[i] = t->nb[i - 1] * t->ne[i - 1];
    }
    return t;
}

std::vector<compare_case> binary_cases() {
    std::vector<compare_case> c;
    struct shape_pair {
        const char * name;
        int64_t a[4];
        int64_t b[4];
    };
    // same shape (merged into one run), a row, a column, a scalar over a
    // tall narrow tensor, a 4-d broadcast along dimensions 1 and 3
    const shape_pair shapes[] = {
        { "same", { 300, 7, 1, 1 }, { 300, 7, 1, 1 } },
        { "row", { 64, 32, 1, 1 }, { 64, 1, 1, 1 } },
        { "column", { 64, 32, 1, 1 }, { 1, 32, 1, 1 } },
        { "scalar_planes", { 1, 2, 300, 1 }, { 1, 1, 1, 1 } },
        { "scalar_merged", { 1, 1, 300, 1 }, { 1, 1, 1, 1 } },
        { "dims_1_3", { 16, 3, 4, 2 }, { 16, 1, 4, 1 } },
        { "plane", { 8, 5, 6, 1 }, { 8, 5, 1, 1 } },
    };
    const std::pair<const char *, bin_fn> ops[] = { { "add", ggml_add }, { "mul", ggml_mul }, { "div", ggml_div } };
    for (const auto & [op_name, fn] : ops) {
        for (const shape_pair & s : shapes) {
            const auto f = fn;
            const auto sh = s;
            c.push_back({ std::string(op_name) + "_" + s.name, [f, sh](ggml_context * ctx, std::vector<ggml_tensor *> & in) {
                             ggml_tensor * a = input(ctx, in, F32, sh.a[0], sh.a[1], sh.a[2], sh.a[3]);
                             return f(ctx, a, input(ctx, in, F32, sh.b[0], sh.b[1], sh.b[2], sh.b[3]));
                         } });
        }
        // F16 src0 and dst: the CPU computes the same floats in F32, rounded
        // to half once
        const auto f = fn;
        c.push_back({ std::string(op_name) + "_f16_row",
                      [f](ggml_context * ctx, std::vector<ggml_tensor *> & in) {
                          ggml_tensor * a = input(ctx, in, F16, 64, 8, 3);
                          return f(ctx, a, input(ctx, in, F32, 64, 1, 3));
                      },
                      0.0f,
                      [f](ggml_context * ctx, std::vector<ggml_tensor *> & in) {
                          ggml_tensor * a = input(ctx, in, F32, 64, 8, 3);
                          return f(ctx, a, input(ctx, in, F32, 64, 1, 3));
                      } });
    }
    // rows that are dense but not adjacent: every other row of a larger
    // tensor, served with its own strides
    c.push_back({ "add_strided_rows", [](ggml_context * ctx, std::vector<ggml_tensor *> & in) {
                     ggml_tensor * a = input(ctx, in, F32, 32, 16);
                     ggml_tensor * v = ggml_view_2d(ctx, a, 32, 8, 2 * a->nb[1], 0);
                     return ggml_add(ctx, v, input(ctx, in, F32, 32, 1));
                 } });
    c.push_back({ "add_inplace", [](ggml_context * ctx, std::vector<ggml_tensor *> & in) {
                     ggml_tensor * a = input(ctx, in, F32, 40, 6, 2);
                     return ggml_add_inplace(ctx, a, input(ctx, in, F32, 40, 1, 2));
                 } });
    c.push_back({ "mul_inplace_f16", [](ggml_context * ctx, std::vector<ggml_tensor *> & in) {
                     ggml_tensor * a = input(ctx, in, F16, 40, 6, 2);
                     return ggml_mul_inplace(ctx, a, input(ctx, in, F32, 1, 6, 2));
                 },
                  0.0f,
                  [](ggml_context * ctx, std::vector<ggml_tensor *> & in) {
                      ggml_tensor * a = input(ctx, in, F32, 40, 6, 2);
                      return ggml_mul_inplace(ctx, a, input(ctx, in, F32, 1, 6, 2));
                  } });
    // the (F16, F32) and REPEAT-into-F16 instances, which no constructor
    // builds: the node's type is set as a caller's graph could set it
    c.push_back({ "add_f16_into_f32", [](ggml_context * ctx, std::vector<ggml_tensor *> & in) {
                     ggml_tensor * a = input(ctx, in, F16, 48, 5, 2);
                     return retyped(ggml_add(ctx, a, input(ctx, in, F32, 1, 5, 2)), F32);
                 },
                  0.0f,
                  [](ggml_context * ctx, std::vector<ggml_tensor *> & in) {
                      ggml_tensor * a = input(ctx, in, F32, 48, 5, 2);
                      return ggml_add(ctx, a, input(ctx, in, F32, 1, 5, 2));
                  } });
    c.push_back({ "repeat_into_f16", [](ggml_context * ctx, std::vector<ggml_tensor *> & in) {
                     ggml_tensor * a = input(ctx, in, F32, 3, 2);
                     return retyped(ggml_repeat(ctx, a, input(ctx, in, F32, 9, 4, 2)), F16);
                 },
                  0.0f,
                  [](ggml_context * ctx, std::vector<ggml_tensor *> & in) {
                      ggml_tensor * a = input(ctx, in, F32, 3, 2);
                      return ggml_repeat(ctx, a, input(ctx, in, F32, 9, 4, 2));
                  } });
    c.push_back({ "repeat", [](ggml_context * ctx, std::vector<ggml_tensor *> & in) {
                     ggml_tensor * a = input(ctx, in, F32, 2, 3);
                     return ggml_repeat(ctx, a, input(ctx, in, F32, 4, 6, 2));
                 } });
    c.push_back({ "repeat_4d", [](ggml_context * ctx, std::vector<ggml_tensor *> & in) {
                     ggml_tensor * a = input(ctx, in, F32, 5, 1, 3, 1);
                     return ggml_repeat(ctx, a, input(ctx, in, F32, 10, 4, 3, 2));
                 } });
    return c;
}

INSTANTIATE_TEST_SUITE_P(Binary, CudaCompare, testing::ValuesIn(binary_cases()), case_param_name);

// A destination of 512 x 1 x 70000: the three-dimensional grid would need
// 70000 blocks in z, so the one-dimensional kernel runs.
TEST_F(CudaHost, BroadcastPastTheGridRunsUnravelled) {
    const compare_case c = { "add_unravel", [](ggml_context * ctx, std::vector<ggml_tensor *> & in) {
                                ggml_tensor * a = input(ctx, in, F32, 512, 1, 70000);
                                return ggml_add(ctx, a, input(ctx, in, F32, 1, 1, 70000));
                            } };
    std::vector<float> gpu, cpu;
    run_both(c, gpu, cpu);
    expect_equal_values(c.name, gpu, cpu, 0.0f);
    const auto log = ggml_cuda_fake::call_log();
    bool unravel = false;
    for (const auto & call : log) {
        unravel |= call.function == "cudaLaunchKernel" && call.arg.find("k_bin_bcast_unravel") != std::string::npos;
    }
    EXPECT_TRUE(unravel);
}

// --- CPY, DUP, CONT ---

std::vector<compare_case> copy_cases() {
    std::vector<compare_case> c;
    const ggml_type plain[] = { F32, F16 };
    for (ggml_type a : plain) {
        for (ggml_type b : plain) {
            const std::string pair = std::string(ggml_type_name(a)) + "_" + ggml_type_name(b);
            // 6 x 4 into 4 x 6: element i to element i
            c.push_back({ "cpy_" + pair + "_reshaped", [a, b](ggml_context * ctx, std::vector<ggml_tensor *> & in) {
                             ggml_tensor * s = input(ctx, in, a, 6, 4);
                             return ggml_cpy(ctx, s, input(ctx, in, b, 4, 6));
                         } });
            // a permuted 4-d source
            c.push_back({ "cpy_" + pair + "_permuted", [a, b](ggml_context * ctx, std::vector<ggml_tensor *> & in) {
                             ggml_tensor * s = ggml_permute(ctx, input(ctx, in, a, 5, 3, 4, 2), 2, 0, 3, 1);
                             return ggml_cpy(ctx, s, input(ctx, in, b, 3, 2, 5, 4));
                         } });
        }
    }
    c.push_back({ "cont_transposed", [](ggml_context * ctx, std::vector<ggml_tensor *> & in) {
                     return ggml_cont(ctx, ggml_transpose(ctx, input(ctx, in, F32, 33, 7)));
                 } });
    c.push_back({ "dup_f16", [](ggml_context * ctx, std::vector<ggml_tensor *> & in) {
                     return ggml_dup(ctx, input(ctx, in, F16, 70, 3));
                 } });
    // quantizing copies, compared dequantized; q4_0 to q5_1 quantize as the
    // CPU's quantizers do, bit for bit; the CPU's q8_0 rounds ties to even
    // with 127 / amax (one step at most), and its iq4_nl searches scales
    for (ggml_type q : { GGML_TYPE_Q4_0, GGML_TYPE_Q4_1, GGML_TYPE_Q5_0, GGML_TYPE_Q5_1, GGML_TYPE_Q8_0,
                         GGML_TYPE_IQ4_NL }) {
        const float tol = q == GGML_TYPE_Q8_0 ? 4.0f / 127 : q == GGML_TYPE_IQ4_NL ? 0.6f : 0.0f;
        c.push_back({ std::string("cpy_f32_") + ggml_type_name(q), [q](ggml_context * ctx, std::vector<ggml_tensor *> & in) {
                         ggml_tensor * s = input(ctx, in, F32, 64, 3, 2);
                         return ggml_cpy(ctx, s, input(ctx, in, q, 64, 3, 2));
                     }, tol });
    }
    return c;
}

INSTANTIATE_TEST_SUITE_P(Copies, CudaCompare, testing::ValuesIn(copy_cases()), case_param_name);

// The quantizing copies write the reference quantizers' bytes, also for a
// block holding infinity (stored as the block of zeros).
TEST_F(CudaHost, QuantizingCopiesWriteTheReferenceBytes) {
    for (ggml_type q : { GGML_TYPE_Q4_0, GGML_TYPE_Q4_1, GGML_TYPE_Q5_0, GGML_TYPE_Q5_1, GGML_TYPE_Q8_0 }) {
        ggml_backend_t cuda = ggml_backend_cuda_init(0);
        {
            graph_run g(cuda, [q](ggml_context * ctx, std::vector<ggml_tensor *> & in) {
                ggml_tensor * s = input(ctx, in, F32, 96, 5);
                return ggml_cpy(ctx, s, input(ctx, in, q, 96, 5));
            });
            std::mt19937 rng(5);
            std::vector<std::vector<float>> values = { uniform_values(0, 96 * 5, rng), uniform_values(1, 96 * 5, rng) };
            values[0][40] = INFINITY;
            values[0][100] = 0.0f; // a block of zeros
            for (int j = 96; j < 128; ++j) {
                values[0][j] = 0.0f;
            }
            const auto got = run_graph(g, cuda, values);
            std::vector<uint8_t> want(ggml_row_size(q, 96 * 5));
            ggml_internal_get_type_traits(q).from_float_reference(values[0].data(), want.data(), 96 * 5);
            ASSERT_EQ(got.size(), want.size());
            EXPECT_EQ(got, want) << ggml_type_name(q);
        }
        ggml_backend_free(cuda);
    }
}

// --- GET_ROWS ---

std::vector<float> row_indices(size_t i, int64_t n, std::mt19937 & rng) {
    if (i == 0) {
        return uniform_values(i, n, rng);
    }
    std::vector<float> v(n);
    for (int64_t j = 0; j < n; ++j) {
        v[j] = (float) ((j * 7 + 3) % 10); // repeats, and rows 0 and 9
    }
    return v;
}

std::vector<compare_case> get_rows_cases() {
    std::vector<compare_case> c;
    for (ggml_type t : { F32, F16, GGML_TYPE_Q4_0, GGML_TYPE_Q4_1, GGML_TYPE_Q5_0, GGML_TYPE_Q5_1,
                         GGML_TYPE_Q8_0 }) {
        // 576 columns: two CUDA blocks per row in x, one partly idle
        c.push_back({ std::string("get_rows_") + ggml_type_name(t), [t](ggml_context * ctx, std::vector<ggml_tensor *> & in) {
                         ggml_tensor * a = input(ctx, in, t, 576, 10);
                         return ggml_get_rows(ctx, a, input(ctx, in, GGML_TYPE_I32, 12));
                     }, 0.0f, {}, row_indices });
    }
    // indices of shape 5 x 3: row i10 of batch i11 reads src0's batch i11
    c.push_back({ "get_rows_batched", [](ggml_context * ctx, std::vector<ggml_tensor *> & in) {
                     ggml_tensor * a = input(ctx, in, GGML_TYPE_Q8_0, 64, 10, 3);
                     return ggml_get_rows(ctx, a, input(ctx, in, GGML_TYPE_I32, 5, 3));
                 }, 0.0f, {}, row_indices });
    return c;
}

INSTANTIATE_TEST_SUITE_P(Gathers, CudaCompare, testing::ValuesIn(get_rows_cases()), case_param_name);

// An index outside the source's rows is not read: the kernel stops and the
// node's launch check ends the process.
using CudaGetRowsDeathTest = CudaHost;

TEST_F(CudaGetRowsDeathTest, AnIndexPastTheRowsIsNotRead) {
    EXPECT_DEATH(
        {
            ggml_backend_t cuda = ggml_backend_cuda_init(0);
            graph_run g(cuda, [](ggml_context * ctx, std::vector<ggml_tensor *> & in) {
                ggml_tensor * a = input(ctx, in, F32, 32, 10);
                return ggml_get_rows(ctx, a, input(ctx, in, GGML_TYPE_I32, 3));
            });
            run_graph(g, cuda, { std::vector<float>(320, 1.0f), { 2.0f, 10.0f, 1.0f } });
        },
        "GET_ROWS failed");
    EXPECT_DEATH(
        {
            ggml_backend_t cuda = ggml_backend_cuda_init(0);
            graph_run g(cuda, [](ggml_context * ctx, std::vector<ggml_tensor *> & in) {
                ggml_tensor * a = input(ctx, in, GGML_TYPE_Q4_0, 32, 10);
                return ggml_get_rows(ctx, a, input(ctx, in, GGML_TYPE_I32, 2));
            });
            run_graph(g, cuda, { std::vector<float>(320, 1.0f), { -1.0f, 0.0f } });
        },
        "GET_ROWS failed");
}

} // namespace

namespace {

// Offsets past 2^31 (a 256k-row F16 matrix 12k wide, a broadcast row far
// into a large destination) are exact: the products are 64-bit.
TEST(CudaIndex, OffsetsPastTwoToThe31) {
    const int64_t rows = 256 * 1024, cols = 12 * 1024;
    const int64_t last = rows * cols - 1;
    // element (cols - 1, rows - 1) of a contiguous F16 matrix
    EXPECT_EQ(ggml_cuda::element_offset(last, cols, rows, 1, 2, 2 * cols, 2 * cols * rows, 2 * cols * rows),
              2 * last);
    // the same element in the transposed view
    EXPECT_EQ(ggml_cuda::element_offset(last, rows, cols, 1, 2 * cols, 2, 2 * cols * rows, 2 * cols * rows),
              2 * last);
    EXPECT_EQ(ggml_cuda::row_offset(200000, 3, 1, 12288, 70000 * 12288 / 8, 0), 200000LL * 12288 + 3LL * 107520000);
}

} // namespace
