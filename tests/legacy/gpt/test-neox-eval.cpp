// GPT-NeoX of both generations against an independent numpy forward pass
// (neox_reference.py, checked there against torch), one FileFormat per
// process: the logits of a whole batch and of one token at a time, par_res
// toggled between calls, headers with and without par_res, the oldest type
// numbering, the byte-size retry, the bounds the evaluators keep, and a
// hostile table of each generation.

#include "eval-harness.h"

#include "neox-model.h"

#include <cstring>

namespace {

using namespace gpt_eval_test;

// Calibrated on logits of magnitude up to 4, as for GPT-2: summation order
// and an occasional half flip.
constexpr double tolerance = 5e-3;

// One object for the whole process, built on first use; it stays empty until fixtures_read() has
// filled it.
fixtures & fx() {
    static fixtures f;
    return f;
}

// The static runs the read once and keeps its result, so each test can ask first, in whatever
// order or subset the tests run. A failed read is not tried again.
bool fixtures_read() {
    static const bool ok = read_fixtures(NEOX_FIXTURES, fx());
    return ok;
}

// v2 and v3 give both generations the same static interface, so the templates below are written
// once. The evaluator of this generation has no scratch argument, so eval accepts the flag and
// drops it.
struct v2 {
    using model_t = gpt_neox_v2_model;
    static ModelLoadStatus load(const std::string & f, model_t & m, gpt_vocab & v, int ff) {
        return gpt_neox_v2_model_load(f, m, v, static_cast<FileFormat>(ff));
    }
    static bool eval(const model_t & m, int n_past, const std::vector<int> & t, std::vector<float> & l, size_t & mpt,
                     bool) {
        return gpt_neox_v2_eval(m, 2, n_past, t, l, mpt);
    }
    static void release(model_t & m) { ggml_v2_free(m.ctx); }
    static size_t kv_bytes(const model_t & m) { return ggml_v2_nbytes(m.memory_v); }
};

struct v3 {
    using model_t = gpt_neox_model;
    static ModelLoadStatus load(const std::string & f, model_t & m, gpt_vocab & v, int ff) {
        return gpt_neox_model_load(f, m, v, static_cast<FileFormat>(ff), 0);
    }
    static bool eval(const model_t & m, int n_past, const std::vector<int> & t, std::vector<float> & l, size_t & mpt,
                     bool scratch) {
        return gpt_neox_eval(m, 2, n_past, t, l, mpt, scratch);
    }
    static void release(model_t & m) { ggml_v3_free(m.ctx); }
    static size_t kv_bytes(const model_t & m) { return ggml_v3_nbytes(m.memory_v); }
};

// Frees the model on every way out, including the early return of a failed ASSERT. The null check
// covers a load that left no context.
template <typename G> struct held {
    typename G::model_t m;
    ~held() {
        if (m.ctx != nullptr) {
            G::release(m);
        }
    }
};

// A failed ASSERT returns from this helper only, so a caller should have nothing left to run after
// it.
template <typename G> void check_format(const eval_case & c) {
    const std::vector<float> expected = read_logits(fx().dir + "/" + c.name + ".logits");
    const std::vector<float> flipped = read_logits(fx().dir + "/" + c.name + ".flip.logits");
    const size_t T = c.tokens.size();
    ASSERT_FALSE(expected.empty());
    ASSERT_EQ(flipped.size(), expected.size());
    // The reference file holds one row of n_vocab logits per token, T rows in all.
    const size_t n_vocab = expected.size() / T;

    held<G> h;
    gpt_vocab vocab;
    ASSERT_EQ(G::load(fx().dir + "/" + c.name + ".bin", h.m, vocab, option_value(c.options, "ff", 0)),
              MODEL_LOAD_SUCCESS);
    const int par = option_value(c.options, "par", -1);
    EXPECT_EQ(h.m.hparams.par_res, par);
    size_t mpt = 0;
    std::vector<float> logits;
    ASSERT_TRUE(G::eval(h.m, 0, c.tokens, logits, mpt, true));
    // The batch call yields the last token's logits only, hence row T - 1.
    EXPECT_LT(max_error(logits, expected, T - 1, n_vocab), tolerance);
    // Starts again at position 0 and must go upwards: token i attends to the keys and values that
    // the calls for 0 to i - 1 stored.
    for (size_t i = 0; i < T; ++i) {
        ASSERT_TRUE(G::eval(h.m, static_cast<int>(i), {c.tokens[i]}, logits, mpt, false));
        EXPECT_LT(max_error(logits, expected, i, n_vocab), tolerance) << "token " << i;
    }
    // par_res is read on every call
    h.m.hparams.par_res = 1 - par;
    // The whole batch is evaluated again from position 0, so no keys or values computed under the
    // other setting remain in use.
    ASSERT_TRUE(G::eval(h.m, 0, c.tokens, logits, mpt, true));
    EXPECT_LT(max_error(logits, flipped, T - 1, n_vocab), tolerance);
    // Guards the check itself: the two settings must differ by more than 50 * 0.005 = 0.25, or an
    // evaluator that ignored par_res could pass.
    EXPECT_GT(max_error(logits, expected, T - 1, n_vocab), 50 * tolerance);
    // Going back must give the first result again, so the toggle leaves nothing behind in the
    // model.
    h.m.hparams.par_res = par;
    ASSERT_TRUE(G::eval(h.m, 0, c.tokens, logits, mpt, true));
    EXPECT_LT(max_error(logits, expected, T - 1, n_vocab), tolerance);
}

class NeoxFormat : public testing::TestWithParam<int> {};

TEST_P(NeoxFormat, EvaluatesToTheReferenceLogits) {
    ASSERT_TRUE(fixtures_read()) << "no fixtures in " NEOX_FIXTURES ": neox_reference.py failed or its oracle is missing";
    const eval_case * c = nullptr;
    for (const auto & x : fx().cases) {
        // The last case with the wanted format wins; c stays null when there is none.
        c = option_value(x.options, "ff", 0) == GetParam() ? &x : c;
    }
    ASSERT_NE(c, nullptr);
    // The fixture, not the format number, says which generation loads the file.
    if (c->gen == 2) {
        check_format<v2>(*c);
    } else {
        check_format<v3>(*c);
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, NeoxFormat, testing::Values(400, 401, 402, 403, 404, 405, 406),
                         [](const testing::TestParamInfo<int> & p) { return "ff" + std::to_string(p.param); });

template <typename G> void check_hostile(int gen) {
    ASSERT_TRUE(fixtures_read()) << "no fixtures in " NEOX_FIXTURES;
    int checked = 0;
    for (const auto & hc : fx().hostile) {
        if (hc.gen != gen) {
            continue;
        }
        const int ff = option_value(hc.options, "ff", 0);
        SCOPED_TRACE(hc.name + " as " + std::to_string(ff));
        // A fresh model for each file, so nothing left by a refused load reaches the next one.
        held<G> h;
        gpt_vocab vocab;
        ModelLoadStatus status = MODEL_LOAD_SUCCESS;
        const std::string out =
            captured_output([&] { status = G::load(fx().dir + "/" + hc.name + ".bin", h.m, vocab, ff); });
        EXPECT_EQ(status, hc.status) << out;
        EXPECT_NE(out.find(hc.message), std::string::npos) << out;
        // A load that asks for a retry must already have given up its context, as the destructor
        // of held would otherwise release it a second time.
        if (status == MODEL_LOAD_RETRY) {
            EXPECT_EQ(h.m.ctx, nullptr);
        }
        ++checked;
    }
    // Without a floor, a table with no entries of this generation would pass unchecked.
    EXPECT_GE(checked, 11);
}

TEST(NeoxFiles, V2Hostile) { check_hostile<v2>(2); }
TEST(NeoxFiles, V3Hostile) { check_hostile<v3>(3); }

// The third generation looks a name up to its first zero byte, and keeps the
// larger of the requested and the file's context.
TEST(NeoxFiles, V3NamesAndContext) {
    ASSERT_TRUE(fixtures_read()) << "no fixtures in " NEOX_FIXTURES;
    held<v3> h;
    gpt_vocab vocab;
    EXPECT_EQ(v3::load(fx().dir + "/g3-name-with-zero.bin", h.m, vocab, 405), MODEL_LOAD_SUCCESS);
    // The loader takes n_ctx as the request and writes the context it settled on back to the same
    // field, so it is set before the load.
    h.m.hparams.n_ctx = 64;
    std::string out;
    out = captured_output([&] { EXPECT_EQ(v3::load(fx().dir + "/ff405.bin", h.m, vocab, 405), MODEL_LOAD_SUCCESS); });
    EXPECT_NE(out.find("gpt_neox_model_load: n_ctx   = 16 (64)\n"), std::string::npos);
    EXPECT_NE(out.find("gpt_neox_model_load: par_res = 1\n"), std::string::npos);
    EXPECT_NE(out.find(" done\ngpt_neox_model_load: model size =     0.06 MB / num tensors = 28\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(h.m.hparams.n_ctx, 64);
    // The cache follows the kept context: 32 * 2 * 64 = 4096 elements, where the file's 16 would
    // give 1024.
    EXPECT_EQ(ggml_v3_nelements(h.m.memory_k), 32 * 2 * 64);
}

// Calls beyond the model's positions or vocabulary are refused before
// anything is written: the second generation holds the file's 16 positions,
// the third the requested 64.
template <typename G> void check_bounds(const char * file, int ff, int request, int limit) {
    ASSERT_TRUE(fixtures_read()) << "no fixtures in " NEOX_FIXTURES;
    held<G> h;
    gpt_vocab vocab;
    h.m.hparams.n_ctx = request;
    ASSERT_EQ(G::load(fx().dir + "/" + file, h.m, vocab, ff), MODEL_LOAD_SUCCESS);
    ASSERT_EQ(h.m.hparams.n_ctx, limit);
    size_t mpt = 0;
    std::vector<float> logits;
    // Fills part of the cache first, so the comparison below is made against real contents.
    ASSERT_TRUE(G::eval(h.m, 0, {1, 2}, logits, mpt, true));
    const auto * kv = static_cast<const uint8_t *>(h.m.memory_v->data);
    const std::vector<uint8_t> before(kv, kv + G::kv_bytes(h.m));
    // With a limit of 16: two tokens at 15 would need position 16, one past the end; one token at
    // 16 starts there. Then a negative position, an empty batch, and token ids above and below the
    // vocabulary.
    for (const auto & call : std::vector<std::pair<int, std::vector<int>>>{
             {limit - 1, {1, 2}}, {limit, {1}}, {-1, {1}}, {0, {}}, {0, {40}}, {0, {-3}}}) {
        const std::string out =
            captured_output([&] { EXPECT_FALSE(G::eval(h.m, call.first, call.second, logits, mpt, true)); });
        EXPECT_NE(out.find("cannot evaluate"), std::string::npos) << call.first;
    }
    // kv still points into the live cache, so this compares its present bytes with the copy taken
    // before the refused calls.
    EXPECT_EQ(memcmp(before.data(), kv, before.size()), 0);
    // The last position itself is usable: 15 + 1 = 16 just fits, and the refusals have not spoiled
    // the model.
    EXPECT_TRUE(G::eval(h.m, limit - 1, {1}, logits, mpt, true));
}

// The same request of 64 ends differently: here the file's 16 replaces it, below it stands.
TEST(NeoxFiles, V2Bounds) { check_bounds<v2>("ff403.bin", 403, 64, 16); }
TEST(NeoxFiles, V3Bounds) { check_bounds<v3>("ff405.bin", 405, 64, 64); }

} // namespace
