// The GGUF reader and getters on files laid out byte by byte in the test.

#include "test-gguf-util.h"
#include "test-util.h"

#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

using namespace gguf_test;

namespace {

// The same content in every layout version: all value types, arrays of every
// element type, then three tensors with data.
std::vector<uint8_t> content_file(uint32_t version, const std::vector<Pair> & pairs) {
    Bytes f;
    // The version has to be set before header() is called, because the rest of the file is laid
    // out to follow it.
    f.version = version;
    f.header(3, pairs.size());
    for (const Pair & p : pairs) {
        emit_pair(f, p);
    }
    f.info("weight", {4, 2}, GGML_TYPE_F32, 0);        // 32 bytes
    f.info("scalar", {}, GGML_TYPE_I32, 32);           // 4 bytes, padded to 32
    f.info("blocks", {64}, GGML_TYPE_Q8_0, 64);        // 2 blocks of 34 bytes
    // Tensor offsets count from the start of the data section, which must begin on a multiple of
    // 32. The 160 bytes after this point are 32 for weight, 4 padded to 32 for scalar, and 68
    // padded to 96 for blocks.
    f.pad(32);
    for (int i = 0; i < 8; ++i) {
        // Runs from -1.0 to 2.5 in steps of 0.5. Floats hold these values exactly, so the readers
        // of this file can compare with plain equality.
        const float v = 0.5f * (float) i - 1.0f;
        f.raw(&v, 4);
    }
    f.u32(0xdeadbeef).pad(32);
    for (int i = 0; i < 68; ++i) {
        // The product wraps at 256, so the last byte, i = 67, is 469 - 256 = 213. The fill pays no
        // attention to the Q8_0 block structure, as the bytes are only compared and not decoded.
        f.u8((uint8_t) (i * 7));
    }
    f.pad(32);
    return f.b;
}

// Result of one read together with what it printed. The context is a plain pointer with no
// destructor, so whoever receives it has to call gguf_free.
struct Captured {
    gguf_context * ctx;
    std::string err;
};

Captured read_capturing(const TempFile & file, gguf_init_params params) {
    testing::internal::CaptureStderr();
    // The read needs its own statement between starting and ending the capture, since
    // GetCapturedStderr stops the capture and returns only what was printed up to then.
    gguf_context * ctx = gguf_init_from_file(file.c_str(), params);
    return { ctx, testing::internal::GetCapturedStderr() };
}

TEST(GgufRead, EveryVersionReadsTheSameContent) {
    const std::vector<Pair> pairs = all_type_pairs();
    // 7 and 0 are here to pin down that the reader accepts version numbers other than 1 to 3, and
    // does so without a message.
    for (uint32_t version : {1u, 2u, 3u, 7u, 0u}) {
        SCOPED_TRACE("version " + std::to_string(version));
        TempFile file;
        file.write(content_file(version, pairs));

        // With no_alloc set and no place to store a ggml context, only the metadata is read, which
        // is why gguf_get_data is expected to be null below.
        Captured r = read_capturing(file, { true, nullptr });
        ASSERT_NE(r.ctx, nullptr) << r.err;
        const bool deprecated = r.err.find("gguf_init_from_file: GGUFv1 is deprecated. please update if possible.\n") !=
                                std::string::npos;
        EXPECT_EQ(deprecated, version == 1);
        if (version != 1) {
            EXPECT_EQ(r.err, "");
        }

        EXPECT_EQ(gguf_get_version(r.ctx), (int) version);
        EXPECT_EQ(gguf_get_alignment(r.ctx), 32u);
        // Only the remainder is checked, as the length of the part before the data can differ
        // between layout versions.
        EXPECT_EQ(gguf_get_data_offset(r.ctx) % 32, 0u);
        EXPECT_EQ(gguf_get_data(r.ctx), nullptr);
        expect_pairs(r.ctx, pairs);

        ASSERT_EQ(gguf_get_n_tensors(r.ctx), 3);
        EXPECT_STREQ(gguf_get_tensor_name(r.ctx, 0), "weight");
        EXPECT_STREQ(gguf_get_tensor_name(r.ctx, 2), "blocks");
        EXPECT_EQ(gguf_get_tensor_type(r.ctx, 1), GGML_TYPE_I32);
        EXPECT_EQ(gguf_get_tensor_type(r.ctx, 2), GGML_TYPE_Q8_0);
        EXPECT_EQ(gguf_get_tensor_offset(r.ctx, 2), 64u);
        EXPECT_EQ(gguf_find_tensor(r.ctx, "scalar"), 1);
        EXPECT_EQ(gguf_find_tensor(r.ctx, "absent"), -1);
        EXPECT_EQ(gguf_find_key(r.ctx, "arr.str"), gguf_find_key(r.ctx, "arr.str"));
        EXPECT_EQ(gguf_find_key(r.ctx, "absent"), -1);
        gguf_free(r.ctx);
    }
}

TEST(GgufRead, TensorContextWithAndWithoutData) {
    TempFile file;
    file.write(content_file(3, {}));

    for (bool no_alloc : {true, false}) {
        SCOPED_TRACE(no_alloc ? "no_alloc" : "with data");
        // The second argument asks for a ggml context with the tensors, the third is no_alloc.
        Loaded l(file.c_str(), true, no_alloc);
        ASSERT_NE(l.gguf, nullptr);
        ASSERT_NE(l.data, nullptr);

        ggml_tensor * w = ggml_get_tensor(l.data, "weight");
        ggml_tensor * s = ggml_get_tensor(l.data, "scalar");
        ggml_tensor * b = ggml_get_tensor(l.data, "blocks");
        ASSERT_TRUE(w && s && b);
        EXPECT_EQ(w->ne[0], 4);
        EXPECT_EQ(w->ne[1], 2);
        EXPECT_EQ(ggml_nelements(s), 1); // n_dims 0: one element
        EXPECT_EQ(ggml_nbytes(b), 68u);

        if (no_alloc) {
            EXPECT_EQ(gguf_get_data(l.gguf), nullptr);
            // Without data the tensors still carry shape and type, but their data pointers are
            // null, so the content checks below must be skipped.
            EXPECT_EQ(w->data, nullptr);
            continue;
        }
        const char * base = (const char *) gguf_get_data(l.gguf);
        ASSERT_NE(base, nullptr);
        // the data section is the first tensor, every other one a window on it
        ggml_tensor * section = ggml_get_first_tensor(l.data);
        EXPECT_EQ(section->type, GGML_TYPE_I8);
        // The section includes the padding after the last tensor: blocks has 68 bytes but takes
        // 96, for 160 in total.
        EXPECT_EQ(ggml_nelements(section), 32 + 32 + 96);
        EXPECT_EQ(section->data, base);
        EXPECT_EQ(w->data, base + 0);
        EXPECT_EQ(s->data, base + 32);
        EXPECT_EQ(b->data, base + 64);
        for (int i = 0; i < 8; ++i) {
            EXPECT_EQ(((const float *) w->data)[i], 0.5f * (float) i - 1.0f);
        }
        EXPECT_EQ(*(const uint32_t *) s->data, 0xdeadbeefu);
        // The last of the 68 bytes, to show that the tensor was read to its end.
        EXPECT_EQ(((const uint8_t *) b->data)[67], (uint8_t) (67 * 7));
    }
}

// The header alone is 24 bytes: magic and version at 4 each, two counts at 8 each. The data offset
// is rounded up to 32 whether or not the file really holds the 8 padding bytes, and an empty data
// section is not an error even when data is requested.
TEST(GgufRead, EmptyFileHasItsDataAtThirtyTwo) {
    for (bool padded : {false, true}) {
        TempFile file;
        Bytes f;
        f.header(0, 0);
        if (padded) {
            f.pad(32);
        }
        file.write(f.b);
        Loaded l(file.c_str(), true, false);
        ASSERT_NE(l.gguf, nullptr);
        EXPECT_EQ(gguf_get_n_kv(l.gguf), 0);
        EXPECT_EQ(gguf_get_n_tensors(l.gguf), 0);
        EXPECT_EQ(gguf_get_data_offset(l.gguf), 32u);
        EXPECT_EQ(gguf_get_data(l.gguf), nullptr);
        EXPECT_EQ(ggml_get_first_tensor(l.data)->ne[0], 0);
    }
}

TEST(GgufRead, AlignmentPadsEveryTensor) {
    // 64: a 100-byte tensor takes 128; infos ending on a multiple need no
    // padding at all
    Bytes f;
    f.header(2, 1);
    emit_pair(f, scalar<uint32_t>("general.alignment", GGUF_TYPE_UINT32, 64));
    f.info("a", {25}, GGML_TYPE_F32, 0);
    f.info("b", {16}, GGML_TYPE_F32, 128);
    const size_t end_of_infos = f.size();
    f.pad(64);
    const size_t data_offset = f.size();
    // 48 words: 25 for a (100 bytes), 7 zeros that fill it up to 128, then 16 for b. The first
    // word of b is i = 32, written as 1032, so a wrong offset would show up as another value.
    for (int i = 0; i < 25 + 7 + 16; ++i) {
        f.u32(i < 25 ? (uint32_t) i : i < 32 ? 0 : 1000u + i);
    }
    // Guards the setup: the infos must end off a multiple of 64, here at 123 with the data at 128,
    // or this half would not exercise padding.
    ASSERT_NE(end_of_infos, data_offset);

    TempFile file;
    file.write(f.b);
    Loaded l(file.c_str(), true, false);
    ASSERT_NE(l.gguf, nullptr);
    EXPECT_EQ(gguf_get_alignment(l.gguf), 64u);
    EXPECT_EQ(gguf_get_data_offset(l.gguf), data_offset);
    EXPECT_EQ(ggml_nelements(ggml_get_first_tensor(l.data)), 128 + 64);
    EXPECT_EQ(((const uint32_t *) ggml_get_tensor(l.data, "b")->data)[0], 1032u);

    // a key of 11 bytes makes the infos end at 96 = a multiple of 32
    Bytes g;
    g.header(1, 1);
    emit_pair(g, text("k", std::string(8, 'x')));
    g.info("abcdefghijk", {1}, GGML_TYPE_F32, 0);
    // Header 24, pair 29 (8 + 1 key, 4 type, 8 + 8 string) and info 43 (8 + 11 name, 4 dimension
    // count, 8 size, 4 type, 8 offset) add up to 96. Changing the length of any string here breaks
    // the sum.
    ASSERT_EQ(g.size() % 32, 0u);
    const size_t start = g.size();
    // The bit pattern of 1.0f, which is read back as a float below.
    g.u32(0x3f800000);
    g.pad(32);
    TempFile file2;
    file2.write(g.b);
    Loaded l2(file2.c_str(), true, false);
    ASSERT_NE(l2.gguf, nullptr);
    EXPECT_EQ(gguf_get_data_offset(l2.gguf), start);
    EXPECT_EQ(((const float *) ggml_get_tensor(l2.data, "abcdefghijk")->data)[0], 1.0f);
}

TEST(GgufRead, DuplicatesAreKeptAndTheFirstWins) {
    Bytes f;
    f.header(2, 3);
    emit_pair(f, scalar<uint32_t>("dup", GGUF_TYPE_UINT32, 1));
    // Same key but another type, so the type at index 1 proves that the second pair was stored and
    // not merged into the first.
    emit_pair(f, text("dup", "second"));
    emit_pair(f, scalar<uint32_t>("other", GGUF_TYPE_UINT32, 3));
    f.info("t", {8}, GGML_TYPE_F32, 0);
    // Eight floats fill exactly 32 bytes, so the second t starts at 32 with no padding between
    // them.
    f.info("t", {8}, GGML_TYPE_F32, 32);
    f.pad(32);
    for (int i = 0; i < 16; ++i) {
        f.u32(i);
    }
    TempFile file;
    file.write(f.b);
    Loaded l(file.c_str(), false, true);
    ASSERT_NE(l.gguf, nullptr);
    EXPECT_EQ(gguf_get_n_kv(l.gguf), 3);
    EXPECT_EQ(gguf_find_key(l.gguf, "dup"), 0);
    EXPECT_EQ(gguf_get_kv_type(l.gguf, 1), GGUF_TYPE_STRING);
    EXPECT_EQ(gguf_find_key(l.gguf, "other"), 2);
    EXPECT_EQ(gguf_get_n_tensors(l.gguf), 2);
    EXPECT_EQ(gguf_find_tensor(l.gguf, "t"), 0);
    EXPECT_EQ(gguf_get_tensor_offset(l.gguf, 1), 32u);
}

TEST(GgufRead, MissingTrailingPaddingNeedsNoData) {
    // the last tensor's data is complete but its padding is not there
    Bytes f;
    f.header(1, 0);
    f.info("t", {3}, GGML_TYPE_F32, 0);
    f.pad(32);
    // 12 bytes of data where the padded size is 32, so the file ends 20 bytes short of what a full
    // read asks for.
    f.u32(1).u32(2).u32(3);
    TempFile file;
    file.write(f.b);

    // A metadata-only read does not touch the data section, so the short file is accepted.
    Loaded meta(file.c_str(), true, true);
    EXPECT_NE(meta.gguf, nullptr);

    testing::internal::CaptureStderr();
    Loaded full(file.c_str(), true, false);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(full.gguf, nullptr);
    EXPECT_EQ(full.data, nullptr);
    EXPECT_EQ(err, "gguf_init_from_file: failed to read tensor data\n");
}

// Unlike the malformed files in this suite, a path that cannot be opened yields null with nothing
// on stderr.
TEST(GgufRead, MissingFileGivesNullSilently) {
    testing::internal::CaptureStderr();
    gguf_init_params params = { true, nullptr };
    EXPECT_EQ(gguf_init_from_file("/nonexistent/lantern.gguf", params), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(GgufRead, FailureLeavesTheCallersContextPointerAlone) {
    Bytes f;
    f.header(1, 0);
    // Q4_0 packs 32 elements to a block, so 33 cannot be divided into whole blocks. The read fails
    // on this info, which is why the file needs no padding or data.
    f.info("t", {33}, GGML_TYPE_Q4_0, 0);
    TempFile file;
    file.write(f.b);
    // Any non-null address would do: it is only compared and must not be dereferenced. If the
    // reader stored null or a context of its own on failure, out would differ from it.
    ggml_context * sentinel = (ggml_context *) &f;
    ggml_context * out = sentinel;
    testing::internal::CaptureStderr();
    gguf_init_params params = { false, &out };
    EXPECT_EQ(gguf_init_from_file(file.c_str(), params), nullptr);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, sentinel);
    EXPECT_EQ(err, "gguf_init_from_file: tensor 't' of type 2 (q4_0) number of elements (33) is not a multiple of block "
                   "size (32)\n");
}

TEST(GgufTypes, Names) {
    // Indexed by the enum value, so the order matters: the 64-bit types come after str and arr. A
    // type added to the enum without a name here leaves a null entry, which EXPECT_STREQ reports
    // as a mismatch.
    const char * expected[GGUF_TYPE_COUNT] = { "u8", "i8", "u16", "i16", "u32", "i32", "f32",
                                               "bool", "str", "arr", "u64", "i64", "f64" };
    for (int t = 0; t < GGUF_TYPE_COUNT; ++t) {
        EXPECT_STREQ(gguf_type_name((gguf_type) t), expected[t]);
    }
}

// Getters refuse indices and types out of range instead of reading past
// their storage.
TEST(GgufGettersDeathTest, AssertOnBadIndexOrType) {
    TempFile file;
    file.write(content_file(3, all_type_pairs()));
    // Metadata is enough, as the getters below do not need tensor data. Each death check runs its
    // call in a child process, so this context stays usable from one check to the next.
    Loaded l(file.c_str(), false, true);
    ASSERT_NE(l.gguf, nullptr);
    const gguf_context * c = l.gguf;
    const int n = gguf_get_n_kv(c);
    const int u8 = gguf_find_key(c, "u8");
    const int s = gguf_find_key(c, "arr.str");
    const int a = gguf_find_key(c, "arr.u32");

    // The expected texts are regular expressions matched against the assert message, so
    // parentheses and brackets must be escaped.
    const char * range = "key_id >= 0 && key_id < gguf_get_n_kv\\(ctx\\)";
    EXPECT_ASSERT_DEATH(gguf_get_key(c, -1), range);
    EXPECT_ASSERT_DEATH(gguf_get_key(c, n), range);
    EXPECT_ASSERT_DEATH(gguf_get_kv_type(c, n), range);
    // The index is checked before the type: a bad index reports the range condition even in a
    // typed getter.
    EXPECT_ASSERT_DEATH(gguf_get_val_u8(c, n), range);
    EXPECT_ASSERT_DEATH(gguf_get_arr_n(c, -7), range);

    // From here the index is valid and the type is wrong, so each getter must fail on its own type
    // condition.
    EXPECT_ASSERT_DEATH(gguf_get_val_u16(c, u8), "ctx->kv\\[key_id\\].type == GGUF_TYPE_UINT16");
    EXPECT_ASSERT_DEATH(gguf_get_val_str(c, u8), "ctx->kv\\[key_id\\].type == GGUF_TYPE_STRING");
    EXPECT_ASSERT_DEATH(gguf_get_val_f64(c, u8), "ctx->kv\\[key_id\\].type == GGUF_TYPE_FLOAT64");
    // Raw access to a value is refused for arrays and for strings, each with its own condition.
    EXPECT_ASSERT_DEATH(gguf_get_val_data(c, s), "ctx->kv\\[key_id\\].type != GGUF_TYPE_ARRAY");
    EXPECT_ASSERT_DEATH(gguf_get_val_data(c, gguf_find_key(c, "str")), "ctx->kv\\[key_id\\].type != GGUF_TYPE_STRING");
    EXPECT_ASSERT_DEATH(gguf_get_arr_type(c, u8), "ctx->kv\\[key_id\\].type == GGUF_TYPE_ARRAY");
    EXPECT_ASSERT_DEATH(gguf_get_arr_data(c, u8), "ctx->kv\\[key_id\\].type == GGUF_TYPE_ARRAY");

    EXPECT_ASSERT_DEATH(gguf_get_arr_str(c, s, 4), "i >= 0 && \\(uint64_t\\) i < ctx->kv\\[key_id\\].value.arr.n");
    EXPECT_ASSERT_DEATH(gguf_get_arr_str(c, s, -1), "i >= 0");
    // Index 0 would be in range; it is the element type, u32 instead of string, that has to stop
    // this call.
    EXPECT_ASSERT_DEATH(gguf_get_arr_str(c, a, 0), "value.arr.type == GGUF_TYPE_STRING");

    const char * trange = "i >= 0 && i < gguf_get_n_tensors\\(ctx\\)";
    // The file has three tensors, so 3 is the first index past the end.
    EXPECT_ASSERT_DEATH(gguf_get_tensor_name(c, 3), trange);
    EXPECT_ASSERT_DEATH(gguf_get_tensor_type(c, -1), trange);
    EXPECT_ASSERT_DEATH(gguf_get_tensor_offset(c, 3), trange);

    EXPECT_ASSERT_DEATH(gguf_type_name(GGUF_TYPE_COUNT), "type < GGUF_TYPE_COUNT");
}

} // namespace
