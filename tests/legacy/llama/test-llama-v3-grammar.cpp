// The third generation's grammar over a small vocabulary of hand-picked
// texts: which candidates each grammar masks (alternatives, negated and
// ranged sets, characters split over tokens, malformed and empty texts,
// ids outside the vocabulary), how accepting tokens moves it, and the rule
// tables it refuses without a crash.

#include "llama-v3-model.h"
#include "llama-v3.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

using E = llama_v3_grammar_element;

// END closes a rule. No lengths are passed to llama_v3_grammar_init, so each rule written here
// must finish with it.
const E END   = { LLAMA_V3_GRETYPE_END, 0 };
const E ALT   = { LLAMA_V3_GRETYPE_ALT, 0 };
E chr(uint32_t c) { return { LLAMA_V3_GRETYPE_CHAR, c }; }
// Opens a negated set that the elements after it can widen: not_chr('a'), upper('z') matches one
// character outside a to z.
E not_chr(uint32_t c) { return { LLAMA_V3_GRETYPE_CHAR_NOT, c }; }
// Turns the character before it into the low end of an inclusive range, so it cannot open a set;
// the "range-without-set" case is refused for that.
E upper(uint32_t c) { return { LLAMA_V3_GRETYPE_CHAR_RNG_UPPER, c }; }
// Adds another member to the set already open: chr('a'), upper('c'), also('x') takes a, b, c or x.
E also(uint32_t c) { return { LLAMA_V3_GRETYPE_CHAR_ALT, c }; }
// r is the rule's index in the outer vector handed to make.
E ref(uint32_t r) { return { LLAMA_V3_GRETYPE_RULE_REF, r }; }

// Ids 0..: the texts below; 1 and 2 are the fixed beginning and end ids.
const std::vector<std::string> kTexts = {
    "",      "<s>",    "</s>",   "a",    "b",    "c",      "ab",     "\xC3", "\xA9", "\xC0",
    "\x80x", "A",      "m",      "x",    "d",    "\xC3\xA9", "y",    "z",    "é\xC3", "xy",
};
// The values count up from 0 and must keep the order of kTexts, because they serve as token ids. A
// text inserted in the middle needs its enumerator at the same position.
enum : int32_t { T_EMPTY, T_BOS, T_EOS, T_A, T_B, T_C, T_AB, T_LEAD_C3, T_CONT_A9, T_LEAD_C0,
                 T_CONT_X, T_CAP_A, T_M, T_X, T_D, T_E_ACUTE, T_Y, T_Z, T_E_LEAD, T_XY };

// ctx points at the model beside it, so a copied fixture would still refer to the first one's
// model. Pass it by reference, as allowed does.
struct fixture {
    llama_v3_model   model;
    llama_v3_context ctx;
    fixture() {
        for (const std::string & t : kTexts) {
            model.vocab.id_to_token.push_back({ t, 0.0f });
        }
        // Must match the number of texts pushed above, so that kTexts.size() is the first id
        // outside the vocabulary.
        model.hparams.n_vocab = (uint32_t) kTexts.size();
        ctx.model = &model;
    }
};

std::string g_log;
// Appends, so text from earlier calls stays in g_log until it is cleared. Tests that judge a
// single call clear it just before.
void capture_log(llama_v3_log_level, const char * text, void *) { g_log += text; }

class LlamaV3Grammar : public ::testing::Test {
  protected:
    void SetUp() override {
        g_log.clear();
        llama_v3_log_set(capture_log, nullptr);
    }
    // The log callback is global; taking it out keeps later tests from writing into g_log.
    void TearDown() override { llama_v3_log_set(nullptr, nullptr); }
    fixture f;
};

// The pointer array dies on return, and the rules may be a temporary of the caller, so the tests
// rely on the grammar keeping its own copy of the elements. A non-null result must be freed by the
// caller.
llama_v3_grammar * make(const std::vector<std::vector<E>> & rules, size_t start = 0) {
    std::vector<const E *> ptrs;
    for (const auto & r : rules) {
        ptrs.push_back(r.data());
    }
    return llama_v3_grammar_init(ptrs.data(), ptrs.size(), start);
}

// The ids of the candidates the grammar leaves with a finite logit.
std::vector<int32_t> allowed(fixture & f, const llama_v3_grammar * g, const std::vector<int32_t> & ids) {
    std::vector<llama_v3_token_data> data;
    for (const int32_t id : ids) {
        data.push_back({ id, 1.0f, 0.5f });
    }
    // c refers to data rather than copying it, so the masked logits can be read back from data
    // below.
    llama_v3_token_data_array c = { data.data(), data.size(), true };
    llama_v3_sample_grammar(&f.ctx, &c, g);
    std::vector<int32_t> out;
    for (const auto & d : data) {
        EXPECT_EQ(d.p, 0.5f);
        if (std::isfinite(d.logit)) {
            out.push_back(d.id);
        }
    }
    // Masking works on logits in place: no candidate is dropped and the flag stays as it was set.
    EXPECT_TRUE(c.sorted);
    EXPECT_EQ(c.size, ids.size());
    return out;
}

