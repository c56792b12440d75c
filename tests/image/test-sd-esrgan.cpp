// The ESRGAN upscaler: the network against a torch RRDBNet on one tile, the
// tiled upscale, the weight file of the full network, and the inputs the
// exported upscale refuses.

#include "esrgan.h"
#include "sd-test-module.h"
#include "util.h"

#include <climits>

using namespace SD_NS;

namespace {

// These two lines describe one network and must change together: the 1, 8 and 4 here are the
// script's blocks, feat and grow. If they disagree, the weights the script writes do not fit the
// module's tensors.
const RRDBNetParams tiny = { 1, 3, 3, 8, 4 };
const std::vector<std::string> tiny_args = { "blocks=1", "feat=8", "grow=4" };

// Reads t->data directly, so the tensor must hold contiguous 32-bit floats in host memory.
std::vector<float> tensor_values(ggml_tensor * t) {
    const float * p = (const float *) t->data;
    return std::vector<float>(p, p + ggml_nelements(t));
}

// The interleaved RGB bytes of a planar [W, H, 3] fixture of values in
// [0, 1], rounded to the nearest byte.
std::vector<uint8_t> to_bytes(const sd_test::fixture_tensor & t) {
    // The fixture's shape lists the slowest dimension first, [1, 3, H, W], so the width is the
    // last entry.
    const size_t W = (size_t) t.shape[3], H = (size_t) t.shape[2];
    std::vector<uint8_t> out(W * H * 3);
    for (size_t y = 0; y < H; y++) {
        for (size_t x = 0; x < W; x++) {
            for (size_t k = 0; k < 3; k++) {
                // Adding 0.5 before the cast turns truncation into rounding: 0.5 gives 127.5 + 0.5
                // = 128. Nothing is clamped, so a value outside [0, 1] would not fit the byte.
                out[(y * W + x) * 3 + k] = (uint8_t) (t.data[(k * H + y) * W + x] * 255.0f + 0.5f);
            }
        }
    }
    return out;
}

TEST(SdEsrgan, FullNetworkNamesShapesAndCount) {
    // Names, types and shapes are all this test looks at, so the module gets no backend and its
    // tensors are given no memory.
    ESRGAN esrgan(nullptr, GGML_TYPE_F16);
    std::map<std::string, ggml_tensor *> tensors;
    esrgan.rrdb_net.get_param_tensors(tensors);
    // Six blocks of three groups of five convolutions, each with a weight and a bias, make 180
    // tensors. The other 12 belong to six convolutions outside the blocks.
    EXPECT_EQ(esrgan.get_params_num(), 192u);
    ASSERT_EQ(tensors.size(), 192u);
    // Weight shapes read kernel width, kernel height, input channels, output channels. Inside a
    // group each convolution also sees the 32-channel results of those before it: conv4 takes 64 +
    // 3 * 32 = 160 channels and conv5 takes 64 + 4 * 32 = 192.
    const struct {
        const char * name;
        ggml_type    type;
        int64_t      ne[4];
    } rows[] = {
        { "conv_first.weight", GGML_TYPE_F16, { 3, 3, 3, 64 } },
        { "conv_first.bias", GGML_TYPE_F32, { 64, 1, 1, 1 } },
        { "body.0.rdb1.conv1.weight", GGML_TYPE_F16, { 3, 3, 64, 32 } },
        { "body.2.rdb2.conv4.weight", GGML_TYPE_F16, { 3, 3, 160, 32 } },
        { "body.5.rdb3.conv5.weight", GGML_TYPE_F16, { 3, 3, 192, 64 } },
        { "body.5.rdb3.conv5.bias", GGML_TYPE_F32, { 64, 1, 1, 1 } },
        { "conv_up2.weight", GGML_TYPE_F16, { 3, 3, 64, 64 } },
        { "conv_last.weight", GGML_TYPE_F16, { 3, 3, 64, 3 } },
        { "conv_last.bias", GGML_TYPE_F32, { 3, 1, 1, 1 } },
    };
    for (const auto & row : rows) {
        // Checked before the lookup below, because operator[] on a missing name would insert a
        // null pointer that is then dereferenced.
        ASSERT_EQ(tensors.count(row.name), 1u) << row.name;
        ggml_tensor * t = tensors[row.name];
        EXPECT_EQ(t->type, row.type) << row.name;
        for (int i = 0; i < 4; i++) {
            EXPECT_EQ(t->ne[i], row.ne[i]) << row.name << " dim " << i;
        }
    }
    EXPECT_EQ(esrgan.get_desc(), "esrgan");
    EXPECT_EQ(esrgan.scale, 4);
    EXPECT_EQ(esrgan.tile_size, 128);
}

TEST(SdEsrgan, OneTileMatchesTorch) {
    sd_test::scratch_dir dir;
    ggml_backend_t cpu = ggml_backend_cpu_init();
    {
        // The module lives in an inner scope so that it is destroyed before the backend it was
        // built on is freed.
        ESRGAN esrgan(cpu, GGML_TYPE_F16, tiny);
        std::map<std::string, ggml_tensor *> tensors;
        esrgan.rrdb_net.get_param_tensors(tensors);
        auto ref = sd_test::load_oracle_weights(esrgan, tensors, "esrgan_ref.py", tiny_args, dir);
        lantern_test::context_holder host(32 << 20);
        // A null output asks compute to create the result tensor in the host context, which
        // therefore needs room for 512 * 512 * 3 floats, about 3 MB, besides the input.
        ggml_tensor * out = nullptr;
        ASSERT_TRUE(esrgan.compute(4, sd_test::host_tensor(host, ref["x"]), &out, host));
        ASSERT_EQ(out->ne[0], 512);
        ASSERT_EQ(out->ne[1], 512);
        ASSERT_EQ(out->ne[2], 3);
        // ggml's [W, H, C] and torch's [C, H, W] have the same memory order, so the two results
        // compare element by element without rearranging.
        EXPECT_LT(sd_test::max_rel_error(tensor_values(out), ref["y"].data), 1e-3);
        // A 4-channel input does not fit the first convolution.
        ggml_tensor * rgba = ggml_new_tensor_4d(host, GGML_TYPE_F32, 8, 8, 4, 1);
        // The mismatch has to come back as false. An abort while the graph is built would end the
        // whole test program.
        EXPECT_FALSE(esrgan.compute(1, rgba, &out, host));
        esrgan.free_compute_allocr();
    }
    ggml_backend_free(cpu);
}

// The tiled upscale through the upscaler context: a one-tile picture gives
// torch's bytes; a larger one is the first tile's result where no other tile
// reaches, and the whole picture 4 times larger.
TEST(SdEsrgan, UpscaleTilesAndBytes) {
    sd_test::scratch_dir dir;
    const std::string path = dir.file("tiny.safetensors");
    // The script writes the weights to the given path and its input and output tensors beside
    // them, under the same name with .ref added.
    ASSERT_TRUE(sd_test::run_oracle("esrgan_ref.py", path, tiny_args));
    auto ref = sd_test::read_fixture(path + ".ref");
    UpscalerGGML upscaler(4);
    ASSERT_TRUE(upscaler.load_from_file(path, tiny));

    const std::vector<uint8_t> in = to_bytes(ref["x"]);
    // The last argument is 2 here and 4 further down, yet the result is 4 times larger in both
    // cases: the size follows the network's scale. The image struct takes a mutable pointer, hence
    // the cast.
    sd_image_t one = upscaler.upscale({ 128, 128, 3, const_cast<uint8_t *>(in.data()) }, 2);
    ASSERT_NE(one.data, nullptr);
    EXPECT_EQ(one.width, 512u);
    EXPECT_EQ(one.height, 512u);
    EXPECT_EQ(one.channel, 3u);
    // Bytes are truncated: torch's value times 255, floored, within one step
    // (the input bytes are the fixture's values rounded).
    int worst = 0;
    const auto & y = ref["y"].data;
    for (size_t yy = 0; yy < 512; yy++) {
        for (size_t x = 0; x < 512; x++) {
            for (size_t k = 0; k < 3; k++) {
                // The network can overshoot [0, 1], so torch's value is clamped before it is
                // scaled, as a byte cannot hold the excess.
                const float v    = std::min(1.0f, std::max(0.0f, y[(k * 512 + yy) * 512 + x]));
                const int   want = (int) (v * 255.0f);
                worst = std::max(worst, std::abs((int) one.data[(yy * 512 + x) * 3 + k] - want));
            }
        }
    }
    // Exact equality cannot be asked for, because flooring magnifies tiny differences: 127.001
    // becomes 127 but 126.999 becomes 126.
    EXPECT_LE(worst, 2);

    // 256 x 192: tiles at x 0, 96, 128 and y 0, 64.
    std::vector<uint8_t> big_in(256 * 192 * 3);
    // A repeatable noise picture without a random generator: bits 24 to 31 of the product become
    // the byte, so i = 1 gives 158. Neighbouring tiles thus see different content.
    for (size_t i = 0; i < big_in.size(); i++) {
        big_in[i] = (uint8_t) ((i * 2654435761u) >> 24);
    }
    std::vector<uint8_t> corner(128 * 128 * 3);
    for (size_t yy = 0; yy < 128; yy++) {
        // Rows are copied one at a time because the strides differ: 256 pixels in the large
        // picture, 128 in the corner.
        memcpy(&corner[yy * 128 * 3], &big_in[yy * 256 * 3], 128 * 3);
    }
    // Tiles advance by 96. A third column at 192 would run past 256, so it is pulled back to 256 -
    // 128 = 128; likewise the second row moves from 96 to 192 - 128 = 64.
    sd_image_t big = upscaler.upscale({ 256, 192, 3, big_in.data() }, 4);
    sd_image_t first = upscaler.upscale({ 128, 128, 3, corner.data() }, 4);
    ASSERT_NE(big.data, nullptr);
    ASSERT_NE(first.data, nullptr);
    EXPECT_EQ(big.width, 1024u);
    EXPECT_EQ(big.height, 768u);
    // The second tile's blend band starts at input 96, output 384; the
    // second row of tiles starts at input 64, output 256.
    int differ = 0;
    // Only the area untouched by blending is compared, 384 x 256 output pixels. The two pictures
    // have different row strides, and differ counts the rows that do not match.
    for (size_t yy = 0; yy < 256; yy++) {
        differ += memcmp(&big.data[yy * 1024 * 3], &first.data[yy * 512 * 3], 384 * 3) != 0;
    }
    EXPECT_EQ(differ, 0);
    // The pixel buffers come from malloc and belong to the caller.
    free(one.data);
    free(big.data);
    free(first.data);
}

TEST(SdEsrgan, ExportedContextLoadsAndRefusesUnusableInputs) {
    sd_test::scratch_dir dir;
    const std::string full = dir.file("full.safetensors");
    ASSERT_TRUE(sd_test::run_oracle("esrgan_ref.py", full, { "size=0" }));
    // The messages checked below are printed only while logging is on; the level goes back to 0 at
    // the end of the test.
    set_sd_log_level(1);
    upscaler_ctx_t * ctx = nullptr;
    const std::string log = sd_test::capture_stdout([&] { ctx = new_upscaler_ctx(full.c_str(), 2); });
    ASSERT_NE(ctx, nullptr);
    // Both lines are expected: the CUDA choice is logged first, then the fall back to the CPU on a
    // machine without such a device.
    EXPECT_NE(log.find("Using CUDA backend"), std::string::npos);
    EXPECT_NE(log.find("Using CPU backend"), std::string::npos);
    EXPECT_NE(log.find("Upscaler weight type: f16"), std::string::npos);
    EXPECT_NE(log.find("(192 tensors)"), std::string::npos);
    EXPECT_NE(log.find("esrgan model loaded"), std::string::npos);

    std::vector<uint8_t> pixels(260 * 260 * 4, 100);
    // Two rows have an odd side, which the tiling code asserts against, so they must be refused
    // before they reach it. 126 and 64 are smaller than a tile. The last two are even and large
    // enough, but 4 * 2^30 no longer fits 32 bits and UINT32_MAX - 1 turns negative as an int.
    // Their pixels do not exist, so the refusal must come before any read.
    const struct {
        uint32_t w, h, c;
        bool     data;
    } bad[] = {
        { 128, 128, 4, true },  { 128, 128, 1, true },  { 128, 128, 3, false }, { 129, 128, 3, true },
        { 128, 131, 3, true },  { 126, 128, 3, true },  { 128, 64, 3, true },   { 0, 0, 3, true },
        { 1u << 30, 128, 3, true }, { 128, UINT32_MAX - 1, 3, true },
    };
    for (const auto & b : bad) {
        sd_image_t out = upscale(ctx, { b.w, b.h, b.c, b.data ? pixels.data() : nullptr }, 4);
        EXPECT_EQ(out.data, nullptr) << b.w << "x" << b.h << "x" << b.c;
        EXPECT_EQ(out.width, 0u);
        EXPECT_EQ(out.height, 0u);
        EXPECT_EQ(out.channel, 0u);
    }
    sd_image_t none = upscale(nullptr, { 128, 128, 3, pixels.data() }, 4);
    EXPECT_EQ(none.data, nullptr);
    free_upscaler_ctx(ctx);
    // Freeing a null context must do nothing, so callers can clean up after a failed load without
    // a check.
    free_upscaler_ctx(nullptr);

    // A network with fewer blocks lacks names: each is reported, no context.
    const std::string short_net = dir.file("five.safetensors");
    // Five blocks are numbered 0 to 4, so every body.5 name is absent from the file.
    ASSERT_TRUE(sd_test::run_oracle("esrgan_ref.py", short_net, { "blocks=5", "size=0" }));
    upscaler_ctx_t * missing = nullptr;
    const std::string miss_log =
        sd_test::capture_stdout([&] { missing = new_upscaler_ctx(short_net.c_str(), 2); });
    EXPECT_EQ(missing, nullptr);
    EXPECT_NE(miss_log.find("tensor 'body.5.rdb3.conv5.bias' not in model file"), std::string::npos);
    EXPECT_NE(miss_log.find("load esrgan tensors from model loader failed"), std::string::npos);
    const std::string absent_log =
        sd_test::capture_stdout([&] { missing = new_upscaler_ctx(dir.file("absent").c_str(), 2); });
    EXPECT_EQ(missing, nullptr);
    EXPECT_NE(absent_log.find("init esrgan model loader from file failed"), std::string::npos);
    // A null path must be turned away before it is made into a string.
    EXPECT_EQ(new_upscaler_ctx(nullptr, 2), nullptr);
    set_sd_log_level(0);
}

} // namespace
