/*
 * Checks a model's sizes and derives the feed-forward width, and maps version and file type codes
 * to printable names. The checks throw nothing: an empty string means the value passed, otherwise
 * the string is the message for the caller to report. hparams_fault() has to pass first, because
 * head_width_fault() divides by n_head and feed_forward_width() by n_mult without testing for 0.
 */
#include "llama-legacy-hparams.h"

#include "llama-legacy-util.h"

namespace legacy_llama {

std::string hparams_fault(uint32_t n_vocab, uint32_t n_embd, uint32_t n_mult, uint32_t n_head, uint32_t n_layer) {
    const struct {
        const char * name;
        uint32_t     value;
    } sizes[] = { { "n_vocab", n_vocab }, { "n_embd", n_embd }, { "n_mult", n_mult }, { "n_head", n_head },
                  { "n_layer", n_layer } };
    // Zeros are refused before the modulo below, which divides by n_head; the first zero in table
    // order is the one named.
    for (const auto & s : sizes) {
        if (s.value == 0) {
            return llama_util_format("llama: invalid model: %s is 0", s.name);
        }
    }
    if (n_embd % n_head != 0) {
        return llama_util_format("llama: invalid model: n_embd = %u is not a multiple of n_head = %u", n_embd, n_head);
    }
    return std::string();
}

std::string head_width_fault(uint32_t n_embd, uint32_t n_head) {
    // Evaluated left to right: 4096 / 32 = 128 is even and passes, 96 / 32 = 3 is odd and is
    // refused.
    if (n_embd / n_head % 2 != 0) {
        return llama_util_format("llama: invalid model: the head width n_embd / n_head = %u is odd", n_embd / n_head);
    }
    return std::string();
}

std::string feed_forward_width(uint64_t width, uint32_t n_mult, uint32_t * n_ff) {
    // Integer division after adding n_mult - 1 rounds up: width 10922 with n_mult 256 gives 11177
    // / 256 = 43, then 43 * 256 = 11008.
    const uint64_t rounded = (width + n_mult - 1) / n_mult * n_mult;
    // Tested after rounding, since rounding up can push a width that fits 32 bits beyond them.
    // *n_ff is left untouched on failure.
    if (rounded == 0 || rounded > UINT32_MAX) {
        return llama_util_format("llama: invalid model: the feed-forward width %llu (n_mult = %u) is no tensor extent",
                                 (unsigned long long) rounded, n_mult);
    }
    *n_ff = (uint32_t) rounded;
    return std::string();
}

const char * llama_file_version_name(llama_v2_file_version version) {
    switch (version) {
        case LLAMA_V2_FILE_VERSION_GGML: return "'ggml' (old version with low tokenizer quality and no mmap support)";
        case LLAMA_V2_FILE_VERSION_GGMF_V1: return "ggmf v1 (old version with no mmap support)";
        case LLAMA_V2_FILE_VERSION_GGJT_V1: return "ggjt v1 (pre #1405)";
        case LLAMA_V2_FILE_VERSION_GGJT_V2: return "ggjt v2 (pre #1508)";
        case LLAMA_V2_FILE_VERSION_GGJT_V3: return "ggjt v3 (latest)";
    }
    // Reached when the value matches no enumerator, as an enum cast from a number in a file can.
    return "unknown";
}

const char * llama_ftype_name(generation gen, uint32_t ftype) {
    const bool v2 = gen == generation::v2;
    switch (ftype) {
        case 0: return "all F32";
        case 1: return "mostly F16";
        case 2: return "mostly Q4_0";
        case 3: return "mostly Q4_1";
        case 4: return "mostly Q4_1, some F16";
        case 5: return v2 ? "mostly Q4_2" : "unknown, may not work";
        case 6: return v2 ? "mostly Q4_3" : "unknown, may not work";
        case 7: return "mostly Q8_0";
        case 8: return "mostly Q5_0";
        case 9: return "mostly Q5_1";
    }
    // Codes 0 to 9 have returned by now, so the second generation stops here and the k-quant names
    // below are given for the third alone.
    if (v2) {
        return "unknown, may not work";
    }
    switch (ftype) {
        case 10: return "mostly Q2_K";
        case 11: return "mostly Q3_K - Small";
        case 12: return "mostly Q3_K - Medium";
        case 13: return "mostly Q3_K - Large";
        case 14: return "mostly Q4_K - Small";
        case 15: return "mostly Q4_K - Medium";
        case 16: return "mostly Q5_K - Small";
        case 17: return "mostly Q5_K - Medium";
        case 18: return "mostly Q6_K";
        default: return "unknown, may not work";
    }
}

} // namespace legacy_llama
