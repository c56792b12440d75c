// The video model: its four video blocks against a torch rendition, the
// trees of its UNet and VAE against the torch listing, the picture
// preprocessing against numpy, and a small random video model through
// img2vid end to end.

#include "sd-test-module.h"
#include "stable-diffusion-impl.h"
#include "util.h"
#include "video.h"

#include <cmath>
#include <fstream>

using namespace SD_NS;

namespace {

using sd_test::expect_close;
using sd_test::values;

// Covers the video model from single blocks up to whole requests. VideoBlocks groups the temporal
// blocks whose outputs are compared with reference data, and further tests compare parameter trees
// and picture preprocessing. tiny_video_model then wires a small image conditioner, UNet and VAE
// with seeded random weights into a context by hand, so that img2vid runs without a model file.
// Those tests check sizes, repeatability, log lines and refusals, as random weights give no
// meaningful picture. The last test goes through the real loader with a minimal file.
class VideoBlocks : public GGMLBlock {
public:
    VideoBlocks() {
        add_child<VideoResBlock>("vrb", 32, 16, 64);
        // Two heads of 32 must make up the 64 input channels, and the depth of 1 must equal the
        // time depth; TransformerInvariants shows both being enforced.
        add_child<SpatialVideoTransformer>("svt", 64, 2, 32, 1, 24);
        add_child<VideoResnetBlock>("vrn", 32, 64, 3);
        add_child<AE3DConv>("ae3", 64, 3, std::pair<int, int>{ 3, 3 }, std::pair<int, int>{ 1, 1 },
                            std::pair<int, int>{ 1, 1 }, std::pair<int, int>{ 1, 1 }, true, 3);
    }
};

TEST(SdVideoBlocks, MatchTorch) {
    sd_test::scratch_dir dir;
    const std::string path = dir.file("video.safetensors");
    ASSERT_TRUE(sd_test::run_oracle("video_ref.py", path));
    // The script writes two files: the weights at path, and the inputs and expected outputs beside
    // it with the suffix ".ref".
    auto ref = sd_test::read_fixture(path + ".ref");
    ggml_backend_t cpu = ggml_backend_cpu_init();
    {
        sd_test::BlockModule<VideoBlocks> m(cpu);
        // Comes before loading, which writes into this buffer.
        ASSERT_TRUE(m.alloc_params_backend_buffer());
        std::map<std::string, ggml_tensor *> tensors;
        m.blocks.get_param_tensors(tensors);
        // The mixing factor sits at different depths: vrb holds it in a time_mixer child, vrn
        // directly. Weights are found by these names, so a renamed child would miss its tensor.
        for (const char * name : { "vrb.time_mixer.mix_factor", "vrb.time_stack.emb_layers.1.weight",
                                   "svt.time_stack.0.ff_in.net.0.proj.weight", "svt.time_pos_embed.2.bias",
                                   "vrn.mix_factor", "vrn.time_stack.out_layers.3.weight",
                                   "ae3.time_mix_conv.weight" }) {
            EXPECT_EQ(tensors.count(name), 1u) << name;
        }
        EXPECT_EQ(tensors.at("vrn.time_stack.in_layers.2.weight")->ne[1], 3); // the temporal kernel
        ModelLoader loader;
        ASSERT_TRUE(loader.init_from_file(path));
        ASSERT_TRUE(loader.load_tensors(tensors, cpu));
        // The blend weight is the sigmoid of the stored factor, not the factor itself: 0.4 gives 1
        // / (0.670 + 1) = 0.599.
        EXPECT_FLOAT_EQ(m.blocks.child<VideoResBlock>("vrb")->child<AlphaBlender>("time_mixer")->get_alpha(),
                        1.0f / (expf(-0.4f) + 1.0f));

        lantern_test::context_holder host(64 << 20);
        ggml_tensor * x32 = sd_test::host_tensor(host, ref["in.x32"]);
        ggml_tensor * x64 = sd_test::host_tensor(host, ref["in.x64"]);
        ggml_tensor * emb = sd_test::host_tensor(host, ref["in.emb"]);
        ggml_tensor * ctx = sd_test::host_tensor(host, ref["in.ctx"]);
        const struct {
            const char *                                      name;
            double                                            tolerance;
            // std::function lets lambdas of different types share one table. They refer to the
            // input tensors above by reference and are valid only within this scope.
            std::function<ggml_tensor *(ggml_context *)> build;
        } cases[] = {
            { "vrb", 2e-4,
              [&](ggml_context * c) { return m.blocks.child<VideoResBlock>("vrb")->forward(c, x32, emb, 3); } },
            // Two transformer blocks and three feed-forward stages of
            // half-precision tables in a row.
            { "svt", 6e-4,
              [&](ggml_context * c) { return m.blocks.child<SpatialVideoTransformer>("svt")->forward(c, x64, ctx, 3); } },
            { "vrn", 2e-4, [&](ggml_context * c) { return m.blocks.child<VideoResnetBlock>("vrn")->forward(c, x32); } },
            { "ae3", 2e-4, [&](ggml_context * c) { return m.blocks.child<AE3DConv>("ae3")->forward(c, x64); } },
        };
        for (const auto & c : cases) {
            ggml_tensor * out = nullptr;
            ASSERT_TRUE(m.run(c.build, &out, host)) << c.name;
            expect_close(out, ref[std::string("ref.") + c.name], c.name, c.tolerance);
        }
    }
    ggml_backend_free(cpu);
}

TEST(SdVideoBlocks, TransformerInvariants) {
    // Each line breaks one rule and keeps the other: here 2 * 32 = 64 matches the channels but
    // depth 2 does not equal the time depth; next, the depths agree but 64 is not 96.
    EXPECT_ASSERT_DEATH(SpatialVideoTransformer(64, 2, 32, 2, 24), "depth == time_depth");
    EXPECT_ASSERT_DEATH(SpatialVideoTransformer(96, 2, 32, 1, 24), "in_channels == inner_dim");
}

TEST(SdVideoTrees, MatchTheListing) {
    sd_test::scratch_dir dir;
    ASSERT_TRUE(sd_test::run_oracle("unet_listing.py", dir.file("listing.txt")));
    auto want = sd_test::read_listing(dir.file("listing.txt"));
    int64_t params = 0;
    UnetModelBlock svd(VERSION_SVD);
    // param_shapes also fills params, so the count is checked after this call.
    EXPECT_EQ(sd_test::param_shapes(svd, "model.diffusion_model", &params), want["SVD"]);
    EXPECT_EQ(params, 1524623082);
    // Four channels of noisy latent plus four of the conditioning picture's latent, joined along
    // the channels.
    EXPECT_EQ(svd.in_channels, 8);
    AutoencodingEngine vae(false, true);
    EXPECT_EQ(sd_test::param_shapes(vae, "first_stage_model", &params), want["svd-vae"]);
    // The video decoder has no 1x1 convolutions around the latent.
    EXPECT_EQ(vae.child_blocks.count("post_quant_conv") + vae.child_blocks.count("quant_conv"), 0u);
    // With the convolutions around the latent gone, a decode-only video engine is left with just
    // one child, where the picture engine has two.
    EXPECT_EQ(AutoencodingEngine(true, true).child_blocks.size(), 1u);
}

// Copies v into a malloc'd buffer, which the caller has to release with free. The size is taken
// from v alone, so v must hold exactly w * h * c values.
sd_image_f32_t picture(uint32_t w, uint32_t h, uint32_t c, const std::vector<float> & v) {
    sd_image_f32_t image = { w, h, c, (float *) malloc(v.size() * sizeof(float)) };
    memcpy(image.data, v.data(), v.size() * sizeof(float));
    return image;
}

TEST(SdVideoPictures, PreprocessingMatchesNumpy) {
    sd_test::scratch_dir dir;
    ASSERT_TRUE(sd_test::run_oracle("svd_pictures.py", dir.file("pictures.safetensors")));
    auto ref = sd_test::read_fixture(dir.file("pictures.safetensors"));
    // A 512 x 768 picture: scale 0.4375, resized to 224 x 336, rows 56 to
    // 279 of it kept.
    sd_image_f32_t image = picture(512, 768, 3, ref["image"].data);
    sd_image_f32_t pre   = clip_preprocess(image, 224);
    ASSERT_NE(pre.data, nullptr);
    EXPECT_EQ(pre.width, 224u);
    EXPECT_EQ(pre.height, 224u);
    // Equality is exact here, with no tolerance: even a reordered floating-point operation in the
    // resize or the normalization can make this fail.
    EXPECT_EQ(std::vector<float>(pre.data, pre.data + 224 * 224 * 3), ref["clip"].data);
    sd_image_f32_t resized = resize_sd_image_f32_t(image, 100, 60);
    EXPECT_EQ(std::vector<float>(resized.data, resized.data + 100 * 60 * 3), ref["resized"].data);
    // Resizing to the same size must return the values unchanged, and in a buffer of its own,
    // since both are freed below.
    sd_image_f32_t same = resize_sd_image_f32_t(image, 512, 768);
    EXPECT_EQ(std::vector<float>(same.data, same.data + 512 * 768 * 3), ref["image"].data);
    free(pre.data);
    free(resized.data);
    free(same.data);
    free(image.data);

    // Pictures these functions cannot take give empty ones; a side of three
    // pixels rounds its scale down, and the crop still stays inside.
    sd_image_f32_t narrow = picture(3, 5, 3, std::vector<float>(45, 128.0f));
    sd_image_f32_t pre3   = clip_preprocess(narrow, 224);
    ASSERT_NE(pre3.data, nullptr);
    // Interpolating a picture of one constant value gives that value again, so the expected pixel
    // needs only the scaling by 255 and the normalization.
    EXPECT_NEAR(pre3.data[0], (128.0f / 255 - means[0]) / stds[0], 1e-5);
    free(pre3.data);
    // Covers a zero and a negative target side, a zero crop size, a picture without width and one
    // without data. The results own no buffer, so nothing is freed for them.
    for (auto p : { resize_sd_image_f32_t(narrow, 0, 4), resize_sd_image_f32_t(narrow, 4, -1),
                    clip_preprocess(narrow, 0), clip_preprocess({ 0, 5, 3, narrow.data }, 224),
                    sd_image_t_to_sd_image_f32_t({ 0, 0, 3, nullptr }) }) {
        EXPECT_EQ(p.data, nullptr);
        EXPECT_EQ(p.width, 0u);
    }
    free(narrow.data);
    uint8_t px[6] = { 0, 1, 2, 253, 254, 255 };
    sd_image_f32_t two = sd_image_t_to_sd_image_f32_t({ 2, 1, 3, px });
    // The conversion keeps the range 0 to 255 and does not scale to 0 to 1.
    EXPECT_EQ(std::vector<float>(two.data, two.data + 6), (std::vector<float>{ 0, 1, 2, 253, 254, 255 }));
    normalize_sd_image_f32_t(two, means, stds);
    // Normalizing works in place and does not divide by 255, in contrast to clip_preprocess, whose
    // expected value above contains that division.
    EXPECT_FLOAT_EQ(two.data[5], (255.0f - means[2]) / stds[2]);
    free(two.data);
    // Bilinear weights with 0.5 across and 0.25 down: the upper two values get 0.375 each and the
    // lower two 0.125 each, so the result is 0.375 + 0.75 + 0.375 + 0.5 = 2.
    EXPECT_FLOAT_EQ(interpolate(1, 2, 3, 4, 0.5f, 0.25f), 1 * 0.5f * 0.75f + 2 * 0.5f * 0.75f + 3 * 0.5f * 0.25f +
                                                            4 * 0.5f * 0.25f);
}

// A small random video model behind the test seam: image conditioner, UNet
// and video VAE of small sizes, in a context of the video generation.
struct tiny_video_model {
    ggml_backend_t cpu = ggml_backend_cpu_init();
    sd_ctx_t       ctx;

