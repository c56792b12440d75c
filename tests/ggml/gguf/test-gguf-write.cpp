// Editing and writing GGUF contexts: the bytes written are compared with an
// independent writer (Python, from the layout table), read back by the
// library's reader and, where installed, by a third-party JavaScript parser.

#include "test-gguf-util.h"
#include "test-util.h"

#include <gtest/gtest.h>

#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

using namespace gguf_test;

namespace {

// Writes two digits for each byte, high half first, so 0xfe becomes "fe" and zero bytes give an
// empty text. Keys, texts and tensor data with arbitrary bytes thus pass through JSON and line
// output without escaping.
std::string hex(const void * p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    const uint8_t * q = (const uint8_t *) p;
    for (size_t i = 0; i < n; ++i) {
        out.push_back(digits[q[i] >> 4]);
        out.push_back(digits[q[i] & 15]);
    }
    return out;
}

std::string hex(const std::string & s) {
    return hex(s.data(), s.size());
}

// A scalar element as the oracle takes it: the integer value, or the bit
// pattern of a float.
std::string json_scalar(gguf_type t, const uint8_t * p) {
    // Floats are read as unsigned integers of the same width, which keeps each bit and avoids
    // decimal rounding: 0.5f is 0x3f000000 and comes out as 1056964608. Bools share the uint8 case
    // and give 0 or 1.
    switch (t) {
        case GGUF_TYPE_UINT8: case GGUF_TYPE_BOOL: return std::to_string(*p);
        case GGUF_TYPE_INT8:    return std::to_string(*(const int8_t *) p);
        case GGUF_TYPE_UINT16:  return std::to_string(*(const uint16_t *) p);
        case GGUF_TYPE_INT16:   return std::to_string(*(const int16_t *) p);
        case GGUF_TYPE_UINT32: case GGUF_TYPE_FLOAT32: return std::to_string(*(const uint32_t *) p);
        case GGUF_TYPE_INT32:   return std::to_string(*(const int32_t *) p);
        case GGUF_TYPE_UINT64: case GGUF_TYPE_FLOAT64: return std::to_string(*(const uint64_t *) p);
        case GGUF_TYPE_INT64:   return std::to_string(*(const int64_t *) p);
        // Strings and arrays have no scalar form; json_pair handles both before it comes here.
        default: return "null";
    }
}

// Makes one JSON object with the key in hex. The pair "u8" of value 0xfe becomes {"key": "7538",
// "type": 0, "value": 254}.
std::string json_pair(const Pair & p) {
    std::string v;
    if (p.type == GGUF_TYPE_STRING) {
        v = "\"" + hex(p.strs[0]) + "\"";
    } else if (p.type == GGUF_TYPE_ARRAY) {
        v = "{\"type\": " + std::to_string(p.etype) + ", \"items\": [";
        for (uint64_t j = 0; j < p.count(); ++j) {
            v += j ? ", " : "";
            // Texts are taken by index, packed elements by byte offset: item 1 of a uint16 array
            // starts at byte 2 of raw.
            v += p.etype == GGUF_TYPE_STRING ? "\"" + hex(p.strs[j]) + "\""
                                             : json_scalar(p.etype, p.raw.data() + j * elem_size(p.etype));
        }
        v += "]}";
    } else {
        v = json_scalar(p.type, p.raw.data());
    }
    return "{\"key\": \"" + hex(p.key) + "\", \"type\": " + std::to_string(p.type) + ", \"value\": " + v + "}";
}

struct Tensor {
    std::string name;
    ggml_type type;
    std::vector<int64_t> ne;
    // Left empty in the tables and filled by build(), so a description made from the tensors must
    // come after build().
    std::vector<uint8_t> data;
};

// The alignment is passed apart from the pairs and has to agree with them: the value of
// general.alignment if that pair is there, 32 if it is not.
std::string json_desc(const std::vector<Pair> & pairs, const std::vector<Tensor> & tensors, size_t alignment) {
    std::string s = "{\"version\": 3, \"alignment\": " + std::to_string(alignment) + ", \"kv\": [";
    for (size_t i = 0; i < pairs.size(); ++i) {
        s += (i ? ", " : "") + json_pair(pairs[i]);
    }
    s += "], \"tensors\": [";
    for (size_t i = 0; i < tensors.size(); ++i) {
        const Tensor & t = tensors[i];
        // the writer records the dimensions up to the last one above 1
        size_t n_dims = t.ne.size();
        // Only trailing ones go, and one dimension is kept: { 3, 1, 5, 2 } keeps its inner 1
        // because the last is 2, and { 1 } stays { 1 }.
        while (n_dims > 1 && t.ne[n_dims - 1] == 1) {
            --n_dims;
        }
        std::string ne;
        for (size_t j = 0; j < n_dims; ++j) {
            ne += (j ? ", " : "") + std::to_string(t.ne[j]);
        }
        // The first piece has to be a std::string, since two character pointers can't be added.
        s += std::string(i ? ", " : "") + "{\"name\": \"" + hex(t.name) + "\", \"ne\": [" + ne +
             "], \"type\": " + std::to_string(t.type) + ", \"data\": \"" + hex(t.data.data(), t.data.size()) + "\"}";
    }
    return s + "]}";
}

// Runs the Python oracle on a description and returns the bytes it wrote.
std::vector<uint8_t> oracle_bytes(const std::string & desc) {
    // Both files exist from here on, the second one empty until the oracle fills it. They are
    // removed on return, after read() has copied the bytes.
    TempFile json("desc"), out("oracle");
    FILE * f = fopen(json.c_str(), "w");
    fputs(desc.c_str(), f);
    // Closing flushes the buffered text, without which the oracle could read a partial
    // description.
    fclose(f);
    const lantern_test::process_result run = lantern_test::run_process({ LANTERN_PYTHON, GGUF_ORACLE, json.path, out.path });
    // ASSERT_* can't be used in a function that returns a value. After a failed run the test goes
    // on with whatever is in the file, so the comparison that follows tends to fail too; this
    // message names the cause.
    EXPECT_TRUE(run.ok()) << run;
    return out.read();
}

// Plain pointers with no destructor: the test that called build() frees the gguf context and then
// the tensor context.
struct Built {
    gguf_context * gguf;
    ggml_context * ctx;
};

// A context holding the pairs and the tensors with their data.
Built build(const std::vector<Pair> & pairs, std::vector<Tensor> & tensors) {
    // One megabyte with no_alloc off, so each new tensor has memory behind x->data for the copy
    // below.
    ggml_init_params params = { 1 << 20, nullptr, false };
    Built b = { gguf_init_empty(), ggml_init(params) };
    for (const Pair & p : pairs) {
        set_pair(b.gguf, p);
    }
    for (Tensor & t : tensors) {
        ggml_tensor * x = ggml_new_tensor(b.ctx, t.type, (int) t.ne.size(), t.ne.data());
        ggml_set_name(x, t.name.c_str());
        // The size comes from the library, as quantized types store blocks and not single
        // elements: 64 x 2 in Q4_0 is 4 blocks of 18 bytes, 72 in all.
        t.data.resize(ggml_nbytes(x));
        for (size_t i = 0; i < t.data.size(); ++i) {
            // The name's length shifts the pattern, so data put under the wrong tensor shows up.
            // "one" starts with 3, 34, 65 and "cube" with 4, 35, 66; 31 is odd, so the values
            // repeat only after 256 bytes.
            t.data[i] = (uint8_t) (i * 31 + t.name.size());
        }
        memcpy(x->data, t.data.data(), t.data.size());
        // Comes after the name is set, since the tensor is looked up and written under that name.
        gguf_add_tensor(b.gguf, x);
    }
    return b;
}

// The tensors take 48, 72, 4, 60 and 210 bytes. None is a multiple of 32, so at that alignment
// each one needs padding and the offsets are 0, 64, 160, 192 and 256. The shapes cover one to four
// dimensions, plain and quantized types, and a 1 in the middle.
std::vector<Tensor> sample_tensors() {
    return {
        { "token_embd.weight", GGML_TYPE_F16, { 8, 3 }, {} },
        { "blk.0.attn_q.weight", GGML_TYPE_Q4_0, { 64, 2 }, {} },
        { "one", GGML_TYPE_F32, { 1 }, {} },
        { "cube", GGML_TYPE_I16, { 3, 1, 5, 2 }, {} },
        { "k", GGML_TYPE_Q6_K, { 256 }, {} },
    };
}

TEST(GgufWrite, EmptyContextIsThirtyTwoBytes) {
    gguf_context * ctx = gguf_init_empty();
    EXPECT_EQ(gguf_get_version(ctx), 3);
    EXPECT_EQ(gguf_get_alignment(ctx), 32u);
    // The header alone takes 24 bytes and the metadata is padded to the default alignment of 32.
    EXPECT_EQ(gguf_get_meta_size(ctx), 32u);

    Bytes expected;
    expected.header(0, 0).pad(32);
    std::vector<uint8_t> meta(32);
    gguf_get_meta_data(ctx, meta.data());
    EXPECT_EQ(meta, expected.b);

    TempFile file;
    // Without tensors no data part follows, so the full file equals the metadata.
    EXPECT_TRUE(gguf_write_to_file(ctx, file.c_str(), false));
    EXPECT_EQ(file.read(), expected.b);
    gguf_free(ctx);
}

// Every value type and a spread of tensor types: the library's bytes equal
// the oracle's, the metadata part is their prefix, and reading the file back
// gives every pair and tensor unchanged.
TEST(GgufWrite, RoundTripMatchesTheIndependentWriter) {
    const std::vector<Pair> pairs = all_type_pairs();
    // 32 is also the default, 64 forces wider gaps, and 8 lets the 48-byte and 72-byte tensors end
    // on a boundary with no padding.
    for (size_t alignment : { 32u, 64u, 8u }) {
        SCOPED_TRACE("alignment " + std::to_string(alignment));
        // A fresh copy for each round, as the alignment value is overwritten in place.
        std::vector<Pair> with_alignment = pairs;
        for (Pair & p : with_alignment) {
            if (p.key == "general.alignment") {
                // The pair holds a uint32 while alignment is a size_t; on a little-endian host its
                // first four bytes are the value.
                memcpy(p.raw.data(), &alignment, 4);
            }
        }
        std::vector<Tensor> tensors = sample_tensors();
        // Must run before json_desc below, which needs the tensor data that build() fills in.
        Built b = build(with_alignment, tensors);
        EXPECT_EQ(gguf_get_alignment(b.gguf), alignment);

        TempFile file;
        ASSERT_TRUE(gguf_write_to_file(b.gguf, file.c_str(), false));
        const std::vector<uint8_t> bytes = file.read();
        const std::vector<uint8_t> expected = oracle_bytes(json_desc(with_alignment, tensors, alignment));
        // With the sizes known to be equal, the next check compares the contents as one bool, so a
        // mismatch does not print thousands of bytes.
        ASSERT_EQ(bytes.size(), expected.size());
        EXPECT_TRUE(bytes == expected);

        const size_t meta_size = gguf_get_meta_size(b.gguf);
        std::vector<uint8_t> meta(meta_size);
        gguf_get_meta_data(b.gguf, meta.data());
        EXPECT_TRUE(std::equal(meta.begin(), meta.end(), bytes.begin()));

        TempFile meta_file;
        // The last argument asks for the metadata alone, padding included.
        ASSERT_TRUE(gguf_write_to_file(b.gguf, meta_file.c_str(), true));
        EXPECT_EQ(meta_file.read(), meta);

        // Asks for a tensor context with its data loaded, since the loop below compares the bytes.
        Loaded l(file.c_str(), true, false);
        ASSERT_NE(l.gguf, nullptr);
        // The data starts right where the padded metadata ends.
        EXPECT_EQ(gguf_get_data_offset(l.gguf), meta_size);
        expect_pairs(l.gguf, with_alignment);
        ASSERT_EQ(gguf_get_n_tensors(l.gguf), (int) tensors.size());
        for (size_t i = 0; i < tensors.size(); ++i) {
            const Tensor & t = tensors[i];
            EXPECT_STREQ(gguf_get_tensor_name(l.gguf, (int) i), t.name.c_str());
            EXPECT_EQ(gguf_get_tensor_type(l.gguf, (int) i), t.type);
            ggml_tensor * x = ggml_get_tensor(l.data, t.name.c_str());
            ASSERT_NE(x, nullptr);
            // Goes over the dimensions of the table, ones included; the byte size checked next
            // would show a larger dimension beyond them.
            for (size_t j = 0; j < t.ne.size(); ++j) {
                EXPECT_EQ(x->ne[j], t.ne[j]);
            }
            // Fatal, because the memcmp reads this many bytes from both sides.
            ASSERT_EQ(ggml_nbytes(x), t.data.size());
            EXPECT_EQ(memcmp(x->data, t.data.data(), t.data.size()), 0);
        }
        gguf_free(b.gguf);
        ggml_free(b.ctx);
    }
}

TEST(GgufWrite, TensorOffsetsFollowTheAlignment) {
    ggml_init_params params = { 1 << 16, nullptr, false };
    ggml_context * ctx = ggml_init(params);
    gguf_context * g = gguf_init_empty();
    // The sizes 10, 20 and 33 are no multiples of 32, so each tensor leaves a gap before the next.
    ggml_tensor * a = ggml_new_tensor_1d(ctx, GGML_TYPE_I8, 10);
    ggml_tensor * b = ggml_new_tensor_1d(ctx, GGML_TYPE_I8, 20);
    ggml_tensor * c = ggml_new_tensor_1d(ctx, GGML_TYPE_I8, 33);
    ggml_set_name(a, "a");
    ggml_set_name(b, "b");
    ggml_set_name(c, "c");
    memset(a->data, 0xaa, 10);
    memset(b->data, 0xbb, 20);
    memset(c->data, 0xcc, 33);
    gguf_add_tensor(g, a);
    gguf_add_tensor(g, b);
    EXPECT_EQ(gguf_get_tensor_offset(g, 0), 0u);
    // The 10 bytes of the first tensor are padded to 32.
    EXPECT_EQ(gguf_get_tensor_offset(g, 1), 32u);

    TempFile file;
    ASSERT_TRUE(gguf_write_to_file(g, file.c_str(), false));
    std::vector<uint8_t> bytes = file.read();
    const size_t meta = gguf_get_meta_size(g);
    // Two tensors of 32 bytes each once padded: the last one is filled up as well.
    ASSERT_EQ(bytes.size(), meta + 64);
    // Starts as zeros, so the comparison also covers the padding at 10 to 31 and 52 to 63.
    std::vector<uint8_t> expected(64, 0);
    memset(expected.data(), 0xaa, 10);
    memset(expected.data() + 32, 0xbb, 20);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), bytes.begin() + meta));

    // a new size for the first of three moves the later ones
    gguf_add_tensor(g, c);
    EXPECT_EQ(gguf_get_tensor_offset(g, 2), 64u);
    std::vector<uint8_t> forty(40, 0x11);
    // The type stays the same here; it is the size given with the data that moves the others.
    gguf_set_tensor_type(g, "a", GGML_TYPE_I8);
    gguf_set_tensor_data(g, "a", forty.data(), forty.size());
    EXPECT_EQ(gguf_get_tensor_offset(g, 0), 0u);
    // 40 bytes pad to 64, and the 20 bytes that follow pad to 32, which puts the third tensor at
    // 64 + 32 = 96. The size passed in counts here, although the shape still says 10 elements.
    EXPECT_EQ(gguf_get_tensor_offset(g, 1), 64u);
    EXPECT_EQ(gguf_get_tensor_offset(g, 2), 96u);

    gguf_free(g);
    ggml_free(ctx);
}

