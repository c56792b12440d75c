// Image embeddings: flat rows as the encode of the preprocessed image; grid
// rows as the whole image followed by the tiles' patch rows in the order of
// one large image, checked against per-tile encodes; grids of more tiles
// than five; embeddings from bytes and files with their failures; the width
// check and feeding rows into a tiny language model in batches.

#include "clip-test-util.h"
#include "llava.h"

#include <cmath>
#include <random>
#include <sys/stat.h>

#ifndef LLAMA_MODEL_FIXTURE
#error "LLAMA_MODEL_FIXTURE names the language-model fixture writer"
#endif

using namespace clip_test;

namespace {

// Pinpoints are flat width and height pairs, so grid.gguf offers 28 x 56, 56 x 28 and 56 x 56.
// With tiles of 28 the single 84 x 56 of grid-many.gguf makes 3 x 2 tiles. unpad.gguf has the grid
// merge type but no pinpoints, which must behave like a flat projector.
json configs() {
    return json::array({
        { { "name", "flat.gguf" }, { "n_embd_out", 64 } },
        { { "name", "grid.gguf" },
          { "pinpoints", { 28, 56, 56, 28, 56, 56 } },
          { "merge_type", "spatial_unpad" },
          { "seed", 2 } },
        { { "name", "grid-many.gguf" }, { "pinpoints", { 84, 56 } }, { "merge_type", "spatial_unpad" }, { "seed", 3 } },
        { { "name", "unpad.gguf" }, { "merge_type", "spatial_unpad" }, { "seed", 4 } },
    });
}

void finish(const TempDir & dir) {
    // the language model, 64 wide like flat.gguf's rows, and the images
    const std::string cfg = dir / "lm.json";
    {
        // The inner scope destroys the stream, which flushes and closes lm.json before the child
        // process reads it.
        std::ofstream f(cfg);
        f << json({ { "name", "lm.gguf" }, { "n_embd", 64 } }).dump();
    }
    const lantern_test::process_result run = lantern_test::run_process({ LANTERN_PYTHON, LLAMA_MODEL_FIXTURE, cfg, dir.path });
    ASSERT_TRUE(run.ok()) << run;
    ASSERT_TRUE(run_oracle("clip_images.py", dir / "images"));
}

// finish receives the fixture folder, so lm.gguf and images/ are found through FixtureFiles::path
// like the projectors.
const auto * env = ::testing::AddGlobalTestEnvironment(new FixtureFiles(configs, finish));

// The same seed gives the same pixels on every platform, because the standard fixes the output of
// mt19937. The low byte is taken directly, as the results of the standard distributions differ
// between libraries.
clip_image_u8 random_image(int nx, int ny, unsigned seed) {
    std::mt19937 rng(seed);
    clip_image_u8 img;
    img.nx = nx;
    img.ny = ny;
    img.pixels.resize((size_t) 3 * nx * ny);
    for (uint8_t & p : img.pixels) {
        p = (uint8_t) (rng() & 0xff);
    }
    return img;
}

// The rows of each encoder image of the preprocessed batch, encoded one by
// one.
std::vector<std::vector<float>> per_image_rows(clip_context * ctx, const clip_image_u8 & img) {
    // These rows are the reference for embed_image: the same preprocessing, but each image encoded
    // separately with no reordering. Index 0 is the whole image, and for a grid the tiles follow
    // from index 1.
    clip_image_f32_batch batch = { nullptr, 0 };
    std::vector<std::vector<float>> rows;
    capture([&] {
        EXPECT_TRUE(clip_image_preprocess(ctx, &img, &batch));
        for (size_t i = 0; i < batch.n_images; ++i) {
            // The byte count divided by the size of a float gives the number of values of one
            // image. The new vector is filled with zeros at that length, so the encoder writes
            // into memory that is already there.
            rows.emplace_back(clip_embd_nbytes(ctx) / sizeof(float));
            EXPECT_TRUE(clip_image_encode(ctx, 2, &batch.images[i], rows.back().data()));
        }
    });
    // The batch is released only after the loop, because the encoder reads the images out of it.
    clip_image_f32_batch_free(&batch);
    return rows;
}

// The rows are a copy, so an Embedding stays valid after the library's buffer and the context are
// gone.
struct Embedding {
    std::vector<float> rows;
    int                n_rows = 0;
    Output             output;
};

// Wraps the call that hands out a buffer through a pointer. The buffer belongs to the caller, so
// it is copied and then given to free. After a failure rows stays null and the Embedding comes
// back empty, with the EXPECT already recorded.
Embedding embed_image(clip_context * ctx, const clip_image_u8 & img) {
    Embedding e;
    float * rows = nullptr;
    e.output = capture([&] { EXPECT_TRUE(llava_image_embed_make_with_clip_img(ctx, 2, &img, &rows, &e.n_rows)); });
    if (rows != nullptr) {
        e.rows.assign(rows, rows + (size_t) e.n_rows * clip_n_mmproj_embd(ctx));
        free(rows);
    }
    return e;
}

// Copies row r out of the flat array: r = 2 with a width of 48 takes the values 96 to 143. There
// is no range check, so tests assert the number of rows before they ask for one.
std::vector<float> row(const std::vector<float> & rows, int r, int width) {
    return std::vector<float>(rows.begin() + (size_t) r * width, rows.begin() + (size_t) (r + 1) * width);
}

} // namespace

