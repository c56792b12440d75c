// Window partitions, relative positions, the caller's callbacks and the
// state-space kernels (checked against a numpy recurrence over two
// sequences).

#include "test-util.h"

#include <atomic>
#include <cmath>
#include <random>

using namespace lantern_test;

TEST(Window, PartitionAndReassemble) {
    const std::vector<float> picture = { 1, 2, 3, 4, 5, 6, 7, 8, 9 }; // 3 x 3, one channel
    auto windows = compute_all_thread_counts([&](ggml_context * ctx) {
        ggml_tensor * a = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 1, 3, 3);
        fill_tensor(a, picture);
        return ggml_win_part(ctx, a, 2);
    });
    // A window of 2 pads the 3 x 3 picture with zeros to 4 x 4 and cuts it into four windows,
    // listed one after another: {1, 2, 4, 5}, {3, 0, 6, 0}, {7, 8, 0, 0} and {9, 0, 0, 0}.
    const std::vector<float> want = { 1, 2, 4, 5, 3, 0, 6, 0, 7, 8, 0, 0, 9, 0, 0, 0 };
    EXPECT_EQ(windows, want);

    auto back = compute_all_thread_counts([&](ggml_context * ctx) {
        ggml_tensor * a = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 1, 3, 3);
        fill_tensor(a, picture);
        // The original size, 3 x 3, has to be passed in, since the padded windows alone don't tell
        // how much of the last row and column is padding.
        return ggml_win_unpart(ctx, ggml_win_part(ctx, a, 2), 3, 3, 2);
    });
    EXPECT_EQ(back, picture);
}

TEST(Window, RelativePositions) {
    // table of 3 rows of 2 halves; w = 2 queries and keys
    auto got = compute_all_thread_counts([&](ggml_context * ctx) {
        // Two queries against two keys have 2 * 2 - 1 = 3 distinct offsets, hence three table
        // rows. Entry (i1, i2) takes row i2 - i1 + 1, which stays within 0 to 2.
        ggml_tensor * a = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 2, 3);
        fill_tensor(a, { 10, 11, 20, 21, 30, 31 });
        return ggml_cast(ctx, ggml_get_rel_pos(ctx, a, 2, 2), GGML_TYPE_F32);
    });
    // i2 = 0: rows 1, 0; i2 = 1: rows 2, 1
    const std::vector<float> want = { 20, 21, 10, 11, 30, 31, 20, 21 };
    EXPECT_EQ(got, want);

    for (bool inplace : { false, true }) {
        auto sum = compute_all_thread_counts([&](ggml_context * ctx) {
            // The operand is filled inside the builder, so the in-place form, which overwrites it,
            // starts from fresh values whenever the graph is built.
            ggml_tensor * a = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 4, 1, 1);
            ggml_tensor * pw = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 2, 1, 1, 1);
            ggml_tensor * ph = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 2, 1, 1, 1);
            fill_tensor(a, { 100, 200, 300, 400 });
            fill_tensor(pw, { 1, 2 });
            fill_tensor(ph, { 10, 20 });
            return inplace ? ggml_add_rel_pos_inplace(ctx, a, pw, ph) : ggml_add_rel_pos(ctx, a, pw, ph);
        });
        // The four values form a 2 x 2 grid: pw varies along the fast axis and ph along the slow
        // one. The third is 300 + 1 + 20 = 321, so swapping the two tables would give 312 instead.
        const std::vector<float> want_sum = { 111, 212, 321, 422 };
        EXPECT_EQ(sum, want_sum) << (inplace ? "in place" : "copy");
    }
}

