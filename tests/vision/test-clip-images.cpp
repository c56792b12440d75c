// The image records and decoding: PNG files written by an independent zlib
// writer decode to their exact pixels, JPEG files from Pillow to Pillow's
// pixels; other formats, sizes beyond the limit (refused before decoding),
// truncated and damaged files are refused, and every failure leaves the
// image as it was.

#include "clip-test-util.h"

#include <climits>

using namespace clip_test;

namespace {

FixtureFiles * fixtures = nullptr;
// Adding the environment in an initialiser registers it before main runs the tests; env itself is
// not read again. GoogleTest takes ownership of the object, so nothing here may delete it. The
// config list is empty because the images come from the script run by the second callback.
const auto *   env      = ::testing::AddGlobalTestEnvironment(
    fixtures = new FixtureFiles([] { return json::array(); },
                                [](const TempDir & dir) { ASSERT_TRUE(run_oracle("clip_images.py", dir.path)); }));

// Parsed at the first call and kept for later ones. Call it from inside a test: during static
// initialisation no global environment has been set up yet.
const json & manifest() {
    static const json m = llama_test::read_json(FixtureFiles::path("manifest.json"));
    return m;
}

// One pixel wide and two high at three bytes per pixel gives 1 * 2 * 3 = 6 bytes. The values are
// distinct and nonzero, so clearing or partly overwriting the image shows up in expect_marked.
clip_image_u8 marked_image() {
    clip_image_u8 img;
    img.nx     = 1;
    img.ny     = 2;
    img.pixels = { 1, 2, 3, 4, 5, 6 };
    return img;
}

void expect_marked(const clip_image_u8 & img) {
    EXPECT_EQ(img.nx, 1);
    EXPECT_EQ(img.ny, 2);
    EXPECT_EQ(img.pixels, (std::vector<uint8_t>{ 1, 2, 3, 4, 5, 6 }));
}

} // namespace

TEST(ClipImages, RecordsStartEmptyAndFreeingToleratesNull) {
    clip_image_u8 * u8   = clip_image_u8_init();
    clip_image_f32 * f32 = clip_image_f32_init();
    ASSERT_NE(u8, nullptr);
    ASSERT_NE(f32, nullptr);
    EXPECT_EQ(u8->nx, 0);
    EXPECT_EQ(u8->ny, 0);
    EXPECT_TRUE(u8->pixels.empty());
    EXPECT_EQ(f32->nx, 0);
    EXPECT_TRUE(f32->pixels.empty());
    clip_image_u8_free(u8);
    clip_image_f32_free(f32);
    clip_image_u8_free(nullptr);
    clip_image_f32_free(nullptr);
}

TEST(ClipImages, BatchesReleaseTheirArrayOnce) {
    // an empty batch releases nothing, whatever its pointer
    clip_image_f32 not_owned;
    // The pointer refers to a stack object, so delete[] on it would be undefined behaviour. The
    // count of 0 has to keep the free function away from it.
    clip_image_f32_batch empty = { &not_owned, 0 };
    clip_image_f32_batch_free(&empty);
    EXPECT_EQ(empty.images, &not_owned);

    clip_image_f32_batch batch = { new clip_image_f32[2], 2 };
    // Gives one element heap memory of its own, which is released only if the element destructors
    // run.
    batch.images[1].pixels.assign(10, 1.0f);
    clip_image_f32_batch_free(&batch);
    EXPECT_EQ(batch.images, nullptr);
    EXPECT_EQ(batch.n_images, 0u);
    // Works only because the first call left a null pointer and a count of 0; otherwise the array
    // would be deleted twice.
    clip_image_f32_batch_free(&batch);

    clip_image_u8_batch u8 = { new clip_image_u8[3], 3 };
    clip_image_u8_batch_free(&u8);
    clip_image_u8_batch_free(&u8);
    EXPECT_EQ(u8.images, nullptr);
    clip_image_u8_batch_free(nullptr);
    clip_image_f32_batch_free(nullptr);
}

