// The third generation's exported tokenizers over a "ggjt" v3 file whose
// vocabulary sentencepiece trained (make_spm_fixtures.py): the ids of the
// buffer and vector forms against sp.encode, the buffer protocol with its
// log line, a byte the vocabulary lacks, and the id-to-text lookups.

#include "legacy-llama-test-util.h"
#include "llama-v3.h"
#include "legacy-llama-spm-cases.h"

#include <gtest/gtest.h>

#include <climits>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

// These tests load a vocabulary through the fixture, tokenize the shared cases and compare the
// ids, the return codes and the captured log with what is expected. The log hook is set for the
// whole library and has no per-test state, so its lines land in this one vector. Since the tests
// count its entries exactly, it has to be emptied after each load and after each expected error,
// or old lines would fail the next check.
std::vector<std::pair<int, std::string>> g_log;
void capture_log(llama_v3_log_level level, const char * text, void *) { g_log.emplace_back((int) level, text); }

using legacy_llama_test::spm_case;
using legacy_llama_test::unhex;

class LlamaV3Tokenize : public ::testing::Test {
  protected:
    // A fatal failure here skips the test body but still runs TearDown, with ctx_ still null. The
    // minimum case count keeps the loops below from passing on an empty or cut-off case file.
    void SetUp() override {
        dir_ = legacy_llama_test::fixture_dir("make_spm_fixtures.py");
        ASSERT_FALSE(dir_.empty()) << legacy_llama_test::fixture_failure("make_spm_fixtures.py");
        cases_ = legacy_llama_test::read_cases(dir_ + "/spm.cases");
        ASSERT_GE(cases_.size(), 15u);
        g_log.clear();
        llama_v3_log_set(capture_log, nullptr);
    }
    void TearDown() override {
        llama_v3_free(ctx_);
        llama_v3_log_set(nullptr, nullptr);
    }
    // The fixture keeps the context and frees it in TearDown, so a test must not free the returned
    // pointer. A second call in one test would overwrite ctx_ and lose the first context. Clearing
    // the log last drops whatever the load printed.
    llama_v3_context * open(const char * file) {
        llama_v3_context_params p = llama_v3_context_default_params();
        p.vocab_only = true;
        ctx_ = llama_v3_init_from_file((dir_ + "/" + file).c_str(), p);
        g_log.clear();
        return ctx_;
    }
    std::string           dir_;
    std::vector<spm_case> cases_;
    llama_v3_context *    ctx_ = nullptr;
};

TEST_F(LlamaV3Tokenize, EqualSentencepieceWithTheBufferProtocol) {
    llama_v3_context * ctx = open("spm-v3.bin");
    ASSERT_NE(ctx, nullptr);
    llama_v3_context_params p = llama_v3_context_default_params();
    p.vocab_only = true;
    // Loaded apart from the fixture's context, so this test owns the model and releases it itself.
    llama_v3_model * model = llama_v3_load_model_from_file((dir_ + "/spm-v3.bin").c_str(), p);
    ASSERT_NE(model, nullptr);
    g_log.clear();
    for (const spm_case & c : cases_) {
        SCOPED_TRACE(c.name);
        std::vector<llama_v3_token> want = c.ids;
        // The beginning token is expected only in front of real text: two ids become three, but an
        // empty text stays at zero ids even when the token is requested.
        if (!c.text.empty()) {
            want.insert(want.begin(), llama_v3_token_bos());
        }
        EXPECT_EQ(llama_v3_tokenize(ctx, c.text, true), want);
        EXPECT_EQ(llama_v3_tokenize(ctx, c.text, false), c.ids);
        const int n = (int) want.size();
        // Ids start at 0, so -7 marks a slot that was not written.
        std::vector<llama_v3_token> exact(n, -7);
        EXPECT_EQ(llama_v3_tokenize(ctx, c.text.c_str(), exact.data(), n, true), n);
        EXPECT_EQ(exact, want);
        // Three spare slots show that the return value is the number of ids, not the capacity;
        // they are cut off before the comparison.
        std::vector<llama_v3_token> plain(c.ids.size() + 3, -7);
        EXPECT_EQ(llama_v3_tokenize_with_model(model, c.text.c_str(), plain.data(), (int) plain.size(), false),
                  (int) c.ids.size());
        plain.resize(c.ids.size());
        EXPECT_EQ(plain, c.ids);
        EXPECT_TRUE(g_log.empty());
        // Only the empty text gets here with zero, and a buffer one shorter than that cannot
        // exist.
        if (n == 0) {
            continue;
        }
        // one short: minus the count needed, nothing written, one error line
        std::vector<llama_v3_token> small(n - 1, -7);
        EXPECT_EQ(llama_v3_tokenize(ctx, c.text.c_str(), small.data(), n - 1, true), -n);
        EXPECT_EQ(small, std::vector<llama_v3_token>(n - 1, -7));
        ASSERT_EQ(g_log.size(), 1u);
        // The call went through the context form, yet the line carries the name of the model form.
        EXPECT_EQ(g_log[0], std::make_pair((int) LLAMA_V3_LOG_LEVEL_ERROR,
                                           std::string("llama_v3_tokenize_with_model: too many tokens\n")));
        g_log.clear();
    }
    llama_v3_free_model(model);
}

