// GPT-2 of the three generations against an independent numpy forward pass
// (gpt2_reference.py, checked there against torch): the logits of a whole
// batch, of one token at a time and of uneven batches; the bounds the
// evaluators keep; the sizes of the key/value memory; the output-head rule
// and the special tokens; and a hostile table of each generation refused
// with its status and message. Each generation runs in a process of its own
// (the evaluators keep process-wide buffers).

#include "eval-harness.h"

#include "gpt2-model.h"
#include "gpttype_adapter.h" // the FileFormat numbers

#include <cstring>

namespace {

using namespace gpt_eval_test;

// Calibrated on logits of magnitude up to 4: the pass models the
// libraries' half roundings, and what is left is summation order and an
// occasional half flip. The first generation adds its transposed products
// into F16 accumulators, whose order the pass follows only in part.
constexpr double tolerance_of(int gen) { return gen == 1 ? 2e-2 : 5e-3; }
// Q4_0 weights (given exactly by their blocks) against a pass that rounds
// the activations to Q8_0 as the product does: rounding ties and the order
// of the block sums remain.
constexpr double quantized_tolerance = 2e-2;

fixtures & fx() {
    static fixtures f;
    return f;
}

class Gpt2Eval : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(read_fixtures(GPT2_FIXTURES, fx()))
            << "no fixtures in " GPT2_FIXTURES ": gpt2_reference.py failed or its oracle is missing";
    }
};

struct v1 {
    using model_t = gpt2_v1_model;
    static constexpr int gen = 1;
    static ModelLoadStatus load(const std::string & f, model_t & m, gpt_vocab & v) {
        return legacy_gpt2_model_load(f, m, v, FF_GPT2_V1);
    }
    static bool eval(const model_t & m, int n_past, const std::vector<int> & t, std::vector<float> & l, size_t & mpt,
                     bool) {
        return legacy_gpt2_eval(m, 2, n_past, t, l, mpt, FF_GPT2_V1);
    }
    static size_t kv_bytes(const model_t & m) { return ggml_v1_nbytes(m.memory_k); }
    static void release(model_t & m) { ggml_v1_free(m.ctx); }
    static const void * kv_data(const model_t & m) { return m.memory_k->data; }
};

struct v2 {
    using model_t = gpt2_v2_model;
    static constexpr int gen = 2;
    static ModelLoadStatus load(const std::string & f, model_t & m, gpt_vocab & v) {
        return gpt2_v2_model_load(f, m, v, FF_GPT2_V2, 0);
    }
    static bool eval(const model_t & m, int n_past, const std::vector<int> & t, std::vector<float> & l, size_t & mpt,
                     bool) {
        return gpt2_v2_eval(m, 2, n_past, t, l, mpt, FF_GPT2_V2);
    }
    static size_t kv_bytes(const model_t & m) { return ggml_v2_nbytes(m.memory_k); }
    static void release(model_t & m) { ggml_v2_free(m.ctx); }
    static const void * kv_data(const model_t & m) { return m.memory_k->data; }
};

struct v3 {
    using model_t = gpt2_model;
    static constexpr int gen = 3;
    static ModelLoadStatus load(const std::string & f, model_t & m, gpt_vocab & v) {
        return gpt2_model_load(f, m, v, FF_GPT2_V3, 0);
    }
    static bool eval(const model_t & m, int n_past, const std::vector<int> & t, std::vector<float> & l, size_t & mpt,
                     bool scratch) {
        return gpt2_eval(m, 2, n_past, t, l, mpt, scratch);
    }
    static size_t kv_bytes(const model_t & m) { return ggml_v3_nbytes(m.memory_k); }
    static void release(model_t & m) { ggml_v3_free(m.ctx); }
    static const void * kv_data(const model_t & m) { return m.memory_k->data; }
};

// A record whose context goes with it, as the service's records do at exit.
template <typename G> struct held {
    typename G::model_t m;
    ~held() {
        if (m.ctx != nullptr) {
            G::release(m);
        }
    }
};

