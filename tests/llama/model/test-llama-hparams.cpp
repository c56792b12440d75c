// Hyperparameters: the keys every architecture shares with their defaults,
// the architecture table's own keys, and the size classes.

#include "llama-test-util.h"

using namespace llama_test;
using LLAMA_NS::llama_model_size_name;

namespace {

// The value type numbers of the model file format. Each "kv" entry below is a list of key, one of
// these numbers, and value.
enum { UINT32 = 4, FLOAT32 = 6, BOOL = 7, STRING = 8 };

// One fixture file and what loading it must give. The name becomes the file name, so it has to be
// unique among the cases.
struct HparamCase {
    const char * name;
    json config;
    // what the loaded record must hold
    const char * size_label;
    // Empty (nullptr) where the size label is all there is to check; the test asks before calling
    // it.
    std::function<void(const llama_model &)> check;
};

// Called once to write the fixtures and again by the test, so it must return the same list each
// time.
std::vector<HparamCase> cases() {
    // Starts from a one-layer file without tensors and lets the keys of extra replace or add to
    // that. An empty extra has no items and leaves the base as it is.
    auto arch = [](const char * a, json extra) {
        json c = {{"arch", a}, {"n_layer", 1}, {"no_tensors", true}};
        for (auto & [k, v] : extra.items()) {
            c[k] = v;
        }
        return c;
    };
    // Returns a list holding one entry, ready to be stored under "kv" or extended by with(). It
    // states the block count by itself, so an 80-layer size class needs no 80 layers in the
    // fixture.
    auto layers = [](const char * a, int n) { return json::array({json::array({std::string(a) + ".block_count", UINT32, n})}); };
    // Returns a bare entry, not a list of entries, so it has to be placed inside the second
    // argument of with().
    auto ln = [](const char * a) { return json::array({std::string(a) + ".attention.layer_norm_epsilon", FLOAT32, 1e-5}); };
    auto with = [](json kv, json more) {
        for (auto & e : more) {
            kv.push_back(e);
        }
        return kv;
    };
    // Layer count alone does not settle the size. 80 llama layers are 65B when n_head_kv is null
    // and 70B with two query heads per key/value head; 8 experts give 8x7B at 32 layers but no
    // known size at 40; 24 qwen2 layers are 0.5B only with the 1024-wide embedding.
    return {
        {"llama-65b", arch("llama", {{"n_head_kv", nullptr}, {"kv", layers("llama", 80)}}), "65B", nullptr},
        {"llama-70b", arch("llama", {{"kv", layers("llama", 80)}}), "70B",
         [](const llama_model & m) { EXPECT_EQ(m.hparams.n_gqa(), 2u); }},
        {"llama-1b", arch("llama", {{"kv", layers("llama", 22)}}), "1B", nullptr},
        {"llama-8x7b", arch("llama", {{"n_expert", 8}, {"n_expert_used", 2}, {"kv", layers("llama", 32)}}), "8x7B",
         nullptr},
        {"llama-8-experts-40", arch("llama", {{"n_expert", 8}, {"n_expert_used", 2}, {"kv", layers("llama", 40)}}),
         "?B", nullptr},
        {"qwen2-0.5b", arch("qwen2", {{"n_embd", 1024}, {"n_head", 16}, {"kv", layers("qwen2", 24)}}), "0.5B", nullptr},
        {"qwen2-24", arch("qwen2", {{"kv", layers("qwen2", 24)}}), "1B", nullptr},
        {"qwen2-40-20-heads", arch("qwen2", {{"n_embd", 80}, {"n_head", 20}, {"n_head_kv", 20}, {"kv", layers("qwen2", 40)}}),
         "?B", [](const llama_model & m) { EXPECT_EQ(m.type, MODEL_4B); }},
        {"baichuan-40", arch("baichuan", {{"kv", layers("baichuan", 40)}}), "13B",
         [](const llama_model & m) {
             // No key in the file states the bias. It comes with the 40-layer size class, together
             // with the need for positions in the attention; the 32-layer case below gets neither.
             EXPECT_EQ(m.hparams.f_max_alibi_bias, 8.0f);
             EXPECT_TRUE(m.hparams.need_kq_pos);
         }},
        {"baichuan-32", arch("baichuan", {{"kv", layers("baichuan", 32)}}), "7B",
         [](const llama_model & m) {
             EXPECT_EQ(m.hparams.f_max_alibi_bias, 0.0f);
             EXPECT_FALSE(m.hparams.need_kq_pos);
         }},
        {"refact", arch("refact", {{"kv", layers("refact", 32)}}), "1B",
         [](const llama_model & m) {
             // Positions enter through the attention bias here, so there must be no rotary
             // embedding as well.
             EXPECT_EQ(m.hparams.f_max_alibi_bias, 8.0f);
             EXPECT_EQ(m.hparams.rope_type, LLAMA_ROPE_TYPE_NONE);
         }},
        {"codeshell", arch("codeshell", {{"kv", with(layers("codeshell", 42), {ln("codeshell")})}}), "0.1B",
         [](const llama_model & m) { EXPECT_EQ(m.hparams.f_norm_eps, 1e-5f); }},
        {"bert-no-pooling",
         arch("bert", {{"kv", with(layers("bert", 12), {ln("bert"), {"bert.attention.causal", BOOL, false},
                                                        {"tokenizer.ggml.token_type_count", UINT32, 2}})},
                       {"n_embd", 384}, {"n_head", 12}, {"n_head_kv", 12}}),
         "33M",
         [](const llama_model & m) {
             // Without a pooling key this architecture still loads and keeps "unspecified",
             // whereas nomic-bert refuses such a file and llama falls back to "none".
             EXPECT_EQ(m.hparams.pooling_type, LLAMA_POOLING_TYPE_UNSPECIFIED);
             EXPECT_FALSE(m.hparams.causal_attn);
             EXPECT_EQ(m.hparams.n_vocab_type, 2u);
             EXPECT_EQ(m.hparams.rope_type, LLAMA_ROPE_TYPE_NEOX);
         }},
        {"mamba",
         arch("mamba", {{"n_head", 0}, {"n_head_kv", 0}, {"n_embd", 768},
                        {"kv", with(layers("mamba", 24), {{"mamba.ssm.conv_kernel", UINT32, 4},
                                                          {"mamba.ssm.inner_size", UINT32, 1536},
                                                          {"mamba.ssm.state_size", UINT32, 16},
                                                          {"mamba.ssm.time_step_rank", UINT32, 48}})}}),
         "0.1B",
         [](const llama_model & m) {
             EXPECT_EQ(m.hparams.ssm_d_conv, 4u);
             // The convolution state keeps conv_kernel - 1 columns of inner_size, so 4 gives 3 *
             // 1536 = 4608 values. The other state is state_size * inner_size, 16 * 1536 = 24576.
             EXPECT_EQ(m.hparams.n_embd_k_s(), 3u * 1536);
             EXPECT_EQ(m.hparams.n_embd_v_s(), 16u * 1536);
             // With no attention heads there is no head width to derive, and the rotary size has
             // to stay 0 instead of coming from a division by n_head.
             EXPECT_EQ(m.hparams.n_rot, 0u);
         }},
        {"command-r",
         arch("command-r", {{"kv", with(layers("command-r", 40), {ln("command-r"), {"command-r.logit_scale", FLOAT32, 0.0625}})}}),
         "35B", [](const llama_model & m) { EXPECT_EQ(m.hparams.f_logit_scale, 0.0625f); }},
        {"rope-factor",
         arch("llama", {{"kv", {{"llama.rope.scaling.factor", FLOAT32, 4.0}, {"llama.rope.scale_linear", FLOAT32, 2.0},
                                {"llama.rope.scaling.type", STRING, "yarn"}}}}),
         "?B",
         [](const llama_model & m) {
             // The stored scale is the inverse of the factor. Both keys are present, and
             // scaling.factor wins over scale_linear: 1 / 4, not 1 / 2.
             EXPECT_EQ(m.hparams.rope_freq_scale_train, 0.25f);
             EXPECT_EQ(m.hparams.rope_scaling_type_train, LLAMA_ROPE_SCALING_TYPE_YARN);
         }},
        {"rope-linear", arch("llama", {{"kv", {{"llama.rope.scale_linear", FLOAT32, 2.0}}}}), "?B",
         [](const llama_model & m) {
             EXPECT_EQ(m.hparams.rope_freq_scale_train, 0.5f);
             // No scaling type is stored. A factor other than 1 without a type is taken as linear
             // scaling.
             EXPECT_EQ(m.hparams.rope_scaling_type_train, LLAMA_ROPE_SCALING_TYPE_LINEAR);
         }},
        {"rope-factor-0", arch("llama", {{"kv", {{"llama.rope.scaling.factor", FLOAT32, 0.0}}}}), "?B",
         [](const llama_model & m) { EXPECT_EQ(m.hparams.rope_freq_scale_train, 1.0f); }},
        {"defaults", arch("llama", {}), "?B",
         [](const llama_model & m) {
             const auto & hp = m.hparams;
             EXPECT_EQ(hp.n_vocab, 320u); // the length of the token list
             // Without its own key the original context length falls back to the training context;
             // the yarn-orig case shows the key taking over.
             EXPECT_EQ(hp.n_yarn_orig_ctx, hp.n_ctx_train);
             EXPECT_FALSE(hp.rope_finetuned);
             // No factor means no scaling. A stored factor of 0, as in the case before, has to end
             // in the same 1.0 and not in a division by zero.
             EXPECT_EQ(hp.rope_freq_scale_train, 1.0f);
             EXPECT_EQ(hp.n_rot, 16u);
             EXPECT_EQ(hp.n_embd_head_k, 16u);
             EXPECT_EQ(hp.n_embd_head_v, 16u);
             // Two key/value heads of 16 each. The query heads are twice as many, which is why the
             // 70B case expects n_gqa() to be 2.
             EXPECT_EQ(hp.n_embd_k_gqa(), 32u);
             EXPECT_EQ(hp.pooling_type, LLAMA_POOLING_TYPE_NONE);
             EXPECT_TRUE(hp.causal_attn);
             EXPECT_EQ(m.name, "tiny llama");
         }},
        {"no-name", arch("llama", {{"drop_kv", {"general.name"}}}), "?B",
         [](const llama_model & m) { EXPECT_EQ(m.name, "n/a"); }},
        {"yarn-orig", arch("llama", {{"kv", {{"llama.rope.scaling.original_context_length", UINT32, 77},
                                             {"llama.rope.scaling.finetuned", BOOL, true}}}}),
         "?B",
         [](const llama_model & m) {
             EXPECT_EQ(m.hparams.n_yarn_orig_ctx, 77u);
             EXPECT_TRUE(m.hparams.rope_finetuned);
         }},
    };
}

json configs() {
    json configs = json::array();
    for (const auto & c : cases()) {
        json cfg = c.config;
        cfg["name"] = std::string(c.name) + ".gguf";
        configs.push_back(cfg);
    }
    // Kept out of cases() because this file must fail to load, while the loop over the cases
    // expects a model from each. It has no pooling type key, and that is the error its test looks
    // for.
    configs.push_back({{"name", "nomic-no-pooling.gguf"}, {"arch", "nomic-bert"}, {"no_tensors", true},
                       {"kv", {{"nomic-bert.attention.layer_norm_epsilon", FLOAT32, 1e-5},
                               {"nomic-bert.attention.causal", BOOL, false},
                               {"tokenizer.ggml.token_type_count", UINT32, 2}}}});
    return configs;
}

// The initializer registers the fixtures before main runs, as the environment has to be known
// before the tests start. The test framework owns the object and deletes it, so nothing here may.
const auto * const g_env = ::testing::AddGlobalTestEnvironment(new FixtureFiles(configs));

// Hyperparameters are still read with vocab_only, but no weights are, so fixtures without tensors
// load. The result is null on failure; otherwise the caller frees it.
llama_model * load_vocab_only(const std::string & name) {
    llama_model_params p = quiet_params();
    p.vocab_only = true;
    return llama_load_model_from_file(FixtureFiles::path(name).c_str(), p);
}

} // namespace

