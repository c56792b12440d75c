// UTF-8 encoding and decoding, and the byte alphabet of byte-level
// vocabularies.

#include "unicode.h"

#include <stdexcept>

namespace LLAMA_NS {

// Takes the shortest form that holds cp: the branches run upward, so each one sees only values too
// large for the one before. 0xE9 takes the second branch: 0xE9 >> 6 is 3, giving 0xC3, and the low
// six bits 0x29 give 0xA9.
std::string unicode_cpt_to_utf8(uint32_t cp) {
    std::string result;
    if (cp <= 0x7f) {
        result.push_back((char) cp);
    } else if (cp <= 0x7ff) {
        result.push_back((char) (0xc0 | ((cp >> 6) & 0x1f)));
        result.push_back((char) (0x80 | (cp & 0x3f)));
    } else if (cp <= 0xffff) {
        result.push_back((char) (0xe0 | ((cp >> 12) & 0x0f)));
        result.push_back((char) (0x80 | ((cp >> 6) & 0x3f)));
        result.push_back((char) (0x80 | (cp & 0x3f)));
    } else if (cp <= 0x10ffff) {
        result.push_back((char) (0xf0 | ((cp >> 18) & 0x07)));
        result.push_back((char) (0x80 | ((cp >> 12) & 0x3f)));
        result.push_back((char) (0x80 | ((cp >> 6) & 0x3f)));
        result.push_back((char) (0x80 | (cp & 0x3f)));
    } else {
        throw std::invalid_argument("invalid codepoint");
    }
    return result;
}

namespace {

bool is_continuation(uint8_t b) {
    return (b & 0xc0) == 0x80;
}

} // namespace

std::vector<uint32_t> unicode_cpts_from_utf8(const std::string & utf8) {
    std::vector<uint32_t> result;
    // A code point takes at least one byte, so the byte count bounds the result and the pushes
    // below never reallocate.
    result.reserve(utf8.size());
    // Read as unsigned: where plain char is signed, bytes from 0x80 up would be negative and pass
    // the ASCII test.
    const auto * s = (const uint8_t *) utf8.data();
    const size_t n = utf8.size();
    size_t offset = 0;
    while (offset < n) {
        const uint8_t lead = s[offset];
        if (lead < 0x80) {
            result.push_back(lead);
            offset += 1;
        } else if (lead < 0xc0) {
            throw std::invalid_argument("invalid character");
        } else if (lead < 0xe0) {
            // The length test must stay first: it short-circuits the read of a byte past the end.
            // A final lone 0xC3 has offset + 1 == n and throws.
            if (offset + 1 >= n || !is_continuation(s[offset + 1])) {
                throw std::invalid_argument("invalid character");
            }
            result.push_back(((lead & 0x1fu) << 6) | (s[offset + 1] & 0x3fu));
            offset += 2;
        } else if (lead < 0xf0) {
            if (offset + 2 >= n || !is_continuation(s[offset + 1]) || !is_continuation(s[offset + 2])) {
                throw std::invalid_argument("invalid character");
            }
            result.push_back(((lead & 0x0fu) << 12) | ((s[offset + 1] & 0x3fu) << 6) | (s[offset + 2] & 0x3fu));
            offset += 3;
        } else if (lead >= 0xf8) {
            // Tested ahead of the four-byte case, which is thereby left with leads 0xF0 to 0xF7.
            throw std::invalid_argument("invalid string");
        } else {
            if (offset + 3 >= n || !is_continuation(s[offset + 1]) || !is_continuation(s[offset + 2]) ||
                !is_continuation(s[offset + 3])) {
                throw std::invalid_argument("invalid character");
            }
            result.push_back(((lead & 0x07u) << 18) | ((s[offset + 1] & 0x3fu) << 12) |
                             ((s[offset + 2] & 0x3fu) << 6) | (s[offset + 3] & 0x3fu));
            offset += 4;
        }
    }
    return result;
}

std::string unicode_byte_to_utf8(uint8_t byte) {
    // bytes 33..126, 161..172 and 174..255 stand for themselves; the other 68,
    // in increasing order, for the code points from 256 on
    const bool printable = (byte >= 33 && byte <= 126) || (byte >= 161 && byte <= 172) || byte >= 174;
    if (printable) {
        return unicode_cpt_to_utf8(byte);
    }
    // Counts the non-printable bytes below this one, which is its rank among the 68. For a space
    // (32) all 32 lower bytes count, giving code point 288; for 173 the count is 33 + 34 = 67,
    // giving 323, the last one used.
    uint32_t index = 0;
    for (uint32_t b = 0; b < byte; ++b) {
        const bool p = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || b >= 174;
        index += p ? 0 : 1;
    }
    return unicode_cpt_to_utf8(256 + index);
}

} // namespace LLAMA_NS