// Flat projectors, and grid projectors without pinpoints, give the rows of
// the one preprocessed image.
TEST(LlavaEmbed, OneImageRowsAreTheEncodeOfThePreprocessedImage) {
    const struct {
        const char * file;
        int          nx, ny;
        const char * message;
    } cases[] = {
        { "flat.gguf", 40, 30, "encode_image_with_clip: image embedding created: 4 tokens\n" },
        { "unpad.gguf", 33, 21, "encode_image_with_clip: 1 segments encoded in" },
    };
    for (const auto & c : cases) {
        context_ptr ctx(load_quiet(FixtureFiles::path(c.file)));
        ASSERT_NE(ctx, nullptr);
        const clip_image_u8 img = random_image(c.nx, c.ny, (unsigned) c.nx);
        const std::vector<std::vector<float>> expect = per_image_rows(ctx.get(), img);
        // A single image shows that no tiles were made, also for the grid merge type without
        // pinpoints.
        ASSERT_EQ(expect.size(), 1u) << c.file;

        const Embedding e = embed_image(ctx.get(), img);
        EXPECT_EQ(e.n_rows, 4) << c.file;
        // The comparison is exact, since both sides run the same encode on the same input and one
        // image needs no rearranging.
        EXPECT_EQ(e.rows, expect[0]) << c.file;
        EXPECT_NE(e.output.out.find(c.message), std::string::npos) << e.output.out;
        EXPECT_NE(e.output.out.find("\nencode_image_with_clip: image encoded in "), std::string::npos);
    }
}

