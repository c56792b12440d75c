// The RWKV size estimator: the charges of each kind of tensor against what
// the v3 library really spends, the totals of each building block and of a
// whole serial graph worked out by hand from those charges, and the growth
// per layer.

#include "rwkv-v3-future.h"

#include <gtest/gtest.h>

#include <functional>

using namespace lantern_rwkv;

namespace {

constexpr uint64_t n_embed = 8;  // one F32 row: 32 bytes, already aligned
constexpr uint64_t ffn_height = 32;
constexpr uint64_t n_vocab = 16;

rwkv_future_model tiny_model(uint32_t n_layer, enum ggml_v3_type matrices = GGML_V3_TYPE_F32) {
    rwkv_future_model m;
    m.n_layer = n_layer;
    m.emb = { GGML_V3_TYPE_F32, n_embed, n_vocab };
    m.ln = { GGML_V3_TYPE_F32, n_embed, 1 };
    m.att_key = m.att_value = m.att_receptance = m.att_output = m.ffn_receptance = { matrices, n_embed, n_embed };
    m.ffn_key = { matrices, n_embed, ffn_height };
    m.ffn_value = { matrices, ffn_height, n_embed };
    m.head = { GGML_V3_TYPE_F32, n_embed, n_vocab };
    return m;
}

}  // namespace

TEST(RwkvFuture, ChargesCoverTheV3Library) {
    // The per-tensor charge is the record and the per-object header is the
    // rest of the library's overhead.
    EXPECT_EQ(ggml_v3_tensor_overhead(), RWKV_TENSOR_RECORD_SIZE + RWKV_OBJECT_HEADER_SIZE);

    struct ggml_v3_context * ctx = ggml_v3_init({ 1 << 20, nullptr, false });
    ASSERT_NE(ctx, nullptr);
    struct ggml_v3_tensor * x = ggml_v3_new_tensor_1d(ctx, GGML_V3_TYPE_F32, 5);
    struct ggml_v3_tensor * y = ggml_v3_new_tensor_1d(ctx, GGML_V3_TYPE_F32, 5);
    struct ggml_v3_tensor * m = ggml_v3_new_tensor_2d(ctx, GGML_V3_TYPE_F32, 5, 3);
    const rwkv_future_tensor fx = { GGML_V3_TYPE_F32, 5, 1 };
    const rwkv_future_tensor fm = { GGML_V3_TYPE_F32, 5, 3 };
    auto exp_kernel = [](const int n, float * dst, const float * src) {
        for (int i = 0; i < n; i++) {
            dst[i] = src[i];
        }
    };
    auto max_kernel = [](const int n, float * dst, const float * a, const float * b) {
        for (int i = 0; i < n; i++) {
            dst[i] = a[i] > b[i] ? a[i] : b[i];
        }
    };
    const struct {
        const char * what;
        std::function<void()> build;
        std::function<void(rwkv_future_ctx &)> charge;
    } cases[] = {
        { "new tensor", [&] { ggml_v3_new_tensor_2d(ctx, GGML_V3_TYPE_F32, 5, 3); },
          [&](rwkv_future_ctx & f) { f.alloc(GGML_V3_TYPE_F32, 5, 3); } },
        { "mul", [&] { ggml_v3_mul(ctx, x, y); }, [&](rwkv_future_ctx & f) { f.dup(fx); } },
        { "norm", [&] { ggml_v3_norm(ctx, m, 1e-5f); }, [&](rwkv_future_ctx & f) { f.dup(fm); } },
        { "mul_inplace", [&] { ggml_v3_mul_inplace(ctx, x, y); }, [&](rwkv_future_ctx & f) { f.view(fx); } },
        { "cpy", [&] { ggml_v3_cpy(ctx, x, y); }, [&](rwkv_future_ctx & f) { f.view(fx); } },
        { "unary map", [&] { ggml_v3_map_unary_f32(ctx, m, exp_kernel); },
          [&](rwkv_future_ctx & f) { f.custom(fm); } },
        { "binary map", [&] { ggml_v3_map_binary_f32(ctx, x, y, max_kernel); },
          [&](rwkv_future_ctx & f) { f.custom(fx); } },
        { "offset view", [&] { ggml_v3_view_1d(ctx, m, 5, 5 * sizeof(float)); },
          [&](rwkv_future_ctx & f) { f.offset_view(fm, 5); } },
        { "set_1d_inplace", [&] { ggml_v3_set_1d_inplace(ctx, m, x, 5 * sizeof(float)); },
          [&](rwkv_future_ctx & f) { f.set_1d_inplace(); } },
        { "repeat", [&] { ggml_v3_repeat(ctx, x, m); }, [&](rwkv_future_ctx & f) { f.dup(fm); } },
    };
    for (const auto & c : cases) {
        const size_t before = ggml_v3_used_mem(ctx);
        c.build();
        const size_t spent = ggml_v3_used_mem(ctx) - before;
        rwkv_future_ctx f;
        c.charge(f);
        EXPECT_LE(spent, f.memory + RWKV_OBJECT_HEADER_SIZE * f.objects + f.scratch) << c.what;
    }
    ggml_v3_free(ctx);
}

