// Host-side element access, filling and scalar constants.

#include "test-util.h"

#include <cmath>

using namespace lantern_test;

TEST(Access, FillAndReadEveryPlainType) {
    context_holder ctx(1 << 16);
    const ggml_type types[] = { GGML_TYPE_I8, GGML_TYPE_I16, GGML_TYPE_I32, GGML_TYPE_F16, GGML_TYPE_F32 };
    for (ggml_type type : types) {
        // Twelve elements in 3 x 2 x 2, so a flat index is i0 + 3 * i1 + 6 * i2.
        ggml_tensor * t = ggml_new_tensor_3d(ctx, type, 3, 2, 2);
        ggml_set_f32(t, 2.9f);
        for (int i = 0; i < 12; i++) {
            // Integers drop the fraction and give 2. F16 cannot hold 2.9 exactly (the nearest half
            // is about 2.9004), so the expected value takes the same round trip through the
            // conversion.
            const float want = (type == GGML_TYPE_F32) ? 2.9f : (type == GGML_TYPE_F16 ? ggml_fp16_to_fp32(ggml_fp32_to_fp16(2.9f)) : 2.0f);
            ASSERT_EQ(ggml_get_f32_1d(t, i), want) << ggml_type_name(type);
            ASSERT_EQ(ggml_get_i32_1d(t, i), 2) << ggml_type_name(type);
        }
        ggml_set_f32(t, -2.9f);
        // Truncation goes towards zero; rounding down would give -3.
        EXPECT_EQ(ggml_get_i32_1d(t, 5), -2) << ggml_type_name(type);
        ggml_set_i32(t, 7);
        // Indices 2, 1, 1 are flat element 2 + 3 + 6 = 11, the last one, so the fill reached the
        // end.
        EXPECT_EQ(ggml_get_f32_nd(t, 2, 1, 1, 0), 7.0f) << ggml_type_name(type);
        ggml_set_i32_nd(t, 1, 0, 1, 0, -3);
        EXPECT_EQ(ggml_get_i32_1d(t, 1 + 6), -3) << ggml_type_name(type);
        ggml_set_f32_1d(t, 11, 4.0f);
        EXPECT_EQ(ggml_get_i32_nd(t, 2, 1, 1, 0), 4) << ggml_type_name(type);
        ggml_set_zero(t);
        EXPECT_EQ(ggml_get_f32_1d(t, 11), 0.0f);
    }
    // integer widths truncate
    ggml_tensor * i8 = ggml_new_tensor_1d(ctx, GGML_TYPE_I8, 1);
    // 300 does not fit eight bits; the low byte is 300 - 256 = 44.
    ggml_set_i32_1d(i8, 0, 300);
    EXPECT_EQ(ggml_get_i32_1d(i8, 0), 44);
}

TEST(Access, TransposedViewReadsThroughStrides) {
    context_holder ctx(1 << 16);
    ggml_tensor * m = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 3, 2);
    for (int i = 0; i < 6; i++) {
        ggml_set_f32_1d(m, i, (float) i);
    }
    ggml_tensor * t = ggml_view_tensor(ctx, m);
    // Swapping sizes and strides together transposes the view without moving data: ne becomes 2 x
    // 3 and nb 12 and 4 bytes. A flat index must now be split by ne and mapped through nb, since
    // reading the data linearly would return m's order.
    std::swap(t->ne[0], t->ne[1]);
    std::swap(t->nb[0], t->nb[1]);
    // t is 2 x 3 with t[i0, i1] = m[i1, i0] = i1 + 3*i0
    for (int i = 0; i < 6; i++) {
        const int i0 = i % 2, i1 = i / 2;
        EXPECT_EQ(ggml_get_f32_1d(t, i), (float) (i1 + 3 * i0)) << i;
    }
    ggml_set_f32_1d(t, 1, 42.0f); // t[1, 0] = m[0, 1]
    // The view shares m's memory, so the write lands 12 bytes in, at m's element 3.
    EXPECT_EQ(ggml_get_f32_1d(m, 3), 42.0f);
}