// After the whole image's 4 rows: (tile, patch) of every further row. Each
// tile has 2 x 2 patches.
TEST(LlavaEmbed, GridRowsFollowTheTilesAsOneLargeImage) {
    context_ptr ctx(load_quiet(FixtureFiles::path("grid.gguf")));
    ASSERT_NE(ctx, nullptr);
    const struct {
        int nx, ny;
        std::vector<std::pair<int, int>> order;
    } cases[] = {
        // 56 x 28: two tiles side by side
        { 60, 20, { { 0, 0 }, { 0, 1 }, { 1, 0 }, { 1, 1 }, { 0, 2 }, { 0, 3 }, { 1, 2 }, { 1, 3 } } },
        // 28 x 56: two tiles one above the other
        { 20, 60, { { 0, 0 }, { 0, 1 }, { 0, 2 }, { 0, 3 }, { 1, 0 }, { 1, 1 }, { 1, 2 }, { 1, 3 } } },
        // 56 x 56
        { 50, 50,
          { { 0, 0 }, { 0, 1 }, { 1, 0 }, { 1, 1 }, { 0, 2 }, { 0, 3 }, { 1, 2 }, { 1, 3 },
            { 2, 0 }, { 2, 1 }, { 3, 0 }, { 3, 1 }, { 2, 2 }, { 2, 3 }, { 3, 2 }, { 3, 3 } } },
    };
    const int E = clip_n_mmproj_embd(ctx.get());
    for (const auto & c : cases) {
        const clip_image_u8 img = random_image(c.nx, c.ny, (unsigned) c.nx);
        const std::vector<std::vector<float>> images = per_image_rows(ctx.get(), img);
        // Four rows of the order make one tile, so 8 rows mean 2 tiles and 3 images, and 16 rows
        // mean 4 tiles and 5 images.
        ASSERT_EQ(images.size(), 1 + c.order.size() / 4) << c.nx << " x " << c.ny;
        const Embedding e = embed_image(ctx.get(), img);
        ASSERT_EQ(e.n_rows, 4 + (int) c.order.size()) << c.nx << " x " << c.ny;
        for (int r = 0; r < 4; ++r) {
            EXPECT_EQ(row(e.rows, r, E), row(images[0], r, E)) << "whole image row " << r;
        }
        for (size_t r = 0; r < c.order.size(); ++r) {
            // Tiles count from 0 within the grid while images[0] is the whole image, hence 1 +
            // tile. For the 60 x 20 image r = 2 is { 1, 0 }, so row 6 of the embedding must equal
            // row 0 of images[2]: the top patch row crosses into the second tile before the first
            // tile's lower row comes.
            const auto [tile, patch] = c.order[r];
            EXPECT_EQ(row(e.rows, 4 + (int) r, E), row(images[1 + tile], patch, E))
                << c.nx << " x " << c.ny << " row " << 4 + r;
        }
        // The segment count includes the whole image, so two tiles are reported as 3 segments.
        const std::string segments = std::to_string(images.size()) + " segments encoded in";
        EXPECT_NE(e.output.out.find("encode_image_with_clip: " + segments), std::string::npos) << e.output.out;
    }
}

// Six tiles and the whole image: more rows than six images hold.
TEST(LlavaEmbed, GridsOfManyTilesFitTheirRows) {
    context_ptr ctx(load_quiet(FixtureFiles::path("grid-many.gguf")));
    ASSERT_NE(ctx, nullptr);
    const clip_image_u8 img = random_image(90, 60, 5);
    const std::vector<std::vector<float>> images = per_image_rows(ctx.get(), img);
    ASSERT_EQ(images.size(), 7u);
    const Embedding e = embed_image(ctx.get(), img);
    // The 4 rows of the whole image and 24 of the tiles make 28, where six images would hold only
    // 24.
    ASSERT_EQ(e.n_rows, 4 + 6 * 4);
    const int E = clip_n_mmproj_embd(ctx.get());
    // the last row: the last patch of the bottom-right tile
    EXPECT_EQ(row(e.rows, e.n_rows - 1, E), row(images[6], 3, E));
    // the first patch row of the bottom tile row starts after the top row's
    // 3 tiles x 4 patches
    EXPECT_EQ(row(e.rows, 4 + 12, E), row(images[4], 0, E));
}

TEST(LlavaEmbed, FailuresLeaveTheTargetsAsTheyWere) {
    context_ptr ctx(load_quiet(FixtureFiles::path("flat.gguf")));
    ASSERT_NE(ctx, nullptr);
    clip_image_u8 empty;
    // The pointer and the -7 are marker values that a successful call would overwrite. They are
    // only compared, and the pointer is never followed.
    float * rows = (float *) 0x1;
    int     n    = -7;
    bool    ok   = true;
    const Output o = capture([&] { ok = llava_image_embed_make_with_clip_img(ctx.get(), 1, &empty, &rows, &n); });
    EXPECT_FALSE(ok);
    EXPECT_EQ(rows, (float *) 0x1);
    EXPECT_EQ(n, -7);
    EXPECT_NE(o.err.find("encode_image_with_clip: unable to preprocess image\n"), std::string::npos);
    EXPECT_NE(o.err.find("llava_image_embed_make_with_clip_img: cannot encode image, aborting\n"), std::string::npos);
}

