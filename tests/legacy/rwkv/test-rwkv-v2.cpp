// The second-generation runtime: equal to the third-generation runtime and
// to the numpy pass on the same weights, its load refusals with their
// messages (the layer limit among them), stray bytes at the end, and its
// evaluation refusals.

#include "rwkv.h"

#include "rwkv-model-fixture.h"

#include <gtest/gtest.h>

#include <math.h>

using namespace rwkv_test;

namespace {

// Writes model files with chosen weights or deliberate edits, loads them with the
// second-generation runtime and checks either the numbers or the refusal. Accepted models are
// evaluated token by token, with each call's output state passed to the next, and compared with
// the third generation, the numpy reference or both. Load refusals are recognised by a null
// context and a part of the message on standard error; evaluation refusals also have to leave the
// caller's buffers alone. model_weights is drawn once and shared, while the deep model draws its
// own.
constexpr uint32_t V = 12, E = 8, F = 16, L = 2;

const weights & model_weights() {
    static const weights w = random_weights(V, E, F, L, 77);
    return w;
}

const std::vector<uint32_t> tokens = { 2, 9, 11, 0, 4 };

}  // namespace

TEST(RwkvV2, EqualsTheThirdGenerationAndNumpy) {
    const weights & w = model_weights();
    const std::vector<float> want = reference(w, tokens);
    ASSERT_EQ(want.size(), tokens.size() * V + w.state_len()) << "no whole answer from rwkv_reference.py";
    for (uint32_t matrix_type : { 0u, 1u }) {
        temp_file file(model_bytes(w, 100, matrix_type));
        rwkv_v2_context * v2 = rwkv_v2_init_from_file(file.path.c_str(), 1);
        rwkv_context * v3 = rwkv_init_from_file(file.path.c_str(), 2);
        ASSERT_NE(v2, nullptr);
        ASSERT_NE(v3, nullptr);
        // Both runtimes must use the same state length, because the buffers are compared element
        // by element below.
        ASSERT_EQ(rwkv_v2_get_state_buffer_element_count(v2), w.state_len());
        ASSERT_EQ(rwkv_v2_get_logits_buffer_element_count(v2), V);
        // F16 products round differently in the two libraries.
        const float tol = matrix_type == 0 ? 1e-5f : 1e-3f;
        std::vector<float> s2(w.state_len()), s3(w.state_len()), l2(V), l3(V);
        for (size_t t = 0; t < tokens.size(); t++) {
            // From the second token on, state in and out are one buffer.
            ASSERT_TRUE(rwkv_v2_eval(v2, (int32_t) tokens[t], t ? s2.data() : nullptr, s2.data(), l2.data()));
            ASSERT_TRUE(rwkv_eval(v3, 1, tokens[t], t ? s3.data() : nullptr, s3.data(), l3.data()));
            expect_close(l2.data(), l3.data(), V, tol, "v2 against v3 logits");
            // The reference computes with the FP32 weights, so with rounded F16 matrices only the
            // two runtimes are compared with each other.
            if (matrix_type == 0) {
                expect_close(l2.data(), &want[t * V], V, 1e-4f, "v2 against numpy logits");
            }
        }
        expect_close(s2.data(), s3.data(), s2.size(), tol, "v2 against v3 state");
        if (matrix_type == 0) {
            expect_close(s2.data(), &want[tokens.size() * V], s2.size(), 1e-4f, "v2 against numpy state");
        }
        // A null state_in is the initial state.
        std::vector<float> init(w.state_len()), a(w.state_len()), b(w.state_len()), la(V), lb(V);
        rwkv_init_state(v3, init.data());
        // The context has already evaluated five tokens here, so equal results also show that a
        // null state does not pick up anything left from them.
        ASSERT_TRUE(rwkv_v2_eval(v2, 3, nullptr, a.data(), la.data()));
        ASSERT_TRUE(rwkv_v2_eval(v2, 3, init.data(), b.data(), lb.data()));
        // Both calls do the same arithmetic from the same start, so exact equality is required.
        EXPECT_EQ(a, b);
        EXPECT_EQ(la, lb);
        rwkv_v2_free(v2);
        rwkv_free(v3);
    }
}