TEST(GgufWrite, EditingPairs) {
    gguf_context * g = gguf_init_empty();
    gguf_set_val_u32(g, "a", 1);
    gguf_set_val_str(g, "b", "two");
    gguf_set_val_f32(g, "c", 3.0f);
    EXPECT_EQ(gguf_get_n_kv(g), 3);

    // an existing key keeps its place under a new type; the new value may
    // come from the old one
    gguf_set_val_str(g, "b", gguf_get_val_str(g, 1));
    EXPECT_STREQ(gguf_get_val_str(g, 1), "two");
    gguf_set_val_i64(g, "b", -5);
    // Replacing a value must not move the pair, because callers may hold on to ids.
    EXPECT_EQ(gguf_find_key(g, "b"), 1);
    EXPECT_EQ(gguf_get_kv_type(g, 1), GGUF_TYPE_INT64);
    EXPECT_EQ(gguf_get_val_i64(g, 1), -5);
    const char * texts[] = { "x", "y" };
    // Turns a scalar into an array of strings under the same id.
    gguf_set_arr_str(g, "a", texts, 2);
    EXPECT_EQ(gguf_find_key(g, "a"), 0);
    EXPECT_STREQ(gguf_get_arr_str(g, 0, 1), "y");
    gguf_set_val_bool(g, "d", true);
    // A new key goes to the end: ids 0 to 2 are taken by "a", "b" and "c".
    EXPECT_EQ(gguf_find_key(g, "d"), 3);
    gguf_set_val_str(g, "e", "e");
    // The value at id 4 is the text "e", which is also its key, so the call replaces the very pair
    // its key argument points into.
    gguf_set_val_u8(g, gguf_get_val_str(g, 4), 9); // a key text the setter releases
    EXPECT_EQ(gguf_get_val_u8(g, 4), 9);
    gguf_remove_key(g, "e");

    // Later pairs move down by one: "b" goes from 1 to 0 and "d" from 3 to 2.
    gguf_remove_key(g, "a");
    EXPECT_EQ(gguf_get_n_kv(g), 3);
    EXPECT_EQ(gguf_find_key(g, "b"), 0);
    EXPECT_EQ(gguf_find_key(g, "d"), 2);
    // Removing a key that is not there changes nothing.
    gguf_remove_key(g, "absent");
    EXPECT_EQ(gguf_get_n_kv(g), 3);
    gguf_remove_key(g, gguf_get_key(g, 0)); // the stored key itself
    EXPECT_EQ(gguf_find_key(g, "b"), -1);
    gguf_remove_key(g, "c");
    gguf_remove_key(g, "d");
    EXPECT_EQ(gguf_get_n_kv(g), 0);
    // With the last pair gone the size is that of an empty context again.
    EXPECT_EQ(gguf_get_meta_size(g), 32u);
    gguf_free(g);
}

