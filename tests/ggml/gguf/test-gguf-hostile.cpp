// Hostile GGUF files: each mutation of a valid file, every truncation and a
// deterministic spray of random byte changes must be refused cleanly (or, if
// accepted, describe only data inside the file). Build with
// -DLANTERN_SANITIZE=address,undefined to check that nothing is read out of
// bounds or leaked on the way.

#include "test-gguf-util.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <stdint.h>
#include <string.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

using namespace gguf_test;

namespace {

// One refusal case. A test gives `build` a fresh `Bytes`, writes the result to a file and expects
// standard error to equal `message` exactly, so every line the reader prints belongs in it,
// trailing newline included.
struct Hostile {
    const char * name;
    std::function<void(Bytes &)> build;
    // A std::string and not a char pointer because one expected text holds a zero byte in its
    // middle; that case passes the length explicitly, as a plain conversion from the array would
    // stop at the zero.
    std::string message; // the whole standard error
};

// Used where a sum or product must leave 64 bits. An offset of ALL_ONES - 7 plus a 32-byte tensor
// wraps to 24, which looks as if it lay inside a 32-byte data section; the bounds check has to
// withstand that.
const uint64_t ALL_ONES = UINT64_MAX;

// A header with one pair and one F32 tensor of 8 elements, then its data.
void with_one_tensor(Bytes & f, const Pair & p, std::vector<uint64_t> ne, uint32_t type, uint64_t offset) {
    // The first argument counts tensors, the second pairs. Whatever `ne`, `type` and `offset`
    // claim, the data written below is always 8 x 4 = 32 bytes, which is why the out-of-range
    // messages speak of a data section of 32 bytes.
    f.header(1, 1);
    emit_pair(f, p);
    f.info("t", ne, type, offset);
    f.pad(32);
    for (int i = 0; i < 8; ++i) {
        f.u32(i);
    }
    f.pad(32);
}

// the fourth character printed is the zero that was never read
const char k_short_magic[] = "gguf_init_from_file: invalid magic characters 'GGU\0'\n";

// The intact pair for cases whose damage lies elsewhere, so that a refusal cannot come from the
// pair itself.
const Pair k_plain = scalar<uint32_t>("k", GGUF_TYPE_UINT32, 7);

// Built on the first call and shared afterwards. The builders run only when a test calls them, and
// each starts from an empty `Bytes`. The cases go roughly in the order of the file: header, pairs,
// tensor infos, data section, then the alignment key. A new case should break one thing only, or
// an earlier check may answer with a different message.
const std::vector<Hostile> & hostile_cases() {
    static const std::vector<Hostile> cases = {
        { "wrong magic", [](Bytes & f) { f.raw("GGUX", 4).u32(3).u64(0).u64(0); },
          "gguf_init_from_file: invalid magic characters 'GGUX'\n" },
        { "three bytes", [](Bytes & f) { f.raw("GGU", 3); },
          std::string(k_short_magic, sizeof(k_short_magic) - 1) },
        { "no counts", [](Bytes & f) { f.raw("GGUF", 4).u32(3); },
          "gguf_init_from_file: failed to read header\n" },
        { "half a count", [](Bytes & f) { f.raw("GGUF", 4).u32(3).u64(0).u32(0); },
          "gguf_init_from_file: failed to read header\n" },
        { "n_kv beyond the file", [](Bytes & f) { f.header(0, 2); emit_pair(f, k_plain); },
          "gguf_init_from_file: failed to read header\n" },
        { "n_kv huge", [](Bytes & f) { f.header(0, UINT64_C(1) << 62); },
          "gguf_init_from_file: failed to read header\n" },
        { "n_tensors huge", [](Bytes & f) { f.header(ALL_ONES, 0); },
          "gguf_init_from_file: failed to read header\n" },
        { "n_tensors beyond the file", [](Bytes & f) { f.header(3, 0); f.info("t", { 1 }, GGML_TYPE_F32, 0); },
          "gguf_init_from_file: failed to read header\n" },
        { "key length all ones", [](Bytes & f) { f.header(0, 1).u64(ALL_ONES).u32(GGUF_TYPE_UINT8).u8(0); },
          "gguf_init_from_file: invalid string length (18446744073709551615)\n" },
        { "key longer than the file", [](Bytes & f) { f.header(0, 1).u64(1000).raw("abcdefghijklmnop", 16); },
          "gguf_init_from_file: invalid string length (1000)\n" },
        { "version 1 text longer than the file",
          [](Bytes & f) {
              // The version has to be set before `header` writes it. In version 1 a text length
              // takes 32 bits, so the largest claim is 4294967295, and the reader's deprecation
              // notice comes before the error in the expected output.
              f.version = 1;
              f.header(0, 1).str("key").u32(GGUF_TYPE_STRING).u32(0xffffffffu).raw("abcd", 4);
          },
          "gguf_init_from_file: GGUFv1 is deprecated. please update if possible.\n"
          "gguf_init_from_file: invalid string length (4294967295)\n" },
        { "value type 13", [](Bytes & f) { f.header(0, 1).str("k").u32(GGUF_TYPE_COUNT).u64(0); },
          "gguf_init_from_file: failed to read key-value pairs\n" },
        { "value type huge", [](Bytes & f) { f.header(0, 1).str("k").u32(0x80000000u).u64(0); },
          "gguf_init_from_file: failed to read key-value pairs\n" },
        { "array of arrays",
          [](Bytes & f) { f.header(0, 1).str("k").u32(GGUF_TYPE_ARRAY).u32(GGUF_TYPE_ARRAY).u64(0).u64(0); },
          "gguf_init_from_file: failed to read key-value pairs\n" },
        { "array of type 13",
          [](Bytes & f) { f.header(0, 1).str("k").u32(GGUF_TYPE_ARRAY).u32(GGUF_TYPE_COUNT).u64(0).u64(0); },
          "gguf_init_from_file: failed to read key-value pairs\n" },
        { "array count huge",
          [](Bytes & f) { f.header(0, 1).str("k").u32(GGUF_TYPE_ARRAY).u32(GGUF_TYPE_UINT32).u64(UINT64_C(1) << 62); },
          "gguf_init_from_file: array size is too large (4611686018427387904)\n" },
        { "array count overflowing the element size",
          [](Bytes & f) { f.header(0, 1).str("k").u32(GGUF_TYPE_ARRAY).u32(GGUF_TYPE_FLOAT64).u64(ALL_ONES / 4); },
          "gguf_init_from_file: array size is too large (4611686018427387903)\n" },
        { "array one element beyond the file",
          [](Bytes & f) { f.header(0, 1).str("k").u32(GGUF_TYPE_ARRAY).u32(GGUF_TYPE_UINT16).u64(3).u32(0).u8(0); },
          "gguf_init_from_file: array size is too large (3)\n" },
        { "string array count huge",
          [](Bytes & f) { f.header(0, 1).str("k").u32(GGUF_TYPE_ARRAY).u32(GGUF_TYPE_STRING).u64(ALL_ONES); },
          "gguf_init_from_file: array size is too large (18446744073709551615)\n" },
        { "string array element too long",
          [](Bytes & f) {
              // The first element, "ok", is whole; the second claims 99 bytes with only 8 left.
              // The count of 2 is plausible, so the refusal has to come in the middle of the
              // array, after one string has already been read.
              f.header(0, 1).str("k").u32(GGUF_TYPE_ARRAY).u32(GGUF_TYPE_STRING).u64(2).str("ok").u64(99).u64(0);
          },
          "gguf_init_from_file: invalid string length (99)\n" },
        { "n_dims 5", [](Bytes & f) { with_one_tensor(f, k_plain, { 1, 1, 1, 1, 1 }, GGML_TYPE_F32, 0); },
          "gguf_init_from_file: failed to read tensor info\n" },
        { "n_dims huge",
          [](Bytes & f) { f.header(1, 0).str("t").u32(0xffffffffu).u64(1).u32(0).u64(0); f.pad(64); },
          "gguf_init_from_file: failed to read tensor info\n" },
        { "type 30", [](Bytes & f) { with_one_tensor(f, k_plain, { 8 }, GGML_TYPE_COUNT, 0); },
          "gguf_init_from_file: failed to read tensor info\n" },
        { "type huge", [](Bytes & f) { with_one_tensor(f, k_plain, { 8 }, 0xfffffff0u, 0); },
          "gguf_init_from_file: failed to read tensor info\n" },
        { "zero dimension", [](Bytes & f) { with_one_tensor(f, k_plain, { 8, 0 }, GGML_TYPE_F32, 0); },
          "gguf_init_from_file: failed to read tensor info\n" },
        { "element count of 2^64",
          [](Bytes & f) { with_one_tensor(f, k_plain, { UINT64_C(1) << 32, UINT64_C(1) << 32 }, GGML_TYPE_F32, 0); },
          "gguf_init_from_file: failed to read tensor info\n" },
        { "element count of 2^63",
          [](Bytes & f) {
              // Three dimensions of 2^21 multiply to 2^63, one more than a signed 64-bit count can
              // hold, though each is harmless alone. With one-byte elements it is the element
              // count that fails and not a multiplication by the element size.
              with_one_tensor(f, k_plain, { UINT64_C(1) << 21, UINT64_C(1) << 21, UINT64_C(1) << 21 }, GGML_TYPE_I8, 0);
          },
          "gguf_init_from_file: failed to read tensor info\n" },
        { "retired type 4", [](Bytes & f) { with_one_tensor(f, k_plain, { 8 }, 4, 0); },
          "gguf_init_from_file: tensor 't' of type 4 (DEPRECATED) number of elements (8) is not a multiple of block "
          "size (0)\n" },
        { "partial block", [](Bytes & f) { with_one_tensor(f, k_plain, { 33, 1 }, GGML_TYPE_Q4_0, 0); },
          "gguf_init_from_file: tensor 't' of type 2 (q4_0) number of elements (33) is not a multiple of block "
          "size (32)\n" },
        { "rows of half blocks", [](Bytes & f) { with_one_tensor(f, k_plain, { 16, 2 }, GGML_TYPE_Q4_0, 0); },
          "gguf_init_from_file: tensor 't' of type 2 (q4_0) row length (16) is not a multiple of block size (32)\n" },
        { "byte size overflows",
          [](Bytes & f) { with_one_tensor(f, k_plain, { UINT64_C(1) << 31, UINT64_C(1) << 31 }, GGML_TYPE_F64, 0); },
          "gguf_init_from_file: tensor 't' of type 28 (f64) with 4611686018427387904 elements is too large\n" },
        { "data section size overflows",
          [](Bytes & f) {
              // Each tensor has 2^61 elements of 4 bytes, that is 2^63 bytes, which still fits an
              // unsigned 64-bit size. Only the sum of the two reaches 2^64 and would wrap to 0, so
              // the per-tensor check passes and the running total must catch it.
              f.header(2, 0);
              f.info("a", { UINT64_C(1) << 30, UINT64_C(1) << 31 }, GGML_TYPE_F32, 0);
              f.info("b", { UINT64_C(1) << 30, UINT64_C(1) << 31 }, GGML_TYPE_F32, 0);
              f.pad(32);
          },
          "gguf_init_from_file: the size of the data section overflows\n" },
        { "offset beyond the data section", [](Bytes & f) { with_one_tensor(f, k_plain, { 8 }, GGML_TYPE_F32, 32); },
          "gguf_init_from_file: tensor 't' (offset 32, 32 bytes) lies outside the data section (32 bytes)\n" },
        { "offset wrapping around",
          [](Bytes & f) { with_one_tensor(f, k_plain, { 8 }, GGML_TYPE_F32, ALL_ONES - 7); },
          "gguf_init_from_file: tensor 't' (offset 18446744073709551608, 32 bytes) lies outside the data section (32 "
          "bytes)\n" },
        { "offset off the alignment",
          [](Bytes & f) {
              // a Q8_0 tensor whose data would start 2 bytes into the section
              f.header(1, 0);
              f.info("q", { 32 }, GGML_TYPE_Q8_0, 2);
              f.pad(32);
              // 64 bytes of data follow, more than the 2 + 34 that the tensor would reach, so the
              // alignment is the only thing wrong.
              for (int i = 0; i < 16; ++i) {
                  f.u32(i);
              }
          },
          "gguf_init_from_file: tensor 'q' (offset 2) is not aligned to the alignment of the file (32)\n" },
        { "offset off a larger alignment",
          [](Bytes & f) {
              f.header(2, 1);
              // Offset 32 would be fine under the default alignment of 32; this pair makes it
              // wrong. The padding below uses 64 too, so that the data starts where a reader
              // honouring the key looks for it.
              emit_pair(f, scalar<uint32_t>("general.alignment", GGUF_TYPE_UINT32, 64));
              f.info("a", { 8 }, GGML_TYPE_F32, 0);
              f.info("b", { 8 }, GGML_TYPE_F32, 32);
              f.pad(64);
              // 128 bytes, enough for both tensors wherever `b` is placed, so the file cannot be
              // refused for being short.
              for (int i = 0; i < 32; ++i) {
                  f.u32(i);
              }
          },
          "gguf_init_from_file: tensor 'b' (offset 32) is not aligned to the alignment of the file (64)\n" },
        { "data beyond the end of the file",
          [](Bytes & f) {
              f.header(2, 0);
              f.info("a", { 8 }, GGML_TYPE_F32, 0);
              f.info("b", { 8 }, GGML_TYPE_F32, 32);
              f.pad(32);
              // 48 bytes: all 32 of `a` but only 16 of the 32 of `b`. The infos agree with each
              // other, so only a comparison with the real file size finds the gap. There is no
              // closing pad here, because padding 48 to 64 would bring `b` back inside the file.
              for (int i = 0; i < 12; ++i) {
                  f.u32(i);
              }
          },
          "gguf_init_from_file: tensor 'b' (offset 32, 32 bytes) lies beyond the end of the file\n" },
        { "alignment of type u64",
          [](Bytes & f) {
              // The value 32 is a valid alignment; only its type is wrong. Reading it as a u32
              // without looking at the type would let the file through.
              with_one_tensor(f, scalar<uint64_t>("general.alignment", GGUF_TYPE_UINT64, 32), { 8 }, GGML_TYPE_F32, 0);
          },
          "gguf_init_from_file: key 'general.alignment' has type u64, expected u32\n" },
        { "alignment of type str",
          [](Bytes & f) { with_one_tensor(f, text("general.alignment", "32"), { 8 }, GGML_TYPE_F32, 0); },
          "gguf_init_from_file: key 'general.alignment' has type str, expected u32\n" },
        { "alignment 0",
          [](Bytes & f) {
              // Zero needs a test of its own: the usual n & (n - 1) == 0 check for a power of two
              // accepts it.
              with_one_tensor(f, scalar<uint32_t>("general.alignment", GGUF_TYPE_UINT32, 0), { 8 }, GGML_TYPE_F32, 0);
          },
          "gguf_init_from_file: alignment 0 is not a power of two\n" },
        { "alignment 48",
          [](Bytes & f) {
              // 48 is a multiple of 16 but has two bits set: 48 & 47 is 32, not 0.
              with_one_tensor(f, scalar<uint32_t>("general.alignment", GGUF_TYPE_UINT32, 48), { 8 }, GGML_TYPE_F32, 0);
          },
          "gguf_init_from_file: alignment 48 is not a power of two\n" },
    };
    return cases;
}

// Refused alike with and without a tensor context, with and without data.
TEST(GgufHostile, EveryMutationIsRefused) {
    for (const Hostile & c : hostile_cases()) {
        SCOPED_TRACE(c.name);
        Bytes f;
        c.build(f);
        TempFile file;
        file.write(f.b);
        // Mode 0 asks for no tensor context, mode 1 for a context with the data loaded, mode 2 for
        // a context without data. The other loops over `mode` in this suite use the same
        // numbering.
        for (int mode = 0; mode < 3; ++mode) {
            // Started anew for each load and collected right after it, so the text compared
            // belongs to this mode alone. Only one capture of a stream can be active at a time in
            // googletest.
            testing::internal::CaptureStderr();
            Loaded l(file.c_str(), mode > 0, mode == 2);
            const std::string err = testing::internal::GetCapturedStderr();
            EXPECT_EQ(l.gguf, nullptr) << "mode " << mode;
            EXPECT_EQ(l.data, nullptr) << "mode " << mode;
            EXPECT_EQ(err, c.message) << "mode " << mode;
        }
    }
}

// Tensors of the lattice i-quants are refused by name; their neighbours in
// the type table, iq4_nl and iq4_xs, load.
TEST(GgufHostile, LatticeIQuantTensorsAreRefused) {
    const ggml_type lattice[] = { GGML_TYPE_IQ2_XXS, GGML_TYPE_IQ2_XS, GGML_TYPE_IQ2_S, GGML_TYPE_IQ3_XXS,
                                  GGML_TYPE_IQ3_S,   GGML_TYPE_IQ1_S,  GGML_TYPE_IQ1_M };
    for (ggml_type type : lattice) {
        SCOPED_TRACE(ggml_type_name(type));
        Bytes f;
        f.header(2, 0);
        // 256 floats take 1024 bytes, so `q` at offset 1024 follows directly and is aligned to 32.
        // With the sizes and offsets consistent, the type of `q` is what remains to be refused.
        f.info("w", { 256 }, GGML_TYPE_F32, 0);
        f.info("q", { 256, 2 }, type, 1024);
        f.pad(32);
        for (size_t i = 0; i < 1024 + 2 * ggml_row_size(type, 256); ++i) {
            f.u8(0);
        }
        TempFile file;
        file.write(f.b);
        for (int mode = 0; mode < 3; ++mode) {
            testing::internal::CaptureStderr();
            Loaded l(file.c_str(), mode > 0, mode == 2);
            EXPECT_EQ(l.gguf, nullptr);
            EXPECT_EQ(testing::internal::GetCapturedStderr(),
                      std::string("gguf_init_from_file: tensor 'q' has type ") + ggml_type_name(type) +
                          ", whose lattice tables are not in this build\n");
        }
    }
    for (ggml_type type : { GGML_TYPE_IQ4_NL, GGML_TYPE_IQ4_XS }) {
        Bytes f;
        f.header(1, 0);
        f.info("q", { 256, 2 }, type, 0);
        f.pad(32);
        // Each byte holds the low 8 bits of its own position, so the check of byte 5 at the end
        // shows that the tensor's pointer leads to the start of its data and not to some other
        // place in the file.
        for (size_t i = 0; i < 2 * ggml_row_size(type, 256); ++i) {
            f.u8((uint8_t) i);
        }
        // Needed because this file is loaded with its data: the truncation test below shows that
        // such a load fails when the padding after the last tensor is missing.
        f.pad(32);
        TempFile file;
        file.write(f.b);
        Loaded l(file.c_str(), true, false);
        // Fatal, unlike the checks of refused files, since the getters below need a context.
        ASSERT_NE(l.gguf, nullptr) << ggml_type_name(type);
        EXPECT_EQ(gguf_get_tensor_type(l.gguf, 0), type);
        const ggml_tensor * t = ggml_get_tensor(l.data, "q");
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(ggml_nbytes(t), 2 * ggml_row_size(type, 256));
        EXPECT_EQ(((const uint8_t *) t->data)[5], 5);
    }
}

// The seed corpus of the fuzz target names its files by what they are: the
// refused ones start with "bad-" or "cut-", the crashers with "crash-".
TEST(GgufHostile, CorpusFilesAreJudgedByTheirNames) {
    const std::string dir = GGUF_CORPUS_DIR;
    DIR * d = opendir(dir.c_str());
    ASSERT_NE(d, nullptr) << dir;
    int n_good = 0, n_bad = 0;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    while (struct dirent * e = readdir(d)) {
        const std::string name = e->d_name;
        // Skips the entries "." and ".." along with hidden files.
        if (name[0] == '.') {
            continue;
        }
        // Searching backwards from position 0 can only match at the very start, so this is a
        // prefix test: "bad-x" counts, "not-bad-x" does not.
        const bool bad = name.rfind("bad-", 0) == 0 || name.rfind("cut-", 0) == 0;
        const bool crash = name.rfind("crash-", 0) == 0;
        // Files named "crash-" are neither loaded nor counted, and no verdict is expected of them
        // here. Every other file must get the same verdict in all three modes.
        for (int mode = 0; mode < 3 && !crash; ++mode) {
            Loaded l((dir + "/" + name).c_str(), mode > 0, mode == 2);
            EXPECT_EQ(l.gguf == nullptr, bad) << name << " mode " << mode;
        }
        n_good += !bad && !crash;
        n_bad += bad;
    }
    closedir(d);
    testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    // Floors that keep the test from passing on an empty or wrong directory, where the loop would
    // check nothing: at least 11 good and 6 bad files must have been seen.
    EXPECT_GT(n_good, 10);
    EXPECT_GT(n_bad, 5);
}

// On Linux a directory can be opened for reading and fails only at the first read, so the expected
// message is about the kind of file and not about a header that could not be read.
TEST(GgufHostile, DirectoryIsRefused) {
    testing::internal::CaptureStderr();
    Loaded l("/tmp", true, false);
    EXPECT_EQ(l.gguf, nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "gguf_init_from_file: '/tmp' is not a regular file\n");
}

// A file with every kind of field, in both layouts.
Bytes rich_file(uint32_t version, size_t * data_end) {
    const std::vector<Pair> pairs = all_type_pairs();
    Bytes f;
    // Must come before `header` and the pairs, whose layout depends on it.
    f.version = version;
    f.header(3, pairs.size());
    for (const Pair & p : pairs) {
        emit_pair(f, p);
    }
    // The offsets follow from the sizes: `a` has 16 half floats, 32 bytes; `b` is one Q8_0 block
    // of 34 bytes, rounded up to 64; so `c` starts at 96 and its 12 bytes end at 108. The loop
    // below writes exactly those 32 + 64 + 12 bytes, and a change to a tensor here has to be
    // carried over to it and to the random-change test, which subtracts the same sum.
    f.info("a", { 8, 2 }, GGML_TYPE_F16, 0);
    f.info("b", { 32 }, GGML_TYPE_Q8_0, 32);
    f.info("c", { 3 }, GGML_TYPE_F32, 96);
    f.pad(32);
    for (int i = 0; i < 32 + 64 + 12; ++i) {
        f.u8((uint8_t) i);
    }
    *data_end = f.size();
    // Adds 20 bytes, from 108 to 128. `data_end` was taken before this, so callers can tell the
    // last tensor byte from mere padding.
    f.pad(32);
    return f;
}

TEST(GgufHostile, EveryTruncationIsRefused) {
    for (uint32_t version : { 3u, 1u }) {
        SCOPED_TRACE("version " + std::to_string(version));
        size_t data_end;
        const Bytes full = rich_file(version, &data_end);
        TempFile file;
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        // Every proper prefix, starting with the empty file. The full length is left out and
        // loaded separately at the end.
        for (size_t len = 0; len < full.size(); ++len) {
            file.write(std::vector<uint8_t>(full.b.begin(), full.b.begin() + len));
            Loaded none(file.c_str(), false, true);
            Loaded meta(file.c_str(), true, true);
            Loaded data(file.c_str(), true, false);
            // only the padding after the last tensor may be missing, and only
            // when no data is loaded
            const bool complete = len >= data_end;
            // One byte short of `data_end`, tensor `c` is incomplete and all three loads fail. For
            // the 20 lengths from `data_end` up to one less than the full size, the two loads
            // without data succeed while the third still fails.
            EXPECT_EQ(none.gguf != nullptr, complete) << "length " << len;
            EXPECT_EQ(meta.gguf != nullptr, complete) << "length " << len;
            EXPECT_EQ(data.gguf, nullptr) << "length " << len;
        }
        testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
        // The counterpart of the loop: the whole file does load with its data, so the refusals
        // above come from the missing bytes and not from something else in the file.
        file.write(full.b);
        Loaded data(file.c_str(), true, false);
        EXPECT_NE(data.gguf, nullptr);
    }
}

// Whatever a damaged file makes the reader accept, its tensors lie inside the
// file and every getter answers.
void check_accepted(const Loaded & l, size_t file_size) {
    // The caller must have checked that `l.gguf` is not null. The results of the strlen calls
    // below are dropped; their use is to walk each text to its terminator, so that a sanitizer
    // build reports one that runs past its memory.
    const gguf_context * c = l.gguf;
    for (int i = 0; i < gguf_get_n_kv(c); ++i) {
        (void) strlen(gguf_get_key(c, i));
        const gguf_type t = gguf_get_kv_type(c, i);
        if (t == GGUF_TYPE_STRING) {
            (void) strlen(gguf_get_val_str(c, i));
        } else if (t == GGUF_TYPE_ARRAY && gguf_get_arr_type(c, i) == GGUF_TYPE_STRING) {
            for (int j = 0; j < gguf_get_arr_n(c, i); ++j) {
                (void) strlen(gguf_get_arr_str(c, i, j));
            }
        } else if (t == GGUF_TYPE_ARRAY) {
            const size_t n = (size_t) gguf_get_arr_n(c, i) * elem_size(gguf_get_arr_type(c, i));
            const uint8_t * p = (const uint8_t *) gguf_get_arr_data(c, i);
            // Volatile so that the compiler has to keep the reads; the sum itself means nothing
            // and may wrap.
            volatile uint8_t sum = 0;
            for (size_t j = 0; j < n; ++j) {
                sum += p[j];
            }
        }
    }
    int i = 0;
    // Without a tensor context there is nothing to walk, so in mode 0 only the pairs are checked.
    for (ggml_tensor * t = l.data ? ggml_get_first_tensor(l.data) : nullptr; t; t = ggml_get_next_tensor(l.data, t)) {
        // The counter moves only when data was loaded. In that case the context's first tensor
        // spans the whole section and has no entry to look up; without data the first tensor is an
        // ordinary one and must be checked too.
        if (gguf_get_data(c) != nullptr && i++ == 0) {
            continue; // the data section itself
        }
        const int id = gguf_find_tensor(c, t->name);
        if (id < 0) {
            continue; // a name cut to the tensor record's length
        }
        // Start of the data section, plus the tensor's offset within it, plus its size: the
        // tensor's end as a position in the file. For `c` in the undamaged file that is exactly
        // `data_end`.
        EXPECT_LE(gguf_get_data_offset(c) + gguf_get_tensor_offset(c, id) + ggml_nbytes(t), file_size);
    }
}

TEST(GgufHostile, RandomByteChangesNeverBreakTheReader) {
    // A fixed seed, and plain remainders instead of the library's distributions, whose results
    // differ between implementations, so a failing iteration can be reproduced.
    std::mt19937 rng(20240521);
    for (uint32_t version : { 3u, 1u }) {
        size_t data_end;
        const Bytes full = rich_file(version, &data_end);
        // the changes land in the metadata, where every field is parsed
        size_t meta_end = data_end - (32 + 64 + 12);
        TempFile file;
        int accepted = 0;
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        for (int iter = 0; iter < 1000; ++iter) {
            std::vector<uint8_t> b = full.b;
            // One to four changes. They may hit the same byte or leave it as it was, so now and
            // then a file stays intact.
            const int n_changes = 1 + (int) (rng() % 4);
            for (int k = 0; k < n_changes; ++k) {
                const size_t pos = rng() % meta_end;
                // A random byte, a single flipped bit, or an extreme: 0xff tends to make lengths
                // and counts huge, 0x00 clears part of them.
                switch (rng() % 3) {
                    case 0: b[pos] = (uint8_t) rng(); break;
                    case 1: b[pos] ^= (uint8_t) (1u << (rng() % 8)); break;
                    default: b[pos] = (rng() & 1) ? 0xff : 0x00; break;
                }
            }
            // About one file in eight is also cut, to anything from empty to one byte short of
            // full.
            if (rng() % 8 == 0) {
                b.resize(rng() % b.size());
            }
            file.write(b);
            for (int mode = 0; mode < 3; ++mode) {
                Loaded l(file.c_str(), mode > 0, mode == 2);
                if (l.gguf != nullptr) {
                    accepted++;
                    // The size after any cut, not that of the full file, since the tensors have to
                    // fit what was really written.
                    check_accepted(l, b.size());
                }
            }
        }
        testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
        // Counts loads, not files, and starts from zero for each version. Were every file refused,
        // `check_accepted` would never run and the test would prove little about accepted files.
        EXPECT_GT(accepted, 0) << "the changes should sometimes leave a readable file";
    }
}

} // namespace
