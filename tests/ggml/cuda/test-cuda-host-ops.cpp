// Every activation and element-wise launcher against the CPU backend, run
// through the CPU kernel shim on fake devices; the support table against
// what the launchers accept, and the nodes it refuses computed on the CPU
// through the scheduler.

#include "cuda-host-fixture.h"
#include "cuda-host-graph.h"

#include "ggml-cuda.h"

#include <cmath>
#include <functional>
#include <string>

// Two parametrised suites share one pattern: a builder makes the node under test and pushes its
// input tensors into a vector, and the test calls that builder once for a graph on the fake CUDA
// device and once for a graph on the CPU. Both graphs get the same seeded bytes by input index, so
// the two result vectors can be compared element by element. Hand-computed examples go through
// run_one on the device alone, and two scheduler tests at the end check which backend a node lands
// on as well as its values. Graphs, schedulers and buffers are released before the backends they
// were made from.
CUDA_HOST_MACHINE();

namespace {

using namespace cuda_host;

using builder = std::function<ggml_tensor *(ggml_context *, std::vector<ggml_tensor *> &)>;

// The builder runs once per backend, so it has to produce the same shapes and push its inputs in
// the same order each time, and it must not hold references to locals of op_cases.
struct op_case {
    std::string name;
    builder build;
    float tol = 1e-5f; // relative to max(1, |cpu|)
};

// Registers the new tensor as an input. The position in the vector is the index under which the
// tests later upload data, so the order of these calls inside a builder decides which data a
// tensor receives.
ggml_tensor * f32(ggml_context * ctx, std::vector<ggml_tensor *> & in, int64_t ne0, int64_t ne1 = 1, int64_t ne2 = 1,
                  int64_t ne3 = 1) {
    in.push_back(ggml_new_tensor_4d(ctx, GGML_TYPE_F32, ne0, ne1, ne2, ne3));
    return in.back();
}

std::vector<op_case> op_cases() {
    std::vector<op_case> c;
    // the activations over 257 elements (two blocks, the last one nearly
    // idle) and over a 4-d tensor
    const std::pair<const char *, ggml_tensor * (*)(ggml_context *, ggml_tensor *)> unary[] = {
        { "gelu", ggml_gelu },   { "gelu_quick", ggml_gelu_quick }, { "silu", ggml_silu },
        { "tanh", ggml_tanh },   { "relu", ggml_relu },             { "hardsigmoid", ggml_hardsigmoid },
        { "hardswish", ggml_hardswish }, { "sqr", ggml_sqr },
    };
    // Each activation yields two cases, named with the suffixes _257 and _4d.
    for (const auto & [name, fn] : unary) {
        // A structured binding cannot be captured by a lambda before C++20, so the function
        // pointer is copied into an ordinary variable that the builders below take by value.
        auto f = fn;
        // the CPU's GELU and SiLU go through half-precision tables
        const float tol = std::string(name).rfind("gelu", 0) == 0 || std::string(name) == "silu" ? 2e-3f : 1e-5f;
        // The tolerance above is picked by name: rfind with position 0 is a prefix test, so "gelu"
        // and "gelu_quick" both match and get 2e-3 along with "silu", while "tanh" and the others
        // stay at 1e-5.
        c.push_back({ std::string(name) + "_257", [f](ggml_context * ctx, std::vector<ggml_tensor *> & in) {
                         return f(ctx, f32(ctx, in, 257));
                     }, tol });
        // 33 * 5 * 3 * 2 = 990 elements, with each of the four dimensions larger than one, so a
        // launcher that counted rows or matrices but not the whole tensor would leave a tail
        // wrong.
        c.push_back({ std::string(name) + "_4d", [f](ggml_context * ctx, std::vector<ggml_tensor *> & in) {
                         return f(ctx, f32(ctx, in, 33, 5, 3, 2));
                     }, tol });
    }
    c.push_back({ "leaky_relu", [](ggml_context * ctx, std::vector<ggml_tensor *> & in) {
                     return ggml_leaky_relu(ctx, f32(ctx, in, 100, 7), 0.1f, false);
                 } });
    c.push_back({ "scale", [](ggml_context * ctx, std::vector<ggml_tensor *> & in) {
                     return ggml_scale(ctx, f32(ctx, in, 300, 3), 0.125f);
                 } });
    c.push_back({ "clamp", [](ggml_context * ctx, std::vector<ggml_tensor *> & in) {
                     return ggml_clamp(ctx, f32(ctx, in, 70, 9), -1.0f, 1.5f);
                 } });
    // Passing a's own strides makes each row of b land in the matching row of a. At offset 0, b
    // covers columns 0 to 4, rows 0 to 3 and matrices 0 and 1; the rest of a has to come through
    // unchanged.
    c.push_back({ "acc_corner", [](ggml_context * ctx, std::vector<ggml_tensor *> & in) {
                     ggml_tensor * a = f32(ctx, in, 16, 12, 3);
                     ggml_tensor * b = f32(ctx, in, 5, 4, 2);
                     return ggml_acc(ctx, a, b, a->nb[1], a->nb[2], a->nb[3], 0);
                 } });
    // The offset is in bytes: a has strides of 64 and 768, so 768 + 3 * 64 + 8 = 968, which is
    // matrix 1, row 3, column 2. There b covers columns 2 to 6, rows 3 to 6 and matrices 1 and 2,
    // ending in a's last matrix.
    c.push_back({ "acc_offset", [](ggml_context * ctx, std::vector<ggml_tensor *> & in) {
                     ggml_tensor * a = f32(ctx, in, 16, 12, 3);
                     ggml_tensor * b = f32(ctx, in, 5, 4, 2);
                     return ggml_acc(ctx, a, b, a->nb[1], a->nb[2], a->nb[3], a->nb[2] + 3 * a->nb[1] + 8);
                 } });
    // Twelve heads are not a power of two, so both slope sequences are used: one for the first 8
    // heads and another for the remaining 4.
    c.push_back({ "alibi", [](ggml_context * ctx, std::vector<ggml_tensor *> & in) {
                     return ggml_alibi(ctx, f32(ctx, in, 40, 6, 12), 0, 12, 8.0f);
                 }, 1e-4f });
    // The same heads with two entries along dim 3, so the head index has to restart for the second
    // batch instead of running on to 23.
    c.push_back({ "alibi_batches", [](ggml_context * ctx, std::vector<ggml_tensor *> & in) {
                     return ggml_alibi(ctx, f32(ctx, in, 40, 6, 12, 2), 0, 12, 8.0f);
                 }, 1e-4f });
    // A node without inputs: the upload loop has nothing to do. The length is ceil((300 - 0.5) /
    // 0.75) = 400 elements.
    c.push_back({ "arange", [](ggml_context * ctx, std::vector<ggml_tensor *> & in) {
                     return ggml_arange(ctx, 0.5f, 300.0f, 0.75f);
                 } });
    // The tensors are joined along dim 2, 4 + 5 = 9 matrices, and must agree in the other
    // dimensions. With two entries along dim 3 the switch from a to the second tensor happens
    // twice, not just once at the end of a.
    c.push_back({ "concat", [](ggml_context * ctx, std::vector<ggml_tensor *> & in) {
                     ggml_tensor * a = f32(ctx, in, 20, 3, 4, 2);
                     return ggml_concat(ctx, a, f32(ctx, in, 20, 3, 5, 2));
                 } });
    // With n_past 2, a column is masked when it exceeds 2 + row: row 0 keeps columns 0 to 2 and
    // row 7 keeps columns 0 to 9.
    c.push_back({ "diag_mask_inf", [](ggml_context * ctx, std::vector<ggml_tensor *> & in) {
                     return ggml_diag_mask_inf(ctx, f32(ctx, in, 40, 8, 3), 2);
                 } });
    // The padding grows three dimensions at once, from 3 x 2 x 2 to 4 x 3 x 4, so 12 of the 48
    // results are copied values and the other 36 are zeros.
    c.push_back({ "pad", [](ggml_context * ctx, std::vector<ggml_tensor *> & in) {
                     return ggml_pad(ctx, f32(ctx, in, 3, 2, 2), 1, 1, 2, 0);
                 } });
    // A single row grows from 300 to 320 floats, so both the copied part and the whole row are
    // longer than 256.
    c.push_back({ "pad_wide", [](ggml_context * ctx, std::vector<ggml_tensor *> & in) {
                     return ggml_pad(ctx, f32(ctx, in, 300, 3), 20, 0, 0, 0);
                 } });
    // The factor applies to the first two dimensions: 7 x 5 becomes 21 x 15, and the 3 matrices
    // stay 3.
    c.push_back({ "upscale", [](ggml_context * ctx, std::vector<ggml_tensor *> & in) {
                     return ggml_upscale(ctx, f32(ctx, in, 7, 5, 3), 3);
                 } });
    return c;
}

class CudaOps : public CudaHost, public testing::WithParamInterface<op_case> {};

// Masked entries: about -FLT_MAX on the device, -inf on the CPU.
bool both_masked(float gpu, float cpu) {
    // The threshold lies a little above -FLT_MAX, which is about -3.4e38, so the device may give
    // either that or -inf. An entry masked on the device but finite on the CPU does not match here
    // and goes on to the numeric comparison.
    return cpu == -INFINITY && gpu <= -3.0e38f;
}

TEST_P(CudaOps, EqualsTheCpu) {
    const op_case & c = GetParam();
    ggml_backend_t cuda = ggml_backend_cuda_init(0);
    ggml_backend_t cpu = ggml_backend_cpu_init();
    {
        // The inner scope destroys both graphs before the backends are freed below.
        graph_run on_gpu(cuda, c.build);
        graph_run on_cpu(cpu, c.build);
        // Asked before anything is computed, so a case the support table refuses stops here and
        // does not reach a launcher.
        ASSERT_TRUE(ggml_backend_supports_op(cuda, on_gpu.out)) << c.name;
        std::mt19937 rng(7);
        for (size_t i = 0; i < on_gpu.inputs.size(); ++i) {
            // The bytes are drawn once per input and uploaded to both graphs. Drawing separately
            // for each graph would advance the generator and compare results of different data.
            const auto data = random_bytes(on_gpu.inputs[i], rng);
            on_gpu.set(i, data);
            on_cpu.set(i, data);
        }
        const std::vector<float> g = on_gpu.compute(cuda);
        const std::vector<float> r = on_cpu.compute(cpu);
        ASSERT_EQ(g.size(), r.size());
        for (size_t i = 0; i < g.size(); ++i) {
            if (both_masked(g[i], r[i])) {
                continue;
            }
            // The bound is absolute for small results and relative above 1: with a tolerance of
            // 1e-5, a CPU value of 0.01 allows a difference of 1e-5 and a value of 50 allows 5e-4.
            ASSERT_NEAR(g[i], r[i], c.tol * std::max(1.0f, std::fabs(r[i]))) << c.name << " at " << i;
        }
    }
    ggml_backend_free(cpu);
    ggml_backend_free(cuda);
}

// The case names become gtest parameter names, so they have to be unique and consist of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Launchers, CudaOps, testing::ValuesIn(op_cases()),
                         [](const testing::TestParamInfo<op_case> & p) { return p.param.name; });

