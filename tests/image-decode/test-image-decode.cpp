// The PNG and JPEG decoder against an independent image writer: declared
// sizes and stored channels from the header, exact pixels, other formats and
// damaged files refused with the output left alone, and a decode held to
// the header its caller checked.

#include "image-decode.h"
#include "test-process.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using json = nlohmann::json;

// Shared fixture of the suite: the image writer runs once, before the first test, and fills one
// temporary directory with the images, their expected pixels and the manifest. The tests only read
// these static members, so they can run in any order.
class ImageDecode : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // mkdtemp replaces the trailing X characters in place, so the template has to be a
        // writable array.
        char tmpl[] = "/tmp/lantern-images-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        const lantern_test::process_result run = lantern_test::run_process({ LANTERN_PYTHON, IMAGE_WRITER, dir_ });
        ASSERT_TRUE(run.ok()) << run;
        std::ifstream f(path("manifest.json"));
        manifest_ = json::parse(f);
    }
    // The "--" ends rm's options, so the directory name can only be taken as a path.
    static void TearDownTestSuite() {
        const lantern_test::process_result rm = lantern_test::run_process({ "rm", "-rf", "--", dir_ });
        EXPECT_TRUE(rm.ok()) << rm;
    }

    static std::string path(const std::string & name) { return dir_ + "/" + name; }

    // Reads a generated file with no practical size limit. A failed read is recorded without
    // ending the caller, since a gtest ASSERT cannot be used in a function that returns a value.
    static std::vector<uint8_t> bytes_of(const std::string & name) {
        std::vector<uint8_t> bytes;
        EXPECT_TRUE(image_decode::read_image_file(path(name).c_str(), SIZE_MAX, &bytes)) << name;
        return bytes;
    }

    static inline std::string dir_;
    static inline json        manifest_;
};

// Put into an output before a call that must fail: being non-empty, it shows up a cleared output
// as well as an overwritten one.
const std::vector<uint8_t> marker = { 7, 8, 9 };

TEST_F(ImageDecode, HeadersAndPixelsMatchTheWriter) {
    int decoded = 0;
    for (const json & c : manifest_) {
        if (!c.contains("expect")) {
            continue;
        }
        const std::string name = c["file"];
        const std::vector<uint8_t> bytes = bytes_of(name);
        image_decode::image_header h;
        ASSERT_TRUE(image_decode::read_image_header(bytes.data(), bytes.size(), &h)) << name;
        EXPECT_EQ(h.width, c["nx"].get<int>()) << name;
        EXPECT_EQ(h.height, c["ny"].get<int>()) << name;
        EXPECT_EQ(h.channels, c["channels"].get<int>()) << name;
        std::vector<uint8_t> rgb;
        ASSERT_TRUE(image_decode::decode_image_rgb(bytes.data(), bytes.size(), h, &rgb)) << name;
        const std::vector<uint8_t> expect = bytes_of(c["expect"]);
        ASSERT_EQ(rgb.size(), expect.size()) << name;
        // Differences are counted so that a bad image gives one message with its extent, not one
        // per byte. The size assertion above keeps the index within both vectors.
        size_t differing = 0;
        for (size_t i = 0; i < rgb.size(); ++i) {
            differing += rgb[i] != expect[i];
        }
        EXPECT_EQ(differing, 0u) << name;
        ++decoded;
    }
    // Without a floor, a manifest with no "expect" entries would skip every iteration and pass.
    EXPECT_GE(decoded, 30);
}

TEST_F(ImageDecode, RefusedFilesLeaveTheOutputAlone) {
    int refused = 0;
    for (const json & c : manifest_) {
        if (!c.contains("refused")) {
            continue;
        }
        const std::string name = c["file"];
        const std::vector<uint8_t> bytes = bytes_of(name);
        image_decode::image_header h;
        const bool header = image_decode::read_image_header(bytes.data(), bytes.size(), &h);
        // These entries end here: they are not decoded and do not count towards the minimum below.
        if (c["refused"].get<std::string>().find("pixels a side") != std::string::npos) {
            // the projector's limit, not the decoder's: the header reads
            EXPECT_TRUE(header) << name;
            continue;
        }
        std::vector<uint8_t> rgb = marker;
        // A file may be refused at either stage. When the header fails, the && skips the decode,
        // so h is not used.
        EXPECT_FALSE(header && image_decode::decode_image_rgb(bytes.data(), bytes.size(), h, &rgb)) << name;
        EXPECT_EQ(rgb, marker) << name;
        ++refused;
    }
    EXPECT_GE(refused, 12);
}

