// Token ids against third-party tokenizers on real vocabularies, over the
// corpus of tests/llama/vocab/tokenizer/corpus.jsonl (fixtures made by
// tests/llama/vocab/tokenizer/make-fixtures.sh). Records where this system
// deliberately differs from a reference are listed, each with its reason, in
// tests/llama/vocab/tokenizer/differs/NAME.tsv; the test holds the list to
// the records that differ now. LANTERN_UPDATE_DIFFERS=1 rewrites the lists,
// keeping the reasons of records that still differ and deriving the others.

#include "llama-tokenizer.h"
#include "test-oracle.h"
#include "tokenizer-fixture.h"
#include "unicode.h"

#include "llama/llama-test-holders.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>

using namespace LLAMA_NS;
using llama_test::Model;

namespace {

const std::string fixture_dir   = LANTERN_FIXTURE_DIR;
const std::string tokenizer_dir = LANTERN_TOKENIZER_DIR;
// Who makes the fixtures, for the message when one is missing.
const char * const FIXTURE_MAKER =
    ", written by the tokenizer-fixtures test from the npm tokenizers of tests/js, spm_train and "
    "python3-sentencepiece";

bool exists(const std::string & path) {
    return std::ifstream(path).good();
}

// Escapes line breaks and tabs so that a text put into a reason stays on one line of the differs
// list, which is read line by line. Backslashes are left as they are, so the result is for reading
// and cannot be turned back.
std::string shown(const std::string & s) {
    std::string out;
    for (const char c : s) {
        switch (c) {
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            default: out += c;
        }
    }
    return out;
}

// A missing file gives an empty table, so a vocabulary without a list counts as one with no known
// differences.
std::map<size_t, std::string> read_differs(const std::string & path) {
    std::map<size_t, std::string> table;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        const size_t tab = line.find('\t');
        if (line.empty() || line[0] == '#' || tab == std::string::npos) {
            continue;
        }
        // The reason is all that follows the first tab. std::stoul throws if the line does not
        // start with a number, and a repeated number keeps its last reason.
        table[(size_t) std::stoul(line.substr(0, tab))] = line.substr(tab + 1);
    }
    return table;
}

void write_differs(const std::string & path, const std::string & name, const std::map<size_t, std::string> & table) {
    std::ofstream out(path);
    out << "# Records of tests/llama/vocab/tokenizer/corpus.jsonl (0-based; records past its end carry special-token\n"
           "# texts) that " << name << " tokenizes differently from its reference tokenizer, with the reason.\n";
    for (const auto & row : table) {
        out << row.first << '\t' << row.second << '\n';
    }
}

// The first word where two pre-splits part.
std::string first_difference(const std::vector<std::string> & ours, const std::vector<std::string> & theirs) {
    // Expects lists that differ; equal ones would give "nothing" on both sides. A list that ends
    // early gives "nothing" for its side: {"a"} against {"a", "b"} yields: nothing where the
    // reference has «b».
    size_t k = 0;
    while (k < ours.size() && k < theirs.size() && ours[k] == theirs[k]) {
        ++k;
    }
    const std::string a = k < ours.size() ? "\xc2\xab" + shown(ours[k]) + "\xc2\xbb" : "nothing";
    const std::string b = k < theirs.size() ? "\xc2\xab" + shown(theirs[k]) + "\xc2\xbb" : "nothing";
    return a + " where the reference has " + b;
}

struct oracle_case {
    const char * name;
    bool lossless;      // the pieces of the ids give the text back
    bool ignore_merges; // the reference takes a word that is an entry whole
};

std::string code_points(const std::string & s) {
    std::string out;
    try {
        const std::vector<uint32_t> cpts = unicode_cpts_from_utf8(s);
        for (size_t i = 0; i < cpts.size() && i < 8; ++i) {
            // Sixteen bytes are enough for the longest case: a space, "U+10FFFF" and the end mark
            // make ten.
            char buf[16];
            snprintf(buf, sizeof(buf), "%sU+%04X", i ? " " : "", cpts[i]);
            out += buf;
        }
        if (cpts.size() > 8) {
            out += " ...";
        }
    } catch (const std::exception &) {
        out = "not UTF-8";
    }
    return out;
}

