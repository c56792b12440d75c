// Convolutions (through im2col), transposed convolutions, pooling,
// upscaling, padding, ranges, timestep embeddings and argsort, against numpy
// and the small cases worked out by hand.

#include "test-util.h"

#include <cmath>
#include <random>

using namespace lantern_test;

namespace {

// Lays out one input for a numpy script: the header numbers first, then the parts back to back.
// The parts are passed by pointer and read during the call, so they must be non-null and alive
// then. The script has to read them in the same order.
std::vector<float> pack(std::initializer_list<float> head, std::initializer_list<const std::vector<float> *> parts) {
    std::vector<float> p(head);
    for (const auto * part : parts) {
        p.insert(p.end(), part->begin(), part->end());
    }
    return p;
}

} // namespace

// A direct convolution loop in numpy is the oracle for im2col followed by
// the matrix product.
TEST(Conv, Conv2dThroughIm2colMatchesDirectLoop) {
    // Sizes are width first, and the suffixes 0 and 1 mean horizontal and vertical. In the second
    // case the output width is (9 + 0 - 2 * 2 - 1) / 2 + 1 = 3 and the height is (8 + 2 - 2 * 1 -
    // 1) / 1 + 1 = 8. The third case has a 1x1 kernel and three images.
    struct { int W, H, IC, OC, N, KW, KH, s0, s1, p0, p1, d0, d1; } cases[] = {
        { 7, 6, 3, 4, 2, 3, 3, 1, 1, 1, 1, 1, 1 },
        { 9, 8, 2, 3, 1, 3, 2, 2, 1, 0, 1, 2, 2 },
        { 5, 5, 1, 2, 3, 1, 1, 1, 1, 0, 0, 1, 1 },
    };
    std::mt19937 rng(1);
    for (const auto & c : cases) {
        // The kernel is rounded up front so the F16 tensor and the oracle hold the same weights.
        // The input is left in single precision, because the script does the half rounding of the
        // patches itself.
        const auto kernel = round_half(randn(rng, (size_t) c.KW * c.KH * c.IC * c.OC));
        const auto input = randn(rng, (size_t) c.W * c.H * c.IC * c.N);
        auto got = compute_all_thread_counts([&](ggml_context * ctx) {
            ggml_tensor * a = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, c.KW, c.KH, c.IC, c.OC);
            ggml_tensor * b = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, c.W, c.H, c.IC, c.N);
            fill_tensor(a, kernel);
            fill_tensor(b, input);
            return ggml_conv_2d(ctx, a, b, c.s0, c.s1, c.p0, c.p1, c.d0, c.d1);
        }, { 1, 3, 8 });
        // The vector returned by pack is a temporary that lives until the end of this full
        // expression, so its data pointer stays valid while the script runs. The size must count
        // the same pieces: 13 header values, the kernel and the input.
        const auto want = run_python_as<double>(R"(
import sys, numpy as np
d = np.fromfile(sys.argv[1], dtype=np.float32)
W, H, IC, OC, N, KW, KH, s0, s1, p0, p1, d0, d1 = (int(x) for x in d[:13]); o = 13
k = d[o:o + KW*KH*IC*OC].astype(np.float64).reshape(OC, IC, KH, KW); o += KW*KH*IC*OC
x = d[o:].astype(np.float64).reshape(N, IC, H, W)
# im2col stores the patches in half precision
x = x.astype(np.float32).astype(np.float16).astype(np.float64)
OW = (W + 2*p0 - d0*(KW - 1) - 1)//s0 + 1; OH = (H + 2*p1 - d1*(KH - 1) - 1)//s1 + 1
xp = np.zeros((N, IC, H + 2*p1, W + 2*p0)); xp[:, :, p1:p1+H, p0:p0+W] = x
out = np.zeros((N, OC, OH, OW))
for oh in range(OH):
    for ow in range(OW):
        patch = xp[:, :, oh*s1 : oh*s1 + d1*(KH-1) + 1 : d1, ow*s0 : ow*s0 + d0*(KW-1) + 1 : d0]
        out[:, :, oh, ow] = np.einsum('nchw,ochw->no', patch, k)
out.tofile(sys.argv[2])
)", pack({ (float) c.W, (float) c.H, (float) c.IC, (float) c.OC, (float) c.N, (float) c.KW, (float) c.KH,
           (float) c.s0, (float) c.s1, (float) c.p0, (float) c.p1, (float) c.d0, (float) c.d1 }, { &kernel, &input }).data(),
           (13 + kernel.size() + input.size()) * sizeof(float));
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < got.size(); i++) {
            // The bound grows with the expected value, and the added 1 keeps it from shrinking to
            // nothing where the result is near zero.
            ASSERT_NEAR(got[i], want[i], 2e-2 * (1 + std::fabs(want[i]))) << "case W" << c.W << " at " << i;
        }
    }
}