TEST(GgufWrite, SetKvCopiesEverything) {
    gguf_context * src = gguf_init_empty();
    const std::vector<Pair> pairs = all_type_pairs();
    for (const Pair & p : pairs) {
        set_pair(src, p);
    }
    gguf_context * dst = gguf_init_empty();
    // Present beforehand with another type, a string where the source has an array, so the copy
    // has to replace both type and value.
    gguf_set_val_str(dst, "arr.str", "replaced");
    gguf_set_kv(dst, src);
    // Freed before the checks, so that a pointer still leading into the source would be read after
    // its release.
    gguf_free(src); // the copy owns its texts and elements
    ASSERT_EQ(gguf_get_n_kv(dst), (int) pairs.size());
    // a key that was present keeps its place; the others follow in order
    EXPECT_EQ(gguf_find_key(dst, "arr.str"), 0);
    // Looks each pair up by key, since "arr.str" now comes first and ids no longer match the
    // table.
    for (const Pair & p : pairs) {
        expect_pair(dst, gguf_find_key(dst, p.key.c_str()), p);
    }
    // Copying a context onto itself must neither add pairs nor loop over its own additions.
    gguf_set_kv(dst, dst);
    EXPECT_EQ(gguf_get_n_kv(dst), (int) pairs.size());
    gguf_free(dst);
}

