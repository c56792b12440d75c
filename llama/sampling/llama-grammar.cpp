// The grammar runtime: a nondeterministic pushdown recogniser over the rule
// tables of a parsed grammar, and the test of candidate tokens against it.

#include "llama-grammar.h"

#include "llama-context.h"
#include "llama-model.h"
#include "llama-vocab.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <unordered_set>

namespace LLAMA_NS {

namespace {

// The kind of an element as stored: tables from a caller may hold any number
// there, which must not be loaded as the enumeration before it is checked.
int32_t kind_of(const llama_grammar_element & e) {
    int32_t kind;
    memcpy(&kind, &e.type, sizeof(kind));
    return kind;
}

bool is_end_of_sequence(const llama_grammar_element * pos) {
    return pos->type == LLAMA_GRETYPE_END || pos->type == LLAMA_GRETYPE_ALTERNATE;
}

// Whether the character set at pos holds chr, and the position past the set.
std::pair<bool, const llama_grammar_element *> match_char(const llama_grammar_element * pos, const uint32_t chr) {
    const bool is_positive_char = pos->type == LLAMA_GRETYPE_CHAR_POSITIVE;
    GGML_ASSERT(is_positive_char || pos->type == LLAMA_GRETYPE_CHAR_NOT);
    bool found = false;
    do {
        if (pos[1].type == LLAMA_GRETYPE_CHAR_RNG_UPPER) {
            found = found || (pos->value <= chr && chr <= pos[1].value);
            pos += 2;
        } else {
            found = found || pos->value == chr;
            pos += 1;
        }
    } while (pos->type == LLAMA_GRETYPE_CHAR_ALT);
    return {found == is_positive_char, pos};
}

// Whether the unfinished character could still become one the set at pos
// accepts, judged by the range of code points its completions span.
bool match_partial_char(const llama_grammar_element * pos, const llama_partial_utf8 partial_utf8) {
    const bool is_positive_char = pos->type == LLAMA_GRETYPE_CHAR_POSITIVE;
    GGML_ASSERT(is_positive_char || pos->type == LLAMA_GRETYPE_CHAR_NOT);

    const uint32_t partial_value = partial_utf8.value;
    const int n_remain           = partial_utf8.n_remain;

    // invalid text, or a two-byte lead that could only spell a 7-bit character
    if (n_remain < 0 || n_remain > 3 || (n_remain == 1 && partial_value < 2)) {
        return false;
    }

    uint32_t low        = partial_value << (n_remain * 6);
    const uint32_t high = low | ((1u << (n_remain * 6)) - 1);

    // the shortest forms of three- and four-byte characters start there
    if (low == 0) {
        if (n_remain == 2) {
            low = 1u << 11;
        } else if (n_remain == 3) {
            low = 1u << 16;
        }
    }
    // bytes that can only go on past U+10FFFF (leads F5 to FF) never become a
    // character; a negated set would otherwise let them into the text
    if (low > 0x10FFFF) {
        return false;
    }

    do {
        if (pos[1].type == LLAMA_GRETYPE_CHAR_RNG_UPPER) {
            if (pos->value <= high && low <= pos[1].value) {
                return is_positive_char;
            }
            pos += 2;
        } else {
            if (low <= pos->value && pos->value <= high) {
                return is_positive_char;
            }
            pos += 1;
        }
    } while (pos->type == LLAMA_GRETYPE_CHAR_ALT);

    return !is_positive_char;
}

struct stack_hash {
    size_t operator()(const llama_grammar_stack & stack) const {
        uint64_t h = 0xcbf29ce484222325ull;
        for (const llama_grammar_element * pos : stack) {
            h ^= (uint64_t) (uintptr_t) pos;
            h *= 0x100000001b3ull;
        }
        return (size_t) h;
    }
};

// The stacks one step builds, each once, in the order a depth-first
// expansion meets them. A stack whose top is a rule reference and that this
// step has expanded already is not expanded again: its stacks are in.
struct stack_collector {
    stack_collector(const llama_grammar_rules & rules, llama_grammar_stacks & out) : out(out) {
        for (const llama_grammar_rule & rule : rules) {
            max_expansions += rule.size();
        }
    }

    void add(const llama_grammar_stack & stack) {
        if (overflow || !seen.insert(stack).second) {
            return;
        }
        if (out.size() >= LLAMA_GRAMMAR_MAX_STACKS) {
            overflow = true;
            return;
        }
        out.push_back(stack);
    }

