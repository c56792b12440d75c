// The tokenizers of both legacy generations over a vocabulary. The
// SentencePiece-style one: equal to the sentencepiece library on a BPE
// vocabulary with byte fallback (trained by make_spm_fixtures.py) over a
// table of texts, with either fallback rule, and small hand vocabularies
// for the merge order, the stale entries, the symbol split by lead byte
// and the missing byte of the one-byte fallback. The oldest files'
// longest-piece tokenizer: equal to the Python rendering on the same
// vocabulary, and its edge cases. The buffer protocol and vector forms of
// both.

#include "legacy-llama-spm-cases.h"
#include "legacy-llama-test-util.h"
#include "llama-legacy-dp-tokenizer.h"
#include "llama-legacy-tokenize.h"
#include "llama-legacy-tokenizer.h"

#include <gtest/gtest.h>

#include <climits>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

using namespace legacy_llama;
using namespace legacy_llama_test;

namespace {

// Takes out by value, so the ids passed in are the ones already present when the tokenizer runs.
// Without a result pointer a failed run is a test failure; with one, the caller judges the outcome
// itself.
template <int G>
std::vector<int32_t> run(const legacy_vocab<G> & vocab, byte_fallback fb, const std::string & text,
                         llama_sp_result * result = nullptr, std::vector<int32_t> out = {}) {
    llama_sp_tokenizer<G> tokenizer(vocab, fb);
    const llama_sp_result r = tokenizer.tokenize(text, out);
    if (result != nullptr) {
        *result = r;
    } else {
        EXPECT_TRUE(r.ok);
    }
    return out;
}

// GoogleTest builds a new fixture object for each test, so the cases are read again each time. A
// fatal failure in SetUp keeps the test body from running.
class LegacyTokenizerSpm : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = legacy_llama_test::fixture_dir("make_spm_fixtures.py");
        ASSERT_FALSE(dir_.empty()) << legacy_llama_test::fixture_failure("make_spm_fixtures.py");
        cases_ = read_cases(dir_ + "/spm.cases");
        // Guards against an empty or cut cases file, over which the loops of the tests would pass
        // without checking much.
        ASSERT_GE(cases_.size(), 15u);
    }
    std::string           dir_;
    std::vector<spm_case> cases_;
};

TEST_F(LegacyTokenizerSpm, SecondGenerationEqualsSentencepiece) {
    const llama_v2_vocab vocab = read_vocab<2>(dir_ + "/spm-v2.vocab");
    ASSERT_EQ(vocab.id_to_token.size(), 700u);
    size_t fallback_ids = 0;
    for (const spm_case & c : cases_) {
        const std::vector<int32_t> got = run(vocab, byte_fallback::byte_plus_3, c.text);
        EXPECT_EQ(got, c.ids) << c.name;
        for (int32_t id : got) {
            // This rule maps byte b to id b + 3, so the fallback ids run from 3 for 0x00 to 258
            // for 0xFF.
            fallback_ids += id >= 3 && id < 259;
        }
    }
    // the table reaches the byte fallback
    EXPECT_GT(fallback_ids, 20u);
}

// The wanted ids are the same as for the second generation, though here a fallback byte is found
// through a vocabulary entry of its own instead of by arithmetic.
TEST_F(LegacyTokenizerSpm, ThirdGenerationEqualsSentencepiece) {
    const llama_v3_vocab vocab = read_vocab<3>(dir_ + "/spm-v3.vocab");
    ASSERT_EQ(vocab.id_to_token.size(), 700u);
    for (const spm_case & c : cases_) {
        EXPECT_EQ(run(vocab, byte_fallback::one_byte_entry, c.text), c.ids) << c.name;
    }
}

TEST_F(LegacyTokenizerSpm, TheOutputKeepsWhatTheCallerPutThere) {
    const llama_v3_vocab vocab = read_vocab<3>(dir_ + "/spm-v3.vocab");
    for (const spm_case & c : cases_) {
        // The 1 stands for what the caller already had in the vector; the tokenizer must append
        // after it and not clear it.
        std::vector<int32_t> want = { 1 };
        want.insert(want.end(), c.ids.begin(), c.ids.end());
        EXPECT_EQ(run(vocab, byte_fallback::one_byte_entry, c.text, nullptr, { 1 }), want) << c.name;
    }
}

