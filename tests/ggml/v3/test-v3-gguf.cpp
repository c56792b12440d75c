// The v3 GGUF container: files of versions 1 to 3 read with their counts
// and alignment, hostile files of every version refused in all three read
// modes, and the writer's offsets, metadata image and output read back by a
// third-party parser.

#include "test-oracle.h"
#include "test-v3-files.h"
#include "test-v3-util.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

std::string temp_path(const char * name) {
    // The fixed prefix keeps these names apart from those of other v3 tests sharing the process
    // folder. Within this file a name such as "in.gguf" is reused from read to read.
    return lantern_test::v3_temp_path("gguf", name);
}

using lantern_test::read_whole_file;
using lantern_test::write_whole_file;

// A GGUF image written field by field; counts, lengths and extents are 32-bit
// in version 1 and 64-bit otherwise.
struct gguf_bytes {
    // Fixed at construction because it decides the width of every count written afterwards.
    uint32_t version;
    std::vector<uint8_t> b;

    explicit gguf_bytes(uint32_t v) : version(v) {}

    // Appends bytes as they lie in memory, so numbers come out in the host's byte order, which is
    // little-endian on x86. It returns the object so that the fields of a file can be chained in
    // order.
    gguf_bytes & raw(const void * p, size_t n) {
        b.insert(b.end(), (const uint8_t *) p, (const uint8_t *) p + n);
        return *this;
    }
    // The argument's type sets the width written, so callers cast: put((uint8_t) 1) adds one byte,
    // while put(1) would add four.
    template <typename T> gguf_bytes & put(T v) { return raw(&v, sizeof(v)); }
    gguf_bytes & u32(uint32_t v) { return put(v); }
    gguf_bytes & u64(uint64_t v) { return put(v); }
    // In version 1 the value is cut to 32 bits. Cases that run under every version therefore use
    // no count above UINT32_MAX.
    gguf_bytes & count(uint64_t n) { return version == 1 ? put((uint32_t) n) : put(n); }
    // A length followed by the characters, with no terminator.
    gguf_bytes & str(const std::string & s) { return count(s.size()).raw(s.data(), s.size()); }
    // The counts are written as given and not compared with what follows, which lets a case
    // announce more pairs or tensors than it holds.
    gguf_bytes & header(uint64_t n_tensors, uint64_t n_kv) {
        return raw("GGUF", 4).u32(version).count(n_tensors).count(n_kv);
    }
    // The number of dimensions is 32-bit and the offset 64-bit in every version; only the name
    // length and the extents change width. The offset counts from the start of the data section,
    // not from the start of the file.
    gguf_bytes & info(const std::string & name, std::vector<uint64_t> ne, uint32_t type, uint64_t offset) {
        str(name).u32((uint32_t) ne.size());
        for (uint64_t n : ne) {
            count(n);
        }
        return u32(type).u64(offset);
    }
    // Pads to a multiple counted from the start of the file. The alignment must not be 0, as it is
    // used as a divisor.
    gguf_bytes & pad(size_t alignment) {
        while (b.size() % alignment != 0) {
            b.push_back(0);
        }
        return *this;
    }
};

// Owns both contexts of one read and frees them on leaving scope, also after a refused read when
// both are still null. Pass it by pointer, as read_gguf does: a copy would free the same contexts
// again.
struct read_result {
    gguf_v3_context * ctx = nullptr;
    ggml_v3_context * data = nullptr;
    std::string err;
    ~read_result() {
        gguf_v3_free(ctx);
        ggml_v3_free(data);
    }
};

// mode 0: no tensor context; 1: tensors without data; 2: with data.
void read_gguf(const std::vector<uint8_t> & bytes, int mode, read_result * r) {
    const std::string path = temp_path("in.gguf");
    // Goes through a real file because the reader takes a path. The file is removed before
    // returning, so whatever the caller inspects afterwards has to be in memory already.
    write_whole_file(path, bytes);
    // Mode 1 sets the flag for no allocation, and mode 0 passes no place for a tensor context.
    // With a refused file r->data keeps its null.
    gguf_v3_init_params params = { mode == 1, mode > 0 ? &r->data : nullptr };
    // The capture encloses only the read, so r->err holds exactly what the reader printed and can
    // be compared whole.
    testing::internal::CaptureStderr();
    r->ctx = gguf_v3_init_from_file(path.c_str(), params);
    r->err = testing::internal::GetCapturedStderr();
    std::remove(path.c_str());
}

