// Schedules, generators, the eight samplers behind a stub model, the
// img2img sigma tail, the first-stage mappings and the text conditioning
// weights, against numpy renditions of their descriptions.

#include "sd-test-util.h"
#include "stable-diffusion-impl.h"
#include "test-oracle.h"

#include <cmath>

using namespace SD_NS;

namespace {

class SdSampling : public testing::Test {
protected:
    // Filled once for the suite and shared by its tests, which look entries up by keys such as
    // "karras.20" or "sample.3". The values are held in memory, so the scratch folder may go away
    // when the setup returns.
    static std::map<std::string, sd_test::fixture_tensor> ref;
    static void SetUpTestSuite() {
        sd_test::scratch_dir dir;
        ASSERT_TRUE(sd_test::run_oracle("sampling_ref.py", dir.file("ref.safetensors")));
        ref = sd_test::read_fixture(dir.file("ref.safetensors"));
    }
    // Each call computes a new schedule, so a test that hands one to a denoiser shares no state
    // with the others.
    static std::shared_ptr<DiscreteSchedule> default_schedule() {
        auto s = std::make_shared<DiscreteSchedule>();
        float a[TIMESTEPS];
        calculate_alphas_cumprod(a);
        s->set_alphas_cumprod(a);
        return s;
    }
};

std::map<std::string, sd_test::fixture_tensor> SdSampling::ref;

// The number of values that differ from the reference by more than ulps
// units in the last place.
int ulp_mismatches(const std::vector<float> & got, const std::vector<float> & want, int ulps) {
    // A difference in length is reported here, and the loop then compares just the common part, so
    // nothing is read past the shorter list.
    EXPECT_EQ(got.size(), want.size());
    int bad = 0;
    for (size_t i = 0; i < got.size() && i < want.size(); i++) {
        // The unit is the gap to the next float above the wanted value: about 1.2e-7 at 1.0. At 0
        // it is the smallest subnormal, so a closing sigma of 0 has to be matched practically
        // exactly.
        const float tol = ulps * std::fabs(std::nextafter(want[i], INFINITY) - want[i]);
        if (!(std::fabs(got[i] - want[i]) <= tol)) {
            bad++;
        }
    }
    return bad;
}

TEST_F(SdSampling, GeneratorsMatchNumpy) {
    // The last seed does not fit 32 bits, so it shows what becomes of the upper half. Each
    // generator is drawn from twice and the pieces joined, so the reference also covers the state
    // carried from one call to the next, here after an odd number of values.
    for (uint64_t seed : { 0ull, 1ull, 42ull, (1ull << 32) + 5 }) {
        STDDefaultRNG std_rng;
        std_rng.manual_seed(seed);
        std::vector<float> got = std_rng.randn(7);
        const std::vector<float> second = std_rng.randn(5);
        got.insert(got.end(), second.begin(), second.end());
        EXPECT_EQ(got, ref["std." + std::to_string(seed)].data) << seed;

        PhiloxRNG philox;
        philox.manual_seed(seed);
        got = philox.randn(7);
        const std::vector<float> more = philox.randn(100);
        got.insert(got.end(), more.begin(), more.end());
        EXPECT_EQ(got, ref["philox." + std::to_string(seed)].data) << seed;
    }
    // Seeds 0 and 1 share a stream; an element depends only on its counter.
    STDDefaultRNG a, b;
    a.manual_seed(0);
    b.manual_seed(1);
    EXPECT_EQ(a.randn(9), b.randn(9));
    PhiloxRNG p, q;
    p.manual_seed(9);
    q.manual_seed(9);
    // Element 2 is the same whether 3 or 100 values are asked for, so the size of a request does
    // not change its leading values.
    EXPECT_EQ(p.randn(3)[2], q.randn(100)[2]);
    PhiloxRNG r;
    r.manual_seed(9);
    const std::vector<float> first = r.randn(3);
    EXPECT_NE(first, r.randn(3)); // offset 0, then 1
    lantern_test::context_holder ctx(1 << 16);
    ggml_tensor * t = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 3, 2);
    auto rng = std::make_shared<PhiloxRNG>(5);
    // The tensor is filled from one request for all 6 values, in memory order. Seeding through the
    // constructor is expected to give the same stream each time.
    fill_tensor_with_randn(t, rng);
    PhiloxRNG again(5);
    EXPECT_EQ(std::vector<float>((float *) t->data, (float *) t->data + 6), again.randn(6));
}

