// The tokenize entry: special tokens cut out of the text, each remaining
// fragment handed to the tokenizer of the vocabulary's type, and the framing
// tokens the vocabulary asks for.

#include "llama-vocab.h"

#include "llama-model.h"
#include "llama-tokenizer.h"
#include "unicode.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string_view>

// Turns text into token ids. llama_tokenize checks the C arguments and calls llama_tokenize_impl,
// which describes the input as a list of fragments, optionally cuts special texts out of it, and
// appends the ids of each fragment in text order between the framing tokens. The lookup helpers
// are shared with the tokenizers and the loader. This process-wide flag, which the loader can set,
// selects the older byte-pair tokenizer, so it affects every byte-pair vocabulary in the process.
bool use_older_tokenizer = false;

namespace LLAMA_NS {

namespace {

// One raw-text stretch of the input, or one special token cut out of it.
enum fragment_kind {
    FRAGMENT_TOKEN    = 0,
    FRAGMENT_RAW_TEXT = 1,
};

// Raw fragments refer to the input by position instead of copying it, so the input must stay
// unchanged while the list is in use. A token fragment carries just its id.
struct text_fragment {
    fragment_kind kind;
    llama_token token;
    size_t offset; // raw text only: the stretch of the input it covers
    size_t length;
};

// The cache's texts, longest first: where two special texts overlap, the
// longer one wins. Equal lengths go by text so the order is fixed.
std::vector<const std::pair<const std::string, llama_token> *> special_texts_longest_first(const llama_vocab & vocab) {
    std::vector<const std::pair<const std::string, llama_token> *> order;
    order.reserve(vocab.special_tokens_cache.size());
    for (const auto & entry : vocab.special_tokens_cache) {
        // An empty text would match at every position without moving the search forward, and the
        // cutting loop would not end.
        if (!entry.first.empty()) {
            // The pointers refer to the cache's own entries, so the cache must not change while
            // the order is in use.
            order.push_back(&entry);
        }
    }
    std::sort(order.begin(), order.end(), [](const auto * a, const auto * b) {
        if (a->first.size() != b->first.size()) {
            return a->first.size() > b->first.size();
        }
        return a->first < b->first;
    });
    return order;
}

// Cuts every occurrence of every special text out of the raw fragments;
// pieces already turned into tokens are never split again.
void special_token_partition(const llama_vocab & vocab, const std::string & raw_text,
                             std::vector<text_fragment> & fragments) {
    const std::string_view text(raw_text);
    std::vector<text_fragment> cut;
    for (const auto * special : special_texts_longest_first(vocab)) {
        const std::string & s = special->first;
        cut.clear();
        for (const text_fragment & fragment : fragments) {
            if (fragment.kind != FRAGMENT_RAW_TEXT) {
                cut.push_back(fragment);
                continue;
            }
            size_t offset    = fragment.offset;
            const size_t end = fragment.offset + fragment.length;
            while (offset < end) {
                // The view ends at the fragment's end, so a match cannot reach into a neighbouring
                // piece that was already cut. With "<s>" as id 7, "a<s>b" becomes raw 0 to 1,
                // token 7, and raw 4 to 5.
                const size_t match = text.substr(0, end).find(s, offset);
                if (match == std::string_view::npos) {
                    break;
                }
                if (match > offset) {
                    cut.push_back({FRAGMENT_RAW_TEXT, -1, offset, match - offset});
                }
                cut.push_back({FRAGMENT_TOKEN, special->second, 0, 0});
                offset = match + s.size();
            }
            // Adds what follows the last match, or the whole fragment if there was none. A match
            // that ends the fragment adds nothing, so no empty raw fragment arises.
            if (offset < end) {
                cut.push_back({FRAGMENT_RAW_TEXT, -1, offset, end - offset});
            }
        }
        fragments.swap(cut);
    }
}

// A framing token the vocabulary lacks is left out, with one warning per
// process for each kind.
bool framing_token_ok(const llama_vocab & vocab, llama_token id, const char * what, std::atomic<bool> & warned) {
    if (id >= 0 && (size_t) id < vocab.id_to_token.size()) {
        return true;
    }
    // exchange returns the previous value, so even with several threads just one of them logs.
    if (!warned.exchange(true)) {
        llama_log_warn("%s: the vocabulary asks for a %s token but has none (id %d); leaving it out\n",
                       "llama_tokenize", what, id);
    }
    return false;
}

std::atomic<bool> warned_bos{false};
std::atomic<bool> warned_eos{false};
std::atomic<bool> warned_cls{false};
std::atomic<bool> warned_sep{false};
std::atomic<bool> warned_bpe_eos{false};

// Measured in bytes, as the word-piece matcher counts. It scans the whole vocabulary, so the
// caller runs it only once raw text turns up.
size_t longest_entry(const llama_vocab & vocab) {
    size_t longest = 0;
    for (const auto & entry : vocab.id_to_token) {
        longest = std::max(longest, entry.text.size());
    }
    return longest;
}

} // namespace

llama_token llama_find_token(const llama_vocab & vocab, const std::string & text) {
    const auto it = vocab.token_to_id.find(text);
    // The id is checked against the list as well, so callers can index id_to_token with any result
    // other than -1.
    if (it == vocab.token_to_id.end() || it->second < 0 || (size_t) it->second >= vocab.id_to_token.size()) {
        return -1;
    }
    return it->second;
}

llama_token llama_find_token_for_byte(const llama_vocab & vocab, uint8_t ch) {
    switch (vocab.type) {
        case LLAMA_VOCAB_TYPE_SPM: {
            static const char * hex = "0123456789ABCDEF";
            // Builds the byte token's text with two upper-case hex digits: for byte 10 the digits
            // are '0' and 'A', giving "<0x0A>".
            const char buf[7] = {'<', '0', 'x', hex[ch >> 4], hex[ch & 15], '>', 0};
            const llama_token token = llama_find_token(vocab, buf);
            // without byte tokens, the byte's own one-character text
            return token != -1 ? token : llama_find_token(vocab, std::string(1, (char) ch));
        }
        case LLAMA_VOCAB_TYPE_BPE:
        case LLAMA_VOCAB_TYPE_WPM:
            return llama_find_token(vocab, unicode_byte_to_utf8(ch));
        default:
            return -1;
    }
}

// The throwing form of the lookup above, for callers that cannot go on without a token.
// choose_linefeed catches the exception for SPM vocabularies.
llama_token llama_token_for_byte(const llama_vocab & vocab, uint8_t ch) {
    switch (vocab.type) {
        case LLAMA_VOCAB_TYPE_NONE:
            throw std::runtime_error("llama_token_for_byte: the vocabulary has no type");
        case LLAMA_VOCAB_TYPE_SPM:
        case LLAMA_VOCAB_TYPE_BPE:
        case LLAMA_VOCAB_TYPE_WPM: {
            const llama_token token = llama_find_token_for_byte(vocab, ch);
            if (token == -1) {
                throw std::out_of_range("_Map_base::at");
            }
            return token;
        }
        default:
            fprintf(stderr, "GGML_ASSERT_CONTINUE: %s:%d: %s\n", GGML_SOURCE_NAME, __LINE__, "false");
            return 0;
    }
}

void llama_string_replace_all(std::string & s, const std::string & search, const std::string & replace) {
    // An empty search text would be found everywhere without progress. With no occurrence, s is
    // left as it is and nothing is allocated.
    if (search.empty() || s.find(search) == std::string::npos) {
        return;
    }
    std::string result;
    result.reserve(s.size());
    size_t pos = 0;
    // Searches the unchanged source and writes to a separate string, so a replacement that
    // contains the search text is not replaced again.
    for (size_t i = s.find(search); i != std::string::npos; i = s.find(search, pos)) {
        result.append(s, pos, i - pos);
        result += replace;
        pos = i + search.size();
    }
    result.append(s, pos, std::string::npos);
    s.swap(result);
}

// Reverses the escaping done for SPM text. A U+2581 that was in the text from the start also
// becomes a space.
void llama_unescape_whitespace(std::string & word) {
    llama_string_replace_all(word, "\xe2\x96\x81", " ");
}

std::vector<llama_token> llama_tokenize_impl(const llama_vocab & vocab, std::string raw_text, bool add_special,
                                             bool parse_special) {
    std::vector<llama_token> output;
    std::vector<text_fragment> fragments;
    // Empty input yields no fragments, but the framing tokens below are still added if asked for.
    if (!raw_text.empty()) {
        fragments.push_back({FRAGMENT_RAW_TEXT, -1, 0, raw_text.size()});
        if (parse_special) {
            special_token_partition(vocab, raw_text, fragments);
        }
    }

    switch (vocab.type) {
        case LLAMA_VOCAB_TYPE_SPM: {
            // BOS is left out only when the flag is 0, so a value that is neither 0 nor 1 still
            // adds it; EOS below needs exactly 1.
            if (add_special && vocab.special_add_bos != 0 &&
                framing_token_ok(vocab, vocab.special_bos_id, "BOS", warned_bos)) {
                output.push_back(vocab.special_bos_id);
            }
            for (size_t i = 0; i < fragments.size(); ++i) {
                const text_fragment & fragment = fragments[i];
                if (fragment.kind == FRAGMENT_TOKEN) {
                    output.push_back(fragment.token);
                    continue;
                }
                std::string text;
                // only the first fragment of the text gets the prefix space
                if (i == 0 && vocab.add_space_prefix) {
                    text = " ";
                }
                text.append(raw_text, fragment.offset, fragment.length);
                // Runs after the prefix is added so that the prefix is escaped too: "Hi all"
                // becomes " Hi all" and then has U+2581 before both words.
                llama_string_replace_all(text, " ", "\xe2\x96\x81");
                llm_tokenize_spm(vocab, text, output);
            }
            if (add_special && vocab.special_add_eos == 1 &&
                framing_token_ok(vocab, vocab.special_eos_id, "EOS", warned_eos)) {
                output.push_back(vocab.special_eos_id);
            }
        } break;
        case LLAMA_VOCAB_TYPE_BPE: {
            if (add_special && vocab.special_add_bos == 1 &&
                framing_token_ok(vocab, vocab.special_bos_id, "BOS", warned_bos)) {
                output.push_back(vocab.special_bos_id);
            }
            for (const text_fragment & fragment : fragments) {
                if (fragment.kind == FRAGMENT_TOKEN) {
                    output.push_back(fragment.token);
                    continue;
                }
                const std::string text = raw_text.substr(fragment.offset, fragment.length);
                if (use_older_tokenizer) {
                    llm_tokenize_bpe_old(vocab, text, output);
                } else {
                    llm_tokenize_bpe(vocab, text, output);
                }
            }
            // byte-level vocabularies never end a text with EOS
            if (vocab.special_add_eos == 1 && !warned_bpe_eos.exchange(true)) {
                llama_log_warn("%s: a BPE vocabulary that asks for EOS; none is added\n", "llama_tokenize");
            }
        } break;
        case LLAMA_VOCAB_TYPE_WPM: {
            // Here add_special alone asks for CLS and SEP; the add-BOS and add-EOS flags are not
            // consulted.
            if (add_special && framing_token_ok(vocab, vocab.special_cls_id, "CLS", warned_cls)) {
                output.push_back(vocab.special_cls_id);
            }
            size_t max_token_len = 0;
            for (const text_fragment & fragment : fragments) {
                if (fragment.kind == FRAGMENT_TOKEN) {
                    output.push_back(fragment.token);
                    continue;
                }
                if (max_token_len == 0) {
                    max_token_len = longest_entry(vocab);
                }
                llm_tokenize_wpm(vocab, raw_text.substr(fragment.offset, fragment.length), max_token_len, output);
            }
            if (add_special && framing_token_ok(vocab, vocab.special_sep_id, "SEP", warned_sep)) {
                output.push_back(vocab.special_sep_id);
            }
        } break;
        case LLAMA_VOCAB_TYPE_NONE:
            throw std::runtime_error("a vocabulary of type none cannot tokenize");
        default:
            break;
    }
    return output;
}

} // namespace LLAMA_NS

