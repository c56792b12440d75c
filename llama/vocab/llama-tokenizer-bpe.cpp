// The byte-level BPE tokenizer: words cut by code point classes, every byte
// of a word written in the byte alphabet, merges inside each word by rank.

#include "llama-tokenizer.h"

#include "unicode.h"

#include <algorithm>
#include <stdexcept>

namespace LLAMA_NS {

namespace {

// lowest rank on top; equal ranks go to the leftmost pair
bool bigram_after(int rank_a, int left_a, int rank_b, int left_b) {
    // The standard heap functions keep the greatest element on top, so true means that a is to be
    // merged later than b. With ranks 5 and 2 the pair of rank 5 counts as smaller and rank 2
    // comes out first.
    return rank_a > rank_b || (rank_a == rank_b && left_a > left_b);
}

// The comparison is case-sensitive and takes the whole character, so "S" does not match.
bool is_contraction_1(const std::string & c) {
    return c == "s" || c == "t" || c == "m" || c == "d";
}

bool is_contraction_2(const std::string & c, const std::string & c2) {
    return (c == "r" && c2 == "e") || (c == "v" && c2 == "e") || (c == "l" && c2 == "l");
}

} // namespace

// The returned views point into word and the list itself is a member, so they hold only while word
// lives unchanged and until the next call. rank_memo is not cleared here, so ranks found for one
// word serve later ones.
const std::vector<std::string_view> & llm_bpe_merger::merge(const std::string & word) {
    queue.clear();
    pieces.clear();
    llm_symbols_split(word, symbols);
    for (size_t i = 1; i < symbols.size(); ++i) {
        add_new_bigram((int) i - 1, (int) i);
    }
    const auto order = [](const bigram & a, const bigram & b) {
        return bigram_after(a.rank, a.left, b.rank, b.left);
    };
    while (!queue.empty()) {
        std::pop_heap(queue.begin(), queue.end(), order);
        const bigram top = queue.back();
        queue.pop_back();
        // Queue entries are not removed when a neighbour changes; they are refused here by size.
        // In "abc", if b and c merge first, the queued pair a+b still has size 2 while its symbols
        // now hold 1 and 2 bytes, so it is skipped.
        if (llm_symbols_merge(symbols, top.left, top.right, top.size)) {
            // The merged text lives on under the left index, so only the pairs with its two
            // neighbours are new. At either end of the word the neighbour is -1, which
            // add_new_bigram ignores.
            add_new_bigram(symbols[(size_t) top.left].prev, top.left);
            add_new_bigram(top.left, symbols[(size_t) top.left].next);
        }
    }
    // Merges grow a symbol to the right and leave the absorbed one empty, so index order is still
    // text order.
    for (const llm_symbol & symbol : symbols) {
        if (symbol.n > 0) {
            pieces.emplace_back(symbol.text, symbol.n);
        }
    }
    return pieces;
}

void llm_bpe_merger::add_new_bigram(int left, int right) {
    if (left == -1 || right == -1) {
        return;
    }
    const llm_symbol & l = symbols[(size_t) left];
    const llm_symbol & r = symbols[(size_t) right];
    memo_key.assign(l.text, l.n);
    // The separator keeps "a"+"bc" and "ab"+"c" from sharing one memo key.
    memo_key.push_back('\0');
    memo_key.append(r.text, r.n);
    int rank          = -1;
    const auto cached = rank_memo.find(memo_key);
    if (cached != rank_memo.end()) {
        rank = cached->second;
    } else {
        key.first.assign(l.text, l.n);
        key.second.assign(r.text, r.n);
        if (key.first.find_first_of(" \n") == std::string::npos &&
            key.second.find_first_of(" \n") == std::string::npos) {
            // nothing for find_bpe_rank to rewrite: look up without copies
            const auto it = vocab.bpe_ranks.find(key);
            rank          = it == vocab.bpe_ranks.end() ? -1 : it->second;
        } else {
            rank = vocab.find_bpe_rank(key.first, key.second);
        }
        // Misses are stored too, as -1, so an unranked pair is looked up once. The memo relies on
        // the ranks staying unchanged while the merger exists.
        rank_memo.emplace(memo_key, rank);
    }
    if (rank < 0) {
        return;
    }
    // The combined size is a snapshot that merge later compares with the symbols to detect an
    // outdated pair.
    queue.push_back({left, right, rank, l.n + r.n});
    // Must order exactly as the pop in merge does, or the heap breaks.
    std::push_heap(queue.begin(), queue.end(), [](const bigram & a, const bigram & b) {
        return bigram_after(a.rank, a.left, b.rank, b.left);
    });
}

// One pass over the characters with a growing word and flags for the kind being collected. A split
// pushes the word and starts the next with the current character, clearing the flags so that the
// following character picks the kind.
std::vector<std::string> bpe_gpt2_preprocess(const std::string & text) {
    std::vector<std::string> words;
    const std::vector<uint32_t> cpts = unicode_cpts_from_utf8(text);
    const size_t n = cpts.size();
    std::vector<std::string> chars(n);
    // The padding lets cls[i + 1] be read at the last character without a bounds test.
    std::vector<int> cls(n + 2, UNICODE_CPT_UNIDENTIFIED); // two past the end: the empty text's class
    for (size_t i = 0; i < n; ++i) {
        chars[i] = unicode_cpt_to_utf8(cpts[i]);
        cls[i]   = unicode_cpt_type(cpts[i]);
    }
    static const std::string empty;
    std::string word;
    bool collecting = false;
    bool letters    = false;
    bool digits     = false;
    bool others     = false;
    bool spaces     = false;
    for (size_t i = 0; i < n;) {
        const std::string & cur   = chars[i];
        const std::string & next  = i + 1 < n ? chars[i + 1] : empty;
        const std::string & next2 = i + 2 < n ? chars[i + 2] : empty;
        const int cls_cur         = cls[i];
        const int cls_next        = cls[i + 1];
        const size_t remaining    = n - i;

        // contractions come first, whatever is being collected
        if (remaining >= 2 && cur == "'" && is_contraction_1(next)) {
            // The word is empty at the start of the text or right after another contraction, and
            // no empty word may be pushed.
            if (!word.empty()) {
                words.push_back(word);
            }
            words.push_back(cur + next);
            word.clear();
            i += 2;
            continue;
        }
        if (remaining >= 3 && cur == "'" && is_contraction_2(next, next2)) {
            if (!word.empty()) {
                words.push_back(word);
            }
            words.push_back(cur + next + next2);
            word.clear();
            i += 3;
            continue;
        }

        bool split = false;
        if (!collecting) {
            // A space may open a word only when nothing is pending. In "a1 b" the pending word is
            // "1" when the space arrives; it falls through to the split below, giving "1" and " b"
            // instead of "1 b".
            const bool space_start = word.empty() && cur == " ";
            if (cls_cur == UNICODE_CPT_LETTER || (space_start && cls_next == UNICODE_CPT_LETTER)) {
                collecting = letters = true;
            } else if (cls_cur == UNICODE_CPT_DIGIT || (space_start && cls_next == UNICODE_CPT_DIGIT)) {
                collecting = digits = true;
            } else if (cls_cur != UNICODE_CPT_WHITESPACE) {
                collecting = others = true;
            } else if (space_start && cls_next != UNICODE_CPT_LETTER && cls_next != UNICODE_CPT_DIGIT &&
                       cls_next != UNICODE_CPT_WHITESPACE) {
                collecting = others = true;
            } else if (cls_next == UNICODE_CPT_WHITESPACE) {
                collecting = spaces = true;
            } else {
                split = true;
            }
        } else {
            // White space looks one character ahead, unlike the other kinds, so that its last
            // character starts the next word: three spaces and "a" give a word of two spaces and
            // then " a".
            split = (letters && cls_cur != UNICODE_CPT_LETTER) || (digits && cls_cur != UNICODE_CPT_DIGIT) ||
                    (others && (cls_cur == UNICODE_CPT_LETTER || cls_cur == UNICODE_CPT_DIGIT ||
                                cls_cur == UNICODE_CPT_WHITESPACE)) ||
                    (spaces && (cls_next == UNICODE_CPT_LETTER || cls_next == UNICODE_CPT_DIGIT));
        }

        // the last character always ends the word before it
        if (i + 1 == n) {
            word += cur;
            split = true;
        }
        if (split) {
            if (!word.empty()) {
                words.push_back(word);
            }
            // After the last character this assignment has no effect, as that character was
            // already added and pushed.
            word       = cur;
            collecting = letters = digits = others = spaces = false;
        } else {
            word += cur;
        }
        i += 1;
    }
    return words;
}

llm_tokenizer_bpe::llm_tokenizer_bpe(const llama_vocab & vocab) : vocab(vocab), merger(vocab) {
    for (int b = 0; b < 256; ++b) {
        encoded_byte[b] = unicode_byte_to_utf8((uint8_t) b);
    }
}

// Each distinct word is merged once; repeats copy the remembered ids.
void llm_tokenizer_bpe::tokenize_word(const std::string & word, std::vector<llama_token> & output) {
    const auto known = word_ids.find(word);
    if (known != word_ids.end()) {
        output.insert(output.end(), known->second.begin(), known->second.end());
        return;
    }
    // The output already holds the ids of earlier words, so this marks where the ones to remember
    // begin.
    const size_t start = output.size();
    encoded.clear();
    for (const char c : word) {
        // The cast matters where char is signed: bytes from 0x80 up would index below the table.
        encoded += encoded_byte[(uint8_t) c];
    }
    merger.emit(encoded, output, [&](uint8_t c) {
        const llama_token byte = llama_find_token(vocab, std::string(1, (char) c));
        if (byte == -1) {
            // Nothing here catches this, so it ends the whole llm_tokenize_bpe call, and the word
            // is not remembered.
            throw std::runtime_error("ERROR: byte not found in vocab");
        }
        return byte;
    });
    word_ids.emplace(word, std::vector<llama_token>(output.begin() + (std::ptrdiff_t) start, output.end()));
}

void llm_tokenize_bpe(const llama_vocab & vocab, const std::string & text, std::vector<llama_token> & output) {
    // Local to the call, so the word and rank memos last for one text.
    llm_tokenizer_bpe tokenizer(vocab);
    for (const std::string & word : bpe_gpt2_preprocess(text)) {
        tokenizer.tokenize_word(word, output);
    }
}

} // namespace LLAMA_NS
