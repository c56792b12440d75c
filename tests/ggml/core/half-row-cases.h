#pragma once

// The half-precision rows of the type traits, the same for every generation:
// one source read under each generation's names (the v3 test is compiled
// under the v3 renames, tests/ggml/v3/CMakeLists.txt). Before including it a
// test defines HALF_ROW_SUITE(name), its suite names.

#include "ggml.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// The half rows convert as the public row conversions do (nine values: a
// vector of eight and a tail).
TEST(HALF_ROW_SUITE(Types), HalfRowsConvertAsTheRowConversions) {
    const ggml_type_traits_t f16 = ggml_internal_get_type_traits(GGML_TYPE_F16);
    const float x[9] = { 0.0f, -1.5f, 65504.0f, 1e-7f, 3.14159f, -0.0f, 1e6f, -2.5e-3f, 7.0f };
    ggml_fp16_t h[9], want_h[9];
    ggml_fp32_to_fp16_row(x, want_h, 9);
    for (auto from : { f16.from_float, f16.from_float_reference }) {
        ASSERT_NE(from, nullptr);
        memset(h, 0xAB, sizeof(h));
        from(x, h, 9);
        EXPECT_EQ(memcmp(h, want_h, sizeof(h)), 0);
    }
    float y[9], want_y[9];
    ggml_fp16_to_fp32_row(want_h, want_y, 9);
    ASSERT_NE(f16.to_float, nullptr);
    f16.to_float(want_h, y, 9);
    EXPECT_EQ(memcmp(y, want_y, sizeof(y)), 0);
    EXPECT_NE(f16.vec_dot, nullptr);
}

} // namespace