TEST(RwkvFuture, DataIsChargedInAlignedUnits) {
    rwkv_future_ctx f;
    f.alloc(GGML_V3_TYPE_F32, 5, 1);
    EXPECT_EQ(f.scratch, 32u);
    EXPECT_EQ(f.memory, RWKV_TENSOR_RECORD_SIZE);
    f.alloc(GGML_V3_TYPE_I32, 1, 1, false);
    EXPECT_EQ(f.memory, 2 * RWKV_TENSOR_RECORD_SIZE + 16);
    EXPECT_EQ(f.scratch, 32u);
    EXPECT_EQ(f.objects, 2u);
    EXPECT_EQ(rwkv_future_tensor::size(GGML_V3_TYPE_Q4_0, 4096, 4096), 9437184u);
    EXPECT_EQ(f.context_size(), f.memory + 64 + (128u << 20));
    EXPECT_EQ(f.scratch_size(), 32 + (64u << 20));
}

TEST(RwkvFuture, BlockTotals) {
    const rwkv_future_model model = tiny_model(1);
    const rwkv_future_tensor x1 = { GGML_V3_TYPE_F32, n_embed, 1 };
    const rwkv_future_tensor x3 = { GGML_V3_TYPE_F32, n_embed, 3 };
    const uint64_t row = n_embed * 4;
    const struct {
        const char * what;
        std::function<void(rwkv_future_ctx &)> run;
        uint64_t objects, memory, scratch;
    } cases[] = {
        { "layer norm", [&](rwkv_future_ctx & f) { rwkv_future_layer_norm(f, x1); }, 3, 1104, row },
        { "token shift, n = 1",
          [&](rwkv_future_ctx & f) {
              rwkv_future_tensor prev;
              rwkv_future_carry_x(f, model.ln, x1, prev);
          },
          3, 1104, row },
        { "token shift, n = 3",
          [&](rwkv_future_ctx & f) {
              rwkv_future_tensor prev;
              rwkv_future_carry_x(f, model.ln, x3, prev);
              EXPECT_EQ(prev.height, 3u);
          },
          14, 5248, 4 * 3 * row },
        { "time-mix inputs",
          [&](rwkv_future_ctx & f) {
              rwkv_future_tensor r, k, v;
              rwkv_future_att_rkv(f, model, x1, r, k, v);
          },
          20, 7424, 13 * row },
        { "WKV step", [&](rwkv_future_ctx & f) { rwkv_future_att_wkv(f, model.ln, x1, x1); }, 29, 10768, 19 * row },
        { "time-mixing block", [&](rwkv_future_ctx & f) { rwkv_future_att(f, model, x1); },
          3 + 20 + 29 + 2, 1104 + 7424 + 10768 + 736, (1 + 13 + 19 + 2) * row },
        // Ten data blocks, of which the key product is ffn_height wide.
        { "channel-mixing block without its shift",
          [&](rwkv_future_ctx & f) { rwkv_future_ffn(f, model, x1, false); }, 18, 6672,
          9 * row + ffn_height * 4 },
    };
    for (const auto & c : cases) {
        rwkv_future_ctx f;
        c.run(f);
        EXPECT_EQ(f.objects, c.objects) << c.what;
        EXPECT_EQ(f.memory, c.memory) << c.what;
        EXPECT_EQ(f.scratch, c.scratch) << c.what;
    }
}