// A file may repeat a key; its getters report the first value, and so does
// a copy. A repeated alignment that no layout could follow is not copied.
TEST(GgufWrite, SetKvTakesTheFirstOfRepeatedKeys) {
    Bytes f;
    // Four pairs are announced but just two distinct keys follow, written by hand because the
    // setters would replace a repeated key.
    f.header(0, 4);
    emit_pair(f, scalar<uint32_t>("general.alignment", GGUF_TYPE_UINT32, 64));
    emit_pair(f, scalar<uint8_t>("k", GGUF_TYPE_UINT8, 1));
    emit_pair(f, scalar<uint32_t>("general.alignment", GGUF_TYPE_UINT32, 0));
    emit_pair(f, text("k", "second"));
    TempFile file;
    file.write(f.b);
    Loaded l(file.c_str(), false, true);
    ASSERT_NE(l.gguf, nullptr);
    // The first value rules the layout, not the 0 that comes later.
    EXPECT_EQ(gguf_get_alignment(l.gguf), 64u);

    gguf_context * dst = gguf_init_empty();
    gguf_set_kv(dst, l.gguf);
    // One pair is left for each key.
    ASSERT_EQ(gguf_get_n_kv(dst), 2);
    EXPECT_EQ(gguf_get_val_u32(dst, 0), 64u);
    // The second "k" is a string, so reading a uint8 here also shows that the type of the first
    // was kept.
    EXPECT_EQ(gguf_get_val_u8(dst, 1), 1);
    EXPECT_EQ(gguf_get_alignment(dst), 64u);
    gguf_free(dst);
}

