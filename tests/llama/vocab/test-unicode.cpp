// The character layer: UTF-8 both ways, the class tables against their
// stated counts and rows, lower case, decomposition and the byte alphabet.

#include "unicode-data.h"
#include "unicode.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>

using namespace LLAMA_NS;

namespace {

// Takes ints so that bytes above 0x7F can be listed without a narrowing error. A 0x00 becomes a
// real character of the string instead of ending it.
std::string bytes(std::initializer_list<int> list) {
    std::string s;
    for (int b : list) {
        s.push_back((char) b);
    }
    return s;
}

// Returns the what() text of a thrown std::exception and "" when nothing was thrown, so comparing
// with "" asserts success. Anything thrown that is not a std::exception passes through to the test
// framework.
template <class F> std::string error_text(F && f) {
    try {
        f();
    } catch (const std::exception & e) {
        return e.what();
    }
    return "";
}

} // namespace

TEST(Unicode, EncodesCodePoints) {
    struct row {
        uint32_t cp;
        std::string utf8;
    };
    // The rows sit on both sides of each length change: 0x7F/0x80, 0x7FF/0x800 and 0xFFFF/0x10000.
    // For example 0x7FF is the bits 11111 111111, giving 0xC0|0x1F = 0xDF and 0x80|0x3F = 0xBF.
    const row rows[] = {
        {0x00, bytes({0x00})},
        {0x7F, bytes({0x7F})},
        {0x80, bytes({0xC2, 0x80})},
        {0x7FF, bytes({0xDF, 0xBF})},
        {0x800, bytes({0xE0, 0xA0, 0x80})},
        {0xD800, bytes({0xED, 0xA0, 0x80})},
        {0xFFFF, bytes({0xEF, 0xBF, 0xBF})},
        {0x10000, bytes({0xF0, 0x90, 0x80, 0x80})},
        {0x10FFFF, bytes({0xF4, 0x8F, 0xBF, 0xBF})},
    };
    for (const row & r : rows) {
        EXPECT_EQ(unicode_cpt_to_utf8(r.cp), r.utf8) << std::hex << r.cp;
        // Surrogates are encoded like any three-byte value, but the way back is left out here; the
        // next test pins the decoding of ED A0 80 by itself.
        if (r.cp < 0xD800 || r.cp > 0xDFFF) {
            EXPECT_EQ(unicode_cpts_from_utf8(r.utf8), std::vector<uint32_t>{r.cp});
        }
    }
    EXPECT_EQ(error_text([] { unicode_cpt_to_utf8(0x110000); }), "invalid codepoint");
}

TEST(Unicode, DecodesAndRefusesBadSequences) {
    EXPECT_TRUE(unicode_cpts_from_utf8("").empty());
    // Decoding joins the payload bits without judging the value: an overlong zero, a value above
    // 0x10FFFF and a surrogate all come back as numbers. The encoder is stricter, as it throws
    // from 0x110000 on.
    EXPECT_EQ(unicode_cpts_from_utf8(bytes({0xC0, 0x80})), std::vector<uint32_t>{0});
    EXPECT_EQ(unicode_cpts_from_utf8(bytes({0xF7, 0xBF, 0xBF, 0xBF})), std::vector<uint32_t>{0x1FFFFF});
    EXPECT_EQ(unicode_cpts_from_utf8(bytes({0xED, 0xA0, 0x80})), std::vector<uint32_t>{0xD800});
    struct row {
        std::string text;
        const char * error;
    };
    // A stray, missing or wrong continuation byte gives "invalid character". A lead byte of 0xF8
    // or above gives "invalid string", even when continuation bytes follow it, as in the last row.
    const row rows[] = {
        {bytes({0xC3}), "invalid character"},
        {bytes({0x80}), "invalid character"},
        {bytes({0x61, 0xBF}), "invalid character"},
        {bytes({0xE2, 0x96}), "invalid character"},
        {bytes({0xE2, 0x41, 0x81}), "invalid character"},
        {bytes({0xF0, 0x90, 0x80}), "invalid character"},
        {bytes({0xF8}), "invalid string"},
        {bytes({0xFF, 0x80, 0x80, 0x80}), "invalid string"},
    };
    for (const row & r : rows) {
        EXPECT_EQ(error_text([&] { unicode_cpts_from_utf8(r.text); }), r.error);
        // the string form decodes the first code point only
        EXPECT_EQ(error_text([&] { unicode_cpt_type(r.text); }), r.text[0] == 'a' ? "" : r.error);
    }
}

