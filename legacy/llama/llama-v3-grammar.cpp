// The third generation's grammar-constrained sampling: the current grammar
// engine (rule checks, stack expansion, candidate rejection) over the
// token texts of a third-generation vocabulary.

#include "llama-v3-log.h"
#include "llama-v3-model.h"
#include "llama.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <exception>
#include <string>

// llama_v3_grammar_init copies elements from one type to the other with memcpy. A different size
// or value offset would garble the rules at run time, so it stops the build instead.
static_assert(sizeof(llama_v3_grammar_element) == sizeof(llama_grammar_element) &&
                  offsetof(llama_v3_grammar_element, value) == offsetof(llama_grammar_element, value),
              "the generations share the element layout");
// Equal numbers let a copied element keep its kind without a translation table. Renumbering a kind
// in either enum must fail here, or rules would silently change meaning.
static_assert((int) LLAMA_V3_GRETYPE_END == (int) LLAMA_GRETYPE_END &&
                  (int) LLAMA_V3_GRETYPE_ALT == (int) LLAMA_GRETYPE_ALTERNATE &&
                  (int) LLAMA_V3_GRETYPE_RULE_REF == (int) LLAMA_GRETYPE_RULE_CALL &&
                  (int) LLAMA_V3_GRETYPE_CHAR == (int) LLAMA_GRETYPE_CHAR_POSITIVE &&
                  (int) LLAMA_V3_GRETYPE_CHAR_NOT == (int) LLAMA_GRETYPE_CHAR_NOT &&
                  (int) LLAMA_V3_GRETYPE_CHAR_RNG_UPPER == (int) LLAMA_GRETYPE_CHAR_RNG_UPPER &&
                  (int) LLAMA_V3_GRETYPE_CHAR_ALT == (int) LLAMA_GRETYPE_CHAR_ALT,
              "the generations share the element kinds");

// The engine's grammar: its rule copies, stacks and unfinished character.
struct llama_v3_grammar {
    llama_grammar * engine;
};

using namespace legacy_llama;

namespace {

// The text of a token, or null for an id outside the vocabulary.
const char * token_text(const llama_v3_context * ctx, llama_v3_token id) {
    const auto & entries = ctx->model->vocab.id_to_token;
    if (id < 0 || (size_t) id >= entries.size()) {
        return nullptr;
    }
    // The pointer belongs to the vocabulary entry and must not be freed. Readers take it as a C
    // string, so a text ends at its first NUL byte.
    return entries[(size_t) id].tok.c_str();
}

bool some_stack_complete(const llama_grammar & g) {
    // An empty stack has nothing left to match, so the text so far is complete by that parse.
    // Other stacks may still allow more text, so this permits an end without requiring it.
    return std::any_of(g.stacks.begin(), g.stacks.end(), [](const llama_grammar_stack & s) { return s.empty(); });
}

bool usable(const llama_v3_context * ctx, const void * grammar, const char * fn) {
    if (ctx == nullptr || ctx->model == nullptr || grammar == nullptr) {
        llama_v3_log(LLAMA_V3_LOG_LEVEL_ERROR, "%s: needs a context and a grammar\n", fn);
        return false;
    }
    return true;
}

llama_partial_utf8 to_engine(llama_v3_partial_utf8 p) { return { p.value, p.n_remain }; }

} // namespace

std::pair<std::vector<uint32_t>, llama_v3_partial_utf8> decode_utf8(const char * src,
                                                                 llama_v3_partial_utf8 partial_start) {
    // The converted second argument selects the engine's overload rather than this one. A null src
    // decodes like an empty string, still starting from the unfinished character in partial_start.
    const auto decoded = decode_utf8(std::string(src != nullptr ? src : ""), to_engine(partial_start));
    return { decoded.first, { decoded.second.value, decoded.second.n_remain } };
}