    // false when the stack was expanded before in this step
    bool first_expansion(const llama_grammar_stack & stack) {
        if (!expanded.insert(stack).second) {
            return false;
        }
        // ambiguous rules can branch into many paths that end in the same
        // stacks; they are bounded like the stacks themselves, or by the
        // size of the rules for a long chain of them
        if (expanded.size() > max_expansions) {
            overflow = true;
            return false;
        }
        return true;
    }

    llama_grammar_stacks & out;
    size_t max_expansions = 4 * LLAMA_GRAMMAR_MAX_STACKS;
    bool overflow         = false;
    std::unordered_set<llama_grammar_stack, stack_hash> seen;
    std::unordered_set<llama_grammar_stack, stack_hash> expanded;
};

// Expands the stack until every top is a character set (or the stack is
// empty). Rules are checked, so expansion cannot come back to a stack it is
// expanding; the work list keeps deep rule chains off the call stack.
void advance_stack(const llama_grammar_rules & rules, const llama_grammar_stack & stack, stack_collector & out) {
    std::vector<llama_grammar_stack> todo;
    todo.push_back(stack);
    while (!todo.empty() && !out.overflow) {
        const llama_grammar_stack cur = std::move(todo.back());
        todo.pop_back();

        if (cur.empty()) {
            out.add(cur);
            continue;
        }

        const llama_grammar_element * pos = cur.back();
        switch (pos->type) {
            case LLAMA_GRETYPE_RULE_CALL: {
                if (!out.first_expansion(cur)) {
                    break;
                }
                const size_t first_new = todo.size();
                const llama_grammar_element * subpos = rules[pos->value].data();
                while (true) {
                    // the rest of the calling rule, then the alternative
                    llama_grammar_stack next(cur.begin(), cur.end() - 1);
                    if (!is_end_of_sequence(pos + 1)) {
                        next.push_back(pos + 1);
                    }
                    if (!is_end_of_sequence(subpos)) {
                        next.push_back(subpos);
                    }
                    todo.push_back(std::move(next));
                    while (!is_end_of_sequence(subpos)) {
                        subpos++;
                    }
                    if (subpos->type != LLAMA_GRETYPE_ALTERNATE) {
                        break;
                    }
                    subpos++;
                }
                // the first alternative is expanded first
                std::reverse(todo.begin() + (std::ptrdiff_t) first_new, todo.end());
                break;
            }
            case LLAMA_GRETYPE_CHAR_POSITIVE:
            case LLAMA_GRETYPE_CHAR_NOT:
                out.add(cur);
                break;
            default:
                // checked tables put a set or a reference at every top
                GGML_ASSERT(false);
        }
    }
}

// The stack that remains once the set at the top of stack has matched.
llama_grammar_stack pop_matched(const llama_grammar_stack & stack, const llama_grammar_element * after) {
    llama_grammar_stack next(stack.begin(), stack.end() - 1);
    if (!is_end_of_sequence(after)) {
        next.push_back(after);
    }
    return next;
}

bool is_char_start(int32_t kind) {
    return kind == LLAMA_GRETYPE_CHAR_POSITIVE || kind == LLAMA_GRETYPE_CHAR_NOT;
}

std::string fault_text(const char * format, ...) LLAMA_ATTRIBUTE_FORMAT(1, 2);

std::string fault_text(const char * format, ...) {
    char buf[128];
    va_list args;
    va_start(args, format);
    vsnprintf(buf, sizeof(buf), format, args);
    va_end(args);
    return buf;
}

} // namespace

} // namespace LLAMA_NS

using namespace LLAMA_NS;