TEST(LlamaHparams, ArchitectureKeysAndSizeClasses) {
    for (const auto & c : cases()) {
        SCOPED_TRACE(c.name);
        // A fresh capture for each case keeps the errors of one file out of the next one's
        // message.
        LogCapture log;
        llama_model * model = load_vocab_only(std::string(c.name) + ".gguf");
        ASSERT_NE(model, nullptr) << log.errors;
        // Several size classes share the label "?B", so a case that must tell them apart also
        // compares model->type, as the 40-layer qwen2 one does with MODEL_4B.
        EXPECT_STREQ(llama_model_size_name(model->type), c.size_label);
        if (c.check) {
            c.check(*model);
        }
        llama_free_model(model);
    }
}

TEST(LlamaHparams, RequiredPoolingTypeOfNomicBert) {
    LogCapture log;
    // The failure comes back as a null model with the reason in the log; no exception reaches the
    // caller.
    EXPECT_EQ(load_vocab_only("nomic-no-pooling.gguf"), nullptr);
    EXPECT_NE(log.errors.find("key not found in model: nomic-bert.pooling_type"), std::string::npos) << log.errors;
}

// A field added, removed or resized so that the total changes stops the build here, a reminder
// that stored sessions would no longer match. Swapping fields of equal size goes unnoticed.
TEST(LlamaHparams, RecordLayout) {
    // session files store the record whole
    static_assert(sizeof(llama_hparams) == 120, "");
    llama_hparams hp;
    EXPECT_TRUE(hp.causal_attn);
    EXPECT_EQ(hp.rope_type, LLAMA_ROPE_TYPE_NONE);
    EXPECT_EQ(hp.n_gqa(), 0u); // no key/value heads: no division
    // The state size takes one off this value, so zero needs an answer of its own: no columns,
    // size 0.
    hp.ssm_d_conv = 0;
    EXPECT_EQ(hp.n_embd_k_s(), 0u);
}

// Some named classes, such as MODEL_17M and MODEL_4B, have no label and give "?B", just like a
// value outside the enumeration.
TEST(LlamaHparams, SizeLabels) {
    const std::pair<e_model, const char *> labels[] = {
        {MODEL_UNKNOWN, "?B"}, {MODEL_17M, "?B"},    {MODEL_22M, "22M"},     {MODEL_335M, "?B"},
        {MODEL_0_5B, "0.5B"},  {MODEL_4B, "?B"},     {MODEL_7B, "7B"},       {MODEL_314B, "314B"},
        {MODEL_0_1B, "0.1B"},  {MODEL_1_5B, "1.5B"}, {MODEL_A2_7B, "A2.7B"}, {MODEL_16x12B, "16x12B"},
        {(e_model) 99, "?B"},
    };
    for (const auto & [type, label] : labels) {
        EXPECT_STREQ(llama_model_size_name(type), label) << (int) type;
    }
}
