#pragma once

// GBNF grammar text into the rule tables of the grammar runtime. Groups and
// repetition operators become generated rules named after the rule they
// appear in, so the tables hold only characters, character sets, rule
// references, alternatives and ends.

#include "llama.h"

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace grammar_parser {

struct parse_state {
    // every name met: defined, referenced and generated rules; ids are
    // given in order of first sight
    std::map<std::string, uint32_t> symbol_ids;
    // by rule id; an id without a definition holds no elements
    std::vector<std::vector<llama_grammar_element>> rules;

    // the first element of every rule, in id order, for llama_grammar_init;
    // valid while the state lives unchanged
    std::vector<const llama_grammar_element *> c_rules();
};

// The rules of the text, or an empty state after printing
// "parse: error parsing grammar: ..." to standard error. Besides syntax
// errors the text is refused when a rule can reach itself without consuming
// a character, or when groups nest deeper than GRAMMAR_MAX_NESTING.
parse_state parse(const char * src);

// Writes every rule as one line; on a malformed table, a message to standard
// error and the lines before it.
void print_grammar(FILE * file, const parse_state & state);

// Parses one rule body at src into rules[rule_id] and returns the position
// after it; throws std::runtime_error with the message on a syntax error.
const char * parse_alternates(parse_state & state, const char * src, const std::string & rule_name,
                              uint32_t rule_id, bool is_nested);

// Groups nested deeper than this are refused, so that the parse cannot
// exhaust the call stack.
constexpr int GRAMMAR_MAX_NESTING = 1000;

} // namespace grammar_parser
