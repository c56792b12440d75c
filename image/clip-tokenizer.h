#pragma once

// The CLIP byte-pair tokenizer of the text encoders.

#include "sd-impl.h"

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace SD_NS {

constexpr int32_t CLIP_BOS_TOKEN_ID = 49406;
constexpr int32_t CLIP_EOS_TOKEN_ID = 49407;
constexpr int32_t CLIP_VOCAB_SIZE   = 49408;
constexpr size_t  CLIP_MERGES_LINES = 48895;

std::vector<std::pair<int, std::u32string>> bytes_to_unicode();
std::map<char32_t, int> unicode_to_byte();

// The merges text of the published list (gzip or plain) named by the
// environment variable LANTERN_CLIP_MERGES, or the built-in text when it is
// unset; empty, with a message, when the named file is not such a list.
std::string load_merges();
// The merges text of a published list: from its "#version" header on, the
// header and the first 48,894 merges; empty when the file cannot be read.
std::string read_merges_file(const std::string & path);

// Called before each pre-token with the text not yet consumed: may append
// ids for a leading part, remove it and return true.
typedef std::function<bool(std::string &, std::vector<int32_t> &)> on_new_token_cb_t;

class CLIPTokenizer {
public:
    std::map<int, std::u32string>                         byte_to_symbol;
    std::map<std::u32string, int32_t>                      token_to_id;
    std::map<std::pair<std::u32string, std::u32string>, int32_t> merge_ranks;

    // The text must hold exactly 48,895 newline-terminated lines (asserted).
    void load_from_merges(const std::string & merges_utf8_str);
    static std::set<std::pair<std::u32string, std::u32string>> get_pairs(const std::vector<std::u32string> & word);
    std::u32string bpe(const std::u32string & token);
    std::vector<int32_t> encode(std::string text, const on_new_token_cb_t & on_new_token_cb);
};

// The pre-tokens of a cleaned, lower-cased text, in order: "<|startoftext|>",
// "<|endoftext|>", the contractions 's 't 're 've 'm 'll 'd, runs of ASCII
// letters, single digits, and runs of anything else but white space; tried
// in that order at the first byte that is not white space. A scanner, so
// that long prompts cannot exhaust the stack.
bool next_pretoken(const std::string & text, size_t from, size_t * begin, size_t * end);
// Runs of C-locale white space become one space; the ends are trimmed.
std::string collapse_whitespace(const std::string & text);

} // namespace SD_NS