// The text cut at the special texts of the cache, earliest first and the
// longest at one place: (piece, special id or -1).
std::vector<std::pair<std::string, llama_token>> split_at_specials(const llama_vocab & vocab, const std::string & text) {
    std::vector<std::pair<std::string, llama_token>> out;
    size_t start = 0;
    // Each round finds the next special text, emits the raw part before it, if there is one, and
    // then the special itself. start moves on by the length of that text, so the cache must not
    // hold an empty one. With "<S>" and "<S>x" in the cache, "b<S>x<S>" gives b, "<S>x", "<S>".
    while (start < text.size()) {
        size_t best = std::string::npos;
        const std::pair<const std::string, llama_token> * found = nullptr;
        for (const auto & entry : vocab.special_tokens_cache) {
            const size_t at = text.find(entry.first, start);
            // The whole cache is read because its order says nothing about positions in the text.
            // found is set whenever at equals best, since best starts at npos and at is not npos
            // here.
            if (at != std::string::npos &&
                (at < best || (at == best && entry.first.size() > found->first.size()))) {
                best  = at;
                found = &entry;
            }
        }
        const size_t end = found ? best : text.size();
        if (end > start) {
            out.emplace_back(text.substr(start, end - start), -1);
        }
        if (found == nullptr) {
            break;
        }
        out.emplace_back(found->first, found->second);
        start = best + found->first.size();
    }
    return out;
}

// The ids with the prefix space put before every raw fragment, as the
// reference does after a special token.
std::vector<llama_token> prefix_every_fragment(const llama_vocab & vocab, const std::string & text) {
    std::vector<llama_token> out;
    for (const auto & piece : split_at_specials(vocab, text)) {
        if (piece.second != -1) {
            out.push_back(piece.second);
            continue;
        }
        // Each raw piece is tokenized as a text of its own, so it counts as the start of a text
        // and gets the prefix space, which it would not get behind a special token in one call.
        const std::vector<llama_token> raw = llama_tokenize_impl(vocab, piece.first, false, false);
        out.insert(out.end(), raw.begin(), raw.end());
    }
    return out;
}

// Our pre-split words of a text, special texts as words of their own.
template <class F> std::vector<std::string> our_words(const llama_vocab & vocab, const std::string & text, F && pre_split) {
    std::vector<std::string> words;
    for (const auto & piece : split_at_specials(vocab, text)) {
        if (piece.second != -1) {
            words.push_back(piece.first);
            continue;
        }
        // The split runs between the special texts and not over them, so a special text stays
        // uncut, as it does in the reference's words.
        const std::vector<std::string> w = pre_split(piece.first);
        words.insert(words.end(), w.begin(), w.end());
    }
    return words;
}

class TokenizerOracle : public testing::TestWithParam<oracle_case> {};