TEST(Unicode, RangeTablesHaveTheirCountsAndRows) {
    using ranges = std::vector<std::pair<uint32_t, uint32_t>>;
    struct row {
        const ranges & table;
        size_t count;
        std::pair<uint32_t, uint32_t> first;
        std::pair<uint32_t, uint32_t> last;
        int cls;
    };
    const row rows[] = {
        {unicode_ranges_digit, 80, {0x30, 0x39}, {0x1FBF0, 0x1FBF9}, UNICODE_CPT_DIGIT},
        {unicode_ranges_letter, 622, {0x41, 0x5A}, {0x30000, 0x3134A}, UNICODE_CPT_LETTER},
        {unicode_ranges_whitespace, 10, {0x09, 0x0D}, {0x3000, 0x3000}, UNICODE_CPT_WHITESPACE},
        {unicode_ranges_accent_mark, 290, {0x300, 0x36F}, {0xE0100, 0xE01EF}, UNICODE_CPT_ACCENT_MARK},
        {unicode_ranges_punctuation, 185, {0x21, 0x23}, {0x1E95E, 0x1E95F}, UNICODE_CPT_PUNCTUATION},
        {unicode_ranges_symbol, 229, {0x24, 0x24}, {0x1FB94, 0x1FBCA}, UNICODE_CPT_SYMBOL},
        {unicode_ranges_control, 681, {0x00, 0x08}, {0xE01F0, 0x10FFFF}, UNICODE_CPT_CONTROL},
    };
    // One slot per code point. UNIDENTIFIED doubles as "not claimed yet", which is how the loop
    // below finds two tables sharing a code point.
    std::vector<int> cls(0x110000, UNICODE_CPT_UNIDENTIFIED);
    size_t covered = 0;
    for (const row & r : rows) {
        EXPECT_EQ(r.table.size(), r.count);
        EXPECT_EQ(r.table.front(), r.first);
        EXPECT_EQ(r.table.back(), r.last);
        uint32_t previous_end = 0;
        for (size_t i = 0; i < r.table.size(); ++i) {
            const auto & range = r.table[i];
            ASSERT_LE(range.first, range.second);
            // The first range has no predecessor. Without this guard the control table would fail
            // at once, since it starts at 0x00 and that is not greater than the initial 0.
            if (i > 0) {
                ASSERT_GT(range.first, previous_end);
            }
            previous_end = range.second;
            // Range ends are inclusive, so a single code point is written as {0x24, 0x24}.
            for (uint32_t cp = range.first; cp <= range.second; ++cp) {
                ASSERT_EQ(cls[cp], UNICODE_CPT_UNIDENTIFIED) << "overlap at " << cp;
                cls[cp] = r.cls;
                ++covered;
            }
        }
    }
    // Of the 0x110000 = 1114112 code points, 1003 belong to no table and must stay UNIDENTIFIED.
    EXPECT_EQ(covered, 1113109u);
    const std::vector<std::pair<uint32_t, uint32_t>> whitespace = {
        {0x09, 0x0D},     {0x1C, 0x20},     {0x85, 0x85},     {0xA0, 0xA0},     {0x1680, 0x1680},
        {0x2000, 0x200A}, {0x2028, 0x2029}, {0x202F, 0x202F}, {0x205F, 0x205F}, {0x3000, 0x3000}};
    EXPECT_EQ(unicode_ranges_whitespace, whitespace);
    // the lookup table agrees with the ranges everywhere
    for (uint32_t cp = 0; cp < 0x110000; ++cp) {
        // ASSERT stops at the first mismatch, where EXPECT could print over a million failures.
        ASSERT_EQ(unicode_cpt_type(cp), cls[cp]) << std::hex << cp;
    }
    EXPECT_EQ(unicode_cpt_type(0x110000u), UNICODE_CPT_UNIDENTIFIED);
}

TEST(Unicode, ClassesOfSingleCodePoints) {
    struct row {
        uint32_t cp;
        int cls;
    };
    // The classes are bare numbers on purpose of the check: renumbering the UNICODE_CPT constants
    // passes the table test above but fails here.
    const row rows[] = {{0xBD, 0}, {0x20, 3}, {0x1C, 3}, {0xAD, 7}, {0x5F, 5}, {0x24, 6}, {0xB2, 1},
                        {0x41, 2}, {0x4E2D, 2}, {0x301, 4}, {0x85, 3}, {0x7F, 7}, {0x1F600, 6}};
    for (const row & r : rows) {
        EXPECT_EQ(unicode_cpt_type(r.cp), r.cls) << std::hex << r.cp;
        // The appended letter must not influence the class, which comes from the first code point.
        EXPECT_EQ(unicode_cpt_type(unicode_cpt_to_utf8(r.cp) + "a"), r.cls);
    }
    EXPECT_EQ(unicode_cpt_type(std::string()), 0);
}