TEST(RwkvV2, LoadRefusals) {
    // The changes field is an edit applied to a valid file: header sets a field by index, drop
    // removes a record, shape replaces dimensions and cut takes bytes off the end. Header counts
    // are read as signed, so 0xFFFFFFFF becomes -1. A changed ffn.key shape is reported on
    // ffn.value, because the 17 rows of the key set the width expected of the value.
    const struct {
        const char * changes;
        uint32_t version;
        const char * message;
    } cases[] = {
        { "", 101, "Unsupported file version 101" },
        { "header 0 0x12345678", 100, "Unexpected magic value 305419896" },
        { "header 2 0", 100, "Non-positive n_vocab 0" },
        { "header 3 0xFFFFFFFF", 100, "Non-positive n_embed -1" },
        { "header 4 0", 100, "Non-positive n_layer 0" },
        { "header 4 60", 100, "Model has too many layers (60 > 59)" },
        { "header 5 10", 100, "Unsupported model data type 10" },
        { "header 5 4", 100, "Models in Q4_1_O format cannot be loaded anymore" },
        { "header 5 6", 100, "Models in Q4_3 format cannot be loaded anymore" },
        { "drop blocks.0.ln0.bias", 100, "Parameter blocks.0.ln0.bias not found in model file" },
        { "drop blocks.1.ffn.value.weight", 100, "Parameter blocks.1.ffn.value.weight not found in model file" },
        { "shape emb.weight 8 1", 100, "Unexpected dimension of embedding matrix 1" },
        { "shape emb.weight 96", 100, "Unexpected dimension count of embedding matrix 1" },
        { "shape emb.weight 8 13", 100, "Unexpected dimension of embedding matrix 13" },
        { "shape blocks.1.att.output.weight 8 9", 100, "Unexpected shape of blocks.1.att.output.weight" },
        { "shape blocks.0.ffn.key.weight 8 17", 100, "Unexpected shape of blocks.0.ffn.value.weight" },
        { "shape blocks.0.att.time_first 9", 100, "Unexpected shape of blocks.0.att.time_first" },
        { "type ln_out.bias 1", 100, "Unexpected data type f16 of ln_out.bias" },
        { "keylen head.weight 0x7FFFFFFF", 100, "Failed to read parameter key" },
        { "keylen head.weight 0", 100, "Non-positive key length 0" },
        { "cut 3", 100, "Failed to read parameter data" },
        { "append extra\\x00vector 8", 100, "Parameter key has a zero byte at 5" },
    };
    for (const auto & c : cases) {
        temp_file file(model_bytes(model_weights(), c.version, 0, std::string(c.changes) + "\n"));
        testing::internal::CaptureStderr();
        rwkv_v2_context * ctx = rwkv_v2_init_from_file(file.path.c_str(), 1);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(ctx, nullptr) << c.changes;
        // In the expected case this is called with null; otherwise it releases a context that was
        // loaded against expectation.
        rwkv_v2_free(ctx);
        EXPECT_NE(err.find(c.message), std::string::npos) << c.changes << "\n" << err;
    }
    testing::internal::CaptureStderr();
    EXPECT_EQ(rwkv_v2_init_from_file("/nonexistent/model.bin", 1), nullptr);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Failed to open file /nonexistent/model.bin"),
              std::string::npos);
}

// The deepest model the second generation's graph holds loads and
// evaluates as the numpy pass does (one layer more is refused above).
TEST(RwkvV2, DeepestModelEqualsNumpy) {
    // 59 layers is the limit named in the refusal for 60; widths of 4 and 8 keep the file small.
    const weights w = random_weights(6, 4, 8, 59, 12);
    const std::vector<float> want = reference(w, { 1, 5 });
    ASSERT_EQ(want.size(), 2 * 6 + w.state_len()) << "missing oracle: rwkv_reference.py";
    temp_file file(model_bytes(w, 100));
    rwkv_v2_context * ctx = rwkv_v2_init_from_file(file.path.c_str(), 2);
    ASSERT_NE(ctx, nullptr);
    std::vector<float> state(w.state_len()), logits(6);
    ASSERT_TRUE(rwkv_v2_eval(ctx, 1, nullptr, state.data(), logits.data()));
    // State in and out are the same buffer, and the second call replaces the logits, so they
    // belong to token 5 and match row 1 at want[6].
    ASSERT_TRUE(rwkv_v2_eval(ctx, 5, state.data(), state.data(), logits.data()));
    expect_close(logits.data(), &want[6], 6, 1e-4f, "deep logits");
    // Two rows of 6 logits come before the state, so it starts at want[12].
    expect_close(state.data(), &want[12], w.state_len(), 1e-4f, "deep state");
    rwkv_v2_free(ctx);
}

// Header counts the file cannot back are refused before the pool is sized
// from them: a header alone, and a whole small model whose header claims a
// large vocabulary.
TEST(RwkvV2, HeaderCountsBeyondTheFileAreRefusedFirst) {
    // Builds a file of six little-endian words, 24 bytes in all, with no record behind them.
    auto header = [](uint32_t n_vocab, uint32_t n_embed, uint32_t n_layer) {
        std::vector<uint8_t> out;
        for (uint32_t v : { 0x67676d66u, 100u, n_vocab, n_embed, n_layer, 0u }) {
            for (int i = 0; i < 4; i++) {
                out.push_back((uint8_t) (v >> (8 * i)));
            }
        }
        return out;
    };
    // 0x7FFFFFFF is the largest positive signed count, so these headers pass the sign checks, and
    // 59 passes the layer limit; the file size is what must stop them. In the last one a model of
    // 12 tokens claims 100000, which at 8 floats each needs 3.2 million bytes for the embedding
    // alone.
    const std::vector<uint8_t> files[] = {
        header(0x7FFFFFFF, 0x7FFFFFFF, 59),
        header(12, 0x7FFFFFFF, 1),
        header(0x7FFFFFFF, 8, 2),
        model_bytes(model_weights(), 100, 0, "header 2 100000\n"),
    };
    for (const std::vector<uint8_t> & bytes : files) {
        temp_file file(bytes);
        testing::internal::CaptureStderr();
        EXPECT_EQ(rwkv_v2_init_from_file(file.path.c_str(), 1), nullptr);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("is too small for its header"), std::string::npos) << err;
    }
}