TEST_P(TokenizerOracle, IdsMatchTheReferenceOrAreListed) {
    const oracle_case & c      = GetParam();
    const std::string vocab_at = fixture_dir + "/" + c.name + ".vocab";
    LANTERN_ASSERT_ORACLE(exists(vocab_at), "the fixture " << vocab_at << FIXTURE_MAKER);
    Model model(load_fixture_model(vocab_at));
    const llama_vocab & vocab                    = model->vocab;
    const std::vector<reference_record> records  = load_fixture_records(fixture_dir + "/" + c.name + ".expect");
    const std::string differs_at                 = tokenizer_dir + "/differs/" + c.name + ".tsv";
    const std::map<size_t, std::string> listed   = read_differs(differs_at);
    // Record number to reason, for the records that differ in this run; compared with listed after
    // the loop.
    std::map<size_t, std::string> now;

    size_t longest = 0;
    for (const auto & t : vocab.id_to_token) {
        // The byte length of the longest entry, handed to llm_tokenize_wpm_word further down. It
        // is the same for all records, so it is taken once before the loop.
        longest = std::max(longest, t.text.size());
    }
    size_t merge_failures = 0;
    size_t round_trips    = 0;
    for (size_t i = 0; i < records.size(); ++i) {
        const reference_record & rec = records[i];
        std::vector<llama_token> ours;
        std::string error;
        // Caught per record so that one failing text does not hide the others; ours stays empty
        // and the message goes into the reason.
        try {
            ours = llama_tokenize_impl(vocab, rec.text, false, true);
        } catch (const std::exception & e) {
            error = e.what();
        }

        // the stages after the pre-split, fed the reference's own words
        if (rec.has_words && vocab.type == LLAMA_VOCAB_TYPE_BPE) {
            // Merging is tested apart from splitting: if these ids match while the full run
            // differs, the split is where the two part.
            std::vector<llama_token> merged;
            llm_tokenizer_bpe tokenizer(vocab);
            for (const std::string & w : rec.words) {
                const auto special = vocab.special_tokens_cache.find(w);
                if (special != vocab.special_tokens_cache.end()) {
                    merged.push_back(special->second);
                    continue;
                }
                // Entries are stored in the byte alphabet, so the raw word has to be encoded
                // before the lookup: " a" becomes C4 A0 and a. tokenize_word below is given the
                // raw word.
                std::string encoded;
                for (const char ch : w) {
                    encoded += unicode_byte_to_utf8((uint8_t) ch);
                }
                const llama_token whole = llama_find_token(vocab, encoded);
                if (c.ignore_merges && whole != -1) {
                    merged.push_back(whole);
                } else {
                    tokenizer.tokenize_word(w, merged);
                }
            }
            // The order in the condition matters: the counter goes up on a mismatch alone, and the
            // first five are reported. The total is checked after the loop.
            if (merged != rec.ids && ++merge_failures <= 5) {
                ADD_FAILURE() << c.name << " record " << i << ": merges of the reference's words differ";
            }
        }

        if (ours != rec.ids) {
            // The word is a mark: a reason that starts with it may be replaced by one from the
            // list, and otherwise fails the test at the end.
            std::string reason = "UNEXPLAINED";
            if (!error.empty()) {
                reason = "UNEXPLAINED: " + error;
            } else if (rec.has_words && vocab.type == LLAMA_VOCAB_TYPE_BPE) {
                // The causes are tried in order, and each relies on the ones before. Words that do
                // not join to the text show that the text was changed, so comparing the splits
                // would explain nothing; equal splits leave the merges as the cause.
                std::string joined;
                for (const std::string & w : rec.words) {
                    joined += w;
                }
                const std::vector<std::string> words = our_words(vocab, rec.text, bpe_gpt2_preprocess);
                if (joined != rec.text) {
                    reason = "the reference normalises the text (NFC) before it splits it";
                } else if (words != rec.words) {
                    reason = "pre-split: " + first_difference(words, rec.words);
                } else if (c.ignore_merges) {
                    reason = "the reference takes a word that is a vocabulary entry whole, before any merge";
                }
            } else if (rec.has_words && vocab.type == LLAMA_VOCAB_TYPE_WPM) {
                const std::vector<std::string> words = our_words(vocab, rec.text, wpm_preprocess);
                if (words != rec.words) {
                    size_t k = 0;
                    while (k < words.size() && k < rec.words.size() && words[k] == rec.words[k]) {
                        ++k;
                    }
                    reason = "normalisation: " + first_difference(words, rec.words) + " (" +
                             (k < words.size() ? code_points(words[k]) : "") + " / " +
                             (k < rec.words.size() ? code_points(rec.words[k]) : "") + ")";
                } else {
                    // The splits agree, so the cause is sought within a word. Named is the first
                    // word that this tokenizer does not answer with a single unknown id, while the
                    // reference's ids contain one.
                    for (const std::string & w : words) {
                        if (vocab.special_tokens_cache.count(w)) {
                            continue;
                        }
                        std::vector<llama_token> piece;
                        llm_tokenize_wpm_word(vocab, w, longest, piece);
                        const bool unk_ours = piece.size() == 1 && piece[0] == vocab.special_unk_id;
                        if (!unk_ours && std::find(rec.ids.begin(), rec.ids.end(), vocab.special_unk_id) != rec.ids.end()) {
                            reason = "the reference gives one [UNK] for the whole word \xc2\xab" + shown(w) +
                                     "\xc2\xbb, of which this tokenizer keeps the pieces that match";
                            break;
                        }
                    }
                }
            }
            // Comes last and replaces what was derived before: if a prefix on every fragment gives
            // exactly the reference's ids, that is the cause.
            if (vocab.type == LLAMA_VOCAB_TYPE_SPM && vocab.add_space_prefix && !rec.has_words &&
                prefix_every_fragment(vocab, rec.text) == rec.ids) {
                reason = "the reference puts the prefix space before every raw fragment after a special token; "
                         "this tokenizer only before the first fragment of the text";
            }
            const auto kept = listed.find(i);
            // A derived reason wins over the listed one. The listed one stays when nothing could
            // be derived, which is how a reason written by hand survives a rewrite.
            now[i]          = kept != listed.end() && reason.rfind("UNEXPLAINED", 0) == 0 ? kept->second : reason;
        }

        // detokenizing gives the text back
        // (user-defined entries come back as stored, U+2581 included)
        const std::vector<llama_token> plain = llama_tokenize_impl(vocab, rec.text, false, false);
        const bool escaped_user_defined = std::any_of(plain.begin(), plain.end(), [&](llama_token id) {
            return vocab.id_to_token[(size_t) id].type == LLAMA_TOKEN_TYPE_USER_DEFINED &&
                   vocab.id_to_token[(size_t) id].text.find("\xe2\x96\x81") != std::string::npos;
        });
        // A U+2581 in the text itself would come back as a space, so such records cannot be
        // compared.
        if (c.lossless && !escaped_user_defined && rec.text.find("\xe2\x96\x81") == std::string::npos) {
            std::string text;
            for (const llama_token id : plain) {
                char buf[256];
                const int32_t n = llama_token_to_piece(model.get(), id, buf, sizeof(buf));
                // A piece longer than the buffer gives a negative number, which the cast below
                // would turn into a huge length; the assertion stops the test first.
                ASSERT_GE(n, 0);
                text.append(buf, (size_t) n);
            }
            // The prefix space is still there after detokenizing: "a" comes back as " a" from an
            // SPM vocabulary that adds it.
            const std::string expected = (vocab.type == LLAMA_VOCAB_TYPE_SPM && vocab.add_space_prefix ? " " : "") + rec.text;
            EXPECT_EQ(text, expected) << c.name << " record " << i;
            ++round_trips;
        }
    }
    EXPECT_EQ(merge_failures, 0u);

    // Any value switches this on, an empty one included. The checks below still go against the
    // list read at the start, so newly differing records fail this run and are found in the list
    // by the next.
    if (getenv("LANTERN_UPDATE_DIFFERS") != nullptr) {
        write_differs(differs_at, c.name, now);
    }
    // This loop and the next together ask for equal sets of records. The reasons are not compared
    // with the listed ones; they just must not be marked unexplained.
    for (const auto & row : now) {
        EXPECT_TRUE(listed.count(row.first)) << c.name << " record " << row.first << " differs and is not listed ("
                                             << row.second << "): " << shown(records[row.first].text);
        EXPECT_NE(row.second.rfind("UNEXPLAINED", 0), 0u) << c.name << " record " << row.first << ": "
                                                          << shown(records[row.first].text);
    }
    for (const auto & row : listed) {
        EXPECT_TRUE(now.count(row.first)) << c.name << " record " << row.first << " is listed but matches now";
    }
    printf("%s: %zu records, %zu identical, %zu listed as differing, %zu round trips\n", c.name, records.size(),
           records.size() - now.size(), now.size(), round_trips);
}

