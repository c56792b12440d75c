/*
 * Carries a value stated once into a context, into a file image or into a comparison. The bytes or
 * texts held in a Pair serve emit_pair, set_pair and expect_pair alike, which pick their branch by
 * the pair's type and, for arrays, its element type. Bytes appends in call order and checks
 * nothing, so a test has to write header, pairs, tensor infos and padding in file order. TempFile
 * takes such an image to disk and Loaded parses a file through the library. A fatal assertion ends
 * just the helper it stands in, not the calling test.
 */
#pragma once

// Helpers of the GGUF tests: a byte builder that lays out files by hand,
// independently of the library's writer; a description of pairs that can
// be set into a context, checked against one, laid out by the builder or
// handed to the Python oracle; temporary files.

#include "ggml.h"

#include <gtest/gtest.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace gguf_test {

// Strings and arrays have no fixed size and give 0, so a caller must branch on the type before it
// divides by this or steps through an array with it.
inline size_t elem_size(gguf_type t) {
    switch (t) {
        case GGUF_TYPE_UINT8: case GGUF_TYPE_INT8: case GGUF_TYPE_BOOL: return 1;
        case GGUF_TYPE_UINT16: case GGUF_TYPE_INT16: return 2;
        case GGUF_TYPE_UINT32: case GGUF_TYPE_INT32: case GGUF_TYPE_FLOAT32: return 4;
        case GGUF_TYPE_UINT64: case GGUF_TYPE_INT64: case GGUF_TYPE_FLOAT64: return 8;
        default: return 0;
    }
}

// Little-endian file image; version 1 has 32-bit counts and lengths.
struct Bytes {
    std::vector<uint8_t> b;
    // Set this before the first append: count() and str() look at it on each call, and bytes
    // already laid out are not changed.
    uint32_t version = 3;

    Bytes & raw(const void * p, size_t n) {
        const uint8_t * q = (const uint8_t *) p;
        b.insert(b.end(), q, q + n);
        return *this;
    }
    Bytes & u8(uint8_t v) { return raw(&v, 1); }
    // The integers are copied from memory as they stand, so the image is little-endian on a
    // little-endian host.
    Bytes & u32(uint32_t v) { return raw(&v, 4); }
    Bytes & u64(uint64_t v) { return raw(&v, 8); }
    // Version 1 keeps the low 32 bits of v, later versions write all 64.
    Bytes & count(uint64_t v) { return version == 1 ? u32((uint32_t) v) : u64(v); }
    // The length goes first and no terminator follows: "one" takes 8 + 3 = 11 bytes in version 3
    // and 4 + 3 = 7 in version 1.
    Bytes & str(const std::string & s) { count(s.size()); return raw(s.data(), s.size()); }
    // Takes 4 + 4 + 8 + 8 = 24 bytes in version 3 and 16 in version 1. The counts are written as
    // given, so the caller must append just as many pairs and infos, or deliberately not.
    Bytes & header(uint64_t n_tensors, uint64_t n_kv) {
        raw("GGUF", 4);
        u32(version);
        count(n_tensors);
        return count(n_kv);
    }
    // Appends zeros up to the next multiple of the alignment, which must not be 0. A 24-byte
    // header padded to 32 gains 8 bytes; an image already on a boundary gains none.
    Bytes & pad(size_t alignment) {
        while (b.size() % alignment != 0) {
            u8(0);
        }
        return *this;
    }
    // The dimensions shrink to 32 bits in version 1 along with the name's length, but the offset
    // stays 64 bits wide in either version. It counts from the start of the tensor data, not of
    // the file.
    Bytes & info(const std::string & name, std::vector<uint64_t> ne, uint32_t type, uint64_t offset) {
        str(name);
        u32((uint32_t) ne.size());
        for (uint64_t n : ne) {
            count(n);
        }
        u32(type);
        return u64(offset);
    }
    size_t size() const { return b.size(); }
};

// One key-value pair: scalars and packed arrays keep their little-endian
// bytes in `raw`, strings and string arrays their texts in `strs`.
struct Pair {
    std::string key;
    gguf_type type;
    // GGUF_TYPE_COUNT stands here for pairs that are no arrays.
    gguf_type etype; // arrays only
    std::vector<uint8_t> raw;
    std::vector<std::string> strs;

