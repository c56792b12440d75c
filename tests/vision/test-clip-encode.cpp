// Encoding: the rows of tiny projectors (MLP, MLP-normed, LDP and LDPv2, F32 and F16
// weights, GELU and quick GELU, many blocks) against the torch rendering of
// the graph in clip_reference.py; the unused last block; repeated encodes;
// the contract assertions and a context without vision encoder.

#include "clip-test-util.h"
#include "test-util.h"

#include <cmath>

using namespace clip_test;

namespace {

// `name` is the file the tests look up through FixtureFiles::path and, cut at its first dot, the
// suffix of the test's name. Each row repeats it inside `config`, the JSON handed to the fixture
// environment.
struct EncodeCase {
    const char * name;
    json         config;
};

// A function-local static is built on the first call, so the table is ready whichever static
// initializer asks first: the parameterized suite reads it as well as the fixture list.
const std::vector<EncodeCase> & cases() {
    static const std::vector<EncodeCase> c = {
        { "mlp.gguf", { { "name", "mlp.gguf" }, { "encode", true } } },
        { "mlp-f16.gguf",
          { { "name", "mlp-f16.gguf" }, { "wtype", "f16" }, { "pos_type", "f16" },
            { "projector_type", "mlp" }, { "encode", true }, { "seed", 2 } } },
        { "normed.gguf",
          { { "name", "normed.gguf" }, { "kind", "mlp_normed" }, { "use_gelu", false }, { "encode", true },
            { "seed", 3 } } },
        { "normed-f16.gguf",
          { { "name", "normed-f16.gguf" }, { "kind", "mlp_normed" }, { "wtype", "f16" }, { "encode", true },
            { "image_size", 30 }, { "patch_size", 7 }, { "n_head", 2 }, { "seed", 4 } } },
        // more blocks than the default graph holds
        { "deep.gguf",
          { { "name", "deep.gguf" }, { "hidden", 8 }, { "n_head", 2 }, { "n_ff", 16 }, { "mm_hidden", 8 },
            { "n_embd_out", 8 }, { "n_layer", 60 }, { "encode", true }, { "seed", 5 } } },
        // the LDP kinds need a 24 x 24 patch grid: one-pixel patches keep it
        // cheap
        { "ldp.gguf",
          { { "name", "ldp.gguf" }, { "kind", "ldp" }, { "projector_type", "ldp" }, { "image_size", 24 },
            { "patch_size", 1 }, { "n_layer", 2 }, { "n_embd_out", 16 }, { "encode", true }, { "seed", 6 } } },
        { "ldp-f16.gguf",
          { { "name", "ldp-f16.gguf" }, { "kind", "ldp" }, { "projector_type", "ldp" }, { "image_size", 48 },
            { "patch_size", 2 }, { "n_layer", 2 }, { "n_embd_out", 32 }, { "wtype", "f16" }, { "use_gelu", false },
            { "encode", true }, { "seed", 7 } } },
        { "ldpv2.gguf",
          { { "name", "ldpv2.gguf" }, { "kind", "ldpv2" }, { "projector_type", "ldpv2" }, { "image_size", 24 },
            { "patch_size", 1 }, { "n_layer", 2 }, { "n_embd_out", 24 }, { "encode", true }, { "seed", 8 } } },
    };
    return c;
}

FixtureFiles * fixtures = nullptr;

// Adds one file that is not an encode case. It has no "encode" entry, so the test that loads it
// takes its input image from mlp.gguf.
json all_configs() {
    json c = json::array();
    for (const EncodeCase & e : cases()) {
        c.push_back(e.config);
    }
    // the same file with other weights in its last block only
    c.push_back({ { "name", "mlp-last.gguf" }, { "last_block_seed", 77 } });
    return c;
}

// The variable exists for its initializer: the environment has to be registered before the tests
// run, and googletest then owns and deletes the object.
const auto * env = ::testing::AddGlobalTestEnvironment(fixtures = new FixtureFiles(all_configs));

// A square image takes three floats per pixel, so a size of 28 needs 28 * 28 * 3 = 2352 values in
// the file. A wrong count is reported, but the image is still returned.
clip_image_f32 input_image(const std::string & path, int image_size) {
    clip_image_f32 img;
    img.nx     = image_size;
    img.ny     = image_size;
    img.pixels = read_f32(path);
    EXPECT_EQ(img.pixels.size(), (size_t) 3 * image_size * image_size);
    return img;
}

// The NAN fill exposes any value the encoder leaves unwritten: NaN is unequal even to itself, so
// an exact comparison of two results fails, and the tolerance check below counts it as infinite.
std::vector<float> encode(clip_context * ctx, clip_image_f32 & img, int n_threads) {
    std::vector<float> rows(clip_embd_nbytes(ctx) / sizeof(float), NAN);
    EXPECT_TRUE(clip_image_encode(ctx, n_threads, &img, rows.data()));
    return rows;
}

} // namespace