// The examples of the launchers' own edge cases.
class CudaOpValues : public CudaHost {};

// Runs one node on device 1, while the comparisons with the CPU use device 0. inputs[i] is
// uploaded to the i-th tensor the builder pushed, and the byte count comes from the vector, so its
// length has to match that tensor's element count.
std::vector<float> run_one(const builder & build, const std::vector<std::vector<float>> & inputs) {
    ggml_backend_t cuda = ggml_backend_cuda_init(1);
    std::vector<float> out;
    {
        graph_run g(cuda, build);
        for (size_t i = 0; i < inputs.size(); ++i) {
            ggml_backend_tensor_set(g.inputs[i], inputs[i].data(), 0, inputs[i].size() * sizeof(float));
        }
        out = g.compute(cuda);
    }
    ggml_backend_free(cuda);
    return out;
}

// The checks index into x: 0 is -3, 1 is -2, 2 is -1, 3 is 0, 4 is 1, 5 is 3 and 6 is NaN.
TEST_F(CudaOpValues, ActivationExamples) {
    const std::vector<float> x = { -3.0f, -2.0f, -1.0f, 0.0f, 1.0f, 3.0f, NAN };
    auto unary = [&](ggml_tensor * (*fn)(ggml_context *, ggml_tensor *)) {
        return run_one([fn](ggml_context * ctx, std::vector<ggml_tensor *> & in) { return fn(ctx, f32(ctx, in, 7)); },
                       { x });
    };
    const auto relu = unary(ggml_relu);
    EXPECT_EQ(relu[2], 0.0f);
    EXPECT_EQ(relu[5], 3.0f);
    // Hard sigmoid is (x + 3) / 6 limited to 0..1, so -3 and 3 are exactly the two ends and 0
    // gives one half.
    const auto hs = unary(ggml_hardsigmoid);
    EXPECT_EQ(hs[0], 0.0f);
    EXPECT_EQ(hs[3], 0.5f);
    EXPECT_EQ(hs[5], 1.0f);
    // Hard swish multiplies x by its hard sigmoid: 1 * (1 + 3) / 6 = 2/3.
    EXPECT_FLOAT_EQ(unary(ggml_hardswish)[4], 2.0f / 3.0f);
    const auto lr = run_one([](ggml_context * ctx, std::vector<ggml_tensor *> & in) {
        return ggml_leaky_relu(ctx, f32(ctx, in, 7), 0.1f, false);
    }, { x });
    EXPECT_FLOAT_EQ(lr[1], -0.2f);
    EXPECT_EQ(lr[5], 3.0f);
    const auto cl = run_one([](ggml_context * ctx, std::vector<ggml_tensor *> & in) {
        return ggml_clamp(ctx, f32(ctx, in, 7), 0.0f, 2.0f);
    }, { x });
    // The bounds 0 and 2 cut -3 and 3. NaN has to stay NaN, which a clamp written with fmin and
    // fmax would not give, since those return the operand that is a number.
    EXPECT_EQ(cl[0], 0.0f);
    EXPECT_EQ(cl[5], 2.0f);
    EXPECT_TRUE(std::isnan(cl[6]));
    const auto sc = run_one([](ggml_context * ctx, std::vector<ggml_tensor *> & in) {
        return ggml_scale(ctx, f32(ctx, in, 1), 0.0f);
    }, { { INFINITY } });
    // Infinity times zero is NaN, so a launcher may not treat a factor of 0 as a plain fill with
    // zeros.
    EXPECT_TRUE(std::isnan(sc[0]));
}