// One UINT32 pair and one F32 tensor of 8 elements with its data.
gguf_bytes one_tensor_file(uint32_t version) {
    gguf_bytes f(version);
    f.header(1, 1).str("k").u32(GGUF_V3_TYPE_UINT32).u32(7);
    // No alignment key is written, so the data section starts at the default multiple of 32.
    f.info("t", { 8 }, GGML_V3_TYPE_F32, 0).pad(32);
    for (int i = 0; i < 8; i++) {
        // The values are 0.5 to 7.5, 32 bytes in all. The file ends with the last of them and has
        // no padding after it, so cutting even one byte removes tensor data.
        f.put((float) i + 0.5f);
    }
    return f;
}

TEST(V3Gguf, EveryVersionReadsItsLayout) {
    // Version 7 stands for a number above those known: it is read in the 64-bit layout, without a
    // notice, and reported back unchanged.
    for (uint32_t version : { 1u, 2u, 3u, 7u }) {
        for (int mode = 0; mode < 3; mode++) {
            read_result r;
            read_gguf(one_tensor_file(version).b, mode, &r);
            ASSERT_NE(r.ctx, nullptr) << version << " " << r.err;
            EXPECT_EQ(r.err, version == 1 ? "gguf_v3_init_from_file: GGUFv1 is deprecated. please update if possible.\n"
                                          : "");
            EXPECT_EQ(gguf_v3_get_version(r.ctx), (int) version);
            ASSERT_EQ(gguf_v3_get_n_kv(r.ctx), 1);
            EXPECT_STREQ(gguf_v3_get_key(r.ctx, 0), "k");
            EXPECT_EQ(gguf_v3_get_val_u32(r.ctx, 0), 7u);
            ASSERT_EQ(gguf_v3_get_n_tensors(r.ctx), 1);
            EXPECT_STREQ(gguf_v3_get_tensor_name(r.ctx, 0), "t");
            EXPECT_EQ(gguf_v3_get_tensor_type(r.ctx, 0), GGML_V3_TYPE_F32);
            EXPECT_EQ(gguf_v3_get_data_offset(r.ctx) % 32, 0u);
            EXPECT_EQ(gguf_v3_find_key(r.ctx, "absent"), -1);
            EXPECT_EQ(gguf_v3_find_tensor(r.ctx, "absent"), -1);
            if (mode == 0) {
                // The getters above work without any tensor context, so mode 0 ends here.
                EXPECT_EQ(r.data, nullptr);
                continue;
            }
            ASSERT_NE(r.data, nullptr);
            ggml_v3_tensor * first = ggml_v3_get_first_tensor(r.data);
            if (mode == 1) {
                // Without data the context is sized for exactly one tensor's records, which also
                // means that no extra tensor for the data section exists in this mode.
                EXPECT_EQ(ggml_v3_get_mem_size(r.data), ggml_v3_tensor_overhead());
                EXPECT_EQ(first->data, nullptr);
                EXPECT_STREQ(first->name, "t");
                continue;
            }
            // the unnamed data section, then the tensor inside it
            EXPECT_EQ(first->type, GGML_V3_TYPE_I8);
            EXPECT_STREQ(first->name, "");
            // The data section is itself one I8 tensor, and the named tensors point into it. Code
            // that walks all tensors in this mode meets the unnamed one first.
            EXPECT_EQ(first->data, gguf_v3_get_data(r.ctx));
            ggml_v3_tensor * t = ggml_v3_get_tensor(r.data, "t");
            ASSERT_NE(t, nullptr);
            // The addresses agree because this tensor's offset is 0.
            EXPECT_EQ(t->data, gguf_v3_get_data(r.ctx));
            EXPECT_EQ(ggml_v3_get_f32_1d(t, 7), 7.5f);
        }
    }
}