TEST(LlavaEmbed, BytesAndFilesGiveTheRowsOfTheirImage) {
    context_ptr ctx(load_quiet(FixtureFiles::path("grid.gguf")));
    ASSERT_NE(ctx, nullptr);
    const json manifest = llama_test::read_json(FixtureFiles::path("images/manifest.json"));
    std::string png;
    for (const json & m : manifest) {
        const std::string f = m["file"];
        // The first PNG with an "expect" entry is taken, because png is no longer empty
        // afterwards. The length test keeps the subtraction from wrapping for a short name.
        if (png.empty() && m.contains("expect") && f.size() > 4 && f.substr(f.size() - 4) == ".png") {
            png = FixtureFiles::path("images/" + f);
        }
    }
    ASSERT_FALSE(png.empty());
    const std::vector<uint8_t> bytes = read_bytes(png);

    clip_image_u8 img;
    capture([&] { ASSERT_TRUE(clip_image_load_from_bytes(bytes.data(), bytes.size(), &img)); });
    // The embedding of the decoded image is the reference, so the two calls below are checked only
    // for how they load their input and pass the rows on.
    const Embedding expect = embed_image(ctx.get(), img);

    llava_image_embed * from_bytes = nullptr;
    llava_image_embed * from_file  = nullptr;
    capture([&] {
        from_bytes = llava_image_embed_make_with_bytes(ctx.get(), 2, bytes.data(), (int) bytes.size());
        from_file  = llava_image_embed_make_with_filename(ctx.get(), 2, png.c_str());
    });
    for (const llava_image_embed * e : { from_bytes, from_file }) {
        // This has to stop the test on null, since the next lines read through the pointer. The
        // row count is asserted too, because the comparison reads as many values as the reference
        // holds.
        ASSERT_NE(e, nullptr);
        ASSERT_EQ(e->n_rows, expect.n_rows);
        EXPECT_EQ(std::vector<float>(e->rows, e->rows + expect.rows.size()), expect.rows);
    }
    // Each embedding is released on its own, and the null call checks that releasing nothing
    // simply returns.
    llava_image_embed_free(from_bytes);
    llava_image_embed_free(from_file);
    llava_image_embed_free(nullptr);
}

