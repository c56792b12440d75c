#pragma once

// The tokenizers behind llama_tokenize_impl, one per vocabulary type. Each
// turns one raw-text fragment into ids appended to an output vector and keeps
// no state between calls; the vocabulary is only read.

#include "llama-vocab.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace LLAMA_NS {

// One piece of the text being tokenized; it points into the text, and a
// merged piece simply covers more of it (n is 0 once merged into its left
// neighbour).
struct llm_symbol {
    int prev;
    int next;
    const char * text;
    size_t n;
};

// Splits text into one symbol per character as told by the lead byte alone
// (nothing validated, cut to the bytes that remain), linked in order.
void llm_symbols_split(const std::string & text, std::vector<llm_symbol> & symbols);

// Merges symbol right into its left neighbour left, unless the candidate is
// stale: one of the two already merged away, or either grown since the
// candidate of joined length size was made. The two are neighbours while
// both live and only ever grow to the right, so their joined text differs
// from the candidate's exactly when its length does.
bool llm_symbols_merge(std::vector<llm_symbol> & symbols, int left, int right, size_t size);

// The id of an exact text, or -1 when it is no entry (or names an id past
// the entry list).
llama_token llama_find_token(const llama_vocab & vocab, const std::string & text);

// llama_token_for_byte without the exception: -1 when the byte has no token.
llama_token llama_find_token_for_byte(const llama_vocab & vocab, uint8_t ch);

// SentencePiece-style: merges adjacent pieces by the highest entry score;
// pieces that never become an entry fall back to byte tokens, or, where a
// byte has none, to one unknown token for a run of such characters. The
// text has its spaces escaped as U+2581 already.
void llm_tokenize_spm(const llama_vocab & vocab, const std::string & text, std::vector<llama_token> & output);

// The merge stage the two byte-pair tokenizers share: a word split into
// characters by the lead-byte rule, adjacent pairs merged lowest rank first
// (ties to the left) through llama_vocab::find_bpe_rank.
class llm_bpe_merger {
public:
    explicit llm_bpe_merger(const llama_vocab & vocab) : vocab(vocab) {}

    // The pieces of the word that survive the merges, in text order; they
    // point into the word and live until the next call.
    const std::vector<std::string_view> & merge(const std::string & word);

    // The ids of the word's pieces: an entry's id, or, for a piece that is no
    // entry, byte_token(byte) for each of its bytes (-1 leaves the byte out).
    template <class F> void emit(const std::string & word, std::vector<llama_token> & output, F && byte_token) {
        for (const std::string_view piece : merge(word)) {
            piece_text.assign(piece.data(), piece.size());
            const llama_token token = llama_find_token(vocab, piece_text);
            if (token != -1) {
                output.push_back(token);
                continue;
            }
            for (const char c : piece) {
                const llama_token byte = byte_token((uint8_t) c);
                if (byte != -1) {
                    output.push_back(byte);
                }
            }
        }
    }

private:
    struct bigram {
        int left;
        int right;
        int rank;
        size_t size;
    };

    void add_new_bigram(int left, int right);

    const llama_vocab & vocab;
    std::vector<llm_symbol> symbols;
    std::vector<bigram> queue; // a heap, lowest rank then leftmost on top
    std::vector<std::string_view> pieces;
    std::string piece_text;
    std::pair<std::string, std::string> key; // reused by every rank lookup
    // ranks already looked up in this call, keyed by left, NUL, right: the
    // same pairs recur across the words of a text
    std::unordered_map<std::string, int> rank_memo;
    std::string memo_key;
};

// Byte-level BPE, one pre-split word at a time: its bytes written in the byte
// alphabet, merged, and looked up; std::runtime_error "ERROR: byte not found
// in vocab" for a piece whose bytes have no entry either.
class llm_tokenizer_bpe {
public:
    explicit llm_tokenizer_bpe(const llama_vocab & vocab);

    void tokenize_word(const std::string & word, std::vector<llama_token> & output);

private:
    const llama_vocab & vocab;
    llm_bpe_merger merger;
    // the ids of the words already met in this call: words recur, and
    // each one's ids depend on nothing else
    std::unordered_map<std::string, std::vector<llama_token>> word_ids;
    std::string encoded_byte[256];
    std::string encoded;
};

// Byte-level BPE: pre-split by code point classes, then each word as above.
// Throws std::invalid_argument for text that is not UTF-8.
void llm_tokenize_bpe(const llama_vocab & vocab, const std::string & text, std::vector<llama_token> & output);

// The words of the byte-level pre-split, before byte encoding.
std::vector<std::string> bpe_gpt2_preprocess(const std::string & text);

// The older BPE: raw-byte words of the classic word pattern, merges by rank,
// byte tokens "<0x%02X>" and a message for bytes without any entry.
void llm_tokenize_bpe_old(const llama_vocab & vocab, const std::string & text, std::vector<llama_token> & output);

// The words of the classic pattern, matched on bytes under the C locale.
std::vector<std::string> bpe_gpt2_preprocess_old(const std::string & text);

// Word-piece: normalised words covered by the longest entries from the left.
// max_token_len is the byte length of the longest entry (no longer candidate
// can be one).
void llm_tokenize_wpm(const llama_vocab & vocab, const std::string & text, size_t max_token_len,
                      std::vector<llama_token> & output);

// One normalised word: U+2581 and the word covered from the left, or the
// unknown token when nothing of it matches.
void llm_tokenize_wpm_word(const llama_vocab & vocab, const std::string & word, size_t max_token_len,
                           std::vector<llama_token> & output);

// The normalised, lower-cased words of a word-piece fragment.
std::vector<std::string> wpm_preprocess(const std::string & text);

} // namespace LLAMA_NS