TEST(V3Gguf, AlignmentPlacesTheDataSection) {
    // 0 means that the file has no alignment key and the default applies; it is not written as a
    // value.
    for (uint32_t alignment : { 0u, 64u }) {
        gguf_bytes f(3);
        f.header(2, alignment ? 1 : 0);
        if (alignment) {
            f.str("general.alignment").u32(GGUF_V3_TYPE_UINT32).u32(alignment);
        }
        const size_t a = alignment ? alignment : GGUF_V3_DEFAULT_ALIGNMENT;
        // "a" fills 12 bytes, so the next multiple of the alignment, and with it the offset of
        // "b", is the alignment itself: 32 or 64.
        f.info("a", { 3 }, GGML_V3_TYPE_F32, 0).info("b", { 2 }, GGML_V3_TYPE_F32, a);
        const size_t meta_end = f.b.size();
        f.pad(a);
        const size_t data_at = f.b.size();
        f.raw("0123456789ab", 12).pad(a).raw("abcdefgh", 8).pad(a);
        read_result r;
        read_gguf(f.b, 2, &r);
        ASSERT_NE(r.ctx, nullptr) << r.err;
        EXPECT_EQ(gguf_v3_get_alignment(r.ctx), a);
        EXPECT_EQ(gguf_v3_get_data_offset(r.ctx), data_at);
        // Rounding up to the alignment. Without the key the metadata ends at 90 and the data
        // starts at 96; with it they are 123 and 128.
        EXPECT_EQ(data_at, (meta_end + a - 1) / a * a);
        EXPECT_EQ(gguf_v3_get_tensor_offset(r.ctx, 1), a);
        // The bytes of "b" can only match if both the start of the section and the tensor's offset
        // were applied.
        EXPECT_EQ(memcmp(ggml_v3_get_tensor(r.data, "b")->data, "abcdefgh", 8), 0);
    }
}

TEST(V3Gguf, LatticeTypesAreReadBySize) {
    // the v3 library knows the sizes of its iq2 types (the kernels refuse them)
    gguf_bytes f(3);
    // 256 values are one block of this type and take 66 bytes, which are filled in below and then
    // padded to the alignment.
    f.header(1, 0).info("w", { 256 }, GGML_V3_TYPE_IQ2_XXS, 0).pad(32);
    f.b.resize(f.b.size() + 66, 0x5a);
    f.pad(32);
    read_result r;
    read_gguf(f.b, 2, &r);
    ASSERT_NE(r.ctx, nullptr) << r.err;
    EXPECT_EQ(ggml_v3_nbytes(ggml_v3_get_tensor(r.data, "w")), 66u);
}

// One malformed file. The builder receives an image whose version is already set, so a single
// description produces all three layouts and must give the same message in each.
struct hostile {
    const char * name;
    std::function<void(gguf_bytes &)> build;
    const char * message; // the whole standard error after the version 1 notice
};

const char k_notice[] = "gguf_v3_init_from_file: GGUFv1 is deprecated. please update if possible.\n";

// One pair and one tensor of the given shape, type and offset, then 8 floats.
void with_tensor(gguf_bytes & f, std::vector<uint64_t> ne, uint32_t type, uint64_t offset) {
    f.header(1, 1).str("k").u32(GGUF_V3_TYPE_UINT8).put((uint8_t) 1);
    // The padding puts the start of the data at a multiple of 32, and the 32 zero bytes then make
    // up the whole section. The message for an offset outside it quotes that size.
    f.info("t", ne, type, offset).pad(32);
    f.b.resize(f.b.size() + 32, 0);
}

void with_alignment(gguf_bytes & f, uint32_t type, uint64_t value) {
    f.header(1, 1).str("general.alignment").u32(type);
    // The stored value has to be as wide as its declared type. Otherwise the fields after it would
    // shift, and the file could be refused for another reason than the type of the key.
    if (type == GGUF_V3_TYPE_UINT64) {
        f.u64(value);
    } else {
        f.u32((uint32_t) value);
    }
    // Padded to 64 for every value tried, so the 64 case is well placed and only the key's type
    // can be at fault. The alignment under test cannot be used here since it may be 0.
    f.info("t", { 8 }, GGML_V3_TYPE_F32, 0).pad(64);
    f.b.resize(f.b.size() + 64, 0);
}