    tiny_video_model() {
        StableDiffusionGGML * sd = new StableDiffusionGGML();
        // The context holds the only pointer through which this object is deleted, in the
        // destructor below.
        ctx.sd         = sd;
        sd->backend    = cpu;
        sd->version    = VERSION_SVD;
        sd->n_threads  = 4;
        sd->denoiser   = std::make_shared<CompVisVDenoiser>();
        float alphas[TIMESTEPS];
        calculate_alphas_cumprod(alphas);
        // Nothing is loaded from a file here, so the noise schedule has to be filled in by hand
        // before any sampling.
        sd->denoiser->schedule->set_alphas_cumprod(alphas);
        CLIPVisionParams vision;
        vision.hidden_size = 32, vision.intermediate_size = 64, vision.n_head = 2, vision.n_layer = 1;
        // Has to equal the UNet's context_dim of 24 below, because the projected image embedding
        // is what the cross-attention reads.
        vision.projection_dim = 24;
        UNetParams unet = UNetParams::of(VERSION_SVD);
        // Two levels with attention at both, at full and at half resolution. The levels are 32 and
        // 64 channels wide, which heads of 16 channels divide into 2 and 4.
        unet.num_res_blocks = 1, unet.attention_resolutions = { 1, 2 }, unet.channel_mult = { 1, 2 };
        unet.transformer_depth = { 1, 1 }, unet.time_embed_dim = 64, unet.num_head_channels = 16;
        unet.context_dim = 24, unet.model_channels = 32;
        VAEParams vae;
        // Four levels mean three halvings even though no level widens, so the latent keeps the
        // usual factor of 8 between picture and latent sides.
        vae.ch = 32, vae.ch_mult = { 1, 1, 1, 1 }, vae.num_res_blocks = 1;
        sd->clip_vision       = std::make_shared<FrozenCLIPVisionEmbedder>(cpu, GGML_TYPE_F32, vision);
        sd->diffusion_model   = std::make_shared<UNetModel>(cpu, GGML_TYPE_F32, VERSION_SVD, unet);
        // Not decode-only, since the encoder is needed to turn the input picture into a latent;
        // the second flag selects the video decoder.
        sd->first_stage_model = std::make_shared<AutoEncoderKL>(cpu, GGML_TYPE_F32, false, true, vae);
        std::map<std::string, ggml_tensor *> tensors;
        // The three prefixes keep the parameters of the networks apart in one map. They serve as
        // keys only, as no file is read.
        sd->clip_vision->get_param_tensors(tensors, "cond_stage_model.");
        sd->diffusion_model->get_param_tensors(tensors, "model.diffusion_model");
        sd->first_stage_model->get_param_tensors(tensors, "first_stage_model");
        // EXPECT is used because GoogleTest's fatal assertions cannot stand in a constructor. The
        // buffers must exist before the loop below sets any tensor.
        EXPECT_TRUE(sd->clip_vision->alloc_params_backend_buffer());
        EXPECT_TRUE(sd->diffusion_model->alloc_params_backend_buffer());
        EXPECT_TRUE(sd->first_stage_model->alloc_params_backend_buffer());
        // The fixed seed and the sorted order of std::map give each tensor the same values in
        // every run. Renaming a parameter can change that order and with it the weights.
        std::mt19937 rng(12);
        for (auto & pair : tensors) {
            ggml_tensor * t = pair.second;
            std::vector<float> v = lantern_test::randn(rng, ggml_nelements(t), 0.1f);
            // Some parameters may be half precision even though the networks are built with F32,
            // so the tensor's own type decides the format written.
            if (t->type == GGML_TYPE_F16) {
                std::vector<ggml_fp16_t> h(v.size());
                ggml_fp32_to_fp16_row(v.data(), h.data(), (int64_t) v.size());
                ggml_backend_tensor_set(t, h.data(), 0, ggml_nbytes(t));
            } else {
                // Relies on the tensor being F32: ggml_nbytes(t) then equals the size of v in
                // bytes.
                ggml_backend_tensor_set(t, v.data(), 0, ggml_nbytes(t));
            }
        }
    }
    ~tiny_video_model() { delete ctx.sd; }
};

// The frames of a request as one byte string each.
std::vector<std::string> frames_of(sd_image_t * out, int n) {
    std::vector<std::string> frames;
    for (int i = 0; out != nullptr && i < n; i++) {
        EXPECT_EQ(out[i].channel, 3u);
        // Copies the pixels with an explicit length, since they may contain zero bytes, and does
        // so before the buffer is freed.
        frames.emplace_back((const char *) out[i].data, out[i].width * out[i].height * 3);
        free(out[i].data);
    }
    free(out);
    return frames;
}

TEST(SdVideoModel, TinyModelMakesItsFramesEndToEnd) {
    tiny_video_model m;
    std::vector<uint8_t> px(40 * 24 * 3);
    for (size_t i = 0; i < px.size(); i++) {
        // The cast wraps at 256, for example 51 * 5 + 3 = 258 becomes 2, so the picture is varied
        // yet the same in each run.
        px[i] = (uint8_t) (i * 5 + 3);
    }
    const sd_image_t input = { 40, 24, 3, px.data() }; // resized to the request's size
    std::string log;
    // Runs one request with a fixed seed and keeps its console output in log for the checks that
    // follow. Level 1 is needed for messages to appear at all, and level 0 is set again before any
    // result is checked.
    auto request = [&](float min_cfg, float cfg) {
        sd_image_t * out = nullptr;
        set_sd_log_level(1);
        log = sd_test::capture_stdout(
            [&] { out = img2vid(&m.ctx, input, 32, 48, 3, 127, 6, 0.02f, min_cfg, cfg, EULER, 2, 42); });
        set_sd_log_level(0);
        EXPECT_NE(out, nullptr) << log;
        return frames_of(out, 3);
    };
    const std::vector<std::string> frames = request(1.0f, 2.5f);
    ASSERT_EQ(frames.size(), 3u);
    // Width times height times three bytes, 4608, in the size requested and not that of the 40 x
    // 24 input.
    EXPECT_EQ(frames[0].size(), 32u * 48 * 3);
    EXPECT_NE(log.find("computing svd condition graph completed"), std::string::npos) << log;
    EXPECT_NE(log.find("img2vid completed"), std::string::npos);
    // The summaries of the conditioning: the picture, its moments, the
    // latent and the vector [768].
    EXPECT_NE(log.find("shape(32, 48, 3, 1)"), std::string::npos);
    // The sides are those of the picture divided by 8, 32 / 8 = 4 and 48 / 8 = 6; the 8 channels
    // are four means and four log variances.
    EXPECT_NE(log.find("shape(4, 6, 8, 1)"), std::string::npos);
    EXPECT_NE(log.find("shape(768, 1, 1, 1)"), std::string::npos);
    // The same request again gives the same frames; with guidance (the
    // unconditioned pass runs) others.
    EXPECT_EQ(request(1.0f, 2.5f), frames);
    // Only min_cfg changes, from 1.0 to 2.5, while cfg stays at 2.5; that alone has to give
    // different frames.
    const std::vector<std::string> guided = request(2.5f, 2.5f);
    EXPECT_EQ(request(2.5f, 2.5f), guided);
    EXPECT_NE(guided, frames);

    // Requests it cannot serve.
    const sd_image_t grey = { 40, 24, 1, px.data() };
    // Each call below departs from a valid request in one respect, beginning with a picture of one
    // channel where three are needed. Refusal means a null result, so there is nothing to free.
    EXPECT_EQ(img2vid(&m.ctx, grey, 32, 48, 3, 127, 6, 0.0f, 1.0f, 2.5f, EULER, 2, 1), nullptr);
    // 40 is a multiple of 8 but not of 16: it gives 5 latent rows, which the UNet cannot halve
    // evenly, while 48 gives 6.
    EXPECT_EQ(img2vid(&m.ctx, input, 32, 40, 3, 127, 6, 0.0f, 1.0f, 2.5f, EULER, 2, 1), nullptr);
    EXPECT_EQ(img2vid(&m.ctx, input, 32, 48, 0, 127, 6, 0.0f, 1.0f, 2.5f, EULER, 2, 1), nullptr);
    // 9 is cast to the enum to stand for a sampling method that is not supported.
    EXPECT_EQ(img2vid(&m.ctx, input, 32, 48, 3, 127, 6, 0.0f, 1.0f, 2.5f, (sample_method_t) 9, 2, 1), nullptr);
    EXPECT_EQ(img2vid(nullptr, input, 32, 48, 3, 127, 6, 0.0f, 1.0f, 2.5f, EULER, 2, 1), nullptr);
    // A video model has no text conditioner: the picture requests refuse it.
    const std::vector<uint8_t> rgb(32 * 48 * 3, 100);
    EXPECT_EQ(txt2img(&m.ctx, "a cat", "", -1, 7.0f, 32, 48, EULER, 2, 1, 1, nullptr, 0.0f), nullptr);
    EXPECT_EQ(img2img(&m.ctx, { 32, 48, 3, (uint8_t *) rgb.data() }, "a cat", "", -1, 7.0f, 32, 48, EULER, 2, 0.5f, 1,
                      1),
              nullptr);
}

TEST(SdVideoModel, FourteenFrames) {
    tiny_video_model m;
    const std::vector<uint8_t> px(16 * 16 * 3, 90);
    // The latent of a 16 x 16 picture is 2 x 2 and shrinks to 1 x 1 at the lower UNet level, the
    // least this model can halve. One step keeps the run with many frames short.
    sd_image_t * out = img2vid(&m.ctx, { 16, 16, 3, (uint8_t *) px.data() }, 16, 16, 14, 127, 6, 0.0f, 1.0f, 1.0f,
                               EULER_A, 1, 3);
    ASSERT_NE(out, nullptr);
    const std::vector<std::string> frames = frames_of(out, 14);
    ASSERT_EQ(frames.size(), 14u);
    for (const std::string & f : frames) {
        EXPECT_EQ(f.size(), 16u * 16 * 3);
    }
}

TEST(SdVideoModel, ConditionVectorAndZeroEmbeddings) {
    tiny_video_model m;
    lantern_test::context_holder work(16 << 20);
    ggml_tensor *c, *c_concat, *y;
    std::string log = sd_test::capture_stdout([&] {
        // Asks for the conditioning without a picture: the data pointer is null and the final
        // argument requests zero embeddings.
        std::tie(c, c_concat, y) = m.ctx.sd->get_svd_condition(work, { 0, 0, 3, nullptr }, 32, 48, 6, 127, 0.02f, true);
    });
    // Fatal, because the checks below read through these pointers.
    ASSERT_NE(y, nullptr);
    // 24 is the projection width of the conditioner, so there is one embedding vector for the
    // picture.
    EXPECT_EQ(ggml_nelements(c), 24);
    // The latent to be joined still has the request's size, 32 / 8 by 48 / 8, although no picture
    // was given.
    EXPECT_EQ(c_concat->ne[0], 4);
    EXPECT_EQ(c_concat->ne[1], 6);
    for (float v : values(c)) {
        // Compared exactly: the embedding is set to zero, not merely close to it.
        EXPECT_EQ(v, 0.0f);
    }
    // fps - 1, the motion bucket and the augmentation, 256 values each: the
    // cosines of value * exp(-ln(10000) * j / 128), then the sines.
    const std::vector<float> got = values(y);
    // The request asked for 6 frames per second, and 6 - 1 = 5 is what gets embedded.
    const float embedded[3] = { 5.0f, 127.0f, 0.02f };
    for (int b = 0; b < 3; b++) {
        for (int j = 0; j < 128; j++) {
            // For the motion bucket at j = 64 the frequency is exp(-ln(10000) / 2) = 0.01, so the
            // angle is 127 * 0.01 = 1.27, its cosine at index 256 + 64 and its sine at 256 + 128 +
            // 64.
            const double arg = embedded[b] * std::exp(-std::log(10000.0) * j / 128);
            EXPECT_NEAR(got[b * 256 + j], std::cos(arg), 1e-4) << b << " " << j;
            EXPECT_NEAR(got[b * 256 + 128 + j], std::sin(arg), 1e-4) << b << " " << j;
        }
    }
    EXPECT_NE(log.find("shape(768, 1, 1, 1)"), std::string::npos);
}

// A file the loader takes for a video model (the mixing factor of input
// block 8 names the generation): with a tiny autoencoder the load is refused
// before any network is built, since that decoder has no video form.
TEST(SdVideoModel, LoadRefusesATinyAutoencoder) {
    sd_test::scratch_dir dir;
    const std::string path = dir.file("svd.safetensors");
    // The smallest safetensors file that serves: one F32 value, whose data_offsets count from the
    // end of the header and cover its 4 bytes.
    const std::string header =
        R"({"model.diffusion_model.input_blocks.8.0.time_mixer.mix_factor":)"
        R"({"dtype":"F32","shape":[1],"data_offsets":[0,4]}})";
    {
        std::ofstream f(path, std::ios::binary);
        // The format starts with the header length as 64 bits in little-endian order. Writing the
        // integer's own bytes matches that on a little-endian machine.
        const uint64_t n = header.size();
        const float    mix = 0.0f;
        f.write((const char *) &n, sizeof(n));
        f.write(header.data(), (std::streamsize) n);
        f.write((const char *) &mix, sizeof(mix));
    }
    // Without level 1 the captured log would lack the messages checked below.
    set_sd_log_level(1);
    sd_ctx_t * ctx = nullptr;
    const std::string log = sd_test::capture_stdout([&] {
        // The autoencoder file is not created in this directory; naming a path is enough for the
        // refusal. The stream above is closed by its scope, so the model file is complete when it
        // is opened here.
        ctx = new_sd_ctx(path.c_str(), "", dir.file("taesd.safetensors").c_str(), "", "", "", false, false, false, 2,
                         SD_TYPE_F16, CUDA_RNG, DEFAULT, false);
    });
    set_sd_log_level(0);
    EXPECT_EQ(ctx, nullptr);
    // Seeing the version first shows that the file was recognized as a video model, so the refusal
    // comes from the autoencoder and not from an unreadable file.
    EXPECT_NE(log.find("Stable Diffusion SVD"), std::string::npos) << log;
    EXPECT_NE(log.find("the tiny autoencoder cannot decode the frames of a video model"), std::string::npos) << log;
}

} // namespace