TEST_F(CudaOpValues, AlibiSlopes) {
    // 12 heads, bias 8: slopes 2^-1 (head 0), 2^-8 (head 7), 2^-0.5 (head 8),
    // 2^-3.5 (head 11), times the column
    const std::vector<float> zeros(2 * 12, 0.0f);
    // The input is all zeros, so the output is the bias alone. Each head holds two floats, which
    // puts column 1 of head h at h * 2 + 1, and there the bias equals the slope itself. For head
    // 11 the second sequence gives (2^-0.5)^(2 * 3 + 1) = 2^-3.5.
    const auto r = run_one([](ggml_context * ctx, std::vector<ggml_tensor *> & in) {
        return ggml_alibi(ctx, f32(ctx, in, 2, 1, 12), 0, 12, 8.0f);
    }, { zeros });
    EXPECT_NEAR(r[0 * 2 + 1], 0.5f, 1e-6f);
    EXPECT_NEAR(r[7 * 2 + 1], std::pow(2.0f, -8.0f), 1e-7f);
    EXPECT_NEAR(r[8 * 2 + 1], std::pow(2.0f, -0.5f), 1e-6f);
    EXPECT_NEAR(r[11 * 2 + 1], std::pow(2.0f, -3.5f), 1e-6f);
    EXPECT_EQ(r[0], 0.0f);
}