TEST_F(SdSampling, SchedulesMatchNumpy) {
    float alphas[TIMESTEPS];
    calculate_alphas_cumprod(alphas);
    // The alphas must equal the reference exactly, whereas the sigmas made from them may be off by
    // one unit in the last place.
    EXPECT_EQ(std::vector<float>(alphas, alphas + TIMESTEPS), ref["alphas"].data);
    // Fixed numbers that do not come from the script, so an error shared by the code and its numpy
    // rendition would still show. They fit the sigma range below: sqrt((1 - 0.0046601) /
    // 0.0046601) is 14.6147.
    EXPECT_NEAR(alphas[0], 0.99915f, 1e-6);
    EXPECT_NEAR(alphas[999], 0.0046601f, 1e-7);
    auto discrete = default_schedule();
    KarrasSchedule karras;
    karras.set_alphas_cumprod(alphas);
    // One step is the edge case: spacing n values evenly takes n - 1 gaps, and here there are
    // none.
    for (int n : { 1, 2, 4, 20 }) {
        EXPECT_EQ(ulp_mismatches(discrete->get_sigmas(n), ref["discrete." + std::to_string(n)].data, 1), 0) << n;
        EXPECT_EQ(ulp_mismatches(karras.get_sigmas(n), ref["karras." + std::to_string(n)].data, 1), 0) << n;
    }
    const std::vector<float> twenty = discrete->get_sigmas(20);
    const float want20[] = { 14.6147f, 10.7468f, 8.0815f, 6.2049f, 4.8557f, 3.8654f, 3.1238f, 2.5572f, 2.1157f, 1.7648f,
                             1.4806f,  1.2458f,  1.0481f, 0.8784f, 0.7297f, 0.5964f, 0.4736f, 0.3555f, 0.2322f, 0.0292f, 0 };
    // n steps need n + 1 sigmas, the last being the 0 at which sampling ends.
    ASSERT_EQ(twenty.size(), 21u);
    for (int i = 0; i < 21; i++) {
        EXPECT_NEAR(twenty[i], want20[i], 1e-4) << i;
    }
    // The two schedules differ for zero steps: the discrete one gives an empty list, Karras just
    // the closing 0. A caller cannot count on a first element here.
    EXPECT_TRUE(discrete->get_sigmas(0).empty());
    EXPECT_EQ(karras.get_sigmas(0), std::vector<float>{ 0.0f });
    EXPECT_NEAR(karras.get_sigmas(1)[0], 10.0f, 1e-4);
    const std::vector<float> & ts = ref["ts"].data;
    // The probes are both ends of the table, one value below it, one above it and two inside it.
    // Timesteps grow with sigma, so the largest sigma belongs to 999 and the smallest to 0.
    const float probes[] = { discrete->sigmas[999], discrete->sigmas[0], 0.01f, 20.0f, 1.0f, 3.5f };
    for (int i = 0; i < 6; i++) {
        EXPECT_EQ(discrete->sigma_to_timestep(probes[i]), ts[i]) << i;
    }
    EXPECT_EQ(ts[0], 999.0f);
    EXPECT_EQ(ts[1], 0.0f);
}

TEST_F(SdSampling, DenoiserScalings) {
    CompVisVDenoiser v;
    // With sigma = 1 the v scalings are 1 / (sigma^2 + 1) = 0.5 for the skip, -sigma /
    // sqrt(sigma^2 + 1) = -0.7071 for the output and 1 / sqrt(sigma^2 + 1) = 0.7071 for the input.
    // The other denoiser returns two values, output and input, without a skip factor, so the
    // length of the list tells the kinds apart.
    EXPECT_EQ(v.get_scalings(1.0f), (std::vector<float>{ 0.5f, -0.70710677f, 0.70710677f }));
    CompVisDenoiser e;
    EXPECT_EQ(e.get_scalings(1.0f), (std::vector<float>{ -1.0f, 0.70710677f }));
}

