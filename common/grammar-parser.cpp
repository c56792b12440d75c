// The GBNF parser: one pass over the text, errors as exceptions caught by
// parse, then checks of the whole table.

#include "grammar-parser.h"

#include <exception>
#include <stdexcept>
#include <utility>

namespace grammar_parser {

namespace {

// Ids are dense: a new name gets the number of names so far. A generated name
// already taken by the text keeps its rule; the generated rule is named with
// the next free number instead.
uint32_t new_symbol_id(parse_state & state, const std::string & base_name) {
    const uint32_t next_id = (uint32_t) state.symbol_ids.size();
    for (uint32_t suffix = next_id;; ++suffix) {
        // The id stays next_id however far the suffix moves: with 3 names held and root_3 among
        // them, root_4 is stored with id 3.
        const std::string name = base_name + '_' + std::to_string(suffix);
        if (state.symbol_ids.emplace(name, next_id).second) {
            return next_id;
        }
    }
}

// emplace leaves an existing entry alone and returns it, so a reference that comes before the
// definition and the definition itself share one id.
uint32_t get_symbol_id(parse_state & state, const char * src, size_t len) {
    const uint32_t next_id = (uint32_t) state.symbol_ids.size();
    return state.symbol_ids.emplace(std::string(src, len), next_id).first->second;
}

// Growing the table leaves empty entries for ids not defined yet, and parse later takes an empty
// entry for an undefined rule. That works because stored rules hold at least an END element. A
// second definition of a name replaces the first.
void add_rule(parse_state & state, uint32_t rule_id, const std::vector<llama_grammar_element> & rule) {
    if (state.rules.size() <= rule_id) {
        state.rules.resize(rule_id + 1);
    }
    state.rules[rule_id] = rule;
}

bool is_word_char(char c) {
    return ('a' <= c && c <= 'z') || ('A' <= c && c <= 'Z') || c == '-' || ('0' <= c && c <= '9');
}

int hex_value(char c) {
    if ('0' <= c && c <= '9') {
        return c - '0';
    }
    if ('a' <= c && c <= 'f') {
        return c - 'a' + 10;
    }
    if ('A' <= c && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Needs exactly size digits: a shorter run, stopped by another character or the terminator,
// throws. The digits 41 give (4 << 4) + 1, or 0x41. Eight digits just fill the uint32_t, so no
// escape overflows it.
std::pair<uint32_t, const char *> parse_hex(const char * src, int size) {
    const char * pos = src;
    const char * end = src + size;
    uint32_t value   = 0;
    for (; pos < end && *pos; pos++) {
        const int digit = hex_value(*pos);
        if (digit < 0) {
            break;
        }
        value = (value << 4) + (uint32_t) digit;
    }
    if (pos != end) {
        throw std::runtime_error("expecting " + std::to_string(size) + " hex chars at " + src);
    }
    return {value, pos};
}

// One UTF-8 sequence as its lead byte announces it; continuation bytes are
// taken as they come.
std::pair<uint32_t, const char *> decode_utf8(const char * src) {
    static const int lookup[] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 3, 4};
    const uint8_t first_byte = (uint8_t) *src;
    const uint8_t highbits   = first_byte >> 4;
    const int len            = lookup[highbits];
    // The mask clears the lead byte's length bits. For the bytes C3 A9, len is 2 and the mask
    // 0x3F, which leaves 3; the next byte adds 0x29 to 3 << 6, giving U+00E9.
    const uint8_t mask       = (uint8_t) ((1 << (8 - len)) - 1);
    uint32_t value           = first_byte & mask;
    const char * end         = src + len;
    const char * pos         = src + 1;
    for (; pos < end && *pos; pos++) {
        value = (value << 6) + ((uint8_t) *pos & 0x3F);
    }
    return {value, pos};
}

// With newline_ok false the skip stops at a line break, which is what ends a top-level rule. A
// comment is dropped up to its line break but not including it, so a rule followed by a comment
// still ends there.
const char * skip_space(const char * pos, bool newline_ok) {
    while (*pos) {
        if (*pos == ' ' || *pos == '\t') {
            pos++;
        } else if (*pos == '#') {
            while (*pos && *pos != '\r' && *pos != '\n') {
                pos++;
            }
        } else if (newline_ok && (*pos == '\r' || *pos == '\n')) {
            pos++;
        } else {
            break;
        }
    }
    return pos;
}

// The terminator is not a word character, so the scan needs no separate end test. Because an empty
// name throws, parse_rule either consumes text or fails, and the loop in parse is sure to finish.
const char * parse_name(const char * src) {
    const char * pos = src;
    while (is_word_char(*pos)) {
        pos++;
    }
    if (pos == src) {
        throw std::runtime_error(std::string("expecting name at ") + src);
    }
    return pos;
}

// Returns the code point of one character or escape and the position after it. Throwing at the end
// of the text is what stops the quote and bracket loops of parse_sequence when the closing
// character is absent.
std::pair<uint32_t, const char *> parse_char(const char * src) {
    if (*src == '\\') {
        switch (src[1]) {
            case 'x': return parse_hex(src + 2, 2);
            case 'u': return parse_hex(src + 2, 4);
            case 'U': return parse_hex(src + 2, 8);
            case 't': return {'\t', src + 2};
            case 'r': return {'\r', src + 2};
            case 'n': return {'\n', src + 2};
            case '\\':
            case '"':
            case '[':
            case ']':
                return {(uint8_t) src[1], src + 2};
            default:
                throw std::runtime_error(std::string("unknown escape at ") + src);
        }
    } else if (*src) {
        return decode_utf8(src);
    }
    throw std::runtime_error("unexpected end of input");
}

const char * parse_alternates_at(parse_state & state, const char * src, const std::string & rule_name,
                                 uint32_t rule_id, bool is_nested, int depth);

// Appends one alternative to out_elements and stops at the first character it can't use, such as
// '|' or ')', which the caller must judge. last_sym_start marks where the latest item begins,
// since a repetition operator applies to that whole item. is_nested lets items inside a group span
// lines.
const char * parse_sequence(parse_state & state, const char * src, const std::string & rule_name,
                            std::vector<llama_grammar_element> & out_elements, bool is_nested, int depth) {
    // Starting at the current end rejects an operator with nothing before it, even after a '|',
    // where the earlier alternatives already sit in the vector.
    size_t last_sym_start = out_elements.size();
    const char * pos      = src;
    while (*pos) {
        if (*pos == '"') { // literal string
            pos++;
            // Set before the characters are added, so in "ab"* the operator covers both elements,
            // not just the b.
            last_sym_start = out_elements.size();
            while (*pos != '"') {
                const auto char_pair = parse_char(pos);
                pos                  = char_pair.second;
                out_elements.push_back({LLAMA_GRETYPE_CHAR_POSITIVE, char_pair.first});
            }
            pos = skip_space(pos + 1, is_nested);
        } else if (*pos == '[') { // char range(s)
            pos++;
            enum llama_gretype start_type = LLAMA_GRETYPE_CHAR_POSITIVE;
            if (*pos == '^') {
                pos++;
                start_type = LLAMA_GRETYPE_CHAR_NOT;
            }
            last_sym_start = out_elements.size();
            while (*pos != ']') {
                const auto char_pair = parse_char(pos);
                pos                  = char_pair.second;
                // Only the first element carries the positive or negated type; later ones extend
                // it. [^a-z0] becomes CHAR_NOT a, CHAR_RNG_UPPER z, CHAR_ALT 0.
                const enum llama_gretype type =
                    last_sym_start < out_elements.size() ? LLAMA_GRETYPE_CHAR_ALT : start_type;
                out_elements.push_back({type, char_pair.first});
                // A '-' right before the closing bracket is an ordinary character, so [a-] holds a
                // and '-'.
                if (pos[0] == '-' && pos[1] != ']') {
                    const auto endchar_pair = parse_char(pos + 1);
                    pos                     = endchar_pair.second;
                    out_elements.push_back({LLAMA_GRETYPE_CHAR_RNG_UPPER, endchar_pair.first});
                }
            }
            pos = skip_space(pos + 1, is_nested);
        } else if (is_word_char(*pos)) { // rule reference
            const char * name_end    = parse_name(pos);
            const uint32_t ref_rule_id = get_symbol_id(state, pos, (size_t) (name_end - pos));
            pos                      = skip_space(name_end, is_nested);
            last_sym_start           = out_elements.size();
            out_elements.push_back({LLAMA_GRETYPE_RULE_CALL, ref_rule_id});
        } else if (*pos == '(') { // grouping
            // Each group adds a level of recursion, so the limit keeps deep nesting from
            // exhausting the stack.
            if (depth >= GRAMMAR_MAX_NESTING) {
                throw std::runtime_error("groups nested deeper than " + std::to_string(GRAMMAR_MAX_NESTING) +
                                         " at " + pos);
            }
            pos                        = skip_space(pos + 1, true);
            const uint32_t sub_rule_id = new_symbol_id(state, rule_name);
            pos                        = parse_alternates_at(state, pos, rule_name, sub_rule_id, true, depth + 1);
            last_sym_start             = out_elements.size();
            out_elements.push_back({LLAMA_GRETYPE_RULE_CALL, sub_rule_id});
            if (*pos != ')') {
                throw std::runtime_error(std::string("expecting ')' at ") + pos);
            }
            pos = skip_space(pos + 1, is_nested);
        } else if (*pos == '*' || *pos == '+' || *pos == '?') { // repetition operator
            if (last_sym_start == out_elements.size()) {
                throw std::runtime_error(std::string("expecting preceding item to */+/? at ") + pos);
            }
            // S* --> S' ::= S S' |
            // S+ --> S' ::= S S' | S
            // S? --> S' ::= S |
            const uint32_t sub_rule_id = new_symbol_id(state, rule_name);
            // Copied before out_elements is cut back below. For "a"+ with new id 5, the new rule
            // becomes a, call 5, ALTERNATE, a, END, and the enclosing rule keeps only call 5.
            std::vector<llama_grammar_element> sub_rule(out_elements.begin() + (std::ptrdiff_t) last_sym_start,
                                                        out_elements.end());
            if (*pos == '*' || *pos == '+') {
                sub_rule.push_back({LLAMA_GRETYPE_RULE_CALL, sub_rule_id});
            }
            // For * and ? nothing but END follows this ALTERNATE, and that empty alternative is
            // what lets the item be absent.
            sub_rule.push_back({LLAMA_GRETYPE_ALTERNATE, 0});
            if (*pos == '+') {
                sub_rule.insert(sub_rule.end(), out_elements.begin() + (std::ptrdiff_t) last_sym_start,
                                out_elements.end());
            }
            sub_rule.push_back({LLAMA_GRETYPE_END, 0});
            add_rule(state, sub_rule_id, sub_rule);

            // the item becomes a reference to the new rule, which a further
            // operator applies to
            out_elements.resize(last_sym_start);
            out_elements.push_back({LLAMA_GRETYPE_RULE_CALL, sub_rule_id});

            pos = skip_space(pos + 1, is_nested);
        } else {
            break;
        }
    }
    return pos;
}

// Gathers the alternatives into one flat list, split by ALTERNATE and closed by END, and stores it
// under rule_id. END is added even when nothing was parsed, so an empty alternative is accepted
// and the stored rule is never empty.
const char * parse_alternates_at(parse_state & state, const char * src, const std::string & rule_name,
                                 uint32_t rule_id, bool is_nested, int depth) {
    std::vector<llama_grammar_element> rule;
    const char * pos = parse_sequence(state, src, rule_name, rule, is_nested, depth);
    while (*pos == '|') {
        rule.push_back({LLAMA_GRETYPE_ALTERNATE, 0});
        // Line breaks are allowed after '|' even at the top level, so a rule can continue on the
        // next line when '|' ends the current one.
        pos = skip_space(pos + 1, true);
        pos = parse_sequence(state, pos, rule_name, rule, is_nested, depth);
    }
    rule.push_back({LLAMA_GRETYPE_END, 0});
    add_rule(state, rule_id, rule);
    return pos;
}

// Parses one definition and returns the start of the next. The name gets its id before the body is
// read, so the first rule of a text has id 0.
const char * parse_rule(parse_state & state, const char * src) {
    const char * name_end = parse_name(src);
    const char * pos      = skip_space(name_end, false);
    const size_t name_len = (size_t) (name_end - src);
    const uint32_t rule_id = get_symbol_id(state, src, name_len);
    const std::string name(src, name_len);

    if (!(pos[0] == ':' && pos[1] == ':' && pos[2] == '=')) {
        throw std::runtime_error(std::string("expecting ::= at ") + pos);
    }
    pos = skip_space(pos + 3, true);

    pos = parse_alternates_at(state, pos, name, rule_id, false, 0);

    if (*pos == '\r') {
        pos += pos[1] == '\n' ? 2 : 1;
    } else if (*pos == '\n') {
        pos++;
    } else if (*pos) {
        // Text that parse_sequence stopped at without judging it, such as a stray ')', is rejected
        // here.
        throw std::runtime_error(std::string("expecting newline or end at ") + pos);
    }
    return skip_space(pos, true);
}

// The first name, in name order, of a rule id.
const std::string & name_of(const parse_state & state, uint32_t id) {
    for (const auto & kv : state.symbol_ids) {
        if (kv.second == id) {
            return kv.first;
        }
    }
    throw std::runtime_error("rule " + std::to_string(id) + " has no name");
}

} // namespace

const char * parse_alternates(parse_state & state, const char * src, const std::string & rule_name,
                              uint32_t rule_id, bool is_nested) {
    return parse_alternates_at(state, src, rule_name, rule_id, is_nested, 0);
}

// Returns a complete, checked table, or prints the error to stderr and returns a
// default-constructed state. Nothing of a partly read grammar gets out. Empty rules therefore mean
// failure or a text that defines none.
parse_state parse(const char * src) {
    try {
        parse_state state;
        const char * pos = skip_space(src, true);
        while (*pos) {
            pos = parse_rule(state, pos);
        }
        // every referenced rule must be defined
        for (const auto & rule : state.rules) {
            for (const auto & elem : rule) {
                if (elem.type == LLAMA_GRETYPE_RULE_CALL) {
                    // An id past the end belongs to a name referenced after the last stored rule;
                    // an empty entry lies below a higher id that was stored. With only a ::= b, b
                    // has id 1 and the table has size 1.
                    if (elem.value >= state.rules.size() || state.rules[elem.value].empty()) {
                        throw std::runtime_error("Undefined rule identifier '" + name_of(state, elem.value) + "'");
                    }
                }
            }
        }
        // and none may expand without end
        const llama_grammar_fault fault = llama_grammar_check_rules(state.rules);
        if (fault.found) {
            throw std::runtime_error("rule '" + name_of(state, (uint32_t) fault.rule) + "' " + fault.what);
        }
        return state;
    } catch (const std::exception & err) {
        fprintf(stderr, "%s: error parsing grammar: %s\n", __func__, err.what());
        return parse_state();
    }
}

namespace {

void print_grammar_char(FILE * file, uint32_t c) {
    if (0x20 <= c && c <= 0x7f) {
        fprintf(file, "%c", (char) c);
    } else {
        // cop out of encoding UTF-8
        fprintf(file, "<U+%04X>", c);
    }
}

bool is_char_element(llama_grammar_element elem) {
    switch (elem.type) {
        case LLAMA_GRETYPE_CHAR_POSITIVE:
        case LLAMA_GRETYPE_CHAR_NOT:
        case LLAMA_GRETYPE_CHAR_ALT:
        case LLAMA_GRETYPE_CHAR_RNG_UPPER:
            return true;
        default:
            return false;
    }
}

const std::string & printed_name(const std::map<uint32_t, std::string> & names, uint32_t id) {
    const auto it = names.find(id);
    if (it == names.end()) {
        throw std::runtime_error("rule " + std::to_string(id) + " has no name");
    }
    return it->second;
}

// Writes the rule on one line in GBNF form. Literals aren't restored: each character becomes its
// own class, so "ab" prints as [a] [b]. A malformed rule throws, perhaps after part of the line is
// written.
void print_rule(FILE * file, uint32_t rule_id, const std::vector<llama_grammar_element> & rule,
                const std::map<uint32_t, std::string> & symbol_id_names) {
    if (rule.empty() || rule.back().type != LLAMA_GRETYPE_END) {
        throw std::runtime_error("malformed rule, does not end with LLAMA_GRETYPE_END: " + std::to_string(rule_id));
    }
    fprintf(file, "%s ::= ", printed_name(symbol_id_names, rule_id).c_str());
    // Leaves out the final END, so an END met inside the loop is misplaced, and rule[i + 1] below
    // always exists.
    for (size_t i = 0, end = rule.size() - 1; i < end; i++) {
        const llama_grammar_element elem = rule[i];
        switch (elem.type) {
            case LLAMA_GRETYPE_END:
                throw std::runtime_error("unexpected end of rule: " + std::to_string(rule_id) + "," +
                                         std::to_string(i));
            case LLAMA_GRETYPE_ALTERNATE:
                fprintf(file, "| ");
                break;
            case LLAMA_GRETYPE_RULE_CALL:
                fprintf(file, "%s ", printed_name(symbol_id_names, elem.value).c_str());
                break;
            case LLAMA_GRETYPE_CHAR_POSITIVE:
                fprintf(file, "[");
                print_grammar_char(file, elem.value);
                break;
            case LLAMA_GRETYPE_CHAR_NOT:
                fprintf(file, "[^");
                print_grammar_char(file, elem.value);
                break;
            case LLAMA_GRETYPE_CHAR_RNG_UPPER:
                if (i == 0 || !is_char_element(rule[i - 1])) {
                    throw std::runtime_error("LLAMA_GRETYPE_CHAR_RNG_UPPER without preceding char: " +
                                             std::to_string(rule_id) + "," + std::to_string(i));
                }
                fprintf(file, "-");
                print_grammar_char(file, elem.value);
                break;
            case LLAMA_GRETYPE_CHAR_ALT:
                if (i == 0 || !is_char_element(rule[i - 1])) {
                    throw std::runtime_error("LLAMA_GRETYPE_CHAR_ALT without preceding char: " +
                                             std::to_string(rule_id) + "," + std::to_string(i));
                }
                print_grammar_char(file, elem.value);
                break;
        }
        if (is_char_element(elem)) {
            // Looks ahead so that the bracket closes only after the last element of a class.
            // CHAR_NOT a, CHAR_RNG_UPPER z, END prints [^a, then -z, then the closing bracket.
            switch (rule[i + 1].type) {
                case LLAMA_GRETYPE_CHAR_ALT:
                case LLAMA_GRETYPE_CHAR_RNG_UPPER:
                    break;
                default:
                    fprintf(file, "] ");
            }
        }
    }
    fprintf(file, "\n");
}

} // namespace

// Prints the rules in id order. A failure is reported on stderr and ends the output, leaving what
// was already written in the file.
void print_grammar(FILE * file, const parse_state & state) {
    try {
        std::map<uint32_t, std::string> symbol_id_names;
        for (const auto & kv : state.symbol_ids) {
            symbol_id_names[kv.second] = kv.first;
        }
        for (size_t i = 0, end = state.rules.size(); i < end; i++) {
            print_rule(file, (uint32_t) i, state.rules[i], symbol_id_names);
        }
    } catch (const std::exception & err) {
        fprintf(stderr, "\n%s: error printing grammar: %s\n", __func__, err.what());
    }
}

// Entry i points at the elements of rule i without their number, so a reader must rely on the
// closing END. The pointers lead into this state's vectors and hold only while the state lives and
// its rules stay unchanged.
std::vector<const llama_grammar_element *> parse_state::c_rules() {
    std::vector<const llama_grammar_element *> ret;
    ret.reserve(rules.size());
    for (const auto & rule : rules) {
        ret.push_back(rule.data());
    }
    return ret;
}

} // namespace grammar_parser
