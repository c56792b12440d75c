// The word-piece tokenizer: the text normalised (base characters, no marks
// or controls, lower case, punctuation and CJK characters set apart) and cut
// into words; each word, marked with U+2581 at its start, covered by the
// longest entries from the left.

#include "llama-tokenizer.h"

#include "unicode.h"

#include <algorithm>
#include <atomic>

namespace LLAMA_NS {

namespace {

// Turns raw text into word-piece ids in two stages. wpm_preprocess normalises the text and cuts it
// into words; llm_tokenize_wpm then passes each word, in text order, to llm_tokenize_wpm_word,
// which matches byte ranges against the vocabulary and appends ids to the shared output. The only
// state kept between calls is the flag that limits the unknown-token warning to one per process.
bool is_c_punct(uint32_t c) {
    return (c >= 0x21 && c <= 0x2f) || (c >= 0x3a && c <= 0x40) || (c >= 0x5b && c <= 0x60) ||
           (c >= 0x7b && c <= 0x7e);
}

bool is_cjk_or_wide(uint32_t c) {
    return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2A6DF) ||
           (c >= 0x2A700 && c <= 0x2B81F) || (c >= 0x2B920 && c <= 0x2CEAF) || (c >= 0xF900 && c <= 0xFAFF) ||
           (c >= 0x3000 && c <= 0x303F) || (c >= 0xFF00 && c <= 0xFFEF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

std::atomic<bool> warned_no_unk{false};

bool is_c_space(char c) {
    return c == ' ' || (c >= 0x09 && c <= 0x0d);
}

} // namespace

std::vector<std::string> wpm_preprocess(const std::string & text) {
    const std::vector<uint32_t> cpts = unicode_cpts_normalize_nfd(unicode_cpts_from_utf8(text));
    std::string normalized;
    normalized.reserve(text.size());
    for (uint32_t c : cpts) {
        const int type = unicode_cpt_type(c);
        if (type == UNICODE_CPT_ACCENT_MARK || type == UNICODE_CPT_CONTROL) {
            continue;
        }
        // The type was taken before c is rewritten, so punctuation is judged on the original
        // character and the range tests below on the lowered one. For "Hi, Bob" the result is "hi
        // ,  bob", cut below into "hi", "," and "bob".
        c = type == UNICODE_CPT_WHITESPACE ? ' ' : unicode_tolower(c);
        const std::string s = unicode_cpt_to_utf8(c);
        if (type == UNICODE_CPT_PUNCTUATION || (c <= 0xff && is_c_punct(c)) || is_cjk_or_wide(c)) {
            normalized += ' ';
            normalized += s;
            normalized += ' ';
        } else {
            normalized += s;
        }
    }
    std::vector<std::string> words;
    for (size_t i = 0; i < normalized.size();) {
        // Working on bytes is enough here: every byte of a multi-byte UTF-8 character is 0x80 or
        // above and cannot equal a separator. Runs of separators are skipped, so no empty word
        // arises.
        if (is_c_space(normalized[i])) {
            ++i;
            continue;
        }
        size_t j = i;
        while (j < normalized.size() && !is_c_space(normalized[j])) {
            ++j;
        }
        words.push_back(normalized.substr(i, j - i));
        i = j;
    }
    return words;
}

// Greedy and without backtracking: with entries U+2581 "un" and "able", "unable" matches bytes 0
// to 5, then 5 to 9. Bytes dropped beside a match leave no trace in the output; the unknown token
// stands only for a word without a single match.
void llm_tokenize_wpm_word(const llama_vocab & vocab, const std::string & word, size_t max_token_len,
                           std::vector<llama_token> & output) {
    const std::string t = "\xe2\x96\x81" + word;
    const size_t n      = t.size();
    bool matched        = false;
    std::string candidate;
    for (size_t i = 0; i < n;) {
        // no entry is longer than the longest, so longer candidates are
        // skipped; the longest match is the same
        bool found = false;
        for (size_t j = std::min(n, i + max_token_len); j > i; --j) {
            candidate.assign(t, i, j - i);
            const llama_token token = llama_find_token(vocab, candidate);
            if (token != -1) {
                output.push_back(token);
                matched = found = true;
                i = j;
                break;
            }
        }
        if (!found) {
            ++i; // the byte at i is dropped
        }
    }
    if (!matched) {
        const llama_token unk = vocab.special_unk_id;
        if (unk >= 0 && (size_t) unk < vocab.id_to_token.size()) {
            output.push_back(unk);
        } else if (!warned_no_unk.exchange(true)) {
            llama_log_warn("%s: a word matches no entry and there is no unknown token; dropping such words\n",
                           "llm_tokenizer_wpm");
        }
    }
}

void llm_tokenize_wpm(const llama_vocab & vocab, const std::string & text, size_t max_token_len,
                      std::vector<llama_token> & output) {
    for (const std::string & word : wpm_preprocess(text)) {
        llm_tokenize_wpm_word(vocab, word, max_token_len, output);
    }
}

} // namespace LLAMA_NS
