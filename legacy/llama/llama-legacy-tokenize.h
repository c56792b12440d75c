#pragma once

// The tokenize entry points of both legacy LLaMA generations over a
// vocabulary: the buffer protocol (the ids written, or minus the ids
// needed with the buffer untouched), the vector forms that size a buffer
// and retry once with the reported count, and the id-to-text lookup.

#include "llama-legacy-tokenizer.h"
#include "llama-legacy-util.h"
#include "llama-legacy-vocab.h"

#include <climits>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace legacy_llama {

// Where an entry point writes its messages (whole lines).
using tokenize_report = void (*)(const std::string & text);

// The second generation's: standard error.
void report_to_stderr(const std::string & text);

// What a buffer form returns for a text it cannot tokenize (null, longer
// than 32-bit counts allow, or needing a byte the vocabulary lacks), the
// reason reported; below every "minus the ids needed".
constexpr int32_t k_tokenize_failed = INT32_MIN;

// The SentencePiece-style buffer form: an empty text gives 0 ids even with
// add_bos; fn names the entry point in the "%s: too many tokens" and
// missing-byte messages.
template <int Generation>
int32_t sp_tokenize_into(const legacy_vocab<Generation> & vocab, byte_fallback fallback, const char * text,
                         int32_t * tokens, int32_t n_max_tokens, bool add_bos, const char * fn,
                         tokenize_report report);

// The buffer form of the oldest files' tokenizer (legacy_llama_v2_tokenize):
// an empty text with add_bos gives the one id 1.
int32_t dp_tokenize_into(const llama_v2_vocab & vocab, const char * text, int32_t * tokens, int32_t n_max_tokens,
                         bool add_bos, const char * fn, tokenize_report report);

// A vector form: the buffer form with first_capacity ids and, when that
// reports more, once more with exactly the count reported. Empty when the
// text cannot be tokenized (already reported).
std::vector<int32_t> tokenize_with_retry(generation gen, int32_t first_capacity,
                                         const std::function<int32_t(int32_t *, int32_t)> & buffer_form);

// The SentencePiece-style vector form: one buffer of text length
// (+ 1 with add_bos) ids, always enough; an over-long text is reported
// under fn and gives no ids.
template <int Generation>
std::vector<int32_t> sp_tokenize_vector(const legacy_vocab<Generation> & vocab, byte_fallback fallback,
                                        const std::string & text, bool add_bos, const char * fn,
                                        tokenize_report report);

// The oldest files' vector form: a first buffer of 8096 ids.
constexpr int32_t k_dp_first_capacity = 8096;
std::vector<int32_t> dp_tokenize_vector(const llama_v2_vocab & vocab, const std::string & text, bool add_bos,
                                        const char * fn, tokenize_report report);

// The text of entry id (raw bytes, NUL-terminated, owned by the
// vocabulary), or null for an id outside 0..n_vocab - 1.
template <int Generation> const char * token_text(const legacy_vocab<Generation> & vocab, int32_t id) {
    if (id < 0 || (size_t) id >= vocab.id_to_token.size()) {
        return nullptr;
    }
    return vocab.id_to_token[id].tok.c_str();
}

} // namespace legacy_llama