extern "C" {

struct llama_v3_grammar * llama_v3_grammar_init(const llama_v3_grammar_element ** rules, size_t n_rules,
                                                size_t start_rule_index) {
    // This also refuses an empty rule set: with n_rules 0, a start index of 0 already satisfies 0
    // >= 0.
    if (rules == nullptr || start_rule_index >= n_rules) {
        llama_v3_log(LLAMA_V3_LOG_LEVEL_ERROR, "%s: start rule %zu is not among the %zu rules\n", __func__,
                     start_rule_index, n_rules);
        return nullptr;
    }
    try {
        // the rules up to their first END, each read as the engine reads
        // them, so that the fault is reported in this runtime's log
        llama_grammar_rules copies(n_rules);
        for (size_t i = 0; i < n_rules; ++i) {
            if (rules[i] == nullptr) {
                llama_v3_log(LLAMA_V3_LOG_LEVEL_ERROR, "%s: rule %zu has no elements\n", __func__, i);
                return nullptr;
            }
            // No length comes with a rule, so the END element is the only stop. A caller's array
            // without one would be read past its end.
            for (const llama_v3_grammar_element * pos = rules[i];; ++pos) {
                llama_grammar_element e;
                memcpy(&e, pos, sizeof(e));
                // The kind comes from the caller and may be any number. It is compared as a plain
                // 32-bit integer, so that an enum value outside the declared range is not loaded
                // as an enum before the rules are checked.
                int32_t kind;
                memcpy(&kind, &e.type, sizeof(kind));
                if (kind == LLAMA_GRETYPE_END) {
                    copies[i].push_back({ LLAMA_GRETYPE_END, 0 });
                    break;
                }
                copies[i].push_back(e);
            }
        }
        const llama_grammar_fault fault = llama_grammar_check_rules(copies);
        if (fault.found) {
            llama_v3_log(LLAMA_V3_LOG_LEVEL_ERROR, "%s: rule %zu %s\n", __func__, fault.rule, fault.what.c_str());
            return nullptr;
        }
        // The pointers are taken only now that no copy grows any more, since a push_back could
        // move the elements. They die with copies on return, so the engine works from rule copies
        // of its own.
        std::vector<const llama_grammar_element *> starts(n_rules);
        for (size_t i = 0; i < n_rules; ++i) {
            starts[i] = copies[i].data();
        }
        llama_grammar * engine = llama_grammar_init(starts.data(), n_rules, start_rule_index);
        if (engine == nullptr) {
            llama_v3_log(LLAMA_V3_LOG_LEVEL_ERROR, "%s: the start rule expands to too many parse stacks\n",
                         __func__);
            return nullptr;
        }
        return new llama_v3_grammar{ engine };
    } catch (const std::exception & e) {
        llama_v3_log(LLAMA_V3_LOG_LEVEL_ERROR, "%s: %s\n", __func__, e.what());
        return nullptr;
    }
}

void llama_v3_grammar_free(struct llama_v3_grammar * grammar) {
    if (grammar == nullptr) {
        return;
    }
    // The handle owns the engine, so the engine goes first, while the handle can still name it.
    llama_grammar_free(grammar->engine);
    delete grammar;
}

void llama_v3_sample_grammar(struct llama_v3_context * ctx, llama_v3_token_data_array * candidates,
                             const struct llama_v3_grammar * grammar) {
    if (!usable(ctx, grammar, __func__) || candidates == nullptr) {
        return;
    }
    const int64_t t_start_us = ggml_v3_time_us();
    try {
        const llama_grammar & g  = *grammar->engine;
        // Computed once for the whole call, as masking candidates does not change the stacks.
        const bool allow_eos     = some_stack_complete(g);
        llama_v3_token_data * data = candidates->data;

        std::vector<std::vector<uint32_t>> code_points;
        std::vector<llama_grammar_candidate> under_test;
        code_points.reserve(candidates->size);
        under_test.reserve(candidates->size);
        for (size_t i = 0; i < candidates->size; ++i) {
            if (data[i].id == k_token_eos) {
                if (!allow_eos) {
                    data[i].logit = -INFINITY;
                }
                // The end token is decided by the stacks alone. Its text is not decoded or matched
                // against the rules.
                continue;
            }
            // an id outside the vocabulary has no text: masked like an empty one
            const char * text = token_text(ctx, data[i].id);
            if (text == nullptr || text[0] == 0) {
                data[i].logit = -INFINITY;
                continue;
            }
            // Decoding resumes from the character the accepted text left unfinished. If that text
            // ended with byte C3, a candidate starting with A9 completes U+00E9; each candidate
            // starts from the same g.partial_utf8, which is not changed here.
            auto decoded = decode_utf8(std::string(text), g.partial_utf8);
            code_points.push_back(std::move(decoded.first));
            // The candidate keeps a bare pointer to the decoded code points, so code_points must
            // live until the rejection below is done. The stored i is the position in candidates,
            // not in under_test.
            under_test.push_back({ i, code_points.back().data(), decoded.second });
        }
        for (const llama_grammar_candidate & reject : llama_grammar_reject_over_stacks(g.rules, g.stacks, under_test)) {
            // Skipped candidates make the two lists differ: if entry 0 is the end token and entry
            // 1 has no text, the first one tested carries index 2, and that is the logit to mask.
            data[reject.index].logit = -INFINITY;
        }
    } catch (const std::exception & e) {
        llama_v3_log(LLAMA_V3_LOG_LEVEL_ERROR, "%s: %s\n", __func__, e.what());
    }
    ctx->sample_time_us += ggml_v3_time_us() - t_start_us;
}

void llama_v3_grammar_accept_token(struct llama_v3_context * ctx, struct llama_v3_grammar * grammar,
                                   llama_v3_token token) {
    if (!usable(ctx, grammar, __func__)) {
        return;
    }
    const int64_t t_start_us = ggml_v3_time_us();
    llama_grammar & g        = *grammar->engine;
    if (token == k_token_eos) {
        if (!some_stack_complete(g)) {
            llama_v3_log(LLAMA_V3_LOG_LEVEL_ERROR, "%s: the grammar does not allow the text to end here\n",
                         __func__);
        }
        // The end token leaves the stacks and the unfinished character as they were, whether or
        // not the end was allowed.
        return;
    }
    try {
        const char * text = token_text(ctx, token);
        if (text == nullptr) {
            llama_v3_log(LLAMA_V3_LOG_LEVEL_ERROR, "%s: token %d is not in the vocabulary\n", __func__, token);
            return;
        }
        // a token the sampler would mask (also an empty or malformed text,
        // or one whose unfinished character no stack can complete) leaves
        // the grammar as it is
        const auto decoded = decode_utf8(std::string(text), g.partial_utf8);
        // The sampler's own rejection test runs on a list of one, so acceptance and masking cannot
        // disagree. A non-empty result means that this token was rejected.
        const std::vector<llama_grammar_candidate> one = { { 0, decoded.first.data(), decoded.second } };
        if (text[0] == 0 || !llama_grammar_reject_over_stacks(g.rules, g.stacks, one).empty()) {
            llama_v3_log(LLAMA_V3_LOG_LEVEL_ERROR, "%s: the grammar cannot take token %d here\n", __func__, token);
            return;
        }
        // The stacks advance on a copy. If the engine throws midway, the grammar still holds its
        // state from before the token.
        llama_grammar_stacks stacks = g.stacks;
        llama_grammar_stacks next;
        // The decoded list ends with a 0, which stops the loop. After each swap next holds the
        // previous stacks, so the loop relies on llama_grammar_accept replacing its contents
        // rather than adding to them.
        for (const uint32_t * it = decoded.first.data(); *it != 0; ++it) {
            llama_grammar_accept(g.rules, stacks, *it, next);
            stacks.swap(next);
        }
        // Both parts are stored together at the end: the stacks cover the finished characters, and
        // partial_utf8 holds the bytes of one the next token must complete.
        g.stacks       = std::move(stacks);
        g.partial_utf8 = decoded.second;
    } catch (const std::exception & e) {
        llama_v3_log(LLAMA_V3_LOG_LEVEL_ERROR, "%s: %s\n", __func__, e.what());
        return;
    }
    ctx->sample_time_us += ggml_v3_time_us() - t_start_us;
}

}
