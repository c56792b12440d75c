// The CLIP byte-pair tokenizer: byte symbols, the vocabulary and merge ranks
// from the merges text, pre-tokenizing and byte-pair encoding.
#define SD_SOURCE SD_SOURCE_PREFIX "clip"
#include "clip-tokenizer.h"

#include "clip-merges.h"
#include "util.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <zlib.h>

namespace SD_NS {

// Gives each of the 256 byte values a printable symbol of one code point. The order of the result
// matters, because load_from_merges numbers the vocabulary by position: the 188 bytes that stand
// for themselves come first, then the other 68. Byte 33 is thus entry 0 and byte 0 is entry 188.
std::vector<std::pair<int, std::u32string>> bytes_to_unicode() {
    std::vector<std::pair<int, std::u32string>> out;
    std::set<int> kept;
    for (int b = 33; b <= 126; b++) {
        kept.insert(b);
    }
    for (int b = 161; b <= 172; b++) {
        kept.insert(b);
    }
    for (int b = 174; b <= 255; b++) {
        kept.insert(b);
    }
    for (int b : kept) {
        out.emplace_back(b, unicode_value_to_utf32(b));
    }
    int n = 0;
    for (int b = 0; b < 256; b++) {
        if (kept.count(b) == 0) {
            // Bytes without a printable form move to code points from 256 on. The space, byte 32,
            // is the 33rd of them and becomes 288, so no symbol is itself a space or a newline and
            // both can serve as separators.
            out.emplace_back(b, unicode_value_to_utf32(256 + n));
            n++;
        }
    }
    return out;
}

std::map<char32_t, int> unicode_to_byte() {
    std::map<char32_t, int> out;
    for (auto & pair : bytes_to_unicode()) {
        // Taking the first element loses nothing, as each symbol is a single code point.
        out[pair.second[0]] = pair.first;
    }
    return out;
}

std::string read_merges_file(const std::string & path) {
    gzFile f = gzopen(path.c_str(), "rb"); // reads plain files too
    if (f == nullptr) {
        return "";
    }
    std::string raw;
    char buf[65536];
    int n;
    while ((n = gzread(f, buf, sizeof(buf))) > 0) {
        raw.append(buf, (size_t) n);
    }
    // gzread returns 0 at the end of the data and a negative number on error. Both end the loop,
    // so this tells a complete read from a broken one.
    const bool ok = n == 0;
    gzclose(f);
    const size_t start = raw.find("#version");
    if (!ok || start == std::string::npos) {
        return "";
    }
    size_t end = start;
    for (size_t lines = 0; lines < CLIP_MERGES_LINES; lines++) {
        end = raw.find('\n', end);
        if (end == std::string::npos) {
            return "";
        }
        // Steps past the newline, so that the next search starts on the following line and the
        // final substr keeps the last newline. load_from_merges drops a line that lacks one.
        end++;
    }
    return raw.substr(start, end - start);
}

std::string load_merges() {
    const char * path = getenv("LANTERN_CLIP_MERGES");
    // A variable that is set but empty counts as unset.
    if (path == nullptr || *path == '\0') {
        return std::string((const char *) merges_utf8_c_str, merges_utf8_c_str_len);
    }
    std::string text = read_merges_file(path);
    if (text.empty()) {
        log_message("no CLIP merges: LANTERN_CLIP_MERGES names '%s', which is not a merges list", path);
    }
    return text;
}

// Rebuilds the three tables from the text. An id is a position in the vocabulary: 256 symbols, the
// same 256 with an end-of-word mark, 48,894 merges and 2 special tokens make 49,408. Changing the
// order of these groups would shift the ids away from those the model weights were trained with.
void CLIPTokenizer::load_from_merges(const std::string & merges_utf8_str) {
    byte_to_symbol.clear();
    const auto byte_unicode_pairs = bytes_to_unicode();
    for (auto & pair : byte_unicode_pairs) {
        byte_to_symbol[pair.first] = pair.second;
    }
    const std::u32string merges_utf32 = utf8_to_utf32(merges_utf8_str);
    std::vector<std::u32string> merges;
    size_t start = 0;
    for (size_t pos = merges_utf32.find('\n'); pos != std::u32string::npos; pos = merges_utf32.find('\n', start)) {
        merges.push_back(merges_utf32.substr(start, pos - start));
        start = pos + 1;
    }
    SD_ASSERT(merges.size() == 48895);
    // Drops the header line, so that the first real merge gets rank 0.
    merges.erase(merges.begin());

    std::vector<std::pair<std::u32string, std::u32string>> merge_pairs;
    for (const auto & merge : merges) {
        const size_t space = merge.find(' ');
        merge_pairs.emplace_back(merge.substr(0, space), space == std::u32string::npos ? U"" : merge.substr(space + 1));
    }
    std::vector<std::u32string> vocab;
    for (auto & pair : byte_unicode_pairs) {
        vocab.push_back(pair.second);
    }
    // The same symbols as the last one of a word: "!" has id 0 and "!</w>" has id 256.
    for (auto & pair : byte_unicode_pairs) {
        vocab.push_back(pair.second + U"</w>");
    }
    // The merge of rank r gets id 512 + r.
    for (auto & merge : merge_pairs) {
        vocab.push_back(merge.first + merge.second);
    }
    // These two land on 49406 and 49407, the values of CLIP_BOS_TOKEN_ID and CLIP_EOS_TOKEN_ID.
    vocab.push_back(U"<|startoftext|>");
    vocab.push_back(U"<|endoftext|>");
    log_message("vocab size: %llu", (unsigned long long) vocab.size());

    token_to_id.clear();
    for (size_t i = 0; i < vocab.size(); i++) {
        token_to_id[vocab[i]] = (int32_t) i;
    }
    merge_ranks.clear();
    for (size_t i = 0; i < merge_pairs.size(); i++) {
        merge_ranks[merge_pairs[i]] = (int32_t) i;
    }
}

// Neighbouring symbols of the word, each distinct pair once. A word of one symbol gives an empty
// set, which bpe takes as nothing to merge.
std::set<std::pair<std::u32string, std::u32string>> CLIPTokenizer::get_pairs(const std::vector<std::u32string> & word) {
    std::set<std::pair<std::u32string, std::u32string>> pairs;
    for (size_t i = 1; i < word.size(); i++) {
        pairs.emplace(word[i - 1], word[i]);
    }
    return pairs;
}

// Splits a pre-token into symbols and keeps joining the neighbouring pair of lowest rank until no
// known pair is left. The pieces come back joined by spaces, which encode splits again. The token
// must not be empty, since its last symbol is taken off to carry the end-of-word mark.
std::u32string CLIPTokenizer::bpe(const std::u32string & token) {
    std::vector<std::u32string> word;
    for (size_t i = 0; i + 1 < token.size(); i++) {
        word.emplace_back(1, token[i]);
    }
    word.push_back(token.substr(token.size() - 1) + U"</w>");

    auto pairs = get_pairs(word);
    if (pairs.empty()) {
        return token + U"</w>";
    }
    while (true) {
        const std::pair<std::u32string, std::u32string> * best = nullptr;
        // Merges listed earlier have lower ranks and win; pairs that are not in the list are
        // passed over.
        int32_t best_rank = INT32_MAX;
        for (const auto & pair : pairs) {
            auto it = merge_ranks.find(pair);
            if (it != merge_ranks.end() && it->second < best_rank) {
                best_rank = it->second;
                best      = &pair;
            }
        }
        if (best == nullptr) {
            break;
        }
        const std::u32string first = best->first, second = best->second;
        std::vector<std::u32string> merged;
        size_t i = 0;
        // Joins the chosen pair wherever it occurs, from left to right. For the pair (a, b), the
        // word a b a c a b</w> becomes ab a c a b</w>: the last b carries the mark and is another
        // symbol. The pair came from this word, so each pass shortens it and the outer loop ends.
        while (i < word.size()) {
            size_t j = i;
            while (j < word.size() && word[j] != first) {
                j++;
            }
            merged.insert(merged.end(), word.begin() + (ptrdiff_t) i, word.begin() + (ptrdiff_t) j);
            if (j == word.size()) {
                break;
            }
            if (j + 1 < word.size() && word[j + 1] == second) {
                merged.push_back(first + second);
                i = j + 2;
            } else {
                merged.push_back(first);
                i = j + 1;
            }
        }
        word.swap(merged);
        if (word.size() == 1) {
            break;
        }
        pairs = get_pairs(word);
    }
    std::u32string result;
    for (size_t i = 0; i < word.size(); i++) {
        if (i > 0) {
            result += U" ";
        }
        result += word[i];
    }
    return result;
}

// The character classes of the default "C" locale.
static bool c_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

static bool c_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

static bool c_digit(char c) {
    return c >= '0' && c <= '9';
}

// " a \t\n b " becomes "a b"; a text of nothing but white space becomes empty.
std::string collapse_whitespace(const std::string & text) {
    std::string out;
    for (size_t i = 0; i < text.size();) {
        if (c_space(text[i])) {
            while (i < text.size() && c_space(text[i])) {
                i++;
            }
            out += ' ';
        } else {
            out += text[i++];
        }
    }
    const size_t first = out.find_first_not_of(" \t\n\r\v\f");
    if (first == std::string::npos) {
        return "";
    }
    const size_t last = out.find_last_not_of(" \t\n\r\v\f");
    return out.substr(first, last - first + 1);
}

// Case-insensitive prefix test, as the pattern is compiled with icase.
static bool starts_icase(const std::string & text, size_t at, const char * lit) {
    const size_t n = strlen(lit);
    // The subtraction is unsigned, so at must not lie beyond the end of the text.
    if (text.size() - at < n) {
        return false;
    }
    for (size_t i = 0; i < n; i++) {
        // The casts matter because tolower is undefined for negative values other than EOF, and
        // bytes above 127 are negative where char is signed.
        if (tolower((unsigned char) text[at + i]) != tolower((unsigned char) lit[i])) {
            return false;
        }
    }
    return true;
}

// Sets begin and end just when it returns true; the range is then never empty, so a caller that
// continues from end makes progress.
bool next_pretoken(const std::string & text, size_t from, size_t * begin, size_t * end) {
    size_t at = from;
    while (at < text.size() && c_space(text[at])) {
        at++;
    }
    if (at >= text.size()) {
        return false;
    }
    *begin = at;
    // Tried at the start of a pre-token and nowhere else: "it's" gives "it" and "'s", but "!'s"
    // gives "!'" and "s", because the run of punctuation takes the apostrophe.
    static const char * literals[] = { "<|startoftext|>", "<|endoftext|>", "'s", "'t", "'re", "'ve", "'m", "'ll", "'d" };
    for (const char * lit : literals) {
        if (starts_icase(text, at, lit)) {
            *end = at + strlen(lit);
            return true;
        }
    }
    size_t e = at;
    if (c_alpha(text[at])) {
        while (e < text.size() && c_alpha(text[e])) {
            e++;
        }
    } else if (c_digit(text[at])) {
        // One digit at a time: "2024" yields four pre-tokens.
        e = at + 1;
    } else {
        // Bytes above 127 belong to none of the three classes, so a multi-byte UTF-8 character
        // stays in one piece.
        while (e < text.size() && !c_space(text[e]) && !c_alpha(text[e]) && !c_digit(text[e])) {
            e++;
        }
    }
    *end = e;
    return true;
}

std::vector<int32_t> CLIPTokenizer::encode(std::string text, const on_new_token_cb_t & on_new_token_cb) {
    const std::string original_text = text;
    text = collapse_whitespace(text);
    for (char & c : text) {
        c = (char) tolower((unsigned char) c);
    }
    std::vector<int32_t> bpe_tokens;
    std::vector<std::string> token_strs;
    std::string remaining = text;
    size_t begin = 0, end = 0;
    while (next_pretoken(remaining, 0, &begin, &end)) {
        // After true the scan starts over on the changed text, so the callback must have removed
        // something or the loop would not end. On false it must leave the text alone, as begin and
        // end were found before the call.
        if (on_new_token_cb(remaining, bpe_tokens)) {
            continue;
        }
        std::u32string utf32_token;
        for (size_t i = begin; i < end; i++) {
            utf32_token += byte_to_symbol[(unsigned char) remaining[i]];
        }
        const std::u32string bpe_strs = bpe(utf32_token);
        size_t start = 0;
        // The <= goes with start = pos + 1: in "ab c</w>", 8 long, the pieces start at 0 and 3,
        // then start becomes 9 and the loop ends.
        while (start <= bpe_strs.size()) {
            size_t pos = bpe_strs.find(' ', start);
            if (pos == std::u32string::npos) {
                pos = bpe_strs.size();
            }
            const std::u32string piece = bpe_strs.substr(start, pos - start);
            bpe_tokens.push_back(token_to_id[piece]);
            token_strs.push_back(utf32_to_utf8(piece));
            start = pos + 1;
        }
        // Also drops the white space before the pre-token, so the next scan can begin at 0 again.
        remaining = remaining.substr(end);
    }
    std::string listing = "[";
    for (const auto & s : token_strs) {
        listing += "\"" + s + "\", ";
    }
    listing += "]";
    log_message("split prompt \"%s\" to tokens %s", original_text.c_str(), listing.c_str());
    return bpe_tokens;
}

} // namespace SD_NS
