#pragma once

// The vocabulary record of a loaded model and the tokenizer services the
// model loader calls. Loading fills the record; the tokenizers only read it.

#include "llama-impl.h"

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

struct llama_vocab {
    using id    = llama_token;
    using token = std::string;
    // a file may hold any number as a token's kind; only NORMAL (1) is told
    // apart from the rest, so the number is kept as it is
    using ttype = int32_t;

    struct token_data {
        token text;
        float score;
        ttype type;
    };

    enum llama_vocab_type type = LLAMA_VOCAB_TYPE_SPM;

    std::unordered_map<token, id> token_to_id;
    std::vector<token_data>       id_to_token;

    // texts that tokenizing cuts out of raw text before the tokenizer runs
    std::unordered_map<token, id> special_tokens_cache;

    // merge rules of byte-level vocabularies; a lower rank merges first
    std::map<std::pair<std::string, std::string>, int> bpe_ranks;

    id special_bos_id  = 1;
    id special_eos_id  = 2;
    id special_unk_id  = 0;
    id special_sep_id  = -1;
    id special_pad_id  = -1;
    id special_cls_id  = -1;
    id special_mask_id = -1;

    int special_add_bos = -1; // -1 unknown, 0 no, 1 yes
    int special_add_eos = -1; // -1 unknown, 0 no, 1 yes

    id linefeed_id       = 13;
    id special_prefix_id = -1;
    id special_suffix_id = -1;
    id special_middle_id = -1;
    id special_eot_id    = -1;

    bool add_space_prefix = true;

    // The text of a token, or null for an id outside the list; every lookup
    // by an id that came from a file or a default goes through this.
    const char * token_text_or_null(id token_id) const {
        if (token_id < 0 || (size_t) token_id >= id_to_token.size()) {
            return nullptr;
        }
        return id_to_token[(size_t) token_id].text.c_str();
    }

    // The rank of the merge rule (left, right), or -1. Spaces and newlines in
    // either half are first written in the byte alphabet (U+0120, U+010A), so
    // raw-byte words find the rules too.
    int find_bpe_rank(std::string token_left, std::string token_right) const;
};

namespace LLAMA_NS {

// The token of one raw byte; std::out_of_range when the vocabulary has none.
llama_token llama_token_for_byte(const llama_vocab & vocab, uint8_t ch);

// The token ids of a text under the vocabulary's tokenizer.
// Throws what the tokenizers throw (std::invalid_argument for text that is
// not UTF-8 under a BPE or WPM vocabulary, std::runtime_error for a byte
// without a token, or for a vocabulary of type none); a framing token the
// vocabulary lacks is left out with a warning.
std::vector<llama_token> llama_tokenize_impl(const llama_vocab & vocab, std::string raw_text, bool add_special,
                                             bool parse_special);

// Replaces every occurrence of search (not empty), left to right and without
// overlap; replacements are not searched again.
void llama_string_replace_all(std::string & s, const std::string & search, const std::string & replace);

// Every U+2581 becomes a space.
void llama_unescape_whitespace(std::string & word);

// The piece of a token under the context's model, as bytes; empty when the
// token has none.
std::string llama_context_token_piece(const llama_context * ctx, llama_token token);

} // namespace LLAMA_NS

// The piece of a token as the older detokenizer gives it (entry texts without
// byte decoding), which llama_token_to_piece forwards to while
// use_older_tokenizer is set. Exported, but not part of the public header.
extern "C" GGML_API int32_t llama_token_to_piece_old(const struct llama_model * model, llama_token token, char * buf,
                                                     int32_t length);
