// The model loaders of both legacy LLaMA generations over files the Python
// writer makes: part files joined by columns and by rows equal the numpy
// concatenation of their shards, mapped and read loads give the same bytes,
// mapping turns itself off where it cannot serve, and every damaged model
// (hyperparameters, shards, extents, names, shapes, completeness) is
// refused with its message before any tensor is made.

#include "legacy-llama-test-util.h"
#include "llama-v2-model-loader.h"
#include "llama-v3-model-loader.h"
#include "llama-v3.h"

#include <cstring>
#include <functional>
#include <stdexcept>

using namespace legacy_llama;
using namespace legacy_llama_test;

namespace {

// Passed to each fixture_dir call here, so that the paths and the failure text in SetUp speak of
// the same set of fixtures.
const char * k_maker = "make_loader_fixtures.py";

std::string path_of(const std::string & name) { return fixture_dir(k_maker) + "/" + name; }

// A file that cannot be opened yields an empty vector without an error. The size comparison before
// each memcmp turns that into a test failure.
std::vector<uint8_t> read_bytes(const std::string & path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Takes the place of the third generation's log output during a test, so that expected refusals do
// not clutter the run.
void quiet_log(llama_v3_log_level, const char *, void *) {}

// One line of split.expect with the file it names already read in: the joined tensor as numpy
// wrote it.
struct expected_tensor {
    std::string           name;
    std::vector<uint32_t> ne;
    std::vector<uint8_t>  bytes;
};

std::vector<expected_tensor> split_expectations() {
    std::vector<expected_tensor> out;
    std::ifstream f(path_of("split.expect"));
    std::string name, file;
    uint32_t ne0, ne1;
    // Each line holds a name, two extents and a file name, and reading stops at the first line
    // that does not fit. A missing split.expect therefore gives an empty list, which the caller's
    // check for four entries catches.
    while (f >> name >> ne0 >> ne1 >> file) {
        std::vector<uint32_t> ne = { ne0 };
        // The norm is a vector, yet its line still carries a second extent. That number is read to
        // keep the fields in step and then dropped, because get_tensor refuses { 8, 1 } for a
        // tensor stored as { 8 }.
        if (name != "norm.weight") {
            ne.push_back(ne1);
        }
        out.push_back({ name, ne, read_bytes(path_of(file)) });
    }
    return out;
}

// A context that frees itself, for each generation.
struct v2_ctx {
    ggml_v2_context * ctx;
    // A null buffer makes ggml allocate the memory itself, and ggml_v2_free releases it. The
    // struct owns that context, so keep it as one local and do not copy it.
    v2_ctx(size_t size, bool no_alloc) : ctx(ggml_v2_init({ size, nullptr, no_alloc })) {}
    ~v2_ctx() { ggml_v2_free(ctx); }
};
struct v3_ctx {
    ggml_v3_context * ctx;
    v3_ctx(size_t size, bool no_alloc) : ctx(ggml_v3_init({ size, nullptr, no_alloc })) {}
    ~v3_ctx() { ggml_v3_free(ctx); }
};

// The error text of a second-generation call: its own checks are texts,
// the file layer's runtime errors.
std::string v2_error(const std::function<void()> & f) {
    try {
        f();
    } catch (const std::string & text) {
        // The prefix records which kind of exception arrived, so an expected string pins the type
        // as well as the words. An exception of another type passes through and fails the test.
        return "text: " + text;
    } catch (const std::runtime_error & e) {
        return std::string("runtime_error: ") + e.what();
    }
    // Empty means that the call threw nothing, which is how the tests state that a load must
    // succeed.
    return "";
}

// Third-generation checks all arrive as std::runtime_error, so the text needs no prefix to tell
// kinds apart. As in v2_error, an empty result means success.
std::string v3_error(const std::function<void()> & f) {
    try {
        f();
    } catch (const std::runtime_error & e) {
        return e.what();
    }
    return "";
}

class LegacyLoaders : public ::testing::Test {
  protected:
    void SetUp() override {
        // A fatal failure here skips the rest of SetUp and the test body, but googletest still
        // runs TearDown. That is why the flag below is set after the capture has begun.
        ASSERT_FALSE(fixture_dir(k_maker).empty()) << legacy_llama_test::fixture_failure(k_maker);
        llama_v3_log_set(quiet_log, nullptr);
        testing::internal::CaptureStderr();
        capturing = true;
    }
    void TearDown() override {
        // a SetUp that failed started no capture
        if (capturing) {
            stderr_text = testing::internal::GetCapturedStderr();
        }
        llama_v3_log_set(nullptr, nullptr);
    }
    // what the test printed on standard error so far (restarts capturing)
    std::string take_stderr() {
        // Fetching the text ends the capture, so a new one must start at once: TearDown fetches
        // again and needs a running capture to end.
        std::string s = testing::internal::GetCapturedStderr();
        testing::internal::CaptureStderr();
        return s;
    }
    std::string stderr_text;
    bool        capturing = false;
};

// Searched for in full, with its line break, in what the second-generation loader prints when it
// gives up a requested mapping.
const char * k_mmap_note = "llama: can't use mmap because tensors are not aligned; convert to new format to avoid this\n";

TEST_F(LegacyLoaders, PartFilesJoinByColumnsAndRowsLikeNumpy) {
    const auto expect = split_expectations();
    // Fatal on purpose, since the four-element kinds array below is indexed by position in this
    // list.
    ASSERT_EQ(expect.size(), 4u);
    for (bool mmap : { true, false }) {
        SCOPED_TRACE(mmap ? "mapping requested" : "reading");
        // Throws away whatever was printed before, so that err holds just what this constructor
        // wrote.
        take_stderr();
        llama_v2_model_loader ml(path_of("split.bin"), mmap, false);
        const std::string err = take_stderr();
        EXPECT_EQ(ml.file_loaders.size(), 2u);
        // Holds in both passes: a tensor spread over two files has no contiguous bytes to point
        // at, so the constructor drops the request. The next check wants the note exactly when
        // mapping was asked for, and silence when it was not.
        EXPECT_FALSE(ml.use_mmap);
        EXPECT_EQ(err.find(k_mmap_note) != std::string::npos, mmap) << err;
        size_t ctx_size, mapped_size;
        // The sizes must be known before the context is made. With mapping off, ctx_size covers
        // the tensor data too, which is why the context may allocate.
        ml.calc_sizes(&ctx_size, &mapped_size);
        v2_ctx ctx(ctx_size, false);
        ml.ggml_ctx = ctx.ctx;
        for (const auto & e : expect) {
            ml.get_tensor(e.name, e.ne);
        }
        ml.done_getting_tensors();
        ml.load_all_data(nullptr, nullptr, nullptr);
        // Listed in the order of the lines in split.expect, so the two must be changed together.
        const llama_v2_split_type kinds[] = { LLAMA_V2_SPLIT_BY_COLUMNS, LLAMA_V2_SPLIT_NONE, LLAMA_V2_SPLIT_BY_ROWS,
                                              LLAMA_V2_SPLIT_BY_COLUMNS };
        for (size_t i = 0; i < expect.size(); i++) {
            // Found by name, because the loader's own order of tensors need not be that of the
            // expectation file.
            const auto & lt = ml.tensors_map.tensors.at(ml.tensors_map.name_to_idx.at(expect[i].name));
            SCOPED_TRACE(lt.name);
            EXPECT_EQ(lt.split_type, kinds[i]);
            // Must stop the test on a mismatch: memcmp below reads lt.size bytes from the expected
            // vector and would run past its end.
            ASSERT_EQ(lt.size, expect[i].bytes.size());
            EXPECT_EQ(memcmp(lt.ggml_v2_tensor->data, expect[i].bytes.data(), lt.size), 0);
        }
    }
}

// The bytes of every tensor after a full load; checks that a mapped load
// points into the mapping at the record's offset.
std::vector<std::vector<uint8_t>> load_v2(const std::string & path, bool mmap, bool * mapped) {
    llama_v2_model_loader ml(path, mmap, false);
    *mapped = ml.use_mmap;
    size_t ctx_size, mapped_size;
    ml.calc_sizes(&ctx_size, &mapped_size);
    // When mapped, the context allocates no data: calc_sizes left the data out of ctx_size, and
    // the tensors get pointers into the mapping instead.
    v2_ctx ctx(ctx_size, ml.use_mmap);
    ml.ggml_ctx = ctx.ctx;
    // Asks for each tensor with the shape the file itself gives, so done_getting_tensors finds
    // none left over.
    for (auto & lt : ml.tensors_map.tensors) {
        ml.get_tensor(lt.name, lt.ne);
    }
    ml.done_getting_tensors();
    ml.load_all_data(nullptr, nullptr, nullptr);
    std::vector<std::vector<uint8_t>> out;
    for (auto & lt : ml.tensors_map.tensors) {
        if (ml.use_mmap) {
            // A mapped model is a single file, so the first shard is the whole tensor and its file
            // offset is also its offset in the mapping.
            EXPECT_EQ(lt.ggml_v2_tensor->data, (uint8_t *) ml.mapping->addr + lt.shards.at(0).file_off);
        }
        const uint8_t * d = (const uint8_t *) lt.ggml_v2_tensor->data;
        // Copied out, because the context that owns the data in a read load is freed on return.
        out.emplace_back(d, d + lt.size);
    }
    return out;
}

// Follows the same order of calls as load_v2. The differences are that the constructor takes no
// vocabulary flag, get_tensor wants a backend, and the file offset sits on the tensor itself, as
// this generation's tensors have no list of shards here.
std::vector<std::vector<uint8_t>> load_v3(const std::string & path, bool mmap, bool * mapped) {
    llama_v3_model_loader ml(path, mmap);
    *mapped = ml.use_mmap;
    size_t ctx_size, mapped_size;
    ml.calc_sizes(&ctx_size, &mapped_size);
    v3_ctx ctx(ctx_size, ml.use_mmap);
    ml.ggml_ctx = ctx.ctx;
    for (auto & lt : ml.tensors_map.tensors) {
        // a GPU placement declines to the CPU here
        ggml_v3_tensor * t = ml.get_tensor(lt.name, lt.ne, GGML_V3_BACKEND_GPU);
        EXPECT_EQ(t->backend, GGML_V3_BACKEND_CPU);
    }
    ml.done_getting_tensors();
    ml.load_all_data(nullptr, nullptr, nullptr);
    std::vector<std::vector<uint8_t>> out;
    for (auto & lt : ml.tensors_map.tensors) {
        if (ml.use_mmap) {
            EXPECT_EQ(lt.ggml_v3_tensor->data, (uint8_t *) ml.mapping->addr + lt.file_off);
        }
        const uint8_t * d = (const uint8_t *) lt.ggml_v3_tensor->data;
        out.emplace_back(d, d + lt.size);
    }
    return out;
}

TEST_F(LegacyLoaders, MappedAndReadLoadsGiveTheSameBytes) {
    bool mapped = false;
    const auto v2_read = load_v2(path_of("whole-ggjt1.bin"), false, &mapped);
    EXPECT_FALSE(mapped);
    EXPECT_EQ(load_v2(path_of("whole-ggjt1.bin"), true, &mapped), v2_read);
    EXPECT_TRUE(mapped);
    // Keeps the comparison above from passing on two empty lists.
    ASSERT_EQ(v2_read.size(), 2u);

    const auto v3_read = load_v3(path_of("whole-ggjt3.bin"), false, &mapped);
    EXPECT_FALSE(mapped);
    EXPECT_EQ(load_v3(path_of("whole-ggjt3.bin"), true, &mapped), v3_read);
    EXPECT_TRUE(mapped);
    ASSERT_EQ(v3_read.size(), 5u);
    // the F32 embedding is the file's bytes right before the norm record
    EXPECT_EQ(v3_read[0].size(), 4u * 8 * 6);
}

TEST_F(LegacyLoaders, UnalignedRecordsAreReadNotMapped) {
    take_stderr();
    // Starts as true so that the check below proves the loader reported false, and not that the
    // variable was left alone.
    bool mapped = true;
    const auto bytes = load_v2(path_of("whole-ggml.bin"), true, &mapped);
    EXPECT_FALSE(mapped);
    EXPECT_NE(take_stderr().find(k_mmap_note), std::string::npos);
    // Both tensors still arrive: declining to map falls back to reading and is no error.
    EXPECT_EQ(bytes.size(), 2u);
}

TEST_F(LegacyLoaders, DamagedModelsAreRefusedWithTheirMessage) {
    const std::string dir = fixture_dir(k_maker);
    struct row {
        const char * file;
        const char * v2; // second generation (vocab_only off)
        const char * v3; // third generation, or null when it has no such check
    } rows[] = {
        { "parts-hparams.bin", "text: llama: hparams inconsistent between files", nullptr },
        { "parts-type.bin", "text: inconsistent tensor shard type in 'tok_embeddings.weight'", nullptr },
        { "parts-shape.bin",
          "text: inconsistent tensor shard shape in 'tok_embeddings.weight': first was     4 x     6, other was     4 x     7",
          nullptr },
        { "zero-extent.bin", "text: tok_embeddings.weight has a zero extent", nullptr },
        { "no-embeddings.bin", "text: missing tok_embeddings.weight", nullptr },
        // a name repeated inside one file is no shard of a split model
        { "dup-name.bin", "text: llama: tensor 'norm.weight' appears twice in one file", nullptr },
        { "zero-n_vocab.bin", "text: llama: invalid model: n_vocab is 0", "llama: invalid model: n_vocab is 0" },
        { "zero-n_embd.bin", "text: llama: invalid model: n_embd is 0", "llama: invalid model: n_embd is 0" },
        { "zero-n_mult.bin", "text: llama: invalid model: n_mult is 0", "llama: invalid model: n_mult is 0" },
        { "zero-n_head.bin", "text: llama: invalid model: n_head is 0", "llama: invalid model: n_head is 0" },
        { "zero-n_layer.bin", "text: llama: invalid model: n_layer is 0", "llama: invalid model: n_layer is 0" },
        { "head-not-divisor.bin", "text: llama: invalid model: n_embd = 8 is not a multiple of n_head = 3",
          "llama: invalid model: n_embd = 8 is not a multiple of n_head = 3" },
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(r.file);
        const std::string path = dir + "/" + r.file;
        // Building the loader is the whole test. No context exists and no tensor is asked for, so
        // the refusal has to come from the constructor. Texts are compared in full, including the
        // padding of extents to five places, as in "    4 x     6".
        EXPECT_EQ(v2_error([&] { llama_v2_model_loader ml(path, true, false); }), r.v2);
        if (r.v3 != nullptr) {
            EXPECT_EQ(v3_error([&] { llama_v3_model_loader ml(path, true); }), r.v3);
        }
    }
    const std::string missing = dir + "/parts-missing.bin";
    // The second part's name is the first one's plus ".1". The first part opens, so the error
    // names the file that is absent, and it comes from the file layer as a runtime error, not as a
    // text.
    EXPECT_EQ(v2_error([&] { llama_v2_model_loader ml(missing, false, false); }),
              "runtime_error: failed to open " + missing + ".1: No such file or directory");
    // a vocabulary-only load opens no part file and needs no embedding
    EXPECT_EQ(v2_error([&] { llama_v2_model_loader ml(missing, false, true); }), "");
    EXPECT_EQ(v2_error([&] { llama_v2_model_loader ml(dir + "/no-embeddings.bin", false, true); }), "");
}

TEST_F(LegacyLoaders, TensorsAreAskedForByNameAndShapeAndAllOfThem) {
    const std::string path = path_of("whole-ggjt3.bin");
    llama_v2_model_loader m2(path_of("whole-ggjt1.bin"), false, false);
    // A fixed mebibyte stands in for calc_sizes here, ample for the few hundred bytes of tensors
    // in these files.
    v2_ctx c2(1 << 20, false);
    m2.ggml_ctx = c2.ctx;
    EXPECT_EQ(v2_error([&] { m2.get_tensor("output.weight", { 8, 6 }); }),
              "text: llama: tensor 'output.weight' is missing from model");
    EXPECT_EQ(v2_error([&] { m2.get_tensor("tok_embeddings.weight", { 6, 8 }); }),
              "text: llama: tensor 'tok_embeddings.weight' has wrong shape; expected     6 x     8, got     8 x     6");
    // The number of dimensions counts too: { 8, 1 } has as many values as { 8 } and is still
    // refused.
    EXPECT_EQ(v2_error([&] { m2.get_tensor("norm.weight", { 8, 1 }); }),
              "text: llama: tensor 'norm.weight' has wrong shape; expected     8 x     1, got     8");
    m2.get_tensor("tok_embeddings.weight", { 8, 6 });
    // One of two tensors has been handed out. The refused requests above did not count, so
    // norm.weight is still outstanding.
    EXPECT_EQ(v2_error([&] { m2.done_getting_tensors(); }), "text: llama: file contained more tensors than expected");

    llama_v3_model_loader m3(path, false);
    v3_ctx c3(1 << 20, false);
    m3.ggml_ctx = c3.ctx;
    EXPECT_EQ(v3_error([&] { m3.get_tensor("output.weight", { 8, 6 }, GGML_V3_BACKEND_CPU); }),
              "llama: tensor 'output.weight' is missing from model");
    // The row length is right and the row count alone is wrong, so both extents must be compared.
    EXPECT_EQ(v3_error([&] { m3.get_tensor("q4", { 32, 2 }, GGML_V3_BACKEND_CPU); }),
              "llama: tensor 'q4' has wrong shape; expected    32 x     2, got    32 x     3");
    ggml_v3_tensor * t = m3.get_tensor("q4", { 32, 3 }, GGML_V3_BACKEND_CPU);
    EXPECT_EQ(t->type, GGML_V3_TYPE_Q4_0);
    EXPECT_STREQ(t->name, "q4");
    // One of the five records was asked for, so the other four make the count wrong.
    EXPECT_EQ(v3_error([&] { m3.done_getting_tensors(); }), "llama: file contained more tensors than expected");

    // the third generation finds the later of two records of one name, so
    // the earlier can never be asked for
    llama_v3_model_loader dup(path_of("dup-name.bin"), false);
    v3_ctx c4(1 << 20, false);
    dup.ggml_ctx = c4.ctx;
    dup.get_tensor("tok_embeddings.weight", { 8, 6 }, GGML_V3_BACKEND_CPU);
    dup.get_tensor("norm.weight", { 8 }, GGML_V3_BACKEND_CPU);
    // Index 2 is the later of the two norm records. Were the name to resolve to the earlier one,
    // the new tensor would hang there and the two pointers would differ.
    EXPECT_EQ(dup.tensors_map.tensors[2].ggml_v3_tensor, dup.tensors_map.tensors[dup.tensors_map.name_to_idx.at("norm.weight")].ggml_v3_tensor);
    EXPECT_EQ(v3_error([&] { dup.done_getting_tensors(); }), "llama: file contained more tensors than expected");
}

TEST_F(LegacyLoaders, SizeEstimates) {
    const std::string path = path_of("whole-ggjt3.bin");
    // In file order 192 + 32 + 48 + 54 + 68 = 394 bytes. The fourth term is q4: three rows of 32
    // values, each one Q4_0 block of 18 bytes.
    const size_t data = 4 * 8 * 6 + 4 * 8 + 2 * 8 * 3 + 18 * 3 + 34 * 2;
    size_t ctx_size, mapped_size;
    for (bool mmap : { true, false }) {
        llama_v2_model_loader m2(path_of("whole-ggjt1.bin"), mmap, false);
        m2.calc_sizes(&ctx_size, &mapped_size);
        const size_t d2 = 4 * 8 * 6 + 4 * 8;
        // Each tensor counts 256 bytes of overhead. Mapped, that gives 512 for the context and 224
        // mapped; read, the data moves into the context, 512 + 224 = 736, and nothing is mapped.
        EXPECT_EQ(ctx_size, 2 * 256 + (mmap ? 0 : d2));
        EXPECT_EQ(mapped_size, mmap ? d2 : 0);

        llama_v3_model_loader m3(path, mmap);
        m3.calc_sizes(&ctx_size, &mapped_size);
        // This generation counts 400 bytes of overhead per tensor and adds 16 to the size of each
        // one's data. Mapped, that is 2000 for the context and 394 + 80 = 474 mapped; read, it is
        // 2474 and 0.
        EXPECT_EQ(ctx_size, 5 * 400 + (mmap ? 0 : data + 5 * 16));
        EXPECT_EQ(mapped_size, mmap ? data + 5 * 16 : 0);
    }
}

TEST_F(LegacyLoaders, ProgressReports) {
    std::vector<float> seen;
    // Captures nothing, so it converts to the plain function pointer the loaders take; the vector
    // travels through the user pointer.
    auto record = [](float p, void * user) { ((std::vector<float> *) user)->push_back(p); };
    // Progress is bytes done over bytes in total, told before each tensor: 0 of 224, then 192 of
    // 224 once the embedding is in, about 0.857. The vectors are compared exactly, so the division
    // has to be done in float.
    const float b0 = 0.0f, b1 = 192.0f / 224.0f;
    struct row {
        bool               v3, mmap, lock;
        std::vector<float> expect;
    } rows[] = {
        { false, true, false, {} }, // populated while mapped: nothing to report
        { false, true, true, { b0, b1, 1.0f } },
        { false, false, false, { b0, b1, 1.0f } },
        { true, true, false, { b0, b1 } }, // the caller reports 1.0
        { true, false, true, { b0, b1 } },
    };
    for (const auto & r : rows) {
        SCOPED_TRACE(testing::Message() << "v3 " << r.v3 << " mmap " << r.mmap << " lock " << r.lock);
        seen.clear();
        // Made for every row, but handed to the loader just when the row asks for locking.
        legacy_mlock lock(r.v3 ? generation::v3 : generation::v2);
        if (r.v3) {
            // the first two records, the two tensors of whole-ggjt1.bin
            llama_v3_model_loader ml(path_of("whole-ggjt3.bin"), r.mmap);
            // Must come before calc_sizes, so that the sizes cover two tensors. It also brings the
            // total down to 224 bytes, which lets both generations share b1. done_getting_tensors
            // is left out of this test.
            ml.tensors_map.tensors.resize(2);
            size_t ctx_size, mapped_size;
            ml.calc_sizes(&ctx_size, &mapped_size);
            v3_ctx ctx(ctx_size, r.mmap);
            ml.ggml_ctx = ctx.ctx;
            for (auto & lt : ml.tensors_map.tensors) {
                ml.get_tensor(lt.name, lt.ne, GGML_V3_BACKEND_CPU);
            }
            ml.load_all_data(record, &seen, r.lock ? &lock : nullptr);
        } else {
            llama_v2_model_loader ml(path_of("whole-ggjt1.bin"), r.mmap, false);
            size_t ctx_size, mapped_size;
            ml.calc_sizes(&ctx_size, &mapped_size);
            v2_ctx ctx(ctx_size, r.mmap);
            ml.ggml_ctx = ctx.ctx;
            for (auto & lt : ml.tensors_map.tensors) {
                ml.get_tensor(lt.name, lt.ne);
            }
            ml.load_all_data(record, &seen, r.lock ? &lock : nullptr);
            if (r.mmap && r.lock) {
                // Locking starts at the base of the mapping, not at the first tensor, so the
                // locked length has to reach at least the 224 bytes of data.
                EXPECT_EQ(lock.addr, ml.mapping->addr);
                EXPECT_GE(lock.size, 224u);
            }
        }
        EXPECT_EQ(seen, r.expect);
    }
}

} // namespace
