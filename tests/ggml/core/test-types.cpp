// Element types: the traits rows, size arithmetic and the file-type mapping;
// the half rows in half-row-cases.h, shared with v3.

#define HALF_ROW_SUITE(name) name
#include "half-row-cases.h"

#include "test-util.h"

#include <cstring>

namespace {

// Pins the constants of the element types to a hand-written table and checks the library's traits
// and accessors against it. The table is indexed by enum value, so its order matters as much as
// its contents. The remaining tests cover which conversion functions are absent, how row sizes are
// computed from block sizes, how file-type numbers map to element types, and which numbers are
// refused.
struct type_row {
    ggml_type type;
    const char * name;
    // Elements per block; a row length should be a multiple of it. Plain number types use 1 and
    // the retired slots 0, so dividing by it needs a check first.
    int blck;
    // Bytes per block, not per element: a q4_0 block packs 32 values into 18 bytes.
    size_t size;
    bool quantized;
    // Format of the other operand in a dot product. F32 has enum value 0 and also stands in rows
    // without a dot kernel, such as Q8_K and I32, so it does not prove that a kernel exists. The
    // retired slots hold GGML_TYPE_COUNT.
    ggml_type dot_type;
    // 0 for Q8_K and the integer types, 1 for the others, including the retired slots and F64.
    int64_t nrows;
};

// Row position must equal the enum value. The retired slots 4 and 5 keep their rows so that Q5_0
// still lands at index 6.
const type_row k_types[] = {
    { GGML_TYPE_F32,     "f32",     1,   4,   false, GGML_TYPE_F32,  1 },
    { GGML_TYPE_F16,     "f16",     1,   2,   false, GGML_TYPE_F16,  1 },
    { GGML_TYPE_Q4_0,    "q4_0",    32,  18,  true,  GGML_TYPE_Q8_0, 1 },
    { GGML_TYPE_Q4_1,    "q4_1",    32,  20,  true,  GGML_TYPE_Q8_1, 1 },
    { (ggml_type) 4,     "DEPRECATED", 0, 0,  false, GGML_TYPE_COUNT, 1 },
    { (ggml_type) 5,     "DEPRECATED", 0, 0,  false, GGML_TYPE_COUNT, 1 },
    { GGML_TYPE_Q5_0,    "q5_0",    32,  22,  true,  GGML_TYPE_Q8_0, 1 },
    { GGML_TYPE_Q5_1,    "q5_1",    32,  24,  true,  GGML_TYPE_Q8_1, 1 },
    { GGML_TYPE_Q8_0,    "q8_0",    32,  34,  true,  GGML_TYPE_Q8_0, 1 },
    { GGML_TYPE_Q8_1,    "q8_1",    32,  36,  true,  GGML_TYPE_Q8_1, 1 },
    { GGML_TYPE_Q2_K,    "q2_K",    256, 84,  true,  GGML_TYPE_Q8_K, 1 },
    { GGML_TYPE_Q3_K,    "q3_K",    256, 110, true,  GGML_TYPE_Q8_K, 1 },
    { GGML_TYPE_Q4_K,    "q4_K",    256, 144, true,  GGML_TYPE_Q8_K, 1 },
    { GGML_TYPE_Q5_K,    "q5_K",    256, 176, true,  GGML_TYPE_Q8_K, 1 },
    { GGML_TYPE_Q6_K,    "q6_K",    256, 210, true,  GGML_TYPE_Q8_K, 1 },
    { GGML_TYPE_Q8_K,    "q8_K",    256, 292, true,  GGML_TYPE_F32,  0 },
    { GGML_TYPE_IQ2_XXS, "iq2_xxs", 256, 66,  true,  GGML_TYPE_Q8_K, 1 },
    { GGML_TYPE_IQ2_XS,  "iq2_xs",  256, 74,  true,  GGML_TYPE_Q8_K, 1 },
    { GGML_TYPE_IQ3_XXS, "iq3_xxs", 256, 98,  true,  GGML_TYPE_Q8_K, 1 },
    { GGML_TYPE_IQ1_S,   "iq1_s",   256, 50,  true,  GGML_TYPE_Q8_K, 1 },
    { GGML_TYPE_IQ4_NL,  "iq4_nl",  32,  18,  true,  GGML_TYPE_Q8_0, 1 },
    { GGML_TYPE_IQ3_S,   "iq3_s",   256, 110, true,  GGML_TYPE_Q8_K, 1 },
    { GGML_TYPE_IQ2_S,   "iq2_s",   256, 82,  true,  GGML_TYPE_Q8_K, 1 },
    { GGML_TYPE_IQ4_XS,  "iq4_xs",  256, 136, true,  GGML_TYPE_Q8_K, 1 },
    { GGML_TYPE_I8,      "i8",      1,   1,   false, GGML_TYPE_F32,  0 },
    { GGML_TYPE_I16,     "i16",     1,   2,   false, GGML_TYPE_F32,  0 },
    { GGML_TYPE_I32,     "i32",     1,   4,   false, GGML_TYPE_F32,  0 },
    { GGML_TYPE_I64,     "i64",     1,   8,   false, GGML_TYPE_F32,  0 },
    { GGML_TYPE_F64,     "f64",     1,   8,   false, GGML_TYPE_F32,  1 },
    { GGML_TYPE_IQ1_M,   "iq1_m",   256, 56,  true,  GGML_TYPE_Q8_K, 1 },
};

} // namespace

