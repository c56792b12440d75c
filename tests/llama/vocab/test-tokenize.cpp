// The tokenize entry and the four tokenizers on small hand-made
// vocabularies: pre-splits, merge order, framing tokens, special tokens,
// byte fallback, the C buffer protocol, and input that must not escape as
// an exception.

#include "llama-tokenizer.h"
#include "test-vocab-util.h"
#include "unicode.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace LLAMA_NS;
using llama_test::Model;

namespace {

const std::string SP = "\xe2\x96\x81"; // U+2581

// The 256 byte symbols of the byte alphabet, byte b at id b.
std::vector<vocab_entry> byte_level_entries() {
    std::vector<vocab_entry> entries;
    // The counter is an int because a uint8_t would wrap after 255 and the loop would not end. The
    // texts are the symbols of the byte alphabet, so byte 0x20 is stored as the two bytes C4 A0.
    for (int b = 0; b < 256; ++b) {
        entries.push_back({unicode_byte_to_utf8((uint8_t) b)});
    }
    return entries;
}

// SPM byte entries <0x00>..<0xFF> at ids 3..258 after <unk>, <s>, </s>.
std::vector<vocab_entry> spm_entries(const std::vector<vocab_entry> & more) {
    // The position in the list is the id, so the order here fixes the ids the tests use: byte b at
    // 3 + b, and the entries of more from 259 on.
    std::vector<vocab_entry> entries = {{"<unk>", 0, LLAMA_TOKEN_TYPE_UNKNOWN},
                                        {"<s>", 0, LLAMA_TOKEN_TYPE_CONTROL},
                                        {"</s>", 0, LLAMA_TOKEN_TYPE_CONTROL}};
    for (int b = 0; b < 256; ++b) {
        char buf[8];
        snprintf(buf, sizeof(buf), "<0x%02X>", b);
        entries.push_back({buf, 0, LLAMA_TOKEN_TYPE_BYTE});
    }
    entries.insert(entries.end(), more.begin(), more.end());
    return entries;
}

using words = std::vector<std::string>;

} // namespace

TEST(Tokenize, BytePairPreSplit) {
    // In each row the words joined together give the text back. The last space of a run goes with
    // the word after it, so "a  b" gives "a", " ", " b". The row "ab!" pins that this text stays
    // whole, where "ab!c" and "ab! c" are cut in front of the "!".
    const std::pair<std::string, words> rows[] = {
        {"Hello world", {"Hello", " world"}},
        {"don't", {"don", "'t"}},
        {"we're", {"we", "'re"}},
        {"it's", {"it", "'s"}},
        {"I'M", {"I", "'M"}},
        {"12abc", {"12", "abc"}},
        {"abc12", {"abc", "12"}},
        {"ab!", {"ab!"}},
        {"ab! c", {"ab", "!", " c"}},
        {"ab!c", {"ab", "!c"}},
        {"a  b", {"a", " ", " b"}},
        {"a  !", {"a", " ", " !"}},
        {"", {}},
        {"x", {"x"}},
        {"a\n\nb", {"a", "\n", "\nb"}},
    };
    for (const auto & r : rows) {
        EXPECT_EQ(bpe_gpt2_preprocess(r.first), r.second) << r.first;
    }
}

TEST(Tokenize, OlderBytePairPreSplit) {
    // Unlike in the split above, "'M" is cut in two here, while the lower-case "'s" and "'ll" stay
    // whole. A run of spaces at the end of the text, as in "x  ", stays one word, since nothing
    // follows that could take its last space.
    const std::pair<std::string, words> rows[] = {
        {"Hello world", {"Hello", " world"}},
        {"it's fine", {"it", "'s", " fine"}},
        {"I'M", {"I", "'", "M"}},
        {"a  b", {"a", " ", " b"}},
        {"x  ", {"x", "  "}},
        {"\xc3\xa9", {"\xc3\xa9"}},
        {"you'll 42x", {"you", "'ll", " 42", "x"}},
        {"a\t b", {"a", "\t", " b"}},
        {" !?", {" !?"}},
        {"", {}},
    };
    for (const auto & r : rows) {
        EXPECT_EQ(bpe_gpt2_preprocess_old(r.first), r.second) << r.first;
    }
    // runs far longer than a recursive matcher survives
    for (const char c : {' ', 'a', '7', '!'}) {
        // The four characters stand for the classes space, letter, digit and other, so each kind
        // of run is tried. One word of full length must come back.
        const words w = bpe_gpt2_preprocess_old(std::string(200000, c));
        ASSERT_EQ(w.size(), 1u);
        EXPECT_EQ(w[0].size(), 200000u);
    }
}

