// Fused attention, feed-forward and attention gradients against numpy, with
// bitwise agreement across thread counts.

#include "test-util.h"

#include "ggml-impl.h"

#include <cmath>
#include <cstring>
#include <functional>
#include <random>

using namespace lantern_test;

namespace {

// Hands the builder to the shared helper with 1, 3 and 8 threads and 32 * 1024 * 1024 = 33554432
// bytes. The builder gets its context as an argument, so it must create its tensors there and keep
// none from an earlier call.
std::vector<float> run(const std::function<ggml_tensor *(ggml_context *)> & build) {
    return compute_all_thread_counts(build, { 1, 3, 8 }, 32 * 1024 * 1024);
}

// q [D, N, H], k [D, M, Hk], v [M, D, Hk] (transposed values); head h uses
// key/value head h % Hk.
const char * k_attn_oracle = R"(
import sys, numpy as np
d = np.fromfile(sys.argv[1], dtype=np.float32)
D, N, M, H, Hk, masked = (int(x) for x in d[:6]); o = 6
q = d[o:o + D*N*H].astype(np.float64).reshape(H, N, D); o += D*N*H
k = d[o:o + D*M*Hk].astype(np.float64).reshape(Hk, M, D); o += D*M*Hk
v = d[o:o + M*D*Hk].astype(np.float64).reshape(Hk, D, M); o += M*D*Hk
g = d[o:o + D*N*H].astype(np.float64).reshape(H, N, D)
P = M - N
out = np.zeros((H, N, D)); gq = np.zeros_like(q); gk = np.zeros_like(k); gv = np.zeros_like(v)
for h in range(H):
    kh = h % Hk
    s = q[h] @ k[kh].T / np.sqrt(D)
    if masked:
        s = s + np.where(np.arange(M)[None, :] > P + np.arange(N)[:, None], -np.inf, 0.0)
    p = np.exp(s - s.max(axis=1, keepdims=True)); p /= p.sum(axis=1, keepdims=True)
    out[h] = p @ v[kh].T
    dp = g[h] @ v[kh]
    ds = p * (dp - (p * dp).sum(axis=1, keepdims=True)) / np.sqrt(D)
    gq[h] = ds @ k[kh]
    gk[kh] += ds.T @ q[h]
    gv[kh] += (p.T @ g[h]).T
np.concatenate([out.ravel(), gq.ravel(), gk.ravel(), gv.ravel()]).tofile(sys.argv[2])
)";

} // namespace