    Pair(std::string key_, gguf_type type_, gguf_type etype_ = GGUF_TYPE_COUNT)
        : key(std::move(key_)), type(type_), etype(etype_) {}

    // Valid for array pairs alone: for others etype has element size 0 and the division has no
    // result. Two uint16 items hold 4 raw bytes, so 4 / 2 = 2.
    uint64_t count() const {
        if (etype == GGUF_TYPE_STRING) {
            return strs.size();
        }
        return raw.size() / elem_size(etype);
    }
};

// T must have the size that elem_size() gives for the type, since nothing checks it here and the
// readers of raw go by the type. Bools are passed as uint8_t.
template <typename T>
Pair scalar(const std::string & key, gguf_type type, T v) {
    Pair p{key, type};
    p.raw.resize(sizeof(T));
    memcpy(p.raw.data(), &v, sizeof(T));
    return p;
}

inline Pair text(const std::string & key, const std::string & s) {
    Pair p{key, GGUF_TYPE_STRING};
    p.strs = {s};
    return p;
}

// As with scalar(), T has to fit the element type. Bool arrays come as uint8_t because
// std::vector<bool> has no data() to copy from.
template <typename T>
Pair array(const std::string & key, gguf_type etype, std::vector<T> items) {
    Pair p{key, GGUF_TYPE_ARRAY, etype};
    p.raw.resize(items.size() * sizeof(T));
    // data() of an empty vector may be null, which memcpy does not accept even for zero bytes.
    if (!items.empty()) {
        memcpy(p.raw.data(), items.data(), p.raw.size());
    }
    return p;
}

inline Pair text_array(const std::string & key, std::vector<std::string> items) {
    Pair p{key, GGUF_TYPE_ARRAY, GGUF_TYPE_STRING};
    p.strs = std::move(items);
    return p;
}

// Every value type, arrays of every element type, strings with a NUL-free
// range of bytes, empty texts and empty arrays.
inline std::vector<Pair> all_type_pairs() {
    // Holds the 255 byte values 1 to 255. Zero is left out because set_pair hands texts over as C
    // strings, which would end there.
    std::string bytes;
    for (int c = 1; c < 256; ++c) {
        bytes.push_back((char) c);
    }
    // The keys are distinct and their order counts: expect_pairs takes the index in this list as
    // the key id. The alignment pair sits among the others, so it is also tested away from the
    // front.
    return {
        scalar<uint8_t>("u8", GGUF_TYPE_UINT8, 0xfe),
        scalar<int8_t>("i8", GGUF_TYPE_INT8, -3),
        scalar<uint16_t>("u16", GGUF_TYPE_UINT16, 0xfedc),
        scalar<int16_t>("i16", GGUF_TYPE_INT16, -30000),
        scalar<uint32_t>("general.alignment", GGUF_TYPE_UINT32, 32),
        scalar<uint32_t>("u32", GGUF_TYPE_UINT32, 0xfedcba98u),
        scalar<int32_t>("i32", GGUF_TYPE_INT32, -2000000000),
        scalar<float>("f32", GGUF_TYPE_FLOAT32, -1.25e-7f),
        scalar<uint8_t>("bool.true", GGUF_TYPE_BOOL, 1),
        scalar<uint8_t>("bool.false", GGUF_TYPE_BOOL, 0),
        text("str", "hello, world"),
        text("str.empty", ""),
        text("str.bytes", bytes),
        text("", "empty key"),
        scalar<uint64_t>("u64", GGUF_TYPE_UINT64, 0xfedcba9876543210ull),
        scalar<int64_t>("i64", GGUF_TYPE_INT64, INT64_MIN + 1),
        scalar<double>("f64", GGUF_TYPE_FLOAT64, 3.141592653589793),
        array<uint8_t>("arr.u8", GGUF_TYPE_UINT8, {0, 1, 255}),
        array<int8_t>("arr.i8", GGUF_TYPE_INT8, {-128, 0, 127}),
        array<uint16_t>("arr.u16", GGUF_TYPE_UINT16, {1, 65535}),
        array<int16_t>("arr.i16", GGUF_TYPE_INT16, {-32768, 32767, 5}),
        array<uint32_t>("arr.u32", GGUF_TYPE_UINT32, {1, 2, 3, 4, 0xffffffffu}),
        array<int32_t>("arr.i32", GGUF_TYPE_INT32, {-1, INT32_MIN, INT32_MAX}),
        array<float>("arr.f32", GGUF_TYPE_FLOAT32, {0.5f, -0.0f, 1e30f}),
        array<uint8_t>("arr.bool", GGUF_TYPE_BOOL, {1, 0, 1, 1}),
        array<uint64_t>("arr.u64", GGUF_TYPE_UINT64, {UINT64_MAX, 0}),
        array<int64_t>("arr.i64", GGUF_TYPE_INT64, {INT64_MIN, INT64_MAX}),
        array<double>("arr.f64", GGUF_TYPE_FLOAT64, {1e-300, -2.5}),
        text_array("arr.str", {"alpha", "", "gamma with spaces", bytes}),
        array<uint8_t>("arr.empty.u8", GGUF_TYPE_UINT8, {}),
        array<double>("arr.empty.f64", GGUF_TYPE_FLOAT64, {}),
        text_array("arr.empty.str", {}),
    };
}

