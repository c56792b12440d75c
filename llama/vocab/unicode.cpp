// UTF-8 encoding and decoding, code point classes, lower case and
// decomposition, and the byte alphabet of byte-level vocabularies.

#include "unicode.h"

#include "unicode-data.h"

#include <stdexcept>

namespace LLAMA_NS {

// Each branch puts the top bits in the lead byte and six bits in each byte after it: U+0120 gives
// 0xC0 | 4 and 0x80 | 0x20, the bytes C4 A0. Surrogates are not refused; 0xD800 comes out as three
// bytes.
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

// Decodes the code point at offset into cp and returns its byte count.
size_t decode_cpt(const uint8_t * s, size_t n, size_t offset, uint32_t & cp) {
    // Reads s[offset] unchecked, so the caller must pass offset < n. Both callers do: one loops
    // while offset < n, the other returns early on empty text.
    const uint8_t lead = s[offset];
    if (lead < 0x80) {
        cp = lead;
        return 1;
    }
    if (lead < 0xc0) {
        throw std::invalid_argument("invalid character");
    }
    if (lead < 0xe0) {
        // The length test comes first, so the short circuit keeps a truncated sequence from being
        // read past its end.
        if (offset + 1 >= n || !is_continuation(s[offset + 1])) {
            throw std::invalid_argument("invalid character");
        }
        cp = ((lead & 0x1fu) << 6) | (s[offset + 1] & 0x3fu);
        return 2;
    }
    if (lead < 0xf0) {
        if (offset + 2 >= n || !is_continuation(s[offset + 1]) || !is_continuation(s[offset + 2])) {
            throw std::invalid_argument("invalid character");
        }
        cp = ((lead & 0x0fu) << 12) | ((s[offset + 1] & 0x3fu) << 6) | (s[offset + 2] & 0x3fu);
        return 3;
    }
    // tested before the length, so a lone 0xF8 at the end is "invalid string"
    if (lead >= 0xf8) {
        throw std::invalid_argument("invalid string");
    }
    if (offset + 3 >= n || !is_continuation(s[offset + 1]) || !is_continuation(s[offset + 2]) ||
        !is_continuation(s[offset + 3])) {
        throw std::invalid_argument("invalid character");
    }
    // Three bits of the lead and six of each following byte make 21 bits, so F7 BF BF BF gives
    // 0x1FFFFF. Such a value above 0x10FFFF has class 0 in unicode_cpt_type, and
    // unicode_cpt_to_utf8 throws on it.
    cp = ((lead & 0x07u) << 18) | ((s[offset + 1] & 0x3fu) << 12) | ((s[offset + 2] & 0x3fu) << 6) |
         (s[offset + 3] & 0x3fu);
    return 4;
}

// Leaves out 68 bytes: 0 to 32, 127 to 160, and 173. They are the ones the alphabet has to move to
// other code points.
bool byte_is_printable(uint32_t b) {
    return (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
}

// The alphabet: byte -> code point, and code point -> byte for the 324 code
// points that can be symbols (-1 for the others).
struct byte_alphabet {
    uint32_t cpt_of_byte[256];
    // 256 plus the 68 moved bytes gives the size 324.
    int16_t byte_of_cpt[324];
    std::string text_of_byte[256];

    byte_alphabet() {
        for (int16_t & b : byte_of_cpt) {
            b = -1;
        }
        uint32_t next = 256;
        for (uint32_t b = 0; b < 256; ++b) {
            // A printable byte keeps its own value; the others take code points from 256 up in
            // byte order. Byte 10 becomes 266 (U+010A), byte 32 becomes 288 (U+0120), and the last
            // one, byte 173, becomes 323. Changing the order would change every moved symbol after
            // that point.
            cpt_of_byte[b] = byte_is_printable(b) ? b : next++;
            byte_of_cpt[cpt_of_byte[b]] = (int16_t) b;
            text_of_byte[b] = unicode_cpt_to_utf8(cpt_of_byte[b]);
        }
    }
};

const byte_alphabet & alphabet() {
    // Built on the first call and kept until the program ends, so the reference stays valid. The
    // language makes this first construction happen once even when threads race to it.
    static const byte_alphabet table;
    return table;
}

} // namespace

std::vector<uint32_t> unicode_cpts_from_utf8(const std::string & utf8) {
    std::vector<uint32_t> result;
    // A code point takes at least one byte, so the byte count is an upper bound and the vector
    // never regrows.
    result.reserve(utf8.size());
    const auto * s = (const uint8_t *) utf8.data();
    const size_t n = utf8.size();
    size_t offset = 0;
    while (offset < n) {
        uint32_t cp = 0;
        offset += decode_cpt(s, n, offset, cp);
        result.push_back(cp);
    }
    return result;
}

std::vector<uint32_t> unicode_cpts_normalize_nfd(const std::vector<uint32_t> & cpts) {
    std::vector<uint32_t> result;
    result.reserve(cpts.size());
    for (const uint32_t cp : cpts) {
        // nothing below U+00C0 decomposes
        const auto it = cp < 0xc0 ? unicode_map_nfd.end() : unicode_map_nfd.lower_bound(cp);
        // lower_bound finds the first pair of a key, or the next larger key when cp has none,
        // hence the equality test. U+00C5 becomes U+0041 and its ring is dropped, which keeps the
        // output as long as the input.
        result.push_back(it != unicode_map_nfd.end() && it->first == cp ? it->second : cp);
    }
    return result;
}

int unicode_cpt_type(uint32_t cp) {
    // The first stage has 0x1100 entries, and 0x110000 >> 8 would be index 0x1100, one past the
    // end.
    if (cp >= 0x110000) {
        return UNICODE_CPT_UNIDENTIFIED;
    }
    return unicode_class_stage2[unicode_class_stage1[cp >> 8]][cp & 0xff];
}

int unicode_cpt_type(const std::string & utf8) {
    if (utf8.empty()) {
        return UNICODE_CPT_UNIDENTIFIED;
    }
    uint32_t cp = 0;
    // Decodes one character only, so malformed bytes after it raise no error here.
    decode_cpt((const uint8_t *) utf8.data(), utf8.size(), 0, cp);
    return unicode_cpt_type(cp);
}

std::string unicode_byte_to_utf8(uint8_t byte) {
    return alphabet().text_of_byte[byte];
}

uint8_t unicode_utf8_to_byte(const std::string & utf8) {
    const byte_alphabet & table = alphabet();
    const auto * s = (const uint8_t *) utf8.data();
    // every symbol is one character of one or two bytes
    uint32_t cp = 0;
    if (utf8.size() == 1 && s[0] < 0x80) {
        cp = s[0];
    } else if (utf8.size() == 2 && s[0] >= 0xc0 && s[0] < 0xe0 && is_continuation(s[1])) {
        cp = ((s[0] & 0x1fu) << 6) | (s[1] & 0x3fu);
    } else {
        throw std::out_of_range("_Map_base::at");
    }
    // an overlong form is not the symbol's own text
    if (cp >= 324 || table.byte_of_cpt[cp] < 0 || table.text_of_byte[table.byte_of_cpt[cp]] != utf8) {
        throw std::out_of_range("_Map_base::at");
    }
    // For the bytes C4 A0, cp is (4 << 6) | 0x20 = 288 and the result is byte 32. A raw space
    // throws instead: its entry is -1, since byte 32 is written as U+0120.
    return (uint8_t) table.byte_of_cpt[cp];
}

char32_t unicode_tolower(char32_t cp) {
    if (cp < 0x80) {
        // ASCII is answered without a map lookup.
        return cp >= 'A' && cp <= 'Z' ? cp + 32 : cp;
    }
    const auto it = unicode_map_lowercase.find(cp);
    return it == unicode_map_lowercase.end() ? cp : it->second;
}

} // namespace LLAMA_NS