TEST(GgufWrite, AlignmentPairDrivesTheLayout) {
    std::vector<Tensor> tensors = sample_tensors();
    Built b = build({}, tensors);
    // Set after the tensors were added, so the offsets already worked out for 32 have to be made
    // anew: the second tensor moves from 64 to 128.
    gguf_set_val_u32(b.gguf, "general.alignment", 128);
    EXPECT_EQ(gguf_get_alignment(b.gguf), 128u);
    EXPECT_EQ(gguf_get_tensor_offset(b.gguf, 1), 128u);

    TempFile file;
    ASSERT_TRUE(gguf_write_to_file(b.gguf, file.c_str(), false));
    // The description needs the pair as well as the alignment argument, because the pair itself is
    // part of the file.
    EXPECT_EQ(file.read(), oracle_bytes(json_desc({ scalar<uint32_t>("general.alignment", GGUF_TYPE_UINT32, 128) },
                                                  tensors, 128)));
    Loaded l(file.c_str(), true, false);
    ASSERT_NE(l.gguf, nullptr);
    EXPECT_EQ(gguf_get_data_offset(l.gguf) % 128, 0u);

    // Without the pair the default of 32 applies again and the offsets shrink back.
    gguf_remove_key(b.gguf, "general.alignment");
    EXPECT_EQ(gguf_get_alignment(b.gguf), 32u);
    EXPECT_EQ(gguf_get_tensor_offset(b.gguf, 1), 64u); // 48 bytes padded to 32
    gguf_free(b.gguf);
    ggml_free(b.ctx);
}

