// gpt_tokenize: special tokens as a literal search, then the words, then the
// greedy longest vocabulary match of each word.

#include "gpt-vocab.h"

#include <algorithm>
#include <cstdio>

void gpt_vocab::add_special_token(const std::string & token) { special_tokens.push_back(token); }

namespace {

// Splits text at the special tokens: the leftmost occurrence of any of them,
// at one position the one listed first. The next occurrence of each token is
// kept and searched again only once the scan has passed it, so a text with
// many specials costs one pass per token. An empty token would match
// everywhere without consuming anything: it is never matched.
void split_at_specials(const std::vector<std::string> & specials, const std::string & text,
                       std::vector<std::string> & words) {
    const size_t none = std::string::npos;
    std::vector<size_t> next(specials.size(), none);
    for (size_t t = 0; t < specials.size(); ++t) {
        if (!specials[t].empty()) {
            next[t] = text.find(specials[t]);
        }
    }
    size_t pos = 0;
    for (;;) {
        size_t best = none;
        size_t which = 0;
        for (size_t t = 0; t < specials.size(); ++t) {
            if (next[t] != none && next[t] < pos) {
                next[t] = text.find(specials[t], pos);
            }
            if (next[t] < best) {
                best = next[t];
                which = t;
            }
        }
        if (best == none) {
            break;
        }
        gpt_split_words(text.substr(pos, best - pos), words);
        words.push_back(specials[which]);
        pos = best + specials[which].size();
    }
    gpt_split_words(text.substr(pos), words);
}

} // namespace

std::vector<gpt_vocab::id> gpt_tokenize(const gpt_vocab & vocab, const std::string & text) {
    std::vector<std::string> words;
    if (vocab.special_tokens.empty()) {
        gpt_split_words(text, words);
    } else {
        split_at_specials(vocab.special_tokens, text, words);
    }

    // No entry is longer than the longest key, so longer candidates are
    // never looked up: the match stays linear in the word's length.
    size_t longest = 0;
    for (const auto & entry : vocab.token_to_id) {
        longest = std::max(longest, entry.first.size());
    }

    std::vector<gpt_vocab::id> ids;
    std::string candidate;
    for (const std::string & word : words) {
        for (size_t i = 0; i < word.size();) {
            size_t j = std::min(word.size(), i + std::max<size_t>(longest, 1));
            bool found = false;
            for (; j > i; --j) {
                candidate.assign(word, i, j - i);
                const auto it = vocab.token_to_id.find(candidate);
                if (it != vocab.token_to_id.end()) {
                    ids.push_back(it->second);
                    found = true;
                    break;
                }
            }
            if (found) {
                i = j;
            } else {
                fprintf(stderr, "%s: unknown token '%s'\n", __func__, word.substr(i, 1).c_str());
                ++i;
            }
        }
    }
    return ids;
}