// A hand vocabulary after the three control entries; expected pieces are
// vocabulary texts or, with the second generation's rule, "<0xNN>" for
// the fallback id NN + 3.
struct hand_case {
    const char *                               name;
    // Text and score, in id order: the first pair gets id 3, after the control entries.
    std::vector<std::pair<std::string, float>> entries;
    std::string                                text;
    std::vector<std::string>                   v2;
    // Left empty when the third generation cannot encode the text; the table test then skips that
    // generation.
    std::vector<std::string>                   v3;
};

// Nine single-byte entries, which take ids 3 to 11. The table below calls with_bytes in its
// initializer, so this list must be defined before it in the file.
const std::vector<std::pair<std::string, float>> k_bytes = { { "a", 0 }, { "b", 0 }, { "c", 0 }, { "d", 0 },
                                                              { "\xE2", 0 }, { "\x82", 0 }, { "\xAC", 0 },
                                                              { "\xF0", 0 }, { "z", 0 } };

// Appends after the single bytes, so the first added entry gets id 12.
std::vector<std::pair<std::string, float>> with_bytes(std::vector<std::pair<std::string, float>> more) {
    std::vector<std::pair<std::string, float>> out = k_bytes;
    out.insert(out.end(), more.begin(), more.end());
    return out;
}

// Take "stale-grown-side": both "bc" (5) and "cd" (10) are queued for "abcd". "cd" merges first,
// and the symbol after "b" is now two bytes long. The queued "bc" expected two bytes in total and
// finds three, so it is dropped, leaving "a", "b", "cd". Where a literal is split in two, as in
// "\x82" "ab", the split stops the hex escape from swallowing the letters after it.
const hand_case k_hand_cases[] = {
    { "one-symbol", with_bytes({}), "a", { "a" }, { "a" } },
    { "one-symbol-no-entry", with_bytes({}), "y", { "<0x79>" }, {} /* missing */ },
    { "tie-goes-left", with_bytes({ { "ab", 0 }, { "bc", 0 } }), "abc", { "ab", "c" }, { "ab", "c" } },
    { "higher-score-right", with_bytes({ { "ab", 0 }, { "bc", 1 } }), "abc", { "a", "bc" }, { "a", "bc" } },
    { "merge-after-merge", with_bytes({ { "ab", 0 }, { "bc", 1 }, { "abc", -5 } }), "abc", { "abc" }, { "abc" } },
    // the pair (1, 2) is stale once symbol 1 has joined symbol 0
    { "stale-merged-side", with_bytes({ { "aa", 0 } }), "aaa", { "aa", "a" }, { "aa", "a" } },
    // "bc" was made before "cd" grew symbol 2: its size no longer matches
    { "stale-grown-side", with_bytes({ { "bc", 5 }, { "cd", 10 } }), "abcd", { "a", "b", "cd" },
      { "a", "b", "cd" } },
    { "euro-sign", with_bytes({}), "\xE2\x82\xAC", { "<0xE2>", "<0x82>", "<0xAC>" }, { "\xE2", "\x82", "\xAC" } },
    // the last two bytes of a cut character stay one symbol, so "a\xE2" never forms
    { "cut-character-is-one-symbol", with_bytes({ { "a\xE2", 5 } }), "a\xE2\x82", { "a", "<0xE2>", "<0x82>" },
      { "a", "\xE2", "\x82" } },
    // a continuation byte stands alone, so "ab" still forms
    { "lone-continuation-byte", with_bytes({ { "ab", 1 } }), "\x82" "ab", { "\x82", "ab" }, { "\x82", "ab" } },
    // 0xF0 claims three more bytes whatever they are, so "ab" never forms
    { "four-byte-lead-takes-ascii", with_bytes({ { "ab", 9 } }), "\xF0" "abcd", { "<0xF0>", "<0x61>", "<0x62>",
      "<0x63>", "d" }, { "\xF0", "a", "b", "c", "d" } },
    { "repeated-text-takes-later-id", with_bytes({ { "z", 0 } }), "z", { "z" }, { "z" } },
};

