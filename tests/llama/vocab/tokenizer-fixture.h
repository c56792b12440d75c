/*
 * Parses a length-prefixed text format strictly in file order and throws std::runtime_error as
 * soon as a keyword, count or string does not fit. The two loaders share fixture_reader: one fills
 * a llama_model that the caller must release with llama_free_model, the other returns plain
 * records. Since fields are positional, a change in the order of reads must be matched by the
 * fixture writers.
 */
#pragma once

// Reader of the vocabulary fixtures and reference tokenizations written by
// tests/js/make-tokenizer-fixtures.mjs and
// tests/llama/vocab/make-spm-fixture.py: a model record filled the way
// vocabulary loading fills it, and per corpus record
// the reference's ids and pre-split words.

#include "llama-model.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

struct reference_record {
    std::string text;
    std::vector<llama_token> ids;
    bool has_words = false;
    std::vector<std::string> words;
};

class fixture_reader {
public:
    // Binary mode keeps the bytes untranslated, so the stored lengths stay exact.
    explicit fixture_reader(const std::string & path) : in(path, std::ios::binary) {
        if (!in) {
            throw std::runtime_error("cannot open " + path);
        }
    }

    void keyword(const char * expected) {
        std::string word;
        in >> word;
        if (word != expected) {
            throw std::runtime_error("expected '" + std::string(expected) + "', found '" + word + "'");
        }
    }

    long long number() {
        long long v = 0;
        if (!(in >> v)) {
            throw std::runtime_error("bad number");
        }
        return v;
    }

    // Reads a word and converts it with std::stof, which also accepts "inf" and "nan", unlike
    // stream extraction into a float. An empty word makes stof throw.
    float real() {
        std::string word;
        in >> word;
        return std::stof(word);
    }

    // "<length> <bytes>"
    std::string string() {
        const long long n = number();
        // Exactly one separator is consumed, so a text may itself start with a space or contain
        // newlines. "3  ab" yields " ab".
        if (n < 0 || in.get() != ' ') {
            throw std::runtime_error("bad string");
        }
        std::string s((size_t) n, '\0');
        in.read(&s[0], n);
        if (in.gcount() != n) {
            throw std::runtime_error("short string");
        }
        return s;
    }

private:
    std::ifstream in;
};

// The model of a NAME.vocab fixture; special texts go to the cache that
// special_token_partition cuts out.
inline llama_model * load_fixture_model(const std::string & path) {
    fixture_reader r(path);
    llama_model * model = new llama_model;
    // The model is a raw pointer, so a throw from any read must free it before the error goes on
    // to the caller.
    try {
        llama_vocab & vocab = model->vocab;
        r.keyword("type");
        vocab.type = (enum llama_vocab_type) r.number();
        r.keyword("ids");
        vocab.special_bos_id  = (llama_token) r.number();
        vocab.special_eos_id  = (llama_token) r.number();
        vocab.special_unk_id  = (llama_token) r.number();
        vocab.special_sep_id  = (llama_token) r.number();
        vocab.special_pad_id  = (llama_token) r.number();
        vocab.special_cls_id  = (llama_token) r.number();
        vocab.special_mask_id = (llama_token) r.number();
        r.keyword("add_space_prefix");
        vocab.add_space_prefix = r.number() != 0;
        r.keyword("tokens");
        const long long n = r.number();
        vocab.id_to_token.resize((size_t) n);
        for (long long i = 0; i < n; ++i) {
            llama_vocab::token_data & t = vocab.id_to_token[(size_t) i];
            t.type                      = (llama_token_type) r.number();
            t.score                     = r.real();
            t.text                      = r.string();
            vocab.token_to_id[t.text]   = (llama_token) i;
        }
        r.keyword("merges");
        const long long m = r.number();
        for (long long i = 0; i < m; ++i) {
            // Both halves are read into named variables first; as two arguments of one call their
            // reading order would be unspecified and the pair could be swapped.
            std::string left  = r.string();
            std::string right = r.string();
            vocab.bpe_ranks.emplace(std::make_pair(std::move(left), std::move(right)), (int) i);
        }
        r.keyword("special");
        const long long k = r.number();
        for (long long i = 0; i < k; ++i) {
            // The id precedes the text in the file, so it is read in its own statement before the
            // subscript reads the string.
            const llama_token id = (llama_token) r.number();
            vocab.special_tokens_cache[r.string()] = id;
        }
        model->hparams.n_vocab = (uint32_t) n;
    } catch (...) {
        llama_free_model(model);
        throw;
    }
    return model;
}

inline std::vector<reference_record> load_fixture_records(const std::string & path) {
    fixture_reader r(path);
    r.keyword("records");
    const long long n = r.number();
    std::vector<reference_record> records((size_t) n);
    for (reference_record & rec : records) {
        rec.text              = r.string();
        const long long count = r.number();
        for (long long i = 0; i < count; ++i) {
            rec.ids.push_back((llama_token) r.number());
        }
        const long long words = r.number();
        // A negative count means the reference has no pre-split words at all, unlike 0, which is a
        // real but empty split. The loop below then runs zero times.
        rec.has_words         = words >= 0;
        for (long long i = 0; i < words; ++i) {
            rec.words.push_back(r.string());
        }
    }
    return records;
}
