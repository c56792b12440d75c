// The SentencePiece-style tokenizer of both legacy generations: equal to the
// sentencepiece library on a BPE vocabulary with byte fallback (trained by
// make_spm_fixtures.py) over a table of texts, with either fallback rule;
// and small hand vocabularies for the merge order, the stale entries, the
// symbol split by lead byte and the missing byte of the one-byte fallback.

#include "legacy-llama-spm-cases.h"
#include "legacy-llama-test-util.h"
#include "llama-legacy-tokenizer.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

using namespace legacy_llama;
using namespace legacy_llama_test;

namespace {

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

class LegacyTokenizerSpm : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = legacy_llama_test::fixture_dir("make_spm_fixtures.py");
        LANTERN_ASSERT_ORACLE(!dir_.empty(), "sentencepiece and spm_train (make_spm_fixtures.py)");
        cases_ = read_cases(dir_ + "/spm.cases");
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
            fallback_ids += id >= 3 && id < 259;
        }
    }
    // the table reaches the byte fallback
    EXPECT_GT(fallback_ids, 20u);
}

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
    std::vector<std::pair<std::string, float>> entries;
    std::string                                text;
    std::vector<std::string>                   v2;
    std::vector<std::string>                   v3;
};

const std::vector<std::pair<std::string, float>> k_bytes = { { "a", 0 }, { "b", 0 }, { "c", 0 }, { "d", 0 },
                                                              { "\xE2", 0 }, { "\x82", 0 }, { "\xAC", 0 },
                                                              { "\xF0", 0 }, { "z", 0 } };

std::vector<std::pair<std::string, float>> with_bytes(std::vector<std::pair<std::string, float>> more) {
    std::vector<std::pair<std::string, float>> out = k_bytes;
    out.insert(out.end(), more.begin(), more.end());
    return out;
}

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
        if (p.size() == 6 && p.compare(0, 3, "<0x") == 0) {
            out.push_back(std::stoi(p.substr(3, 2), nullptr, 16) + 3);
        } else {
            EXPECT_EQ(vocab.token_to_id.count(p), 1u) << p;
            out.push_back(vocab.token_to_id.at(p));
        }
    }
    return out;
}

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
        if (c.v3.empty()) {
            continue;
        }
        const llama_v3_vocab v3 = hand_vocab<3>(c);
        EXPECT_EQ(run(v3, byte_fallback::one_byte_entry, c.text), expected_ids(v3, c.v3)) << c.name;
    }
    // the repeated "z" is the later entry
    const llama_v2_vocab v2 = hand_vocab<2>(k_hand_cases[std::size(k_hand_cases) - 1]);
    EXPECT_EQ(run(v2, byte_fallback::byte_plus_3, "z"), std::vector<int32_t>{ (int32_t) v2.id_to_token.size() - 1 });
}

TEST(LegacyTokenizerHand, AJoinedTextWithAnIdOutsideTheListIsNoMerge) {
    legacy_vocab<3> vocab = hand_vocab<3>({ "", k_bytes, "", {}, {} });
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
    for (const row & r : std::vector<row>{ { "y", 'y' }, { "ab\xC3\xA9" "c", 0xC3 }, { "abc\xE2\x82\xAD", 0xAD },
                                           { "\x01", 0x01 } }) {
        llama_sp_result result;
        const std::vector<int32_t> out = run(vocab, byte_fallback::one_byte_entry, r.text, &result, { 1, 7 });
        EXPECT_FALSE(result.ok) << r.text;
        EXPECT_EQ(result.missing_byte, r.missing) << r.text;
        EXPECT_EQ(out, (std::vector<int32_t>{ 1, 7 })) << r.text;
    }
    // the second generation's rule needs no entry
    const llama_v2_vocab v2 = hand_vocab<2>({ "", {}, "", {}, {} });
    EXPECT_EQ(run(v2, byte_fallback::byte_plus_3, "\xFF\x01"), (std::vector<int32_t>{ 258, 4 }));
}

} // namespace