// Writes key, type and value in file order; an array puts its element type and count before the
// elements. In version 3 the pair "k" with one uint8 takes 8 + 1 + 4 + 1 = 14 bytes.
inline void emit_pair(Bytes & out, const Pair & p) {
    out.str(p.key);
    out.u32(p.type);
    if (p.type == GGUF_TYPE_STRING) {
        out.str(p.strs[0]);
    } else if (p.type == GGUF_TYPE_ARRAY) {
        out.u32(p.etype);
        out.count(p.count());
        if (p.etype == GGUF_TYPE_STRING) {
            for (const std::string & s : p.strs) {
                out.str(s);
            }
        } else {
            out.raw(p.raw.data(), p.raw.size());
        }
    } else {
        out.raw(p.raw.data(), p.raw.size());
    }
}

inline void set_pair(gguf_context * ctx, const Pair & p) {
    const char * k = p.key.c_str();
    // May be null for texts and empty arrays, which have no raw bytes; the scalar cases alone
    // dereference it.
    const void * v = p.raw.data();
    switch (p.type) {
        case GGUF_TYPE_UINT8:   gguf_set_val_u8(ctx, k, *(const uint8_t *) v); break;
        case GGUF_TYPE_INT8:    gguf_set_val_i8(ctx, k, *(const int8_t *) v); break;
        case GGUF_TYPE_UINT16:  gguf_set_val_u16(ctx, k, *(const uint16_t *) v); break;
        case GGUF_TYPE_INT16:   gguf_set_val_i16(ctx, k, *(const int16_t *) v); break;
        case GGUF_TYPE_UINT32:  gguf_set_val_u32(ctx, k, *(const uint32_t *) v); break;
        case GGUF_TYPE_INT32:   gguf_set_val_i32(ctx, k, *(const int32_t *) v); break;
        case GGUF_TYPE_FLOAT32: gguf_set_val_f32(ctx, k, *(const float *) v); break;
        case GGUF_TYPE_BOOL:    gguf_set_val_bool(ctx, k, *(const uint8_t *) v != 0); break;
        case GGUF_TYPE_UINT64:  gguf_set_val_u64(ctx, k, *(const uint64_t *) v); break;
        case GGUF_TYPE_INT64:   gguf_set_val_i64(ctx, k, *(const int64_t *) v); break;
        case GGUF_TYPE_FLOAT64: gguf_set_val_f64(ctx, k, *(const double *) v); break;
        case GGUF_TYPE_STRING:  gguf_set_val_str(ctx, k, p.strs[0].c_str()); break;
        case GGUF_TYPE_ARRAY:
            if (p.etype == GGUF_TYPE_STRING) {
                // These pointers borrow from p.strs and are good for the length of the call, since
                // the vector goes away with this block.
                std::vector<const char *> texts;
                for (const std::string & s : p.strs) {
                    texts.push_back(s.c_str());
                }
                gguf_set_arr_str(ctx, k, texts.data(), (int) texts.size());
            } else {
                gguf_set_arr_data(ctx, k, p.etype, p.raw.data(), (int) p.count());
            }
            break;
        // FAIL() returns from set_pair alone, so the caller goes on with the test already marked
        // as failed.
        default: FAIL() << "bad type in test table";
    }
}