TEST(Types, TraitsRowsForAllThirtyTypes) {
    // Adding a type without a row here stops the build; otherwise the loop would read past the
    // table.
    static_assert(sizeof(k_types) / sizeof(k_types[0]) == GGML_TYPE_COUNT, "one row per type");
    for (int t = 0; t < GGML_TYPE_COUNT; t++) {
        const type_row & row = k_types[t];
        // Fatal, since a row out of order would make the comparisons below report the wrong type.
        ASSERT_EQ(row.type, (ggml_type) t);
        const ggml_type_traits_t tr = ggml_internal_get_type_traits(row.type);
        // Names are compared as text. Each property with an accessor is checked twice, in the
        // traits copy and through the accessor, so the two cannot drift apart.
        EXPECT_STREQ(tr.type_name, row.name) << t;
        EXPECT_STREQ(ggml_type_name(row.type), row.name) << t;
        EXPECT_EQ(tr.blck_size, row.blck) << t;
        EXPECT_EQ(ggml_blck_size(row.type), row.blck) << t;
        EXPECT_EQ(tr.type_size, row.size) << t;
        EXPECT_EQ(ggml_type_size(row.type), row.size) << t;
        EXPECT_EQ(tr.is_quantized, row.quantized) << t;
        EXPECT_EQ(ggml_is_quantized(row.type), row.quantized) << t;
        EXPECT_EQ(tr.vec_dot_type, row.dot_type) << t;
        EXPECT_EQ(tr.nrows, row.nrows) << t;
    }
}

// Null entries are part of the contract: code that calls through these pointers has to test them
// first. Types not named here are left open by this test.
TEST(Types, ConverterColumnsWhereTheyAreFixed) {
    const ggml_type_traits_t f32 = ggml_internal_get_type_traits(GGML_TYPE_F32);
    // F32 is already the format that the converters translate to and from, so it has none, yet it
    // still has a dot kernel.
    EXPECT_EQ(f32.to_float, nullptr);
    EXPECT_EQ(f32.from_float, nullptr);
    EXPECT_NE(f32.vec_dot, nullptr);

    // produced only by the chunk quantizer
    for (ggml_type t : { GGML_TYPE_IQ2_XXS, GGML_TYPE_IQ2_XS, GGML_TYPE_IQ1_S, GGML_TYPE_IQ1_M }) {
        EXPECT_EQ(ggml_internal_get_type_traits(t).from_float, nullptr) << ggml_type_name(t);
    }
    // partner formats of dot products only
    for (ggml_type t : { GGML_TYPE_Q8_1, GGML_TYPE_Q8_K }) {
        EXPECT_EQ(ggml_internal_get_type_traits(t).to_float, nullptr) << ggml_type_name(t);
        EXPECT_EQ(ggml_internal_get_type_traits(t).vec_dot, nullptr) << ggml_type_name(t);
    }
    // Retired slots and plain integer or double types have neither converters nor a dot kernel.
    for (ggml_type t : { (ggml_type) 4, (ggml_type) 5, GGML_TYPE_I8, GGML_TYPE_I16, GGML_TYPE_I32,
                         GGML_TYPE_I64, GGML_TYPE_F64 }) {
        const ggml_type_traits_t tr = ggml_internal_get_type_traits(t);
        EXPECT_EQ(tr.to_float, nullptr);
        EXPECT_EQ(tr.from_float, nullptr);
        EXPECT_EQ(tr.vec_dot, nullptr);
    }
}