TEST_F(SdSampling, AllEightSamplersMatchNumpy) {
    const std::vector<float> & sigmas = ref["sample.sigmas"].data;
    for (int method = 0; method < N_SAMPLE_METHODS; method++) {
        // Each method gets a new context and a newly seeded generator. Samplers that add noise
        // would otherwise start wherever the previous method left the stream, and the reference
        // could not be matched.
        StableDiffusionGGML sd;
        sd.denoiser->schedule = default_schedule();
        sd.rng                = std::make_shared<STDDefaultRNG>();
        sd.rng->manual_seed(77);
        int evaluations = 0;
        // The stub depends on the latent, the timestep and the text, so a mistake in passing any
        // of the three changes the result. The text is 1 with the prompt and -1 without it;
        // guidance 7 then makes the text's share -0.1 + 7 * 0.2 = 1.3.
        sd.model_fn = [&](ggml_tensor * x, ggml_tensor * ts, ggml_tensor * context, ggml_tensor *, ggml_tensor *,
                          ggml_tensor * out) {
            evaluations++;
            const float t = ((float *) ts->data)[0];
            const float c = ((float *) context->data)[0];
            for (int64_t j = 0; j < ggml_nelements(x); j++) {
                ((float *) out->data)[j] = 0.3f * ((float *) x->data)[j] + 0.0001f * t + 0.1f * c;
            }
            return true;
        };
        lantern_test::context_holder work(4 << 20);
        ggml_tensor * x_t = ggml_new_tensor_4d(work, GGML_TYPE_F32, 4, 4, 4, 1);
        // The latent of 4 x 4 x 4 x 1 holds 64 values, the number copied out of the result below.
        memcpy(x_t->data, ref["sample.latent"].data.data(), ggml_nbytes(x_t));
        ggml_tensor * c  = ggml_new_tensor_3d(work, GGML_TYPE_F32, 8, 2, 1);
        ggml_tensor * uc = ggml_new_tensor_3d(work, GGML_TYPE_F32, 8, 2, 1);
        ggml_set_f32(c, 1.0f);
        ggml_set_f32(uc, -1.0f);
        ggml_tensor * x = sd.sample(work, x_t, nullptr, c, nullptr, nullptr, uc, nullptr, nullptr, nullptr, 1.0f, 1.0f,
                                    7.0f, (sample_method_t) method, sigmas);
        ASSERT_NE(x, nullptr) << method;
        const std::vector<float> got((float *) x->data, (float *) x->data + 64);
        EXPECT_LT(sd_test::max_rel_error(got, ref["sample." + std::to_string(method)].data), 1e-5)
            << sampling_methods_str[method];
        // Two passes (with and without the text) per evaluation; Heun, DPM2
        // and DPM++ (2S) evaluate twice on steps whose next sigma is not 0.
        const int evaluations_of[] = { 4, 4, 7, 7, 7, 4, 4, 4 };
        EXPECT_EQ(evaluations, 2 * evaluations_of[method]) << sampling_methods_str[method];
    }
}