namespace {

// Atomic because the callback runs on several threads at once. Its address also serves as the user
// pointer, which lets the callback check that the pointer arrives unchanged.
std::atomic<int> g_calls{0};
// Each call overwrites this value instead of taking a maximum; it holds the nth of whichever call
// stored last.
std::atomic<int> g_max_nth{0};

// The shares are disjoint, so the writes need no lock: with nth = 2, thread 1 writes elements 1,
// 3, 5 and so on. Indexing data directly relies on packed F32 tensors of equal shape.
void count_calls(ggml_tensor * dst, const ggml_tensor * a, const ggml_tensor * b, int ith, int nth, void * ud) {
    g_calls++;
    g_max_nth = nth;
    EXPECT_EQ(ud, (void *) &g_calls);
    // each thread writes its interleaved share
    for (int64_t i = ith; i < ggml_nelements(dst); i += nth) {
        ((float *) dst->data)[i] = ((const float *) a->data)[i] * ((const float *) b->data)[i];
    }
}

void negate(const int n, float * dst, const float * src) {
    for (int i = 0; i < n; i++) {
        dst[i] = -src[i];
    }
}

// Ignores the first two sources and copies the third byte for byte, so c must hold at least as
// many bytes as dst.
void third_source(ggml_tensor * dst, const ggml_tensor *, const ggml_tensor *, const ggml_tensor * c) {
    memcpy(dst->data, c->data, ggml_nbytes(dst));
}

} // namespace

TEST(Custom, CallbacksReceiveTheirOperandsAndThreads) {
    // A task count of 2 limits the operator to two threads out of the eight given below; -1 asks
    // for all of them.
    for (int n_tasks : { 2, -1 }) {
        // The counter is global and would otherwise carry the calls of the previous pass into this
        // one.
        g_calls = 0;
        context_holder ctx(1 << 22);
        ggml_tensor * a = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 16);
        ggml_tensor * b = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 16);
        for (int i = 0; i < 16; i++) {
            ggml_set_f32_1d(a, i, (float) i);
            ggml_set_f32_1d(b, i, 2.0f);
        }
        ggml_tensor * r = ggml_map_custom2(ctx, a, b, count_calls, n_tasks, (void *) &g_calls);
        ggml_cgraph * gf = ggml_new_graph(ctx);
        ggml_build_forward_expand(gf, r);
        ASSERT_EQ(ggml_graph_compute_with_ctx(ctx, gf, 8), GGML_STATUS_SUCCESS);
        EXPECT_EQ(g_calls.load(), n_tasks == 2 ? 2 : 8);
        EXPECT_EQ(g_max_nth.load(), n_tasks == 2 ? 2 : 8);
        for (int i = 0; i < 16; i++) {
            EXPECT_EQ(ggml_get_f32_1d(r, i), 2.0f * i);
        }
    }

    // a row map over a permuted (non-packed) view reads every row through the strides
    auto neg = compute_all_thread_counts([&](ggml_context * ctx) {
        ggml_tensor * a = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 2, 3, 2);
        for (int i = 0; i < 12; i++) {
            ggml_set_f32_1d(a, i, (float) i);
        }
        ggml_tensor * p = ggml_permute(ctx, a, 0, 2, 1, 3); // [2, 2, 3], rows not packed
        return ggml_cont(ctx, ggml_map_unary_f32(ctx, p, negate));
    });
    // p[i0, i1, i2] = a[i0, i2, i1] = i0 + 2*i2 + 6*i1
    for (int i2 = 0; i2 < 3; i2++) {
        for (int i1 = 0; i1 < 2; i1++) {
            for (int i0 = 0; i0 < 2; i0++) {
                // The result is packed in the permuted order. Element (0, 1, 0) lands at index 2
                // and must be -6, where a read that ignored the strides would give -2.
                EXPECT_EQ(neg[(i2 * 2 + i1) * 2 + i0], -(float) (i0 + 2 * i2 + 6 * i1));
            }
        }
    }

    auto third = compute_all_thread_counts([&](ggml_context * ctx) {
        ggml_tensor * a = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 3);
        ggml_tensor * b = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 3);
        ggml_tensor * c = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 3);
        // The constants 1 and 2 differ from everything in c, so a callback handed its sources in
        // the wrong order shows up in the result.
        ggml_set_f32(a, 1.0f);
        ggml_set_f32(b, 2.0f);
        fill_tensor(c, { 7, 8, 9 });
        return ggml_map_custom3_f32(ctx, a, b, c, third_source);
    });
    EXPECT_EQ(third, (std::vector<float>{ 7, 8, 9 }));
}