// One to three stray bytes after the last record count as the end; a
// repeated key takes its last record.
TEST(RwkvV2, StrayBytesAndRepeatedKeys) {
    const weights & w = model_weights();
    const std::vector<float> want = reference(w, { 5 });
    ASSERT_EQ(want.size(), V + w.state_len()) << "no whole answer from rwkv_reference.py";
    // Fewer than four bytes cannot hold the first word of another record, so the reader has to
    // treat them as the end.
    for (size_t stray = 1; stray <= 3; stray++) {
        std::vector<uint8_t> bytes = model_bytes(w, 100, 0);
        bytes.insert(bytes.end(), stray, 0x7F);
        temp_file file(bytes);
        rwkv_v2_context * ctx = rwkv_v2_init_from_file(file.path.c_str(), 1);
        ASSERT_NE(ctx, nullptr) << stray;
        std::vector<float> state(w.state_len()), logits(V);
        ASSERT_TRUE(rwkv_v2_eval(ctx, 5, nullptr, state.data(), logits.data()));
        expect_close(logits.data(), want.data(), V, 1e-4f, "logits");
        rwkv_v2_free(ctx);
    }
    // A second ln_out.bias of zeros replaces the first.
    weights zero_bias = w;
    // The values end with ln_out.bias, E floats, and then the head, V * E floats, so the bias lies
    // between 104 and 96 floats before the end.
    std::fill(zero_bias.values.end() - V * E - E, zero_bias.values.end() - V * E, 0.0f);
    const std::vector<float> want_zero = reference(zero_bias, { 5 });
    ASSERT_EQ(want_zero.size(), V + w.state_len()) << "no whole answer from rwkv_reference.py";
    // The file keeps the original bias and adds a second record under the same key; matching the
    // zero-bias reference shows that the later one was used.
    temp_file file(model_bytes(w, 100, 0, "append ln_out.bias 8"));
    rwkv_v2_context * ctx = rwkv_v2_init_from_file(file.path.c_str(), 1);
    ASSERT_NE(ctx, nullptr);
    std::vector<float> state(w.state_len()), logits(V);
    ASSERT_TRUE(rwkv_v2_eval(ctx, 5, nullptr, state.data(), logits.data()));
    expect_close(logits.data(), want_zero.data(), V, 1e-4f, "logits with the last bias");
    rwkv_v2_free(ctx);
}

TEST(RwkvV2, EvalRefusals) {
    temp_file file(model_bytes(model_weights(), 100, 0));
    rwkv_v2_context * ctx = rwkv_v2_init_from_file(file.path.c_str(), 1);
    ASSERT_NE(ctx, nullptr);
    // The fill values 2 and 3 act as markers: a refused call that wrote to either buffer would
    // change them.
    std::vector<float> state(L * 5 * E, 2.0f), logits(V, 3.0f);
    const std::vector<float> state0 = state, logits0 = logits;
    // Tokens run from 0 to 11, so V and -1 are the nearest values outside the range.
    const struct {
        int32_t token;
        bool state_out, logits_out;
        const char * message;
    } cases[] = {
        { (int32_t) V, true, true, "Token is out of range 0..11" },
        { -1, true, true, "Token is out of range 0..11" },
        { 1, false, true, "state_out is NULL" },
        { 1, true, false, "logits_out is NULL" },
    };
    for (const auto & c : cases) {
        testing::internal::CaptureStderr();
        EXPECT_FALSE(rwkv_v2_eval(ctx, c.token, nullptr, c.state_out ? state.data() : nullptr,
                                  c.logits_out ? logits.data() : nullptr));
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        EXPECT_EQ(state, state0);
        EXPECT_EQ(logits, logits0);
    }
    // The highest valid token is accepted, and the context still works after the four refusals.
    EXPECT_TRUE(rwkv_v2_eval(ctx, (int32_t) V - 1, nullptr, state.data(), logits.data()));
    rwkv_v2_free(ctx);
    EXPECT_NE(std::string(rwkv_v2_get_system_info_string()).find("AVX2 = 1 | "), std::string::npos);
}