template <int G>
std::vector<int32_t> expected_ids(const legacy_vocab<G> & vocab, const std::vector<std::string> & pieces) {
    std::vector<int32_t> out;
    for (const std::string & p : pieces) {
        // Recognises the fallback form by its length and prefix: "<0x79>" gives 0x79 = 121 and so
        // id 124. Such an id is computed, not looked up, and may lie beyond the end of a small
        // hand vocabulary.
        if (p.size() == 6 && p.compare(0, 3, "<0x") == 0) {
            out.push_back(std::stoi(p.substr(3, 2), nullptr, 16) + 3);
        } else {
            // Names the missing piece in the output before at() throws on it.
            EXPECT_EQ(vocab.token_to_id.count(p), 1u) << p;
            out.push_back(vocab.token_to_id.at(p));
        }
    }
    return out;
}

// The three control entries take ids 0 to 2, so hand entries start at 3 as in the trained
// vocabularies' layout of fallback ids.
template <int G> legacy_vocab<G> hand_vocab(const hand_case & c) {
    legacy_vocab<G> vocab;
    for (const char * control : { "<unk>", "<s>", "</s>" }) {
        add_entry(vocab, control, 0.0f);
    }
    for (const auto & e : c.entries) {
        add_entry(vocab, e.first, e.second);
    }
    return vocab;
}

TEST(LegacyTokenizerHand, MergeOrderStaleEntriesAndSymbols) {
    for (const hand_case & c : k_hand_cases) {
        const llama_v2_vocab v2 = hand_vocab<2>(c);
        EXPECT_EQ(run(v2, byte_fallback::byte_plus_3, c.text), expected_ids(v2, c.v2)) << c.name;
        // A text with a byte that has no entry is an error in the third generation, which run
        // would report as a failure here; the missing-byte test covers it.
        if (c.v3.empty()) {
            continue;
        }
        const llama_v3_vocab v3 = hand_vocab<3>(c);
        EXPECT_EQ(run(v3, byte_fallback::one_byte_entry, c.text), expected_ids(v3, c.v3)) << c.name;
    }
    // the repeated "z" is the later entry
    const llama_v2_vocab v2 = hand_vocab<2>(k_hand_cases[std::size(k_hand_cases) - 1]);
    // Relies on the repeated "z" being the last row of the table. Its vocabulary has 3 + 9 + 1 =
    // 13 entries, so the wanted id is 12, not the 11 of the first "z".
    EXPECT_EQ(run(v2, byte_fallback::byte_plus_3, "z"), std::vector<int32_t>{ (int32_t) v2.id_to_token.size() - 1 });
}

TEST(LegacyTokenizerHand, AJoinedTextWithAnIdOutsideTheListIsNoMerge) {
    legacy_vocab<3> vocab = hand_vocab<3>({ "", k_bytes, "", {}, {} });
    // The id equals the list size, one past the last entry, and the next line tries one below the
    // first. Taking a score by either id would read outside the list, so both joins must be
    // ignored and the three letters stay single.
    vocab.token_to_id["ab"] = (int32_t) vocab.id_to_token.size();
    vocab.token_to_id["bc"] = -1;
    EXPECT_EQ(run(vocab, byte_fallback::one_byte_entry, "abc"),
              (std::vector<int32_t>{ vocab.token_to_id["a"], vocab.token_to_id["b"], vocab.token_to_id["c"] }));
}

