// A C++ caller that sees only the runtime's public header and links only the
// shared library: the grammar runtime's C++ steps and the tokenizer switch
// are declared there and exported, and do what a caller of them relies on.

#include "llama.h"

#include <cstdio>
#include <vector>

int main() {
    // root ::= "a" [b-c]
    const llama_grammar_element root[] = {
        {LLAMA_GRETYPE_CHAR_POSITIVE, 'a'},
        {LLAMA_GRETYPE_CHAR_POSITIVE, 'b'},
        {LLAMA_GRETYPE_CHAR_RNG_UPPER, 'c'},
        {LLAMA_GRETYPE_END, 0},
    };
    const llama_grammar_element * rules[] = {root};
    llama_grammar * grammar = llama_grammar_init(rules, 1, 0);
    if (grammar == nullptr) {
        fprintf(stderr, "no grammar\n");
        return 1;
    }
    const llama_grammar_fault fault = llama_grammar_check_rules(grammar->rules);

    const auto a = decode_utf8("a", grammar->partial_utf8);
    llama_grammar_stacks after_a;
    llama_grammar_accept(grammar->rules, grammar->stacks, a.first[0], after_a);

    // after "a": "c" goes on; "d" cannot, nor the first byte of "\xc3\xa9" (U+00E9)
    const auto c    = decode_utf8("c", {0, 0});
    const auto d    = decode_utf8("d", {0, 0});
    const auto half = decode_utf8("\xc3", {0, 0});
    const std::vector<llama_grammar_candidate> candidates = {
        {0, c.first.data(), c.second}, {1, d.first.data(), d.second}, {2, half.first.data(), half.second}};
    const auto rejects = llama_grammar_reject_over_stacks(grammar->rules, after_a, candidates);

    const bool ok = !fault.found && a.first.size() == 2 && a.first[0] == 'a' && after_a.size() == 1 &&
                    half.second.n_remain == 1 && rejects.size() == 2 && rejects[0].index == 1 &&
                    rejects[1].index == 2 && !use_older_tokenizer;
    llama_grammar_free(grammar);
    if (!ok) {
        fprintf(stderr, "the grammar steps did not give what they declare\n");
        return 1;
    }
    return 0;
}