// A context read from a version 1 file is written in the version 3 layout,
// with the version field saying so.
TEST(GgufWrite, VersionOneContextIsWrittenAsVersionThree) {
    const std::vector<Pair> pairs = all_type_pairs();
    Bytes f;
    // Set before the header, so that each count and length in the image is 32 bits wide.
    f.version = 1;
    f.header(1, pairs.size());
    for (const Pair & p : pairs) {
        emit_pair(f, p);
    }
    f.info("t", { 2, 2 }, GGML_TYPE_F32, 0);
    // Brings the image to the start of the tensor data. 32 is right because the table's own
    // alignment pair says 32.
    f.pad(32);
    // Four 32-bit patterns that differ from each other, the 16 bytes of a 2 x 2 F32 tensor.
    for (int i = 0; i < 4; ++i) {
        f.u32(0x40000000u + i);
    }
    f.pad(32);
    TempFile v1;
    v1.write(f.b);

    // Whatever the loader prints for this old version is caught and dropped, which keeps the test
    // output short.
    testing::internal::CaptureStderr();
    Loaded l(v1.c_str(), true, false);
    testing::internal::GetCapturedStderr();
    ASSERT_NE(l.gguf, nullptr);
    ggml_tensor * t = ggml_get_tensor(l.data, "t");
    // The writer needs the tensor's bytes, so they are handed over from the tensor context that
    // the load filled.
    gguf_set_tensor_data(l.gguf, "t", t->data, ggml_nbytes(t));

    TempFile out;
    ASSERT_TRUE(gguf_write_to_file(l.gguf, out.c_str(), false));
    const std::vector<uint8_t> bytes = out.read();
    ASSERT_GE(bytes.size(), 8u);
    // Byte 4 is the low byte of the version field, right after the four magic bytes.
    EXPECT_EQ(bytes[4], 3);
    std::vector<Tensor> tensors = { { "t", GGML_TYPE_F32, { 2, 2 }, {} } };
    // 2 x 2 floats of 4 bytes make 16.
    tensors[0].data.assign((const uint8_t *) t->data, (const uint8_t *) t->data + 16);
    // Equality with the oracle covers the widened fields too: each length and count grows from 4
    // to 8 bytes.
    EXPECT_TRUE(bytes == oracle_bytes(json_desc(pairs, tensors, 32)));

    Loaded back(out.c_str(), false, true);
    ASSERT_NE(back.gguf, nullptr);
    EXPECT_EQ(gguf_get_version(back.gguf), 3);
    expect_pairs(back.gguf, pairs);
}

// One case of a write that has to fail. The flags choose the steps taken before it, and message is
// the whole text expected on stderr.
struct WriteRefusal {
    const char * what;
    bool set_data;
    bool change_type;
    bool bad_path;
    const char * message;
};