// The arguments are taken by value because they are rewritten. Merges are stored in the byte
// alphabet, where a space is U+0120 and a newline U+010A, so the pair " " and "t" is looked up
// with U+0120 on the left. The result is the rank, lower merging first, or -1 if the pair does not
// merge.
int llama_vocab::find_bpe_rank(std::string token_left, std::string token_right) const {
    using namespace LLAMA_NS;
    llama_string_replace_all(token_left, " ", "\xc4\xa0");
    llama_string_replace_all(token_left, "\n", "\xc4\x8a");
    llama_string_replace_all(token_right, " ", "\xc4\xa0");
    llama_string_replace_all(token_right, "\n", "\xc4\x8a");
    const auto it = bpe_ranks.find(std::make_pair(std::move(token_left), std::move(token_right)));
    return it == bpe_ranks.end() ? -1 : it->second;
}

using namespace LLAMA_NS;

int32_t llama_tokenize(const struct llama_model * model, const char * text, int32_t text_len, llama_token * tokens,
                       int32_t n_tokens_max, bool add_special, bool parse_special) {
    if (model == nullptr || text_len < 0 || (text == nullptr && text_len > 0)) {
        llama_log_error("%s: invalid arguments\n", __func__);
        return 0;
    }
    // No exception may leave through the C interface, so each one is logged and turned into 0. A
    // result of 0 can therefore mean an error or a text that gives no tokens.
    try {
        const std::vector<llama_token> res =
            llama_tokenize_impl(model->vocab, std::string(text, (size_t) text_len), add_special, parse_special);
        // Keeps both the count and its negative within int32_t.
        if (res.size() > (size_t) INT32_MAX) {
            llama_log_error("%s: too many tokens\n", __func__);
            return 0;
        }
        const int32_t n = (int32_t) res.size();
        // Nothing is written when the buffer is too small: five tokens for a buffer of three
        // return -5, and the caller can retry with room for five.
        if (n > n_tokens_max) {
            return -n;
        }
        // With no tokens to copy, the buffer is not touched and may be null.
        if (n > 0) {
            memcpy(tokens, res.data(), (size_t) n * sizeof(llama_token));
        }
        return n;
    } catch (const std::exception & e) {
        llama_log_error("%s: %s\n", __func__, e.what());
        return 0;
    } catch (...) {
        llama_log_error("%s: unknown error\n", __func__);
        return 0;
    }
}