TEST(Tokenize, WordPiecePreprocess) {
    // This split does not give the text back: white space is dropped, letters are lowered and lose
    // their accents, whether é comes as one code point or as e with U+0301, and the soft hyphen
    // vanishes. Chinese characters and punctuation become words of their own, "$" included.
    const std::pair<std::string, words> rows[] = {
        {"Hello, World!", {"hello", ",", "world", "!"}},
        {"Caf\xc3\xa9", {"cafe"}},
        {"e\xcc\x81t\xc3\xa9", {"ete"}},
        {"\xe4\xb8\xad\xe6\x96\x87", {"\xe4\xb8\xad", "\xe6\x96\x87"}},
        {"a\tb\nc", {"a", "b", "c"}},
        {"soft\xc2\xadhyphen", {"softhyphen"}},
        {"", {}},
        {"   ", {}},
        {"$5", {"$", "5"}},
    };
    for (const auto & r : rows) {
        EXPECT_EQ(wpm_preprocess(r.first), r.second) << r.first;
    }
}

TEST(Tokenize, BytePairMergesByRank) {
    // the newline the loader looks up while it loads a byte-level vocabulary
    {
        Model model = make_model(LLAMA_VOCAB_TYPE_BPE, byte_level_entries());
        EXPECT_EQ(llama_tokenize_impl(model->vocab, "\xc4\x8a", false, false), (std::vector<llama_token>{0xC4, 0x8A}));
        EXPECT_EQ(llama_tokenize_impl(model->vocab, "\n", false, false), (std::vector<llama_token>{10}));
    }
    std::vector<vocab_entry> entries = byte_level_entries();
    const std::string G = "\xc4\xa0";
    // The new entries get the ids 256 to 261 in this order. They are the results of the merge
    // rules below; without its entry a merged symbol would have no id of its own.
    for (const char * t : {"\xc4\xa0w", "or", "\xc4\xa0wor", "ld", "\xc4\xa0world", "aa"}) {
        entries.push_back({t});
    }
    // Rules rank by position. For " world", with G for the space symbol, G w joins at rank 0, o r
    // at 1, Gw or at 2, l d at 3 and Gwor ld at 4, which leaves id 260 alone.
    Model model = make_model(LLAMA_VOCAB_TYPE_BPE, entries,
                                 {{G, "w"}, {"o", "r"}, {G + "w", "or"}, {"l", "d"}, {G + "wor", "ld"}, {"a", "a"}});
    const llama_token G_w = 256, G_world = 260, aa = 261;
    EXPECT_EQ(tokenize(model.get(), " world", false, false), (std::vector<llama_token>{G_world}));
    // equal ranks: the left pair first
    EXPECT_EQ(tokenize(model.get(), "aaa", false, false), (std::vector<llama_token>{aa, 'a'}));
    EXPECT_EQ(tokenize(model.get(), " wx", false, false), (std::vector<llama_token>{G_w, 'x'}));
    // A plain space in the question finds the rule written with the space symbol. The order inside
    // the pair counts, and -1 means no rule.
    EXPECT_EQ(model->vocab.find_bpe_rank(" ", "w"), 0);
    EXPECT_EQ(model->vocab.find_bpe_rank("w", " "), -1);
}

