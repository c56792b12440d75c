// The GPT-family word splitter and tokenizer: the documented splits, the
// same words as the word pattern run by std::regex (short texts) and by
// node's RegExp (long ones), long runs on a small stack, and the special
// token and greedy match rules.

#include "gpt-vocab.h"
#include "test-oracle.h"

#include <gtest/gtest.h>

#include <pthread.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

std::vector<std::string> split(const std::string & text) {
    std::vector<std::string> words;
    gpt_split_words(text, words);
    return words;
}

// The word pattern as the splitter is defined: searched one match after the
// other by the standard ECMAScript engine in the classic locale.
std::vector<std::string> split_std_regex(const std::string & text) {
    static const std::regex re(
        R"('s|'t|'re|'ve|'m|'ll|'d| ?[[:alpha:]]+| ?[[:digit:]]+| ?[^\s[:alpha:][:digit:]]+|\s+(?!\S)|\s+)",
        std::regex::ECMAScript);
    std::vector<std::string> words;
    std::smatch m;
    std::string rest = text;
    while (std::regex_search(rest, m, re)) {
        words.push_back(m.str(0));
        rest = m.suffix();
    }
    return words;
}

std::string show(const std::vector<std::string> & words) {
    std::ostringstream out;
    for (const auto & w : words) {
        out << '[';
        for (unsigned char c : w) {
            if (c >= 0x20 && c < 0x7f) {
                out << c;
            } else {
                char buf[8];
                snprintf(buf, sizeof buf, "\\x%02x", c);
                out << buf;
            }
        }
        out << ']';
    }
    return out.str();
}

// Texts that reach every alternative and its edges: contractions in both
// cases, runs of each class with and without a leading space, every kind of
// white space, the zero byte and bytes from 0x80 up.
std::string random_text(std::mt19937 & rng, size_t max_len) {
    static const std::string pieces[] = {
        "a",        "Z",    "q",    "0",    "7",   " ", " ",  "\t",   "\n",
        "\v",       "\f",   "\r",   "'",    "s",   "t", "re", "ve",   "m",
        "ll",       "d",    "S",    "LL",   "!",   ",", "-",  "\x7f", std::string(1, '\0'),
        "\xc3\xa9", "\x80", "\xff", "\xa0", "\x01"};
    const size_t n_pieces = sizeof pieces / sizeof pieces[0];
    std::string text;
    const size_t len = rng() % (max_len + 1);
    while (text.size() < len) {
        if (rng() % 8 == 0) {
            text += static_cast<char>(rng() % 256);
        } else {
            text += pieces[rng() % n_pieces];
        }
    }
    return text;
}