// Compares the patches themselves, with no matrix product after them, so the padding and the
// rounding can be checked exactly for both result types.
TEST(Conv, Im2col1dPaddingAndHalfResult) {
    for (ggml_type dst_type : { GGML_TYPE_F32, GGML_TYPE_F16 }) {
        auto got = compute_all_thread_counts([&](ggml_context * ctx) {
            // This tensor lends im2col its width of 3 and nothing else, which is why it is not
            // filled.
            ggml_tensor * a = ggml_new_tensor_3d(ctx, GGML_TYPE_F16, 3, 1, 1);
            ggml_tensor * b = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 5, 1);
            fill_tensor(b, { 1.1f, 2.0f, 3.0f, 4.0f, 5.0f });
            ggml_tensor * r = ggml_im2col(ctx, a, b, 1, 0, 1, 0, 1, 0, false, dst_type);
            // The result is read back as floats, so a half result is widened first; widening is
            // exact and hides no difference.
            return dst_type == GGML_TYPE_F16 ? ggml_cast(ctx, r, GGML_TYPE_F32) : r;
        }, { 1, 2 });
        // Of the five inputs just 1.1 has no exact half representation; 2, 3, 4 and 5 survive
        // unchanged, so this is the one expectation that depends on the type.
        const float x0 = dst_type == GGML_TYPE_F16 ? ggml_fp16_to_fp32(ggml_fp32_to_fp16(1.1f)) : 1.1f;
        // Padding by one gives the row 0, x0, 2, 3, 4, 5, 0, and a window of three moving by one
        // yields five patches: (0, x0, 2), (x0, 2, 3) and so on to (4, 5, 0).
        const std::vector<float> want = { 0, x0, 2, x0, 2, 3, 2, 3, 4, 3, 4, 5, 4, 5, 0 };
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < want.size(); i++) {
            EXPECT_EQ(got[i], want[i]) << ggml_type_name(dst_type) << " at " << i;
        }
    }
}

TEST(Conv, TransposedConvolutions) {
    // 1-D, worked by hand: kernel [1, 2, 3], input [1, 1], stride 2
    for (ggml_type kt : { GGML_TYPE_F32, GGML_TYPE_F16 }) {
        auto got = compute_all_thread_counts([&](ggml_context * ctx) {
            ggml_tensor * a = ggml_new_tensor_3d(ctx, kt, 3, 1, 1);
            ggml_tensor * b = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 2, 1);
            fill_tensor(a, { 1, 2, 3 });
            fill_tensor(b, { 1, 1 });
            return ggml_conv_transpose_1d(ctx, a, b, 2, 0, 1);
        }, { 1, 2 });
        // The output has (2 - 1) * 2 + 3 = 5 entries. The first input adds 1, 2, 3 at positions 0
        // to 2 and the second adds the same at 2 to 4, so position 2 receives 3 + 1 = 4.
        const std::vector<float> want = { 1, 2, 4, 2, 3 };
        ASSERT_EQ(got, want) << ggml_type_name(kt);
    }

    // 2-D with a batch of three images against numpy: every image computed
    std::mt19937 rng(2);
    // The output is (4 - 1) * 2 + 3 = 9 wide and (3 - 1) * 2 + 2 = 6 high. With the stride at 2
    // and a kernel 3 wide, neighbouring columns overlap by one and must accumulate.
    const int Kw = 3, Kh = 2, Cout = 2, Cin = 3, W = 4, H = 3, N = 3, s = 2;
    const auto kernel = round_half(randn(rng, (size_t) Kw * Kh * Cout * Cin));
    // The input tensor is F32, but its values are rounded to half as well, so narrowing them
    // inside the kernel would not move the result away from the oracle.
    const auto input = round_half(randn(rng, (size_t) W * H * Cin * N));
    auto got = compute_all_thread_counts([&](ggml_context * ctx) {
        ggml_tensor * a = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, Kw, Kh, Cout, Cin);
        ggml_tensor * b = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, W, H, Cin, N);
        fill_tensor(a, kernel);
        fill_tensor(b, input);
        return ggml_conv_transpose_2d_p0(ctx, a, b, s);
    }, { 1, 3 });
    const auto want = run_python_as<double>(R"(
import sys, numpy as np
d = np.fromfile(sys.argv[1], dtype=np.float32)
Kw, Kh, Cout, Cin, W, H, N, s = (int(x) for x in d[:8]); o = 8
k = d[o:o + Kw*Kh*Cout*Cin].astype(np.float64).reshape(Cin, Cout, Kh, Kw); o += Kw*Kh*Cout*Cin
x = d[o:].astype(np.float64).reshape(N, Cin, H, W)
OW = (W - 1)*s + Kw; OH = (H - 1)*s + Kh
out = np.zeros((N, Cout, OH, OW))
for y in range(H):
    for xx in range(W):
        out[:, :, y*s:y*s+Kh, xx*s:xx*s+Kw] += np.einsum('nc,cokl->nokl', x[:, :, y, xx], k)
out.tofile(sys.argv[2])
)", pack({ (float) Kw, (float) Kh, (float) Cout, (float) Cin, (float) W, (float) H, (float) N, (float) s },
         { &kernel, &input }).data(), (8 + kernel.size() + input.size()) * sizeof(float));
    // With two channels and three images that makes 9 * 6 * 2 * 3 = 324 values, so an answer
    // missing an image fails here.
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); i++) {
        ASSERT_NEAR(got[i], want[i], 1e-3 * (1 + std::fabs(want[i]))) << "conv_transpose_2d at " << i;
    }
}

