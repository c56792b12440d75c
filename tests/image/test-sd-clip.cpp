// The CLIP text and vision encoders against torch, and their trees.

#include "clip-conditioner.h"
#include "sd-test-module.h"
#include "util.h"

#include <sys/stat.h>

using namespace SD_NS;

namespace {

// Compares encoder outputs computed on the CPU backend with reference values from oracle scripts,
// and checks block names and settings without running them. The torch cases share one path: build
// the model, let load_oracle_weights fill its tensors and hand back the reference values, run
// compute, then pass the flattened output to expect_close, which judges the largest absolute error
// relative to the largest reference magnitude. The backend is created before the model and freed
// after the inner scope has destroyed it.
void expect_close(const std::vector<float> & got, const std::vector<float> & want, double tol, const char * what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    double worst = 0, scale = 0;
    for (size_t i = 0; i < got.size(); i++) {
        worst = std::max(worst, (double) std::fabs(got[i] - want[i]));
        scale = std::max(scale, (double) std::fabs(want[i]));
    }
    // The bound is relative to the peak value: an error of 0.002 against a peak of 4 gives 0.0005
    // and passes a tolerance of 1e-3. An all-zero reference would make the ratio infinite or NaN,
    // and the check would fail.
    EXPECT_LT(worst / scale, tol) << what << ": max error " << worst << " of max " << scale;
    printf("%s: max error %.3g of max %.3g\n", what, worst, scale);
}

// A full-size text encoder of the oracle's kind, run on its 77 ids.
void check_text_encoder(SDVersion version, int clip_skip, const char * kind, double tolerance, const char * what) {
    sd_test::scratch_dir dir;
    ggml_backend_t cpu = ggml_backend_cpu_init();
    {
        FrozenCLIPEmbedderWithCustomWords cond(cpu, GGML_TYPE_F32, version, clip_skip);
        std::map<std::string, ggml_tensor *> tensors;
        cond.get_param_tensors(tensors, "cond_stage_model.");
        auto ref = sd_test::load_oracle_weights(cond, tensors, "clip_text.py", { std::string("kind=") + kind }, dir);
        // an oracle that failed (reported above) left no ids to read
        ASSERT_EQ(ref["ids"].data.size(), 77u);
        lantern_test::context_holder ctx(1 << 24);
        ggml_tensor * ids = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 77);
        // The fixture stores its numbers as floats, which hold integers exactly up to 2^24, so the
        // cast restores each id unchanged.
        for (int i = 0; i < 77; i++) {
            ((int32_t *) ids->data)[i] = (int32_t) ref["ids"].data[i];
        }
        ggml_tensor * out = nullptr;
        // The null second id tensor and the false flag ask for the hidden states of a single text
        // model, not for a pooled vector.
        ASSERT_TRUE(cond.compute(8, ids, nullptr, 0, false, &out, ctx));
        std::vector<float> got((float *) out->data, (float *) out->data + ggml_nelements(out));
        expect_close(got, ref["final"].data, tolerance, what);
    }
    ggml_backend_free(cpu);
}

TEST(SdClipTorch, FullSizeClipLTextEncoder) {
    check_text_encoder(VERSION_1_x, -1, "l", 1e-3, "CLIP-L");
}

// clip_skip 1: every layer, as the reference runs them; torch's
// MultiheadAttention takes the exact exponential.
TEST(SdClipTorch, FullSizeOpenClipHWithFusedProjections) {
    check_text_encoder(VERSION_2_x, 1, "h", 2e-3, "OpenCLIP-H");
}

TEST(SdClipTorch, VisionEncoderIsBidirectional) {
    sd_test::scratch_dir dir;
    ggml_backend_t cpu = ggml_backend_cpu_init();
    {
        CLIPVisionParams p;
        p.hidden_size = 64, p.intermediate_size = 256, p.n_head = 4, p.n_layer = 2, p.projection_dim = 32;
        FrozenCLIPVisionEmbedder vision(cpu, GGML_TYPE_F32, p);
        std::map<std::string, ggml_tensor *> tensors;
        vision.get_param_tensors(tensors, "cond_stage_model.");
        auto ref = sd_test::load_oracle_weights(vision, tensors, "clip_vision.py", {}, dir);
        lantern_test::context_holder ctx(1 << 24);
        ggml_tensor * img = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 224, 224, 3, 1);
        // The copy below takes its length from the tensor, 224 * 224 * 3 = 150528 floats, so the
        // fixture has to hold exactly that many.
        ASSERT_EQ(ref["image"].data.size(), (size_t) ggml_nelements(img));
        memcpy(img->data, ref["image"].data.data(), ggml_nbytes(img));
        ggml_tensor * out = nullptr;
        ASSERT_TRUE(vision.compute(4, img, &out, ctx));
        std::vector<float> got((float *) out->data, (float *) out->data + ggml_nelements(out));
        // A causal mask like the text encoders' would hide later patches from earlier ones and
        // shift the embedding far beyond this tight bound.
        expect_close(got, ref["embedding"].data, 1e-5, "vision");
    }
    ggml_backend_free(cpu);
}

TEST(SdClipModel, NamesCountsAndClipSkip) {
    CLIPTextModel l(CLIP_VIT_L_14, 2);
    EXPECT_EQ(l.clip_skip, 2);
    // A clip_skip of 0 is stored as -1, the value the CLIP-L torch test passes, while 2 above is
    // kept as given.
    EXPECT_EQ(CLIPTextModel(CLIP_VIT_L_14, 0).clip_skip, -1);
    lantern_test::context_holder ctx(4096 * ggml_tensor_overhead(), true);
    l.init(ctx, GGML_TYPE_F16);
    std::map<std::string, ggml_tensor *> names;
    l.get_param_tensors(names, "te");
    // Two embedding tables, then 16 tensors for each of 12 layers (weight and bias of four
    // attention projections, two MLP layers and two norms), then weight and bias of the final
    // norm: 196.
    EXPECT_EQ(names.size(), 2u + 12u * 16u + 2u);
    EXPECT_EQ(names.count("te.encoder.layers.11.mlp.fc2.bias"), 1u);
    EXPECT_EQ(names["te.embeddings.token_embedding.weight"]->type, GGML_TYPE_F16);
    // The position table stays F32 although init was asked for F16, unlike the token table.
    EXPECT_EQ(names["te.embeddings.position_embedding.weight"]->type, GGML_TYPE_F32);
    // CLIP-L uses the quick GELU approximation and OpenCLIP-H the real one. The choice has no
    // tensor of its own, so a wrong flag would load without complaint and only skew the results.
    EXPECT_FALSE(l.child<CLIPEncoder>("encoder")->child<CLIPLayer>("layers.0")->child<CLIPMLP>("mlp")->use_gelu);
    CLIPTextModel h(CLIP_VIT_H_14);
    EXPECT_TRUE(h.child<CLIPEncoder>("encoder")->child<CLIPLayer>("layers.0")->child<CLIPMLP>("mlp")->use_gelu);
    EXPECT_EQ(h.n_layer, 24);
    CLIPTextModel g(CLIP_VIT_BIGG_14);
    lantern_test::context_holder ctx2(8192 * ggml_tensor_overhead(), true);
    g.init(ctx2, GGML_TYPE_F16);
    // The projection is a parameter of the model itself, not of a child block, hence the lookup in
    // param_tensors.
    ASSERT_EQ(g.param_tensors.count("text_projection"), 1u);
    EXPECT_EQ(g.param_tensors["text_projection"]->ne[0], 1280);
}

} // namespace