// Runs each shape through three graphs: the forward pass in single precision, the forward pass in
// half precision and the gradient. The oracle answers with one flat array in the order output,
// grad q, grad k, grad v, and the checks below index into it by the sizes nq, nk and nv.
TEST(FlashAttn, ForwardAndBackwardMatchNumpy) {
    // M is at least N in each row, because the mask is built from P = M - N and the kernel refuses
    // a negative P. With N = 5, M = 9 and the mask on, P = 4: query 0 sees keys 0 to 4 and query 4
    // sees all nine. With H = 4 and Hk = 2, query heads 0 and 2 share key/value head 0, so their
    // gradients add up there.
    struct { int D, N, M, H, Hk; bool masked; } cases[] = {
        { 8, 2, 2, 1, 1, true },
        { 16, 5, 9, 4, 2, false },
        { 16, 5, 9, 4, 2, true },
        { 32, 3, 7, 3, 3, true },
        { 8, 4, 4, 2, 1, false },
    };
    // One generator feeds all the cases in turn, so inserting or reordering a case changes the
    // inputs of those after it.
    std::mt19937 rng(21);
    for (const auto & c : cases) {
        const auto q = randn(rng, (size_t) c.D * c.N * c.H);
        const auto k = randn(rng, (size_t) c.D * c.M * c.Hk);
        // Values are stored transposed: the key index runs fastest and the feature index next,
        // which is why M comes before D here and in the tensors built from v.
        const auto v = randn(rng, (size_t) c.M * c.D * c.Hk);
        const auto g = randn(rng, (size_t) c.D * c.N * c.H);

        // The sizes travel as floats because the script reads the whole file as one float32 array;
        // integers this small are exact in that type.
        std::vector<float> packed = { (float) c.D, (float) c.N, (float) c.M, (float) c.H, (float) c.Hk, (float) c.masked };
        // The order q, k, v, g is fixed by the running offset in the script; swapping two parts
        // would still parse but give wrong answers.
        for (const auto * part : { &q, &k, &v, &g }) {
            packed.insert(packed.end(), part->begin(), part->end());
        }
        const auto want = run_python_as<double>(k_attn_oracle, packed.data(), packed.size() * sizeof(float));
        const size_t nq = q.size(), nk = k.size(), nv = v.size();
        // Two blocks have the size of q, the output and its gradient. For the first case q, k and
        // v hold 16 values apiece, so 64 are expected.
        ASSERT_EQ(want.size(), nq * 2 + nk + nv);

        auto fwd = run([&](ggml_context * ctx) {
            ggml_tensor * tq = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, c.D, c.N, c.H);
            ggml_tensor * tk = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, c.D, c.M, c.Hk);
            ggml_tensor * tv = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, c.M, c.D, c.Hk);
            fill_tensor(tq, q); fill_tensor(tk, k); fill_tensor(tv, v);
            return ggml_flash_attn(ctx, tq, tk, tv, c.masked);
        });
        // The output sits at the start of want, so the same index serves both arrays.
        for (size_t i = 0; i < nq; i++) {
            ASSERT_NEAR(fwd[i], want[i], 1e-5) << "f32 D" << c.D << " at " << i;
        }

        // half-precision operands: compare against the oracle of the rounded inputs
        const auto hq = round_half(q), hk = round_half(k), hv = round_half(v);
        // The tensors have the same shapes as above but hold halves. Feeding values already
        // rounded by round_half means that storing them as F16 loses nothing more.
        auto f16 = run([&](ggml_context * ctx) {
            ggml_tensor * tq = ggml_new_tensor_3d(ctx, GGML_TYPE_F16, c.D, c.N, c.H);
            ggml_tensor * tk = ggml_new_tensor_3d(ctx, GGML_TYPE_F16, c.D, c.M, c.Hk);
            ggml_tensor * tv = ggml_new_tensor_3d(ctx, GGML_TYPE_F16, c.M, c.D, c.Hk);
            fill_tensor(tq, hq); fill_tensor(tk, hk); fill_tensor(tv, hv);
            return ggml_flash_attn(ctx, tq, tk, tv, c.masked);
        });
        std::vector<float> hpacked = { (float) c.D, (float) c.N, (float) c.M, (float) c.H, (float) c.Hk, (float) c.masked };
        // g goes along just to keep the layout the script expects; the gradients computed from it
        // in this second run are not read.
        for (const auto * part : { &hq, &hk, &hv, &g }) {
            hpacked.insert(hpacked.end(), part->begin(), part->end());
        }
        // Asking the oracle again with the rounded operands keeps input rounding out of the
        // comparison, so the tolerance below covers the kernel's own arithmetic.
        const auto hwant = run_python_as<double>(k_attn_oracle, hpacked.data(), hpacked.size() * sizeof(float));
        for (size_t i = 0; i < nq; i++) {
            // probabilities pass through the half exp table and a half copy
            ASSERT_NEAR(f16[i], hwant[i], 1e-2 * (1 + std::fabs(hwant[i]))) << "f16 D" << c.D << " at " << i;
        }

        // td is the gradient arriving at the attention output, so it has the shape of q: [D, N,
        // H].
        auto back = run([&](ggml_context * ctx) {
            ggml_tensor * tq = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, c.D, c.N, c.H);
            ggml_tensor * tk = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, c.D, c.M, c.Hk);
            ggml_tensor * tv = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, c.M, c.D, c.Hk);
            ggml_tensor * td = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, c.D, c.N, c.H);
            fill_tensor(tq, q); fill_tensor(tk, k); fill_tensor(tv, v); fill_tensor(td, g);
            return ggml_flash_attn_back(ctx, tq, tk, tv, td, c.masked);
        });
        // The kernel returns the three gradients in one tensor, each starting on a 16-byte
        // boundary, while the oracle packs its answer tightly. GGML_PAD rounds the byte size up
        // and the division by 4 turns it back into a float index. For D 16, N 5, M 9, H 4, Hk 2:
        // nq = 320 gives off_k = 320, and nk = 288 gives off_v = 608. D is a multiple of 4 in
        // these cases, so the padding adds nothing.
        const size_t off_k = GGML_PAD(nq * 4, 16) / 4;
        const size_t off_v = off_k + GGML_PAD(nk * 4, 16) / 4;
        ASSERT_GE(back.size(), off_v + nv);
        for (size_t i = 0; i < nq; i++) {
            ASSERT_NEAR(back[i], want[nq + i], 1e-4) << "grad q at " << i;
        }
        // In want the output and grad q come first, hence 2 * nq; in back there is no output, so
        // grad k starts at off_k.
        for (size_t i = 0; i < nk; i++) {
            ASSERT_NEAR(back[off_k + i], want[2 * nq + i], 1e-4) << "grad k at " << i;
        }
        for (size_t i = 0; i < nv; i++) {
            ASSERT_NEAR(back[off_v + i], want[2 * nq + nk + i], 1e-4) << "grad v at " << i;
        }
    }
}

