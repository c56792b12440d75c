#pragma once

// The character layer under the tokenizers: UTF-8 and code points, and the
// byte alphabet of byte-level vocabularies.

#include "llama-impl.h"

#include <cstdint>
#include <string>
#include <vector>

namespace LLAMA_NS {

// 1 to 4 bytes; std::invalid_argument "invalid codepoint" above 0x10FFFF.
std::string unicode_cpt_to_utf8(uint32_t cp);

// std::invalid_argument "invalid character" for a stray continuation byte or
// a truncated sequence, "invalid string" for a lead byte 0xF8 or above.
std::vector<uint32_t> unicode_cpts_from_utf8(const std::string & utf8);

// The printable symbol that stands for a byte in byte-level vocabularies.
std::string unicode_byte_to_utf8(uint8_t byte);

} // namespace LLAMA_NS