TEST(LegacyTokenizerHand, AMissingByteEntryIsAnErrorAndAddsNoIds) {
    const llama_v3_vocab vocab = hand_vocab<3>({ "", with_bytes({ { "ab", 1 } }), "", {}, {} });
    struct row {
        std::string text;
        uint8_t     missing;
    };
    // The missing byte is put at different places. In "abc\xE2\x82\xAD" the symbols before it and
    // its first two bytes all have entries, so ids could be found before the error, yet none may
    // be left behind.
    for (const row & r : std::vector<row>{ { "y", 'y' }, { "ab\xC3\xA9" "c", 0xC3 }, { "abc\xE2\x82\xAD", 0xAD },
                                           { "\x01", 0x01 } }) {
        // Passing a result keeps run from treating the failure as a test failure.
        llama_sp_result result;
        const std::vector<int32_t> out = run(vocab, byte_fallback::one_byte_entry, r.text, &result, { 1, 7 });
        EXPECT_FALSE(result.ok) << r.text;
        EXPECT_EQ(result.missing_byte, r.missing) << r.text;
        // The output must be back to what the caller supplied, not just flagged as bad.
        EXPECT_EQ(out, (std::vector<int32_t>{ 1, 7 })) << r.text;
    }
    // the second generation's rule needs no entry
    const llama_v2_vocab v2 = hand_vocab<2>({ "", {}, "", {}, {} });
    // With no entries beyond the control ones, 0xFF still gives 255 + 3 = 258 and 0x01 gives 4.
    EXPECT_EQ(run(v2, byte_fallback::byte_plus_3, "\xFF\x01"), (std::vector<int32_t>{ 258, 4 }));
}

TEST_F(LegacyTokenizerSpm, OldestFilesTokenizerEqualsItsRendering) {
    const llama_v2_vocab vocab = read_vocab<2>(dir_ + "/spm-v2.vocab");
    const std::vector<spm_case> cases = read_cases(dir_ + "/dp.cases");
    // This file has one case more than the other; its last one is the long text that the buffer
    // test takes with back().
    ASSERT_EQ(cases.size(), cases_.size() + 1);
    for (const spm_case & c : cases) {
        // The tokenizer writes to standard output when it fails, so the output is captured here to
        // keep the test log readable, then dropped.
        testing::internal::CaptureStdout();
        EXPECT_EQ(legacy_llama_v2_tokenize(vocab, c.text, true), c.ids) << c.name;
        testing::internal::GetCapturedStdout();
    }
}

// Entry i of a hand vocabulary of the oldest files is texts[i].
llama_v2_vocab unscored(const std::vector<std::string> & texts) {
    // Adds no control entries, so rows fill places 0 to 2 themselves and the ids they expect are
    // plain indexes into their texts.
    llama_v2_vocab vocab;
    for (const std::string & t : texts) {
        add_entry(vocab, t, 0.0f);
    }
    return vocab;
}

TEST(LegacyTokenizerHand, OldestFilesTokenizerCases) {
    // 18 bytes is the longest piece this tokenizer will use, so one string sits on the limit and
    // the other two bytes above it.
    const std::string x18(18, 'x'), x20(20, 'x');
    struct row {
        const char *             name;
        std::vector<std::string> texts;
        std::string              text;
        bool                     bos;
        std::vector<int32_t>     ids;
        // Tells whether the failure line is expected on standard output. Failing does not imply an
        // empty result: "collected-before-the-stop" still expects { 1, 3 }, the beginning of
        // sequence and the "a" found before the tokenizer gave up.
        bool                     fails;
    } rows[] = {
        { "longer-piece-wins", { "", "", "", "", "", "a", "b", "ab" }, "ab", false, { 7 }, false },
        { "with-bos", { "", "", "", "", "", "a", "b", "ab" }, "ab", true, { 1, 7 }, false },
        { "empty", { "", "", "" }, "", false, {}, false },
        { "empty-with-bos", { "", "", "" }, "", true, { 1 }, false },
        // 18 + 2 and 2 + 18 score alike: the earlier start, the long piece, ends the text
        { "tie-to-earliest-start", { "?", "?", "?", "xx", x18 }, x20, false, { 3, 4 }, false },
        { "pieces-past-18-bytes-unused", { "?", "?", "?", x20 }, x20, true, { 1 }, true },
        { "entry-0-reaches-nothing", { "q", "?", "?", "a" }, "aq", false, {}, true },
        { "collected-before-the-stop", { "q", "?", "?", "a" }, "qa", true, { 1, 3 }, true },
        { "unreached-position-seeds", { "?", "?", "?", "a", "b", "ab" }, "zab", false, { 5 }, true },
        { "mixed", { "?", "?", "?", "a", "b", "ab", "abc", "c" }, "abcab", false, { 6, 5 }, false },
    };
    for (const row & r : rows) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(legacy_llama_v2_tokenize(unscored(r.texts), r.text, r.bos), r.ids) << r.name;
        // Compares the whole output, so a successful run must print nothing at all.
        EXPECT_EQ(testing::internal::GetCapturedStdout(), r.fails ? "failed to tokenize string!\n" : "") << r.name;
    }
}