TEST_F(SdSampling, EdgeCasesOfTheLoop) {
    StableDiffusionGGML sd;
    sd.denoiser->schedule = default_schedule();
    int evaluations = 0;
    sd.model_fn = [&](ggml_tensor *, ggml_tensor *, ggml_tensor *, ggml_tensor *, ggml_tensor *, ggml_tensor * out) {
        evaluations++;
        ggml_set_f32(out, 0.0f);
        return true;
    };
    lantern_test::context_holder work(1 << 20);
    ggml_tensor * x_t = ggml_new_tensor_4d(work, GGML_TYPE_F32, 2, 2, 4, 1);
    ggml_set_f32(x_t, 1.0f);
    ggml_tensor * c = ggml_new_tensor_3d(work, GGML_TYPE_F32, 4, 1, 1);
    // One sigma: no evaluation, the latent scaled.
    ggml_tensor * x = sd.sample(work, x_t, nullptr, c, nullptr, nullptr, c, nullptr, nullptr, nullptr, 1.0f, 1.0f,
                                7.0f, EULER, { 2.5f });
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(evaluations, 0);
    EXPECT_EQ(((float *) x->data)[0], 2.5f);
    // Guidance 1.0: no unconditioned pass.
    sd.sample(work, x_t, nullptr, c, nullptr, nullptr, c, nullptr, nullptr, nullptr, 1.0f, 1.0f, 1.0f, EULER,
              { 14.6f, 0.0f });
    EXPECT_EQ(evaluations, 1);
    // Heun's Euler branch on the last step, one evaluation then.
    evaluations = 0;
    // Without an unconditioned text there is one pass per evaluation even at guidance 7: two for
    // the step from 14.6 to 3, one for the step to 0.
    sd.sample(work, x_t, nullptr, c, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 1.0f, 1.0f, 7.0f, HEUN,
              { 14.6f, 3.0f, 0.0f });
    EXPECT_EQ(evaluations, 3);
    // Unknown methods, no sigma and a failing model give no latent.
    EXPECT_EQ(sd.sample(work, x_t, nullptr, c, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 1.0f, 1.0f, 7.0f,
                        (sample_method_t) 8, { 1.0f, 0.0f }),
              nullptr);
    EXPECT_EQ(sd.sample(work, x_t, nullptr, c, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 1.0f, 1.0f, 7.0f,
                        EULER, {}),
              nullptr);
    // The stub's false has to travel up through the sampler, so that a failed evaluation yields
    // null and not a half-finished latent.
    sd.model_fn = [](ggml_tensor *, ggml_tensor *, ggml_tensor *, ggml_tensor *, ggml_tensor *, ggml_tensor *) {
        return false;
    };
    EXPECT_EQ(sd.sample(work, x_t, nullptr, c, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 1.0f, 1.0f, 7.0f,
                        DPMPP2M, { 2.0f, 1.0f, 0.0f }),
              nullptr);
}

TEST_F(SdSampling, Img2imgSigmaTail) {
    const std::vector<float> sigmas = default_schedule()->get_sigmas(20);
    size_t t_enc = 0;
    // 20 * 0.75 gives t_enc = 15, and the tail starts at index 20 - 15 - 1 = 4, which leaves 21 -
    // 4 = 17 sigmas. In general the tail has t_enc + 2 entries, so strength 0 still runs one step.
    std::vector<float> tail = img2img_sigma_tail(sigmas, 20, 0.75f, &t_enc);
    EXPECT_EQ(t_enc, 15u);
    EXPECT_EQ(tail, std::vector<float>(sigmas.end() - 17, sigmas.end()));
    tail = img2img_sigma_tail(sigmas, 20, 0.0f, &t_enc);
    EXPECT_EQ(t_enc, 0u);
    EXPECT_EQ(tail.size(), 2u);
    // Strength 1 or more runs the whole list; negative and NaN run one step.
    for (float s : { 1.0f, 1.5f, 1e30f, INFINITY }) {
        tail = img2img_sigma_tail(sigmas, 20, s, &t_enc);
        EXPECT_EQ(t_enc, 19u) << s;
        EXPECT_EQ(tail, sigmas) << s;
    }
    for (float s : { -0.5f, NAN, -INFINITY }) {
        tail = img2img_sigma_tail(sigmas, 20, s, &t_enc);
        EXPECT_EQ(t_enc, 0u) << s;
        EXPECT_EQ(tail.size(), 2u) << s;
    }
    // An empty list must not be indexed from its end. The output pointer may also be left out.
    EXPECT_TRUE(img2img_sigma_tail({}, 0, 0.5f).empty());
}