TEST(Types, RowSizes) {
    // Bytes per block times elements, divided by the block size: 18 * 64 / 32 = 36.
    EXPECT_EQ(ggml_row_size(GGML_TYPE_Q4_0, 64), 36u);
    EXPECT_EQ(ggml_row_size(GGML_TYPE_F16, 3), 6u);
    // 18 * 40 / 32 is 22.5. The partial block is not rounded up, so a buffer sized this way is too
    // small for two blocks, which take 36 bytes.
    EXPECT_EQ(ggml_row_size(GGML_TYPE_Q4_0, 40), 22u); // truncates
    EXPECT_EQ(ggml_row_size(GGML_TYPE_Q6_K, 4096), 3360u);
    // Bytes per element: 144 / 256 and 18 / 32 both give 0.5625, which a double holds exactly.
    EXPECT_DOUBLE_EQ(ggml_type_sizef(GGML_TYPE_Q4_K), 0.5625);
    EXPECT_DOUBLE_EQ(ggml_type_sizef(GGML_TYPE_Q4_0), 0.5625);
    EXPECT_DOUBLE_EQ(ggml_type_sizef(GGML_TYPE_F32), 4.0);
}

TEST(Types, FileTypeMapping) {
    // File-type numbers are a separate numbering from the element types. They agree at first, but
    // Q8_0 is file type 7 and element type 8, and IQ1_M is 23 against 29, so a plain cast would
    // pick the wrong type.
    const struct { int ftype; ggml_type type; } cases[] = {
        { 0, GGML_TYPE_F32 },      { 1, GGML_TYPE_F16 },      { 2, GGML_TYPE_Q4_0 },
        { 3, GGML_TYPE_Q4_1 },     { 7, GGML_TYPE_Q8_0 },     { 8, GGML_TYPE_Q5_0 },
        { 9, GGML_TYPE_Q5_1 },     { 10, GGML_TYPE_Q2_K },    { 11, GGML_TYPE_Q3_K },
        { 12, GGML_TYPE_Q4_K },    { 13, GGML_TYPE_Q5_K },    { 14, GGML_TYPE_Q6_K },
        { 15, GGML_TYPE_IQ2_XXS }, { 16, GGML_TYPE_IQ2_XS },  { 17, GGML_TYPE_IQ3_XXS },
        { 18, GGML_TYPE_IQ1_S },   { 19, GGML_TYPE_IQ4_NL },  { 20, GGML_TYPE_IQ3_S },
        { 21, GGML_TYPE_IQ2_S },   { 22, GGML_TYPE_IQ4_XS },  { 23, GGML_TYPE_IQ1_M },
    };
    for (const auto & c : cases) {
        EXPECT_EQ(ggml_ftype_to_ggml_type((ggml_ftype) c.ftype), c.type) << c.ftype;
    }
}

TEST(TypesDeathTest, InvalidArgumentsAreRefused) {
    // Covers a negative number, the gap from 4 to 6 in the mapping, the first number after 23 and
    // one far beyond.
    for (int ftype : { -1, 4, 5, 6, 24, 100 }) {
        EXPECT_ASSERT_DEATH(ggml_ftype_to_ggml_type((ggml_ftype) ftype), "GGML_ASSERT: .*: wtype != GGML_TYPE_COUNT")
            << ftype;
    }
    // 30 equals GGML_TYPE_COUNT, the first value past the traits table, so this tests the exact
    // edge of the bound.
    EXPECT_ASSERT_DEATH(ggml_internal_get_type_traits((ggml_type) 30), "GGML_ASSERT: .*: type < GGML_TYPE_COUNT");
}
