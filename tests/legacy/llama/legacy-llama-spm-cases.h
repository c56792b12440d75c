#pragma once

// The sentencepiece cases of make_spm_fixtures.py: its vocabularies read
// the way the legacy loaders fill theirs, and its table of texts with the
// ids the sentencepiece library gives.

#include "llama-legacy-vocab.h"

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace legacy_llama_test {

inline std::string unhex(const std::string & hex) {
    std::string out;
    if (hex == "-") {
        return out;
    }
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back((char) std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    return out;
}

// The loaders' rule: entries in id order, a repeated text maps to its
// later id.
template <int G> void add_entry(legacy_llama::legacy_vocab<G> & vocab, const std::string & text, float score) {
    vocab.token_to_id[text] = (int32_t) vocab.id_to_token.size();
    vocab.id_to_token.push_back({ text, score });
}

template <int G> legacy_llama::legacy_vocab<G> read_vocab(const std::string & path) {
    legacy_llama::legacy_vocab<G> vocab;
    std::ifstream f(path);
    std::string score, hex;
    while (f >> score >> hex) {
        add_entry(vocab, unhex(hex), std::stof(score));
    }
    return vocab;
}

struct spm_case {
    std::string          name;
    std::string          text;
    std::vector<int32_t> ids;
};

inline std::vector<spm_case> read_cases(const std::string & path) {
    std::vector<spm_case> out;
    std::ifstream f(path);
    std::string line;
    while (std::getline(f, line)) {
        std::istringstream in(line);
        spm_case c;
        std::string hex;
        in >> c.name >> hex;
        c.text = unhex(hex);
        for (int32_t id; in >> id;) {
            c.ids.push_back(id);
        }
        out.push_back(c);
    }
    return out;
}

} // namespace legacy_llama_test