TEST(Tokenize, SentencePieceMerges) {
    const llama_token first = 259;
    Model model = make_model(LLAMA_VOCAB_TYPE_SPM, spm_entries({{SP + "a", -1}, {SP, -2}, {"a", -3}, {"aa", -4}}));
    const llama_vocab & vocab = model->vocab;
    const llama_token sp_a = first, sp = first + 1, a = first + 2, aa = first + 3;
    std::vector<llama_token> out;
    llm_tokenize_spm(vocab, SP + "a", out);
    EXPECT_EQ(out, (std::vector<llama_token>{sp_a}));
    out.clear();
    // The pairs at positions 0 and 1 both make "aa" with the same score; the left one wins and the
    // third letter remains alone.
    llm_tokenize_spm(vocab, "aaa", out);
    EXPECT_EQ(out, (std::vector<llama_token>{aa, a}));
    out.clear();
    // a character without an entry goes out as its bytes
    llm_tokenize_spm(vocab, "\xc3\xa9", out);
    // Byte b has id 3 + b, so C3 A9 gives 198 and 172.
    EXPECT_EQ(out, (std::vector<llama_token>{3 + 0xC3, 3 + 0xA9}));
    // the higher score merges first even further right
    Model scored = make_model(LLAMA_VOCAB_TYPE_SPM, spm_entries({{"a"}, {"b"}, {"c"}, {"ab", -5}, {"bc", -1}}));
    out.clear();
    // The pair bc scores -1 and ab scores -5, so bc is joined and a is left over: ids 259 and 263.
    llm_tokenize_spm(scored->vocab, "abc", out);
    EXPECT_EQ(out, (std::vector<llama_token>{first, first + 4}));

    // the prefix space and the framing
    EXPECT_EQ(tokenize(model.get(), "a", true, false), (std::vector<llama_token>{1, sp_a}));
    EXPECT_EQ(tokenize(model.get(), "", true, false), (std::vector<llama_token>{1}));
    // From here on the model is changed in place and the later checks build on it. EOS needs this
    // flag, while BOS was added with its own flag left at the default.
    model->vocab.special_add_eos = 1;
    EXPECT_EQ(tokenize(model.get(), "", true, false), (std::vector<llama_token>{1, 2}));
    model->vocab.add_space_prefix = false;
    // Without the prefix the first a stays bare. The inner space is still turned into U+2581 and
    // joins the a after it.
    EXPECT_EQ(tokenize(model.get(), "a a", false, false), (std::vector<llama_token>{a, sp_a}));
    (void) sp;
}

TEST(Tokenize, FramingTokensPerType) {
    Model bpe = make_model(LLAMA_VOCAB_TYPE_BPE, byte_level_entries());
    bpe->vocab.special_bos_id = 7;
    // Flag -1 leaves the choice to the type: a byte-level vocabulary then adds no BOS, unlike the
    // SPM one above.
    for (const auto & r : std::vector<std::pair<int, std::vector<llama_token>>>{{1, {7}}, {0, {}}, {-1, {}}}) {
        bpe->vocab.special_add_bos = r.first;
        EXPECT_EQ(tokenize(bpe.get(), "", true, false), r.second);
    }
    // a byte-level vocabulary that asks for EOS still tokenizes, without it
    bpe->vocab.special_add_bos = 1;
    bpe->vocab.special_add_eos = 1;
    EXPECT_EQ(tokenize(bpe.get(), "a", true, false), (std::vector<llama_token>{7, 'a'}));

    Model wpm = make_model(LLAMA_VOCAB_TYPE_WPM, {{"[CLS]"}, {"[SEP]"}, {"[UNK]"}});
    wpm->vocab.special_cls_id = 0;
    wpm->vocab.special_sep_id = 1;
    wpm->vocab.special_unk_id = 2;
    EXPECT_EQ(tokenize(wpm.get(), "", true, false), (std::vector<llama_token>{0, 1}));
    EXPECT_EQ(tokenize(wpm.get(), "zz", true, false), (std::vector<llama_token>{0, 2, 1}));

    // ids the vocabulary does not have are left out
    Model spm = make_model(LLAMA_VOCAB_TYPE_SPM, spm_entries({}));
    // -1 lies below and 100000 beyond the 259 entries, so neither may reach the result even though
    // EOS is asked for.
    spm->vocab.special_bos_id  = -1;
    spm->vocab.special_eos_id  = 100000;
    spm->vocab.special_add_eos = 1;
    EXPECT_EQ(tokenize(spm.get(), "", true, false), (std::vector<llama_token>{}));
    wpm->vocab.special_cls_id = -1;
    EXPECT_EQ(tokenize(wpm.get(), "", true, false), (std::vector<llama_token>{1}));
}

