// Control-vector files: direction tensors by layer, the checks of names,
// types and sizes, and the combination of several files.

#include "common.h"

#include "cvec-files.h"
#include "llama-test-util.h"

#include <map>

using namespace LLAMA_NS;
using cvec_test::direction;
using cvec_test::Tensor;

namespace {

// Width of nearly all directions in the table. expected() uses it as a fixed stride and reads E
// values from each tensor, so it only suits files whose directions are E wide, not e32.gguf or
// max-layer.gguf.
const int64_t E = 64;

// One table feeds both the files on disk and expected(), so a test compares against the very
// values that were written. The map key is also the file name. The static is built on the first
// call, whichever caller comes first.
std::map<std::string, std::vector<Tensor>> & file_table() {
    static std::map<std::string, std::vector<Tensor>> files = {
        { "two-layers.gguf", { direction("direction.1", E, 1), direction("direction.3", E, 2) } },
        { "same-shape.gguf", { direction("direction.3", E, 3), direction("direction.1", E, 4) } },
        { "four-layers.gguf", { direction("direction.4", E, 5) } },
        { "e32.gguf", { direction("direction.1", 32, 6), direction("direction.3", 32, 7) } },
        { "with-other.gguf", { direction("direction.1", E, 8), direction("other.5", E, 9) } },
        { "only-other.gguf", { direction("other.1", E, 10) } },
        { "column.gguf", { Tensor{ "direction.1", GGML_TYPE_F32, { E, 1 }, direction("x", E, 11).values } } },
        { "trailing.gguf", { direction("direction.2abc", E, 12) } },
        { "max-layer.gguf", { direction("direction.4096", 4, 13) } },
        { "zero.gguf", { direction("direction.0", E, 14) } },
        { "letters.gguf", { direction("direction.x", E, 15) } },
        { "negative.gguf", { direction("direction.-2", E, 16) } },
        { "beyond-layers.gguf", { direction("direction.4097", E, 17) } },
        { "out-of-range.gguf", { direction("direction.99999999999", E, 18) } },
        { "too-many-values.gguf", { direction("direction.4096", 65537, 19) } },
        { "f16.gguf", { Tensor{ "direction.1", GGML_TYPE_F16, { E }, direction("x", E, 20).values } } },
        { "matrix.gguf", { Tensor{ "direction.1", GGML_TYPE_F32, { 8, 8 }, direction("x", E, 21).values } } },
        { "other-matrix.gguf",
          { direction("direction.1", E, 22), Tensor{ "other.5", GGML_TYPE_F32, { 8, 8 }, direction("x", E, 23).values } } },
        { "mismatch.gguf", { direction("direction.1", E, 24), direction("direction.2", 32, 25) } },
        { "empty.gguf", {} },
    };
    return files;
}

void write_all(const llama_test::TempDir & dir) {
    std::vector<std::pair<std::string, std::vector<Tensor>>> files;
    for (const auto & f : file_table()) {
        files.push_back({ dir / f.first, f.second });
    }
    cvec_test::write_files(dir.path, files);
    // Written apart from the table because it holds no tensors. The temporary stream closes at the
    // end of the statement, so the text is on disk before a test opens it. Nothing here writes
    // missing.gguf, which the tests use as a path that cannot be opened.
    std::ofstream(dir / "not-gguf.bin") << "this is not a model file\n";
}

// Registered while globals are initialised, hence before the tests run. GoogleTest takes ownership
// of the environment, so it is not deleted here.
const auto * const g_env = ::testing::AddGlobalTestEnvironment(
    new llama_test::FixtureFiles([] { return llama_test::json::array(); }, write_all));

std::string path(const std::string & name) {
    return llama_test::FixtureFiles::path(name);
}

// The values of a file's direction tensors as the loader must lay them out.
std::vector<float> expected(const std::string & name, float strength, int n_layers) {
    // Starting from zeros leaves layers without a tensor at zero. n_layers must be at least the
    // highest layer in the file, or the writes below run past the end.
    std::vector<float> out((size_t) (E * n_layers), 0.0f);
    for (const Tensor & t : file_table().at(name)) {
        // rfind with position 0 can only match at the start, which makes this a prefix test.
        if (t.name.rfind("direction.", 0) != 0) {
            continue;
        }
        const int layer = std::atoi(t.name.c_str() + strlen("direction."));
        for (int64_t j = 0; j < E; ++j) {
            // Layers count from 1 and layer 1 sits at offset 0: direction.3 fills values 128 to
            // 191 of the 192 that three layers hold.
            out[(size_t) ((layer - 1) * E + j)] = strength * t.values[(size_t) j];
        }
    }
    return out;
}

struct Loaded {
    control_vector_set set;
    std::string        err;
};

// Each load gets a capture of its own, so err holds the messages of this call alone and tests can
// compare it whole.
Loaded load(const std::vector<llama_control_vector_load_info> & infos) {
    testing::internal::CaptureStderr();
    Loaded r;
    r.set = llama_control_vector_load(infos);
    r.err = testing::internal::GetCapturedStderr();
    return r;
}

TEST(ControlVector, LayersByName) {
    const Loaded r = load({ { 0.5f, path("two-layers.gguf") } });
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.set.n_embd, E);
    // An ASSERT, since the loop below indexes the data and must not run on a shorter vector.
    ASSERT_EQ(r.set.data.size(), (size_t) (3 * E));
    EXPECT_EQ(r.set.data, expected("two-layers.gguf", 0.5f, 3));
    // the layer without a tensor is zero
    for (int64_t j = E; j < 2 * E; ++j) {
        EXPECT_EQ(r.set.data[(size_t) j], 0.0f);
    }
}