TEST_F(SdSampling, FirstStageMappingsAndEncoding) {
    ggml_backend_t cpu = ggml_backend_cpu_init();
    {
        StableDiffusionGGML sd;
        sd.n_threads = 2;
        VAEParams p;
        // A small model that keeps four levels, because the number of levels sets the scale: three
        // doublings turn the latent's 2 into the 16 checked below.
        p.ch = 32, p.ch_mult = { 1, 1, 1, 1 }, p.num_res_blocks = 1;
        sd.first_stage_model = std::make_shared<AutoEncoderKL>(cpu, GGML_TYPE_F32, false, false, p);
        ASSERT_TRUE(sd.first_stage_model->alloc_params_backend_buffer());
        // Every weight zero except the output bias: the decoder yields the
        // bias whatever the latent.
        ggml_backend_buffer_clear(sd.first_stage_model->params_backend_buffer, 0);
        std::map<std::string, ggml_tensor *> tensors;
        sd.first_stage_model->get_param_tensors(tensors, "first_stage_model");
        // The decoder's output is mapped by (x + 1) / 2 and clamped to 0..1, one channel for each
        // case: -1.2 gives -0.1 and is cut to 0, 0 gives 0.5, and 1.3 gives 1.15 and is cut to 1.
        // The bias has to be set after the buffer is cleared.
        const float bias[3] = { -1.2f, 0.0f, 1.3f };
        ggml_backend_tensor_set(tensors.at("first_stage_model.decoder.conv_out.bias"), bias, 0, sizeof(bias));
        lantern_test::context_holder work(16 << 20);
        ggml_tensor * z = ggml_new_tensor_4d(work, GGML_TYPE_F32, 2, 2, 4, 1);
        ggml_set_f32(z, 0.5f);
        ggml_tensor * img = sd.decode_first_stage(work, z);
        ASSERT_NE(img, nullptr);
        EXPECT_EQ(img->ne[0], 16);
        EXPECT_FLOAT_EQ(tensor_read_f32(img, 0, 0, 0), 0.0f);
        EXPECT_FLOAT_EQ(tensor_read_f32(img, 1, 1, 1), 0.5f);
        EXPECT_FLOAT_EQ(tensor_read_f32(img, 0, 1, 2), 1.0f);
        EXPECT_NEAR(((float *) z->data)[0], 0.5f / 0.18215f, 1e-5); // the caller's latent is scaled in place

        // The moments' sampling: (0.1 + exp(-1) * 1) * 0.18215.
        ggml_tensor * moments = ggml_new_tensor_4d(work, GGML_TYPE_F32, 1, 1, 8, 1);
        // Channels 0 to 3 are the means and 4 to 7 the log-variances, paired as k and k + 4.
        // Channel 7 is set beyond the upper limit so that latent channel 3 shows the clamp.
        for (int k = 0; k < 8; k++) {
            ggml_set_f32_1d(moments, k, k < 4 ? 0.1f : (k == 7 ? 25.0f : -2.0f));
        }
        // Noise of constant 1 turns the random draw into a sum that can be worked out by hand.
        struct ones final : RNG {
            void manual_seed(uint64_t) override {}
            std::vector<float> randn(uint32_t n) override { return std::vector<float>(n, 1.0f); }
        };
        sd.rng = std::shared_ptr<RNG>(new ones());
        ggml_tensor * latent = sd.get_first_stage_encoding(work, moments);
        EXPECT_EQ(latent->ne[2], 4);
        EXPECT_NEAR(ggml_get_f32_1d(latent, 0), 0.085224f, 1e-6);
        // A log-variance of 20 means a deviation of exp(10), so the value is near 4012; the wider
        // tolerance suits that size.
        EXPECT_NEAR(ggml_get_f32_1d(latent, 3), (0.1f + expf(10.0f)) * 0.18215f, 1e-1); // log-variance 25 -> 20
    }
    // The model built on this backend went away with the inner scope, so the backend is freed
    // last.
    ggml_backend_free(cpu);
}