TEST(Tokenize, SpecialTokens) {
    std::vector<vocab_entry> entries = spm_entries({{SP + "a"}, {"a"}, {"b"}, {SP + "b"}, {"<S>", 0, LLAMA_TOKEN_TYPE_CONTROL},
                                                    {"<S>x", 0, LLAMA_TOKEN_TYPE_CONTROL}});
    Model model = make_model(LLAMA_VOCAB_TYPE_SPM, entries);
    const llama_token sp_a = 259, a = 260, b = 261, sp_b = 262, S = 263, Sx = 264;
    model->vocab.special_tokens_cache = {{"<S>", S}};
    // The text is cut into raw a, special, raw b, special. The first fragment gets the prefix
    // space; the b after a special token does not.
    EXPECT_EQ(tokenize(model.get(), "a<S>b<S>", false, true), (std::vector<llama_token>{sp_a, S, b, S}));
    EXPECT_EQ(tokenize(model.get(), "<S>", false, true), (std::vector<llama_token>{S}));
    // after a special token at the start the raw text gets no prefix space
    EXPECT_EQ(tokenize(model.get(), "<S>a", true, true), (std::vector<llama_token>{1, S, a}));
    // without parse_special the text is ordinary text
    const std::vector<llama_token> plain = tokenize(model.get(), "<S>", false, false);
    EXPECT_FALSE(plain.empty());
    EXPECT_EQ(std::count(plain.begin(), plain.end(), S), 0);
    // overlapping special texts: the longer one wins
    model->vocab.special_tokens_cache = {{"<S>", S}, {"<S>x", Sx}};
    EXPECT_EQ(tokenize(model.get(), "<S>x<S>", false, true), (std::vector<llama_token>{Sx, S}));
    EXPECT_EQ(tokenize(model.get(), "b<S>", false, true), (std::vector<llama_token>{sp_b, S}));
}

TEST(Tokenize, WordPieceMatching) {
    Model model = make_model(LLAMA_VOCAB_TYPE_WPM, {{"[UNK]"}, {SP + "hello"}, {SP + "he"}, {"llo"}, {SP + ","},
                                                        {SP + "ab"}, {"c"}});
    model->vocab.special_unk_id = 0;
    // "hello" is taken whole as id 1 and not as 2 and 3, since the longest match wins. The comma
    // is a word with its own entry, 4. "hex" matches SP + "he", id 2, and the x is dropped.
    EXPECT_EQ(tokenize(model.get(), "Hello, hex", false, false), (std::vector<llama_token>{1, 4, 2}));
    // nothing of the word matches: one unknown token
    EXPECT_EQ(tokenize(model.get(), "zzz", false, false), (std::vector<llama_token>{0}));
    // an unmatched byte inside a matched word leaves no trace
    EXPECT_EQ(tokenize(model.get(), "abxc", false, false), (std::vector<llama_token>{5, 6}));
    // a word of 200,000 letters ends quickly with the bounded search
    EXPECT_EQ(tokenize(model.get(), std::string(200000, 'c'), false, false).size(), 200000u);
}

TEST(Tokenize, BufferProtocol) {
    Model model = make_model(LLAMA_VOCAB_TYPE_BPE, byte_level_entries());
    llama_token buf[4] = {-7, -7, -7, -7};
    // Three ids do not fit into two places, so the negative result tells the room needed, and the
    // first place keeps its -7.
    EXPECT_EQ(llama_tokenize(model.get(), "abc", 3, buf, 2, false, false), -3);
    EXPECT_EQ(buf[0], -7);
    EXPECT_EQ(llama_tokenize(model.get(), "abc", 3, buf, 3, false, false), 3);
    EXPECT_EQ(buf[2], 'c');
    EXPECT_EQ(buf[3], -7);
    EXPECT_EQ(llama_tokenize(model.get(), nullptr, 0, buf, 0, false, false), 0);
}