TEST_F(CudaOpValues, ArangeAndDiagMask) {
    const auto a = run_one([](ggml_context * ctx, std::vector<ggml_tensor *> &) {
        return ggml_arange(ctx, 0.0f, 1.0f, 0.3f);
    }, {});
    // ceil(1 / 0.3) = 4 elements: 0, 0.3, 0.6 and 0.9; the stop value is not included.
    ASSERT_EQ(a.size(), 4u);
    EXPECT_FLOAT_EQ(a[3], 0.9f);
    std::vector<float> ones(4 * 8, 1.0f);
    const auto m = run_one([](ggml_context * ctx, std::vector<ggml_tensor *> & in) {
        return ggml_diag_mask_inf(ctx, f32(ctx, in, 4, 4, 2), 0);
    }, { ones });
    // The two 4 x 4 matrices lie one after the other, so rows 4 to 7 are rows 0 to 3 of the second
    // matrix. The row % 4 below makes the diagonal restart there.
    for (int row = 0; row < 8; ++row) {
        for (int col = 0; col < 4; ++col) {
            const float v = m[row * 4 + col];
            if (col > row % 4) {
                EXPECT_LE(v, -3.0e38f);
            } else {
                EXPECT_EQ(v, 1.0f);
            }
        }
    }
}

// --- the support table ---