template <typename G> void check_logits() {
    int checked = 0;
    for (const auto & c : fx().cases) {
        if (c.gen != G::gen) {
            continue;
        }
        SCOPED_TRACE(c.name);
        const double tolerance = option_value(c.options, "quantized", 0) ? quantized_tolerance : tolerance_of(G::gen);
        // the second generation's nibble order, set by the caller for 202
        const int unshuffled = option_value(c.options, "unshuffled", 0);
        SetQuantsUnshuffled(unshuffled);
        const std::string path = fx().dir + "/" + c.name + ".bin";
        const std::vector<float> expected = read_logits(fx().dir + "/" + c.name + ".logits");
        const size_t T = c.tokens.size();
        ASSERT_FALSE(expected.empty());
        const size_t n_vocab = expected.size() / T;

        held<G> h;
        auto & model = h.m;
        gpt_vocab vocab;
        ASSERT_EQ(G::load(path, model, vocab), MODEL_LOAD_SUCCESS);
        size_t mpt = 0;
        std::vector<float> logits(3, 1.0f);
        // the whole batch: only the last token's logits come back
        ASSERT_TRUE(G::eval(model, 0, c.tokens, logits, mpt, true));
        EXPECT_GT(mpt, 0u);
        EXPECT_LT(max_error(logits, expected, T - 1, n_vocab), tolerance);
        // one token at a time over the same memory
        for (size_t i = 0; i < T; ++i) {
            ASSERT_TRUE(G::eval(model, static_cast<int>(i), {c.tokens[i]}, logits, mpt, false));
            EXPECT_LT(max_error(logits, expected, i, n_vocab), tolerance) << "token " << i;
        }
        // uneven batches: 2, then the rest
        ASSERT_TRUE(G::eval(model, 0, {c.tokens[0], c.tokens[1]}, logits, mpt, true));
        EXPECT_LT(max_error(logits, expected, 1, n_vocab), tolerance);
        ASSERT_TRUE(G::eval(model, 2, std::vector<int>(c.tokens.begin() + 2, c.tokens.end()), logits, mpt, true));
        EXPECT_LT(max_error(logits, expected, T - 1, n_vocab), tolerance);
        if (unshuffled != 0) {
            // read in the legacy order the same bytes are other weights
            SetQuantsUnshuffled(0);
            ASSERT_TRUE(G::eval(model, 0, c.tokens, logits, mpt, true));
            EXPECT_GT(max_error(logits, expected, T - 1, n_vocab), 5 * tolerance);
        }
        SetQuantsUnshuffled(0);
        ++checked;
    }
    EXPECT_GE(checked, 2);
}

// Calls outside the bounds are refused before anything is written.
template <typename G> void check_bounds() {
    held<G> h;
    auto & model = h.m;
    gpt_vocab vocab;
    const eval_case * c = nullptr;
    for (const auto & x : fx().cases) {
        c = x.gen == G::gen && c == nullptr ? &x : c;
    }
    ASSERT_NE(c, nullptr);
    model.hparams.n_ctx = 64; // a request above the file's 16 positions
    ASSERT_EQ(G::load(fx().dir + "/" + c->name + ".bin", model, vocab), MODEL_LOAD_SUCCESS);
    EXPECT_EQ(model.hparams.n_ctx, 16);
    const int n_ctx = model.hparams.n_ctx, n_vocab = model.hparams.n_vocab;
    size_t mpt = 0;
    std::vector<float> logits;
    ASSERT_TRUE(G::eval(model, 0, {1, 2}, logits, mpt, true));
    const std::vector<uint8_t> before(static_cast<const uint8_t *>(G::kv_data(model)),
                                      static_cast<const uint8_t *>(G::kv_data(model)) + G::kv_bytes(model));
    logits.assign(5, 7.0f);
    struct bad_call {
        const char * what;
        int n_past;
        std::vector<int> tokens;
    } calls[] = {
        {"past the file's context", n_ctx - 1, {1, 2}},
        {"one past the end", n_ctx, {1}},
        {"negative n_past", -1, {1}},
        {"empty batch", 0, {}},
        {"token n_vocab", 0, {1, n_vocab}},
        {"negative token", 0, {-1}},
    };
    for (const auto & call : calls) {
        const std::string out =
            captured_output([&] { EXPECT_FALSE(G::eval(model, call.n_past, call.tokens, logits, mpt, true)); });
        EXPECT_NE(out.find("cannot evaluate"), std::string::npos) << call.what;
    }
    EXPECT_EQ(logits, std::vector<float>(5, 7.0f));
    EXPECT_EQ(memcmp(before.data(), G::kv_data(model), before.size()), 0);
    // the last position is still in bounds
    EXPECT_TRUE(G::eval(model, n_ctx - 1, {1}, logits, mpt, true));
}

template <typename G> void check_hostile() {
    int checked = 0;
    for (const auto & h : fx().hostile) {
        if (h.gen != G::gen) {
            continue;
        }
        SCOPED_TRACE(h.name);
        held<G> held_model;
        auto & model = held_model.m;
        gpt_vocab vocab;
        ModelLoadStatus status = MODEL_LOAD_SUCCESS;
        const std::string out = captured_output([&] { status = G::load(fx().dir + "/" + h.name + ".bin", model, vocab); });
        EXPECT_EQ(status, h.status) << out;
        EXPECT_NE(out.find(h.message), std::string::npos) << out;
        if (status == MODEL_LOAD_RETRY) {
            EXPECT_EQ(model.ctx, nullptr);
        }
        ++checked;
    }
    EXPECT_GE(checked, 10);
}