TEST(Pool, OneAndTwoDimensional) {
    // A window of two with stride two splits 1, 5, -2, -3 into (1, 5) and (-2, -3). The maxima are
    // 5 and -2, the averages 3 and -2.5; the all-negative window shows that the maximum does not
    // start from zero.
    struct { ggml_op_pool op; std::vector<float> want; } cases1[] = {
        { GGML_OP_POOL_MAX, { 5, -2 } },
        { GGML_OP_POOL_AVG, { 3, -2.5f } },
    };
    for (const auto & c : cases1) {
        auto got = compute_all_thread_counts([&](ggml_context * ctx) {
            ggml_tensor * a = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);
            fill_tensor(a, { 1, 5, -2, -3 });
            return ggml_pool_1d(ctx, a, c.op, 2, 2, 0);
        }, { 1, 2 });
        EXPECT_EQ(got, c.want);
    }
    auto avg = compute_all_thread_counts([&](ggml_context * ctx) {
        ggml_tensor * a = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 2, 2);
        ggml_set_f32(a, 1.0f);
        // A 3x3 window with padding one over a 2x2 image covers all four ones wherever it stands.
        // The sum is 4 and the divisor stays 9, so padded cells count in the average.
        return ggml_pool_2d(ctx, a, GGML_OP_POOL_AVG, 3, 3, 1, 1, 1, 1);
    }, { 1, 2 });
    ASSERT_EQ(avg.size(), 4u);
    for (float v : avg) {
        EXPECT_FLOAT_EQ(v, 4.0f / 9.0f);
    }
    // a window wholly inside the padding keeps the most negative finite float
    auto mx = compute_all_thread_counts([&](ggml_context * ctx) {
        ggml_tensor * a = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 1, 1);
        ggml_set_f32(a, 7.0f);
        return ggml_pool_2d(ctx, a, GGML_OP_POOL_MAX, 1, 1, 1, 1, 1, 1);
    }, { 1 });
    // One pixel with padding one on every side gives a 3x3 result whose centre, index 4, is the
    // one window that meets the pixel.
    ASSERT_EQ(mx.size(), 9u);
    EXPECT_EQ(mx[0], -3.4028235e38f);
    EXPECT_EQ(mx[4], 7.0f);

    // 2-D max and average pooling of several planes against numpy
    std::mt19937 rng(3);
    const int W = 7, H = 5, C = 3;
    const auto x = randn(rng, W * H * C);
    // The script hard-codes the sizes and the window parameters and receives just the operation
    // number, taking 0 as the maximum. A change to W, H, C or the call below has to be repeated
    // there.
    for (ggml_op_pool op : { GGML_OP_POOL_MAX, GGML_OP_POOL_AVG }) {
        auto got = compute_all_thread_counts([&](ggml_context * ctx) {
            ggml_tensor * a = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, W, H, C);
            fill_tensor(a, x);
            // Window 3x2, stride 2 and 1, padding 1 and 0: the result is (7 + 2 - 3) / 2 + 1 = 4
            // wide and (5 - 2) / 1 + 1 = 4 high, or 48 values over the three planes.
            return ggml_pool_2d(ctx, a, op, 3, 2, 2, 1, 1, 0);
        }, { 1 });
        const auto want = run_python_as<double>(R"(
import sys, numpy as np
d = np.fromfile(sys.argv[1], dtype=np.float32)
op = int(d[0]); W, H, C = 7, 5, 3; k0, k1, s0, s1, p0, p1 = 3, 2, 2, 1, 1, 0
x = d[1:].astype(np.float64).reshape(C, H, W)
OW = (W + 2*p0 - k0)//s0 + 1; OH = (H + 2*p1 - k1)//s1 + 1
out = np.zeros((C, OH, OW))
for oy in range(OH):
    for ox in range(OW):
        vals = [x[:, oy*s1 - p1 + ky, ox*s0 - p0 + kx] for ky in range(k1) for kx in range(k0)
                if 0 <= oy*s1 - p1 + ky < H and 0 <= ox*s0 - p0 + kx < W]
        v = np.stack(vals, axis=1)
        out[:, oy, ox] = v.max(axis=1) if op == 0 else v.sum(axis=1) / (k0 * k1)
out.tofile(sys.argv[2])
)", pack({ (float) op }, { &x }).data(), (1 + x.size()) * sizeof(float));
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < got.size(); i++) {
            ASSERT_NEAR(got[i], want[i], 1e-5) << "op " << op << " at " << i;
        }
    }
}