const std::vector<hostile> & hostile_cases() {
    // A static inside the function is built on first use. The suite below asks for the number of
    // cases while it is being registered, and this keeps that independent of initialization order.
    // The returned reference stays valid for the whole run.
    static const std::vector<hostile> cases = {
        { "no counts", [](gguf_bytes & f) { f.raw("GGUF", 4).u32(f.version); },
          "gguf_v3_init_from_file: failed to read header\n" },
        { "n_kv huge", [](gguf_bytes & f) { f.header(0, UINT32_MAX); },
          "gguf_v3_init_from_file: failed to read header\n" },
        { "n_tensors beyond the file", [](gguf_bytes & f) { f.header(3, 0).info("t", { 1 }, 0, 0); },
          "gguf_v3_init_from_file: failed to read header\n" },
        { "key longer than the file", [](gguf_bytes & f) { f.header(0, 1).count(1000).raw("abcdefghijklmnop", 16); },
          "gguf_v3_init_from_file: invalid string length (1000)\n" },
        { "text length all ones",
          [](gguf_bytes & f) { f.header(0, 1).str("k").u32(GGUF_V3_TYPE_STRING).count(UINT32_MAX).u64(0); },
          "gguf_v3_init_from_file: invalid string length (4294967295)\n" },
        { "value type 13", [](gguf_bytes & f) { f.header(0, 1).str("k").u32(GGUF_V3_TYPE_COUNT).u64(0); },
          "gguf_v3_init_from_file: failed to read key-value pairs\n" },
        { "array of arrays",
          [](gguf_bytes & f) {
              // The inner count is 0, so there is nothing to read too far; the refusal has to come
              // from the element type alone.
              f.header(0, 1).str("k").u32(GGUF_V3_TYPE_ARRAY).u32(GGUF_V3_TYPE_ARRAY).count(0).u64(0);
          },
          "gguf_v3_init_from_file: failed to read key-value pairs\n" },
        { "array count beyond the file",
          [](gguf_bytes & f) {
              // Only 8 bytes follow, while the count promises about 16 GiB. The message shows the
              // refusal is made on the count. UINT32_MAX is the largest count version 1 can store.
              f.header(0, 1).str("k").u32(GGUF_V3_TYPE_ARRAY).u32(GGUF_V3_TYPE_UINT32).count(UINT32_MAX).u64(0);
          },
          "gguf_v3_init_from_file: array size is too large (4294967295)\n" },
        { "string array element too long",
          [](gguf_bytes & f) {
              // The first element is valid, so the reader has already taken in one string when the
              // second, claiming 99 bytes with 8 left, is refused.
              f.header(0, 1).str("k").u32(GGUF_V3_TYPE_ARRAY).u32(GGUF_V3_TYPE_STRING).count(2).str("ok").count(99).u64(0);
          },
          "gguf_v3_init_from_file: invalid string length (99)\n" },
        { "n_dims 5", [](gguf_bytes & f) { with_tensor(f, { 1, 1, 1, 1, 8 }, GGML_V3_TYPE_F32, 0); },
          "gguf_v3_init_from_file: failed to read tensor info\n" },
        { "type past the v3 types", [](gguf_bytes & f) { with_tensor(f, { 8 }, GGML_V3_TYPE_COUNT, 0); },
          "gguf_v3_init_from_file: failed to read tensor info\n" },
        { "zero extent", [](gguf_bytes & f) { with_tensor(f, { 8, 0 }, GGML_V3_TYPE_F32, 0); },
          "gguf_v3_init_from_file: failed to read tensor info\n" },
        { "retired type", [](gguf_bytes & f) { with_tensor(f, { 8 }, 4, 0); },
          "gguf_v3_init_from_file: tensor 't' of type 4 (DEPRECATED) number of elements (8) is not a multiple of "
          "block size (0)\n" },
        { "33 q4_0 values", [](gguf_bytes & f) { with_tensor(f, { 33 }, GGML_V3_TYPE_Q4_0, 0); },
          "gguf_v3_init_from_file: tensor 't' of type 2 (q4_0) number of elements (33) is not a multiple of block "
          "size (32)\n" },
        { "offset outside the data section", [](gguf_bytes & f) { with_tensor(f, { 8 }, GGML_V3_TYPE_F32, 64); },
          "gguf_v3_init_from_file: tensor 't' (offset 64, 32 bytes) lies outside the data section (32 bytes)\n" },
        { "data cut short",
          [](gguf_bytes & f) {
              with_tensor(f, { 8 }, GGML_V3_TYPE_F32, 0);
              // One byte less leaves 31 of the 32 bytes. The offset and size in the metadata are
              // still consistent, so only a comparison with the file's length finds it.
              f.b.resize(f.b.size() - 1);
          },
          "gguf_v3_init_from_file: tensor 't' (offset 0, 32 bytes) lies beyond the end of the file\n" },
        { "alignment of type u64", [](gguf_bytes & f) { with_alignment(f, GGUF_V3_TYPE_UINT64, 64); },
          "gguf_v3_init_from_file: key 'general.alignment' has type u64, expected u32\n" },
        { "alignment of type i32", [](gguf_bytes & f) { with_alignment(f, GGUF_V3_TYPE_INT32, 64); },
          "gguf_v3_init_from_file: key 'general.alignment' has type i32, expected u32\n" },
        { "alignment 0", [](gguf_bytes & f) { with_alignment(f, GGUF_V3_TYPE_UINT32, 0); },
          "gguf_v3_init_from_file: alignment 0 is not a power of two\n" },
        { "alignment 48", [](gguf_bytes & f) { with_alignment(f, GGUF_V3_TYPE_UINT32, 48); },
          "gguf_v3_init_from_file: alignment 48 is not a power of two\n" },
    };
    return cases;
}

