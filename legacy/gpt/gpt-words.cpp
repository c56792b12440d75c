// The GPT-family word splitter: a scanner that gives exactly the matches of
// the regular expression its header names, searched one after another, but
// in linear time and constant stack (a backtracking engine recurses once per
// byte of a run and overflows the stack on long ones).

#include "gpt-vocab.h"

#include <cstddef>

namespace {

// The classic locale's classes; every byte that is none of the three
// (punctuation, control bytes, zero, everything from 0x80 up) is an "other
// symbol".
bool is_alpha(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool is_other(unsigned char c) { return !is_alpha(c) && !is_digit(c) && !is_space(c); }

// Length of the lower-case contraction at s[i] ('s 't 're 've 'm 'll 'd), or 0.
size_t contraction(const std::string & s, size_t i) {
    if (s[i] != '\'' || i + 1 >= s.size()) {
        return 0;
    }
    const char a = s[i + 1];
    if (a == 's' || a == 't' || a == 'm' || a == 'd') {
        return 2;
    }
    if (i + 2 < s.size()) {
        const char b = s[i + 2];
        if ((a == 'r' && b == 'e') || (a == 'v' && b == 'e') || (a == 'l' && b == 'l')) {
            return 3;
        }
    }
    return 0;
}

// Length of " ?[class]+" at s[i], or 0.
size_t space_then_run(const std::string & s, size_t i, bool (*in_class)(unsigned char)) {
    size_t j = i;
    if (s[j] == ' ' && j + 1 < s.size() && in_class(static_cast<unsigned char>(s[j + 1]))) {
        ++j;
    }
    const size_t start = j;
    while (j < s.size() && in_class(static_cast<unsigned char>(s[j]))) {
        ++j;
    }
    return j > start ? j - i : 0;
}

// Length of the match that starts at s[i] (i < s.size()). Some alternative
// matches at every position, so the search never skips a byte.
size_t word_at(const std::string & s, size_t i) {
    if (size_t n = contraction(s, i)) {
        return n;
    }
    if (size_t n = space_then_run(s, i, is_alpha)) {
        return n;
    }
    if (size_t n = space_then_run(s, i, is_digit)) {
        return n;
    }
    if (size_t n = space_then_run(s, i, is_other)) {
        return n;
    }
    // Only white space is left at i. \s+(?!\S): the whole run when it ends
    // the text, else the run less its last byte (when that leaves any);
    // then \s+: a single white-space byte before a non-space.
    size_t end = i;
    while (end < s.size() && is_space(static_cast<unsigned char>(s[end]))) {
        ++end;
    }
    const size_t run = end - i;
    if (end == s.size() || run == 1) {
        return run;
    }
    return run - 1;
}

} // namespace

void gpt_split_words(std::string text, std::vector<std::string> & words) {
    for (size_t i = 0; i < text.size();) {
        const size_t n = word_at(text, i);
        words.emplace_back(text, i, n);
        i += n;
    }
}