TEST(Tokenize, BadInputGivesAnErrorResultNotAnException) {
    std::vector<vocab_entry> ascii_only;
    for (int b = 0; b < 128; ++b) {
        ascii_only.push_back({unicode_byte_to_utf8((uint8_t) b)});
    }
    Model bpe  = make_model(LLAMA_VOCAB_TYPE_BPE, byte_level_entries());
    Model bpe7 = make_model(LLAMA_VOCAB_TYPE_BPE, ascii_only);
    Model wpm  = make_model(LLAMA_VOCAB_TYPE_WPM, {{"[UNK]"}});
    Model none = make_model(LLAMA_VOCAB_TYPE_NONE, {});
    llama_token buf[64];
    // In order: a lone continuation byte, a cut-off sequence, a byte that cannot start one, a
    // value above U+10FFFF, a surrogate and an overlong NUL.
    const std::string bad[] = {"\x80", "a\xc3", "\xf8", "\xf7\xbf\xbf\xbf", "\xed\xa0\x80", "\xc0\x80"};
    for (const std::string & text : bad) {
        for (const llama_model * m : {bpe.get(), wpm.get()}) {
            const int32_t n = llama_tokenize(m, text.data(), (int32_t) text.size(), buf, 64, false, false);
            EXPECT_GE(n, 0);
        }
    }
    // a byte outside the vocabulary
    EXPECT_EQ(llama_tokenize(bpe7.get(), "\xc3\xa9", 2, buf, 64, false, false), 0);
    // Errors are answered with 0 here and below; a negative result has another meaning, the room
    // needed.
    EXPECT_EQ(llama_tokenize(none.get(), "a", 1, buf, 64, false, false), 0);
    EXPECT_EQ(llama_tokenize(bpe.get(), nullptr, 5, buf, 64, false, false), 0);
    EXPECT_EQ(llama_tokenize(bpe.get(), "a", -1, buf, 64, false, false), 0);
    EXPECT_EQ(llama_tokenize(nullptr, "a", 1, buf, 64, false, false), 0);
    // NUL bytes are text like any other
    EXPECT_EQ(llama_tokenize(bpe.get(), "a\0b", 3, buf, 64, false, false), 3);
    EXPECT_EQ(buf[1], 0);

    // SPM without byte tokens: the unknown token stands in for the
    // character, or the character goes
    Model spm = make_model(LLAMA_VOCAB_TYPE_SPM, {{"<unk>", 0, LLAMA_TOKEN_TYPE_UNKNOWN}, {SP + "a"}});
    // The first é and the emoji stand next to each other and share one unknown id; the second é,
    // after another a, gets its own.
    EXPECT_EQ(tokenize(spm.get(), "a\xc3\xa9\xf0\x9f\x98\x80 a\xc3\xa9", false, false),
              (std::vector<llama_token>{1, 0, 1, 0}));
    spm->vocab.special_unk_id = -1;
    EXPECT_EQ(tokenize(spm.get(), "a\xc3\xa9", false, false), (std::vector<llama_token>{1}));
    // The lookup itself throws for this byte, while the tokenize call above, on the same
    // vocabulary, still gives a result.
    EXPECT_THROW(llama_token_for_byte(spm->vocab, 0xC3), std::out_of_range);
}

TEST(Tokenize, TokenForByte) {
    Model spm = make_model(LLAMA_VOCAB_TYPE_SPM, spm_entries({{"\n"}}));
    // The byte entry "<0x0A>" at 13 goes before the plain "\n" at 259.
    EXPECT_EQ(llama_token_for_byte(spm->vocab, 0x0A), 3 + 0x0A);
    Model plain = make_model(LLAMA_VOCAB_TYPE_SPM, {{"x"}, {"\n"}});
    // Without a byte entry, the byte itself is looked up as a text.
    EXPECT_EQ(llama_token_for_byte(plain->vocab, 0x0A), 1);
    Model bpe = make_model(LLAMA_VOCAB_TYPE_BPE, byte_level_entries());
    EXPECT_EQ(llama_token_for_byte(bpe->vocab, 0x20), 0x20);
}

