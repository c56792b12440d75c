// Preprocessing against the numpy rendering of its formulas
// (clip_preprocess_ref.py): bicubic resizes, the best pinpoint resolution,
// resizing with padding, tiles, and the whole path for flat and grid
// projectors, all bit for bit. The context is one made here with only the
// hyperparameters preprocessing reads.

#include "clip-test-util.h"

using namespace clip_test;
using namespace CLIP_NS;

namespace {

FixtureFiles * fixtures = nullptr;
const auto *   env      = ::testing::AddGlobalTestEnvironment(
    fixtures = new FixtureFiles([] { return json::array(); },
                                [](const TempDir & dir) {
                                    ASSERT_TRUE(run_oracle("clip_preprocess_ref.py", dir.path));
                                }));

const json & manifest() {
    static const json m = llama_test::read_json(FixtureFiles::path("manifest.json"));
    return m;
}

// One list of the manifest's cases, which must hold some: a test over an
// empty list would pass without comparing anything.
const json & cases(const char * list) {
    static const json none = json::array();
    const json & m = manifest();
    const bool some = m.contains(list) && m[list].is_array() && !m[list].empty();
    EXPECT_TRUE(some) << "the manifest has no " << list << " cases";
    return some ? m[list] : none;
}

clip_image_u8 read_u8(const json & desc) {
    clip_image_u8 img;
    img.nx     = desc["nx"];
    img.ny     = desc["ny"];
    img.pixels = read_bytes(FixtureFiles::path(desc["file"]));
    EXPECT_EQ(img.pixels.size(), (size_t) 3 * img.nx * img.ny);
    return img;
}

void expect_same(const clip_image_u8 & got, const json & want, const std::string & what) {
    const clip_image_u8 w = read_u8(want);
    EXPECT_EQ(got.nx, w.nx) << what;
    EXPECT_EQ(got.ny, w.ny) << what;
    EXPECT_EQ(got.pixels, w.pixels) << what;
}

// A context with what preprocessing reads.
clip_context preprocess_context(const json & c) {
    clip_context ctx;
    ctx.has_vision_encoder   = true;
    ctx.hparams.image_size   = c["image_size"];
    for (int i = 0; i < 3; ++i) {
        ctx.image_mean[i] = (float) c["mean"][i].get<double>();
        ctx.image_std[i]  = (float) c["std"][i].get<double>();
    }
    snprintf(ctx.hparams.mm_patch_merge_type, sizeof(ctx.hparams.mm_patch_merge_type), "%s",
             c["merge"].get<std::string>().c_str());
    for (size_t i = 0; i < c["pinpoints"].size(); ++i) {
        ctx.hparams.image_grid_pinpoints[i] = c["pinpoints"][i];
    }
    return ctx;
}

} // namespace

TEST(ClipPreprocess, BicubicResize) {
    for (const json & c : cases("bicubic")) {
        clip_image_u8 dst;
        clip_resize_bicubic(read_u8(c["src"]), dst, c["tw"], c["th"]);
        expect_same(dst, c["expect"], c.dump());
    }
}

TEST(ClipPreprocess, BestResolution) {
    for (const json & c : cases("best")) {
        std::vector<std::pair<int, int>> candidates;
        for (const json & p : c["candidates"]) {
            candidates.emplace_back(p[0], p[1]);
        }
        const auto best = clip_select_best_resolution({ c["size"][0], c["size"][1] }, candidates);
        EXPECT_EQ(best, std::make_pair(c["expect"][0].get<int>(), c["expect"][1].get<int>())) << c.dump();
    }
    // the examples spelled out: no waste for 1000 x 500; a tie of the first
    // two for 300 x 200, which the earlier wins
    const std::vector<std::pair<int, int>> pinpoints = { { 336, 672 }, { 672, 336 }, { 672, 672 }, { 1008, 336 },
                                                         { 336, 1008 } };
    EXPECT_EQ(clip_select_best_resolution({ 1000, 500 }, pinpoints), std::make_pair(672, 336));
    EXPECT_EQ(clip_select_best_resolution({ 800, 800 }, pinpoints), std::make_pair(672, 672));
    EXPECT_EQ(clip_select_best_resolution({ 300, 200 }, pinpoints), std::make_pair(336, 672));
}

TEST(ClipPreprocess, ResizeAndPad) {
    for (const json & c : cases("pad")) {
        expect_same(clip_resize_and_pad(read_u8(c["src"]), { c["tw"], c["th"] }), c["expect"], c.dump());
    }
}

TEST(ClipPreprocess, Tiles) {
    for (const json & c : cases("tiles")) {
        const std::vector<clip_image_u8> tiles = clip_split_tiles(read_u8(c["src"]), c["side"]);
        ASSERT_EQ(tiles.size(), c["expect"].size());
        for (size_t i = 0; i < tiles.size(); ++i) {
            expect_same(tiles[i], c["expect"][i], "tile " + std::to_string(i));
        }
    }
}