TEST(ControlVector, AcceptedShapes) {
    struct Case {
        const char * file;
        size_t       n_values;
    };
    const Case cases[] = {
        { "with-other.gguf", (size_t) E },   // a tensor of another name counts for the size only
        { "only-other.gguf", 0 },            // no direction: the size and no values
        { "column.gguf", (size_t) E },       // [E, 1] has one dimension
        { "trailing.gguf", (size_t) (2 * E) }, // "2abc" reads as layer 2, but no tensor is named direction.2
        { "max-layer.gguf", 4096 * 4 },
    };
    for (const Case & c : cases) {
        const Loaded r = load({ { 1.0f, path(c.file) } });
        EXPECT_EQ(r.err, "") << c.file;
        EXPECT_EQ(r.set.data.size(), c.n_values) << c.file;
        // An n_embd of -1 marks a failed load. This is what tells only-other.gguf, accepted with
        // zero values, from a refused file.
        EXPECT_NE(r.set.n_embd, -1) << c.file;
    }
    const Loaded other = load({ { 2.0f, path("with-other.gguf") } });
    EXPECT_EQ(other.set.data, expected("with-other.gguf", 2.0f, 1));
    const Loaded trailing = load({ { 1.0f, path("trailing.gguf") } });
    // expected() is no help here: its atoi also reads "2abc" as 2 and would copy the tensor's
    // values into layer 2, where the loader leaves zeros.
    EXPECT_EQ(trailing.set.data, std::vector<float>((size_t) (2 * E), 0.0f));
}

