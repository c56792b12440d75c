// The first-generation tensor core: its type numbering and record sizes,
// pools taken as given, scratch and constants, the 64-slot table, element
// access and fills, views with contiguous strides, 32-bit extents refused
// beyond their range, and the half tables (GELU in double precision
// against numpy, the exponential the current library's).

#include "test-allocator-null.h"
#include "test-oracle.h"
#include "test-v1-util.h"
#include "../v1v2-core/v1v2-core-cases.h"

#include "ggml-half.h"
#include "ggml-v1-impl.h"

#include <gtest/gtest.h>

#include <vector>

using namespace lantern_test;

namespace {

// The literals pin the enum values: a type inserted ahead of F32 or an operation added anywhere
// shifts a number checked here. sizef is the bytes of one value, the block's bytes over its
// values: 20 / 32 = 0.625 for Q4_0 and 24 / 32 = 0.75 for Q4_1.
TEST(V1Core, TypesAreNumberedAsTheGenerationsFiles) {
    EXPECT_EQ(GGML_V1_TYPE_Q4_0, 0);
    EXPECT_EQ(GGML_V1_TYPE_F32, 6);
    EXPECT_EQ(GGML_V1_OP_COUNT, 33);
    struct row { ggml_v1_type type; int blck; size_t size; float sizef; };
    const row rows[] = {
        { GGML_V1_TYPE_Q4_0, 32, 20, 0.625f }, { GGML_V1_TYPE_Q4_1, 32, 24, 0.75f }, { GGML_V1_TYPE_I8, 1, 1, 1.0f },
        { GGML_V1_TYPE_I16, 1, 2, 2.0f },      { GGML_V1_TYPE_I32, 1, 4, 4.0f },     { GGML_V1_TYPE_F16, 1, 2, 2.0f },
        { GGML_V1_TYPE_F32, 1, 4, 4.0f },
    };
    for (const row & r : rows) {
        EXPECT_EQ(ggml_v1_blck_size(r.type), r.blck) << r.type;
        EXPECT_EQ(ggml_v1_type_size(r.type), r.size) << r.type;
        EXPECT_EQ(ggml_v1_type_sizef(r.type), r.sizef) << r.type;
    }
    EXPECT_EQ(sizeof(ggml_v1_tensor), 160u);
    EXPECT_EQ(sizeof(ggml_v1_object), 32u);
    EXPECT_EQ(offsetof(ggml_v1_tensor, nb), 24u);
    EXPECT_EQ(offsetof(ggml_v1_tensor, data), 144u);
}

TEST(V1Core, PoolIsTakenAsGivenAndItsEdgeIsExact) {
    // An odd size is kept as passed, not rounded to the alignment.
    v1_context odd(1001);
    ASSERT_NE(odd.ctx, nullptr);
    EXPECT_EQ(odd.ctx->mem_size, 1001u);

    // Header, tensor record and four floats fill the pool to its last byte, 208 in all, so the
    // first tensor fits and nothing after it can.
    const size_t exact = 32 + 160 + 16;
    v1_context ctx(exact);
    // The capture starts ahead of the tensor that fits, so the equality below also shows that a
    // successful allocation prints nothing.
    testing::internal::CaptureStdout();
    ggml_v1_tensor * t = ggml_v1_new_tensor_1d(ctx, GGML_V1_TYPE_F32, 4);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(ggml_v1_used_mem(ctx), exact);
    // One I8 value still takes 16 data bytes, as data is padded to the alignment. The message
    // therefore asks for 208 + 208 = 416 with 208 available.
    EXPECT_EQ(ggml_v1_new_tensor_1d(ctx, GGML_V1_TYPE_I8, 1), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "ggml_v1_new_tensor_impl: not enough space in the context's memory pool (needed " +
                  std::to_string(exact + 32 + 160 + 16) + ", available " + std::to_string(exact) + ")\n");
    // The refused tensor leaves the object list as it was: one object, whose contents start right
    // after its 32-byte header.
    EXPECT_EQ(ctx.ctx->n_objects, 1);
    EXPECT_EQ(ctx.ctx->objects_end->offs, 32u);
}

TEST(V1Core, ScratchAndConstants) {
    v1_context ctx(1 << 16);
    EXPECT_EQ(ggml_v1_used_mem(ctx), 0u);
    alignas(16) static uint8_t buf[4096];
    // The fields are the offset, the size and the buffer, in that order.
    ggml_v1_scratch s = { 0, sizeof(buf), buf };
    EXPECT_EQ(ggml_v1_set_scratch(ctx, s), 0u);
    ggml_v1_tensor * t = ggml_v1_new_tensor_1d(ctx, GGML_V1_TYPE_F32, 10);
    EXPECT_EQ(t->data, buf);
    // Ten floats are 40 bytes, padded to 48 in the scratch; the pool pays only for the header and
    // record.
    EXPECT_EQ(ctx.ctx->scratch.offs, 48u);
    EXPECT_EQ(ggml_v1_used_mem(ctx), 32u + 160);
    ggml_v1_tensor * f = ggml_v1_new_f32(ctx, 0.5f);
    // A constant ignores the active scratch: its value sits in the pool right behind its own
    // record, and the scratch offset stays at 48.
    EXPECT_EQ(f->data, (char *) f + 160);
    EXPECT_EQ(ctx.ctx->scratch.offs, 48u);
    EXPECT_EQ(ggml_v1_get_f32_1d(f, 0), 0.5f);
    ggml_v1_scratch s2 = { 1000, sizeof(buf), buf };
    ggml_v1_set_scratch(ctx, s2);
    ggml_v1_scratch none = { 0, 0, nullptr };
    // Setting a scratch returns the offset of the one it replaces, here the 1000 that s2 started
    // with.
    EXPECT_EQ(ggml_v1_set_scratch(ctx, none), 1000u);
}

TEST(V1Core, TensorsViewsAndAccess) {
    v1_context ctx(1 << 16);
    ggml_v1_tensor * q = ggml_v1_new_tensor_2d(ctx, GGML_V1_TYPE_Q4_0, 64, 3);
    expect_q4_0_matrix<gen_v1>(q);
    ggml_v1_tensor * q1 = ggml_v1_new_tensor_2d(ctx, GGML_V1_TYPE_Q4_1, 64, 3);
    // Two blocks of 24 bytes make a row of 64 values; three rows make 144.
    EXPECT_EQ(q1->nb[1], 48u);
    EXPECT_EQ(q1->nb[3], 144u);

    ggml_v1_tensor * m = ggml_v1_new_tensor_2d(ctx, GGML_V1_TYPE_F32, 3, 2);
    // With its strides swapped m looks transposed. The view shares m's data but derives its own
    // strides from the extents, 4 and 3 * 4 = 12, so it does not keep m's layout.
    std::swap(m->nb[0], m->nb[1]);
    ggml_v1_tensor * v = ggml_v1_view_tensor(ctx, m);
    EXPECT_EQ(v->data, m->data);
    EXPECT_EQ(v->nb[0], 4u);
    EXPECT_EQ(v->nb[1], 12u);
    EXPECT_EQ(ggml_v1_nbytes(m), 24u);

    ggml_v1_tensor * i8 = ggml_v1_new_tensor_1d(ctx, GGML_V1_TYPE_I8, 4);
    ((uint8_t *) i8->data)[1] = 0xff;
    // The byte is read as signed: 0xff is -1, not 255.
    EXPECT_EQ(ggml_v1_get_i32_1d(i8, 1), -1);
    ggml_v1_tensor * h = ggml_v1_new_tensor_2d(ctx, GGML_V1_TYPE_F16, 3, 2);
    ggml_v1_set_f32(h, 1.5f);
    // 0x3e00 is 1.5 in half precision; the fill has to reach all six elements, across both rows.
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(((uint16_t *) h->data)[i], 0x3e00);
    }
    ggml_v1_tensor * i32 = ggml_v1_new_tensor_1d(ctx, GGML_V1_TYPE_I32, 2);
    // A float stored into an integer tensor is cut towards zero: -2.7 becomes -2, not -3.
    ggml_v1_set_f32_1d(i32, 0, -2.7f);
    EXPECT_EQ(ggml_v1_get_i32_1d(i32, 0), -2);
    ggml_v1_set_i32(i32, 5);
    EXPECT_EQ(ggml_v1_get_f32_1d(i32, 1), 5.0f);
    EXPECT_EQ(ggml_v1_nelements(h), 6);
    EXPECT_EQ(ggml_v1_nrows(h), 2);
    EXPECT_EQ(ggml_v1_element_size(h), 2u);
    ggml_v1_set_zero(h);
    EXPECT_EQ(ggml_v1_get_f32_1d(h, 5), 0.0f);
}