// Two sequences, four tokens: tokens 0 and 2 belong to sequence 1, token 1 to
// sequence 0 and copies its state into sequence 1, token 3 to sequence 0.
TEST(StateSpace, ConvAndScanMatchNumpyRecurrence) {
    // The script below repeats these sizes as literals (dc, di, ds, nt, nkv), so a change here has
    // to be made there too.
    const int d_conv = 4, d_inner = 5, d_state = 3, n_t = 4, n_kv = 2;
    // Each token has n_kv entries: first the sequence it advances, then the sequences that receive
    // a copy of the updated state, with -1 ending the list. Token 1 overwrites sequence 1, so
    // token 2 continues from sequence 0's state and the tokens must be handled in order.
    const std::vector<int32_t> sq = { 1, -1, 0, 1, 1, -1, 0, -1 };
    std::mt19937 rng(6);
    const auto conv_s = randn(rng, (size_t) (d_conv - 1) * d_inner * n_kv);
    const auto x = randn(rng, (size_t) d_inner * n_t);
    const auto c = randn(rng, (size_t) d_conv * d_inner);
    const auto s = randn(rng, (size_t) d_state * d_inner * n_kv);
    auto dt = randn(rng, (size_t) d_inner * n_t);
    dt[0] = 25.0f; // above 20 softplus passes the value through
    // Zero takes the other branch, where softplus gives log(2), about 0.693, so the step is not
    // zero.
    dt[1] = 0.0f;
    const auto A = randn(rng, (size_t) d_state * d_inner);
    const auto B = randn(rng, (size_t) d_state * n_t);
    const auto C = randn(rng, (size_t) d_state * n_t);

    auto set_sq = [&](ggml_tensor * t) {
        for (int i = 0; i < n_kv * n_t; i++) {
            ggml_set_i32_1d(t, i, sq[i]);
        }
    };
    // The result holds the 5 * 4 token outputs first, then the final windows of 4 * 5 values for
    // each of the two sequences, 60 floats in all.
    auto conv = compute_all_thread_counts([&](ggml_context * ctx) {
        ggml_tensor * ts = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, d_conv - 1, d_inner, n_kv);
        ggml_tensor * tx = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, d_inner, n_t);
        ggml_tensor * tc = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, d_conv, d_inner);
        ggml_tensor * tq = ggml_new_tensor_2d(ctx, GGML_TYPE_I32, n_kv, n_t);
        fill_tensor(ts, conv_s); fill_tensor(tx, x); fill_tensor(tc, c); set_sq(tq);
        return ggml_ssm_conv(ctx, ts, tx, tc, tq);
    });
    // Laid out like the convolution result: 20 token outputs followed by the 30 values of the
    // final states.
    auto scan = compute_all_thread_counts([&](ggml_context * ctx) {
        ggml_tensor * ts = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, d_state, d_inner, n_kv);
        ggml_tensor * tx = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, d_inner, n_t);
        ggml_tensor * tdt = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, d_inner, n_t);
        ggml_tensor * tA = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, d_state, d_inner);
        ggml_tensor * tB = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, d_state, n_t);
        ggml_tensor * tC = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, d_state, n_t);
        ggml_tensor * tq = ggml_new_tensor_2d(ctx, GGML_TYPE_I32, n_kv, n_t);
        fill_tensor(ts, s); fill_tensor(tx, x); fill_tensor(tdt, dt); fill_tensor(tA, A);
        fill_tensor(tB, B); fill_tensor(tC, C); set_sq(tq);
        return ggml_ssm_scan(ctx, ts, tx, tdt, tA, tB, tC, tq);
    });

    std::vector<float> packed;
    // The script takes the arrays off the front of one flat file, so this order must match its
    // take() calls, with the sequence ids last.
    for (const std::vector<float> * part : std::initializer_list<const std::vector<float> *>{ &conv_s, &x, &c, &s, &dt, &A, &B, &C }) {
        packed.insert(packed.end(), part->begin(), part->end());
    }
    for (int32_t q : sq) {
        packed.push_back((float) q);
    }
    // The numpy shapes list the dimensions in reverse, because ggml's first dimension is the
    // fastest. All arithmetic is in double, and the output is the convolution's outputs and
    // windows, then the scan's outputs and states.
    const auto want = run_python_as<double>(R"(
import sys, numpy as np
d = np.fromfile(sys.argv[1], dtype=np.float32).astype(np.float64)
dc, di, ds, nt, nkv = 4, 5, 3, 4, 2
def take(n):
    global d
    v, d = d[:n], d[n:]
    return v
cs = take((dc-1)*di*nkv).reshape(nkv, di, dc-1); x = take(di*nt).reshape(nt, di); c = take(dc*di).reshape(di, dc)
s = take(ds*di*nkv).reshape(nkv, di, ds); dt = take(di*nt).reshape(nt, di); A = take(ds*di).reshape(di, ds)
B = take(ds*nt).reshape(nt, ds); C = take(ds*nt).reshape(nt, ds); sq = take(nkv*nt).astype(int).reshape(nt, nkv)
# convolution: a window of the last d_conv inputs per sequence
win = np.zeros((nkv, di, dc)); win[:, :, 1:] = cs
y1 = np.zeros((nt, di))
for t in range(nt):
    q = sq[t][0]
    win[q] = np.concatenate([win[q][:, 1:], x[t][:, None]], axis=1)
    for k in sq[t][1:]:
        if not (0 <= k < nkv): break
        win[k] = win[q]
    y1[t] = (win[q] * c).sum(axis=1)
# scan: state per sequence
st = s.copy(); y2 = np.zeros((nt, di))
for t in range(nt):
    q = sq[t][0]
    dsp = np.where(dt[t] <= 20, np.log1p(np.exp(dt[t])), dt[t])
    st[q] = st[q] * np.exp(dsp[:, None] * A) + B[t][None, :] * (x[t] * dsp)[:, None]
    for k in sq[t][1:]:
        if not (0 <= k < nkv): break
        st[k] = st[q]
    y2[t] = st[q] @ C[t]
np.concatenate([y1.ravel(), win.ravel(), y2.ravel(), st.ravel()]).tofile(sys.argv[2])
)", packed.data(), packed.size() * sizeof(float));
    const size_t n_conv = (size_t) d_inner * n_t + (size_t) d_conv * d_inner * n_kv;
    const size_t n_scan = (size_t) d_inner * n_t + s.size();
    ASSERT_EQ(want.size(), n_conv + n_scan);
    ASSERT_EQ(conv.size(), n_conv);
    ASSERT_EQ(scan.size(), n_scan);
    for (size_t i = 0; i < n_conv; i++) {
        // the window's first column of a never-touched sequence is not part of its state
        const bool unused_column = i >= (size_t) d_inner * n_t && ((i - d_inner * n_t) % d_conv) == 0;
        // The skip covers column 0 of every window row in both sequences: i = 20, 24 and so on up
        // to 56, ten values. The range test before the modulo keeps the token outputs, i below 20,
        // in the comparison.
        if (!unused_column) {
            ASSERT_NEAR(conv[i], want[i], 1e-5) << "conv at " << i;
        }
    }
    for (size_t i = 0; i < n_scan; i++) {
        // The tolerance grows with the value because the state is multiplied by an exponential:
        // with a step of 25, an entry of 0.5 in A already gives exp(12.5), about 268000.
        ASSERT_NEAR(scan[i], want[n_conv + i], 1e-4 * (1 + std::fabs(want[n_conv + i]))) << "scan at " << i;
    }
}

// Only the compute call is expected to die, so the tensors and graph are built outside the death
// check. The float inputs stay unfilled, since the check concerns the sequence id alone.
TEST(StateSpaceDeathTest, SequenceOutOfRange) {
    context_holder ctx(1 << 20);
    ggml_tensor * ts = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 3, 2, 1);
    ggml_tensor * tx = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 2, 1);
    ggml_tensor * tc = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 4, 2);
    ggml_tensor * tq = ggml_new_tensor_2d(ctx, GGML_TYPE_I32, 1, 1);
    ggml_set_i32_1d(tq, 0, 1); // only sequence 0 exists
    ggml_tensor * r = ggml_ssm_conv(ctx, ts, tx, tc, tq);
    ggml_cgraph * gf = ggml_new_graph(ctx);
    ggml_build_forward_expand(gf, r);
    // The expected message is a regular expression, so its square brackets are escaped, with the
    // backslashes doubled for the C++ string.
    EXPECT_ASSERT_DEATH(ggml_graph_compute_with_ctx(ctx, gf, 1), "0 <= sq\\[0\\] && sq\\[0\\] < n_kv");
}