// Ids come in ascending order and allowed keeps that order, so each want list must be ascending
// too.
std::vector<int32_t> all_ids() {
    std::vector<int32_t> out;
    for (int32_t i = 0; i < (int32_t) kTexts.size(); i++) {
        out.push_back(i);
    }
    return out;
}

struct mask_case {
    const char *                 name;
    std::vector<std::vector<E>>  rules;
    std::vector<int32_t>         accepted_before; // tokens accepted first
    std::vector<int32_t>         want;            // allowed among all ids afterwards
};

TEST_F(LlamaV3Grammar, MasksTheCandidatesEachGrammarCannotTake) {
    const std::vector<E> a_or_b = { chr('a'), ALT, chr('b'), END };
    // Partial characters are judged by the range they can still reach. 0xC3 carries the bits 3
    // with one byte to come, giving 3 * 64 = 0xC0 up to 0xFF, which overlaps a set starting at
    // 0xC0 but misses a to z. Once it is accepted, 0xA9 adds 0x29 and completes 0xE9. The end id
    // passes only where the rules can already be complete.
    const std::vector<mask_case> cases = {
        // ab matches a and then has b left on a complete path
        { "alternatives", { a_or_b }, {}, { T_A, T_B } },
        { "alternatives-complete", { a_or_b }, { T_A }, { T_EOS } },
        { "negated-range", { { not_chr('a'), upper('z'), END } }, {},
          // a lone lead byte could still become a character outside a-z;
          // "<s>" has a character left once the set has matched
          { T_LEAD_C3, T_CAP_A, T_E_ACUTE } },
        { "range-with-members", { { chr('a'), upper('c'), also('x'), END } }, {}, { T_A, T_B, T_C, T_X } },
        { "range-then-char", { { chr('a'), upper('c'), chr('b'), END } }, {}, { T_A, T_B, T_C, T_AB } },
        // 0xC3 can complete to U+00C0..U+00FF
        { "partial-into-range", { { chr(0xC0), upper(0xFF), chr('x'), END } }, {},
          { T_LEAD_C3, T_E_ACUTE } },
        { "partial-outside-range", { { chr('a'), upper('z'), END } }, {}, { T_A, T_B, T_C, T_M, T_X, T_D, T_Y, T_Z } },
        { "partial-completed", { { chr(0xE9), chr('x'), END } }, { T_LEAD_C3 }, { T_CONT_A9 } },
        { "after-completed-char", { { chr(0xE9), chr('x'), END } }, { T_LEAD_C3, T_CONT_A9 }, { T_X } },
        { "nested-rules", { { chr('x'), ref(1), END }, { chr('y'), ALT, chr('z'), ref(1), END } }, { T_X },
          { T_Y, T_Z } },
        { "nested-rules-deeper", { { chr('x'), ref(1), END }, { chr('y'), ALT, chr('z'), ref(1), END } },
          { T_X, T_Z, T_Z }, { T_Y, T_Z } },
        { "optional-rule", { { chr('x'), ref(1), END }, { chr('y'), ALT, END } }, { T_X }, { T_EOS, T_Y } },
        { "multi-char-token", { { chr('x'), chr('y'), END } }, {}, { T_X, T_XY } },
    };
    for (const mask_case & tc : cases) {
        SCOPED_TRACE(tc.name);
        llama_v3_grammar * g = make(tc.rules);
        ASSERT_NE(g, nullptr) << g_log;
        for (const int32_t t : tc.accepted_before) {
            g_log.clear();
            llama_v3_grammar_accept_token(&f.ctx, g, t);
            // A refused token is reported only through the log here, so an empty log shows the
            // grammar really moved before the mask is compared.
            EXPECT_EQ(g_log, "") << "accepting " << t;
        }
        EXPECT_EQ(allowed(f, g, all_ids()), tc.want);
        llama_v3_grammar_free(g);
    }
}

// Texts that never pass: empty, a lone C0 or C1 lead (which could only spell
// a 7-bit character), a continuation byte where a character begins, and ids
// outside the vocabulary, even under a set that takes everything.
TEST_F(LlamaV3Grammar, MalformedEmptyAndUnknownTextsAreMasked) {
    // 0x7FFFFFFF is above anything four UTF-8 bytes can spell, so excluding it excludes no real
    // character.
    llama_v3_grammar * g = make({ { not_chr(0x7FFFFFFF), END } });
    ASSERT_NE(g, nullptr);
    // T_A is the control: it must pass, which shows the others are masked for their own sake and
    // not because the grammar takes nothing.
    const std::vector<int32_t> ids = { T_EMPTY, T_LEAD_C0, T_CONT_X, -1, (int32_t) kTexts.size(), 1000, T_A };
    EXPECT_EQ(allowed(f, g, ids), std::vector<int32_t>{ T_A });
    llama_v3_grammar_free(g);
}