class ClipEncode : public ::testing::TestWithParam<EncodeCase> {};

// The tolerance covers the half-precision patches and the GELU and
// exponential tables, where a value near a half-precision rounding boundary
// may take the neighbouring entry in the library or in the reference.
TEST_P(ClipEncode, RowsMatchTheTorchRendering) {
    const std::string path = FixtureFiles::path(GetParam().name);
    context_ptr ctx(load_quiet(path));
    ASSERT_NE(ctx, nullptr);
    // The size comes from the loaded model because the cases differ in it, for example 30 for
    // normed-f16.gguf and 48 for ldp-f16.gguf.
    clip_image_f32 img = input_image(path + ".input.f32", clip_image_size(ctx.get()));
    const std::vector<float> expect = read_f32(path + ".expect.f32");
    // This has to stop the test, since the loop below indexes `expect` by the length of the
    // encoded rows.
    ASSERT_EQ(expect.size(), clip_embd_nbytes(ctx.get()) / sizeof(float));

    for (int n_threads : { 1, 3 }) {
        const std::vector<float> rows = encode(ctx.get(), img, n_threads);
        double max_err = 0.0;
        for (size_t i = 0; i < rows.size(); ++i) {
            // The 1 in the divisor makes the error absolute near zero and relative for large
            // values: 0.001 against an expected 0 gives 0.001, and 99.1 against 99 also gives
            // about 0.001.
            const double err = std::fabs((double) rows[i] - expect[i]) / (1.0 + std::fabs(expect[i]));
            // std::max would keep the old maximum when compared with NaN, so a NaN row would pass
            // unnoticed; it is turned into infinity first.
            max_err = std::max(max_err, std::isnan(err) ? INFINITY : err);
        }
        EXPECT_LT(max_err, 2e-3) << GetParam().name << " with " << n_threads << " threads";
    }
}

INSTANTIATE_TEST_SUITE_P(Projectors, ClipEncode, ::testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<EncodeCase> & info) {
                             std::string n = info.param.name;
                             // Test names may hold only letters, digits and underscores, so
                             // "ldp-f16.gguf" becomes "ldp_f16". Names that differ only after the
                             // first dot would collide.
                             n = n.substr(0, n.find('.'));
                             for (char & c : n) {
                                 c = c == '-' ? '_' : c;
                             }
                             return n;
                         });

TEST(ClipEncodeRuns, LdpKindsGiveAQuarterOfThePatchesAtTheirChannelWidth) {
    const struct {
        const char * name;
        int          width;
    } t[] = { { "ldp.gguf", 16 }, { "ldp-f16.gguf", 32 }, { "ldpv2.gguf", 24 } };
    for (const auto & c : t) {
        context_ptr ctx(load_quiet(FixtureFiles::path(c.name)));
        ASSERT_NE(ctx, nullptr) << c.name;
        // All three files have a 24 x 24 grid (24 / 1 or 48 / 2), which is 576 patches, and a
        // quarter of that is 144. At width 16 the output takes 144 * 16 * 4 = 9216 bytes.
        EXPECT_EQ(clip_n_patches(ctx.get()), 144) << c.name;
        EXPECT_EQ(clip_n_mmproj_embd(ctx.get()), c.width) << c.name;
        EXPECT_EQ(clip_embd_nbytes(ctx.get()), (size_t) 144 * c.width * 4) << c.name;
    }
}