TEST(LlavaEmbed, BadBytesAndUnreadableFilesGiveNull) {
    context_ptr ctx(load_quiet(FixtureFiles::path("flat.gguf")));
    ASSERT_NE(ctx, nullptr);
    const unsigned char junk[16] = { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16 };
    const std::string bytes_msg = "llava_image_embed_make_with_bytes: can't load image from bytes, is it a valid image?";
    const struct {
        int length;
    } lengths[] = { { 16 }, { 0 }, { -5 } };
    // The lengths cover bytes that are no image, an empty buffer and a negative count, which must
    // all end in the same message.
    for (const auto & l : lengths) {
        // Starting from a value that is not null means the null checked below has to come from the
        // call.
        llava_image_embed * e = (llava_image_embed *) 0x1;
        const Output o = capture([&] { e = llava_image_embed_make_with_bytes(ctx.get(), 1, junk, l.length); });
        EXPECT_EQ(e, nullptr) << l.length;
        // no line feed after the message
        ASSERT_GE(o.err.size(), bytes_msg.size());
        // Only the end of the output is compared, so the image loader may print lines of its own
        // before this message.
        EXPECT_EQ(o.err.substr(o.err.size() - bytes_msg.size()), bytes_msg) << l.length;
    }

    const TempDir dir;
    const std::string junk_file = dir / "junk.bin";
    {
        // The scope closes the file, so all 16 bytes are on disk before the loop opens it.
        std::ofstream f(junk_file, std::ios::binary);
        f.write((const char *) junk, sizeof(junk));
    }
    const struct {
        std::string path;
        const char * message;
    } files[] = {
        { dir / "missing.png", "load_file_to_bytes: can't read file " },
        // a directory opens but has no size to read
        { dir.path, "llava_image_embed_make_with_filename: failed to load " },
        { junk_file, bytes_msg.c_str() },
        // its size at the end is more than a read delivers
        { "/sys/devices/system/cpu/online", "" },
    };
    for (const auto & f : files) {
        struct stat st;
        // Paths that this machine does not have are skipped, such as the /sys entry outside Linux.
        // missing.png is let through because its absence is the case under test.
        if (stat(f.path.c_str(), &st) != 0 && f.path != dir / "missing.png") {
            continue;
        }
        llava_image_embed * e = (llava_image_embed *) 0x1;
        const Output o = capture([&] { e = llava_image_embed_make_with_filename(ctx.get(), 1, f.path.c_str()); });
        EXPECT_EQ(e, nullptr) << f.path;
        EXPECT_NE(o.err.find(f.message), std::string::npos) << f.path << ": " << o.err;
    }
}

class LlavaEval : public ::testing::Test {
protected:
    // GoogleTest calls this before each TEST_F on a new fixture object, so no test sees models
    // changed by another. The ASSERTs stop the test body from running with a missing model.
    void SetUp() override {
        clip = load_quiet(FixtureFiles::path("flat.gguf"));
        ASSERT_NE(clip, nullptr);
        grid = load_quiet(FixtureFiles::path("grid.gguf"));
        ASSERT_NE(grid, nullptr);
        model = llama_load_model_from_file(FixtureFiles::path("lm.gguf").c_str(), llama_test::quiet_params());
        ASSERT_NE(model, nullptr);
    }
    // Contexts made by new_context use the model, so tests release them before this point.
    void TearDown() override {
        clip_free(clip);
        clip_free(grid);
        llama_free_model(model);
    }

    // The caller must release the context. The batch size of 8 matters to the tests: 8 rows fit
    // into one decode and 12 do not, while the 64 positions leave room for the prompt and either
    // set of rows.
    llama_context * new_context() {
        llama_context_params cp = llama_context_default_params();
        cp.n_ctx   = 64;
        cp.n_batch = 8;
        cp.seed    = 1;
        llama_context * ctx = llama_new_context_with_model(model, cp);
        EXPECT_NE(ctx, nullptr);
        return ctx;
    }

    // Two prompt tokens, then the rows from position 2.
    std::vector<float> logits_after(const llava_image_embed & embed, int n_batch, bool * ok, int * n_past,
                                    Output * o) {
        // Every call gets a new context, so two runs with different batch sizes start from the
        // same empty state and their logits can be compared.
        llama_context * ctx = new_context();
        llama_token prompt[2] = { 1, 5 };
        // The prompt occupies positions 0 and 1, which is why n_past is set to 2 before the rows
        // are fed.
        EXPECT_EQ(llama_decode(ctx, llama_batch_get_one(prompt, 2, 0, 0)), 0);
        *n_past = 2;
        *o = capture([&] { *ok = llava_eval_image_embed(ctx, &embed, n_batch, n_past); });
        const int n_vocab = llama_n_vocab(model);
        // The logits live in the context's memory, so one row of n_vocab values is copied before
        // the context is released.
        std::vector<float> logits(llama_get_logits(ctx), llama_get_logits(ctx) + n_vocab);
        llama_free(ctx);
        return logits;
    }

    clip_context * clip  = nullptr;
    clip_context * grid  = nullptr;
    llama_model *  model = nullptr;
};