TEST(V1Core, ExtentsBeyondThirtyTwoBitsAreRefused) {
    v1_context ctx(1 << 16);
    testing::internal::CaptureStdout();
    // Each extent fits 32 bits, but their product, 2147549184, exceeds the largest signed 32-bit
    // value, so a count kept in 32 bits would wrap.
    EXPECT_EQ(ggml_v1_new_tensor_2d(ctx, GGML_V1_TYPE_F32, 65536, 32769), nullptr);
    EXPECT_EQ(ggml_v1_new_tensor_1d(ctx, GGML_V1_TYPE_F32, -1), nullptr);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("ggml_v1_new_tensor_impl: not enough space in the context's memory pool"), std::string::npos);
    // A refusal must come before any state changes: no bytes used and no object linked.
    EXPECT_EQ(ggml_v1_used_mem(ctx), 0u);
    EXPECT_EQ(ctx.ctx->n_objects, 0);
}

TEST(V1Core, TableRefusesTheSixtyFifthContextAndReusesTheLowestFreeSlot) {
    expect_context_table<gen_v1>(&ggml_v1::arena::slots[0].ctx);
}

// A record of 160 bytes and 16 data bytes.
TEST(V1Core, PrintObjectsNamesTheGeneration) {
    expect_objects_listing<gen_v1>("ggml_v1", 176);
}

