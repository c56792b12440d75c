// The third-generation offload's element-wise and row launchers against the
// v3 CPU computing the same node, through the CPU kernel shim on a fake
// device: activations, norms, sorting and row sums, broadcasts, scale and
// clamp, masks and soft-max, layout operations, im2col, RoPE and row
// gathers, each with its operands on the device and again with every
// tensor on the host through the hook's staging. Values agree bit for bit where the device does the CPU's
// arithmetic, and within a tolerance where the CPU reads a half-precision
// table (GELU, SiLU, the soft-max exponential) or sums in another order.

#include "v3-cuda-ops-fixture.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <numeric>

V3_CUDA_MACHINE();

namespace {

using namespace v3_cuda_ops;
using namespace ggml_v3_cuda;

class V3CudaOp : public testing::TestWithParam<op_case> {};

TEST_P(V3CudaOp, EqualsTheV3Cpu) { expect_case(GetParam()); }

// The same nodes with all their tensors on the host, through the staging
// of the compute hook.
class V3CudaOpStaged : public testing::TestWithParam<op_case> {};

TEST_P(V3CudaOpStaged, EqualsTheV3Cpu) {
    std::vector<float> gpu, cpu;
    run_case_staged(GetParam(), gpu, cpu);
    expect_agree(GetParam().name, gpu, cpu, GetParam().agree, GetParam().tol);
}

// The cases of `all` whose operands the staging can bring over.
std::vector<op_case> stageable(const std::vector<op_case> & all) {
    std::vector<op_case> r;
    std::copy_if(all.begin(), all.end(), std::back_inserter(r), [](const op_case & c) { return c.stageable; });
    return r;
}

// --- activations, SQR, LEAKY_RELU, norms, DIAG_MASK_INF, SUM_ROWS, ARGSORT ---

// Distinct values: a permutation of 0 .. n - 1, scaled.
std::vector<float> distinct_values(size_t, int64_t n, std::mt19937 & rng) {
    std::vector<float> v(n);
    std::iota(v.begin(), v.end(), 0.0f);
    std::shuffle(v.begin(), v.end(), rng);
    for (float & x : v) {
        x = x * 0.25f - 3.0f;
    }
    return v;
}

// Uniform values with the special ones in front: NaN, -0, +0, -inf, +inf.
std::vector<float> special_values(size_t i, int64_t n, std::mt19937 & rng) {
    std::vector<float> v = uniform_values(i, n, rng);
    const float special[] = { std::nanf(""), -0.0f, 0.0f, -INFINITY, INFINITY };
    std::copy(std::begin(special), std::end(special), v.begin());
    return v;
}

std::vector<op_case> small_op_cases() {
    std::vector<op_case> c;
    // 257 values: the second block's last 255 threads do nothing
    c.push_back({ "sqr_257", [](ggml_v3_context * ctx, std::vector<ggml_v3_tensor *> & in) {
                     return ggml_v3_sqr(ctx, input(ctx, in, F32, 257));
                 }, ggml_v3_cuda_op_sqr });
    c.push_back({ "leaky_relu", [](ggml_v3_context * ctx, std::vector<ggml_v3_tensor *> & in) {
                     return ggml_v3_leaky_relu(ctx, input(ctx, in, F32, 100, 7), 0.1f, false);
                 }, ggml_v3_cuda_op_leaky_relu });
    c.push_back({ "relu", [](ggml_v3_context * ctx, std::vector<ggml_v3_tensor *> & in) {
                     return ggml_v3_relu(ctx, input(ctx, in, F32, 300, 3));
                 }, ggml_v3_cuda_op_relu });
    // the v3 CPU passes NaN and -0 through
    c.push_back({ "relu_special", [](ggml_v3_context * ctx, std::vector<ggml_v3_tensor *> & in) {
                     return ggml_v3_relu(ctx, input(ctx, in, F32, 40));
                 }, ggml_v3_cuda_op_relu, agreement::bits, 0.0f, special_values });
    c.push_back({ "tanh", [](ggml_v3_context * ctx, std::vector<ggml_v3_tensor *> & in) {
                     return ggml_v3_tanh(ctx, input(ctx, in, F32, 300, 3));
                 }, ggml_v3_cuda_op_tanh, agreement::near, 1e-6f });
    // the v3 CPU reads GELU and SiLU from half-precision tables
    c.push_back({ "gelu", [](ggml_v3_context * ctx, std::vector<ggml_v3_tensor *> & in) {
                     return ggml_v3_gelu(ctx, input(ctx, in, F32, 300, 3));
                 }, ggml_v3_cuda_op_gelu, agreement::near, 4e-3f });
    c.push_back({ "gelu_quick", [](ggml_v3_context * ctx, std::vector<ggml_v3_tensor *> & in) {
                     return ggml_v3_gelu_quick(ctx, input(ctx, in, F32, 300, 3));
                 }, ggml_v3_cuda_op_gelu_quick, agreement::near, 4e-3f });
    c.push_back({ "silu", [](ggml_v3_context * ctx, std::vector<ggml_v3_tensor *> & in) {
                     return ggml_v3_silu(ctx, input(ctx, in, F32, 300, 3));
                 }, ggml_v3_cuda_op_silu, agreement::near, 4e-3f });
    // 512 columns: a warp per row; 4096: 1024 threads per row
    for (int64_t ncols : { 512, 4096 }) {
        const std::string n = std::to_string(ncols);
        c.push_back({ "norm_" + n, [ncols](ggml_v3_context * ctx, std::vector<ggml_v3_tensor *> & in) {
                         return ggml_v3_norm(ctx, input(ctx, in, F32, ncols, 3, 2), 1e-5f);
                     }, ggml_v3_cuda_op_norm, agreement::near, 1e-4f });
        c.push_back({ "rms_norm_" + n, [ncols](ggml_v3_context * ctx, std::vector<ggml_v3_tensor *> & in) {
                         return ggml_v3_rms_norm(ctx, input(ctx, in, F32, ncols, 3, 2), 1e-6f);
                     }, ggml_v3_cuda_op_rms_norm, agreement::near, 1e-4f });
    }
    // groups of 1280 values (1024 threads); 10 channels in 4 groups of 3, 3,
    // 3 and 1 over two batches, each group divided by its own count
    c.push_back({ "group_norm_wide", [](ggml_v3_context * ctx, std::vector<ggml_v3_tensor *> & in) {
                     return ggml_v3_group_norm(ctx, input(ctx, in, F32, 16, 16, 40), 8);
                 }, ggml_v3_cuda_op_group_norm, agreement::near, 1e-4f });
    c.push_back({ "group_norm_uneven_batches", [](ggml_v3_context * ctx, std::vector<ggml_v3_tensor *> & in) {
                     return ggml_v3_group_norm(ctx, input(ctx, in, F32, 8, 8, 10, 2), 4);
                 }, ggml_v3_cuda_op_group_norm, agreement::near, 1e-4f });
    // rows within each of 3 channels of 5 rows, 40 columns (two blocks of 32)
    c.push_back({ "diag_mask_inf", [](ggml_v3_context * ctx, std::vector<ggml_v3_tensor *> & in) {
                     return ggml_v3_diag_mask_inf(ctx, input(ctx, in, F32, 40, 5, 3), 2);
                 }, ggml_v3_cuda_op_diag_mask_inf, agreement::masked });
    c.push_back({ "sum_rows", [](ggml_v3_context * ctx, std::vector<ggml_v3_tensor *> & in) {
                     return ggml_v3_sum_rows(ctx, input(ctx, in, F32, 100, 7, 3));
                 }, ggml_v3_cuda_op_sum_rows, agreement::near, 1e-5f });
    for (int64_t ncols : { 8, 64, 1024 }) {
        for (auto order : { GGML_V3_SORT_ORDER_ASC, GGML_V3_SORT_ORDER_DESC }) {
            const std::string name = std::string("argsort_") + (order == GGML_V3_SORT_ORDER_ASC ? "asc_" : "desc_") +
                                     std::to_string(ncols);
            c.push_back({ name, [ncols, order](ggml_v3_context * ctx, std::vector<ggml_v3_tensor *> & in) {
                             return ggml_v3_argsort(ctx, input(ctx, in, F32, ncols, 3), order);
                         }, ggml_v3_cuda_op_argsort, agreement::bits, 0.0f, distinct_values });
        }
    }
    return c;
}

INSTANTIATE_TEST_SUITE_P(SmallOps, V3CudaOp, testing::ValuesIn(small_op_cases()), case_name);
INSTANTIATE_TEST_SUITE_P(SmallOps, V3CudaOpStaged, testing::ValuesIn(stageable(small_op_cases())), case_name);

// --- ADD, MUL, DIV, REPEAT, SCALE, CLAMP ---

// Divisors away from zero.
std::vector<float> divisor_values(size_t i, int64_t n, std::mt19937 & rng) {
    std::vector<float> v = uniform_values(i, n, rng);
    if (i == 1) {
        for (float & x : v) {
            x = x < 0 ? x - 0.5f : x + 0.5f;
        }
    }
    return v;
}

// Values around and beyond [0, 6].
std::vector<float> clamp_values(size_t, int64_t n, std::mt19937 & rng) {
    std::uniform_real_distribution<float> dist(-3.0f, 9.0f);
    std::vector<float> v(n);
    for (float & x : v) {
        x = dist(rng);
    }
    v[0] = -1.0f;
    v[1] = 7.0f;
    v[2] = 3.0f;
    return v;
}

std::vector<op_case> bcast_cases() {
    std::vector<op_case> c;
    // equal shapes merge into one run
    c.push_back({ "add_same_shape", [](ggml_v3_context * ctx, std::vector<ggml_v3_tensor *> & in) {
                     return ggml_v3_add(ctx, input(ctx, in, F32, 256, 8), input(ctx, in, F32, 256, 8));
                 }, ggml_v3_cuda_op_add });
    // one src1 row for every dst row
    c.push_back({ "add_row", [](ggml_v3_context * ctx, std::vector<ggml_v3_tensor *> & in) {
                     return ggml_v3_add(ctx, input(ctx, in, F32, 4096, 4), input(ctx, in, F32, 4096, 1));
                 }, ggml_v3_cuda_op_add });
    // h = 1: blocks (1, 2, 64) over 300 planes
    c.push_back({ "mul_scalar", [](ggml_v3_context * ctx, std::vector<ggml_v3_tensor *> & in) {
                     return ggml_v3_mul(ctx, input(ctx, in, F32, 1, 2, 300), input(ctx, in, F32, 1, 1, 1));
                 }, ggml_v3_cuda_op_mul });
    c.push_back({ "mul_planes", [](ggml_v3_context * ctx, std::vector<ggml_v3_tensor *> & in) {
                     return ggml_v3_mul(ctx, input(ctx, in, F32, 10, 6, 4, 2), input(ctx, in, F32, 10, 1, 4, 1));
                 }, ggml_v3_cuda_op_mul });
    c.push_back({ "div_bcast", [](ggml_v3_context * ctx, std::vector<ggml_v3_tensor *> & in) {
                     return ggml_v3_div(ctx, input(ctx, in, F32, 33, 5, 3), input(ctx, in, F32, 33, 5, 1));
                 }, ggml_v3_cuda_op_div, agreement::bits, 0.0f, divisor_values });
    // F16 src0 and dst, F32 src1 (the v3 CPU adds F16 rows to equal shapes)
    c.push_back({ "add_f16", [](ggml_v3_context * ctx, std::vector<ggml_v3_tensor *> & in) {
                     return ggml_v3_add(ctx, input(ctx, in, F16, 64, 6), input(ctx, in, F32, 64, 6));
                 }, ggml_v3_cuda_op_add });
    // a non-contiguous src0 (a permuted view on the device) is read with
    // its own strides
    c.push_back({ "add_permuted_src0", [](ggml_v3_context * ctx, std::vector<ggml_v3_tensor *> & in) {
                     ggml_v3_tensor * a = input(ctx, in, F32, 10, 3, 2);
                     ggml_v3_tensor * b = input(ctx, in, F32, 10, 2, 1);
                     return ggml_v3_add(ctx, ggml_v3_permute(ctx, a, 0, 2, 1, 3), b);
                 }, ggml_v3_cuda_op_add, agreement::bits, 0.0f, uniform_values, operands::on_device, false });
    // a host src0 whose rows lie apart (a view of the first columns of a
    // wider matrix) reaches the launcher densely, as staging copies it
    c.push_back({ "add_staged_row_view", [](ggml_v3_context * ctx, std::vector<ggml_v3_tensor *> & in) {
                     ggml_v3_tensor * a = input(ctx, in, F32, 48, 6);
                     ggml_v3_tensor * b = input(ctx, in, F32, 40, 1);
                     return ggml_v3_add(ctx, ggml_v3_view_2d(ctx, a, 40, 6, a->nb[1], 0), b);
                 }, ggml_v3_cuda_op_add, agreement::bits, 0.0f, uniform_values, operands::staged });
    c.push_back({ "repeat_2d", [](ggml_v3_context * ctx, std::vector<ggml_v3_tensor *> & in) {
                     ggml_v3_tensor * src = input(ctx, in, F32, 2, 3);
                     return ggml_v3_repeat(ctx, src, ggml_v3_new_tensor_2d(ctx, F32, 4, 6));
                 }, ggml_v3_cuda_op_repeat });
    c.push_back({ "repeat_3d", [](ggml_v3_context * ctx, std::vector<ggml_v3_tensor *> & in) {
                     ggml_v3_tensor * src = input(ctx, in, F32, 5, 1, 2);
                     return ggml_v3_repeat(ctx, src, ggml_v3_new_tensor_3d(ctx, F32, 15, 4, 6));
                 }, ggml_v3_cuda_op_repeat });
    // 1000 values: 4 blocks, the last 24 threads write nothing
    c.push_back({ "scale_1000", [](ggml_v3_context * ctx, std::vector<ggml_v3_tensor *> & in) {
                     return ggml_v3_scale(ctx, input(ctx, in, F32, 1000), 0.125f);
                 }, ggml_v3_cuda_op_scale });
    // -1 to 0, 7 to 6, 3 stays
    c.push_back({ "clamp", [](ggml_v3_context * ctx, std::vector<ggml_v3_tensor *> & in) {
                     return ggml_v3_clamp(ctx, input(ctx, in, F32, 300), 0.0f, 6.0f);
                 }, ggml_v3_cuda_op_clamp, agreement::bits, 0.0f, clamp_values });
    // NaN and the infinities; and a range whose min lies above its max
    c.push_back({ "clamp_special", [](ggml_v3_context * ctx, std::vector<ggml_v3_tensor *> & in) {
                     return ggml_v3_clamp(ctx, input(ctx, in, F32, 40), -1.0f, 1.5f);
                 }, ggml_v3_cuda_op_clamp, agreement::bits, 0.0f, special_values });
    c.push_back({ "clamp_inverted", [](ggml_v3_context * ctx, std::vector<ggml_v3_tensor *> & in) {
                     return ggml_v3_clamp(ctx, input(ctx, in, F32, 40), 1.0f, -1.0f);
                 }, ggml_v3_cuda_op_clamp, agreement::bits, 0.0f, special_values });
    return c;
}

INSTANTIATE_TEST_SUITE_P(Broadcasts, V3CudaOp, testing::ValuesIn(bcast_cases()), case_name);
INSTANTIATE_TEST_SUITE_P(Broadcasts, V3CudaOpStaged, testing::ValuesIn(stageable(bcast_cases())), case_name);

// --- SOFT_MAX, ALIBI, PAD, UPSCALE, CONCAT, ACC, IM2COL ---

// Scores, then a mask with some minus infinities and its second row all
// minus infinity.
filler soft_max_values(int64_t ncols) {
    return [ncols](size_t i, int64_t n, std::mt19937 & rng) {
        std::vector<float> v = uniform_values(i, n, rng);
        if (i == 1) {
            for (int64_t j = 0; j < n; ++j) {
                v[j] = v[j] > 3.2f || (j >= ncols && j < 2 * ncols) ? -INFINITY : v[j] * 0.25f;
            }
        }
        return v;
    };
}

op_case soft_max_case(const std::string & name, int64_t ncols, int64_t nrows, int64_t mask_rows) {
    return { name, [=](ggml_v3_context * ctx, std::vector<ggml_v3_tensor *> & in) {
                ggml_v3_tensor * a = input(ctx, in, F32, ncols, nrows, 2);
                ggml_v3_tensor * mask = mask_rows > 0 ? input(ctx, in, F32, ncols, mask_rows) : nullptr;
                return ggml_v3_soft_max_ext(ctx, a, mask, 0.35f);
            }, ggml_v3_cuda_op_soft_max, agreement::near, 2e-3f, soft_max_values(ncols) };
}

std::vector<op_case> other_cases() {
    std::vector<op_case> c;
    // 100 columns: 128 threads, the row in shared memory; 64 with a mask of
    // fewer rows (row r takes mask row r % 4, the second all masked:
    // zeros); 4096: 1024 threads
    c.push_back(soft_max_case("soft_max_100", 100, 5, 0));
    c.push_back(soft_max_case("soft_max_64_mask", 64, 8, 4));
    c.push_back(soft_max_case("soft_max_4096_mask", 4096, 2, 2));
    // a row too long for the shared memory of a block is cached in dst
    c.push_back(soft_max_case("soft_max_12288_mask", 12288, 1, 1));
    c.push_back({ "alibi", [](ggml_v3_context * ctx, std::vector<ggml_v3_tensor *> & in) {
                     return ggml_v3_alibi(ctx, input(ctx, in, F32, 40, 3, 12), 0, 12, 8.0f);
                 }, ggml_v3_cuda_op_alibi, agreement::near, 1e-5f });
    c.push_back({ "alibi_batches", [](ggml_v3_context * ctx, std::vector<ggml_v3_tensor *> & in) {
                     return ggml_v3_alibi(ctx, input(ctx, in, F32, 40, 3, 12, 2), 0, 12, 8.0f);
                 }, ggml_v3_cuda_op_alibi, agreement::near, 1e-5f });
    c.push_back({ "pad", [](ggml_v3_context * ctx, std::vector<ggml_v3_tensor *> & in) {
                     return ggml_v3_pad(ctx, input(ctx, in, F32, 300, 3, 2), 5, 2, 1, 0);
                 }, ggml_v3_cuda_op_pad });
    c.push_back({ "upscale", [](ggml_v3_context * ctx, std::vector<ggml_v3_tensor *> & in) {
                     return ggml_v3_upscale(ctx, input(ctx, in, F32, 7, 5, 3), 3);
                 }, ggml_v3_cuda_op_upscale });
    // one launch per index of dimension 3
    c.push_back({ "concat_4d", [](ggml_v3_context * ctx, std::vector<ggml_v3_tensor *> & in) {
                     return ggml_v3_concat(ctx, input(ctx, in, F32, 300, 3, 2, 2), input(ctx, in, F32, 300, 3, 3, 2));
                 }, ggml_v3_cuda_op_concat });
    c.push_back({ "acc_window", [](ggml_v3_context * ctx, std::vector<ggml_v3_tensor *> & in) {
                     ggml_v3_tensor * a = input(ctx, in, F32, 10, 8, 3);
                     ggml_v3_tensor * b = input(ctx, in, F32, 4, 3, 2);
                     return ggml_v3_acc(ctx, a, b, a->nb[1], a->nb[2], a->nb[3], 2 * a->nb[1] + 3 * sizeof(float));
                 }, ggml_v3_cuda_op_acc });
    // a window that starts past dst's last row leaves dst = src0
    c.push_back({ "acc_offset_past_end", [](ggml_v3_context * ctx, std::vector<ggml_v3_tensor *> & in) {
                     ggml_v3_tensor * a = input(ctx, in, F32, 10, 8);
                     ggml_v3_tensor * b = input(ctx, in, F32, 1, 1);
                     return ggml_v3_acc(ctx, a, b, a->nb[1], a->nb[2], a->nb[3], 79 * sizeof(float));
                 }, ggml_v3_cuda_op_acc });
    // a 3 x 3 kernel over 2 images of 3 channels, stride 2, padding 1; and
    // the one-dimensional form over 4 channels
    c.push_back({ "im2col_2d_batch", [](ggml_v3_context * ctx, std::vector<ggml_v3_tensor *> & in) {
                     ggml_v3_tensor * k = ggml_v3_new_tensor_4d(ctx, F16, 3, 3, 3, 5);
                     ggml_v3_tensor * img = input(ctx, in, F32, 11, 9, 3, 2);
                     return ggml_v3_im2col(ctx, k, img, 2, 2, 1, 1, 1, 1, true);
                 }, ggml_v3_cuda_op_im2col });
    c.push_back({ "im2col_1d", [](ggml_v3_context * ctx, std::vector<ggml_v3_tensor *> & in) {
                     ggml_v3_tensor * k = ggml_v3_new_tensor_3d(ctx, F16, 5, 4, 2);
                     ggml_v3_tensor * sig = input(ctx, in, F32, 40, 4, 1);
                     return ggml_v3_im2col(ctx, k, sig, 1, 0, 2, 0, 2, 0, false);
                 }, ggml_v3_cuda_op_im2col });
    return c;
}

INSTANTIATE_TEST_SUITE_P(OtherOps, V3CudaOp, testing::ValuesIn(other_cases()), case_name);
INSTANTIATE_TEST_SUITE_P(OtherOps, V3CudaOpStaged, testing::ValuesIn(stageable(other_cases())), case_name);

// --- ROPE ---

// Values, then positions 0, 3, 6, ...
std::vector<float> rope_values(size_t i, int64_t n, std::mt19937 & rng) {
    if (i == 0) {
        return uniform_values(i, n, rng);
    }
    std::vector<float> v(n);
    for (int64_t j = 0; j < n; ++j) {
        v[j] = (float) (3 * j);
    }
    return v;
}

struct rope_spec {
    std::string name;
    ggml_v3_type type;
    int64_t ne0;
    int n_dims;
    int mode;
    float freq_scale;
    float ext_factor;
};

std::vector<op_case> rope_cases() {
    const rope_spec specs[] = {
        { "normal_whole_row", F32, 64, 64, 0, 1.0f, 0.0f },
        // only the first n_dims values turn; the rest are copied
        { "normal_n_dims_below_row", F32, 64, 32, 0, 1.0f, 0.0f },
        { "normal_yarn", F32, 64, 64, 0, 0.5f, 1.0f },
        { "normal_f16", F16, 64, 48, 0, 1.0f, 0.0f },
        // freq_scale applied once, the ramp at each pair's own dimension
        { "neox_yarn", F32, 64, 64, 2, 0.5f, 1.0f },
        { "neox_n_dims_below_row", F32, 96, 32, 2, 0.25f, 0.0f },
        { "neox_f16", F16, 64, 64, 2, 1.0f, 0.0f },
        // bit 1 of the mode is ignored, as by the v3 CPU
        { "mode_bit_1", F32, 64, 64, 1, 1.0f, 0.0f },
    };
    std::vector<op_case> c;
    for (const rope_spec & s : specs) {
        c.push_back({ "rope_" + s.name, [s](ggml_v3_context * ctx, std::vector<ggml_v3_tensor *> & in) {
                         ggml_v3_tensor * a = input(ctx, in, s.type, s.ne0, 3, 5);
                         ggml_v3_tensor * pos = input(ctx, in, I32, 5);
                         return ggml_v3_rope_custom(ctx, a, pos, s.n_dims, s.mode, 0, 4096, 10000.0f, s.freq_scale,
                                                    s.ext_factor, 1.0f, 32.0f, 1.0f);
                     }, ggml_v3_cuda_op_rope, agreement::near, s.type == F16 ? 2e-3f : 1e-4f, rope_values });
    }
    // the xPos scaling of F32 rows
    c.push_back({ "rope_xpos", [](ggml_v3_context * ctx, std::vector<ggml_v3_tensor *> & in) {
                     ggml_v3_tensor * a = input(ctx, in, F32, 64, 3, 5);
                     ggml_v3_tensor * pos = input(ctx, in, I32, 5);
                     return ggml_v3_rope_xpos_inplace(ctx, a, pos, 64, 512.0f, true);
                 }, ggml_v3_cuda_op_rope, agreement::near, 1e-4f, rope_values });
    return c;
}

INSTANTIATE_TEST_SUITE_P(Rope, V3CudaOp, testing::ValuesIn(rope_cases()), case_name);
INSTANTIATE_TEST_SUITE_P(Rope, V3CudaOpStaged, testing::ValuesIn(stageable(rope_cases())), case_name);

// --- GET_ROWS ---

// A table, then row indices (a repeat among them).
filler get_rows_values(int64_t nrows) {
    return [nrows](size_t i, int64_t n, std::mt19937 & rng) {
        if (i == 0) {
            return uniform_values(i, n, rng);
        }
        std::vector<float> v(n);
        for (int64_t j = 0; j < n; ++j) {
            v[j] = (float) ((j * 5 + 3) % nrows);
        }
        return v;
    };
}

std::vector<op_case> get_rows_cases() {
    std::vector<op_case> c;
    for (ggml_v3_type type : { GGML_V3_TYPE_F32, GGML_V3_TYPE_F16, GGML_V3_TYPE_Q4_0, GGML_V3_TYPE_Q4_1,
                               GGML_V3_TYPE_Q5_0, GGML_V3_TYPE_Q5_1, GGML_V3_TYPE_Q8_0 }) {
        c.push_back({ std::string("get_rows_") + ggml_v3_type_name(type),
                      [type](ggml_v3_context * ctx, std::vector<ggml_v3_tensor *> & in) {
                          ggml_v3_tensor * table = input(ctx, in, type, 576, 9);
                          return ggml_v3_get_rows(ctx, table, input(ctx, in, I32, 7));
                      }, ggml_v3_cuda_op_get_rows, agreement::bits, 0.0f, get_rows_values(9) });
    }
    return c;
}

INSTANTIATE_TEST_SUITE_P(GetRows, V3CudaOp, testing::ValuesIn(get_rows_cases()), case_name);
INSTANTIATE_TEST_SUITE_P(GetRows, V3CudaOpStaged, testing::ValuesIn(stageable(get_rows_cases())), case_name);

// --- the kernel instances the launchers choose ---

struct instance_case {
    op_case op;
    std::string kernel; // as the launch names it
};

void PrintTo(const instance_case & c, std::ostream * os) { *os << c.op.name; }

class V3CudaInstance : public testing::TestWithParam<instance_case> {};

TEST_P(V3CudaInstance, LaunchesOnce) {
    ggml_cuda_fake::clear_call_log();
    std::vector<float> gpu, cpu;
    run_case(GetParam().op, gpu, cpu);
    EXPECT_EQ(launches(GetParam().kernel), 1);
}

std::vector<instance_case> instance_cases() {
    const std::vector<op_case> small = small_op_cases();
    const std::vector<op_case> other = other_cases();
    auto find = [](const std::vector<op_case> & cases, const std::string & name) {
        return *std::find_if(cases.begin(), cases.end(), [&](const op_case & c) { return c.name == name; });
    };
    return {
        // a warp per row below 1024 columns, 1024 threads from there
        { find(small, "rms_norm_512"), "rms_norm_f32<WARP_SIZE>" },
        { find(small, "rms_norm_4096"), "rms_norm_f32<1024>" },
        { find(small, "group_norm_wide"), "group_norm_f32<1024>" },
        { find(small, "group_norm_uneven_batches"), "group_norm_f32<WARP_SIZE>" },
        // the unrolled instance of 4096 columns, the general one of 100
        // (its row in shared memory), and the one that caches the row in
        // dst once it does not fit below the device's 48 KiB per block
        { find(other, "soft_max_4096_mask"), "(soft_max_f32<true, 4096, 1024>)" },
        { find(other, "soft_max_100"), "(soft_max_f32<true, 0, 0>)" },
        { find(other, "soft_max_12288_mask"), "(soft_max_f32<false, 0, 0>)" },
        { find(small, "argsort_desc_8"), "k_argsort_f32_i32<GGML_V3_SORT_ORDER_DESC>" },
    };
}

INSTANTIATE_TEST_SUITE_P(Kernels, V3CudaInstance, testing::ValuesIn(instance_cases()),
                         [](const testing::TestParamInfo<instance_case> & p) { return p.param.op.name; });

// REPEAT of an F32 (2, 3) source into an F16 (4, 6) dst, which the v3 CPU
// has no kernel for: dst[i0, i1] = half(source[i0 % 2, i1 % 3]).
TEST(V3CudaRepeat, IntoAnF16Result) {
    v3_ctx ctx(1 << 20);
    ggml_v3_tensor * src = ggml_v3_new_tensor_2d(ctx.ctx, F32, 2, 3);
    ggml_v3_tensor * dst = ggml_v3_new_tensor_2d(ctx.ctx, F16, 4, 6);
    const float values[6] = { 0.1f, -1.25f, 3.3f, 7.0f, -0.01f, 65504.0f };
    device_buffer x(values, sizeof(values));
    device_buffer y(ggml_v3_nbytes(dst));
    ggml_v3_cuda_op_repeat(src, nullptr, dst, (const float *) x.ptr, nullptr, (float *) y.ptr, main_stream());
    ASSERT_EQ(cudaStreamSynchronize(main_stream()), cudaSuccess);
    const std::vector<uint8_t> got = y.read(ggml_v3_nbytes(dst));
    const ggml_v3_fp16_t * h = (const ggml_v3_fp16_t *) got.data();
    for (int i1 = 0; i1 < 6; ++i1) {
        for (int i0 = 0; i0 < 4; ++i0) {
            EXPECT_EQ(h[i1 * 4 + i0], ggml_v3_fp32_to_fp16(values[(i1 % 3) * 2 + i0 % 2])) << i0 << ", " << i1;
        }
    }
}

} // namespace