TEST_F(LlavaEval, TheWidthCheckComparesTheProjectorWithTheModel) {
    llama_context * ctx = new_context();
    // Both flags start at the opposite of what is expected, so each must really be set by its
    // call.
    bool same = false, other = true;
    const Output o = capture([&] {
        same  = llava_validate_embed_size(ctx, clip);
        other = llava_validate_embed_size(ctx, grid);
    });
    EXPECT_TRUE(same);
    EXPECT_FALSE(other);
    // The whole error output is compared, which also shows that the matching projector printed
    // nothing there.
    EXPECT_EQ(o.err, "llava_validate_embed_size: embedding dim of the multimodal projector (48) is not equal to that "
                     "of LLaMA (64). Make sure that you use the correct mmproj file.\n");
    llama_free(ctx);
}

// Rows fed in batches of 3 give what one batch of all of them gives.
TEST_F(LlavaEval, RowsGoInBatchesFromThePosition) {
    std::mt19937 rng(3);
    std::normal_distribution<float> dist(0.0f, 1.0f);
    std::vector<float> rows(8 * 64);
    for (float & v : rows) {
        v = dist(rng);
    }
    // The embed only borrows the vector's memory, so it must not go to llava_image_embed_free and
    // the vector has to outlive it.
    const llava_image_embed embed = { rows.data(), 8 };
    bool ok = false;
    int n_past = 0;
    Output o;
    const std::vector<float> whole = logits_after(embed, 8, &ok, &n_past, &o);
    EXPECT_TRUE(ok);
    EXPECT_EQ(n_past, 10);
    // Eight rows in batches of 3 go in as 3, 3 and 2, starting at positions 2, 5 and 8, and n_past
    // ends at 10 as it does for the single batch.
    const std::vector<float> batched = logits_after(embed, 3, &ok, &n_past, &o);
    EXPECT_TRUE(ok);
    EXPECT_EQ(n_past, 10);
    ASSERT_EQ(whole.size(), batched.size());
    for (size_t i = 0; i < whole.size(); ++i) {
        // Different batch shapes can round differently, so the logits need not match bit for bit.
        // The tolerance grows with the value: a logit of 4 may differ by 0.0005, one near 0 by
        // 0.0001.
        EXPECT_NEAR(batched[i], whole[i], 1e-4 * (1.0 + std::fabs(whole[i]))) << i;
    }
}

TEST_F(LlavaEval, BadBatchSizesAndFailedDecodesGiveFalse) {
    // Twelve rows exceed the context's batch size of 8, so feeding them with n_batch 12 makes the
    // decode itself fail.
    std::vector<float> rows(12 * 64, 0.25f);
    const llava_image_embed embed = { rows.data(), 12 };
    const struct {
        int          n_batch;
        int          n_past;   // after the call
        const char * message;
    } cases[] = {
        { 0, 2, "llava_eval_image_embed : n_batch 0 is below 1\n" },
        { -3, 2, "llava_eval_image_embed : n_batch -3 is below 1\n" },
        // more rows than the context's batch size
        { 12, 2, "llava_eval_image_embed : failed to eval\n" },
    };
    for (const auto & c : cases) {
        bool ok = true;
        int n_past = 0;
        Output o;
        logits_after(embed, c.n_batch, &ok, &n_past, &o);
        EXPECT_FALSE(ok) << c.n_batch;
        // No batch succeeded in these cases, so the position must still be the 2 left by the
        // prompt.
        EXPECT_EQ(n_past, c.n_past) << c.n_batch;
        EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
    }
    // An embedding without rows is no error: there is nothing to decode, the call gives true and
    // the position stays at 2.
    const llava_image_embed none = { nullptr, 0 };
    bool ok = false;
    int n_past = 0;
    Output o;
    logits_after(none, 4, &ok, &n_past, &o);
    EXPECT_TRUE(ok);
    EXPECT_EQ(n_past, 2);
}