TEST(ControlVector, RefusedFiles) {
    struct Case {
        const char * file;
        const char * message; // after "llama_control_vector_load_one: "
    };
    // Some cases sit right beside accepted ones: layer 4097 is one past max-layer.gguf, and
    // other-matrix.gguf differs from with-other.gguf in the shape of a tensor that is no
    // direction. In too-many-values.gguf layer 4096 is fine by itself, but 4096 * 65537 makes
    // 268439552 values.
    const Case cases[] = {
        { "zero.gguf", "direction tensor invalid in" },
        { "letters.gguf", "direction tensor invalid in" },
        { "negative.gguf", "direction tensor invalid in" },
        { "beyond-layers.gguf", "direction tensor invalid in" },
        { "out-of-range.gguf", "direction tensor invalid in" },
        { "f16.gguf", "direction tensor invalid in" },
        { "matrix.gguf", "direction tensor invalid in" },
        { "other-matrix.gguf", "direction tensor invalid in" },
        { "mismatch.gguf", "direction tensor sizes mismatched in" },
        { "empty.gguf", "no direction tensors found in" },
        { "too-many-values.gguf", "direction tensors of" },
        { "not-gguf.bin", "failed to load control vector from" },
        { "missing.gguf", "failed to load control vector from" },
    };
    for (const Case & c : cases) {
        const Loaded r = load({ { 1.0f, path(c.file) } });
        EXPECT_EQ(r.set.n_embd, -1) << c.file;
        EXPECT_TRUE(r.set.data.empty()) << c.file;
        const std::string want = std::string("llama_control_vector_load_one: ") + c.message + " " + path(c.file);
        // Searched for rather than compared whole, so other output on stderr around the message
        // does not fail the test.
        EXPECT_NE(r.err.find(want), std::string::npos) << c.file << "\n" << r.err;
        // a failed first file returns at once
        EXPECT_EQ(r.err.find("no vectors passed"), std::string::npos) << c.file;
    }
}

TEST(ControlVector, Combining) {
    // two files of one shape add up
    Loaded r = load({ { 1.0f, path("two-layers.gguf") }, { 2.0f, path("same-shape.gguf") } });
    EXPECT_EQ(r.err, "");
    // same-shape.gguf stores layer 3 before layer 1, so this also shows that the order of tensors
    // in a file does not matter.
    std::vector<float> sum = expected("two-layers.gguf", 1.0f, 3);
    const std::vector<float> second = expected("same-shape.gguf", 2.0f, 3);
    for (size_t j = 0; j < sum.size(); ++j) {
        sum[j] += second[j];
    }
    EXPECT_EQ(r.set.data, sum);

    r = load({ { 1.0f, path("two-layers.gguf") }, { -1.0f, path("two-layers.gguf") } });
    EXPECT_EQ(r.set.data, std::vector<float>((size_t) (3 * E), 0.0f));

    // a later file of another shape is refused and the earlier set returned
    for (const char * other : { "four-layers.gguf", "e32.gguf", "only-other.gguf" }) {
        // Width and value count must both match the 64 and 192 of the first file: four-layers.gguf
        // has 256 values, e32.gguf has width 32, and only-other.gguf has no values at all.
        r = load({ { 1.0f, path("two-layers.gguf") }, { 1.0f, path(other) } });
        EXPECT_EQ(r.set.n_embd, E) << other;
        EXPECT_EQ(r.set.data, expected("two-layers.gguf", 1.0f, 3)) << other;
        EXPECT_EQ(r.err, "llama_control_vector_load: control vector in " + path(other) +
                             " does not match previous vector dimensions\n");
    }

    // a later file that cannot be read leaves the earlier set
    r = load({ { 1.0f, path("two-layers.gguf") }, { 1.0f, path("missing.gguf") }, { 1.0f, path("same-shape.gguf") } });
    // same-shape.gguf would have matched, yet its values are absent: loading stops at the
    // unreadable file instead of skipping it.
    EXPECT_EQ(r.set.data, expected("two-layers.gguf", 1.0f, 3));

    // a first file that cannot be read gives nothing
    r = load({ { 1.0f, path("missing.gguf") }, { 1.0f, path("two-layers.gguf") } });
    EXPECT_EQ(r.set.n_embd, -1);
    EXPECT_TRUE(r.set.data.empty());

    // An empty list gives the same -1 as a failed first file, but with a message of its own.
    r = load({});
    EXPECT_EQ(r.set.n_embd, -1);
    EXPECT_EQ(r.err, "llama_control_vector_load: no vectors passed\n");
}

} // namespace