TEST(Access, ScalarConstantsIgnoreNoAllocAndScratch) {
    // Tensors made with no_alloc get no data, yet a scalar constant must have some to hold its
    // value. The flag has to be set again afterwards.
    context_holder ctx(1 << 12, true);
    ggml_tensor * f = ggml_new_f32(ctx, 1.25f);
    ASSERT_NE(f->data, nullptr);
    EXPECT_EQ(*(float *) f->data, 1.25f);
    EXPECT_TRUE(ggml_get_no_alloc(ctx));

    std::vector<char> scratch_mem(64);
    ggml_scratch scratch = { 0, scratch_mem.size(), scratch_mem.data() };
    ggml_set_scratch(ctx, scratch);
    // Allocation must be on for s below to take its data from the scratch at all.
    ggml_set_no_alloc(ctx, false);
    ggml_tensor * i = ggml_new_i32(ctx, -9);
    EXPECT_EQ(ggml_get_i32_1d(i, 0), -9);
    EXPECT_EQ((char *) i->data, (char *) i + sizeof(ggml_tensor)); // in the pool, not the scratch
    ggml_tensor * s = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 2);
    // s starts at the first scratch byte, which also shows that the constant used none of it.
    EXPECT_EQ(s->data, scratch_mem.data()); // the scratch is back
    EXPECT_EQ(ggml_get_data(s), s->data);
    EXPECT_EQ(ggml_get_data_f32(s), (float *) s->data);
}

TEST(Access, SetZeroOfATensorWithoutData) {
    context_holder ctx(1 << 12, true);
    ggml_tensor * t = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 8);
    ASSERT_EQ(t->data, nullptr);
    // With no data there is nothing to clear; the call must not write through the null pointer and
    // still returns its tensor.
    EXPECT_EQ(ggml_set_zero(t), t);
}

TEST(Access, UnravelIndex) {
    context_holder ctx(1 << 12, true);
    ggml_tensor * t = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 2, 2, 2);
    int64_t i0, i1, i2, i3;
    // 7 = 1 + 2 * (1 + 2 * 1), the last element.
    ggml_unravel_index(t, 7, &i0, &i1, &i2, &i3);
    EXPECT_EQ(i0, 1);
    EXPECT_EQ(i1, 1);
    EXPECT_EQ(i2, 1);
    EXPECT_EQ(i3, 0);
    ggml_tensor * u = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 3, 4, 5, 6);
    // Built from the indices 2, 1, 3 and 4, this is 281. A null output pointer is skipped.
    ggml_unravel_index(u, 2 + 3 * (1 + 4 * (3 + 5 * 4)), &i0, nullptr, &i2, &i3);
    EXPECT_EQ(i0, 2);
    EXPECT_EQ(i2, 3);
    EXPECT_EQ(i3, 4);
}

TEST(AccessDeathTest, UnsupportedTypesAndStrides) {
    context_holder ctx(1 << 14);
    // Q8_0 packs 32 values into one block, so a single element has no address of its own. F64 is a
    // plain type, but these accessors do not handle it either.
    ggml_tensor * q = ggml_new_tensor_1d(ctx, GGML_TYPE_Q8_0, 32);
    ggml_tensor * d = ggml_new_tensor_1d(ctx, GGML_TYPE_F64, 4);
    EXPECT_ASSERT_DEATH(ggml_set_f32(q, 1.0f), "GGML_ASSERT: .*: false");
    EXPECT_ASSERT_DEATH(ggml_set_i32(d, 1), "GGML_ASSERT: .*: false");
    EXPECT_ASSERT_DEATH(ggml_get_f32_1d(d, 0), "GGML_ASSERT: .*: false");
    EXPECT_ASSERT_DEATH(ggml_get_i32_nd(q, 0, 0, 0, 0), "GGML_ASSERT: .*: false");
    EXPECT_ASSERT_DEATH(ggml_set_f32_nd(d, 0, 0, 0, 0, 1.0f), "GGML_ASSERT: .*: false");
}