// Shared by the tests that check messages. It grows with each report, so a test clears it before
// the calls it wants to look at.
std::string g_reported;
void record_report(const std::string & text) { g_reported += text; }

// Both buffer forms and both vector forms over one vocabulary.
struct forms {
    const char * name;
    // Takes the text, the buffer, its capacity and whether to put a beginning of sequence first.
    // It returns the number of ids, that number negated when they do not fit, or
    // k_tokenize_failed.
    std::function<int32_t(const char *, int32_t *, int32_t, bool)>   buffer;
    // Sizes its own storage, so unlike the buffer form it has no capacity to run out of from the
    // caller's side.
    std::function<std::vector<int32_t>(const std::string &, bool)> vector;
};

TEST_F(LegacyTokenizerSpm, BufferProtocolAndVectorForms) {
    const llama_v2_vocab v2 = read_vocab<2>(dir_ + "/spm-v2.vocab");
    const llama_v3_vocab v3 = read_vocab<3>(dir_ + "/spm-v3.vocab");
    // The lambdas refer to v2 and v3 by reference, so both vocabularies must outlive this array.
    // The function name each one passes on comes back as the prefix of its messages.
    const forms all[] = {
        { "sp-v2",
          [&](const char * t, int32_t * out, int32_t n, bool bos) {
              return sp_tokenize_into(v2, byte_fallback::byte_plus_3, t, out, n, bos, "llama_v2_tokenize", record_report);
          },
          [&](const std::string & t, bool bos) {
              return sp_tokenize_vector(v2, byte_fallback::byte_plus_3, t, bos, "llama_v2_tokenize", record_report);
          } },
        { "sp-v3",
          [&](const char * t, int32_t * out, int32_t n, bool bos) {
              return sp_tokenize_into(v3, byte_fallback::one_byte_entry, t, out, n, bos, "v3_fn", record_report);
          },
          [&](const std::string & t, bool bos) {
              return sp_tokenize_vector(v3, byte_fallback::one_byte_entry, t, bos, "v3_fn", record_report);
          } },
        { "dp",
          [&](const char * t, int32_t * out, int32_t n, bool bos) {
              return dp_tokenize_into(v2, t, out, n, bos, "legacy_llama_v2_tokenize", record_report);
          },
          [&](const std::string & t, bool bos) {
              return dp_tokenize_vector(v2, t, bos, "legacy_llama_v2_tokenize", record_report);
          } },
    };
    const std::vector<spm_case> long_dp = read_cases(dir_ + "/dp.cases");
    for (const forms & f : all) {
        SCOPED_TRACE(f.name);
        const bool dp = std::string(f.name) == "dp";
        // Captured around the whole loop over texts, because the longest-piece tokenizer may
        // print.
        testing::internal::CaptureStdout();
        // the oldest files' vector form starts with 8096 ids: this text needs more
        std::vector<spm_case> texts(cases_.begin(), cases_.end());
        texts.push_back(long_dp.back());
        for (const spm_case & c : texts) {
            SCOPED_TRACE(c.name);
            // Starts as a generously sized buffer filled with -7, which is no token id. Once cut
            // down to n below, it is the reference for the other forms.
            std::vector<int32_t> want(c.text.size() + 32, -7);
            const int32_t n = f.buffer(c.text.c_str(), want.data(), (int32_t) want.size(), true);
            ASSERT_GE(n, 0);
            want.resize(n);
            // an empty text gives no ids, except the beginning of sequence of the oldest files
            EXPECT_EQ(n == 0, c.text.empty() && !dp);
            if (n > 0) {
                EXPECT_EQ(want[0], 1);
            }
            g_reported.clear();
            EXPECT_EQ(f.vector(c.text, true), want);
            // A capacity of exactly n must be enough. This catches a bounds check that is off by
            // one.
            std::vector<int32_t> exact(n, -7);
            EXPECT_EQ(f.buffer(c.text.c_str(), exact.data(), n, true), n);
            EXPECT_EQ(exact, want);
            // Above its first capacity the vector form is refused once, reports that, and tries
            // again with more room. So one message is expected even though its result is right.
            const bool retried = dp && want.size() > (size_t) k_dp_first_capacity;
            EXPECT_EQ(g_reported, retried ? "legacy_llama_v2_tokenize: too many tokens\n" : "");
            // Without ids there is no buffer one too small to try: n - 1 would be -1.
            if (n == 0) {
                continue;
            }
            g_reported.clear();
            // One place short, the call must return -n and write nothing, so the fill value is
            // still in all n - 1 places.
            std::vector<int32_t> small(n - 1, -7);
            EXPECT_EQ(f.buffer(c.text.c_str(), small.data(), n - 1, true), -n);
            EXPECT_EQ(small, std::vector<int32_t>(n - 1, -7));
            // A null buffer with a negative capacity works as a size query and gives the same -n.
            EXPECT_EQ(f.buffer(c.text.c_str(), nullptr, -5, true), -n);
            const std::string fn = f.name == std::string("sp-v2") ? "llama_v2_tokenize"
                                   : dp                            ? "legacy_llama_v2_tokenize"
                                                                   : "v3_fn";
            // Two refused calls since the last clear, hence the same line twice.
            EXPECT_EQ(g_reported, fn + ": too many tokens\n" + fn + ": too many tokens\n");
        }
        testing::internal::GetCapturedStdout();
        g_reported.clear();
        // A null text gives the failure code and not 0, which keeps it apart from an empty text.
        EXPECT_EQ(f.buffer(nullptr, nullptr, 0, false), k_tokenize_failed);
        EXPECT_NE(g_reported.find(": no text\n"), std::string::npos);
    }
}

