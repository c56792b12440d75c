// The CLIP byte-pair tokenizer with the published merges.

#include "clip-merges.h"
#include "clip-tokenizer.h"
#include "sd-test-util.h"
#include "test-temp-dir.h"

using namespace SD_NS;

namespace {

class SdTokenizer : public testing::Test {
protected:
    static CLIPTokenizer * tok;
    static void SetUpTestSuite() {
        tok = new CLIPTokenizer();
        tok->load_from_merges(load_merges());
    }
    static void TearDownTestSuite() {
        delete tok;
        tok = nullptr;
    }
    static std::vector<int32_t> ids(const std::string & text) {
        return tok->encode(text, [](std::string &, std::vector<int32_t> &) { return false; });
    }
};

CLIPTokenizer * SdTokenizer::tok = nullptr;

TEST_F(SdTokenizer, MergesTextAndVocabulary) {
    const std::string merges = load_merges();
    EXPECT_EQ(merges.size(), 524619u);
    EXPECT_EQ(merges.rfind("#version: 0.2\ni n\nt h\na n\nr e\n", 0), 0u);
    EXPECT_EQ(tok->token_to_id.size(), 49408u);
    EXPECT_EQ(tok->merge_ranks.size(), 48894u);
    EXPECT_EQ(tok->token_to_id[U"!"], 0);
    EXPECT_EQ(tok->token_to_id[U"!</w>"], 256);
    EXPECT_EQ(tok->token_to_id[U"in"], 512);
    EXPECT_EQ(tok->token_to_id[U"<|startoftext|>"], CLIP_BOS_TOKEN_ID);
    EXPECT_EQ(tok->token_to_id[U"<|endoftext|>"], CLIP_EOS_TOKEN_ID);
    const auto table = bytes_to_unicode();
    EXPECT_EQ(table[93].second, U"~");
    EXPECT_EQ(table[94].first, 161);
    EXPECT_EQ(table[188].first, 0);
    EXPECT_EQ(table[188].second[0], (char32_t) 0x100);
    EXPECT_EQ(table[220].first, 32);
    EXPECT_EQ(table[220].second[0], (char32_t) 0x120);
    EXPECT_EQ(unicode_to_byte()[(char32_t) 323], 173);
}

TEST_F(SdTokenizer, ExamplesGiveTheirIds) {
    const struct {
        std::string          text;
        std::vector<int32_t> want;
    } cases[] = {
        { "a photo of a cat", { 320, 1125, 539, 320, 2368 } },
        { "A  Photo, of 2 cats!!", { 320, 1125, 267, 539, 273, 3989, 748 } },
        { "don't", { 847, 713 } },
        { "2024", { 273, 271, 273, 275 } },
        { "   hello \t\n  world   ", { 3306, 1002 } },
        { "hello world", { 3306, 1002 } },
        { "caf\xc3\xa9", { 20867, 4166 } },
        { "<|endoftext|>", { 27, 91, 40786, 18169, 91, 285 } },
        { "", {} },
        { "   ", {} },
        { "a", { 320 } },
    };
    for (const auto & c : cases) {
        EXPECT_EQ(ids(c.text), c.want) << c.text;
    }
    EXPECT_EQ(tok->bpe(U"a"), U"a</w>");
    EXPECT_EQ(tok->bpe(U"cat"), U"cat</w>");
}

TEST_F(SdTokenizer, HookConsumesLeadingText) {
    int calls = 0;
    const std::vector<int32_t> got = tok->encode("cat dog cat", [&](std::string & rest, std::vector<int32_t> & out) {
        calls++;
        const size_t at = rest.find_first_not_of(' ');
        if (at != std::string::npos && rest.compare(at, 3, "dog") == 0) {
            out.push_back(49408);
            rest = rest.substr(at + 3);
            return true;
        }
        return false;
    });
    EXPECT_EQ(got, (std::vector<int32_t>{ 2368, 49408, 2368 }));
    EXPECT_EQ(calls, 3);
    int none = 0;
    tok->encode("  ", [&](std::string &, std::vector<int32_t> &) { return ++none > 0; });
    EXPECT_EQ(none, 0);
}

TEST_F(SdTokenizer, LongPromptsNeedNoDeepStack) {
    std::string text;
    for (int i = 0; i < 20000; i++) {
        text += "cat, ";
    }
    text.resize(100000);
    const std::vector<int32_t> got = ids(text);
    EXPECT_EQ(got.size(), 40000u);
    std::string word(100000, 'x');
    EXPECT_FALSE(ids(word).empty());
}

TEST(SdPretokens, ScannerFollowsTheAlternationOrder) {
    const struct {
        std::string              text;
        std::vector<std::string> want;
    } cases[] = {
        { "it's", { "it", "'s" } },
        { "'sam", { "'s", "am" } },
        { "we'll 'reed", { "we", "'ll", "'re", "ed" } },
        { "x2y", { "x", "2", "y" } },
        { "12", { "1", "2" } },
        { "!!?.", { "!!?." } },
        { "a,b", { "a", ",", "b" } },
        { "<|startoftext|>x", { "<|startoftext|>", "x" } },
        { "<|endoftext|>", { "<|endoftext|>" } },
        { "\xc3\xa9t\xc3\xa9", { "\xc3\xa9", "t", "\xc3\xa9" } },
        { "'", { "'" } },
        { "''s", { "''", "s" } },
    };
    for (const auto & c : cases) {
        std::vector<std::string> got;
        size_t from = 0, b = 0, e = 0;
        while (next_pretoken(c.text, from, &b, &e)) {
            got.push_back(c.text.substr(b, e - b));
            from = e;
        }
        EXPECT_EQ(got, c.want) << c.text;
    }
    EXPECT_EQ(collapse_whitespace("  a \t\n b  "), "a b");
    EXPECT_EQ(collapse_whitespace(" \n "), "");
}

TEST(SdMerges, ReadsThePublishedListFromAPath) {
    const std::string text = read_merges_file(SD_MERGES_GZ);
    EXPECT_EQ(text.size(), 524619u);
    EXPECT_EQ(text, std::string((const char *) merges_utf8_c_str, merges_utf8_c_str_len));
    EXPECT_EQ(read_merges_file("/nonexistent"), "");
}

// A list named at run time (gzip or plain, with whatever precedes its
// header) replaces the built-in one; a name that is not a list gives no
// merges, which fails the context with a message.
TEST(SdMerges, TheEnvironmentNamesAListAtRunTime) {
    const std::string plain = lantern_test::process_temp_dir() + "/sd-merges-plain.txt";
    std::string text = read_merges_file(SD_MERGES_GZ);
    ASSERT_EQ(text.rfind("#version: 0.2\ni n\n", 0), 0u);
    text[14] = 'x'; // a list of its own: "x n" first
    {
        FILE * f = fopen(plain.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fputs("a preamble line\n", f);
        fwrite(text.data(), 1, text.size(), f);
        fputs("past the last merge\n", f);
        fclose(f);
    }
    setenv("LANTERN_CLIP_MERGES", plain.c_str(), 1);
    EXPECT_EQ(load_merges(), text);
    setenv("LANTERN_CLIP_MERGES", "/nonexistent", 1);
    EXPECT_EQ(load_merges(), "");
    unsetenv("LANTERN_CLIP_MERGES");
    EXPECT_EQ(load_merges().rfind("#version: 0.2\ni n\n", 0), 0u);
    remove(plain.c_str());
}

} // namespace