TEST(V1Core, GeluTableIsTheDoubleFormulaAndExpIsTheCurrentTable) {
    const char * oracle = LANTERN_V1_TESTS_DIR "/v1_gelu_oracle.py";
    std::ifstream f(oracle);
    LANTERN_ASSERT_ORACLE(f.good(), oracle);
    const std::string script((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const std::vector<uint16_t> want = run_python_as<uint16_t>(script, "", 0);
    ASSERT_EQ(want.size(), 1u << 16);

    // No tensor is made here, and 16 bytes could not hold one; the context only has to exist
    // before the tables are read.
    v1_context ctx(16);
    int differs_from_single = 0;
    for (uint32_t i = 0; i < (1u << 16); ++i) {
        const uint16_t got = ggml_v1_table_gelu_f16[i];
        const float gf = ggml_compute_fp16_to_fp32(got), wf = ggml_compute_fp16_to_fp32(want[i]);
        // Only NaN differs from itself. NaN results may carry different payload bits, so they are
        // matched as NaN; the rest are compared bit for bit, which also tells -0 from +0.
        if (gf != gf) {
            ASSERT_TRUE(wf != wf) << "pattern " << i;
        } else {
            ASSERT_EQ(got, want[i]) << "pattern " << i;
        }
        differs_from_single += got != ggml_cur::table_gelu_f16[i];
    }
    EXPECT_EQ(memcmp(ggml_v1_table_f32_f16, ggml_table_f32_f16, sizeof(ggml_v1_table_f32_f16)), 0);
    // the double formula is not the single-precision table
    EXPECT_GT(differs_from_single, 0);
    EXPECT_EQ(memcmp(ggml_v1_table_exp_f16, ggml_cur::table_exp_f16, sizeof(ggml_v1_table_exp_f16)), 0);
    EXPECT_EQ(ggml_v1_fp16_to_fp32(ggml_v1_fp32_to_fp16(0.1f)), ggml_v1_table_f32_f16[ggml_v1_fp32_to_fp16(0.1f)]);
}

TEST(V1Core, FeatureQueriesAndClocks) {
    // These answers are tied to the build: one that reports BLAS, or lacks AVX2, fails here.
    EXPECT_EQ(ggml_v1_cpu_has_blas(), 0);
    EXPECT_EQ(ggml_v1_cpu_has_avx2(), 1);
    EXPECT_EQ(ggml_v1_cpu_has_vsx(), 0);
    EXPECT_EQ(ggml_v1_cycles_per_ms(), 1000);
    EXPECT_GE(ggml_v1_time_ms(), 0);
}

using V1CoreDeathTest = testing::Test;

TEST_F(V1CoreDeathTest, BlockTypesAndStridedElementsStop) {
    v1_context ctx(4096);
    // A single whole block is a valid tensor, so it is the element-wise fill that stops, not the
    // constructor.
    ggml_v1_tensor * q = ggml_v1_new_tensor_1d(ctx, GGML_V1_TYPE_Q4_1, 32);
    EXPECT_ASSERT_DEATH(ggml_v1_set_f32(q, 1.0f), "GGML_V1_ASSERT: otherarch/ggml_v1:[0-9]+: false");
    ggml_v1_tensor * t = ggml_v1_new_tensor_2d(ctx, GGML_V1_TYPE_F16, 2, 2);
    // A stride of 4 leaves gaps between 2-byte values, and the flat index of the 1d accessors only
    // works on packed elements.
    t->nb[0] = 4;
    EXPECT_ASSERT_DEATH(ggml_v1_get_f32_1d(t, 0),
                        "GGML_V1_ASSERT: otherarch/ggml_v1:[0-9]+: tensor->nb\\[0\\] == sizeof\\(ggml_v1_fp16_t\\)");
}

} // namespace