// The text has two letters that could be encoded before the missing byte, and the buffer has room
// for them, yet it must keep its fill value throughout.
TEST(LegacyTokenizerHand, AMissingByteFailsTheBufferAndVectorForms) {
    const llama_v3_vocab vocab = hand_vocab<3>({ "", k_bytes, "", {}, {} });
    g_reported.clear();
    std::vector<int32_t> buf(8, -7);
    EXPECT_EQ(sp_tokenize_into(vocab, byte_fallback::one_byte_entry, "ab\xC3\xA9", buf.data(), 8, true, "fn",
                               record_report),
              k_tokenize_failed);
    EXPECT_EQ(buf, std::vector<int32_t>(8, -7));
    EXPECT_EQ(g_reported, "fn: byte 0xC3 has no vocabulary entry\n");
    g_reported.clear();
    // The vector form has no return code, so a failure and an empty text both give an empty
    // vector; the report is what tells them apart.
    EXPECT_TRUE(sp_tokenize_vector(vocab, byte_fallback::one_byte_entry, "y", false, "fn", record_report).empty());
    EXPECT_EQ(g_reported, "fn: byte 0x79 has no vocabulary entry\n");
}

TEST(LegacyTokenizerHand, TokenTextWithBounds) {
    // The last entry is a cut character, to show that the bytes come back as stored, without any
    // check for valid UTF-8.
    const llama_v2_vocab vocab = unscored({ "<unk>", "", "\xE2\x82" });
    EXPECT_STREQ(token_text(vocab, 0), "<unk>");
    // An entry with an empty text gives an empty string, which is different from the null of an id
    // that has no entry.
    EXPECT_STREQ(token_text(vocab, 1), "");
    EXPECT_STREQ(token_text(vocab, 2), "\xE2\x82");
    // The ids just outside the list of three, and both ends of the int32_t range, where adding to
    // or negating the id could overflow.
    for (int32_t id : { -1, 3, INT32_MIN, INT32_MAX }) {
        EXPECT_EQ(token_text(vocab, id), nullptr) << id;
    }
}

} // namespace