TEST(Detokenize, PiecesPerType) {
    Model spm = make_model(LLAMA_VOCAB_TYPE_SPM, spm_entries({{SP + "Hello"}, {"<x>", 0, LLAMA_TOKEN_TYPE_USER_DEFINED},
                                                                  {"<0x4", 0, LLAMA_TOKEN_TYPE_BYTE},
                                                                  {"0123456789", 0, LLAMA_TOKEN_TYPE_NORMAL}}));
    EXPECT_EQ(piece(spm.get(), 259), " Hello");
    EXPECT_EQ(piece(spm.get(), 260), "<x>");
    EXPECT_EQ(piece(spm.get(), 3 + 0x0A), "\n");
    EXPECT_EQ(piece(spm.get(), 0), "\xe2\x96\x85");
    EXPECT_EQ(piece(spm.get(), 1), "");
    EXPECT_EQ(piece(spm.get(), 261), ""); // malformed byte entry
    EXPECT_EQ(piece(spm.get(), 262), "0123456789");
    char buf[16];
    // These pieces need 1, 3 and 10 bytes. When the room is too small, the size comes back
    // negated, so a caller can try again with that much room.
    EXPECT_EQ(llama_token_to_piece(spm.get(), 3 + 0x41, buf, 0), -1);
    EXPECT_EQ(llama_token_to_piece(spm.get(), 0, buf, 2), -3);
    EXPECT_EQ(llama_token_to_piece(spm.get(), 262, buf, 8), -10);
    // An id outside the list gives 0, as a token with an empty piece would, so the result alone
    // does not tell the two apart.
    EXPECT_EQ(llama_token_to_piece(spm.get(), -1, buf, 8), 0);
    EXPECT_EQ(llama_token_to_piece(spm.get(), (llama_token) spm->hparams.n_vocab, buf, 8), 0);

    std::vector<vocab_entry> entries = byte_level_entries();
    entries.push_back({"\xc4\xa0world"});
    entries.push_back({"<|u|>", 0, LLAMA_TOKEN_TYPE_USER_DEFINED});
    entries.push_back({"\xe4\xb8\xad"}); // outside the byte alphabet
    entries.push_back({"<|end|>", 0, LLAMA_TOKEN_TYPE_CONTROL});
    Model bpe = make_model(LLAMA_VOCAB_TYPE_BPE, entries);
    EXPECT_EQ(piece(bpe.get(), 256), " world");
    // The piece is a single byte, half a character, so pieces have to be joined before they are
    // read as UTF-8.
    EXPECT_EQ(piece(bpe.get(), 0xC4), "\xc4"); // the symbol of byte C4 is C4 itself
    EXPECT_EQ(piece(bpe.get(), 257), "<|u|>");
    EXPECT_EQ(piece(bpe.get(), 258), "");
    EXPECT_EQ(piece(bpe.get(), 259), "");

    Model wpm = make_model(LLAMA_VOCAB_TYPE_WPM, {{SP + "hello"}, {"<0x41>", 0, LLAMA_TOKEN_TYPE_BYTE}});
    EXPECT_EQ(piece(wpm.get(), 0), " hello");
    EXPECT_EQ(piece(wpm.get(), 1), "");
}

TEST(Detokenize, OlderForm) {
    std::vector<vocab_entry> entries = byte_level_entries();
    entries.push_back({"\xc4\xa0world"});
    entries.push_back({"<|u|>", 0, LLAMA_TOKEN_TYPE_USER_DEFINED});
    Model bpe = make_model(LLAMA_VOCAB_TYPE_BPE, entries);
    char buf[16];
    // The text comes as stored: 2 bytes for the space symbol and 5 for "world", where the newer
    // form gives " world".
    EXPECT_EQ(llama_token_to_piece_old(bpe.get(), 256, buf, 16), 7);
    EXPECT_EQ(std::string(buf, 7), "\xc4\xa0world");
    EXPECT_EQ(llama_token_to_piece_old(bpe.get(), 257, buf, 16), 0);
}

TEST(Detokenize, ReplaceAll) {
    std::string s = "aaa";
    // The search goes on behind the replaced part, so "aaa" becomes b and the left-over a.
    llama_string_replace_all(s, "aa", "b");
    EXPECT_EQ(s, "ba");
    s = SP + "a" + SP + SP;
    llama_unescape_whitespace(s);
    EXPECT_EQ(s, " a  ");
}

