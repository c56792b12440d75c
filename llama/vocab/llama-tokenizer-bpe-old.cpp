// The older byte-pair tokenizer: raw-byte words of the classic word pattern
//   's|'t|'re|'ve|'m|'ll|'d| ?[[:alpha:]]+| ?[[:digit:]]+| ?[^\s[:alpha:][:digit:]]+|\s+(?!\S)|\s+
// under the C locale, merged by rank; bytes without an entry fall back to
// "<0x%02X>" tokens or are reported and skipped.
//
// The pattern is matched by hand: a backtracking matcher recurses once per
// character of a run and overflows the stack on long runs.

#include "llama-tokenizer.h"

#include <cstdio>

namespace LLAMA_NS {

namespace {

// the C locale's classes of single bytes
bool is_alpha(uint8_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_digit(uint8_t c) {
    return c >= '0' && c <= '9';
}

bool is_space(uint8_t c) {
    return c == ' ' || (c >= 0x09 && c <= 0x0d);
}

bool is_other(uint8_t c) {
    return !is_alpha(c) && !is_digit(c) && !is_space(c);
}

// Length of the leftmost-alternative match at p; every byte starts one.
size_t match_word(const std::string & s, size_t p) {
    const size_t n = s.size();
    const auto at  = [&](size_t i) { return (uint8_t) s[i]; };
    if (at(p) == '\'' && p + 1 < n) {
        const uint8_t c = at(p + 1);
        if (c == 's' || c == 't') {
            return 2;
        }
        if (p + 2 < n && ((c == 'r' && at(p + 2) == 'e') || (c == 'v' && at(p + 2) == 'e'))) {
            return 3;
        }
        if (c == 'm') {
            return 2;
        }
        if (p + 2 < n && c == 'l' && at(p + 2) == 'l') {
            return 3;
        }
        if (c == 'd') {
            return 2;
        }
    }
    // " ?[class]+" for letters, digits, then the other bytes
    for (bool (*in_class)(uint8_t) : {is_alpha, is_digit, is_other}) {
        size_t q = p;
        if (at(q) == ' ' && q + 1 < n && in_class(at(q + 1))) {
            q += 1;
        }
        if (in_class(at(q))) {
            while (q < n && in_class(at(q))) {
                ++q;
            }
            return q - p;
        }
    }
    // a white-space run: whole at the end of the text, else without its
    // last character when that leaves one (\s+(?!\S)), else whole (\s+)
    size_t q = p;
    while (q < n && is_space(at(q))) {
        ++q;
    }
    if (q < n && q - p >= 2) {
        return q - p - 1;
    }
    return q - p;
}

} // namespace

std::vector<std::string> bpe_gpt2_preprocess_old(const std::string & text) {
    std::vector<std::string> words;
    for (size_t p = 0; p < text.size();) {
        const size_t len = match_word(text, p);
        words.push_back(text.substr(p, len));
        p += len;
    }
    return words;
}

void llm_tokenize_bpe_old(const llama_vocab & vocab, const std::string & text, std::vector<llama_token> & output) {
    llm_bpe_merger merger(vocab);
    const auto byte_token = [&](uint8_t c) {
        const std::string byte_text(1, (char) c);
        llama_token byte = llama_find_token(vocab, byte_text);
        if (byte == -1) {
            char hex[8];
            snprintf(hex, sizeof(hex), "<0x%02X>", c);
            byte = llama_find_token(vocab, hex);
        }
        if (byte == -1) {
            fprintf(stderr, "ERROR: byte not found in vocab: '%s'\n", byte_text.c_str());
        }
        return byte;
    };
    for (const std::string & word : bpe_gpt2_preprocess_old(text)) {
        merger.emit(word, output, byte_token);
    }
}

} // namespace LLAMA_NS