// With two queries and two keys P is 0, so the mask leaves query 0 a single finite score. Its
// softmax is exp(0) / exp(0) = 1 with no rounding, which permits an exact comparison.
TEST(FlashAttn, MaskedFirstQuerySeesOnlyFirstKey) {
    std::mt19937 rng(4);
    const int D = 4;
    const auto q = randn(rng, D * 2), k = randn(rng, D * 2), v = randn(rng, 2 * D);
    auto out = run([&](ggml_context * ctx) {
        ggml_tensor * tq = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, D, 2);
        ggml_tensor * tk = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, D, 2);
        ggml_tensor * tv = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 2, D);
        fill_tensor(tq, q); fill_tensor(tk, k); fill_tensor(tv, v);
        return ggml_flash_attn(ctx, tq, tk, tv, true);
    });
    for (int f = 0; f < D; f++) {
        // v has the key index fastest, so feature f of key 0 is at f * 2, and key 1 would be at f
        // * 2 + 1.
        EXPECT_EQ(out[f], v[f * 2 + 0]); // probability exactly 1 on key 0
    }
}

// Keys whose every score is -inf leave a query nothing to attend to: its
// probabilities stay zero (as in the softmax kernel), not 0 * inf = NaN,
// in both element types and in the gradient's forward recomputation.
TEST(FlashAttn, QueryWithEveryScoreMinusInfinityGetsZeros) {
    const int D = 4, N = 2, M = 3;
    // Queries of ones against keys of -infinity make each dot product -infinity. The values are 2
    // rather than 0, so a probability that is not zero shows up in the output.
    const std::vector<float> q(D * N, 1.0f), v(M * D, 2.0f), d(D * N, 1.0f);
    std::vector<float> k(D * M, -INFINITY);
    for (ggml_type type : { GGML_TYPE_F32, GGML_TYPE_F16 }) {
        for (bool masked : { false, true }) {
            SCOPED_TRACE(std::string(ggml_type_name(type)) + (masked ? " masked" : ""));
            const std::vector<float> out = run([&](ggml_context * ctx) {
                ggml_tensor * tq = ggml_new_tensor_2d(ctx, type, D, N);
                ggml_tensor * tk = ggml_new_tensor_2d(ctx, type, D, M);
                ggml_tensor * tv = ggml_new_tensor_2d(ctx, type, M, D);
                fill_tensor(tq, q); fill_tensor(tk, k); fill_tensor(tv, v);
                return ggml_flash_attn(ctx, tq, tk, tv, masked);
            });
            ASSERT_EQ(out.size(), (size_t) (D * N));
            // The equality also rejects NaN, which compares unequal to everything.
            for (float x : out) {
                EXPECT_EQ(x, 0.0f);
            }
        }
    }
    const std::vector<float> back = run([&](ggml_context * ctx) {
        ggml_tensor * tq = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, D, N);
        ggml_tensor * tk = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, D, M);
        ggml_tensor * tv = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, M, D);
        ggml_tensor * td = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, D, N);
        fill_tensor(tq, q); fill_tensor(tk, k); fill_tensor(tv, v); fill_tensor(td, d);
        return ggml_flash_attn_back(ctx, tq, tk, tv, td, false);
    });
    // the probabilities feed the value gradient directly
    const size_t off_v = GGML_PAD(D * N * sizeof(float), 16) / 4 + GGML_PAD(D * M * sizeof(float), 16) / 4;
    // off_v is 32 / 4 + 48 / 4 = 20, so the loop covers indices 20 to 31, the twelve value
    // gradients. The incoming gradient is all ones, so a nonzero probability would appear here.
    for (size_t i = off_v; i < off_v + (size_t) (M * D); i++) {
        EXPECT_EQ(back[i], 0.0f) << "grad v at " << i - off_v;
    }
}

