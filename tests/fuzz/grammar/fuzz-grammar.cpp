// Fuzz target of the GBNF parser and the grammar runtime. The input is
// grammar text, then after a NUL byte the texts of a few candidate tokens
// separated by 0x01 bytes. A parsed grammar is printed, started at "root" and
// driven for a few steps: every candidate is tested against the stacks, and
// the first one accepted is fed through them, on the grammar and on a copy.
// An input that begins with 0xFF instead holds raw rule tables (8-byte
// elements, rules split at END elements) for llama_grammar_init itself.
//
// Built as a libFuzzer target with clang and, with any compiler, into the
// corpus replay driver.

#include "grammar-parser.h"
#include "llama-grammar.h"

#include "fuzz-input.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

using namespace LLAMA_NS;

FILE * sink() {
    static FILE * f = fopen("/dev/null", "w");
    return f;
}

void check(bool ok) {
    if (!ok) {
        abort();
    }
}

// Feeds the token texts through the grammar for a few steps.
void drive(llama_grammar * grammar, const std::vector<std::string> & texts) {
    llama_grammar * copy = llama_grammar_copy(grammar);
    check(copy != nullptr);
    for (int step = 0; step < 8 && !grammar->stacks.empty(); ++step) {
        std::vector<std::vector<uint32_t>> code_points;
        std::vector<llama_grammar_candidate> candidates;
        code_points.reserve(texts.size());
        for (size_t i = 0; i < texts.size(); ++i) {
            auto decoded = decode_utf8(texts[i], grammar->partial_utf8);
            code_points.push_back(std::move(decoded.first));
            candidates.push_back({i, code_points.back().data(), decoded.second});
        }
        const auto rejects = llama_grammar_reject_over_stacks(grammar->rules, grammar->stacks, candidates);
        check(rejects.size() <= candidates.size());
        std::vector<bool> rejected(texts.size(), false);
        for (const auto & r : rejects) {
            check(r.index < texts.size());
            rejected[r.index] = true;
        }
        size_t pick = 0;
        while (pick < texts.size() && rejected[pick]) {
            pick++;
        }
        if (pick == texts.size()) {
            break;
        }
        // an accepted candidate leaves stacks after it, on both grammars
        for (llama_grammar * g : {grammar, copy}) {
            llama_grammar_stacks next;
            for (const uint32_t * c = code_points[pick].data(); *c != 0; ++c) {
                llama_grammar_accept(g->rules, g->stacks, *c, next);
                g->stacks.swap(next);
            }
            g->partial_utf8 = candidates[pick].partial_utf8;
        }
        check(grammar->stacks.size() == copy->stacks.size());
    }
    llama_grammar_free(copy);
}

std::vector<std::string> split_texts(const uint8_t * data, size_t size) {
    std::vector<std::string> texts;
    std::string cur;
    for (size_t i = 0; i < size && texts.size() < 64; ++i) {
        if (data[i] == 0x01) {
            texts.push_back(cur);
            cur.clear();
        } else {
            cur.push_back((char) data[i]);
        }
    }
    texts.push_back(cur);
    return texts;
}

// Whether llama_grammar_init accepts the tables.
bool raw_tables(const uint8_t * data, size_t size) {
    std::vector<std::vector<llama_grammar_element>> rules(1);
    for (size_t i = 0; i + 8 <= size && rules.size() < 256; i += 8) {
        llama_grammar_element e;
        memcpy(&e, data + i, sizeof(e));
        int32_t kind;
        memcpy(&kind, data + i, sizeof(kind));
        // small rule ids, so that references have a chance to hit
        if (kind == LLAMA_GRETYPE_RULE_CALL) {
            e.value %= 16;
        }
        rules.back().push_back(e);
        if (kind == LLAMA_GRETYPE_END) {
            rules.emplace_back();
        }
    }
    rules.back().push_back({LLAMA_GRETYPE_END, 0});
    std::vector<const llama_grammar_element *> c_rules;
    for (const auto & r : rules) {
        c_rules.push_back(r.data());
    }
    llama_grammar * grammar = llama_grammar_init(c_rules.data(), c_rules.size(), 0);
    if (grammar == nullptr) {
        return false;
    }
    drive(grammar, {"a", "{\"", "0", "\xc3", " ", "ab"});
    llama_grammar_free(grammar);
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    if (size > 0 && data[0] == 0xFF) {
        return fuzz_verdict(raw_tables(data + 1, size - 1));
    }
    const uint8_t * nul = (const uint8_t *) memchr(data, 0, size);
    const size_t text_len = nul ? (size_t) (nul - data) : size;
    const std::string text((const char *) data, text_len);

    grammar_parser::parse_state state = grammar_parser::parse(text.c_str());
    if (state.rules.empty()) {
        return fuzz_verdict(false);
    }
    grammar_parser::print_grammar(sink(), state);

    const auto root = state.symbol_ids.find("root");
    if (root == state.symbol_ids.end()) {
        return fuzz_verdict(false);
    }
    std::vector<const llama_grammar_element *> c_rules = state.c_rules();
    llama_grammar * grammar = llama_grammar_init(c_rules.data(), c_rules.size(), root->second);
    if (grammar == nullptr) {
        return fuzz_verdict(false);
    }
    const std::vector<std::string> texts =
        nul ? split_texts(nul + 1, size - text_len - 1) : std::vector<std::string>{"a", "1", " ", "\""};
    drive(grammar, texts);
    llama_grammar_free(grammar);
    return fuzz_verdict(true);
}