TEST(RwkvFuture, WorkArea) {
    const struct {
        enum ggml_v3_type type;
        uint64_t threads, len, bytes;
    } cases[] = {
        { GGML_V3_TYPE_F32, 1, 1, ffn_height * 4 },
        { GGML_V3_TYPE_F32, 4, 1, 4 * ffn_height * 4 + 3 * 64 },
        { GGML_V3_TYPE_Q5_1, 2, 3, 2 * ffn_height * 3 * 2 + 64 },  // F16 rows
    };
    for (const auto & c : cases) {
        rwkv_future_ctx f;
        const rwkv_future_tensor work = rwkv_future_graph_work(f, c.type, ffn_height, c.threads, c.len);
        EXPECT_EQ(work.type, GGML_V3_TYPE_I8);
        EXPECT_EQ(work.width, c.bytes);
        EXPECT_EQ(f.scratch, (c.bytes + 15) / 16 * 16);
        EXPECT_EQ(f.objects, 1u);
    }
}

TEST(RwkvFuture, SerialGraphTotals) {
    // Worked out from the charges: tokens, get_rows and the ln0 norm; per
    // layer the time-mixing block (54 objects), its add, the channel-mixing
    // block with its shift (21) and six in-place results; the output norm,
    // the work area, the head product and its copy.
    rwkv_future_ctx f;
    rwkv_future_serial_graph(f, tiny_model(2), 1);
    const uint64_t row = n_embed * 4;
    EXPECT_EQ(f.objects, 1 + 1 + 3 + 2 * (54 + 1 + 21 + 6) + 3 + 1 + 1 + 1);
    EXPECT_EQ(f.memory, (368 + 16) + 368 + 1104 + 2 * (20032 + 368 + 7776 + 2208) + 1104 + 3 * 368);
    EXPECT_EQ(f.scratch, row + row + 2 * (46 * row + (ffn_height - n_embed) * 4) + row + ffn_height * 4 + n_vocab * 4);

    // Every layer is charged alike.
    uint64_t previous[3] = {};
    uint64_t step[3] = {};
    for (uint32_t n_layer = 1; n_layer <= 4; n_layer++) {
        rwkv_future_ctx g;
        rwkv_future_serial_graph(g, tiny_model(n_layer, GGML_V3_TYPE_Q8_0), 4);
        const uint64_t now[3] = { g.objects, g.memory, g.scratch };
        for (int i = 0; i < 3; i++) {
            if (n_layer > 2) {
                EXPECT_EQ(now[i] - previous[i], step[i]) << n_layer;
            }
            step[i] = now[i] - previous[i];
            previous[i] = now[i];
        }
    }
}

TEST(RwkvFuture, SequenceGraphGrowsPerToken) {
    // One token more adds, per layer, three offset views, a WKV step and a
    // copy, plus the rows the shifts and products gain.
    rwkv_future_ctx one, two;
    rwkv_future_sequence_graph(one, tiny_model(3), 5);
    rwkv_future_sequence_graph(two, tiny_model(3), 6);
    EXPECT_EQ(two.objects - one.objects, 3 * (3 * 2 + 29 + 1));
    EXPECT_EQ(two.memory - one.memory, 3 * (3 * 752 + 10768 + 368));
    EXPECT_GT(two.scratch, one.scratch);

    // A sequence of one still costs more than a serial step: the repeats and
    // the shift's copies.
    rwkv_future_ctx serial, seq;
    rwkv_future_serial_graph(serial, tiny_model(3), 1);
    rwkv_future_sequence_graph(seq, tiny_model(3), 1);
    EXPECT_GE(seq.objects, serial.objects);
}