// The parameters are an index into hostile_cases and a file version. New cases in the table are
// picked up without changes here.
class V3GgufHostile : public ::testing::TestWithParam<std::tuple<size_t, uint32_t>> {};

TEST_P(V3GgufHostile, IsRefusedInEveryReadMode) {
    const hostile & c = hostile_cases()[std::get<0>(GetParam())];
    const uint32_t version = std::get<1>(GetParam());
    gguf_bytes f(version);
    c.build(f);
    for (int mode = 0; mode < 3; mode++) {
        read_result r;
        read_gguf(f.b, mode, &r);
        EXPECT_EQ(r.ctx, nullptr) << c.name << " mode " << mode;
        // A refused file must not hand back a tensor context either, whatever stage the reader had
        // reached.
        EXPECT_EQ(r.data, nullptr) << c.name << " mode " << mode;
        // Compared whole, so an additional or missing line fails too. In version 1 the deprecation
        // notice comes first, even when the file ends right after the version.
        EXPECT_EQ(r.err, (version == 1 ? std::string(k_notice) : "") + c.message) << c.name << " mode " << mode;
    }
}

// Range leaves out its end, so the indices run from 0 to the last case, each combined with the
// three versions.
INSTANTIATE_TEST_SUITE_P(Files, V3GgufHostile,
                         ::testing::Combine(::testing::Range((size_t) 0, hostile_cases().size()),
                                            ::testing::Values(1u, 2u, 3u)),
                         [](const ::testing::TestParamInfo<std::tuple<size_t, uint32_t>> & info) {
                             // GoogleTest allows only letters, digits and underscores in these
                             // names and needs them unique. "n_dims 5" in version 2 becomes
                             // "n_dims_5_v2", so two case names must not differ in punctuation
                             // alone.
                             std::string n = hostile_cases()[std::get<0>(info.param)].name;
                             for (char & ch : n) {
                                 // The cast matters because isalnum is undefined for negative
                                 // values, which a plain char can hold.
                                 if (!isalnum((unsigned char) ch)) {
                                     ch = '_';
                                 }
                             }
                             return n + "_v" + std::to_string(std::get<1>(info.param));
                         });