TEST_F(ImageDecode, ADecodeIsHeldToItsHeader) {
    for (const char * name : { "rgb8.png", "adam7-11x7.png", "q90-420.jpg", "cmyk.jpg" }) {
        const std::vector<uint8_t> bytes = bytes_of(name);
        image_decode::image_header h;
        ASSERT_TRUE(image_decode::read_image_header(bytes.data(), bytes.size(), &h));
        image_decode::image_header wider = h, taller = h, other = h;
        wider.width += 1;
        taller.height += 1;
        // Always differs from the real count: 3 becomes 4, and anything else, such as 4 or 1,
        // becomes 3.
        other.channels = h.channels == 3 ? 4 : 3;
        image_decode::image_header none;
        for (const image_decode::image_header & wrong : { wider, taller, other, none }) {
            std::vector<uint8_t> rgb = marker;
            EXPECT_FALSE(image_decode::decode_image_rgb(bytes.data(), bytes.size(), wrong, &rgb)) << name;
            EXPECT_EQ(rgb, marker) << name;
        }
    }
}

TEST_F(ImageDecode, ShortAndMissingInputsAreRefused) {
    const std::vector<uint8_t> png = bytes_of("rgb8.png"), jpg = bytes_of("q95-444.jpg");
    image_decode::image_header h;
    // The PNG signature is 8 bytes, so 7 cuts it and 8 leaves nothing after it. The IHDR chunk
    // ends at byte 33, so 40 stops inside the next chunk's length and type. For JPEG, 1 byte is
    // half of the opening marker and 2 are that marker alone.
    const struct {
        const uint8_t * bytes;
        size_t          size;
    } cases[] = {
        { nullptr, png.size() }, { png.data(), 0 }, { png.data(), 7 }, { png.data(), 8 }, { png.data(), 40 },
        { jpg.data(), 1 },       { jpg.data(), 2 }, { jpg.data(), 20 },
    };
    for (const auto & c : cases) {
        EXPECT_FALSE(image_decode::read_image_header(c.bytes, c.size, &h)) << c.size;
    }
    EXPECT_FALSE(image_decode::read_image_header(png.data(), png.size(), nullptr));
    ASSERT_TRUE(image_decode::read_image_header(png.data(), png.size(), &h));
    EXPECT_FALSE(image_decode::decode_image_rgb(nullptr, png.size(), h, nullptr));
    EXPECT_FALSE(image_decode::decode_image_rgb(png.data(), png.size(), h, nullptr));
    std::vector<uint8_t> rgb = marker;
    // h comes from the whole file, so the refusal must come from the decode. The closing IEND
    // chunk takes 12 bytes, so dropping 20 also cuts 8 from the chunk before it.
    EXPECT_FALSE(image_decode::decode_image_rgb(png.data(), png.size() - 20, h, &rgb));
    EXPECT_EQ(rgb, marker);
}

TEST_F(ImageDecode, FilesAreReadWholeWithinTheirLimit) {
    std::vector<uint8_t> whole = bytes_of("rgb8.png");
    // An empty file would make size() - 1 below wrap round to SIZE_MAX, which is no limit at all.
    ASSERT_FALSE(whole.empty());
    std::vector<uint8_t> read = marker;
    EXPECT_TRUE(image_decode::read_image_file(path("rgb8.png").c_str(), whole.size(), &read));
    EXPECT_EQ(read, whole);
    // The successful read replaced the marker. Set again here, it serves all four failing reads,
    // which are checked together at the end.
    read = marker;
    EXPECT_FALSE(image_decode::read_image_file(path("rgb8.png").c_str(), whole.size() - 1, &read));
    EXPECT_FALSE(image_decode::read_image_file(path("absent.png").c_str(), SIZE_MAX, &read));
    // On Linux a directory can be opened for reading and fails only when read, a different path
    // from the absent file above.
    EXPECT_FALSE(image_decode::read_image_file(dir_.c_str(), SIZE_MAX, &read));
    EXPECT_FALSE(image_decode::read_image_file(nullptr, SIZE_MAX, &read));
    EXPECT_EQ(read, marker);
}

} // namespace
