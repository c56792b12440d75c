/*
 * Turns a list of entries into an in-memory model whose token ids are the list positions, then
 * runs text to ids and ids to text through the public llama calls. Both wrappers turn a final
 * negative result into an empty value, so a failed call shows up as a mismatch in the test.
 */
#pragma once

// Builds model records around hand-made or fixture vocabularies, filled the
// way vocabulary loading fills them.

#include "llama-model.h"

#include "llama/llama-test-holders.h"

#include <string>
#include <utility>
#include <vector>

struct vocab_entry {
    std::string text;
    float score           = 0.0f;
    llama_token_type type = LLAMA_TOKEN_TYPE_NORMAL;
};

inline llama_test::Model make_model(enum llama_vocab_type type, const std::vector<vocab_entry> & entries,
                                    const std::vector<std::pair<std::string, std::string>> & merges = {}) {
    llama_test::Model model(new llama_model);
    llama_vocab & vocab = model->vocab;
    vocab.type          = type;
    for (const vocab_entry & e : entries) {
        // The size is read before the push, so it equals the new entry's id. With duplicate texts
        // the later id wins here, while both entries stay in id_to_token.
        vocab.token_to_id[e.text] = (llama_token) vocab.id_to_token.size();
        vocab.id_to_token.push_back({e.text, e.score, e.type});
    }
    for (size_t i = 0; i < merges.size(); ++i) {
        // The rank is the list position; emplace keeps the first one if a pair repeats.
        vocab.bpe_ranks.emplace(merges[i], (int) i);
    }
    model->hparams.n_vocab = (uint32_t) entries.size();
    return model;
}

// The ids of a text, through the exported entry.
inline std::vector<llama_token> tokenize(const llama_model * model, const std::string & text, bool add_special,
                                         bool parse_special) {
    std::vector<llama_token> ids(text.size() + 4);
    const int32_t n = llama_tokenize(model, text.data(), (int32_t) text.size(), ids.data(), (int32_t) ids.size(),
                                     add_special, parse_special);
    ids.resize(n < 0 ? 0 : (size_t) n);
    return ids;
}

inline std::string piece(const llama_model * model, llama_token token) {
    std::string buf(8, '\0');
    int32_t n = llama_token_to_piece(model, token, &buf[0], (int32_t) buf.size());
    // A negative result is the size needed: -12 means resize to 12 and ask again.
    if (n < 0) {
        buf.resize((size_t) -n);
        n = llama_token_to_piece(model, token, &buf[0], (int32_t) buf.size());
    }
    buf.resize(n < 0 ? 0 : (size_t) n);
    return buf;
}