TEST(ClipEncodeRuns, TheLastBlockIsNotRunAndRepeatedEncodesAgree) {
    context_ptr a(load_quiet(FixtureFiles::path("mlp.gguf")));
    context_ptr b(load_quiet(FixtureFiles::path("mlp-last.gguf")));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    clip_image_f32 img = input_image(FixtureFiles::path("mlp.gguf.input.f32"), 28);
    const std::vector<float> first = encode(a.get(), img, 2);
    // The comparisons are exact, with the same image and thread count throughout. The second run
    // on `a` would show state left over from the first; `b` differs only in its last block's
    // weights, so equal rows mean that block has no effect.
    EXPECT_EQ(encode(a.get(), img, 2), first);
    EXPECT_EQ(encode(b.get(), img, 2), first);
}

TEST(ClipEncodeRuns, DeepFilesSizeTheirGraph) {
    context_ptr ctx(load_quiet(FixtureFiles::path("deep.gguf")));
    ASSERT_NE(ctx, nullptr);
    // The last block counts here although encoding does not run it.
    EXPECT_EQ(ctx->layers.size(), 60u);
    EXPECT_GT(ctx->graph_size, (size_t) GGML_DEFAULT_GRAPH_SIZE);
}

TEST(ClipEncodeRuns, WithoutVisionEncoderNothingIsEncoded) {
    context_ptr ctx(load_quiet(FixtureFiles::path("mlp.gguf")));
    ASSERT_NE(ctx, nullptr);
    ctx->has_vision_encoder = false;
    clip_image_f32 img = input_image(FixtureFiles::path("mlp.gguf.input.f32"), 28);
    // The 7.0f is a marker, checked at the end to see that the refused calls did not write to the
    // first output value.
    std::vector<float> rows(clip_embd_nbytes(ctx.get()) / sizeof(float), 7.0f);
    clip_image_f32_batch batch = { &img, 1 };
    clip_image_u8 u8;
    u8.nx = u8.ny = 2;
    u8.pixels.assign(12, 9);
    // These start as true so that a false below can only have come from the calls.
    bool encoded = true, batch_encoded = true, preprocessed = true;
    // The checks stay outside the capture, so a failure message cannot end up in the text being
    // compared.
    const Output o = capture([&] {
        encoded       = clip_image_encode(ctx.get(), 1, &img, rows.data());
        batch_encoded = clip_image_batch_encode(ctx.get(), 1, &batch, rows.data());
        preprocessed  = clip_image_preprocess(ctx.get(), &u8, &batch);
    });
    EXPECT_FALSE(encoded);
    EXPECT_FALSE(batch_encoded);
    EXPECT_FALSE(preprocessed);
    EXPECT_EQ(o.out, "This gguf file seems to have no vision encoder\n"
                     "This gguf file seems to have no vision encoder\n"
                     "This gguf file seems to have no vision encoder\n");
    EXPECT_EQ(batch.images, &img); // the batch is left as it was
    EXPECT_EQ(rows[0], 7.0f);
}

TEST(ClipEncodeDeath, ContractBreachesAreAsserted) {
    context_ptr ctx(load_quiet(FixtureFiles::path("mlp.gguf")));
    ASSERT_NE(ctx, nullptr);
    // There is room for two images, so the buffer matches the batch and its count is the only
    // breach.
    std::vector<float> rows(2 * clip_embd_nbytes(ctx.get()) / sizeof(float));
    clip_image_f32 two[2] = { input_image(FixtureFiles::path("mlp.gguf.input.f32"), 28),
                              input_image(FixtureFiles::path("mlp.gguf.input.f32"), 28) };
    clip_image_f32_batch batch = { two, 2 };
    EXPECT_ASSERT_DEATH(clip_image_batch_encode(ctx.get(), 1, &batch, rows.data()),
                        "GGML_ASSERT: examples/llava/clip:[0-9]+: batch_size == 1");
    clip_image_f32 small;
    small.nx = small.ny = 14;
    // The pixel data agrees with the stated 14 x 14, leaving the mismatch with the model's 28 as
    // the one thing wrong.
    small.pixels.assign(3 * 14 * 14, 0.0f);
    EXPECT_ASSERT_DEATH(clip_image_encode(ctx.get(), 1, &small, rows.data()),
                        "GGML_ASSERT: examples/llava/clip:[0-9]+: nx == image_size && ny == image_size");
}