llama_grammar_fault llama_grammar_check_rules(const llama_grammar_rules & rules) {
    const size_t n_rules = rules.size();

    for (size_t r = 0; r < n_rules; ++r) {
        const llama_grammar_rule & rule = rules[r];
        for (size_t i = 0; i < rule.size(); ++i) {
            const int32_t kind = kind_of(rule[i]);
            const int32_t prev = i > 0 ? kind_of(rule[i - 1]) : -1;
            switch (kind) {
                case LLAMA_GRETYPE_END:
                    if (i + 1 != rule.size()) {
                        return {true, r, "has elements after its end"};
                    }
                    break;
                case LLAMA_GRETYPE_ALTERNATE:
                case LLAMA_GRETYPE_CHAR_POSITIVE:
                case LLAMA_GRETYPE_CHAR_NOT:
                    break;
                case LLAMA_GRETYPE_RULE_CALL:
                    if (rule[i].value >= n_rules) {
                        return {true, r, fault_text("refers to rule %u, which does not exist", rule[i].value)};
                    }
                    if (rules[rule[i].value].empty()) {
                        return {true, r, fault_text("refers to rule %u, which is not defined", rule[i].value)};
                    }
                    break;
                case LLAMA_GRETYPE_CHAR_RNG_UPPER:
                    if (!is_char_start(prev) && prev != LLAMA_GRETYPE_CHAR_ALT) {
                        return {true, r, "has a range end without a character before it"};
                    }
                    break;
                case LLAMA_GRETYPE_CHAR_ALT:
                    if (!is_char_start(prev) && prev != LLAMA_GRETYPE_CHAR_ALT &&
                        prev != LLAMA_GRETYPE_CHAR_RNG_UPPER) {
                        return {true, r, "has a set member without a character set before it"};
                    }
                    break;
                default:
                    return {true, r, fault_text("has an element of unknown kind %d", (int) kind)};
            }
        }
        if (!rule.empty() && kind_of(rule.back()) != LLAMA_GRETYPE_END) {
            return {true, r, "does not end with an end element"};
        }
    }

    // Which rules can match the empty text: an alternative can once every
    // rule it refers to can and it holds no character; each rule found
    // lowers the count of the alternatives that refer to it.
    struct alternative {
        size_t rule;
        size_t pending;
        bool has_char;
    };
    std::vector<alternative> alts;
    std::vector<std::vector<size_t>> referrers(n_rules);
    for (size_t r = 0; r < n_rules; ++r) {
        if (rules[r].empty()) {
            continue;
        }
        alts.push_back({r, 0, false});
        for (const llama_grammar_element & e : rules[r]) {
            if (e.type == LLAMA_GRETYPE_RULE_CALL) {
                alts.back().pending++;
                referrers[e.value].push_back(alts.size() - 1);
            } else if (e.type == LLAMA_GRETYPE_ALTERNATE) {
                alts.push_back({r, 0, false});
            } else if (e.type != LLAMA_GRETYPE_END) {
                alts.back().has_char = true;
            }
        }
    }
    std::vector<bool> nullable(n_rules, false);
    std::vector<size_t> ready;
    for (size_t a = 0; a < alts.size(); ++a) {
        if (alts[a].pending == 0 && !alts[a].has_char) {
            ready.push_back(a);
        }
    }
    while (!ready.empty()) {
        const size_t r = alts[ready.back()].rule;
        ready.pop_back();
        if (nullable[r]) {
            continue;
        }
        nullable[r] = true;
        for (const size_t a : referrers[r]) {
            if (--alts[a].pending == 0 && !alts[a].has_char) {
                ready.push_back(a);
            }
        }
    }

    // The rules each rule can begin with: those it refers to before its first
    // character, past rules that can match nothing. A cycle among them is an
    // expansion without end.
    std::vector<std::vector<size_t>> first_calls(n_rules);
    for (size_t r = 0; r < n_rules; ++r) {
        bool open = true; // still at the front of the alternative
        for (const llama_grammar_element & e : rules[r]) {
            if (e.type == LLAMA_GRETYPE_ALTERNATE || e.type == LLAMA_GRETYPE_END) {
                open = true;
            } else if (!open) {
                continue;
            } else if (e.type == LLAMA_GRETYPE_RULE_CALL) {
                first_calls[r].push_back(e.value);
                open = nullable[e.value];
            } else {
                open = false;
            }
        }
    }
    enum : uint8_t { UNSEEN, ON_PATH, DONE };
    std::vector<uint8_t> state(n_rules, UNSEEN);
    std::vector<std::pair<size_t, size_t>> path; // rule, next edge
    for (size_t root = 0; root < n_rules; ++root) {
        if (state[root] != UNSEEN) {
            continue;
        }
        state[root] = ON_PATH;
        path.push_back({root, 0});
        while (!path.empty()) {
            auto & [r, edge] = path.back();
            if (edge == first_calls[r].size()) {
                state[r] = DONE;
                path.pop_back();
                continue;
            }
            const size_t next = first_calls[r][edge++];
            if (state[next] == ON_PATH) {
                return {true, next, "can reach itself without consuming a character"};
            }
            if (state[next] == UNSEEN) {
                state[next] = ON_PATH;
                path.push_back({next, 0});
            }
        }
    }
    return {false, 0, std::string()};
}

