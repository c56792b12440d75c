#pragma once

// The model file types (llama_ftype): everything the runtime, the metadata
// printout and the quantize tool know of each one, in a single table from
// which every lookup below is derived.

#include "llama-impl.h"

#include "ggml.h"

#include <cstdint>

// LLAMA_FTYPE_TABLE(ROW, ALIAS) lists every file type once, in the order the
// quantize tool shows them:
//
//   ROW(FTYPE, NAME, DISPLAY, TYPE, GUESSED_FROM, WRITTEN, HELP)
//     FTYPE         the llama_ftype without its LLAMA_FTYPE_ prefix
//     NAME          the quantize tool's name of it (nullptr: none)
//     DISPLAY       its name in the metadata printout and the model description
//     TYPE          the element type the quantizer starts each quantized weight
//                   from (GGML_TYPE_COUNT: the quantizer refuses the file type)
//     GUESSED_FROM  a file that does not state its file type is taken for this
//                   one when most of its matrices are of this element type
//                   (GGML_TYPE_COUNT: never)
//     WRITTEN       the quantizer writes TYPE (it lacks the lattice i-quants'
//                   tables); the tool lists only these file types
//     HELP          the tool's line about it (nullptr for those not listed)
//
//   ALIAS(NAME, FTYPE)
//     another tool name of FTYPE, listed as the same as FTYPE's own name
#define LLAMA_FTYPE_TABLE(ROW, ALIAS)                                                                                  \
    ROW(MOSTLY_Q4_0, "Q4_0", "Q4_0", GGML_TYPE_Q4_0, GGML_TYPE_Q4_0, true, "4.5 bits per weight")                   \
    ROW(MOSTLY_Q4_1, "Q4_1", "Q4_1", GGML_TYPE_Q4_1, GGML_TYPE_Q4_1, true, "5 bits per weight")                     \
    ROW(MOSTLY_Q5_0, "Q5_0", "Q5_0", GGML_TYPE_Q5_0, GGML_TYPE_Q5_0, true, "5.5 bits per weight")                   \
    ROW(MOSTLY_Q5_1, "Q5_1", "Q5_1", GGML_TYPE_Q5_1, GGML_TYPE_Q5_1, true, "6 bits per weight")                     \
    ROW(MOSTLY_Q2_K, "Q2_K", "Q2_K - Medium", GGML_TYPE_Q2_K, GGML_TYPE_Q2_K, true,                                 \
        "mostly Q2_K, Q3_K for attention values and feed-forward down")                                              \
    ROW(MOSTLY_Q2_K_S, "Q2_K_S", "Q2_K - Small", GGML_TYPE_Q2_K, GGML_TYPE_COUNT, true,                             \
        "mostly Q2_K, needs an importance matrix")                                                                   \
    ALIAS("Q3_K", MOSTLY_Q3_K_M)                                                                                     \
    ROW(MOSTLY_Q3_K_S, "Q3_K_S", "Q3_K - Small", GGML_TYPE_Q3_K, GGML_TYPE_COUNT, true, "Q3_K throughout")          \
    ROW(MOSTLY_Q3_K_M, "Q3_K_M", "Q3_K - Medium", GGML_TYPE_Q3_K, GGML_TYPE_Q3_K, true,                             \
        "mostly Q3_K, Q4_K and Q5_K for the sensitive tensors")                                                      \
    ROW(MOSTLY_Q3_K_L, "Q3_K_L", "Q3_K - Large", GGML_TYPE_Q3_K, GGML_TYPE_COUNT, true,                             \
        "mostly Q3_K, Q5_K for the sensitive tensors")                                                               \
    ROW(MOSTLY_IQ4_NL, "IQ4_NL", "IQ4_NL - 4.5 bpw", GGML_TYPE_IQ4_NL, GGML_TYPE_IQ4_NL, true,                      \
        "4.5 bits per weight, non-linear")                                                                           \
    ROW(MOSTLY_IQ4_XS, "IQ4_XS", "IQ4_XS - 4.25 bpw", GGML_TYPE_IQ4_XS, GGML_TYPE_IQ4_XS, true,                     \
        "4.25 bits per weight, non-linear")                                                                          \
    ALIAS("Q4_K", MOSTLY_Q4_K_M)                                                                                     \
    ROW(MOSTLY_Q4_K_S, "Q4_K_S", "Q4_K - Small", GGML_TYPE_Q4_K, GGML_TYPE_COUNT, true,                             \
        "mostly Q4_K, Q5_K for the first layers")                                                                    \
    ROW(MOSTLY_Q4_K_M, "Q4_K_M", "Q4_K - Medium", GGML_TYPE_Q4_K, GGML_TYPE_Q4_K, true,                             \
        "mostly Q4_K, Q6_K for part of the sensitive tensors")                                                       \
    ALIAS("Q5_K", MOSTLY_Q5_K_M)                                                                                     \
    ROW(MOSTLY_Q5_K_S, "Q5_K_S", "Q5_K - Small", GGML_TYPE_Q5_K, GGML_TYPE_COUNT, true, "Q5_K throughout")          \
    ROW(MOSTLY_Q5_K_M, "Q5_K_M", "Q5_K - Medium", GGML_TYPE_Q5_K, GGML_TYPE_Q5_K, true,                             \
        "mostly Q5_K, Q6_K for part of the sensitive tensors")                                                       \
    ROW(MOSTLY_Q6_K, "Q6_K", "Q6_K", GGML_TYPE_Q6_K, GGML_TYPE_Q6_K, true, "6.5625 bits per weight")                \
    ROW(MOSTLY_Q8_0, "Q8_0", "Q8_0", GGML_TYPE_Q8_0, GGML_TYPE_Q8_0, true, "8.5 bits per weight")                   \
    ROW(MOSTLY_F16, "F16", "F16", GGML_TYPE_F16, GGML_TYPE_F16, true, "16 bits per weight")                         \
    ROW(ALL_F32, "F32", "all F32", GGML_TYPE_F32, GGML_TYPE_F32, true, "32 bits per weight")                        \
    ROW(MOSTLY_IQ2_XXS, "IQ2_XXS", "IQ2_XXS - 2.0625 bpw", GGML_TYPE_IQ2_XXS, GGML_TYPE_IQ2_XXS, false, nullptr)    \
    ROW(MOSTLY_IQ2_XS, "IQ2_XS", "IQ2_XS - 2.3125 bpw", GGML_TYPE_IQ2_XS, GGML_TYPE_IQ2_XS, false, nullptr)         \
    ROW(MOSTLY_IQ2_S, "IQ2_S", "IQ2_S - 2.5 bpw", GGML_TYPE_IQ2_XS, GGML_TYPE_IQ2_S, false, nullptr)                \
    ROW(MOSTLY_IQ2_M, "IQ2_M", "IQ2_M - 2.7 bpw", GGML_TYPE_IQ2_S, GGML_TYPE_COUNT, false, nullptr)                 \
    ROW(MOSTLY_IQ1_S, "IQ1_S", "IQ1_S - 1.5625 bpw", GGML_TYPE_IQ1_S, GGML_TYPE_IQ1_S, false, nullptr)              \
    ROW(MOSTLY_IQ1_M, "IQ1_M", "IQ1_M - 1.75 bpw", GGML_TYPE_IQ1_M, GGML_TYPE_IQ1_M, false, nullptr)                \
    ROW(MOSTLY_IQ3_XXS, "IQ3_XXS", "IQ3_XXS - 3.0625 bpw", GGML_TYPE_IQ3_XXS, GGML_TYPE_IQ3_XXS, false, nullptr)    \
    ROW(MOSTLY_IQ3_S, "IQ3_S", "IQ3_S - 3.4375 bpw", GGML_TYPE_IQ3_S, GGML_TYPE_IQ3_S, false, nullptr)              \
    ROW(MOSTLY_IQ3_M, "IQ3_M", "IQ3_S mix - 3.66 bpw", GGML_TYPE_IQ3_S, GGML_TYPE_COUNT, false, nullptr)            \
    ROW(MOSTLY_IQ3_XS, "IQ3_XS", "IQ3_XS - 3.3 bpw", GGML_TYPE_IQ3_S, GGML_TYPE_COUNT, false, nullptr)              \
    ROW(MOSTLY_Q4_1_SOME_F16, nullptr, "Q4_1, some F16", GGML_TYPE_COUNT, GGML_TYPE_COUNT, false, nullptr)

