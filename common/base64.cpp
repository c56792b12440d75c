// Base64 decoding.

#include "base64.h"

#include <cctype>
#include <cstdint>

namespace {

// A character's position is its 6-bit value, from A = 0 to / = 63, so the order must not change.
const std::string base64_chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

bool is_base64(unsigned char c) {
    return isalnum(c) || c == '+' || c == '/';
}

} // namespace

std::vector<unsigned char> osrl_base64_decode(const std::string & encoded) {
    std::vector<unsigned char> out;
    unsigned char group[4];
    int n = 0;
    // Decodes count characters (2 to 4) into count - 1 bytes; missing ones count as zero bits.
    // "TWFu" has the values 19, 22, 5, 46 and gives 77, 97, 110, which is "Man".
    auto flush = [&](int count) {
        uint8_t c[4] = {0, 0, 0, 0};
        for (int i = 0; i < count; ++i) {
            c[i] = (uint8_t) base64_chars.find((char) group[i]);
        }
        const unsigned char bytes[3] = {
            (unsigned char) ((c[0] << 2) | (c[1] >> 4)),
            (unsigned char) (((c[1] & 15) << 4) | (c[2] >> 2)),
            (unsigned char) (((c[2] & 3) << 6) | c[3]),
        };
        out.insert(out.end(), bytes, bytes + (count == 4 ? 3 : count - 1));
    };
    for (const char ch : encoded) {
        // padding or any other character ends the data
        if (ch == '=' || !is_base64((unsigned char) ch)) {
            break;
        }
        group[n++] = (unsigned char) ch;
        if (n == 4) {
            flush(4);
            n = 0;
        }
    }
    // Two or three leftover characters still yield one or two bytes; a single one carries only 6
    // bits, less than a byte, and is dropped.
    if (n > 1) {
        flush(n);
    }
    return out;
}
