// A request's grammar: built from its text, used to filter the candidates
// before every draw, and advanced over the drawn token. Token texts and the
// end-of-stream id come from the loaded format, so this works for every
// model the service loads.

#include "gpttype_samplers.h"

#include "gpttype_state.h"

#include "grammar-parser.h"

#include <cmath>
#include <cstdio>

GGML_API grammar_parser::parse_state parsed_grammar;

void BuildGrammarFromText(const std::string & gammarstr) {
    if (grammar != nullptr) {
        llama_grammar_free(grammar);
        grammar = nullptr;
    }
    if (gammarstr.empty()) {
        return;
    }

    parsed_grammar = grammar_parser::parse(gammarstr.c_str());
    const auto root = parsed_grammar.symbol_ids.find("root");
    // a grammar that parsed into nothing, or has no root to start from, is
    // ignored rather than half built
    if (parsed_grammar.rules.empty() || root == parsed_grammar.symbol_ids.end()) {
        printf("\nIgnored invalid grammar sampler.");
        return;
    }
    if (adapter_debug_mode == 1) {
        grammar_parser::print_grammar(stderr, parsed_grammar);
    }
    std::vector<const llama_grammar_element *> grammar_rules(parsed_grammar.c_rules());
    grammar = llama_grammar_init(grammar_rules.data(), grammar_rules.size(), root->second);
    if (grammar == nullptr) {
        printf("\nIgnored invalid grammar sampler.");
    }
}

void sample_grammar(FileFormat file_format, int32_t n_vocab, llama_token_data_array * candidates,
                    const llama_grammar * grammar) {
    bool allow_eos = false;
    for (const auto & stack : grammar->stacks) {
        if (stack.empty()) {
            allow_eos = true;
            break;
        }
    }
    const llama_token eos = EosTokenForFormat(file_format, n_vocab);

    std::vector<std::pair<std::vector<uint32_t>, llama_partial_utf8>> candidates_decoded;
    std::vector<llama_grammar_candidate> candidates_grammar;
    candidates_decoded.reserve(candidates->size);
    candidates_grammar.reserve(candidates->size);

    const float neg_inf = -INFINITY;
    for (size_t i = 0; i < candidates->size; ++i) {
        const llama_token id = candidates->data[i].id;
        const std::string piece = TokenTextForFormat(id, file_format);
        if (id == eos) {
            if (!allow_eos) {
                candidates->data[i].logit = neg_inf;
            }
        } else if (piece.empty() || piece[0] == 0) {
            candidates->data[i].logit = neg_inf;
        } else {
            candidates_decoded.push_back(decode_utf8(piece.c_str(), grammar->partial_utf8));
            candidates_grammar.push_back({i, candidates_decoded.back().first.data(), candidates_decoded.back().second});
        }
    }

    const auto rejects = llama_grammar_reject_over_stacks(grammar->rules, grammar->stacks, candidates_grammar);
    for (const auto & reject : rejects) {
        candidates->data[reject.index].logit = neg_inf;
    }
}

bool GrammarAcceptToken(FileFormat file_format, int32_t n_vocab, llama_grammar * grammar, llama_token token) {
    if (token == EosTokenForFormat(file_format, n_vocab)) {
        for (const auto & stack : grammar->stacks) {
            if (stack.empty()) {
                return true;
            }
        }
        return false;
    }
    const std::string piece = TokenTextForFormat(token, file_format);
    const auto decoded      = decode_utf8(piece.c_str(), grammar->partial_utf8);
    const auto & code_points = decoded.first;
    llama_grammar_stacks stacks = grammar->stacks;
    llama_grammar_stacks next;
    for (auto it = code_points.begin(), end = code_points.end() - 1; it != end && !stacks.empty(); ++it) {
        llama_grammar_accept(grammar->rules, stacks, *it, next);
        stacks.swap(next);
    }
    // a token after which no stack remains: the grammar state stays as it was
    if (stacks.empty()) {
        return false;
    }
    grammar->stacks       = std::move(stacks);
    grammar->partial_utf8 = decoded.second;
    return true;
}