struct support_case {
    std::string name;
    builder build;
    // The answer expected from ggml_backend_supports_op; when it is true, a node of type F32 is
    // computed as well.
    bool supported;
};

ggml_tensor * typed(ggml_context * ctx, std::vector<ggml_tensor *> & in, ggml_type type, int64_t ne0, int64_t ne1 = 1,
                    int64_t ne2 = 1, int64_t ne3 = 1) {
    in.push_back(ggml_new_tensor_4d(ctx, type, ne0, ne1, ne2, ne3));
    return in.back();
}

std::vector<support_case> support_cases() {
    std::vector<support_case> c;
    auto add = [&](const char * name, bool ok, builder b) { c.push_back({ name, std::move(b), ok }); };
    add("silu_f32", true, [](ggml_context * ctx, std::vector<ggml_tensor *> & in) {
        return ggml_silu(ctx, f32(ctx, in, 64, 4));
    });
    add("silu_f16", false, [](ggml_context * ctx, std::vector<ggml_tensor *> & in) {
        return ggml_silu(ctx, typed(ctx, in, GGML_TYPE_F16, 64, 4));
    });
    // Swapping the first two dimensions leaves the data in place and changes the strides, so
    // neighbours along dim 0 are 64 floats apart and the source is no longer contiguous.
    add("silu_permuted", false, [](ggml_context * ctx, std::vector<ggml_tensor *> & in) {
        return ggml_silu(ctx, ggml_permute(ctx, f32(ctx, in, 64, 4), 1, 0, 2, 3));
    });
    add("unary_abs", false, [](ggml_context * ctx, std::vector<ggml_tensor *> & in) {
        return ggml_abs(ctx, f32(ctx, in, 64));
    });
    add("sqr_transposed", false, [](ggml_context * ctx, std::vector<ggml_tensor *> & in) {
        return ggml_sqr(ctx, ggml_transpose(ctx, f32(ctx, in, 8, 8)));
    });
    add("scale_f16", false, [](ggml_context * ctx, std::vector<ggml_tensor *> & in) {
        return ggml_scale(ctx, typed(ctx, in, GGML_TYPE_F16, 64), 2.0f);
    });
    // A view of the first 32 of 64 floats is still contiguous, so being a view is no reason for
    // refusal. The registered input is the whole tensor underneath.
    add("clamp_view", true, [](ggml_context * ctx, std::vector<ggml_tensor *> & in) {
        return ggml_clamp(ctx, ggml_view_1d(ctx, f32(ctx, in, 64), 32, 0), 0.0f, 1.0f);
    });
    // The y and z sizes of a CUDA launch grid end at 65535, and 70000 rows exceed that.
    add("alibi_rows_past_grid", false, [](ggml_context * ctx, std::vector<ggml_tensor *> & in) {
        return ggml_alibi(ctx, f32(ctx, in, 2, 70000, 1), 0, 1, 8.0f);
    });
    // Both tensors are 4 x 4 x 2, so the permutation keeps the shape that ggml_concat requires and
    // the strides are the sole difference.
    add("concat_permuted", false, [](ggml_context * ctx, std::vector<ggml_tensor *> & in) {
        ggml_tensor * a = ggml_cont(ctx, f32(ctx, in, 4, 4, 2));
        return ggml_concat(ctx, a, ggml_permute(ctx, f32(ctx, in, 4, 4, 2), 1, 0, 2, 3));
    });
    add("pad_4d", false, [](ggml_context * ctx, std::vector<ggml_tensor *> & in) {
        return ggml_pad(ctx, f32(ctx, in, 4, 4, 2, 2), 1, 0, 0, 0);
    });
    add("pad_dim3", false, [](ggml_context * ctx, std::vector<ggml_tensor *> & in) {
        return ggml_pad(ctx, f32(ctx, in, 4, 4, 2), 0, 0, 0, 1);
    });
    // The output's rows count here: 40000 input rows would fit a grid dimension, but the factor 2
    // makes them 80000.
    add("upscale_rows_past_grid", false, [](ggml_context * ctx, std::vector<ggml_tensor *> & in) {
        return ggml_upscale(ctx, f32(ctx, in, 2, 40000), 2);
    });
    add("upscale_4d", false, [](ggml_context * ctx, std::vector<ggml_tensor *> & in) {
        return ggml_upscale(ctx, f32(ctx, in, 2, 2, 2, 2), 2);
    });
    add("acc_4d", false, [](ggml_context * ctx, std::vector<ggml_tensor *> & in) {
        ggml_tensor * a = f32(ctx, in, 8, 8, 2, 2);
        return ggml_acc(ctx, a, f32(ctx, in, 2, 2), a->nb[1], a->nb[2], a->nb[3], 0);
    });
    // An offset of 2 bytes points into the middle of a float, so it cannot be turned into an
    // element index.
    add("acc_odd_offset", false, [](ggml_context * ctx, std::vector<ggml_tensor *> & in) {
        ggml_tensor * a = f32(ctx, in, 8, 8);
        return ggml_acc(ctx, a, f32(ctx, in, 2, 2), a->nb[1], a->nb[2], a->nb[3], 2);
    });
    // The rows of b are 6 floats wide but are placed 4 floats (16 bytes) apart: row 0 covers
    // floats 0 to 5 and row 1 floats 4 to 9, so two elements would be added to by two rows.
    add("acc_rows_wider_than_stride", false, [](ggml_context * ctx, std::vector<ggml_tensor *> & in) {
        ggml_tensor * a = f32(ctx, in, 8, 8);
        return ggml_acc(ctx, a, f32(ctx, in, 6, 2), 4 * 4, a->nb[2], a->nb[3], 0);
    });
    // The type is changed after the node is built. The test does not compute refused cases, so
    // this mismatched tensor is used for the table query alone.
    add("diag_mask_f16", false, [](ggml_context * ctx, std::vector<ggml_tensor *> & in) {
        ggml_tensor * n = ggml_diag_mask_inf(ctx, f32(ctx, in, 8, 8), 0);
        n->type = GGML_TYPE_F16; // what a launcher would be handed
        return n;
    });
    add("sub_not_built", false, [](ggml_context * ctx, std::vector<ggml_tensor *> & in) {
        ggml_tensor * a = f32(ctx, in, 8);
        return ggml_sub(ctx, a, a);
    });
    // the lattice i-quants have no kernel and no converter
    add("mul_mat_lattice_type", false, [](ggml_context * ctx, std::vector<ggml_tensor *> & in) {
        // The pointer is copied out of the vector before f32 pushes the second input, because
        // back() would then name that one.
        in.push_back(ggml_new_tensor_2d(ctx, GGML_TYPE_IQ2_XS, 256, 8));
        ggml_tensor * w = in.back();
        return ggml_mul_mat(ctx, w, f32(ctx, in, 256, 16));
    });
    // A reshape computes nothing and shares its source's data, so the comparison amounts to
    // reading the uploaded input back through the new shape.
    add("reshape", true, [](ggml_context * ctx, std::vector<ggml_tensor *> & in) {
        return ggml_reshape_1d(ctx, f32(ctx, in, 8, 8), 64);
    });
    return c;
}