INSTANTIATE_TEST_SUITE_P(Vocabularies, TokenizerOracle,
                         testing::Values(oracle_case{"llama3", true, true}, oracle_case{"qwen3", true, false},
                                         oracle_case{"gpt2", true, false}, oracle_case{"llama2", true, false},
                                         oracle_case{"gemma3", true, false}, oracle_case{"spm-bpe", true, false},
                                         oracle_case{"spm-nobyte", false, false}, oracle_case{"bert", false, false}),
                         [](const testing::TestParamInfo<oracle_case> & info) {
                             std::string name = info.param.name;
                             // A GoogleTest name may hold letters, digits and underscores, so
                             // "spm-bpe" becomes spm_bpe.
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

// The older byte-pair tokenizer on the vocabulary of a version 1 file: GPT-2
// token texts as raw bytes, merges in the byte alphabet. On printable ASCII
// it must give the reference's ids.
TEST(OlderTokenizerOracle, PrintableAsciiMatchesGpt2) {
    const std::string vocab_at = fixture_dir + "/gpt2.vocab";
    LANTERN_ASSERT_ORACLE(exists(vocab_at), "the fixture " << vocab_at << FIXTURE_MAKER);
    Model model(load_fixture_model(vocab_at));
    llama_vocab & vocab = model->vocab;
    // The map is still keyed by the symbol texts, so it is emptied and filled again along with the
    // list.
    vocab.token_to_id.clear();
    for (size_t id = 0; id < vocab.id_to_token.size(); ++id) {
        std::string raw;
        // Turns every symbol back into its byte, so the stored text C4 A0 "world" of seven bytes
        // becomes " world" of six.
        for (const uint32_t cp : unicode_cpts_from_utf8(vocab.id_to_token[id].text)) {
            raw += (char) unicode_utf8_to_byte(unicode_cpt_to_utf8(cp));
        }
        vocab.id_to_token[id].text = raw;
        vocab.token_to_id[raw]     = (llama_token) id;
    }
    size_t compared = 0;
    use_older_tokenizer = true;
    for (const reference_record & rec : load_fixture_records(fixture_dir + "/gpt2.expect")) {
        // Printable ASCII runs from the space to "~"; a record with a line break, a tab or any
        // other byte is left out. An empty text passes and is compared.
        if (rec.text.find_first_not_of(" !\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_`"
                                       "abcdefghijklmnopqrstuvwxyz{|}~") != std::string::npos) {
            continue;
        }
        EXPECT_EQ(llama_tokenize_impl(vocab, rec.text, false, false), rec.ids) << shown(rec.text);
        ++compared;
    }
    use_older_tokenizer = false;
    // Guards against a run that skips nearly all records and so passes without showing anything.
    EXPECT_GT(compared, 300u);
    printf("older tokenizer: %zu printable ASCII records compared\n", compared);
}

} // namespace