TEST(Sequence, UpscalePadArange) {
    auto up = compute_all_thread_counts([&](ggml_context * ctx) {
        ggml_tensor * a = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 2, 1, 3);
        fill_tensor(a, { 1, 2, 3, 4, 5, 6 });
        return ggml_upscale(ctx, a, 2);
    });
    // Width and height double while the planes stay apart: the row 1, 2 becomes 1, 1, 2, 2 and is
    // written twice before plane 1 begins with 3.
    const std::vector<float> want_up = { 1, 1, 2, 2, 1, 1, 2, 2, 3, 3, 4, 4, 3, 3, 4, 4, 5, 5, 6, 6, 5, 5, 6, 6 };
    EXPECT_EQ(up, want_up);

    auto pad = compute_all_thread_counts([&](ggml_context * ctx) {
        ggml_tensor * a = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 2, 1);
        fill_tensor(a, { 1, 2 });
        return ggml_pad(ctx, a, 1, 1, 0, 1);
    });
    // Zeros are appended at the end of a dimension, turning [2, 1, 1, 1] into [3, 2, 1, 2]. That
    // makes 12 values, with the original pair at the very start.
    const std::vector<float> want_pad = { 1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 };
    EXPECT_EQ(pad, want_pad);

    auto range = compute_all_thread_counts([&](ggml_context * ctx) { return ggml_arange(ctx, 0.0f, 1.0f, 0.3f); });
    // The end is exclusive and the count is rounded up: 1.0 / 0.3 is a little over 3, so the
    // values are 0, 0.3, 0.6 and 0.9.
    ASSERT_EQ(range.size(), 4u);
    for (int i = 0; i < 4; i++) {
        // fmaf rounds once, after the multiply and add, and the comparison is exact, so the
        // kernel's result must match that single rounding.
        EXPECT_EQ(range[i], fmaf((float) i, 0.3f, 0.0f));
    }
}

