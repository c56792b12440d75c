#pragma once

// The vocabulary of the older GPT-family runtimes and its tokenizer. The
// model loaders fill one record from their files; the generation service
// keeps one for the whole process and tokenizes every text of those formats
// through gpt_tokenize.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct gpt_vocab {
    using id = int32_t;
    using token = std::string;

    std::map<token, id> token_to_id; // byte-wise ordered; a repeated text keeps its last id
    std::map<id, token> id_to_token;
    std::vector<std::string> special_tokens; // split out of a text before anything else, in list order

    // Appends without checking for duplicates.
    void add_special_token(const std::string & token);
};

// Appends the words of text to words in text order (words is not cleared).
// The words are the matches of
//   's|'t|'re|'ve|'m|'ll|'d| ?[[:alpha:]]+| ?[[:digit:]]+|
//   ?[^\s[:alpha:][:digit:]]+|\s+(?!\S)|\s+
// searched one after the other, with the classes of the classic locale;
// every byte belongs to exactly one word. Linear time, constant stack.
void gpt_split_words(std::string text, std::vector<std::string> & words);

// The ids of text: special tokens first (the leftmost occurrence, the one
// listed first at a position), the words of the pieces between them, then
// per word the greedy longest vocabulary match from the left. A byte that
// no entry covers is reported on standard error and skipped. Only reads
// vocab.
std::vector<gpt_vocab::id> gpt_tokenize(const gpt_vocab & vocab, const std::string & text);