TEST(V3Gguf, WrongMagicAndEveryTruncationAreRefused) {
    read_result bad;
    // Only the magic is wrong; the version after it is a valid 3. The message repeats the four
    // characters found.
    read_gguf({ 'G', 'G', 'M', 'L', 3, 0, 0, 0 }, 0, &bad);
    EXPECT_EQ(bad.ctx, nullptr);
    EXPECT_EQ(bad.err, "gguf_v3_init_from_file: invalid magic characters 'GGML'\n");

    for (uint32_t version : { 1u, 3u }) {
        const std::vector<uint8_t> full = one_tensor_file(version).b;
        // Every length from 0 up to one byte short is tried, which cuts inside each field once.
        // The full length is left out because that file is valid.
        for (size_t n = 0; n < full.size(); n++) {
            read_result r;
            // Mode 2 is used so that cuts inside the tensor data are seen as well as those in the
            // metadata.
            read_gguf(std::vector<uint8_t>(full.begin(), full.begin() + n), 2, &r);
            EXPECT_EQ(r.ctx, nullptr) << "version " << version << " cut at " << n;
            EXPECT_EQ(r.data, nullptr);
        }
    }
}

// The getters check the key index, the stored type, an array's element
// type and the element and tensor indices, with the v3 names in the texts.
gguf_v3_context * getter_context() {
    // Gives key 0 "shorts", an INT16 array of two, key 1 "words", a string array of one, and no
    // tensors. The indices in the cases below depend on this order.
    gguf_v3_context * g = gguf_v3_init_empty();
    const int16_t v[2] = { 1, 2 };
    gguf_v3_set_arr_data(g, "shorts", GGUF_V3_TYPE_INT16, v, 2);
    const char * words[1] = { "one" };
    gguf_v3_set_arr_str(g, "words", words, 1);
    return g;
}

TEST(V3GgufDeath, GettersCheckTheirArguments) {
    // Each call breaks one rule: key 2 is one past the last, key 0 is an array and not a UINT8,
    // its elements are not strings, "words" has no element 1, and there is no tensor 0. The
    // messages are regular expressions, hence the escaped brackets.
    struct {
        std::function<void(gguf_v3_context *)> call;
        const char * message;
    } cases[] = {
        { [](gguf_v3_context * g) { gguf_v3_get_val_u8(g, 2); }, "key_id >= 0 && key_id < gguf_v3_get_n_kv\\(ctx\\)" },
        { [](gguf_v3_context * g) { gguf_v3_get_val_u8(g, 0); }, "ctx->kv\\[key_id\\].type == GGUF_V3_TYPE_UINT8" },
        { [](gguf_v3_context * g) { gguf_v3_get_arr_str(g, 0, 0); },
          "ctx->kv\\[key_id\\].value.arr.type == GGUF_V3_TYPE_STRING" },
        { [](gguf_v3_context * g) { gguf_v3_get_arr_str(g, 1, 1); }, "i >= 0 && \\(uint64_t\\) i < " },
        { [](gguf_v3_context * g) { gguf_v3_get_tensor_name(g, 0); }, "i >= 0 && i < gguf_v3_get_n_tensors\\(ctx\\)" },
    };
    for (const auto & c : cases) {
        // getter_context() is called inside the dying statement, so each case works on a context
        // of its own and none has to be freed here.
        EXPECT_ASSERT_DEATH(c.call(getter_context()), std::string("GGML_V3_ASSERT: .*") + c.message);
    }
}

// -- the writer