TEST(ClipImages, DecodedPixelsMatchTheWriters) {
    ASSERT_FALSE(manifest().empty()) << "the manifest lists no images";
    for (const json & c : manifest()) {
        const std::string path = FixtureFiles::path(c["file"]);
        const std::vector<uint8_t> bytes = read_bytes(path);
        clip_image_u8 from_bytes = marked_image();
        clip_image_u8 from_file  = marked_image();
        bool ok_bytes = false, ok_file = false;
        // Both loads share one capture, so the text expected for a refused file may come from
        // either of them.
        const Output o = capture([&] {
            ok_bytes = clip_image_load_from_bytes(bytes.data(), bytes.size(), &from_bytes);
            ok_file  = clip_image_load_from_file(path.c_str(), &from_file);
        });
        if (c.contains("refused")) {
            EXPECT_FALSE(ok_bytes) << c["file"];
            EXPECT_FALSE(ok_file) << c["file"];
            EXPECT_NE(o.err.find(c["refused"].get<std::string>()), std::string::npos) << c["file"] << ": " << o.err;
            expect_marked(from_bytes);
            expect_marked(from_file);
            continue;
        }
        ASSERT_TRUE(ok_bytes) << c["file"] << ": " << o.err;
        ASSERT_TRUE(ok_file) << c["file"];
        const std::vector<uint8_t> expect = read_bytes(FixtureFiles::path(c["expect"]));
        EXPECT_EQ(from_bytes.nx, c["nx"].get<int>()) << c["file"];
        EXPECT_EQ(from_bytes.ny, c["ny"].get<int>()) << c["file"];
        EXPECT_EQ(from_file.pixels, from_bytes.pixels) << c["file"];
        // Must stop the test on a mismatch, since the loop below indexes both vectors up to
        // expect.size().
        ASSERT_EQ(from_bytes.pixels.size(), expect.size()) << c["file"];
        // Counting the differing bytes makes a failure print one number instead of two whole
        // images.
        size_t differing = 0;
        for (size_t i = 0; i < expect.size(); ++i) {
            differing += from_bytes.pixels[i] != expect[i];
        }
        EXPECT_EQ(differing, 0u) << c["file"];
    }
}

TEST(ClipImages, AReusedImageTakesExactlyTheNewSize) {
    const std::vector<uint8_t> large = read_bytes(FixtureFiles::path("rgb8.png"));
    const std::vector<uint8_t> small = read_bytes(FixtureFiles::path("grey-alpha8.png"));
    clip_image_u8 img;
    capture([&] {
        ASSERT_TRUE(clip_image_load_from_bytes(large.data(), large.size(), &img));
        ASSERT_TRUE(clip_image_load_from_bytes(small.data(), small.size(), &img));
    });
    EXPECT_EQ(img.nx, 5);
    EXPECT_EQ(img.ny, 5);
    // 5 * 5 pixels at three bytes each are 75 bytes, even from a grey-alpha file; bytes left over
    // from the first decode would change the size.
    EXPECT_EQ(img.pixels.size(), 75u);
}

TEST(ClipImages, LengthsAndPointersAreChecked) {
    const std::vector<uint8_t> png = read_bytes(FixtureFiles::path("rgb8.png"));
    clip_image_u8 img = marked_image();
    // Each row spoils one argument and leaves the others valid. The two oversized lengths claim
    // far more than the buffer holds, so they have to be refused before any byte is read.
    const struct {
        const uint8_t * bytes;
        size_t          length;
        clip_image_u8 * img;
    } calls[] = {
        { png.data(), 0, &img },
        { png.data(), (size_t) INT_MAX + 1, &img }, // never read: the decoder takes an int length
        { png.data(), SIZE_MAX, &img },
        { nullptr, png.size(), &img },
        { png.data(), png.size(), nullptr },
    };
    for (const auto & c : calls) {
        bool ok = true;
        const Output o = capture([&] { ok = clip_image_load_from_bytes(c.bytes, c.length, c.img); });
        EXPECT_FALSE(ok);
        EXPECT_EQ(o.err, "clip_image_load_from_bytes: failed to decode image bytes\n");
    }
    expect_marked(img);

    bool ok = true;
    const Output o = capture([&] { ok = clip_image_load_from_file("/nonexistent/picture.png", &img); });
    EXPECT_FALSE(ok);
    EXPECT_EQ(o.err, "clip_image_load_from_file: failed to load image '/nonexistent/picture.png'\n");
    expect_marked(img);
}