TEST_F(Gpt2Eval, V1Logits) { check_logits<v1>(); }
TEST_F(Gpt2Eval, V1Bounds) { check_bounds<v1>(); }
TEST_F(Gpt2Eval, V1Hostile) { check_hostile<v1>(); }
TEST_F(Gpt2Eval, V2Logits) { check_logits<v2>(); }
TEST_F(Gpt2Eval, V2Bounds) { check_bounds<v2>(); }
TEST_F(Gpt2Eval, V2Hostile) { check_hostile<v2>(); }
TEST_F(Gpt2Eval, V3Logits) { check_logits<v3>(); }
TEST_F(Gpt2Eval, V3Bounds) { check_bounds<v3>(); }
TEST_F(Gpt2Eval, V3Hostile) { check_hostile<v3>(); }

// The key/value memory: the first and third generation hold the larger of
// the requested and the file's context, the second one and a half times the
// file's; the stride stays the file's.
TEST_F(Gpt2Eval, MemorySizes) {
    const std::string dir = fx().dir;
    gpt_vocab vocab;
    held<v1> h1;
    auto & m1 = h1.m;
    m1.hparams.n_ctx = 40;
    ASSERT_EQ(legacy_gpt2_model_load(dir + "/v1-f16.bin", m1, vocab, FF_GPT2_V1), MODEL_LOAD_SUCCESS);
    EXPECT_EQ(ggml_v1_nelements(m1.memory_k), 64 * 2 * 40);
    held<v2> h2;
    auto & m2 = h2.m;
    m2.hparams.n_ctx = 40;
    ASSERT_EQ(gpt2_v2_model_load(dir + "/v2-f16-head.bin", m2, vocab, FF_GPT2_V2, 0), MODEL_LOAD_SUCCESS);
    EXPECT_EQ(ggml_v2_nelements(m2.memory_k), 64 * 2 * 16 * 3 / 2);
    held<v3> h3;
    auto & m3 = h3.m;
    m3.hparams.n_ctx = 40;
    std::string out;
    out = captured_output([&] { EXPECT_EQ(gpt2_model_load(dir + "/v3-f16-nohead.bin", m3, vocab, FF_GPT2_V3, 0),
                                          MODEL_LOAD_SUCCESS); });
    EXPECT_NE(out.find("gpt2_model_load: n_ctx   = 16 (40)\n"), std::string::npos);
    EXPECT_NE(out.find("gpt2_model_load: ftype   = 2001\ngpt2_model_load: qntvr   = 2\n"), std::string::npos);
    EXPECT_EQ(m3.hparams.n_ctx, 16);
    EXPECT_EQ(m3.hparams.ftype, 1);
    EXPECT_EQ(ggml_v3_nelements(m3.memory_k), 64 * 2 * 40);
    EXPECT_NE(out.find("n_mem = 80\n"), std::string::npos);
}

// The third generation registers the chat markers its vocabulary holds, in
// their order; the others none. A file without lm_head gets wte's bytes.
TEST_F(Gpt2Eval, SpecialTokensAndOutputHead) {
    gpt_vocab vocab;
    held<v3> h3;
    auto & m3 = h3.m;
    ASSERT_EQ(gpt2_model_load(fx().dir + "/v3-f16-nohead.bin", m3, vocab, FF_GPT2_V3, 0), MODEL_LOAD_SUCCESS);
    EXPECT_EQ(vocab.special_tokens, (std::vector<std::string>{"<|user|>", "<|assistant|>"}));
    EXPECT_EQ(memcmp(m3.lm_head->data, m3.wte->data, ggml_v3_nbytes(m3.wte)), 0);
    gpt_vocab vocab2;
    held<v2> h2;
    auto & m2 = h2.m;
    ASSERT_EQ(gpt2_v2_model_load(fx().dir + "/v2-f16-head.bin", m2, vocab2, FF_GPT2_V2, 0), MODEL_LOAD_SUCCESS);
    EXPECT_TRUE(vocab2.special_tokens.empty());
    EXPECT_NE(memcmp(m2.lm_head->data, m2.wte->data, ggml_v2_nbytes(m2.wte)), 0);
}

// Loading again into the same record releases the context it owned.
TEST_F(Gpt2Eval, ReloadReleasesTheContext) {
    gpt_vocab vocab;
    held<v1> h1;
    auto & m1 = h1.m;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(legacy_gpt2_model_load(fx().dir + "/v1-f16.bin", m1, vocab, FF_GPT2_V1), MODEL_LOAD_SUCCESS);
    }
    EXPECT_EQ(legacy_gpt2_model_load(fx().dir + "/g1-later-orientation.bin", m1, vocab, FF_GPT2_V1), MODEL_LOAD_RETRY);
    EXPECT_EQ(m1.ctx, nullptr);
    ASSERT_EQ(legacy_gpt2_model_load(fx().dir + "/v1-f16.bin", m1, vocab, FF_GPT2_V1), MODEL_LOAD_SUCCESS);
}

} // namespace