TEST_F(SdSampling, LearnedConditionKeepsTheMeanAndLaysOutTheXlVector) {
    const std::string merges = load_merges();
    LANTERN_ASSERT_ORACLE(!merges.empty(),
                          "the CLIP merges list (built in, or the file LANTERN_CLIP_MERGES names)");
    ggml_backend_t cpu = ggml_backend_cpu_init();
    {
        for (SDVersion version : { VERSION_1_x, VERSION_XL }) {
            StableDiffusionGGML sd;
            sd.version   = version;
            sd.n_threads = 4;
            CLIPTextParams p = CLIPTextParams::of(CLIP_VIT_L_14), p2 = CLIPTextParams::of(CLIP_VIT_BIGG_14);
            // One layer and a narrow inner size keep the test quick. The output widths do not
            // depend on them: 768 for the first encoder, and 768 + 1280 = 2048 for XL, which joins
            // both.
            p.n_layer = p2.n_layer = 1;
            p.intermediate_size = p2.intermediate_size = 64;
            sd.cond_stage_model = std::make_shared<FrozenCLIPEmbedderWithCustomWords>(cpu, GGML_TYPE_F32, version, p, p2, -1);
            ASSERT_TRUE(sd.cond_stage_model->alloc_params_backend_buffer());
            std::map<std::string, ggml_tensor *> tensors;
            sd.cond_stage_model->get_param_tensors(tensors, "cond_stage_model.");
            // The fixed seed makes the random weights repeatable. What they are does not matter,
            // as both prompts run through the same ones.
            std::mt19937 rng(4);
            for (auto & pair : tensors) {
                std::vector<float> v = lantern_test::randn(rng, ggml_nelements(pair.second), 0.1f);
                ggml_backend_tensor_set(pair.second, v.data(), 0, ggml_nbytes(pair.second));
            }
            sd.cond_stage_model->tokenizer.load_from_merges(merges);
            lantern_test::context_holder work(64 << 20);
            auto plain    = sd.get_learned_condition(work, "a photo of a cat", -1, 1024, 768);
            auto weighted = sd.get_learned_condition(work, "a photo of a (cat:1.5)", -1, 1024, 768);
            ASSERT_NE(plain.first, nullptr);
            ASSERT_NE(weighted.first, nullptr);
            const int64_t n = ggml_nelements(plain.first);
            double mean_plain = 0, mean_weighted = 0;
            for (int64_t i = 0; i < n; i++) {
                mean_plain += ((float *) plain.first->data)[i];
                mean_weighted += ((float *) weighted.first->data)[i];
            }
            // The weight 1.5 scales the embedding of the weighted word, and the whole is then
            // rescaled to its former mean. The means are therefore compared, not the single
            // values.
            EXPECT_NEAR(mean_plain / n, mean_weighted / n, 1e-5 * std::max(1.0, std::fabs(mean_plain / n)));
            EXPECT_EQ(plain.first->ne[0], version == VERSION_XL ? 2048 : 768);
            EXPECT_EQ(plain.first->ne[1], 77);
            if (version == VERSION_XL) {
                ASSERT_NE(plain.second, nullptr);
                // 1280 pooled values and six sizes of 256 values each: 1280 + 6 * 256 = 2816.
                EXPECT_EQ(ggml_nelements(plain.second), 2816);
                // After the pooled 1280: cos and sin of 768 (height), 1024, 0, 0, 768, 1024.
                const float * vec = (const float *) plain.second->data;
                // Size k starts at 1280 + 256 * k, with 128 cosines followed by 128 sines. The
                // first frequency is 1, so the first entry of each half is the plain cosine or
                // sine of the size. The zero offset at k = 2 therefore gives cos(0) = 1.
                EXPECT_FLOAT_EQ(vec[1280], cosf(768.0f));
                EXPECT_FLOAT_EQ(vec[1280 + 128], sinf(768.0f));
                EXPECT_FLOAT_EQ(vec[1280 + 256], cosf(1024.0f));
                EXPECT_FLOAT_EQ(vec[1280 + 512], 1.0f);
                EXPECT_FLOAT_EQ(vec[1280 + 1024], cosf(768.0f));
                // The last argument blanks the text embedding only; the vector with the pooled
                // values and the sizes has to stay the same to the byte.
                auto zero = sd.get_learned_condition(work, "a photo of a cat", -1, 1024, 768, true);
                EXPECT_EQ(((float *) zero.first->data)[5], 0.0f);
                EXPECT_EQ(memcmp(zero.second->data, plain.second->data, ggml_nbytes(plain.second)), 0);
            } else {
                EXPECT_EQ(plain.second, nullptr);
            }
        }
    }
    ggml_backend_free(cpu);
}

} // namespace