class CudaSupport : public CudaHost, public testing::WithParamInterface<support_case> {};

// The table's answer; an accepted node also runs through the shim and
// equals the CPU.
TEST_P(CudaSupport, TableMatchesTheLaunchers) {
    const support_case & c = GetParam();
    ggml_backend_t cuda = ggml_backend_cuda_init(0);
    ggml_backend_t cpu = ggml_backend_cpu_init();
    {
        graph_run on_gpu(cuda, c.build);
        EXPECT_EQ(ggml_backend_supports_op(cuda, on_gpu.out), c.supported) << c.name;
        // Refused nodes end at the table query: the CPU graph is built and data uploaded just for
        // accepted ones.
        if (c.supported && on_gpu.out->type == GGML_TYPE_F32) {
            graph_run on_cpu(cpu, c.build);
            std::mt19937 rng(3);
            for (size_t i = 0; i < on_gpu.inputs.size(); ++i) {
                const auto data = random_bytes(on_gpu.inputs[i], rng);
                on_gpu.set(i, data);
                on_cpu.set(i, data);
            }
            const auto g = on_gpu.compute(cuda);
            const auto r = on_cpu.compute(cpu);
            for (size_t i = 0; i < r.size(); ++i) {
                // the CPU's SiLU goes through half-precision tables
                ASSERT_NEAR(g[i], r[i], 2e-3f * std::max(1.0f, std::fabs(r[i]))) << c.name << " at " << i;
            }
        }
    }
    ggml_backend_free(cpu);
    ggml_backend_free(cuda);
}

