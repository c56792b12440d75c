#pragma once

// The generated Unicode tables (unicode-data.cpp, from
// scripts/gen-unicode-data.mjs): class ranges and canonical decompositions of
// Unicode 13.0.0, simple lower-case pairs of Unicode 14.0.0.

#include "llama-impl.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

namespace LLAMA_NS {

struct unicode_cpt_pair {
    uint32_t first;
    uint32_t second;
};

// Inclusive (first, last) ranges, ascending and disjoint; a code point is in
// at most one of the seven.
extern const std::vector<std::pair<uint32_t, uint32_t>> unicode_ranges_digit;
extern const std::vector<std::pair<uint32_t, uint32_t>> unicode_ranges_letter;
extern const std::vector<std::pair<uint32_t, uint32_t>> unicode_ranges_whitespace;
extern const std::vector<std::pair<uint32_t, uint32_t>> unicode_ranges_accent_mark;
extern const std::vector<std::pair<uint32_t, uint32_t>> unicode_ranges_punctuation;
extern const std::vector<std::pair<uint32_t, uint32_t>> unicode_ranges_symbol;
extern const std::vector<std::pair<uint32_t, uint32_t>> unicode_ranges_control;

// Each key's pairs hold its full canonical decomposition in order.
extern const std::multimap<uint32_t, uint32_t> unicode_map_nfd;
extern const std::map<uint32_t, uint32_t> unicode_map_lowercase;

// The class of code point cp is
// unicode_class_stage2[unicode_class_stage1[cp >> 8]][cp & 0xFF], the same
// as the range tables give.
extern const uint16_t unicode_class_stage1[0x1100];
extern const uint8_t unicode_class_stage2[][256];

} // namespace LLAMA_NS