TEST(Vocab, GettersCheckTheirIds) {
    Model model = make_model(LLAMA_VOCAB_TYPE_SPM, {{"<unk>", 0.5f, LLAMA_TOKEN_TYPE_UNKNOWN}, {"a", -1.5f}});
    EXPECT_STREQ(llama_token_get_text(model.get(), 1), "a");
    EXPECT_EQ(llama_token_get_score(model.get(), 0), 0.5f);
    EXPECT_EQ(llama_token_get_type(model.get(), 0), LLAMA_TOKEN_TYPE_UNKNOWN);
    for (const llama_token bad : {-1, 2, 1 << 30}) {
        EXPECT_EQ(llama_token_get_text(model.get(), bad), nullptr);
        EXPECT_EQ(llama_token_get_score(model.get(), bad), 0.0f);
        EXPECT_EQ(llama_token_get_type(model.get(), bad), LLAMA_TOKEN_TYPE_UNDEFINED);
    }
    // a size in the hyperparameters beyond the entries is not trusted
    model->hparams.n_vocab = 100;
    // 50 lies under the claimed 100 but behind the two real entries, so the size of the list
    // itself has to be checked as well.
    EXPECT_EQ(llama_token_get_text(model.get(), 50), nullptr);
    EXPECT_EQ(llama_token_bos(model.get()), 1);
    EXPECT_EQ(llama_token_eos(model.get()), 2);
    EXPECT_EQ(llama_token_cls(model.get()), -1);
    EXPECT_EQ(llama_token_sep(model.get()), -1);
    // The getters for special ids hand back what is stored: 13 is returned though the list has two
    // entries. A caller must check such an id before using it as an index.
    EXPECT_EQ(llama_token_nl(model.get()), 13);
    EXPECT_EQ(llama_add_bos_token(model.get()), -1);
    EXPECT_EQ(llama_add_eos_token(model.get()), -1);
    EXPECT_EQ(llama_token_prefix(model.get()), -1);
    EXPECT_EQ(llama_token_middle(model.get()), -1);
    EXPECT_EQ(llama_token_suffix(model.get()), -1);
    EXPECT_EQ(llama_token_eot(model.get()), -1);
    model->vocab.type = LLAMA_VOCAB_TYPE_NONE;
    EXPECT_EQ(llama_token_get_text(model.get(), 1), nullptr);
}

// Runs far longer than a recursive matcher survives, through every kind of
// vocabulary (the older BPE over raw-byte entries too); each comes back as
// ids (word-piece has no words in a run of spaces).
TEST(Tokenize, LongRunsWithoutSpaces) {
    std::vector<vocab_entry> raw_bytes;
    for (int b = 0; b < 256; ++b) {
        // Built from a count and a byte, so that byte 0 becomes a text of one byte; taken as a C
        // string it would be empty.
        raw_bytes.push_back({std::string(1, (char) b)});
    }
    Model bpe    = make_model(LLAMA_VOCAB_TYPE_BPE, byte_level_entries());
    Model spm    = make_model(LLAMA_VOCAB_TYPE_SPM, spm_entries({{SP}, {"a"}, {"7"}, {SP + SP}}));
    Model wpm    = make_model(LLAMA_VOCAB_TYPE_WPM, {{"[UNK]"}, {SP + "a"}, {"a"}, {SP + "7"}, {"7"}});
    Model older  = make_model(LLAMA_VOCAB_TYPE_BPE, raw_bytes);
    for (const char c : {' ', 'a', '7'}) {
        const std::string text(200000, c);
        EXPECT_EQ(tokenize(bpe.get(), text, false, false).size(), 200000u) << c;
        EXPECT_GT(tokenize(spm.get(), text, false, false).size(), 0u) << c;
        // For a and 7 the first id covers U+2581 with the first character, and the other 199,999
        // characters give one id each.
        EXPECT_EQ(tokenize(wpm.get(), text, false, false).size(), c == ' ' ? 0u : 200000u) << c;
        // The switch is shared state, so it goes back to false before the next round uses bpe. The
        // check in between is an EXPECT, which goes on after a failure; an ASSERT would return
        // with the switch still on.
        use_older_tokenizer = true;
        EXPECT_EQ(tokenize(older.get(), text, false, false).size(), 200000u) << c;
        use_older_tokenizer = false;
    }
}
