// MPT against an independent numpy forward pass (mpt_reference.py, checked
// there against torch): ALiBi with a power-of-two and two other head
// counts, clip_qkv, logits_all, a whole batch against one token at a time,
// the n_ctx rule, the bounds the evaluator keeps, and a hostile table. The
// loader is called directly with tiny sizes.

#include "eval-harness.h"

#include "mpt-model.h"

#include <cstring>

namespace {

using namespace gpt_eval_test;

// Calibrated on logits of magnitude up to 4, as for GPT-2.
constexpr double tolerance = 5e-3;

fixtures & fx() {
    static fixtures f;
    return f;
}

class MptEval : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(read_fixtures(MPT_FIXTURES, fx()))
            << "no fixtures in " MPT_FIXTURES ": mpt_reference.py failed or its oracle is missing";
    }
};

struct held {
    mpt_model m;
    ~held() {
        if (m.ctx != nullptr) {
            ggml_v3_free(m.ctx);
        }
    }
};

TEST_F(MptEval, Logits) {
    int checked = 0;
    for (const auto & c : fx().cases) {
        SCOPED_TRACE(c.name);
        const std::vector<float> expected = read_logits(fx().dir + "/" + c.name + ".logits");
        const size_t T = c.tokens.size();
        ASSERT_FALSE(expected.empty());
        const size_t n_vocab = expected.size() / T;
        held h;
        gpt_vocab vocab;
        h.m.hparams.n_ctx = 4096;
        ASSERT_EQ(mpt_model_load(fx().dir + "/" + c.name + ".bin", h.m, vocab, 0), MODEL_LOAD_SUCCESS);
        size_t mpt = 0;
        std::vector<float> logits;
        // every token's logits of one batch
        ASSERT_TRUE(mpt_eval(h.m, 2, 0, c.tokens, logits, true, mpt, true));
        ASSERT_EQ(logits.size(), T * n_vocab);
        for (size_t i = 0; i < T; ++i) {
            const std::vector<float> row(logits.begin() + i * n_vocab, logits.begin() + (i + 1) * n_vocab);
            EXPECT_LT(max_error(row, expected, i, n_vocab), tolerance) << "token " << i;
        }
        const std::vector<float> last(logits.end() - n_vocab, logits.end());
        ASSERT_TRUE(mpt_eval(h.m, 2, 0, c.tokens, logits, false, mpt, true));
        EXPECT_EQ(logits, last);
        for (size_t i = 0; i < T; ++i) {
            ASSERT_TRUE(mpt_eval(h.m, 2, static_cast<int>(i), {c.tokens[i]}, logits, false, mpt, false));
            EXPECT_LT(max_error(logits, expected, i, n_vocab), tolerance) << "token " << i;
        }
        const std::vector<float> noclip = read_logits(fx().dir + "/" + c.name + ".noclip.logits");
        if (!noclip.empty()) {
            // the clamp changes the result: the reference without it is far
            EXPECT_GT(max_error(logits, noclip, T - 1, n_vocab), 50 * tolerance);
        }
        ++checked;
    }
    EXPECT_EQ(checked, 3);
}

// n_ctx is the smaller of max_seq_len and the request; calls beyond it or
// the vocabulary are refused before anything is written.
TEST_F(MptEval, ContextAndBounds) {
    held h;
    gpt_vocab vocab;
    h.m.hparams.n_ctx = 8;
    std::string out =
        captured_output([&] { EXPECT_EQ(mpt_model_load(fx().dir + "/h4-noclip.bin", h.m, vocab, 0), MODEL_LOAD_SUCCESS); });
    EXPECT_NE(out.find("mpt_model_load: max_seq_len    = 16\nmpt_model_load: n_ctx          = 8\n"), std::string::npos);
    EXPECT_NE(out.find("mpt_model_load: clip_qkv       = 0.000000\n"), std::string::npos);
    EXPECT_NE(out.find(" done\nmpt_model_load: model size =     0.05 MB / num tensors = 14\n"), std::string::npos)
        << out;
    EXPECT_EQ(h.m.hparams.n_ctx, 8);
    EXPECT_EQ(ggml_v3_nelements(h.m.memory_k), 32 * 2 * 8);
    h.m.hparams.n_ctx = 64;
    ASSERT_EQ(mpt_model_load(fx().dir + "/h4-noclip.bin", h.m, vocab, 0), MODEL_LOAD_SUCCESS);
    EXPECT_EQ(h.m.hparams.n_ctx, 16);

    size_t mpt = 0;
    std::vector<float> logits;
    ASSERT_TRUE(mpt_eval(h.m, 2, 0, {1, 2}, logits, false, mpt, true));
    const auto * kv = static_cast<const uint8_t *>(h.m.memory_v->data);
    const std::vector<uint8_t> before(kv, kv + ggml_v3_nbytes(h.m.memory_v));
    for (const auto & call : std::vector<std::pair<int, std::vector<int>>>{
             {15, {1, 2}}, {16, {1}}, {-1, {1}}, {0, {}}, {0, {40}}, {0, {-3}}}) {
        out = captured_output([&] { EXPECT_FALSE(mpt_eval(h.m, 2, call.first, call.second, logits, true, mpt, true)); });
        EXPECT_NE(out.find("cannot evaluate"), std::string::npos) << call.first;
    }
    EXPECT_EQ(memcmp(before.data(), kv, before.size()), 0);
    EXPECT_TRUE(mpt_eval(h.m, 2, 15, {1}, logits, false, mpt, true));
}

TEST_F(MptEval, Hostile) {
    int checked = 0;
    for (const auto & hc : fx().hostile) {
        SCOPED_TRACE(hc.name);
        held h;
        gpt_vocab vocab;
        h.m.hparams.n_ctx = 64;
        ModelLoadStatus status = MODEL_LOAD_SUCCESS;
        const std::string out =
            captured_output([&] { status = mpt_model_load(fx().dir + "/" + hc.name + ".bin", h.m, vocab, 0); });
        EXPECT_EQ(status, hc.status) << out;
        EXPECT_NE(out.find(hc.message), std::string::npos) << out;
        ++checked;
    }
    EXPECT_GE(checked, 11);
}

} // namespace