INSTANTIATE_TEST_SUITE_P(Table, CudaSupport, testing::ValuesIn(support_cases()),
                         [](const testing::TestParamInfo<support_case> & p) { return p.param.name; });

// Nodes the table refuses (F16, permuted sources) go to the CPU through the
// scheduler; the whole graph equals the CPU's.
std::vector<float> sched_run(std::vector<ggml_backend_t> backends, std::vector<ggml_backend_buffer_type_t> bufts,
                             int * n_splits) {
    // Backends are listed in order of priority and the scheduler expects the CPU last, which holds
    // for the device run and also for the run with the CPU alone.
    ggml_backend_sched_t sched =
        ggml_backend_sched_new(backends.data(), bufts.data(), (int) backends.size(), 256, false);
    // With no_alloc set, the contexts hold tensor and graph descriptions and no data; the memory
    // comes from the buffer for x and from the scheduler for the rest.
    ggml_init_params params = { 64 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true };
    ggml_context * ctx = ggml_init(params);
    // x is a weight in the first backend's memory, which draws its users there
    ggml_context * wctx = ggml_init(params);
    // x gets a context of its own because ggml_backend_alloc_ctx_tensors allocates the whole
    // context; the graph's nodes have to stay unallocated so the scheduler can place them.
    ggml_tensor * x = ggml_new_tensor_2d(wctx, GGML_TYPE_F32, 48, 6);
    ggml_backend_buffer_t wbuf = ggml_backend_alloc_ctx_tensors(wctx, backends[0]);
    ggml_backend_buffer_set_usage(wbuf, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    ggml_tensor * h = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 48, 6);
    ggml_set_input(h);
    ggml_tensor * a = ggml_silu(ctx, x);                                // device
    // rows of half the width: strided, which the device refuses
    ggml_tensor * p = ggml_gelu(ctx, ggml_view_2d(ctx, a, 24, 6, a->nb[1], 0));
    // p is 24 x 6, so its transpose is 6 x 24. The cont turns the strided transpose into a
    // contiguous tensor, which is the form the scale can take on the device.
    ggml_tensor * s = ggml_scale(ctx, ggml_cont(ctx, ggml_transpose(ctx, p)), 0.5f);
    // The copy converts the F16 input to F32 before squaring, giving a second branch that starts
    // from an input instead of a weight.
    ggml_tensor * f = ggml_sqr(ctx, ggml_cpy(ctx, h, ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 48, 6)));
    // Transposing s again restores 24 x 6, which matches the first 24 columns of f, so the result
    // has 144 floats.
    ggml_tensor * out = ggml_add(ctx, ggml_cont(ctx, ggml_transpose(ctx, s)), ggml_view_2d(ctx, f, 24, 6, f->nb[1], 0));
    ggml_set_output(out);
    ggml_cgraph * gf = ggml_new_graph(ctx);
    ggml_build_forward_expand(gf, out);

    // The fixed seed, and drawing x before h, give the device run and the CPU run identical data.
    std::mt19937 rng(11);
    const auto xd = random_bytes(x, rng);
    const auto hd = random_bytes(h, rng);
    // h has no memory until the scheduler allocates the graph, so its upload has to come after
    // this call.
    EXPECT_TRUE(ggml_backend_sched_alloc_graph(sched, gf));
    ggml_backend_tensor_set(x, xd.data(), 0, xd.size());
    ggml_backend_tensor_set(h, hd.data(), 0, hd.size());
    EXPECT_EQ(ggml_backend_sched_graph_compute(sched, gf), GGML_STATUS_SUCCESS);
    *n_splits = ggml_backend_sched_get_n_splits(sched);
    std::vector<float> r(ggml_nelements(out));
    // The result is read before the scheduler is freed, since the scheduler owns the memory of the
    // graph's nodes.
    ggml_backend_tensor_get(out, r.data(), 0, ggml_nbytes(out));
    ggml_backend_sched_free(sched);
    ggml_backend_buffer_free(wbuf);
    ggml_free(wctx);
    ggml_free(ctx);
    return r;
}