TEST_F(LlamaV3Grammar, AcceptingATokenItCannotTakeChangesNothing) {
    llama_v3_grammar * g = make({ { chr('x'), chr('y'), END } });
    ASSERT_NE(g, nullptr);
    const std::vector<int32_t> before = allowed(f, g, all_ids());
    // The casts give the braced list a single element type, which the loop needs to deduce it.
    for (const int32_t t : { (int32_t) T_A, (int32_t) T_EOS, (int32_t) T_EMPTY, (int32_t) T_CONT_X, -5, 99 }) {
        SCOPED_TRACE(t);
        g_log.clear();
        llama_v3_grammar_accept_token(&f.ctx, g, t);
        EXPECT_NE(g_log.find("llama_v3_grammar_accept_token: "), std::string::npos);
        EXPECT_EQ(allowed(f, g, all_ids()), before);
    }
    // The refused tokens must not have used up the x: it is still accepted, and only y can follow.
    llama_v3_grammar_accept_token(&f.ctx, g, T_X);
    EXPECT_EQ(allowed(f, g, all_ids()), std::vector<int32_t>{ T_Y });
    llama_v3_grammar_free(g);
}

TEST_F(LlamaV3Grammar, RefusesMalformedRulesWithoutACrash) {
    struct refusal {
        const char *                name;
        std::vector<std::vector<E>> rules;
        size_t                      start;
        const char *                reason;
    };
    // Recursion counts as soon as a rule can reach itself with no character taken. In
    // "left-recursion-past-empty-rule", rule 1 may match nothing, so rule 0 arrives at ref(0)
    // still at the same position. With one rule, 0 is the only valid start, so 1 is refused.
    const std::vector<refusal> cases = {
        { "left-recursion", { { ref(0), chr('a'), ALT, chr('b'), END } }, 0, "without consuming" },
        { "left-recursion-through-rules", { { ref(1), END }, { ref(2), chr('a'), END }, { ref(0), END } }, 0,
          "without consuming" },
        { "left-recursion-past-empty-rule", { { ref(1), ref(0), chr('a'), END }, { chr('b'), ALT, END } }, 0,
          "without consuming" },
        { "reference-out-of-range", { { chr('a'), ref(7), END } }, 0, "rule 7" },
        { "unknown-kind", { { chr('a'), { (llama_v3_gretype) 9, 0 }, END } }, 0, "unknown kind" },
        { "range-without-set", { { upper('z'), END } }, 0, "range" },
        { "start-out-of-range", { { chr('a'), END } }, 1, "start rule" },
    };
    for (const refusal & tc : cases) {
        SCOPED_TRACE(tc.name);
        g_log.clear();
        EXPECT_EQ(make(tc.rules, tc.start), nullptr);
        EXPECT_NE(g_log.find("llama_v3_grammar_init: "), std::string::npos) << g_log;
        EXPECT_NE(g_log.find(tc.reason), std::string::npos) << g_log;
    }
    // A null rule array with a non-zero count must be refused, and freeing a null grammar must be
    // harmless.
    EXPECT_EQ(llama_v3_grammar_init(nullptr, 1, 0), nullptr);
    llama_v3_grammar_free(nullptr);
}

TEST(LlamaV3DecodeUtf8, CasesOfTheDecoder) {
    // start and end hold the bits gathered so far and the continuation bytes still due, with -1
    // marking invalid input. want always ends in a 0 terminator, even when no character was
    // completed.
    struct decode_case {
        const char *          text;
        llama_v3_partial_utf8 start;
        std::vector<uint32_t> want;
        llama_v3_partial_utf8 end;
    };
    // Decoding resumes from start: { 3, 1 } followed by 0xA9 gives 3 * 64 + 0x29 = 0xE9. For
    // "\xE2\x82" the lead leaves 2 and the next byte adds 2, so 2 * 64 + 2 = 0x82 with one byte
    // due. Empty text hands the start state back unchanged.
    const std::vector<decode_case> cases = {
        { "\xC3\xA9", { 0, 0 }, { 0xE9, 0 }, { 0xE9, 0 } },
        { "", { 5, 2 }, { 0 }, { 5, 2 } },
        { "", { 0, 0 }, { 0 }, { 0, 0 } },
        { "\xC3", { 0, 0 }, { 0 }, { 3, 1 } },
        { "\xA9x", { 3, 1 }, { 0xE9, 'x', 0 }, { 'x', 0 } },
        { "\x80x", { 0, 0 }, { 0 }, { 0, -1 } },
        { "ab", { 3, 1 }, { 0 }, { 0, -1 } },       // the open character wants a continuation byte
        { "a", { 0, -1 }, { 'a', 0 }, { 'a', 0 } }, // an invalid start state decodes afresh
        { "\xF0\x9F\x98\x80", { 0, 0 }, { 0x1F600, 0 }, { 0x1F600, 0 } },
        { "\xE2\x82", { 0, 0 }, { 0 }, { 0x82 | (2u << 6), 1 } },
    };
    for (const decode_case & tc : cases) {
        SCOPED_TRACE(tc.text);
        const auto got = decode_utf8(tc.text, tc.start);
        EXPECT_EQ(got.first, tc.want);
        EXPECT_EQ(got.second.value, tc.end.value);
        EXPECT_EQ(got.second.n_remain, tc.end.n_remain);
    }
}

} // namespace
