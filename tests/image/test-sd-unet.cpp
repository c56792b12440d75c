// The UNet blocks, the UNet trees and the VAE against an independent torch
// rendition written from the architecture tables.

#include "sd-test-module.h"
#include "unet.h"
#include "vae.h"

#include <sstream>

using namespace SD_NS;

namespace {

using sd_test::expect_close;

// Checks the network code numerically on the CPU backend: oracle scripts supply reference outputs,
// the C++ modules run on the same weights and inputs, and the results must agree within a
// tolerance. BlockSet only holds one block of each kind, and its child names are the prefixes
// under which the fixture stores weights and outputs. Parameters are allocated first, then
// collected by name, loaded and run. The tree test computes nothing and compares only names,
// shapes and counts. Modules live in an inner scope so that they are gone before their backend is
// freed.
class BlockSet : public GGMLBlock {
public:
    BlockSet() {
        add_child<ResBlock>("rb0", 64, 40, 64);
        add_child<ResBlock>("rb1", 64, 40, 96);
        add_child<GEGLU>("geglu", 32, 48);
        add_child<CrossAttention>("xattn", 32, 48, 2, 16);
        for (int d = 0; d < 3; d++) {
            add_child<SpatialTransformer>("st" + std::to_string(d), 64, 2, 32, d, 48);
        }
        add_child<DownSampleBlock>("down", 32, 32, false);
        add_child<UpSampleBlock>("up", 32, 32);
        add_child<DownSampleBlock>("vdown", 32, 32, true);
    }
};

// Loads a fixture's named weights into the tensors.
bool load_fixture(const std::string & path, std::map<std::string, ggml_tensor *> & tensors, ggml_backend_t backend) {
    ModelLoader loader;
    // The && stops at a file that cannot be opened, so load_tensors only runs on a loader that has
    // read its index.
    return loader.init_from_file(path) && loader.load_tensors(tensors, backend);
}

TEST(SdUnetBlocks, MatchTorch) {
    sd_test::scratch_dir dir;
    const std::string path = dir.file("blocks.safetensors");
    ASSERT_TRUE(sd_test::run_oracle("blocks_ref.py", path));
    // One file serves both readers: here its "in." inputs and "ref." outputs are used, and
    // load_fixture later takes the weights from it by tensor name.
    auto fx = sd_test::read_fixture(path);
    ggml_backend_t cpu = ggml_backend_cpu_init();
    {
        sd_test::BlockModule<BlockSet> m(cpu);
        // The tensors need their backend buffer before load_fixture can write weights into them.
        ASSERT_TRUE(m.alloc_params_backend_buffer());
        std::map<std::string, ggml_tensor *> tensors;
        m.blocks.get_param_tensors(tensors);
        // rb0 keeps 64 channels, so its input can be added to the output directly; rb1 goes from
        // 64 to 96 and needs a convolution on the skip path.
        EXPECT_EQ(tensors.count("rb0.skip_connection.weight"), 0u);
        EXPECT_EQ(tensors.count("rb1.skip_connection.weight"), 1u);
        // st0 has depth 0, so it holds no transformer blocks at all; st1 and st2 cover one and
        // two.
        EXPECT_EQ(tensors.count("st0.transformer_blocks.0.attn1.to_q.weight"), 0u);
        // GEGLU projects to twice its output width, one half being the gate for the other: 2 * 48
        // = 96. In ggml order ne[1] is the output side of a linear weight.
        EXPECT_EQ(tensors["geglu.proj.weight"]->ne[1], 96);
        ASSERT_TRUE(load_fixture(path, tensors, cpu));

        lantern_test::context_holder host(64 << 20);
        std::map<std::string, ggml_tensor *> in;
        for (auto & pair : fx) {
            // rfind with position 0 can only match at the start, so this is a prefix test. The
            // prefix stays in the key, hence the lookups by "in.x" below.
            if (pair.first.rfind("in.", 0) == 0) {
                in[pair.first] = sd_test::host_tensor(host, pair.second);
            }
        }
        const struct {
            const char * name;
            double       tolerance;
        } cases[] = {
            // A different summation order can flip the half-precision
            // rounding of an activation-table input or an im2col patch value
            // now and then (one half ulp, 2^-11 relative); the deeper blocks
            // get room for a few such flips.
            { "rb0", 1e-4 }, { "rb1", 1e-4 }, { "geglu", 1e-5 }, { "xattn", 1e-5 }, { "st0", 2e-4 },
            { "st1", 2e-4 }, { "st2", 2e-4 }, { "down", 1e-5 },  { "up", 1e-5 },    { "vdown", 1e-5 },
        };
        for (const auto & c : cases) {
            const std::string n = c.name;
            // Chooses the child by name because each block type has its own forward signature. A
            // case added to the table needs a matching branch here.
            auto build = [&](ggml_context * ctx) -> ggml_tensor * {
                BlockSet & b = m.blocks;
                if (n == "rb0" || n == "rb1") {
                    return b.child<ResBlock>(n)->forward(ctx, in["in.x"], in["in.emb"]);
                }
                if (n == "geglu") {
                    return b.child<GEGLU>(n)->forward(ctx, in["in.tokens"]);
                }
                if (n == "xattn") {
                    return b.child<CrossAttention>(n)->forward(ctx, in["in.tokens"], in["in.ctx1"]);
                }
                // Catches st0 to st2 by their first letter; no other case name starts with s.
                if (n[0] == 's') {
                    return b.child<SpatialTransformer>(n)->forward(ctx, in["in.x"], in["in.ctx"]);
                }
                if (n == "up") {
                    return b.child<UpSampleBlock>(n)->forward(ctx, in["in.img"]);
                }
                // Reached by both "down" and "vdown", which differ only in the last constructor
                // flag. An unmatched name would also land here and be taken for a DownSampleBlock.
                return b.child<DownSampleBlock>(n)->forward(ctx, in["in.img"]);
            };
            ggml_tensor * out = nullptr;
            ASSERT_TRUE(m.run(build, &out, host));
            expect_close(out, fx.at("ref." + n), n, c.tolerance);
        }
    }
    ggml_backend_free(cpu);
}

// Each tree's names and shapes against the listing of the torch rendition,
// with the tensor and parameter counts of the architecture tables.
TEST(SdUnetTrees, NamesShapesAndCounts) {
    sd_test::scratch_dir dir;
    const std::string path = dir.file("listing.txt");
    ASSERT_TRUE(sd_test::run_oracle("unet_listing.py", path));
    auto want = sd_test::read_listing(path);
    // Compares one tree with its section of the listing. Passing 0 for n_tensors skips the two
    // count checks, while names and shapes are still compared. A tree absent from the listing
    // yields an empty entry and so fails the comparison.
    auto check = [&](const std::string & tree, GGMLBlock & block, const std::string & prefix, size_t n_tensors,
                     int64_t n_params) {
        int64_t params = 0;
        const auto got = sd_test::param_shapes(block, prefix, &params);
        EXPECT_EQ(got, want[tree]) << tree;
        if (n_tensors > 0) {
            EXPECT_EQ(got.size(), n_tensors) << tree;
            EXPECT_EQ(params, n_params) << tree;
        }
    };
    UnetModelBlock v1(VERSION_1_x), v2(VERSION_2_x), xl(VERSION_XL);
    check("1.x", v1, "model.diffusion_model", 686, 859520964);
    check("2.x", v2, "model.diffusion_model", 0, 0);
    check("XL", xl, "model.diffusion_model", 0, 0);
    AutoencodingEngine vae(false, false);
    check("vae", vae, "first_stage_model", 248, 83653863);
    // Both versions have 640 channels at this block but split them differently: 1.x fixes the head
    // count, 8 * 80, and 2.x the head width, 10 * 64.
    EXPECT_EQ(v1.child<SpatialTransformer>("input_blocks.4.1")->n_head, 8);
    EXPECT_EQ(v1.child<SpatialTransformer>("input_blocks.4.1")->d_head, 80);
    EXPECT_EQ(v2.child<SpatialTransformer>("input_blocks.4.1")->n_head, 10);
    EXPECT_EQ(v2.child<SpatialTransformer>("input_blocks.4.1")->d_head, 64);
    EXPECT_EQ(xl.child_blocks.count("label_emb.0.0"), 1u);
    EXPECT_EQ(v1.child_blocks.count("label_emb.0.0"), 0u);
    // A skip is stored for the input convolution, for two residual blocks per level and for each
    // downsampling: 1 + 4 * 2 + 3 = 12 with four levels, 1 + 3 * 2 + 2 = 9 with the three of XL.
    EXPECT_EQ(v1.num_skips(), 12u);
    EXPECT_EQ(xl.num_skips(), 9u);
    AutoencodingEngine decode_only(true, false);
    EXPECT_EQ(decode_only.child_blocks.size(), 2u);
    EXPECT_EQ(vae.child_blocks.size(), 4u);
}

TEST(SdUnetTorch, FullSizeSd1xUNetOnASmallLatent) {
    sd_test::scratch_dir dir;
    ggml_backend_t cpu = ggml_backend_cpu_init();
    {
        UNetModel unet(cpu, GGML_TYPE_F16, VERSION_1_x);
        std::map<std::string, ggml_tensor *> tensors;
        // The prefix has to equal the one in the reference weights, since tensors are matched by
        // their full name.
        unet.get_param_tensors(tensors, "model.diffusion_model");
        auto ref = sd_test::load_oracle_weights(unet, tensors, "unet_ref.py", {}, dir);
        lantern_test::context_holder host(64 << 20);
        ggml_tensor * x   = sd_test::host_tensor(host, ref["x"]);
        ggml_tensor * t   = sd_test::host_tensor(host, ref["t"]);
        ggml_tensor * ctx = sd_test::host_tensor(host, ref["context"]);
        ggml_tensor * out = nullptr;
        ASSERT_TRUE(unet.compute(8, x, t, ctx, nullptr, nullptr, -1, {}, 0.0f, &out, host));
        expect_close(out, ref["out"], "SD 1.x UNet", 2e-3);
        // Inputs the network cannot take are refused, not aborted on.
        ggml_tensor * odd = ggml_new_tensor_4d(host, GGML_TYPE_F32, 12, 8, 4, 1);
        EXPECT_FALSE(unet.compute(2, odd, t, ctx, nullptr, nullptr, -1, {}, 0.0f, &out, host));
        // 1024 is the context width of 2.x; the cross-attention of 1.x takes 768.
        ggml_tensor * narrow = ggml_new_tensor_3d(host, GGML_TYPE_F32, 1024, 77, 1);
        EXPECT_FALSE(unet.compute(2, x, t, narrow, nullptr, nullptr, -1, {}, 0.0f, &out, host));
        // The sixth argument is null in the successful call above; a tensor there is refused for
        // this version.
        EXPECT_FALSE(unet.compute(2, x, t, ctx, nullptr, ctx, -1, {}, 0.0f, &out, host));
        unet.free_compute_allocr();
    }
    ggml_backend_free(cpu);
}

TEST(SdVaeTorch, DecodeAndEncode) {
    sd_test::scratch_dir dir;
    ggml_backend_t cpu = ggml_backend_cpu_init();
    {
        AutoEncoderKL vae(cpu, GGML_TYPE_F32, false);
        std::map<std::string, ggml_tensor *> tensors;
        vae.get_param_tensors(tensors, "first_stage_model");
        auto ref = sd_test::load_oracle_weights(vae, tensors, "vae_ref.py", {}, dir);
        lantern_test::context_holder host(64 << 20);
        ggml_tensor * out = nullptr;
        ASSERT_TRUE(vae.compute(8, sd_test::host_tensor(host, ref["z"]), true, &out, host));
        // Thirty-odd convolutions each round their input patches to half.
        expect_close(out, ref["decoded"], "VAE decode", 5e-3);
        // Until here out points at the decoded picture, whose shape is not that of the moments.
        out = nullptr;
        ASSERT_TRUE(vae.compute(8, sd_test::host_tensor(host, ref["image"]), false, &out, host));
        expect_close(out, ref["moments"], "VAE encode", 5e-3);

        AutoEncoderKL decode_only(cpu, GGML_TYPE_F32, true);
        ggml_tensor * none = nullptr;
        // Built with the decode-only flag, this model has no encoder to run.
        EXPECT_FALSE(decode_only.compute(2, sd_test::host_tensor(host, ref["image"]), false, &none, host));
        // The reverse mismatch: a picture of three channels is handed to the decoder, which takes
        // latents of four.
        EXPECT_FALSE(vae.compute(2, sd_test::host_tensor(host, ref["image"]), true, &none, host));
    }
    ggml_backend_free(cpu);
}

} // namespace