TEST(Sequence, TimestepEmbeddingEvenAndOdd) {
    for (int dim : { 4, 5, 8 }) {
        const std::vector<float> ts = { 0.0f, 1.0f, 250.0f };
        auto got = compute_all_thread_counts([&](ggml_context * ctx) {
            ggml_tensor * t = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 3);
            fill_tensor(t, ts);
            // The tensor's memory exists as soon as the node is built, so the builder can
            // overwrite it before the graph runs.
            ggml_tensor * e = ggml_timestep_embedding(ctx, t, dim, 10000);
            // the result's memory starts out dirty: the odd column must be written
            memset(e->data, 0x7f, ggml_nbytes(e));
            return e;
        }, { 1, 3 });
        // An odd dim is widened by one column. For dim 5, width is 6 and half is 2: columns 0 and
        // 1 hold cosines, 2 and 3 hold sines, and 4 and 5 must be zero.
        const int width = dim + dim % 2, half = dim / 2;
        ASSERT_EQ(got.size(), (size_t) width * 3);
        for (int i = 0; i < 3; i++) {
            for (int j = 0; j < half; j++) {
                // Frequencies fall from 1 towards 1/10000. For dim 4, j = 1 gives exp(-ln(10000) /
                // 2) = 0.01, so timestep 250 is evaluated at an angle of 2.5.
                const double freq = std::exp(-std::log(10000.0) * j / half);
                EXPECT_NEAR(got[i * width + j], std::cos(ts[i] * freq), 2e-4) << dim;
                EXPECT_NEAR(got[i * width + j + half], std::sin(ts[i] * freq), 2e-4) << dim;
            }
            for (int j = 2 * half; j < width; j++) {
                EXPECT_EQ(got[i * width + j], 0.0f) << "dim " << dim << " column " << j;
            }
        }
    }
}

TEST(Sequence, ArgsortRows) {
    // The last case pins down ties: the two equal zeros come out as index 1 before index 0. A sort
    // that keeps equal elements in their input order would fail it.
    struct { std::vector<float> x; ggml_sort_order order; std::vector<int32_t> want; } cases[] = {
        { { 3, 1, 2 }, GGML_SORT_ORDER_ASC, { 1, 2, 0 } },
        { { 3, 1, 2 }, GGML_SORT_ORDER_DESC, { 0, 2, 1 } },
        { { 0, 0, -1 }, GGML_SORT_ORDER_ASC, { 2, 1, 0 } },
    };
    for (const auto & c : cases) {
        auto got = compute_all_thread_counts([&](ggml_context * ctx) {
            ggml_tensor * a = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 3);
            fill_tensor(a, c.x);
            return ggml_argsort(ctx, a, c.order);
        });
        std::vector<int32_t> idx(got.size());
        // The helper returns floats, but the node's result is int32 indices. Copying the bytes
        // recovers them, where a numeric conversion would not.
        memcpy(idx.data(), got.data(), got.size() * sizeof(int32_t));
        EXPECT_EQ(idx, c.want);
    }
    // many rows across threads
    std::mt19937 rng(4);
    const auto x = randn(rng, 9 * 13);
    auto got = compute_all_thread_counts([&](ggml_context * ctx) {
        ggml_tensor * a = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 9, 13);
        fill_tensor(a, x);
        return ggml_argsort(ctx, a, GGML_SORT_ORDER_DESC);
    });
    for (int r = 0; r < 13; r++) {
        // Indices are relative to their own row, so r * 9 is added again when looking up the
        // values.
        const int32_t * idx = (const int32_t *) got.data() + r * 9;
        for (int j = 0; j + 1 < 9; j++) {
            EXPECT_GE(x[r * 9 + idx[j]], x[r * 9 + idx[j + 1]]);
        }
    }
}

// The nodes can be built with these parameters; the kernels reject them when the graph is
// computed. Each case breaks one rule: the first has equal window and stride but padding, the
// second no padding but a window of 2 with stride 1.
TEST(PoolDeathTest, UnsupportedParameters) {
    context_holder ctx(1 << 20);
    ggml_tensor * a = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 8);
    struct { int k0, s0, p0; const char * msg; } cases[] = {
        { 2, 2, 1, "p0 == 0" },
        { 2, 1, 0, "k0 == s0" },
    };
    for (const auto & c : cases) {
        ggml_tensor * r = ggml_pool_1d(ctx, a, GGML_OP_POOL_MAX, c.k0, c.s0, c.p0);
        ggml_cgraph * gf = ggml_new_graph(ctx);
        ggml_build_forward_expand(gf, r);
        EXPECT_ASSERT_DEATH(ggml_graph_compute_with_ctx(ctx, gf, 1), c.msg);
    }
    ggml_tensor * r = ggml_arange(ctx, 0.0f, 1.0f, 0.3f);
    // The range 0 to 1 in steps of 0.3 has four values. Shrinking the tensor to three after
    // building makes the stored size disagree with the count the kernel works out.
    r->ne[0] = 3;
    ggml_cgraph * gf = ggml_new_graph(ctx);
    ggml_build_forward_expand(gf, r);
    EXPECT_ASSERT_DEATH(ggml_graph_compute_with_ctx(ctx, gf, 1), "ggml_nelements\\(dst\\) == steps");
}
