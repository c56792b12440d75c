/*
 * Turns text into token ids for both kinds of tokenizer, either in a caller's buffer or as a
 * vector. The buffer forms measure the text, tokenize it into a local vector and only then compare
 * the count with the caller's capacity. The vector forms wrap a buffer form in a lambda and leave
 * the sizing to tokenize_with_retry. A failure travels as k_tokenize_failed and ends as an empty
 * vector, its message already sent through report.
 */
#include "llama-legacy-tokenize.h"

#include "llama-legacy-dp-tokenizer.h"
#include "llama-legacy-util.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace legacy_llama {
namespace {

// Every id covers at least one byte, so a text below this length keeps
// the count (with the beginning-of-sequence id) within 32 bits.
constexpr size_t k_max_text = (size_t) INT32_MAX - 1;

// The length of text, or false with the reason reported.
bool text_length(const char * text, const char * fn, tokenize_report report, size_t * len) {
    // Must come before strlen, which cannot take a null pointer.
    if (text == nullptr) {
        report(llama_util_format("%s: no text\n", fn));
        return false;
    }
    *len = strlen(text);
    if (*len > k_max_text) {
        report(llama_util_format("%s: text of %zu bytes is too long\n", fn, *len));
        return false;
    }
    return true;
}

// The ids into the caller's buffer, or minus their count, the buffer
// untouched, when they do not fit.
int32_t hand_out(const std::vector<int32_t> & ids, int32_t * tokens, int32_t n_max_tokens, const char * fn,
                 tokenize_report report) {
    // The cast cannot lose bits because text_length bounded the text. For the same reason -n below
    // stays above INT32_MIN and cannot be mistaken for k_tokenize_failed.
    const int32_t n = (int32_t) ids.size();
    // A count equal to the capacity fits. With 5 ids and room for 3 the result is -5.
    if (n_max_tokens < n) {
        report(llama_util_format("%s: too many tokens\n", fn));
        return -n;
    }
    std::copy(ids.begin(), ids.end(), tokens);
    return n;
}

} // namespace

// fputs prints a '%' in the text as it stands and adds no newline, so the message brings its own.
void report_to_stderr(const std::string & text) { fputs(text.c_str(), stderr); }

template <int Generation>
int32_t sp_tokenize_into(const legacy_vocab<Generation> & vocab, byte_fallback fallback, const char * text,
                         int32_t * tokens, int32_t n_max_tokens, bool add_bos, const char * fn,
                         tokenize_report report) {
    size_t len = 0;
    if (!text_length(text, fn, report, &len)) {
        return k_tokenize_failed;
    }
    std::vector<int32_t> ids;
    if (len > 0) {
        // The tokenizer appends to ids, so the beginning id has to be in place first.
        if (add_bos) {
            ids.push_back(k_token_bos);
        }
        llama_sp_tokenizer<Generation> tokenizer(vocab, fallback);
        const llama_sp_result r = tokenizer.tokenize(std::string(text, len), ids);
        // ids may still hold the beginning id here, but it is dropped with the local vector and
        // the caller's buffer stays as it was.
        if (!r.ok) {
            report(llama_util_format("%s: byte 0x%02X has no vocabulary entry\n", fn, r.missing_byte));
            return k_tokenize_failed;
        }
    }
    return hand_out(ids, tokens, n_max_tokens, fn, report);
}

int32_t dp_tokenize_into(const llama_v2_vocab & vocab, const char * text, int32_t * tokens, int32_t n_max_tokens,
                         bool add_bos, const char * fn, tokenize_report report) {
    size_t len = 0;
    if (!text_length(text, fn, report, &len)) {
        return k_tokenize_failed;
    }
    // An empty text is passed on too, which leaves the add_bos case to the tokenizer.
    return hand_out(legacy_llama_v2_tokenize(vocab, std::string(text, len), add_bos), tokens, n_max_tokens, fn,
                    report);
}

std::vector<int32_t> tokenize_with_retry(generation gen, int32_t first_capacity,
                                         const std::function<int32_t(int32_t *, int32_t)> & buffer_form) {
    std::vector<int32_t> res(first_capacity, 0);
    const int32_t n_tokens = buffer_form(res.data(), first_capacity);
    // Tested before the general negative case, since negating INT32_MIN would overflow.
    if (n_tokens == k_tokenize_failed) {
        return {};
    }
    // With a first capacity of 8096 and 9000 ids needed, the first call returns -9000, the vector
    // grows to 9000 and the second call must return 9000. The "too many tokens" message of the
    // first call has been reported by then, although the retry succeeds.
    if (n_tokens < 0) {
        res.resize(-n_tokens);
        // both calls see the same text and vocabulary
        const int32_t check = buffer_form(res.data(), -n_tokens);
        LLAMA_LEGACY_ASSERT(gen, check == -n_tokens);
    } else {
        // Cuts the unused tail, so the vector's size is the number of ids; 0 ids give an empty
        // vector.
        res.resize(n_tokens);
    }
    return res;
}

template <int Generation>
std::vector<int32_t> sp_tokenize_vector(const legacy_vocab<Generation> & vocab, byte_fallback fallback,
                                        const std::string & text, bool add_bos, const char * fn,
                                        tokenize_report report) {
    // An id takes up at least one byte of text, so "abc" with add_bos needs at most 4 places and
    // the first call suffices.
    const size_t n = text.size() + (add_bos ? 1 : 0);
    // Checked before n is narrowed to int32_t for the capacity below.
    if (n > (size_t) INT32_MAX) {
        report(llama_util_format("%s: text of %zu bytes is too long\n", fn, text.size()));
        return {};
    }
    return tokenize_with_retry(Generation == 2 ? generation::v2 : generation::v3, (int32_t) n,
                               [&](int32_t * tokens, int32_t n_max_tokens) {
                                   // The buffer form measures the text again with strlen, so the
                                   // ids cover it up to its first NUL byte.
                                   return sp_tokenize_into(vocab, fallback, text.c_str(), tokens, n_max_tokens,
                                                           add_bos, fn, report);
                               });
}

std::vector<int32_t> dp_tokenize_vector(const llama_v2_vocab & vocab, const std::string & text, bool add_bos,
                                        const char * fn, tokenize_report report) {
    return tokenize_with_retry(generation::v2, k_dp_first_capacity, [&](int32_t * tokens, int32_t n_max_tokens) {
        return dp_tokenize_into(vocab, text.c_str(), tokens, n_max_tokens, add_bos, fn, report);
    });
}

// The template bodies are in this source file, so other sources can link only to the generations
// instantiated here.
template int32_t sp_tokenize_into<2>(const llama_v2_vocab &, byte_fallback, const char *, int32_t *, int32_t, bool,
                                     const char *, tokenize_report);
template int32_t sp_tokenize_into<3>(const llama_v3_vocab &, byte_fallback, const char *, int32_t *, int32_t, bool,
                                     const char *, tokenize_report);
template std::vector<int32_t> sp_tokenize_vector<2>(const llama_v2_vocab &, byte_fallback, const std::string &, bool,
                                                    const char *, tokenize_report);
template std::vector<int32_t> sp_tokenize_vector<3>(const llama_v3_vocab &, byte_fallback, const std::string &, bool,
                                                    const char *, tokenize_report);

} // namespace legacy_llama
