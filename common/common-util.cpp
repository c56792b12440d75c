// Small utilities of front ends: embedding normalisation and similarity, a
// random prompt opener, string splitting and a portable file-name check.

#include "common.h"

#include <cmath>

namespace LLAMA_NS {

// Scales the vector to Euclidean length 1. {3, 4} sums to 25, the root is 5, norm is 0.2 and out
// becomes {0.6, 0.8}. Each element is read before its slot is written, so inp and out may be the
// same array.
void llama_embd_normalize(const float * inp, float * out, int n) {
    double sum = 0.0;
    for (int i = 0; i < n; i++) {
        sum += (double) (inp[i] * inp[i]);
    }
    sum = std::sqrt(sum);

    // A vector of zeros has no direction; the factor 0 gives zeros in out instead of dividing by
    // zero.
    const float norm = sum > 0.0 ? (float) (1.0 / sum) : 0.0f;
    for (int i = 0; i < n; i++) {
        out[i] = inp[i] * norm;
    }
}

// Dot product over the product of both lengths, so scale drops out: {1, 0} and {2, 0} give 2 / (1
// * 2) = 1. The inputs need not be normalised first.
float llama_embd_similarity_cos(const float * embd1, const float * embd2, int n) {
    double sum  = 0.0;
    double sum1 = 0.0;
    double sum2 = 0.0;
    for (int i = 0; i < n; i++) {
        sum  += (double) (embd1[i] * embd2[i]);
        sum1 += (double) (embd1[i] * embd1[i]);
        sum2 += (double) (embd2[i] * embd2[i]);
    }
    return (float) (sum / (std::sqrt(sum1) * std::sqrt(sum2)));
}

std::string gpt_random_prompt(std::mt19937 & rng) {
    static const char * const openers[10] = {
        "So", "Once upon a time", "When", "The", "After", "If", "import", "He", "She", "They",
    };
    return openers[rng() % 10];
}

// Works on its own copy, cutting each finished part off the front. "a,,b" split at ',' gives "a",
// "" and "b".
std::vector<std::string> string_split(std::string input, char separator) {
    std::vector<std::string> parts;
    size_t separator_pos = input.find(separator);
    while (separator_pos != std::string::npos) {
        parts.push_back(input.substr(0, separator_pos));
        input = input.substr(separator_pos + 1);
        separator_pos = input.find(separator);
    }
    // The rest after the last separator is kept even when empty, so "a," gives "a" and "", and an
    // empty input gives one empty part.
    parts.push_back(input);
    return parts;
}

// The code points of well-formed UTF-8: no overlong form, nothing past
// U+10FFFF, no sequence cut short; false for any other text.
static bool decode_well_formed_utf8(const std::string & text, std::vector<uint32_t> & cpts) {
    size_t i = 0;
    while (i < text.size()) {
        const uint8_t lead = (uint8_t) text[i];
        size_t len;
        uint32_t c;
        uint32_t least;
        // The high bits of the lead byte fix the sequence length; least is the smallest code point
        // that needs that length.
        if (lead < 0x80) {
            len = 1, c = lead, least = 0;
        } else if ((lead & 0xE0) == 0xC0) {
            len = 2, c = lead & 0x1F, least = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            len = 3, c = lead & 0x0F, least = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            len = 4, c = lead & 0x07, least = 0x10000;
        } else {
            return false;
        }
        // Must come before the loop below, which reads up to text[i + len - 1].
        if (text.size() - i < len) {
            return false;
        }
        for (size_t k = 1; k < len; ++k) {
            const uint8_t next = (uint8_t) text[i + k];
            if ((next & 0xC0) != 0x80) {
                return false;
            }
            // Each continuation byte adds six bits: C3 A9 gives 0x03, then (0x03 << 6) | 0x29 =
            // 0xE9.
            c = (c << 6) | (next & 0x3F);
        }
        // C0 AF would decode to 0x2F, a slash in disguise, but that is below least (0x80).
        if (c < least || c > 0x10FFFF) {
            return false;
        }
        cpts.push_back(c);
        i += len;
    }
    return true;
}

// Surrogates have to be listed here because the decoder passes them: ED A0 80 yields 0xD800, which
// is not below 0x800.
static bool is_forbidden_in_file_name(uint32_t c) {
    return c <= 0x1F                    // control characters
        || c == 0x7F || (c >= 0x80 && c <= 0x9F)
        || c == '"' || c == '*' || c == '/' || c == ':' || c == '<' || c == '>' || c == '?' || c == '\\' ||
           c == '|'
        || c == 0x2215 || c == 0x2216   // division slash, set minus: look like path separators
        || (c >= 0xD800 && c <= 0xDFFF) // surrogates
        || c == 0xFEFF                  // byte order mark
        || c == 0xFF0E                  // full-width full stop
        || c == 0xFFFD;                 // replacement character
}

bool validate_file_name(const std::string & filename) {
    // The limit counts bytes, so 128 two-byte characters (256 bytes) are too long. Rejecting the
    // empty name also makes front() and back() below valid.
    if (filename.empty() || filename.length() > 255) {
        return false;
    }
    std::vector<uint32_t> cpts;
    if (!decode_well_formed_utf8(filename, cpts)) {
        return false;
    }
    for (const uint32_t c : cpts) {
        if (is_forbidden_in_file_name(c)) {
            return false;
        }
    }
    if (filename.front() == ' ' || filename.back() == ' ' || filename.back() == '.') {
        return false;
    }
    // Two dots in a row are refused anywhere, so "a..b" fails as well.
    if (filename.find("..") != std::string::npos || filename == ".") {
        return false;
    }
    return true;
}

} // namespace LLAMA_NS