TEST(ClipPreprocess, WholePath) {
    for (const json & c : cases("preprocess")) {
        clip_context ctx = preprocess_context(c);
        const clip_image_u8 img = read_u8(c["src"]);
        clip_image_f32_batch batch = { nullptr, 0 };
        ASSERT_TRUE(clip_image_preprocess(&ctx, &img, &batch));
        ASSERT_EQ(batch.n_images, c["expect"].size()) << c.dump();
        for (size_t i = 0; i < batch.n_images; ++i) {
            const json & want = c["expect"][i];
            EXPECT_EQ(batch.images[i].nx, want["nx"].get<int>());
            EXPECT_EQ(batch.images[i].ny, want["ny"].get<int>());
            EXPECT_EQ(batch.images[i].pixels, read_f32(FixtureFiles::path(want["file"])))
                << "image " << i << " of " << c["src"].dump() << " " << c["merge"];
        }
        // a second call replaces what the batch held
        ASSERT_TRUE(clip_image_preprocess(&ctx, &img, &batch));
        EXPECT_EQ(batch.n_images, c["expect"].size());
        clip_image_f32_batch_free(&batch);
    }
}

TEST(ClipPreprocess, EncoderSizedImagesAreOnlyNormalised) {
    const json & c = manifest()["preprocess"][1];
    ASSERT_EQ(c["src"]["nx"], 336);
    clip_context ctx = preprocess_context(c);
    const clip_image_u8 img = read_u8(c["src"]);
    clip_image_f32_batch batch = { nullptr, 0 };
    ASSERT_TRUE(clip_image_preprocess(&ctx, &img, &batch));
    ASSERT_EQ(batch.n_images, 1u);
    for (size_t i = 0; i < img.pixels.size(); ++i) {
        const int k = (int) (i % 3);
        ASSERT_EQ(batch.images[0].pixels[i], (img.pixels[i] / 255.0f - ctx.image_mean[k]) / ctx.image_std[k]) << i;
    }
    clip_image_f32_batch_free(&batch);
}

TEST(ClipPreprocess, PaddingFillsWithTheColourAndGridsWithBlack) {
    // a 2 x 1 image padded to a square: its second row is the fill colour,
    // which the encoder-sized result keeps in its lower half
    clip_context ctx;
    ctx.has_vision_encoder = true;
    ctx.hparams.image_size = 4;
    for (int i = 0; i < 3; ++i) {
        ctx.image_mean[i] = 0.0f;
        ctx.image_std[i]  = 1.0f / 255.0f;
    }
    clip_image_u8 img;
    img.nx = 2;
    img.ny = 1;
    img.pixels = { 10, 20, 30, 40, 50, 60 };
    clip_image_f32_batch batch = { nullptr, 0 };
    ASSERT_TRUE(clip_image_preprocess(&ctx, &img, &batch));
    const std::vector<float> & px = batch.images[0].pixels;
    EXPECT_NEAR(px[3 * (3 * 4 + 3) + 0], 122.0f, 1e-3f);
    EXPECT_NEAR(px[3 * (3 * 4 + 3) + 1], 116.0f, 1e-3f);
    EXPECT_NEAR(px[3 * (3 * 4 + 3) + 2], 104.0f, 1e-3f);

    // a grid of one 4 x 8 pinpoint for a 4 x 2 image: the image sits in the
    // middle of black rows
    ctx.hparams.image_grid_pinpoints[0] = 4;
    ctx.hparams.image_grid_pinpoints[1] = 8;
    snprintf(ctx.hparams.mm_patch_merge_type, sizeof(ctx.hparams.mm_patch_merge_type), "spatial_unpad");
    img.nx = 4;
    img.ny = 2;
    img.pixels.assign(24, 200);
    ASSERT_TRUE(clip_image_preprocess(&ctx, &img, &batch));
    ASSERT_EQ(batch.n_images, 3u);
    EXPECT_EQ(batch.images[1].pixels[0], 0.0f);
    EXPECT_NEAR(batch.images[1].pixels[3 * (3 * 4)], 200.0f, 1e-3f);
    EXPECT_NEAR(batch.images[2].pixels[0], 200.0f, 1e-3f);
    EXPECT_EQ(batch.images[2].pixels.back(), 0.0f);
    clip_image_f32_batch_free(&batch);
}

TEST(ClipPreprocess, AnEmptyImageIsRefused) {
    clip_context ctx;
    ctx.has_vision_encoder = true;
    ctx.hparams.image_size = 4;
    clip_image_u8 empty;
    clip_image_f32_batch batch = { nullptr, 0 };
    bool ok = true;
    const Output o = capture([&] { ok = clip_image_preprocess(&ctx, &empty, &batch); });
    EXPECT_FALSE(ok);
    EXPECT_EQ(o.err, "clip_image_preprocess: no image to preprocess\n");
    EXPECT_EQ(batch.n_images, 0u);
}