TEST(GgufWrite, RefusesWhatCannotBeWritten) {
    // With no_alloc on, x has a shape but no memory, which is what the "no data" case needs.
    ggml_init_params params = { 1 << 16, nullptr, true };
    ggml_context * ctx = ggml_init(params);
    // 32 x 2 floats take 256 bytes. As Q8_0 the same shape is two blocks of 34 bytes, 68 in all,
    // so changing the type alone makes size and type disagree.
    ggml_tensor * x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 32, 2);
    ggml_set_name(x, "x");
    std::vector<uint8_t> bytes(256, 1);

    const WriteRefusal cases[] = {
        { "no data", false, false, false, "gguf_write_to_file: tensor 'x' has no data\n" },
        { "type changed alone", true, true, false,
          "gguf_write_to_file: tensor 'x' has 256 bytes, which do not match its type q8_0 and shape\n" },
        { "unwritable path", true, false, true,
          "gguf_write_to_file: failed to open '/nonexistent/dir/out.gguf' for writing\n" },
    };
    for (const WriteRefusal & c : cases) {
        SCOPED_TRACE(c.what);
        gguf_context * g = gguf_init_empty();
        gguf_add_tensor(g, x);
        if (c.set_data) {
            gguf_set_tensor_data(g, "x", bytes.data(), bytes.size());
        }
        if (c.change_type) {
            // Comes after the data was set, so the 256 bytes stay recorded while the type changes.
            gguf_set_tensor_type(g, "x", GGML_TYPE_Q8_0);
        }
        TempFile file;
        // TempFile has created the file; it is removed so that the stat below can tell whether the
        // writer made one.
        unlink(file.c_str());
        const std::string path = c.bad_path ? "/nonexistent/dir/out.gguf" : file.path;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(gguf_write_to_file(g, path.c_str(), false));
        // The comparison is exact, so an extra line on stderr fails the case as well.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
        struct stat st;
        EXPECT_NE(stat(path.c_str(), &st), 0) << "nothing may be written";
        gguf_free(g);
    }

    // once the data and size match the new type the tensor is written
    gguf_context * g = gguf_init_empty();
    gguf_add_tensor(g, x);
    gguf_set_tensor_type(g, "x", GGML_TYPE_Q8_0);
    // Two rows of one 34-byte block each; the remaining bytes of the vector are not used.
    gguf_set_tensor_data(g, "x", bytes.data(), 2 * 34);
    TempFile file;
    EXPECT_TRUE(gguf_write_to_file(g, file.c_str(), false));
    Loaded l(file.c_str(), true, false);
    ASSERT_NE(l.gguf, nullptr);
    EXPECT_EQ(ggml_get_tensor(l.data, "x")->type, GGML_TYPE_Q8_0);
    gguf_free(g);

    // a full disk is reported
    if (FILE * full = fopen("/dev/full", "wb")) {
        fclose(full);
        g = gguf_init_empty();
        testing::internal::CaptureStderr();
        EXPECT_FALSE(gguf_write_to_file(g, "/dev/full", false));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "gguf_write_to_file: failed to write '/dev/full'\n");
        gguf_free(g);
    }
    ggml_free(ctx);
}

// A death test runs its statement in a child process, so g is unchanged from one line to the next
// and is freed normally at the end.
TEST(GgufEditDeathTest, AssertsOnMisuse) {
    gguf_context * g = gguf_init_empty();
    const uint8_t v[2] = { 1, 2 };
    EXPECT_ASSERT_DEATH(gguf_set_tensor_type(g, "absent", GGML_TYPE_F32), "false && \"tensor not found\"");
    // The name is missing here too, yet the message is about the type: the range check comes
    // before the lookup.
    EXPECT_ASSERT_DEATH(gguf_set_tensor_type(g, "absent", GGML_TYPE_COUNT), "0 <= type && type < GGML_TYPE_COUNT");
    EXPECT_ASSERT_DEATH(gguf_set_tensor_data(g, "absent", v, 2), "false && \"tensor not found\"");
    EXPECT_ASSERT_DEATH(gguf_set_arr_data(g, "k", GGUF_TYPE_COUNT, v, 2), "0 <= type && type < GGUF_TYPE_COUNT");
    // String elements have no packed form and go through gguf_set_arr_str instead.
    EXPECT_ASSERT_DEATH(gguf_set_arr_data(g, "k", GGUF_TYPE_STRING, v, 2), "type != GGUF_TYPE_STRING");
    // 48 is a multiple of 16 but no power of two.
    EXPECT_ASSERT_DEATH(gguf_set_val_u32(g, "general.alignment", 48), "gguf_alignment_valid");
    // The value 64 would do; it is the type that is refused, as this key must be a uint32.
    EXPECT_ASSERT_DEATH(gguf_set_val_u64(g, "general.alignment", 64), "GGUF_TYPE_UINT32");
    gguf_free(g);
}

