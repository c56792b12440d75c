// The projector quantizer: the output read by the third-party GGUF parser
// (the per-tensor types, the shapes, every key and the file type), encodes
// of the quantized projector within the quantization error of the torch
// rendering of the original, and the refusals that leave no output file.

#include "clip-test-util.h"

#include <cmath>
#include <sys/stat.h>

#ifndef LANTERN_JS_DIR
#error "LANTERN_JS_DIR names the folder of the JavaScript oracles"
#endif

using namespace clip_test;

namespace {

json configs() {
    return json::array({
        { { "name", "q.gguf" }, { "mm_hidden", 64 }, { "encode", true } },
        // rows of 256 for the k-quants
        { { "name", "k.gguf" },
          { "hidden", 256 },
          { "n_ff", 256 },
          { "mm_hidden", 256 },
          { "n_layer", 2 },
          { "pos_type", "f16" },
          { "wtype", "f16" },
          { "encode", true },
          { "seed", 2 } },
        { { "name", "quantized.gguf" }, { "mm_hidden", 64 }, { "retype", { { "v.blk.1.attn_v.weight", "q8_0" } } } },
    });
}

// Registering at static initialisation makes the files before the first test runs, and GoogleTest
// owns and deletes the environment. The tests share the fixtures, so outputs go to a TempDir of
// their own.
const auto * env = ::testing::AddGlobalTestEnvironment(new FixtureFiles(configs));

// A failing stat counts as absent whatever the reason, so a path below a folder that does not
// exist, like no-such-dir/h.gguf, gives false too.
bool exists(const std::string & path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// The call runs inside capture, so what it prints ends up in o for the caller to search, and its
// own result comes back separately. A refusal can then be checked for both the false and the
// message.
bool quantize(const std::string & in, const std::string & out, int type, Output * o) {
    bool ok = false;
    *o = capture([&] { ok = clip_model_quantize(in.c_str(), out.c_str(), type); });
    return ok;
}

// Runs the gguf_tensors.mjs script under node and parses its standard output as JSON. The checks
// are EXPECT because ASSERT needs a void function. If node prints no valid JSON, json::parse
// throws, which fails the test.
json parse(const std::string & path) {
    const std::string js_dir = LANTERN_JS_DIR;
    EXPECT_TRUE(exists(js_dir + "/node_modules/@huggingface/gguf"))
        << "the JavaScript oracle is not installed: run scripts/install-deps.sh";
    const lantern_test::process_result node =
        lantern_test::run_process({ "node", std::string(CLIP_ORACLE_DIR) + "/gguf_tensors.mjs", js_dir, path });
    EXPECT_TRUE(node.ok()) << node;
    return json::parse(node.out);
}

// The error of rows against the reference, relative to its size.
double relative_error(const std::vector<float> & rows, const std::vector<float> & expect) {
    // The sums are kept in double so that adding many small squares loses little. The loop runs
    // over rows, so expect must be at least as long; the caller asserts equal sizes first.
    double num = 0.0, den = 0.0;
    for (size_t i = 0; i < rows.size(); ++i) {
        num += ((double) rows[i] - expect[i]) * ((double) rows[i] - expect[i]);
        den += (double) expect[i] * expect[i];
    }
    // For rows { 1.1, 2 } against { 1, 2 } num is 0.01 and den is 5, which gives sqrt(0.002),
    // about 0.045. The reference must not be all zeros, as den would then be 0.
    return std::sqrt(num / den);
}

} // namespace

// The tolerances are about twice the errors measured on these fixtures: the
// weights' rounding and the activations' own quantization in the products,
// through two blocks and the normalisations.
struct QuantizeCase {
    const char * file;
    // This is the ggml type asked for, and the same number is expected back in general.file_type.
    int          type;
    int          pos_type;   // of v.position_embd.weight
    double       max_error;  // of the encode
};

class ClipQuantize : public ::testing::TestWithParam<QuantizeCase> {};

TEST_P(ClipQuantize, TheParserReadsThePartsTypesAndTheEncodeStaysClose) {
    const QuantizeCase & c = GetParam();
    const std::string in = FixtureFiles::path(c.file);
    const TempDir dir;
    const std::string out = dir / "out.gguf";
    Output o;
    ASSERT_TRUE(quantize(in, out, c.type, &o)) << o.err;
    EXPECT_NE(o.out.find("clip_model_quantize: quantized size = "), std::string::npos);
    EXPECT_NE(o.out.find("v.patch_embd.weight: n_dims = 4 | quantize=0 | size = "), std::string::npos);

    const json orig = parse(in);
    const json got  = parse(out);
    EXPECT_EQ(got["kv"]["general.file_type"], c.type);
    EXPECT_EQ(got["kv"]["general.quantization_version"], 2);
    // The one added pair is general.quantization_version, so an input of 20 pairs must give 21.
    // The loop below then shows that no original pair was dropped or altered.
    EXPECT_EQ(got["kv"]["kv_count"], orig["kv"]["kv_count"].get<int>() + 1);
    for (const auto & [key, value] : orig["kv"].items()) {
        // the pair count grows by the quantization version
        if (key != "general.file_type" && key != "kv_count") {
            EXPECT_EQ(got["kv"][key], value) << key;
        }
    }
    ASSERT_EQ(got["tensors"].size(), orig["tensors"].size());
    // Tensors are compared index by index, so the quantizer has to keep their order as well as
    // their names and shapes.
    for (size_t i = 0; i < orig["tensors"].size(); ++i) {
        const json & a = orig["tensors"][i];
        const json & b = got["tensors"][i];
        const std::string name = a[0];
        EXPECT_EQ(b[0], a[0]);
        EXPECT_EQ(b[2], a[2]) << name;
        // Only two-dimensional tensors whose name ends in "weight" count as matrices. The
        // four-dimensional v.patch_embd.weight therefore keeps its type. The length test comes
        // first because the subtraction would wrap for a shorter name.
        const bool matrix = name.size() > 6 && name.substr(name.size() - 6) == "weight" && a[2].size() == 2;
        int expect = a[1];
        // The position embedding is tested before the matrix rule because its name ends in
        // "weight" too. In the k-quant cases it is expected as q8_0 while the other matrices take
        // the k-quant.
        if (name == "v.position_embd.weight") {
            expect = c.pos_type;
        } else if (matrix) {
            expect = c.type;
        }
        EXPECT_EQ(b[1], expect) << name;
    }

    context_ptr ctx(load_quiet(out));
    ASSERT_NE(ctx, nullptr);
    clip_image_f32 img;
    img.nx = img.ny = clip_image_size(ctx.get());
    img.pixels = read_f32(in + ".input.f32");
    // The expected rows belong to the unquantized input file, so the error measured covers
    // everything quantization changed.
    const std::vector<float> expect_rows = read_f32(in + ".expect.f32");
    std::vector<float> rows(clip_embd_nbytes(ctx.get()) / sizeof(float));
    ASSERT_EQ(rows.size(), expect_rows.size());
    ASSERT_TRUE(clip_image_encode(ctx.get(), 2, &img, rows.data()));
    const double err = relative_error(rows, expect_rows);
    EXPECT_LT(err, c.max_error);
    printf("relative error of the encode: %.4f\n", err);
    // the quantization changed something
    EXPECT_GT(err, 1e-5);
}

INSTANTIATE_TEST_SUITE_P(Types, ClipQuantize,
                         ::testing::Values(QuantizeCase{ "q.gguf", GGML_TYPE_Q8_0, GGML_TYPE_Q8_0, 0.03 },
                                           QuantizeCase{ "q.gguf", GGML_TYPE_Q4_0, GGML_TYPE_Q4_0, 0.25 },
                                           QuantizeCase{ "q.gguf", GGML_TYPE_Q5_1, GGML_TYPE_Q5_1, 0.12 },
                                           QuantizeCase{ "k.gguf", GGML_TYPE_Q4_K, GGML_TYPE_Q8_0, 0.18 },
                                           QuantizeCase{ "k.gguf", GGML_TYPE_Q6_K, GGML_TYPE_Q8_0, 0.06 }),
                         [](const testing::TestParamInfo<QuantizeCase> & info) {
                             // The first letter of the file picks the prefix: q.gguf with q8_0 is
                             // named small_q8_0, and k.gguf with q4_K is named wide_q4_K.
                             // GoogleTest needs these names to be unique within the suite.
                             return std::string(info.param.file[0] == 'q' ? "small_" : "wide_") +
                                    ggml_type_name((ggml_type) info.param.type);
                         });

TEST(ClipQuantizeRefusals, NothingIsWrittenForWhatCannotBeQuantized) {
    const TempDir dir;
    const struct {
        const char * file;
        std::string  out;
        int          type;
        const char * message;
    } cases[] = {
        { "q.gguf", dir / "a.gguf", 999, "clip_model_quantize: type 999 is not a type the quantizer produces\n" },
        { "q.gguf", dir / "b.gguf", -1, "clip_model_quantize: type -1 is not a type the quantizer produces\n" },
        // needs importance weights
        { "q.gguf", dir / "c.gguf", GGML_TYPE_IQ2_XXS, "type 16 is not a type the quantizer produces" },
        { "q.gguf", dir / "d.gguf", GGML_TYPE_Q8_1, "type 9 is not a type the quantizer produces" },
        { "q.gguf", dir / "e.gguf", GGML_TYPE_Q4_K,
          "clip_model_quantize: tensor v.blk.0.attn_q.weight has rows of 32 values, no multiple of the 256 of type "
          "q4_K\n" },
        { "quantized.gguf", dir / "f.gguf", GGML_TYPE_Q8_0, "Please use an input file in f32 or f16\n" },
        { "missing.gguf", dir / "g.gguf", GGML_TYPE_Q8_0, "failed to load CLIP model from" },
        { "q.gguf", dir / "no-such-dir/h.gguf", GGML_TYPE_Q8_0, "clip_model_quantize: failed to write " },
    };
    for (const auto & c : cases) {
        Output o;
        EXPECT_FALSE(quantize(FixtureFiles::path(c.file), c.out, c.type, &o)) << c.message;
        // Both streams are joined before the search, so a case does not depend on which of them
        // carries its message.
        EXPECT_NE((o.out + o.err).find(c.message), std::string::npos) << c.message << "\n" << o.out << o.err;
        // Each case has its own output name, so a file found here can only come from this case.
        EXPECT_FALSE(exists(c.out)) << c.out;
    }
}
