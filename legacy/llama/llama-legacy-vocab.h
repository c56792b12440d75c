#pragma once

// The vocabulary records of both legacy LLaMA generations: entries in id
// order with their scores, and the text-to-id map (a repeated text maps to
// its later id; both entries stay in the list).

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace legacy_llama {

template <int Generation> struct legacy_vocab {
    using id    = int32_t;
    using token = std::string;

    struct token_score {
        token tok;
        float score;
    };

    std::unordered_map<token, id> token_to_id;
    std::vector<token_score>      id_to_token;
};

using llama_v2_vocab = legacy_vocab<2>;
using llama_v3_vocab = legacy_vocab<3>;

// Fixed special ids of both generations, not read from the vocabulary.
constexpr int32_t k_token_bos = 1;
constexpr int32_t k_token_eos = 2;
constexpr int32_t k_token_nl  = 13;

} // namespace legacy_llama
