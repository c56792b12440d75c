#pragma once

// The character layer under the tokenizers: UTF-8 and code points, code
// point classes, lower case and decomposition, and the byte alphabet of
// byte-level vocabularies. The tables are in unicode-data.h.

#include "llama-impl.h"

#include <cstdint>
#include <string>
#include <vector>

namespace LLAMA_NS {

enum {
    UNICODE_CPT_UNIDENTIFIED = 0,
    UNICODE_CPT_DIGIT        = 1,
    UNICODE_CPT_LETTER       = 2,
    UNICODE_CPT_WHITESPACE   = 3,
    UNICODE_CPT_ACCENT_MARK  = 4,
    UNICODE_CPT_PUNCTUATION  = 5,
    UNICODE_CPT_SYMBOL       = 6,
    UNICODE_CPT_CONTROL      = 7,
};

// 1 to 4 bytes; std::invalid_argument "invalid codepoint" above 0x10FFFF.
std::string unicode_cpt_to_utf8(uint32_t cp);

// std::invalid_argument "invalid character" for a stray continuation byte or
// a truncated sequence, "invalid string" for a lead byte 0xF8 or above.
// Overlong forms, surrogates and values up to 0x1FFFFF pass.
std::vector<uint32_t> unicode_cpts_from_utf8(const std::string & utf8);

// One code point out per code point in: a decomposable one becomes the first
// code point of its canonical decomposition.
std::vector<uint32_t> unicode_cpts_normalize_nfd(const std::vector<uint32_t> & cpts);

// One of the UNICODE_CPT_ classes; 0 for a code point in no table.
int unicode_cpt_type(uint32_t cp);

// The class of the first code point of the text (0 when empty), decoded with
// the rules and errors of unicode_cpts_from_utf8.
int unicode_cpt_type(const std::string & utf8);

// The printable symbol that stands for a byte in byte-level vocabularies.
std::string unicode_byte_to_utf8(uint8_t byte);

// The byte whose symbol is exactly the text; std::out_of_range otherwise.
uint8_t unicode_utf8_to_byte(const std::string & utf8);

// The simple lower-case mapping, or the code point itself.
char32_t unicode_tolower(char32_t cp);

// Bytes of the character that starts with this byte, by its high nibble
// alone (nothing validated): 1 for 0x0-0xB, 2 for 0xC-0xD, 3 for 0xE, 4 for
// 0xF.
inline size_t unicode_len_utf8(char lead) {
    static const size_t lookup[] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 3, 4};
    return lookup[(uint8_t) lead >> 4];
}

} // namespace LLAMA_NS