TEST(V3GgufWrite, OffsetsFollowTheSizes) {
    gguf_v3_context * g = gguf_v3_init_empty();
    EXPECT_EQ(gguf_v3_get_version(g), GGUF_V3_VERSION);
    lantern_test::v3_context ctx(1024 * 1024);
    ggml_v3_tensor * a = ggml_v3_set_name(ggml_v3_new_tensor_1d(ctx, GGML_V3_TYPE_I8, 10), "a");
    ggml_v3_tensor * b = ggml_v3_set_name(ggml_v3_new_tensor_1d(ctx, GGML_V3_TYPE_F32, 10), "b");
    ggml_v3_tensor * c = ggml_v3_set_name(ggml_v3_new_tensor_1d(ctx, GGML_V3_TYPE_I16, 4), "c");
    memset(a->data, 1, 10);
    // Each tensor gets its own byte value so that the data sections are not all alike in the
    // written file.
    memset(b->data, 2, 40);
    memset(c->data, 3, 8);
    gguf_v3_add_tensor(g, a);
    gguf_v3_add_tensor(g, b);
    gguf_v3_add_tensor(g, c);
    // Sizes are rounded up to 32 before they are added: 10 bytes take 32, so "b" starts there, and
    // its 40 bytes take 64, so "c" starts at 96.
    EXPECT_EQ(gguf_v3_get_tensor_offset(g, 0), 0u);
    EXPECT_EQ(gguf_v3_get_tensor_offset(g, 1), 32u);
    EXPECT_EQ(gguf_v3_get_tensor_offset(g, 2), 96u);
    static uint8_t forty[40] = { 1 };
    // Giving "a" 40 bytes moves the tensors behind it: it now takes 64, so "b" starts at 64 and
    // "c" at 128. The later call with 10 bytes takes the move back.
    gguf_v3_set_tensor_data(g, "a", forty, 40);
    EXPECT_EQ(gguf_v3_get_tensor_offset(g, 0), 0u);
    EXPECT_EQ(gguf_v3_get_tensor_offset(g, 1), 64u);
    EXPECT_EQ(gguf_v3_get_tensor_offset(g, 2), 128u);
    // (the writer holds a tensor's bytes to its type and shape)
    gguf_v3_set_tensor_data(g, "a", forty, 10);
    EXPECT_EQ(gguf_v3_get_tensor_offset(g, 2), 96u);

    // a setter on an existing key changes its type in place
    gguf_v3_set_val_str(g, "first", "text");
    gguf_v3_set_val_u8(g, "second", 2);
    gguf_v3_set_val_u32(g, "first", 9);
    // Still two pairs and not three, with "first" at index 0, so indices found earlier stay valid
    // when a value is replaced.
    EXPECT_EQ(gguf_v3_get_n_kv(g), 2);
    EXPECT_EQ(gguf_v3_find_key(g, "first"), 0);
    EXPECT_EQ(gguf_v3_get_kv_type(g, 0), GGUF_V3_TYPE_UINT32);
    EXPECT_EQ(gguf_v3_get_val_u32(g, 0), 9u);

    // the metadata image is what an only_meta file holds, and ends where the
    // data section begins
    const std::string path = temp_path("meta.gguf");
    ASSERT_TRUE(gguf_v3_write_to_file(g, path.c_str(), true));
    const std::vector<uint8_t> file = read_whole_file(path);
    const size_t meta = gguf_v3_get_meta_size(g);
    // The size includes the padding at the end, as the data offset of the full file confirms
    // further down.
    EXPECT_EQ(file.size(), meta);
    // The caller provides the buffer, and it must have the size just asked for.
    std::vector<uint8_t> image(meta);
    gguf_v3_get_meta_data(g, image.data());
    EXPECT_EQ(image, file);
    // the whole file starts with that image and has its data section there
    ASSERT_TRUE(gguf_v3_write_to_file(g, path.c_str(), false));
    const std::vector<uint8_t> whole = read_whole_file(path);
    ASSERT_GE(whole.size(), meta);
    EXPECT_TRUE(std::equal(image.begin(), image.end(), whole.begin()));
    // No tensor context is requested, since only the data offset is of interest.
    gguf_v3_init_params params = { true, nullptr };
    gguf_v3_context * back = gguf_v3_init_from_file(path.c_str(), params);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(gguf_v3_get_data_offset(back), meta);
    gguf_v3_free(back);
    std::remove(path.c_str());
    gguf_v3_free(g);
}

TEST(V3GgufWrite, UnwritablePathIsReportedNotFatal) {
    gguf_v3_context * g = gguf_v3_init_empty();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(gguf_v3_write_to_file(g, "/nonexistent-dir/out.gguf", false));
    const std::string err = testing::internal::GetCapturedStderr();
    // Searched for rather than compared whole, so any text around it, such as a reason from the
    // system, does not matter.
    EXPECT_NE(err.find("gguf_v3_write_to_file: failed to open '/nonexistent-dir/out.gguf' for writing"),
              std::string::npos) << err;
    gguf_v3_free(g);
}