void llama_grammar_accept(const llama_grammar_rules & rules, const llama_grammar_stacks & stacks, const uint32_t chr,
                          llama_grammar_stacks & new_stacks) {
    if (&stacks == &new_stacks) {
        const llama_grammar_stacks current = stacks;
        llama_grammar_accept(rules, current, chr, new_stacks);
        return;
    }
    new_stacks.clear();
    stack_collector out(rules, new_stacks);
    for (const llama_grammar_stack & stack : stacks) {
        if (stack.empty()) {
            continue;
        }
        const auto match = match_char(stack.back(), chr);
        if (match.first) {
            advance_stack(rules, pop_matched(stack, match.second), out);
            if (out.overflow) {
                llama_log_error("%s: the grammar needs more than %zu parse stacks\n", __func__,
                                LLAMA_GRAMMAR_MAX_STACKS);
                new_stacks.clear();
                return;
            }
        }
    }
}

std::pair<std::vector<uint32_t>, llama_partial_utf8> decode_utf8(const std::string & src,
                                                                 llama_partial_utf8 partial_start) {
    static const int lookup[] = {1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 2, 2, 3, 4};
    const uint8_t * pos = (const uint8_t *) src.data();
    const uint8_t * end = pos + src.size();
    std::vector<uint32_t> code_points;
    code_points.reserve(src.size() + 1);
    uint32_t value = partial_start.value;
    int n_remain   = partial_start.n_remain;

    // the character the previous text left unfinished
    while (pos < end && n_remain > 0) {
        if ((*pos >> 6) != 2) {
            return {std::vector<uint32_t>{0}, llama_partial_utf8{0, -1}};
        }
        value = (value << 6) + (*pos & 0x3F);
        ++pos;
        --n_remain;
    }
    if (partial_start.n_remain > 0 && n_remain == 0) {
        code_points.push_back(value);
    }

    while (pos < end) {
        const uint8_t first_byte = *pos;
        n_remain                 = lookup[first_byte >> 4] - 1;
        if (n_remain < 0) {
            // a continuation byte where a character should begin
            return {std::vector<uint32_t>{0}, llama_partial_utf8{0, -1}};
        }
        value = first_byte & ((1u << (7 - n_remain)) - 1);
        ++pos;
        while (pos < end && n_remain > 0) {
            value = (value << 6) + (*pos & 0x3F);
            ++pos;
            --n_remain;
        }
        if (n_remain == 0) {
            code_points.push_back(value);
        }
    }
    code_points.push_back(0);
    return {std::move(code_points), llama_partial_utf8{value, n_remain}};
}

std::vector<llama_grammar_candidate> llama_grammar_reject_over_stacks(
    const llama_grammar_rules & rules, const llama_grammar_stacks & stacks,
    const std::vector<llama_grammar_candidate> & candidates) {
    if (stacks.empty() || candidates.empty()) {
        return stacks.empty() ? candidates : std::vector<llama_grammar_candidate>();
    }

    // A candidate passes when some stack takes it to its end. The search goes
    // one code point at a time over the distinct stacks reached so far, each
    // with the candidates that reached it: ambiguous rules reach the same
    // stack by many paths, which would multiply if followed one by one.
    std::vector<bool> accepted(candidates.size(), false);
    using level = std::unordered_map<llama_grammar_stack, std::vector<size_t>, stack_hash>;
    level current;
    {
        std::vector<size_t> all(candidates.size());
        for (size_t i = 0; i < all.size(); ++i) {
            all[i] = i;
        }
        for (const llama_grammar_stack & stack : stacks) {
            current.emplace(stack, all);
        }
    }

    std::vector<size_t> carried;
    llama_grammar_stacks next_stacks;
    for (size_t depth = 0; !current.empty(); ++depth) {
        level next;
        for (const auto & [stack, open] : current) {
            carried.clear();
            const llama_grammar_element * top = stack.empty() ? nullptr : stack.back();
            for (const size_t i : open) {
                if (accepted[i]) {
                    continue;
                }
                const llama_grammar_candidate & c = candidates[i];
                const uint32_t chr                = c.code_points[depth];
                if (top == nullptr) {
                    // a complete text takes nothing more
                    if (chr == 0 && c.partial_utf8.n_remain == 0) {
                        accepted[i] = true;
                    }
                } else if (chr == 0) {
                    if (c.partial_utf8.n_remain == 0 || match_partial_char(top, c.partial_utf8)) {
                        accepted[i] = true;
                    }
                } else if (match_char(top, chr).first) {
                    carried.push_back(i);
                }
            }
            if (carried.empty()) {
                continue;
            }
            next_stacks.clear();
            stack_collector out(rules, next_stacks);
            advance_stack(rules, pop_matched(stack, match_char(top, 0).second), out);
            for (const llama_grammar_stack & s : next_stacks) {
                auto it = next.find(s);
                if (it == next.end()) {
                    if (next.size() >= LLAMA_GRAMMAR_MAX_STACKS) {
                        continue;
                    }
                    it = next.emplace(s, std::vector<size_t>()).first;
                }
                it->second.insert(it->second.end(), carried.begin(), carried.end());
            }
        }
        for (auto & entry : next) {
            std::vector<size_t> & open = entry.second;
            std::sort(open.begin(), open.end());
            open.erase(std::unique(open.begin(), open.end()), open.end());
        }
        current.swap(next);
    }

    std::vector<llama_grammar_candidate> rejects;
    for (size_t i = 0; i < candidates.size(); ++i) {
        if (!accepted[i]) {
            rejects.push_back(candidates[i]);
        }
    }
    return rejects;
}