std::string to_hex(const std::string & bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string from_hex(const std::string & hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    return out;
}

TEST(GptSplitWords, DocumentedSplits) {
    const struct {
        std::string text;
        std::vector<std::string> words;
    } cases[] = {
        {"", {}},
        {"Hello world", {"Hello", " world"}},
        {"it's", {"it", "'s"}},
        {"I'LL", {"I", "'", "LL"}},
        {"a, b!", {"a", ",", " b", "!"}},
        {"12ab", {"12", "ab"}},
        {"a  b", {"a", " ", " b"}},
        {"x  ", {"x", "  "}},
        {"h\xc3\xa9llo", {"h", "\xc3\xa9", "llo"}},
        // every contraction, and the longer ones before letters
        {"'s't're've'm'll'd", {"'s", "'t", "'re", "'ve", "'m", "'ll", "'d"}},
        {"we'ree", {"we", "'re", "e"}},
        {"'x", {"'", "x"}},
        {"'", {"'"}},
        // a space joins the run behind it; other white space stands alone
        {"a \t\nb", {"a", " \t", "\n", "b"}},
        {"a\tb", {"a", "\t", "b"}},
        {" 's", {" '", "s"}},
        {" 42 !?", {" 42", " !?"}},
        {"\n\n", {"\n\n"}},
        {std::string("a\0b", 3), {"a", std::string("\0", 1), "b"}},
    };
    for (const auto & c : cases) {
        EXPECT_EQ(show(split(c.text)), show(c.words)) << "text " << show({c.text});
    }
}

TEST(GptSplitWords, AppendsWithoutClearing) {
    std::vector<std::string> words = {"kept"};
    gpt_split_words("a b", words);
    EXPECT_EQ(show(words), show({"kept", "a", " b"}));
}

TEST(GptSplitWords, SameWordsAsStdRegexOnShortTexts) {
    std::mt19937 rng(54);
    for (int i = 0; i < 3000; ++i) {
        const std::string text = random_text(rng, 24);
        ASSERT_EQ(show(split(text)), show(split_std_regex(text))) << "text " << show({text});
    }
}

TEST(GptSplitWords, SameWordsAsNodeRegExp) {
    char dir_tmpl[] = "/tmp/gpt-split-XXXXXX";
    ASSERT_NE(mkdtemp(dir_tmpl), nullptr);
    const std::string dir = dir_tmpl, in = dir + "/in.txt", out = dir + "/out.txt";

    std::mt19937 rng(1054);
    std::vector<std::string> texts;
    for (int i = 0; i < 400; ++i) {
        texts.push_back(random_text(rng, i < 300 ? 64 : 4000));
    }
    {
        std::ofstream f(in);
        for (const auto & t : texts) {
            f << to_hex(t) << '\n';
        }
    }
    const lantern_test::process_result node = lantern_test::run_process({ "node", GPT_SPLIT_ORACLE, in, out });
    ASSERT_TRUE(node.ok()) << node;
    std::ifstream r(out);
    std::string line;
    size_t n = 0;
    for (; n < texts.size() && std::getline(r, line); ++n) {
        std::vector<std::string> expected;
        std::istringstream words(line);
        std::string hex;
        while (words >> hex) {
            expected.push_back(from_hex(hex));
        }
        ASSERT_EQ(show(split(texts[n])), show(expected)) << "text " << show({texts[n]});
    }
    EXPECT_EQ(n, texts.size());
    std::remove(in.c_str());
    std::remove(out.c_str());
    rmdir(dir.c_str());
}

// Runs fn on a thread with a 1 MiB stack, where a backtracking engine
// overflows after a few thousand bytes of one run.
void on_small_stack(void (*fn)(void *), void * arg) {
    struct call {
        void (*fn)(void *);
        void * arg;
    } c{fn, arg};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, 1 << 20), 0);
    pthread_t thread;
    ASSERT_EQ(pthread_create(
                  &thread, &attr,
                  [](void * p) -> void * {
                      auto * c = static_cast<call *>(p);
                      c->fn(c->arg);
                      return nullptr;
                  },
                  &c),
              0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
}

// A linear pass over a million bytes takes tens of milliseconds, a
// quadratic one hours: the bound sits between them, far enough from the
// linear figure that a loaded or sanitized run never reaches it.
constexpr double k_linear_bound_seconds = 30.0;

TEST(GptSplitWords, MillionByteRunsOnASmallStack) {
    const struct {
        std::string text;
        std::vector<size_t> sizes;
    } cases[] = {
        {std::string(1000000, 'a'), {1000000}}, {std::string(1000000, ' '), {1000000}},
        {std::string(1000000, '!'), {1000000}}, {std::string(999999, ' ') + "x", {999998, 2}},
        {std::string(1000000, '7'), {1000000}},
    };
    for (const auto & c : cases) {
        struct job {
            const std::string * text;
            std::vector<std::string> words;
            double seconds;
        } j{&c.text, {}, 0};
        on_small_stack(
            [](void * p) {
                auto * j = static_cast<job *>(p);
                const auto t0 = std::chrono::steady_clock::now();
                gpt_split_words(*j->text, j->words);
                j->seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            },
            &j);
        std::vector<size_t> sizes;
        for (const auto & w : j.words) {
            sizes.push_back(w.size());
        }
        EXPECT_EQ(sizes, c.sizes);
        EXPECT_LT(j.seconds, k_linear_bound_seconds);
    }
}

gpt_vocab make_vocab(const std::vector<std::string> & tokens) {
    gpt_vocab vocab;
    for (size_t i = 0; i < tokens.size(); ++i) {
        vocab.token_to_id[tokens[i]] = static_cast<int32_t>(i);
        vocab.id_to_token[static_cast<int32_t>(i)] = tokens[i];
    }
    return vocab;
}