TEST(Unicode, DecompositionAndLowerCase) {
    // Pairs are counted here and distinct keys below: 3403 against 2059, because a code point that
    // decomposes into several has one pair for each part.
    EXPECT_EQ(unicode_map_nfd.size(), 3403u);
    std::set<uint32_t> keys;
    for (const auto & pair : unicode_map_nfd) {
        keys.insert(pair.first);
    }
    EXPECT_EQ(keys.size(), 2059u);
    EXPECT_EQ(unicode_map_nfd.count(0x11938), 0u);
    EXPECT_EQ(unicode_map_nfd.count(0x2FA1C), 0u);
    EXPECT_EQ(unicode_map_nfd.count(0xAC00), 0u);
    const auto c0 = unicode_map_nfd.equal_range(0xC0);
    ASSERT_EQ(std::distance(c0.first, c0.second), 2);
    // Order among equal keys matters: the base letter must come before its mark, because
    // normalization relies on the first entry.
    EXPECT_EQ(c0.first->second, 0x41u);
    EXPECT_EQ(std::next(c0.first)->second, 0x300u);
    // Each input code point yields exactly one output: 0xC0 becomes 0x41 and its mark 0x300 is
    // dropped, while the separate 0x300 in the input stays.
    EXPECT_EQ(unicode_cpts_normalize_nfd({0xC0, 0x41, 0x300}), (std::vector<uint32_t>{0x41, 0x41, 0x300}));
    EXPECT_EQ(unicode_cpts_normalize_nfd({0x1E08, 0x212B, 0xE9}), (std::vector<uint32_t>{0x43, 0x41, 0x65}));

    EXPECT_EQ(unicode_map_lowercase.size(), 1433u);
    EXPECT_EQ(unicode_map_lowercase.at(0x41), 0x61u);
    EXPECT_EQ(unicode_map_lowercase.at(0x2C2F), 0x2C5Fu);
    EXPECT_EQ(unicode_map_lowercase.at(0x10570), 0x10597u);
    // The result is a single code point, so 0x130 gives a plain 0x69 with no combining dot. A
    // letter already in lower case, like 0x61, returns itself.
    EXPECT_EQ(unicode_tolower(0x130), (char32_t) 0x69);
    EXPECT_EQ(unicode_tolower(0x61), (char32_t) 0x61);
    EXPECT_EQ(unicode_tolower(0x5A), (char32_t) 0x7A);
    EXPECT_EQ(unicode_tolower(0x410), (char32_t) 0x430);
    for (const auto & pair : unicode_map_lowercase) {
        ASSERT_EQ(unicode_tolower(pair.first), (char32_t) pair.second);
    }
}

TEST(Unicode, ByteAlphabet) {
    EXPECT_EQ(unicode_byte_to_utf8(0x20), bytes({0xC4, 0xA0}));
    EXPECT_EQ(unicode_byte_to_utf8(0x41), "A");
    // Bytes without a symbol of their own are numbered from 0x100 in byte order. 0x00-0x20 take
    // 0x100-0x120, 0x7F-0xA0 take 0x121-0x142, and 0xAD takes the last, 0x143.
    const std::pair<int, uint32_t> rows[] = {{0x00, 0x100}, {0x0A, 0x10A}, {0x20, 0x120},
                                             {0x7F, 0x121}, {0xA0, 0x142}, {0xAD, 0x143}};
    for (const auto & r : rows) {
        EXPECT_EQ(unicode_byte_to_utf8((uint8_t) r.first), unicode_cpt_to_utf8(r.second));
    }
    std::set<std::string> symbols;
    for (int b = 0; b < 256; ++b) {
        const std::string s = unicode_byte_to_utf8((uint8_t) b);
        symbols.insert(s);
        EXPECT_EQ(unicode_utf8_to_byte(s), b);
    }
    // 256 distinct symbols, each mapped back to its byte above, prove that the alphabet loses
    // nothing.
    EXPECT_EQ(symbols.size(), 256u);
    EXPECT_EQ(unicode_utf8_to_byte(unicode_cpt_to_utf8(0x10A)), 0x0A);
    // Symbols are looked up whole: two letters, nothing, an overlong 'A', a raw space (its symbol
    // is 0x120), the first code point past 0x143 and a cut-off sequence all fail.
    for (const std::string & bad : {std::string("ab"), std::string(""), bytes({0xC1, 0x81}), unicode_cpt_to_utf8(0x20),
                                    unicode_cpt_to_utf8(0x144), bytes({0xC4})}) {
        // This is libstdc++'s message for a failed unordered_map::at; another standard library
        // words it differently.
        EXPECT_EQ(error_text([&] { unicode_utf8_to_byte(bad); }), "_Map_base::at");
    }
}