struct llama_grammar * llama_grammar_init(const llama_grammar_element ** rules, size_t n_rules,
                                          size_t start_rule_index) {
    if (rules == nullptr || start_rule_index >= n_rules) {
        llama_log_error("%s: start rule %zu is not among the %zu rules\n", __func__, start_rule_index, n_rules);
        return nullptr;
    }
    try {
        llama_grammar_rules vec_rules(n_rules);
        for (size_t i = 0; i < n_rules; ++i) {
            if (rules[i] == nullptr) {
                llama_log_error("%s: rule %zu has no elements\n", __func__, i);
                return nullptr;
            }
            for (const llama_grammar_element * pos = rules[i];; ++pos) {
                llama_grammar_element e;
                memcpy(&e, pos, sizeof(e));
                if (kind_of(e) == LLAMA_GRETYPE_END) {
                    vec_rules[i].push_back({LLAMA_GRETYPE_END, 0});
                    break;
                }
                vec_rules[i].push_back(e);
            }
        }
        const llama_grammar_fault fault = llama_grammar_check_rules(vec_rules);
        if (fault.found) {
            llama_log_error("%s: rule %zu %s\n", __func__, fault.rule, fault.what.c_str());
            return nullptr;
        }

        auto * grammar = new llama_grammar{std::move(vec_rules), {}, {0, 0}};

        // one expansion per alternative of the start rule
        stack_collector out(grammar->rules, grammar->stacks);
        const llama_grammar_element * pos = grammar->rules[start_rule_index].data();
        while (true) {
            llama_grammar_stack stack;
            if (!is_end_of_sequence(pos)) {
                stack.push_back(pos);
            }
            advance_stack(grammar->rules, stack, out);
            while (!is_end_of_sequence(pos)) {
                pos++;
            }
            if (pos->type != LLAMA_GRETYPE_ALTERNATE) {
                break;
            }
            pos++;
        }
        if (out.overflow) {
            llama_log_error("%s: the start rule expands to more than %zu parse stacks\n", __func__,
                            LLAMA_GRAMMAR_MAX_STACKS);
            delete grammar;
            return nullptr;
        }
        return grammar;
    } catch (const std::exception & e) {
        llama_log_error("%s: %s\n", __func__, e.what());
        return nullptr;
    }
}

void llama_grammar_free(struct llama_grammar * grammar) {
    delete grammar;
}