TEST(GptTokenize, GreedyLongestMatchAndUnknownBytes) {
    gpt_vocab vocab = make_vocab({"he", "llo", "l", "lo", "h", "e", "o", " ", " w", "or", "ld", "!"});
    const struct {
        std::string text;
        std::vector<int32_t> ids;
        std::string messages;
    } cases[] = {
        {"", {}, ""},
        {"hello", {0, 1}, ""},
        {"hello world", {0, 1, 8, 9, 10}, ""},
        // "x" is in no entry: reported and skipped once per occurrence
        {"hexllo", {0, 1}, "gpt_tokenize: unknown token 'x'\n"},
        {"xhex", {0}, "gpt_tokenize: unknown token 'x'\ngpt_tokenize: unknown token 'x'\n"},
        {"ol!", {6, 2, 11}, ""},
    };
    for (const auto & c : cases) {
        testing::internal::CaptureStderr();
        const std::vector<int32_t> ids = gpt_tokenize(vocab, c.text);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.messages) << c.text;
        EXPECT_EQ(ids, c.ids) << c.text;
    }
}

TEST(GptTokenize, SpecialTokensComeFirst) {
    gpt_vocab vocab = make_vocab({"H", "i", "t", "h", "e", "r", "a", "b", "c", "x", ".", "<", ">", "|", "u", "s"});
    const int32_t u = 100, ab = 101, AB = 102, BA = 103, dot = 104;
    vocab.token_to_id["<|user|>"] = u;
    vocab.token_to_id["a.b"] = dot;
    vocab.token_to_id["<a>"] = ab;
    vocab.token_to_id["<a>b"] = AB;
    vocab.token_to_id["B"] = BA;
    const struct {
        std::vector<std::string> specials;
        std::string text;
        std::vector<int32_t> ids;
    } cases[] = {
        {{"<|user|>"}, "Hi<|user|>there", {0, 1, u, 2, 3, 4, 5, 4}},
        {{"<|user|>"}, "abc<|user|>", {6, 7, 8, u}},
        // inside what would be one word
        {{"<|user|>"}, "a<|user|>b<|user|><|user|>", {6, u, 7, u, u}},
        // a special holding regular-expression characters is literal text
        {{"a.b"}, "axb", {6, 9, 7}},
        {{"a.b"}, "a.b", {dot}},
        // at one position the one listed first wins ...
        {{"<a>", "<a>b"}, "x<a>b", {9, ab, 7}},
        {{"<a>b", "<a>"}, "x<a>b", {9, AB}},
        // ... but the leftmost position wins over list order
        {{"B", "<a>"}, "<a>B", {ab, BA}},
        // an empty special matches nothing and ends
        {{"", "<a>"}, "c<a>", {8, ab}},
    };
    for (const auto & c : cases) {
        vocab.special_tokens.clear();
        for (const auto & s : c.specials) {
            vocab.add_special_token(s);
        }
        EXPECT_EQ(gpt_tokenize(vocab, c.text), c.ids) << c.text;
    }
}

TEST(GptTokenize, AddSpecialTokenAppendsDuplicates) {
    gpt_vocab vocab;
    vocab.add_special_token("<a>");
    vocab.add_special_token("<a>");
    EXPECT_EQ(vocab.special_tokens, (std::vector<std::string>{"<a>", "<a>"}));
}

TEST(GptTokenize, LongWordIsLinearInItsLength) {
    // Candidates are bounded by the longest entry: a million-letter word
    // with two-byte entries takes a million short look-ups, not 5e11.
    gpt_vocab vocab = make_vocab({"a", "aa"});
    const auto t0 = std::chrono::steady_clock::now();
    const std::vector<int32_t> ids = gpt_tokenize(vocab, std::string(1000001, 'a'));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ASSERT_EQ(ids.size(), 500001u);
    EXPECT_EQ(ids.back(), 0);
    EXPECT_EQ(ids.front(), 1);
    EXPECT_LT(seconds, k_linear_bound_seconds);
}

} // namespace
