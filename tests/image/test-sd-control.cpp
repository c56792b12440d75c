// The tiny autoencoder against two torch nn.Sequential stacks, and the
// ControlNet against a torch rendition of its tree: its residuals, the UNet
// that takes them, the hint cache, and the sampler's ControlNet path (a
// strength of 0 equals a run without control).

#include "control.h"
#include "sd-test-module.h"
#include "stable-diffusion-impl.h"
#include "tae.h"
#include "util.h"


using namespace SD_NS;

namespace {

using sd_test::expect_close;
using sd_test::values;

// Checks the tiny autoencoder and the ControlNet, first on their own and then inside
// StableDiffusionGGML. The tree tests compare names, shapes and counts and compute nothing. In the
// torch tests an oracle script writes weights and reference tensors to a scratch directory, and
// the computed results must match them within a tolerance. The ControlNet case is one long
// sequence on a shared network whose hint features and residuals outlive each compute until
// free_outputs, so its steps depend on their order.
std::set<std::string> children_of(const GGMLBlock & block) {
    std::set<std::string> names;
    for (const auto & pair : block.child_blocks) {
        names.insert(pair.first);
    }
    return names;
}

TEST(SdTaesd, TreesAndNames) {
    TinyDecoder decoder;
    std::set<std::string> want;
    // The gaps at 1, 5, 10 and 15 are places in the nn.Sequential without weights, an activation
    // and the upsampling steps. They still count, because the position is part of each weight's
    // name.
    for (int p : { 0, 2, 3, 4, 6, 7, 8, 9, 11, 12, 13, 14, 16, 17, 18 }) {
        want.insert(std::to_string(p));
    }
    EXPECT_EQ(children_of(decoder), want);
    TinyEncoder encoder;
    want.clear();
    for (int p = 0; p <= 14; p++) {
        want.insert(std::to_string(p));
    }
    EXPECT_EQ(children_of(encoder), want);
    // Three convolutions of stride 2 halve the picture three times, so a side of 512 becomes 64.
    for (int p : { 2, 6, 10 }) {
        const Conv2d * down = encoder.child<Conv2d>(std::to_string(p));
        EXPECT_EQ(down->stride.first, 2);
        EXPECT_FALSE(down->bias);
    }
    EXPECT_EQ(children_of(TAESD(true)), (std::set<std::string>{ "decoder.layers" }));
    TAESD full(false);
    EXPECT_EQ(children_of(full), (std::set<std::string>{ "decoder.layers", "encoder.layers" }));
    lantern_test::context_holder ctx(1024 * ggml_tensor_overhead(), true);
    full.init(ctx, GGML_TYPE_F32);
    std::map<std::string, ggml_tensor *> tensors;
    full.get_param_tensors(tensors);
    for (const char * name : { "decoder.layers.0.weight", "decoder.layers.0.bias", "decoder.layers.2.conv.4.bias",
                               "decoder.layers.6.weight", "decoder.layers.18.bias", "encoder.layers.1.conv.0.weight",
                               "encoder.layers.14.bias" }) {
        EXPECT_EQ(tensors.count(name), 1u) << name;
    }
    // Position 6 is a convolution without bias. The block at 2 keeps its channel count, so its
    // skip path is the identity and has no weight.
    EXPECT_EQ(tensors.count("decoder.layers.6.bias"), 0u);
    EXPECT_EQ(tensors.count("decoder.layers.2.skip.weight"), 0u);
}

TEST(SdTaesd, MatchesTorch) {
    sd_test::scratch_dir dir;
    const std::string path = dir.file("taesd.safetensors");
    // The script writes the weights to the given path and the reference tensors next to it, under
    // the same name with ".ref" added.
    ASSERT_TRUE(sd_test::run_oracle("taesd_ref.py", path));
    auto ref = sd_test::read_fixture(path + ".ref");
    ggml_backend_t cpu = ggml_backend_cpu_init();
    {
        TinyAutoEncoder tae(cpu, GGML_TYPE_F32, false);
        EXPECT_EQ(tae.get_desc(), "taesd");
        ASSERT_TRUE(tae.load_from_file(path));
        lantern_test::context_holder host(64 << 20);
        const struct {
            const char * in;
            const char * out;
            bool         decode;
        } cases[] = { { "z", "decoded", true }, { "z30", "decoded30", true }, { "image", "encoded", false } };
        // One instance serves decoding and encoding in turn, and its compute memory is released
        // only after the loop.
        for (const auto & c : cases) {
            ggml_tensor * out = nullptr;
            ASSERT_TRUE(tae.compute(4, sd_test::host_tensor(host, ref[c.in]), c.decode, &out, host));
            // A few convolutions deep: im2col rounds to half between them,
            // which a changed summation order flips now and then.
            expect_close(out, ref[c.out], c.out, 2e-3);
        }
        tae.free_compute_allocr();
        // An encode of a picture with other than three channels is refused.
        ggml_tensor * out = nullptr;
        // The latent itself serves as the wrong picture here.
        EXPECT_FALSE(tae.compute(2, sd_test::host_tensor(host, ref["z"]), false, &out, host));

        // Decode-only, a full file loads (its encoder weights skipped); the
        // first stage runs it without mapping, whole when a latent is smaller
        // than a tile, and limits the picture to [0, 1].
        StableDiffusionGGML sd;
        sd.n_threads            = 4;
        sd.use_tiny_autoencoder = true;
        sd.vae_tiling           = true;
        // The last argument makes it decode-only, which the missing encoder.layers child confirms
        // after loading. This instance also holds its weights in F16, while the reference file
        // stays the same.
        sd.tae_first_stage      = std::make_shared<TinyAutoEncoder>(cpu, GGML_TYPE_F16, true);
        ASSERT_TRUE(sd.tae_first_stage->load_from_file(path));
        EXPECT_EQ(sd.tae_first_stage->taesd.child_blocks.count("encoder.layers"), 0u);
        ggml_tensor * z = sd_test::host_tensor(host, ref["z"]);
        ggml_tensor * picture = sd.decode_first_stage(host, z);
        ASSERT_NE(picture, nullptr);
        sd_test::fixture_tensor clamped = ref["decoded"];
        for (float & v : clamped.data) {
            // The raw decoder may overshoot, and the first stage cuts that off: 1.03 becomes 1 and
            // -0.02 becomes 0. The reference needs the same treatment before the two can be
            // compared.
            v = std::min(1.0f, std::max(0.0f, v));
        }
        expect_close(picture, clamped, "first stage", 2e-3);
        EXPECT_EQ(sd.encode_first_stage(host, picture), nullptr); // no encoder
    }
    ggml_backend_free(cpu);
}

UNetParams tiny_params() {
    // The ControlNet and the UNet are both built from these values, because each residual must
    // have the shape of the UNet feature it is added to. Two levels give 32 and 64 channels.
    UNetParams p;
    p.num_res_blocks        = 1;
    p.attention_resolutions = { 1, 2 };
    p.channel_mult          = { 1, 2 };
    p.transformer_depth     = { 1, 1 };
    p.time_embed_dim        = 64;
    p.num_heads             = 2;
    p.context_dim           = 24;
    p.model_channels        = 32;
    return p;
}

TEST(SdControlNet, TreesMatchTheListing) {
    sd_test::scratch_dir dir;
    ASSERT_TRUE(sd_test::run_oracle("unet_listing.py", dir.file("listing.txt")));
    auto want = sd_test::read_listing(dir.file("listing.txt"));
    for (SDVersion version : { VERSION_1_x, VERSION_XL }) {
        const std::string tree = std::string("cn-") + model_version_to_str[version];
        ControlNetBlock net(version);
        int64_t params = 0;
        // Also adds up the number of parameters, which is compared for 1.x below.
        EXPECT_EQ(sd_test::param_shapes(net, "", &params), want[tree]) << tree;
        // One residual per input block of the UNet and one for the middle
        // block: 13 for 1.x, 10 for XL.
        int zero_convs = 0;
        for (auto & pair : net.child_blocks) {
            // rfind with position 0 is a prefix test, and the boolean result adds 1 for each
            // match.
            zero_convs += pair.first.rfind("zero_convs.", 0) == 0 || pair.first == "middle_block_out.0";
        }
        // For 1.x the input blocks are the first convolution, four levels of two blocks and three
        // downsamplings, 12 in all, plus the middle. XL has three levels: 1 + 6 + 2 + 1 = 10.
        EXPECT_EQ(zero_convs, version == VERSION_XL ? 10 : 13);
        if (version == VERSION_1_x) {
            EXPECT_EQ(params, 361279120);
        }
    }
}

TEST(SdControlNet, MatchesTorchAndFeedsTheUNet) {
    sd_test::scratch_dir dir;
    ASSERT_TRUE(sd_test::run_oracle("controlnet_ref.py", dir.path));
    auto ref = sd_test::read_fixture(dir.file("ref.safetensors"));
    ggml_backend_t cpu = ggml_backend_cpu_init();
    {
        StableDiffusionGGML sd;
        sd.n_threads       = 4;
        sd.control_net     = std::make_shared<ControlNet>(cpu, GGML_TYPE_F32, VERSION_1_x, tiny_params());
        sd.diffusion_model = std::make_shared<UNetModel>(cpu, GGML_TYPE_F32, VERSION_1_x, tiny_params());
        // The struct shares ownership of the network, so this reference stays valid, and the
        // sampler further down uses the same object whose state is checked here.
        ControlNet & net   = *sd.control_net;
        EXPECT_EQ(net.get_desc(), "control_net");
        // The file's names begin with "control_model.", which the loader
        // strips.
        ASSERT_TRUE(net.load_from_file(dir.file("control.safetensors")));
        std::map<std::string, ggml_tensor *> unet_tensors;
        sd.diffusion_model->get_param_tensors(unet_tensors, "model.diffusion_model");
        // The tensors need their memory before load_tensors can write the file's data into them.
        ASSERT_TRUE(sd.diffusion_model->alloc_params_backend_buffer());
        ModelLoader loader;
        ASSERT_TRUE(loader.init_from_file(dir.file("unet.safetensors")));
        ASSERT_TRUE(loader.load_tensors(unet_tensors, cpu));

        lantern_test::context_holder host(64 << 20);
        ggml_tensor * x    = sd_test::host_tensor(host, ref["x"]);
        ggml_tensor * hint = sd_test::host_tensor(host, ref["hint"]);
        ggml_tensor * t    = sd_test::host_tensor(host, ref["t"]);
        ggml_tensor * c    = sd_test::host_tensor(host, ref["context"]);
        ASSERT_TRUE(net.compute(4, x, hint, t, c, nullptr));
        // With one block per level: the first convolution, a block, a downsampling and a block,
        // plus the middle block.
        ASSERT_EQ(net.control_outputs.size(), 5u);
        EXPECT_TRUE(net.hint_features_ready);
        expect_close(net.hint_features, ref["out.0"], "hint features", 1e-3);
        for (size_t i = 0; i < net.control_outputs.size(); i++) {
            // The fixture keeps the hint features as out.0, so residual i is compared with out.(i
            // + 1).
            expect_close(net.control_outputs[i], ref["out." + std::to_string(i + 1)], "residual " + std::to_string(i),
                         2e-3);
        }
        ggml_tensor * out = ggml_dup_tensor(host, x);
        // Here 0.7 is the strength by which the residuals are scaled before the UNet adds them.
        ASSERT_TRUE(sd.diffusion_model->compute(4, x, t, c, nullptr, nullptr, -1, net.control_outputs, 0.7f, &out));
        expect_close(out, ref["unet"], "UNet with controls", 2e-3);

        // Within a run the first hint's features stay, whatever the hint;
        // after free_outputs a new hint is used.
        ASSERT_TRUE(net.compute(4, x, hint, t, c, nullptr));
        // A copy is needed, since the next compute replaces the residuals.
        const std::vector<float> first = values(net.control_outputs[0]);
        ggml_tensor * other = ggml_dup_tensor(host, hint);
        ggml_set_f32(other, 0.25f);
        ASSERT_TRUE(net.compute(4, x, other, t, c, nullptr));
        // The second hint is a flat 0.25, so exactly equal residuals can only come from the kept
        // features of the first one.
        EXPECT_EQ(values(net.control_outputs[0]), first);
        net.free_outputs();
        EXPECT_TRUE(net.control_outputs.empty());
        EXPECT_FALSE(net.hint_features_ready);
        ASSERT_TRUE(net.compute(4, x, other, t, c, nullptr));
        EXPECT_NE(values(net.control_outputs[0]), first);
        net.free_outputs();
        net.free_outputs(); // nothing left: a no-op
        // Inputs the network cannot take are refused.
        ggml_tensor * small_hint = ggml_new_tensor_4d(host, GGML_TYPE_F32, 32, 32, 3, 1);
        EXPECT_FALSE(net.compute(2, x, small_hint, t, c, nullptr));
        // The last argument, null in the calls above, is not an input this 1.x network has, so a
        // tensor there is refused.
        EXPECT_FALSE(net.compute(2, x, hint, t, c, c));

        // Through the sampler: strength 0 is a run without control; another
        // strength changes the result. The residuals are released at the end.
        auto schedule = std::make_shared<DiscreteSchedule>();
        float alphas[TIMESTEPS];
        calculate_alphas_cumprod(alphas);
        // The schedule needs its alphas before get_sigmas can derive the noise levels from them,
        // and the denoiser must hold the same schedule that the sigmas come from.
        schedule->set_alphas_cumprod(alphas);
        sd.denoiser->schedule = schedule;
        const std::vector<float> sigmas = schedule->get_sigmas(2);
        // Zeros as the negative prompt differ from c, so the guidance scale of 7 has an effect and
        // both prompts pass through the sampler.
        ggml_tensor * uc = ggml_dup_tensor(host, c);
        ggml_set_f32(uc, 0.0f);
        auto run = [&](ggml_tensor * h, float strength) {
            ggml_tensor * latent = sd.sample(host, x, nullptr, c, nullptr, nullptr, uc, nullptr, nullptr, h, strength,
                                             7.0f, 7.0f, EULER, sigmas);
            EXPECT_NE(latent, nullptr);
            // Checked after each run, because features left behind would be reused for the next
            // run's hint.
            EXPECT_TRUE(net.control_outputs.empty());
            return latent != nullptr ? values(latent) : std::vector<float>();
        };
        const std::vector<float> plain = run(nullptr, 0.0f);
        // Passing a hint at strength 0 must not change a single bit, so the comparison is exact.
        EXPECT_EQ(run(hint, 0.0f), plain);
        EXPECT_NE(run(hint, 0.9f), plain);
    }
    ggml_backend_free(cpu);
}

} // namespace