struct llama_grammar * llama_grammar_copy(const struct llama_grammar * grammar) {
    if (grammar == nullptr) {
        return nullptr;
    }
    try {
        auto * result = new llama_grammar{grammar->rules, grammar->stacks, grammar->partial_utf8};

        // every stack entry points into a rule of the source; find that rule
        // by address and point at the same element of the copy's
        std::vector<std::pair<const llama_grammar_element *, size_t>> starts; // first element, rule
        for (size_t r = 0; r < grammar->rules.size(); ++r) {
            if (!grammar->rules[r].empty()) {
                starts.push_back({grammar->rules[r].data(), r});
            }
        }
        const std::less<const llama_grammar_element *> before;
        std::sort(starts.begin(), starts.end(),
                  [&](const auto & a, const auto & b) { return before(a.first, b.first); });
        for (llama_grammar_stack & stack : result->stacks) {
            for (const llama_grammar_element *& pos : stack) {
                auto it = std::upper_bound(starts.begin(), starts.end(), pos,
                                           [&](const llama_grammar_element * p, const auto & s) {
                                               return before(p, s.first);
                                           });
                GGML_ASSERT(it != starts.begin());
                --it;
                const size_t r = it->second;
                pos            = result->rules[r].data() + (pos - it->first);
            }
        }
        return result;
    } catch (const std::exception & e) {
        llama_log_error("%s: %s\n", __func__, e.what());
        return nullptr;
    }
}

namespace {

bool some_stack_complete(const llama_grammar & grammar) {
    return std::any_of(grammar.stacks.begin(), grammar.stacks.end(),
                       [](const llama_grammar_stack & stack) { return stack.empty(); });
}

} // namespace

void llama_sample_grammar(struct llama_context * ctx, llama_token_data_array * candidates,
                          const struct llama_grammar * grammar) {
    if (ctx == nullptr || candidates == nullptr || grammar == nullptr) {
        llama_log_error("%s: needs a context, candidates and a grammar\n", __func__);
        return;
    }
    const int64_t t_start_sample_us = ggml_time_us();
    try {
        const bool allow_eos    = some_stack_complete(*grammar);
        const llama_token eos   = llama_token_eos(&ctx->model);
        const size_t n          = candidates->size;
        llama_token_data * data = candidates->data;

        std::vector<std::vector<uint32_t>> code_points;
        std::vector<llama_grammar_candidate> under_test;
        code_points.reserve(n);
        under_test.reserve(n);
        for (size_t i = 0; i < n; ++i) {
            const llama_token id = data[i].id;
            if (id == eos) {
                if (!allow_eos) {
                    data[i].logit = -INFINITY;
                }
                continue;
            }
            const std::string piece = llama_context_token_piece(ctx, id);
            if (piece.empty() || piece[0] == 0) {
                data[i].logit = -INFINITY;
                continue;
            }
            auto decoded = decode_utf8(piece, grammar->partial_utf8);
            code_points.push_back(std::move(decoded.first));
            under_test.push_back({i, code_points.back().data(), decoded.second});
        }

        for (const llama_grammar_candidate & reject :
             llama_grammar_reject_over_stacks(grammar->rules, grammar->stacks, under_test)) {
            data[reject.index].logit = -INFINITY;
        }
    } catch (const std::exception & e) {
        llama_log_error("%s: %s\n", __func__, e.what());
    }
    ctx->t_sample_us += ggml_time_us() - t_start_sample_us;
}

void llama_grammar_accept_token(struct llama_context * ctx, struct llama_grammar * grammar, llama_token token) {
    if (ctx == nullptr || grammar == nullptr) {
        llama_log_error("%s: needs a context and a grammar\n", __func__);
        return;
    }
    const int64_t t_start_sample_us = ggml_time_us();

    if (token == llama_token_eos(&ctx->model)) {
        if (!some_stack_complete(*grammar)) {
            llama_log_error("%s: the grammar does not allow the text to end here\n", __func__);
            grammar->stacks.clear();
        }
        return;
    }

    try {
        const std::string piece = llama_context_token_piece(ctx, token);
        const auto decoded      = decode_utf8(piece, grammar->partial_utf8);
        llama_grammar_stacks new_stacks;
        for (const uint32_t * it = decoded.first.data(); *it != 0 && !grammar->stacks.empty(); ++it) {
            llama_grammar_accept(grammar->rules, grammar->stacks, *it, new_stacks);
            grammar->stacks.swap(new_stacks);
        }
        grammar->partial_utf8 = decoded.second;
    } catch (const std::exception & e) {
        llama_log_error("%s: %s\n", __func__, e.what());
        grammar->stacks.clear();
    }
    if (grammar->stacks.empty()) {
        llama_log_error("%s: the grammar cannot accept token %d here\n", __func__, token);
    }
    ctx->t_sample_us += ggml_time_us() - t_start_sample_us;
}
