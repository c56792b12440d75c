#pragma once

// A model and context made in memory, for the functions that only read the
// vocabulary and the context's generator and clocks: no weights, no backends.

#include "llama-context.h"
#include "llama-model.h"

#include <memory>
#include <string>
#include <vector>

namespace llama_test {

struct FakeContext {
    llama_model model;
    std::unique_ptr<llama_context> ctx;

    // An SPM vocabulary of the given normal entries (their texts are their
    // pieces), after "<unk>", "<s>" and "</s>" (ids 0, 1, 2; "</s>" ends a
    // sequence), and byte entries when asked for.
    explicit FakeContext(const std::vector<std::string> & pieces = {}, bool byte_entries = false,
                         uint32_t n_vocab = 0) {
        llama_vocab & vocab = model.vocab;
        vocab.type          = LLAMA_VOCAB_TYPE_SPM;
        add("<unk>", LLAMA_TOKEN_TYPE_UNKNOWN);
        add("<s>", LLAMA_TOKEN_TYPE_CONTROL);
        add("</s>", LLAMA_TOKEN_TYPE_CONTROL);
        if (byte_entries) {
            for (int b = 0; b < 256; ++b) {
                char buf[8];
                snprintf(buf, sizeof(buf), "<0x%02X>", b);
                add(buf, LLAMA_TOKEN_TYPE_BYTE);
            }
        }
        for (const std::string & p : pieces) {
            add(p, LLAMA_TOKEN_TYPE_NORMAL);
        }
        vocab.special_bos_id = 1;
        vocab.special_eos_id = 2;
        model.hparams.n_vocab = n_vocab ? n_vocab : (uint32_t) vocab.id_to_token.size();
        while (vocab.id_to_token.size() < model.hparams.n_vocab) {
            add("<pad" + std::to_string(vocab.id_to_token.size()) + ">", LLAMA_TOKEN_TYPE_CONTROL);
        }
        ctx = std::make_unique<llama_context>(model);
        ctx->rng.seed(1234);
    }

    llama_token id_of(const std::string & text) const { return model.vocab.token_to_id.at(text); }
    llama_token byte_id(uint8_t b) const { return 3 + b; }

private:
    void add(const std::string & text, llama_token_type type) {
        model.vocab.token_to_id[text] = (llama_token) model.vocab.id_to_token.size();
        model.vocab.id_to_token.push_back({text, 0.0f, type});
    }
};

} // namespace llama_test