TEST_F(CudaHost, SchedulerSendsRefusedNodesToTheCpu) {
    ggml_backend_t cuda = ggml_backend_cuda_init(0);
    ggml_backend_t cpu = ggml_backend_cpu_init();
    int splits = 0;
    // The CPU's tensors go into the CUDA host buffer type here, while the reference run below uses
    // the plain CPU one.
    const auto got = sched_run({ cuda, cpu }, { ggml_backend_cuda_buffer_type(0), ggml_backend_cuda_host_buffer_type() },
                               &splits);
    // At least two splits show that the graph was divided, and the launch count shows that the
    // device did part of the work. Matching values alone would also come from a graph run wholly
    // on the CPU.
    EXPECT_GE(splits, 2);
    EXPECT_GT(calls("cudaLaunchKernel"), 0);
    const auto want = sched_run({ cpu }, { ggml_backend_cpu_buffer_type() }, &splits);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        ASSERT_NEAR(got[i], want[i], 2e-3f * std::max(1.0f, std::fabs(want[i]))) << i;
    }
    ggml_backend_free(cpu);
    ggml_backend_free(cuda);
}

// A large batch against host weights is offered to the device only when
// the device runs the node: a product it has no launcher for stays on the
// CPU.
TEST_F(CudaHost, SchedulerOffloadsOnlyWhatTheDeviceRuns) {
    ggml_backend_t cuda = ggml_backend_cuda_init(0);
    ggml_backend_t cpu = ggml_backend_cpu_init();
    ggml_backend_t backends[2] = { cuda, cpu };
    ggml_backend_buffer_type_t bufts[2] = { ggml_backend_cuda_buffer_type(0), ggml_backend_cpu_buffer_type() };
    ggml_backend_sched_t sched = ggml_backend_sched_new(backends, bufts, 2, 64, false);
    ggml_init_params params = { 16 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true };
    ggml_context * wctx = ggml_init(params);
    // The weight sits in CPU memory and is marked as a weight, the situation in which the
    // scheduler considers offloading its user to a device of higher priority.
    ggml_tensor * w = ggml_new_tensor_2d(wctx, GGML_TYPE_F32, 16, 8);
    ggml_backend_buffer_t wbuf = ggml_backend_alloc_ctx_tensors(wctx, cpu);
    ggml_backend_buffer_set_usage(wbuf, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    std::vector<float> wd(16 * 8, 0.5f);
    ggml_backend_tensor_set(w, wd.data(), 0, ggml_nbytes(w));

    ggml_context * ctx = ggml_init(params);
    // a batch of 40 rows in two matrices along dim 3, which the weight is
    // broadcast over: the device's products take no broadcast there
    ggml_tensor * x = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 16, 40, 1, 2);
    ggml_set_input(x);
    ggml_tensor * y = ggml_mul_mat(ctx, w, x);
    ggml_set_output(y);
    ggml_cgraph * gf = ggml_new_graph(ctx);
    ggml_build_forward_expand(gf, y);
    // These two answers are the premise: the device would like the batch but cannot run the node.
    // If either changed, the values below would no longer show that the scheduler consults both.
    ASSERT_TRUE(ggml_backend_offload_op(cuda, y));
    ASSERT_FALSE(ggml_backend_supports_op(cuda, y));
    ASSERT_TRUE(ggml_backend_sched_alloc_graph(sched, gf));
    std::vector<float> xd(16 * 40 * 2, 2.0f);
    ggml_backend_tensor_set(x, xd.data(), 0, ggml_nbytes(x));
    ASSERT_EQ(ggml_backend_sched_graph_compute(sched, gf), GGML_STATUS_SUCCESS);
    std::vector<float> yd(8 * 40 * 2);
    ggml_backend_tensor_get(y, yd.data(), 0, ggml_nbytes(y));
    for (float v : yd) {
        // Each result sums 16 products of 0.5 * 2.0, which is 16. All the terms are exact in
        // float, so equality can be required for the 8 * 40 * 2 values.
        ASSERT_EQ(v, 16.0f);
    }
    ggml_backend_sched_free(sched);
    ggml_free(ctx);
    ggml_backend_buffer_free(wbuf);
    ggml_free(wctx);
    ggml_backend_free(cpu);
    ggml_backend_free(cuda);
}

} // namespace
