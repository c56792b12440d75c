// The normalisations, soft-max, RoPE, row sums, pooling, im2col, timestep
// embeddings and ARGSORT against the CPU backend, run through the CPU
// kernel shim on fake devices; the support table's refusals for them.

#include "cuda-host-compare.h"

#include <algorithm>
#include <numeric>

// Small one-operation graphs are described as data and fed to two parameterised tests. A
// comparison case pairs a builder, which creates its tensors through input() in a fixed order,
// with an optional filler that picks the values for each input by its place in that order, so the
// two must change together. The functions returning the case lists run before the test bodies, so
// their lambdas capture by value whatever they need. The TEST_F tests check what a tolerance
// against the CPU can't show: which kernel was launched, rows masked throughout, columns that must
// be overwritten, and sorting with ties. The support table at the end builds its graphs and asks
// the backend about them, but never computes them.
CUDA_HOST_MACHINE();

namespace {

using namespace cuda_host;

constexpr ggml_type F32 = GGML_TYPE_F32;
constexpr ggml_type F16 = GGML_TYPE_F16;

// One body serves the four suites instantiated below; a new case needs only an entry in one of
// their lists.
TEST_P(CudaCompare, EqualsTheCpu) { expect_case_equals_cpu(GetParam()); }

// --- NORM, RMS_NORM, GROUP_NORM ---

std::vector<compare_case> norm_cases() {
    std::vector<compare_case> c;
    // 64 columns: one warp per row; 4096: 1024 threads per row
    for (int64_t ncols : { 64, 4096 }) {
        const std::string n = std::to_string(ncols);
        // The shape gives 3 rows in each of 2 planes, so a kernel that mixed up its row or plane
        // offsets would differ from the CPU even if the arithmetic within a row were right.
        c.push_back({ "norm_" + n, [ncols](ggml_context * ctx, std::vector<ggml_tensor *> & in) {
                         return ggml_norm(ctx, input(ctx, in, F32, ncols, 3, 2), 1e-5f);
                     }, 1e-4f });
        c.push_back({ "rms_norm_" + n, [ncols](ggml_context * ctx, std::vector<ggml_tensor *> & in) {
                         return ggml_rms_norm(ctx, input(ctx, in, F32, ncols, 3, 2), 1e-6f);
                     }, 1e-4f });
    }
    // 12 channels in 4 groups; 10 channels in 4 groups of 3, 3, 3 and 1,
    // over two batches; groups of 2048 values (1024 threads)
    c.push_back({ "group_norm_even", [](ggml_context * ctx, std::vector<ggml_tensor *> & in) {
                     return ggml_group_norm(ctx, input(ctx, in, F32, 8, 8, 12, 2), 4);
                 }, 1e-4f });
    c.push_back({ "group_norm_uneven", [](ggml_context * ctx, std::vector<ggml_tensor *> & in) {
                     return ggml_group_norm(ctx, input(ctx, in, F32, 8, 8, 10, 2), 4);
                 }, 1e-4f });
    // The 6 channels fall into 3 groups of 2, and each channel has 32 * 32 = 1024 values, which
    // makes the 2048 values per group.
    c.push_back({ "group_norm_wide", [](ggml_context * ctx, std::vector<ggml_tensor *> & in) {
                     return ggml_group_norm(ctx, input(ctx, in, F32, 32, 32, 6, 1), 3);
                 }, 1e-4f });
    return c;
}

// The name generator's results become part of the test names, which googletest requires to be
// unique within a suite and made of letters, digits and underscores. Case names have to keep to
// that.
INSTANTIATE_TEST_SUITE_P(Norms, CudaCompare, testing::ValuesIn(norm_cases()), case_param_name);

// --- SOFT_MAX ---

// Scores, then a mask with some minus infinities and its second row all
// minus infinity, then the ALiBi positions (the column index).
filler soft_max_values(int64_t ncols) {
    // The index i follows the order of the input() calls in soft_max_case: 0 is the scores, 1 the
    // mask, 2 the positions. n is the element count of the whole tensor, not of one row.
    return [ncols](size_t i, int64_t n, std::mt19937 & rng) {
        if (i == 0) {
            return uniform_values(i, n, rng);
        }
        std::vector<float> v(n);
        if (i == 1) {
            std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
            for (int64_t j = 0; j < n; ++j) {
                const float r = dist(rng);
                // The conditional operator binds last, so either test gives minus infinity. The
                // draw from [-1, 1) exceeds 0.8 about one time in ten. With ncols = 100 and 3
                // rows, places 100 to 199 are masked whatever was drawn; with a single row j never
                // reaches ncols, so no row is masked on purpose.
                v[j] = r > 0.8f || (j >= ncols && j < 2 * ncols) ? -INFINITY : r;
            }
            return v;
        }
        std::iota(v.begin(), v.end(), 0.0f);
        return v;
    };
}

// Builds scores of ncols x nrows x heads with one mask of ncols x nrows shared by all heads. A
// max_bias of 0 leaves out the positions tensor, and the filler is then never needed for index 2.
compare_case soft_max_case(const std::string & name, int64_t ncols, int64_t nrows, int64_t heads, float max_bias) {
    return { name, [=](ggml_context * ctx, std::vector<ggml_tensor *> & in) {
                ggml_tensor * a = input(ctx, in, F32, ncols, nrows, heads);
                ggml_tensor * mask = input(ctx, in, F32, ncols, nrows);
                // This has to stay the third input created, since the filler tells the positions
                // from the mask by index alone.
                ggml_tensor * pos = max_bias > 0.0f ? input(ctx, in, F32, ncols) : nullptr;
                return ggml_soft_max_ext(ctx, a, mask, pos, 0.35f, max_bias);
            },
             // the CPU's exponentials go through half precision
             2e-3f, {}, soft_max_values(ncols) };
}

std::vector<compare_case> soft_max_cases() {
    std::vector<compare_case> c;
    // every unrolled instance
    for (int64_t ncols : { 32, 64, 128, 256, 512, 1024, 2048, 4096 }) {
        c.push_back(soft_max_case("soft_max_" + std::to_string(ncols), ncols, 3, 1, 0.0f));
    }
    // the instance of any column count, with ALiBi over 12 heads (8 of the
    // first slope base, 4 of the second) and over 32 heads
    c.push_back(soft_max_case("soft_max_100", 100, 3, 1, 0.0f));
    c.push_back(soft_max_case("soft_max_100_alibi_12", 100, 2, 12, 8.0f));
    // As 32 is a power of two, all heads here take the first slope base; the 12 heads above are
    // what reaches the second one.
    c.push_back(soft_max_case("soft_max_100_alibi_32", 100, 2, 32, 8.0f));
    c.push_back(soft_max_case("soft_max_64_alibi_32", 64, 2, 32, 8.0f));
    // a row past the device's shared memory per block: kept in dst
    c.push_back(soft_max_case("soft_max_16384", 16384, 2, 1, 0.0f));
    // The call without scale, mask or positions, where the operation has a single source. The 77
    // columns are no power of two, so this also goes to the general instance.
    c.push_back({ "soft_max_plain", [](ggml_context * ctx, std::vector<ggml_tensor *> & in) {
                     return ggml_soft_max(ctx, input(ctx, in, F32, 77, 5));
                 }, 2e-3f });
    return c;
}

INSTANTIATE_TEST_SUITE_P(SoftMax, CudaCompare, testing::ValuesIn(soft_max_cases()), case_param_name);

// Each column count runs the instance meant for it: the unrolled ones for
// powers of two, the general one otherwise, and the one keeping the row in
// dst past the device's shared memory per block (48 KiB here).
TEST_F(CudaHost, SoftMaxPicksItsInstance) {
    // In the unrolled names the last number equals the column count up to 1024 and stays at 1024
    // beyond it. The closing bracket is part of the text searched for, so one instance's name
    // can't match as the beginning of another's.
    const std::pair<int64_t, const char *> expected[] = {
        { 32, "soft_max_f32<true, 32, 32>" },       { 64, "soft_max_f32<true, 64, 64>" },
        { 128, "soft_max_f32<true, 128, 128>" },    { 256, "soft_max_f32<true, 256, 256>" },
        { 512, "soft_max_f32<true, 512, 512>" },    { 1024, "soft_max_f32<true, 1024, 1024>" },
        { 2048, "soft_max_f32<true, 2048, 1024>" }, { 4096, "soft_max_f32<true, 4096, 1024>" },
        { 100, "soft_max_f32<true, 0, 0>" },        { 16384, "soft_max_f32<false, 0, 0>" },
    };
    for (const auto & [ncols, kernel] : expected) {
        // The log is emptied for each column count; otherwise launches from the previous round
        // would be counted and compared with the wrong name.
        ggml_cuda_fake::clear_call_log();
        std::vector<float> gpu, cpu;
        run_both(soft_max_case("instance", ncols, 1, 1, 0.0f), gpu, cpu);
        int launches = 0;
        for (const auto & call : ggml_cuda_fake::call_log()) {
            if (call.function == "cudaLaunchKernel") {
                EXPECT_NE(call.arg.find(kernel), std::string::npos) << ncols << ": " << call.arg;
                launches++;
            }
        }
        // Without this count the loop would pass when nothing was launched at all, because the
        // name is checked only on launches that are found.
        EXPECT_EQ(launches, 1) << ncols;
    }
}

// A row whose every score is masked is all zeros, on the device as on the
// CPU; the rows around it are unchanged.
TEST_F(CudaHost, SoftMaxOfAMaskedRowIsZeros) {
    // With 100 columns and 3 rows, the filler masks the middle row, which is places 100 to 199 of
    // the output.
    const compare_case c = soft_max_case("masked", 100, 3, 1, 0.0f);
    std::vector<float> gpu, cpu;
    run_both(c, gpu, cpu);
    for (int64_t j = 100; j < 200; ++j) {
        // Exponentials of minus infinity are all 0, so the row's sum is 0 and dividing by it would
        // give NaN. The exact comparison rejects NaN as well as any small remainder.
        ASSERT_EQ(gpu[j], 0.0f) << j;
    }
    float sum = 0.0f;
    // The last row keeps most of its scores, so its probabilities must still add up to 1. A NaN is
    // caught first, place by place, which tells where it arose.
    for (int64_t j = 200; j < 300; ++j) {
        ASSERT_FALSE(std::isnan(gpu[j]));
        sum += gpu[j];
    }
    EXPECT_NEAR(sum, 1.0f, 1e-5f);
}

// --- ROPE ---

std::vector<float> rope_values(size_t i, int64_t n, std::mt19937 & rng) {
    if (i == 0) {
        return uniform_values(i, n, rng);
    }
    std::vector<float> v(n);
    for (int64_t j = 0; j < n; ++j) {
        // Six positions become 1, 4, 7, 10, 13, 16. None is 0, which would leave a vector
        // unrotated, and the gaps of 3 expose a kernel that used the index in place of the stored
        // position. The values are whole numbers because the tensor they fill is I32.
        v[j] = (float) (3 * j + 1);
    }
    return v;
}

// One row of the RoPE table. The mode is 0 for normal and 2 for NeoX, and an ext_factor of 0 turns
// the YaRN mixing off, leaving freq_scale as plain linear scaling.
struct rope_shape {
    const char * name;
    ggml_type type;
    int n_dims;
    int mode;
    float freq_scale;
    float ext_factor;
};

std::vector<compare_case> rope_cases() {
    std::vector<compare_case> c;
    const rope_shape shapes[] = {
        { "normal", F32, 128, 0, 1.0f, 0.0f },
        { "normal_partial_dims", F32, 64, 0, 1.0f, 0.0f },
        { "normal_linear_scaling", F32, 128, 0, 0.25f, 0.0f },
        { "normal_yarn", F32, 128, 0, 0.5f, 1.0f },
        { "neox", F32, 128, 2, 1.0f, 0.0f },
        { "neox_partial_dims", F32, 64, 2, 1.0f, 0.0f },
        { "neox_yarn", F32, 96, 2, 0.5f, 1.0f },
        { "normal_f16", F16, 64, 0, 0.5f, 1.0f },
        { "neox_f16", F16, 64, 2, 0.5f, 1.0f },
    };
    for (const rope_shape & s : shapes) {
        const rope_shape r = s;
        c.push_back({ std::string("rope_") + s.name, [r](ggml_context * ctx, std::vector<ggml_tensor *> & in) {
                         // The third dimension, 6, must equal the number of positions. The fourth
                         // makes two batches that share those positions, and an n_dims below 128
                         // rotates only part of each row.
                         ggml_tensor * a = input(ctx, in, r.type, 128, 4, 6, 2);
                         ggml_tensor * pos = input(ctx, in, GGML_TYPE_I32, 6);
                         // The attention factor of 1.25 scales the rotated values in every case,
                         // so a kernel that dropped it would fail even where freq_scale is 1 and
                         // ext_factor is 0.
                         return ggml_rope_custom(ctx, a, pos, r.n_dims, r.mode, 0, 4096, 10000.0f, r.freq_scale,
                                                 r.ext_factor, 1.25f, 32.0f, 1.0f);
                     }, r.type == F16 ? 4e-3f : 1e-3f, {}, rope_values });
    }
    return c;
}

INSTANTIATE_TEST_SUITE_P(Rope, CudaCompare, testing::ValuesIn(rope_cases()), case_param_name);

// --- SUM_ROWS, POOL_2D, IM2COL, TIMESTEP_EMBEDDING ---

std::vector<compare_case> other_cases() {
    std::vector<compare_case> c;
    c.push_back({ "sum_rows", [](ggml_context * ctx, std::vector<ggml_tensor *> & in) {
                     return ggml_sum_rows(ctx, input(ctx, in, F32, 100, 7, 3));
                 }, 1e-5f });
    // windows over the padding: max leaves it out, average counts zeros
    for (const auto op : { GGML_OP_POOL_MAX, GGML_OP_POOL_AVG }) {
        const std::string name = op == GGML_OP_POOL_MAX ? "max" : "avg";
        c.push_back({ "pool_2d_" + name + "_padded", [op](ggml_context * ctx, std::vector<ggml_tensor *> & in) {
                         // A 3 x 2 window with strides 2 and 1 and padding 1 turns 9 x 7 into (9 +
                         // 2 - 3) / 2 + 1 = 5 by (7 + 2 - 2) / 1 + 1 = 8. Unequal sizes and
                         // strides make swapped axes visible.
                         return ggml_pool_2d(ctx, input(ctx, in, F32, 9, 7, 3, 2), op, 3, 2, 2, 1, 1.0f, 1.0f);
                     } });
        c.push_back({ "pool_2d_" + name, [op](ggml_context * ctx, std::vector<ggml_tensor *> & in) {
                         // Windows of 2 x 2 with stride 2 tile the 8 x 8 plane exactly into 4 x 4,
                         // so none touches padding.
                         return ggml_pool_2d(ctx, input(ctx, in, F32, 8, 8, 2), op, 2, 2, 2, 2, 0.0f, 0.0f);
                     } });
    }
    for (ggml_type t : { F16, F32 }) {
        const std::string ty = ggml_type_name(t);
        // 1-D: a kernel of 3 over rows of 10, padded by 1
        c.push_back({ "im2col_1d_" + ty, [t](ggml_context * ctx, std::vector<ggml_tensor *> & in) {
                         // The kernel tensor lends im2col its shape only; its values never reach
                         // the result. It stays F16 while t varies the type of the output.
                         ggml_tensor * k = input(ctx, in, F16, 3, 4, 2);
                         return ggml_im2col(ctx, k, input(ctx, in, F32, 10, 4, 2), 1, 0, 1, 0, 1, 0, false, t);
                     } });
        // 2-D: a 3 x 2 kernel, strides (2, 1), padding 1, dilation (1, 2)
        c.push_back({ "im2col_2d_" + ty, [t](ggml_context * ctx, std::vector<ggml_tensor *> & in) {
                         ggml_tensor * k = input(ctx, in, F16, 3, 2, 3, 2);
                         // Width gives (8 + 2 - 2 - 1) / 2 + 1 = 4 steps, rounding down, and
                         // height (7 + 2 - 2 * 1 - 1) / 1 + 1 = 7. Each output row holds 3
                         // channels * 2 * 3 = 18 values.
                         return ggml_im2col(ctx, k, input(ctx, in, F32, 8, 7, 3, 2), 2, 1, 1, 1, 1, 2, true, t);
                     } });
    }
    // The odd sizes 7 and 511 are rounded up to rows of 8 and 512 columns, so they cover the
    // zeroed tail as well as the pairs.
    for (int dim : { 8, 7, 511 }) {
        c.push_back({ "timestep_embedding_" + std::to_string(dim), [dim](ggml_context * ctx, std::vector<ggml_tensor *> & in) {
                         return ggml_timestep_embedding(ctx, input(ctx, in, F32, 5), dim, 10000);
                     }, 1e-5f });
    }
    return c;
}

INSTANTIATE_TEST_SUITE_P(Others, CudaCompare, testing::ValuesIn(other_cases()), case_param_name);

// An odd dim leaves two columns past the pairs: both are written as 0,
// whatever the destination held.
TEST_F(CudaHost, TimestepEmbeddingOfAnOddDimZeroesTheLastColumns) {
    ggml_backend_t cuda = ggml_backend_cuda_init(0);
    {
        graph_run g(cuda, [](ggml_context * ctx, std::vector<ggml_tensor *> & in) {
            return ggml_timestep_embedding(ctx, input(ctx, in, F32, 3), 7, 10000);
        });
        // NaN equals nothing, itself included, so a column the kernel leaves unwritten fails the
        // comparisons with 0 below. Memory that happened to be zero would hide the omission.
        const std::vector<float> nan(ggml_nelements(g.out), NAN);
        ggml_backend_tensor_set(g.out, nan.data(), 0, ggml_nbytes(g.out));
        const auto bytes = run_graph(g, cuda, { { 1.0f, 20.0f, 300.0f } });
        const auto v = decode(g.out, bytes);
        // The checks below step through rows of 8, so this width must hold before any of them is
        // read.
        ASSERT_EQ(g.out->ne[0], 8);
        for (int r = 0; r < 3; ++r) {
            EXPECT_EQ(v[r * 8 + 6], 0.0f);
            EXPECT_EQ(v[r * 8 + 7], 0.0f);
            for (int j = 0; j < 6; ++j) {
                EXPECT_FALSE(std::isnan(v[r * 8 + j]));
            }
        }
        // t = 1: cos(1), then the pair of frequency 10000^(-1/3)
        EXPECT_NEAR(v[0], std::cos(1.0f), 1e-6f);
        // With dim 7 there are 7 / 2 = 3 frequencies: cosines in columns 0 to 2, sines in 3 to 5.
        // Column 3 is therefore the sine that belongs to the cosine in column 0, both at frequency
        // 1.
        EXPECT_NEAR(v[3], std::sin(1.0f), 1e-6f);
    }
    ggml_backend_free(cuda);
}

// --- ARGSORT ---

// Each row of the result is a permutation that orders the row; equal
// values may come in either order, so the sorted values are compared with
// the CPU's.
void expect_sorts(const std::vector<float> & x, const std::vector<float> & idx, const std::vector<float> & cpu_idx,
                  int64_t ncols, bool ascending) {
    const int64_t nrows = (int64_t) x.size() / ncols;
    for (int64_t r = 0; r < nrows; ++r) {
        std::vector<int> seen(ncols, 0);
        for (int64_t j = 0; j < ncols; ++j) {
            const int k = (int) idx[r * ncols + j];
            // The range is checked before k indexes seen and x. A failed ASSERT returns from this
            // helper only, not from the test that called it.
            ASSERT_GE(k, 0);
            ASSERT_LT(k, ncols);
            seen[k]++;
            const float got = x[r * ncols + k];
            const float want = x[r * ncols + (int) cpu_idx[r * ncols + j]];
            // Exact equality is right here, because both sides are picked from the same array and
            // nothing is computed.
            ASSERT_EQ(got, want) << "row " << r << " place " << j;
            if (j > 0) {
                const float prev = x[r * ncols + (int) idx[r * ncols + j - 1]];
                ASSERT_TRUE(ascending ? prev <= got : prev >= got);
            }
        }
        // Equal values alone would let one index be repeated in place of its tie. Having ncols
        // entries seen exactly once proves that none is repeated or left out.
        ASSERT_EQ(std::count(seen.begin(), seen.end(), 1), ncols);
    }
}

TEST_F(CudaHost, ArgsortOrdersRowsWithTies) {
    struct sort_case {
        int64_t ncols;
        ggml_sort_order order;
    };
    // 100 (padded to 128) with many ties, 1024 (a full block), one column
    for (const sort_case s : { sort_case{ 100, GGML_SORT_ORDER_ASC }, sort_case{ 100, GGML_SORT_ORDER_DESC },
                               sort_case{ 1024, GGML_SORT_ORDER_DESC }, sort_case{ 1, GGML_SORT_ORDER_ASC },
                               sort_case{ 3, GGML_SORT_ORDER_ASC } }) {
        const compare_case c = { "argsort", [s](ggml_context * ctx, std::vector<ggml_tensor *> & in) {
                                    return ggml_argsort(ctx, input(ctx, in, F32, s.ncols, 4), s.order);
                                },
                                 0.0f, {}, [](size_t, int64_t n, std::mt19937 & rng) {
                                     // There are 11 possible values, so a row of 100 or 1024
                                     // columns is certain to contain ties.
                                     std::uniform_int_distribution<int> dist(-5, 5);
                                     std::vector<float> v(n);
                                     for (float & x : v) {
                                         x = (float) dist(rng);
                                     }
                                     return v;
                                 } };
        std::vector<float> gpu, cpu;
        run_both(c, gpu, cpu);
        // The input isn't returned by run_both, so it is made again by calling the same filler for
        // input 0. This works only while the seed here matches the one run_both starts from;
        // otherwise the indices would be checked against other values.
        std::mt19937 rng(7);
        const auto x = c.fill(0, s.ncols * 4, rng);
        expect_sorts(x, gpu, cpu, s.ncols, s.order == GGML_SORT_ORDER_ASC);
        if (s.ncols == 1) {
            // A row of one column can only give index 0, once for each of the 4 rows.
            EXPECT_EQ(gpu, std::vector<float>(4, 0.0f));
        }
    }
}

// --- the support table ---

struct support_case {
    std::string name;
    builder build;
    bool supported;
};

std::vector<support_case> support_cases() {
    std::vector<support_case> c;
    // Takes the expected answer before the builder, so that it stands next to the name, and puts
    // the fields back in the struct's order.
    auto add = [&](const char * name, bool ok, builder b) { c.push_back({ name, std::move(b), ok }); };
    add("cpy_f16_q8_0", false, [](ggml_context * ctx, std::vector<ggml_tensor *> & in) {
        return ggml_cpy(ctx, input(ctx, in, F16, 64), input(ctx, in, GGML_TYPE_Q8_0, 64));
    });
    add("cpy_f32_iq4_nl", true, [](ggml_context * ctx, std::vector<ggml_tensor *> & in) {
        return ggml_cpy(ctx, input(ctx, in, F32, 64), input(ctx, in, GGML_TYPE_IQ4_NL, 64));
    });
    add("cpy_f32_q4_K", false, [](ggml_context * ctx, std::vector<ggml_tensor *> & in) {
        // Q4_K packs 256 values to a super-block, so this is the shortest row the type allows; the
        // refusal can't come from a broken row length.
        return ggml_cpy(ctx, input(ctx, in, F32, 256), input(ctx, in, GGML_TYPE_Q4_K, 256));
    });
    add("cpy_f32_q8_0_transposed_source", false, [](ggml_context * ctx, std::vector<ggml_tensor *> & in) {
        // After the transpose, neighbours in a row lie 64 * 4 = 256 bytes apart, whereas a
        // quantised block is made from 32 consecutive values of a row.
        return ggml_cpy(ctx, ggml_transpose(ctx, input(ctx, in, F32, 64, 64)), input(ctx, in, GGML_TYPE_Q8_0, 64, 64));
    });
    add("dup_i32", false, [](ggml_context * ctx, std::vector<ggml_tensor *> & in) {
        return ggml_dup(ctx, input(ctx, in, GGML_TYPE_I32, 8));
    });
    add("get_rows_q8_0", true, [](ggml_context * ctx, std::vector<ggml_tensor *> & in) {
        return ggml_get_rows(ctx, input(ctx, in, GGML_TYPE_Q8_0, 64, 4), input(ctx, in, GGML_TYPE_I32, 2));
    });
    add("get_rows_q4_K", false, [](ggml_context * ctx, std::vector<ggml_tensor *> & in) {
        return ggml_get_rows(ctx, input(ctx, in, GGML_TYPE_Q4_K, 256, 4), input(ctx, in, GGML_TYPE_I32, 2));
    });
    add("get_rows_past_grid", false, [](ggml_context * ctx, std::vector<ggml_tensor *> & in) {
        // CUDA limits a launch grid to 65535 in its y and z dimensions, and 70000 rows are more
        // than that.
        return ggml_get_rows(ctx, input(ctx, in, F32, 4, 4), input(ctx, in, GGML_TYPE_I32, 70000));
    });
    add("add_f16_src1", false, [](ggml_context * ctx, std::vector<ggml_tensor *> & in) {
        return ggml_add(ctx, input(ctx, in, F32, 8, 2), input(ctx, in, F16, 8, 2));
    });
    add("add_transposed", false, [](ggml_context * ctx, std::vector<ggml_tensor *> & in) {
        return ggml_add(ctx, ggml_transpose(ctx, input(ctx, in, F32, 8, 8)), input(ctx, in, F32, 8, 8));
    });
    add("repeat_i32", false, [](ggml_context * ctx, std::vector<ggml_tensor *> & in) {
        return ggml_repeat(ctx, input(ctx, in, GGML_TYPE_I32, 2), input(ctx, in, GGML_TYPE_I32, 4));
    });
    add("norm_100", false, [](ggml_context * ctx, std::vector<ggml_tensor *> & in) {
        // Unlike soft-max, which has an instance for any column count, the norms must refuse 100
        // columns; 64 and 4096 are compared with the CPU above.
        return ggml_norm(ctx, input(ctx, in, F32, 100, 2), 1e-5f);
    });
    add("rms_norm_permuted", false, [](ggml_context * ctx, std::vector<ggml_tensor *> & in) {
        return ggml_rms_norm(ctx, ggml_permute(ctx, input(ctx, in, F32, 64, 64), 1, 0, 2, 3), 1e-5f);
    });
    add("rope_glm", false, [](ggml_context * ctx, std::vector<ggml_tensor *> & in) {
        // Mode 4 is the GLM variant. The next case uses mode 2 with the same tensor shapes and
        // must be accepted, which ties this refusal to the mode.
        return ggml_rope(ctx, input(ctx, in, F32, 64, 2, 3), input(ctx, in, GGML_TYPE_I32, 3), 16, 4, 64);
    });
    add("rope_neox", true, [](ggml_context * ctx, std::vector<ggml_tensor *> & in) {
        return ggml_rope(ctx, input(ctx, in, F32, 64, 2, 3), input(ctx, in, GGML_TYPE_I32, 3), 32, 2, 0);
    });
    // Together with the next case this fixes the limit from both sides: 1024 columns are accepted,
    // the next power of two is not.
    add("argsort_2048", false, [](ggml_context * ctx, std::vector<ggml_tensor *> & in) {
        return ggml_argsort(ctx, input(ctx, in, F32, 2048), GGML_SORT_ORDER_ASC);
    });
    add("argsort_1024", true, [](ggml_context * ctx, std::vector<ggml_tensor *> & in) {
        return ggml_argsort(ctx, input(ctx, in, F32, 1024), GGML_SORT_ORDER_ASC);
    });
    add("sum_rows_transposed", false, [](ggml_context * ctx, std::vector<ggml_tensor *> & in) {
        return ggml_sum_rows(ctx, ggml_transpose(ctx, input(ctx, in, F32, 8, 8)));
    });
    add("timestep_embedding", true, [](ggml_context * ctx, std::vector<ggml_tensor *> & in) {
        return ggml_timestep_embedding(ctx, input(ctx, in, F32, 4), 16, 10000);
    });
    return c;
}

// googletest finds this by argument-dependent lookup, so it must stay in the namespace of
// support_case. Without it, a failure would print the parameter as raw bytes.
void PrintTo(const support_case & c, std::ostream * os) { *os << c.name; }

// CudaHost is already a fixture, so only the parameter interface is added; TEST_P needs both.
class CudaSupport : public CudaHost, public testing::WithParamInterface<support_case> {};

TEST_P(CudaSupport, TableMatchesTheLaunchers) {
    const support_case & c = GetParam();
    ggml_backend_t cuda = ggml_backend_cuda_init(0);
    {
        graph_run g(cuda, c.build);
        // Only the question is asked. The graph is built on the backend but not computed, so a
        // refused operation never reaches a kernel.
        EXPECT_EQ(ggml_backend_supports_op(cuda, g.out), c.supported) << c.name;
    }
    ggml_backend_free(cuda);
}

INSTANTIATE_TEST_SUITE_P(Table, CudaSupport, testing::ValuesIn(support_cases()),
                         [](const testing::TestParamInfo<support_case> & p) { return p.param.name; });

} // namespace
