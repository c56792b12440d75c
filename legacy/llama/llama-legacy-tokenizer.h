#pragma once

// The SentencePiece-style tokenizer of both legacy LLaMA generations: the
// text is cut into one symbol per UTF-8 character (by lead byte), adjacent
// symbols merge while their joined text is a vocabulary entry, the highest
// score first and the leftmost pair on a tie, and a final symbol with no
// entry becomes byte ids by the generation's fallback rule.

#include "llama-legacy-vocab.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace legacy_llama {

// How a final symbol that is no vocabulary entry becomes ids, byte by byte.
enum class byte_fallback {
    byte_plus_3,    // second generation: the byte's value + 3, the vocabulary unread
    one_byte_entry, // third generation: the id of the one-byte entry of that byte
};

struct llama_sp_symbol {
    int32_t      prev;
    int32_t      next;
    const char * text; // into the text being tokenized
    size_t       n;    // 0 once merged into the left neighbour
};

// A candidate merge of two adjacent symbols; size is the joined length when
// it was made, so an entry whose sides have changed since is recognised.
struct llama_sp_bigram {
    int32_t left;
    int32_t right;
    float   score;
    size_t  size;
};

// What one tokenization gives: ok, or the first byte that the one-byte
// fallback found no entry for (the text then adds no ids).
struct llama_sp_result {
    bool    ok           = true;
    uint8_t missing_byte = 0;
};

// One object per call; it reads the vocabulary and never changes it.
template <int Generation> class llama_sp_tokenizer {
  public:
    llama_sp_tokenizer(const legacy_vocab<Generation> & vocab, byte_fallback fallback);

    // Appends the ids of text to output (what the caller put there stays).
    llama_sp_result tokenize(const std::string & text, std::vector<int32_t> & output);

  private:
    void try_add_bigram(int32_t left, int32_t right);
    void merge();
    bool emit_bytes(const llama_sp_symbol & sym, std::vector<int32_t> & output, llama_sp_result & result) const;

    const legacy_vocab<Generation> & vocab_;
    const byte_fallback              fallback_;
    std::vector<llama_sp_symbol>     symbols_;
    std::vector<llama_sp_bigram>     queue_; // a heap: top is the best merge
};

using llama_v2_tokenizer = llama_sp_tokenizer<2>;
using llama_v3_tokenizer = llama_sp_tokenizer<3>;

} // namespace legacy_llama