// The pair at key_id holds exactly p: key, type, count and every byte.
inline void expect_pair(const gguf_context * ctx, int key_id, const Pair & p) {
    SCOPED_TRACE("key '" + p.key + "'");
    ASSERT_EQ(std::string(gguf_get_key(ctx, key_id)), p.key);
    ASSERT_EQ(gguf_get_kv_type(ctx, key_id), p.type);
    if (p.type == GGUF_TYPE_STRING) {
        EXPECT_EQ(std::string(gguf_get_val_str(ctx, key_id)), p.strs[0]);
    } else if (p.type == GGUF_TYPE_ARRAY) {
        ASSERT_EQ(gguf_get_arr_type(ctx, key_id), p.etype);
        // Checked before the elements are touched, so that neither the loop nor the memcmp runs
        // past the end of a shorter array.
        ASSERT_EQ((uint64_t) gguf_get_arr_n(ctx, key_id), p.count());
        if (p.etype == GGUF_TYPE_STRING) {
            for (size_t j = 0; j < p.strs.size(); ++j) {
                EXPECT_EQ(std::string(gguf_get_arr_str(ctx, key_id, (int) j)), p.strs[j]);
            }
        } else if (!p.raw.empty()) {
            // Comparing bytes instead of values tells -0.0f from 0.0f, which == would take for
            // equal.
            EXPECT_EQ(memcmp(gguf_get_arr_data(ctx, key_id), p.raw.data(), p.raw.size()), 0);
        }
    } else {
        EXPECT_EQ(memcmp(gguf_get_val_data(ctx, key_id), p.raw.data(), p.raw.size()), 0);
    }
}

inline void expect_pairs(const gguf_context * ctx, const std::vector<Pair> & pairs) {
    // Has to hold before the loop, as each index below is used as a key id.
    ASSERT_EQ(gguf_get_n_kv(ctx), (int) pairs.size());
    for (size_t i = 0; i < pairs.size(); ++i) {
        expect_pair(ctx, (int) i, pairs[i]);
    }
}

// A file in the temporary directory, removed with the object.
struct TempFile {
    std::string path;

    explicit TempFile(const char * tag = "gguf") {
        char buf[256];
        snprintf(buf, sizeof(buf), "/tmp/lantern-%s-XXXXXX", tag);
        // mkstemp replaces the XXXXXX in buf and creates the file. The descriptor is closed at
        // once because users open the file again by its path.
        const int fd = mkstemp(buf);
        if (fd >= 0) {
            close(fd);
        }
        path = buf;
    }
    // The result is ignored, so a test may have removed the file already.
    ~TempFile() { unlink(path.c_str()); }

    const char * c_str() const { return path.c_str(); }

    // Replaces the whole content. The method returns void because ASSERT_* needs that.
    void write(const std::vector<uint8_t> & bytes) const {
        FILE * f = fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        if (!bytes.empty()) {
            ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
        }
        fclose(f);
    }

    // A file that can't be opened gives an empty vector, just as an empty file does.
    std::vector<uint8_t> read() const {
        std::vector<uint8_t> bytes;
        FILE * f = fopen(path.c_str(), "rb");
        if (f == NULL) {
            return bytes;
        }
        uint8_t buf[4096];
        size_t n;
        // A short read does not end the loop, a read of nothing does: 5000 bytes arrive as 4096,
        // then 904, then 0.
        while ((n = fread(buf, 1, sizeof(buf), f)) > 0) {
            bytes.insert(bytes.end(), buf, buf + n);
        }
        fclose(f);
        return bytes;
    }
};

// A parsed file with its optional tensor context, released together.
struct Loaded {
    gguf_context * gguf = nullptr;
    ggml_context * data = nullptr;

    Loaded(const char * path, bool want_ctx, bool no_alloc) {
        // The loader gets the address of the member, so the tensor context lands in data; without
        // want_ctx data stays null.
        gguf_init_params params = { no_alloc, want_ctx ? &data : nullptr };
        // A refused file leaves gguf null, which tests assert against before they use it.
        gguf = gguf_init_from_file(path, params);
    }
    ~Loaded() {
        gguf_free(gguf);
        ggml_free(data);
    }
    // A copy would release the same two contexts a second time.
    Loaded(const Loaded &) = delete;
    Loaded & operator=(const Loaded &) = delete;
};

} // namespace gguf_test
