#pragma once

// The grammar runtime: a set of parse stacks over a grammar's rule tables,
// advanced one code point at a time, and the test of candidate token texts
// against them. The generation service drives the same steps through these
// functions with token texts of its own.

#include "llama-impl.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// An unfinished UTF-8 character: the bits read so far and the continuation
// bytes still expected (0: none; -1: the text was not UTF-8).
struct llama_partial_utf8 {
    uint32_t value;
    int n_remain;
};

// One token under test: its position in the candidate array, the code points
// of its text still to match (ended by 0), and its unfinished character.
struct llama_grammar_candidate {
    size_t index;
    const uint32_t * code_points;
    llama_partial_utf8 partial_utf8;
};

using llama_grammar_rule   = std::vector<llama_grammar_element>;
using llama_grammar_rules  = std::vector<llama_grammar_rule>;
// Positions inside the rules; the last one is the character set to match
// next, the others where to go on once the one above is done. An empty stack
// is a complete text.
using llama_grammar_stack  = std::vector<const llama_grammar_element *>;
using llama_grammar_stacks = std::vector<llama_grammar_stack>;

struct llama_grammar {
    llama_grammar_rules rules;   // every rule ends with its END element
    llama_grammar_stacks stacks; // no two equal; none at all once dead
    llama_partial_utf8 partial_utf8;
};

namespace LLAMA_NS {

// Most parse stacks one step may build. Ambiguous grammars can make their
// number grow exponentially with the text or with the nesting of rules; a
// step that would pass this leaves no stacks.
constexpr size_t LLAMA_GRAMMAR_MAX_STACKS = 1 << 14;

// What is wrong with rule tables, and in which rule; found is false when
// they are sound.
struct llama_grammar_fault {
    bool found;
    size_t rule;
    std::string what;
};

// Checks rule tables whose rules each end with END (an empty rule is one
// never defined): element kinds, character sets, references, and that no
// rule reaches itself without consuming a character, which would expand
// without end.
llama_grammar_fault llama_grammar_check_rules(const llama_grammar_rules & rules);

// The stacks after code point chr; new_stacks is cleared first. Empty when no
// stack matches, or when the step would build more than
// LLAMA_GRAMMAR_MAX_STACKS stacks.
void llama_grammar_accept(const llama_grammar_rules & rules, const llama_grammar_stacks & stacks, uint32_t chr,
                          llama_grammar_stacks & new_stacks);

// The code points of src (ended by 0) after the unfinished character
// partial_start, and the unfinished character at its end. Text that is not
// UTF-8 gives only the 0 and n_remain -1.
std::pair<std::vector<uint32_t>, llama_partial_utf8> decode_utf8(const std::string & src,
                                                                 llama_partial_utf8 partial_start);

// The candidates that no stack can accept, in their order. With no stacks at
// all (a dead grammar) that is every candidate. Expansions past
// LLAMA_GRAMMAR_MAX_STACKS stacks are not followed, so such a step rejects
// more rather than less.
std::vector<llama_grammar_candidate> llama_grammar_reject_over_stacks(
    const llama_grammar_rules & rules, const llama_grammar_stacks & stacks,
    const std::vector<llama_grammar_candidate> & candidates);

} // namespace LLAMA_NS