// A version 1 file read and written again is a version 3 file that the
// third-party parser reads with the same pairs and tensors.
TEST(V3GgufWrite, VersionOneRewrittenIsReadByTheThirdPartyParser) {
    const std::string js_dir = LANTERN_JS_DIR;
    struct stat st;
    LANTERN_ASSERT_ORACLE(stat((js_dir + "/node_modules/@huggingface/gguf").c_str(), &st) == 0,
                          "@huggingface/gguf under " << js_dir);

    gguf_bytes f(1);
    f.header(2, 3).str("general.name").u32(GGUF_V3_TYPE_STRING).str("tiny");
    f.str("n").u32(GGUF_V3_TYPE_UINT32).u32(7);
    f.str("list").u32(GGUF_V3_TYPE_ARRAY).u32(GGUF_V3_TYPE_INT16).count(3).put((int16_t) -1).put((int16_t) 2).put((int16_t) 3);
    // A q8_0 block is 32 values in 34 bytes, so the two rows of "w" take 68 bytes. Rounded up to
    // 32 that gives 96, the offset of "b".
    f.info("w", { 32, 2 }, GGML_V3_TYPE_Q8_0, 0).info("b", { 3 }, GGML_V3_TYPE_F32, 96).pad(32);
    f.b.resize(f.b.size() + 68, 0x11);
    f.pad(32).put(1.0f).put(2.0f).put(3.0f).pad(32);

    read_result r;
    read_gguf(f.b, 2, &r);
    ASSERT_NE(r.ctx, nullptr) << r.err;
    gguf_v3_context * out = gguf_v3_init_empty();
    // Copies the three pairs, while the version comes from the new context. That is why a version
    // 1 source ends up as version 3.
    gguf_v3_set_kv(out, r.ctx);
    // The tensors belong to r.data, and r lives until the end of the test, so they are still there
    // when the file is written.
    gguf_v3_add_tensor(out, ggml_v3_get_tensor(r.data, "w"));
    gguf_v3_add_tensor(out, ggml_v3_get_tensor(r.data, "b"));
    const std::string path = temp_path("rewritten.gguf");
    ASSERT_TRUE(gguf_v3_write_to_file(out, path.c_str(), false));
    gguf_v3_free(out);

    const std::string script_path = temp_path("oracle.js");
    {
        // The inner scope closes the stream, so the script is complete on disk before node is
        // started.
        std::ofstream js(script_path);
        // Prints one line for each pair and tensor. 64-bit numbers arrive as BigInt, which
        // JSON.stringify cannot handle, so they are turned into strings first. Any error ends with
        // exit code 1, which the caller sees as a failed process.
        js << R"JS(
const { gguf } = require(process.argv[2] + "/node_modules/@huggingface/gguf");
gguf(process.argv[3], { allowLocalFile: true, typedMetadata: true }).then(({ typedMetadata, tensorInfos }) => {
  const lines = [];
  const text = (v) => JSON.stringify(v, (k, x) => (typeof x === "bigint" ? x.toString() : x));
  for (const [key, e] of Object.entries(typedMetadata)) {
    if (key === "version" || key === "tensor_count" || key === "kv_count") {
      lines.push(`${key} ${e.value}`);
      continue;
    }
    lines.push([key, e.type, e.subType === undefined ? "-" : e.subType, text(e.value)].join(" "));
  }
  for (const t of tensorInfos) {
    lines.push(["tensor", t.name, t.dtype, ...t.shape.map(String), t.offset].join(" "));
  }
  console.log(lines.join("\n"));
}).catch((e) => { console.error(e); process.exit(1); });
)JS";
    }
    // The script reads the package folder from argv[2] and the file from argv[3], because node and
    // the script take the first two places.
    const lantern_test::process_result node = lantern_test::run_process({ "node", script_path, js_dir, path });
    ASSERT_TRUE(node.ok()) << node;
    // A pair is printed as key, type, element type or "-", and value: "list 9 3" is an array (9)
    // of INT16 (3). A tensor is printed as name, type, extents and offset, so "w 8 32 2 0" is q8_0
    // of 32 x 2 at offset 0.
    EXPECT_EQ(node.out,
              "version 3\n"
              "tensor_count 2\n"
              "kv_count 3\n"
              "general.name 8 - \"tiny\"\n"
              "n 4 - 7\n"
              "list 9 3 [-1,2,3]\n"
              "tensor w 8 32 2 0\n"
              "tensor b 0 3 96\n");
    // Reached also when the comparison above fails, as that one does not stop the test. If node
    // itself fails, both files stay in place.
    std::remove(path.c_str());
    std::remove(script_path.c_str());
}

} // namespace