namespace LLAMA_NS {

struct llama_ftype_info {
    llama_ftype  ftype;
    const char * name;
    const char * display;
    ggml_type    type;
    ggml_type    guessed_from;
    bool         written;
};

#define LLAMA_FTYPE_INFO_ROW(FTYPE, NAME, DISPLAY, TYPE, GUESSED_FROM, WRITTEN, HELP) \
    {LLAMA_FTYPE_##FTYPE, NAME, DISPLAY, TYPE, GUESSED_FROM, WRITTEN},
#define LLAMA_FTYPE_INFO_ALIAS(NAME, FTYPE)
inline constexpr llama_ftype_info LLAMA_FTYPE_INFOS[] = {
    LLAMA_FTYPE_TABLE(LLAMA_FTYPE_INFO_ROW, LLAMA_FTYPE_INFO_ALIAS)
};
#undef LLAMA_FTYPE_INFO_ROW
#undef LLAMA_FTYPE_INFO_ALIAS

// The row of a file-type value (a C caller's record may hold any number);
// nullptr when the value names no file type.
constexpr const llama_ftype_info * llama_ftype_find(int32_t value) {
    for (const llama_ftype_info & row : LLAMA_FTYPE_INFOS) {
        if ((int32_t) row.ftype == value) {
            return &row;
        }
    }
    return nullptr;
}

// The file type of a file whose 2-D weights are mostly of the element type;
// all F32 for the types no file type is taken from.
constexpr llama_ftype llama_ftype_guess(ggml_type type) {
    for (const llama_ftype_info & row : LLAMA_FTYPE_INFOS) {
        if (type != GGML_TYPE_COUNT && row.guessed_from == type) {
            return row.ftype;
        }
    }
    return LLAMA_FTYPE_ALL_F32;
}

// The types the chunk quantizer writes: the float types and every block
// type a written file type starts from (the dot-product partners and the
// lattice i-quants are none of them).
constexpr bool llama_quantize_writes(ggml_type type) {
    for (const llama_ftype_info & row : LLAMA_FTYPE_INFOS) {
        if (row.written && row.type == type) {
            return true;
        }
    }
    return false;
}

namespace ftype_table_checks {

constexpr bool values_unique() {
    for (const llama_ftype_info & a : LLAMA_FTYPE_INFOS) {
        if (llama_ftype_find(a.ftype) != &a) {
            return false;
        }
    }
    return true;
}

constexpr bool guesses_unique() {
    for (const llama_ftype_info & a : LLAMA_FTYPE_INFOS) {
        if (a.guessed_from != GGML_TYPE_COUNT && llama_ftype_guess(a.guessed_from) != a.ftype) {
            return false;
        }
    }
    return true;
}

// whether the quantizer writes a type is a fact of the type: every file type
// starting from it says the same
constexpr bool written_per_type() {
    for (const llama_ftype_info & a : LLAMA_FTYPE_INFOS) {
        if (a.written != llama_quantize_writes(a.type) || (a.written && a.type == GGML_TYPE_COUNT)) {
            return false;
        }
    }
    return true;
}

static_assert(values_unique(), "a file type is listed twice");
static_assert(guesses_unique(), "two file types are guessed from one element type");
static_assert(written_per_type(), "file types of one element type disagree on whether it is written");

} // namespace ftype_table_checks

} // namespace LLAMA_NS