// The third-party parser reads what the library writes: header, every pair
// with its type and value, and every tensor's name, shape and type.
TEST(GgufWrite, ThirdPartyParserAgrees) {
    const std::string js_dir = LANTERN_JS_DIR;
    struct stat st;
    // scripts/install-deps.sh installs both: without them this check would
    // pass without checking anything
    ASSERT_EQ(stat((js_dir + "/node_modules/@huggingface/gguf").c_str(), &st), 0)
        << "the JavaScript oracle is not installed: run scripts/install-deps.sh (npm install in " << js_dir << ")";

    // the parser decodes texts as UTF-8, so this table keeps to valid texts
    std::vector<Pair> pairs;
    for (const Pair & p : all_type_pairs()) {
        // Both hold the bytes 1 to 255 in sequence, which is no valid UTF-8 and would not survive
        // decoding and encoding again.
        if (p.key != "str.bytes" && p.key != "arr.str") {
            pairs.push_back(p);
        }
    }
    // Puts an array of texts back under the same key, now last in the table, with two-byte
    // characters and an empty text.
    pairs.push_back(text_array("arr.str", { "alpha", "", "\xc3\xa9t\xc3\xa9" }));
    std::vector<Tensor> tensors = sample_tensors();
    Built b = build(pairs, tensors);
    TempFile file;
    ASSERT_TRUE(gguf_write_to_file(b.gguf, file.c_str(), false));

    // one line per pair: key, type, element type, then the values (texts
    // in hex, floats as bit patterns); one line per tensor
    const char * script = R"JS(
const { gguf } = require(process.argv[2] + "/node_modules/@huggingface/gguf");
const hex = (s) => Buffer.from(s, "utf8").toString("hex");
const f32 = (v) => { const b = Buffer.alloc(4); b.writeFloatLE(v); return b.readUInt32LE().toString(); };
const f64 = (v) => { const b = Buffer.alloc(8); b.writeDoubleLE(v); return b.readBigUInt64LE().toString(); };
const fmt = (t, v) => t === 8 ? hex(v) : t === 6 ? f32(v) : t === 12 ? f64(v) : t === 7 ? (v ? "1" : "0") : v.toString();
gguf(process.argv[3], { allowLocalFile: true, typedMetadata: true }).then(({ typedMetadata, tensorInfos }) => {
  const lines = [];
  for (const [key, e] of Object.entries(typedMetadata)) {
    if (key === "version" || key === "tensor_count" || key === "kv_count") {
      lines.push(`${key} ${e.value}`);
      continue;
    }
    const values = e.type === 9 ? e.value.map((v) => fmt(e.subType, v)) : [fmt(e.type, e.value)];
    lines.push([hex(key), e.type, e.type === 9 ? e.subType : "-", ...values].join(" "));
  }
  for (const t of tensorInfos) {
    lines.push(["tensor", hex(t.name), t.dtype, ...t.shape.map(String), t.offset].join(" "));
  }
  console.log(lines.join("\n"));
}).catch((e) => { console.error(e); process.exit(1); });
)JS";
    TempFile js("oracle-js");
    FILE * f = fopen(js.c_str(), "w");
    fputs(script, f);
    // The script has to be flushed to disk before node starts.
    fclose(f);
    // The script sees the directory as argv[2] and the file as argv[3].
    const lantern_test::process_result node = lantern_test::run_process({ "node", js.path, js_dir, file.path });
    ASSERT_TRUE(node.ok()) << node;
    const std::string & got = node.out;

    // The parser lists these three header values among the metadata, ahead of the pairs.
    std::string expected = "version 3\ntensor_count " + std::to_string(tensors.size()) + "\nkv_count " +
                           std::to_string(pairs.size()) + "\n";
    for (const Pair & p : pairs) {
        // The pair "u8" of value 254 gives the line "7538 0 - 254".
        std::string line = hex(p.key) + " " + std::to_string(p.type) + " ";
        line += p.type == GGUF_TYPE_ARRAY ? std::to_string(p.etype) : "-";
        const gguf_type et = p.type == GGUF_TYPE_ARRAY ? p.etype : p.type;
        // Scalars and strings have one value; count() may be asked of arrays alone. An empty array
        // adds nothing after its element type, while an empty text still adds its separating
        // space, just as join() does in the script.
        for (uint64_t j = 0; j < (p.type == GGUF_TYPE_ARRAY ? p.count() : 1); ++j) {
            line += " ";
            line += et == GGUF_TYPE_STRING ? hex(p.strs[j]) : json_scalar(et, p.raw.data() + j * elem_size(et));
        }
        expected += line + "\n";
    }
    for (int i = 0; i < (int) tensors.size(); ++i) {
        const Tensor & t = tensors[i];
        size_t n_dims = t.ne.size();
        // The same trimming as in json_desc, because the parser reports the dimensions that are in
        // the file.
        while (n_dims > 1 && t.ne[n_dims - 1] == 1) {
            --n_dims;
        }
        expected += "tensor " + hex(t.name) + " " + std::to_string(t.type);
        for (size_t j = 0; j < n_dims; ++j) {
            expected += " " + std::to_string(t.ne[j]);
        }
        // The offset ends the line. At alignment 32 the tensor "one" gives "tensor 6f6e65 0 1
        // 160".
        expected += " " + std::to_string(gguf_get_tensor_offset(b.gguf, i)) + "\n";
    }
    // Compares the whole output at once, so a missing, extra or reordered line fails too.
    EXPECT_EQ(got, expected);
    gguf_free(b.gguf);
    ggml_free(b.ctx);
}

} // namespace