TEST_F(LlamaV3Tokenize, AByteWithoutAnEntryIsAnError) {
    llama_v3_context * ctx = open("spm-v3-holes.bin");
    ASSERT_NE(ctx, nullptr);
    for (const spm_case & c : cases_) {
        SCOPED_TRACE(c.name);
        // the texts whose byte fallback reaches a byte of 0x80 or more
        bool needs_high_byte = false;
        for (llama_v3_token id : c.ids) {
            // Byte entries sit at 3 plus the byte value, so 0x80 to 0xFF are ids 131 to 258; 0xE2,
            // for example, is 229. The expected ids thus tell which texts must fail with this
            // vocabulary.
            needs_high_byte |= id >= 3 + 0x80 && id < 3 + 256;
        }
        std::vector<llama_v3_token> buf(c.text.size() + 1, -7);
        const int n = llama_v3_tokenize(ctx, c.text.c_str(), buf.data(), (int) buf.size(), false);
        if (!needs_high_byte) {
            EXPECT_EQ(n, (int) c.ids.size());
            EXPECT_TRUE(g_log.empty());
            continue;
        }
        // INT_MIN cannot be mistaken for a negated count, which goes no lower than -INT_MAX.
        EXPECT_EQ(n, INT_MIN);
        EXPECT_EQ(buf, std::vector<llama_v3_token>(c.text.size() + 1, -7));
        ASSERT_EQ(g_log.size(), 1u);
        EXPECT_EQ(g_log[0].first, (int) LLAMA_V3_LOG_LEVEL_ERROR);
        EXPECT_EQ(g_log[0].second.rfind("llama_v3_tokenize_with_model: byte 0x", 0), 0u) << g_log[0].second;
        EXPECT_NE(g_log[0].second.find(" has no vocabulary entry\n"), std::string::npos);
        g_log.clear();
        // The vector form has no return code, so failure shows as an empty result plus one more
        // log line.
        EXPECT_TRUE(llama_v3_tokenize(ctx, c.text, true).empty());
        EXPECT_EQ(g_log.size(), 1u);
        g_log.clear();
    }
    std::vector<llama_v3_token> buf(4, -7);
    // Three bytes, E2 82 AC, but a single log line naming the first: tokenizing stops at the first
    // byte without an entry.
    EXPECT_EQ(llama_v3_tokenize(ctx, "\xE2\x82\xAC", buf.data(), 4, false), INT_MIN);
    ASSERT_EQ(g_log.size(), 1u);
    EXPECT_EQ(g_log[0].second, "llama_v3_tokenize_with_model: byte 0xE2 has no vocabulary entry\n");
}

TEST_F(LlamaV3Tokenize, TokenToStrWithBounds) {
    llama_v3_context * ctx = open("spm-v3.bin");
    ASSERT_NE(ctx, nullptr);
    std::ifstream f(dir_ + "/spm-v3.vocab");
    std::vector<std::string> texts;
    // Entries are listed in id order, so the position in texts is the id.
    for (std::string score, hex; f >> score >> hex;) {
        texts.push_back(unhex(hex));
    }
    ASSERT_EQ(texts.size(), 700u);
    for (llama_v3_token id = 0; id < (llama_v3_token) texts.size(); ++id) {
        const char * s = llama_v3_token_to_str(ctx, id);
        ASSERT_NE(s, nullptr) << id;
        // the raw bytes: the byte entry of 0x00 is an empty C string
        EXPECT_EQ(std::string(s), texts[id].c_str()) << id;
    }
    EXPECT_STREQ(llama_v3_token_to_str(ctx, llama_v3_token_nl()), "\n");
    // With 700 entries the last valid id is 699, so -1 and 700 test both edges directly.
    for (llama_v3_token id : { -1, 700, INT_MIN, INT_MAX }) {
        EXPECT_EQ(llama_v3_token_to_str(ctx, id), nullptr) << id;
    }
    EXPECT_EQ(llama_v3_token_to_str(nullptr, 5), nullptr);
    EXPECT_EQ(llama_v3_token_to_str_with_model(nullptr, 5), nullptr);
}

TEST_F(LlamaV3Tokenize, EmptyAndAbsentInputs) {
    llama_v3_context * ctx = open("spm-v3.bin");
    ASSERT_NE(ctx, nullptr);
    llama_v3_token tok = -7;
    EXPECT_EQ(llama_v3_tokenize(ctx, "", &tok, 1, true), 0);
    // A null buffer of capacity 0 is accepted here because an empty text has nothing to write.
    EXPECT_EQ(llama_v3_tokenize(ctx, "", nullptr, 0, true), 0);
    EXPECT_EQ(tok, -7);
    EXPECT_TRUE(llama_v3_tokenize(ctx, std::string(), true).empty());
    EXPECT_TRUE(g_log.empty());
    // Null text is an error, unlike empty text, and so is a null model or context; none of these
    // calls may touch tok.
    EXPECT_EQ(llama_v3_tokenize(ctx, nullptr, &tok, 1, true), INT_MIN);
    EXPECT_EQ(llama_v3_tokenize_with_model(nullptr, "a", &tok, 1, true), INT_MIN);
    EXPECT_EQ(llama_v3_tokenize(nullptr, "a", &tok, 1, true), INT_MIN);
    EXPECT_TRUE(llama_v3_tokenize(nullptr, std::string("a"), true).empty());
    EXPECT_EQ(tok, -7);
    // One line for each of the four failed calls, the vector form included. The count is asserted
    // first because the lines after it index into the log.
    ASSERT_EQ(g_log.size(), 4u);
    EXPECT_EQ(g_log[0].second, "llama_v3_tokenize_with_model: no text\n");
    EXPECT_EQ(g_log[1].second, "llama_v3_tokenize_with_model: no model\n");
}

} // namespace