// With zero biases and an identity second matrix the layer reduces to the activation of b0 times
// a, which the loop below can recompute on its own.
TEST(FlashFF, GeluOfHalfSumsThroughIdentity) {
    const int D = 8, rows = 3;
    std::mt19937 rng(8);
    const auto a = round_half(randn(rng, D * rows)), b0 = round_half(randn(rng, D * D));
    auto out = run([&](ggml_context * ctx) {
        ggml_tensor * ta = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, D, rows);
        ggml_tensor * tb0 = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, D, D);
        ggml_tensor * tb1 = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, D);
        ggml_tensor * tc0 = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, D, D);
        ggml_tensor * tc1 = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, D);
        fill_tensor(ta, a); fill_tensor(tb0, b0);
        ggml_set_zero(tb1); ggml_set_zero(tc1); ggml_set_zero(tc0);
        // tc0 must be zeroed before the diagonal is set, since the loop writes just D of its D * D
        // entries.
        for (int i = 0; i < D; i++) {
            ggml_set_f32_nd(tc0, i, i, 0, 0, 1.0f);
        }
        return ggml_flash_ff(ctx, ta, tb0, tb1, tc0, tc1);
    });
    for (int r = 0; r < rows; r++) {
        for (int m = 0; m < D; m++) {
            // Row m of b0 is paired with row r of a. The sum is taken in double and rounded to
            // half once, then put through the tanh form of GELU, so the tolerance has to absorb
            // the kernel's own rounding.
            double s = 0;
            for (int j = 0; j < D; j++) {
                s += (double) b0[m * D + j] * a[r * D + j];
            }
            const float x = ggml_fp16_to_fp32(ggml_fp32_to_fp16((float) s));
            const double gelu = 0.5 * x * (1 + std::tanh(0.7978845608 * (x + 0.044715 * x * x * x)));
            EXPECT_NEAR(out[r * D + m], gelu, 2e-3 * (1 + std::fabs(gelu))) << r << "," << m;
        }
    }
}

// Building these graphs succeeds; the assertions fire when the graph is computed. The abort
// happens in a child process, so ctx stays usable for the next case. The messages are regular
// expressions, hence the escaped brackets and bars.
TEST(FlashAttnDeathTest, ShapesTheKernelsCannotHandle) {
    context_holder ctx(1 << 22);
    const int D = 4;
    // Three queries against two keys give P = -1. In the second row P is 1, so that check passes
    // and the value shape is the one that fails.
    struct { int N, M, vM; const char * msg; } cases[] = {
        { 3, 2, 2, "P >= 0" },            // fewer keys than queries
        { 2, 3, 2, "v->ne\\[0\\] == M" }, // value rows shorter than the key count
    };
    for (const auto & c : cases) {
        ggml_tensor * q = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, D, c.N);
        ggml_tensor * k = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, D, c.M);
        ggml_tensor * v = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, c.vM, D);
        ggml_tensor * r = ggml_flash_attn(ctx, q, k, v, false);
        ggml_cgraph * gf = ggml_new_graph(ctx);
        ggml_build_forward_expand(gf, r);
        EXPECT_ASSERT_DEATH(ggml_graph_compute_with_ctx(ctx, gf, 2), c.msg);
    }
    ggml_tensor * q = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, D, 2);
    ggml_tensor * r = ggml_flash_attn(ctx, q, q, ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 2, D), false);
    // The flag is overwritten after building because the bool argument cannot carry a 2. The
    // shapes are valid here (two queries, two keys, values [2, 4]), so they cannot be what stops
    // the run.
    r->op_params[0] = 2;
    ggml_cgraph * gf = ggml_new_graph(ctx);
    ggml_build_forward_expand(gf, r);
    EXPECT_ASSERT_DEATH(ggml_graph_compute_with_ctx(ctx, gf, 1), "t == 0 \\|\\| t == 1");
}
