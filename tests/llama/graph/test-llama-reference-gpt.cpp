// Logits of the GPT-style architectures (falcon, gpt2, starcoder, codeshell,
// starcoder2) and of the ALiBi ones (bloom, mpt) against the independent
// reference forward pass (reference_gpt.py), their optional tensors, and the
// refusal of positions past a learned position table.

#include "llama-reference-util.h"

using namespace llama_test;

namespace {

json gpt(const char * name, const char * arch, int seed) {
    return {{"name", name}, {"arch", arch}, {"vocab", "bpe"}, {"seed", seed}};
}

json configs() {
    json c = json::array();
    c.push_back(gpt("gpt2.gguf", "gpt2", 21));
    // the same weights under the other name
    c.push_back(gpt("starcoder.gguf", "starcoder", 21));
    c.push_back(gpt("codeshell.gguf", "codeshell", 22));
    c.push_back(gpt("starcoder2.gguf", "starcoder2", 23));
    json sc2 = gpt("starcoder2-tied.gguf", "starcoder2", 24);
    sc2["output"] = false;
    c.push_back(sc2);
    json falcon = gpt("falcon.gguf", "falcon", 25);
    falcon["output"] = false;
    c.push_back(falcon);
    falcon.update({{"name", "falcon-norm2.gguf"}, {"norm_2", true}, {"output", true}, {"seed", 26}});
    c.push_back(falcon);
    c.push_back(gpt("bloom.gguf", "bloom", 27));
    // 12 heads: ALiBi slopes past the largest power of two below the count
    json bloom12 = gpt("bloom-12-heads.gguf", "bloom", 28);
    bloom12.update({{"n_embd", 96}, {"n_head", 12}, {"n_head_kv", 12}});
    c.push_back(bloom12);
    json mpt = gpt("mpt.gguf", "mpt", 29);
    mpt.update({{"n_head_kv", nullptr}, {"clamp_kqv", 0.5}, {"qk_norm", true}, {"act_scales", true}});
    c.push_back(mpt);
    json bare = gpt("mpt-bare.gguf", "mpt", 30);
    bare.update({{"n_head_kv", nullptr}, {"optional", false}, {"output", false}});
    c.push_back(bare);
    json mpt12 = gpt("mpt-12-heads.gguf", "mpt", 31);
    mpt12.update({{"n_embd", 96}, {"n_head", 12}, {"n_head_kv", 12}, {"qk_norm", true}});
    c.push_back(mpt12);
    // keys of a quarter of the queries' width cannot take a key norm of n_embd values
    json gqa = gpt("mpt-gqa-knorm.gguf", "mpt", 32);
    gqa.update({{"n_head_kv", 1}, {"qk_norm", true}});
    c.push_back(gqa);
    json gpt2_missing = gpt("gpt2-no-output.gguf", "gpt2", 33);
    gpt2_missing["output"] = false;
    c.push_back(gpt2_missing);
    return c;
}

const auto * const g_env = ::testing::AddGlobalTestEnvironment(new FixtureFiles(configs));

// Two sequences side by side in one batch, the second continuing later.
std::vector<Op> two_sequences() {
    std::vector<Op> ops = prompt_scenario();
    Op both = decode_op({5, 9, 14, 20, 33, 41}, {17, 18, 0, 1, 2, 3}, {{0}, {0}, {1}, {1}, {1}, {1}},
                        {true, true, true, false, true, true});
    ops.push_back(both);
    ops.push_back(sequence(2, 4, 4, 1));
    return ops;
}

} // namespace

TEST(GptReference, EveryArchitectureBothCaches) {
    for (const char * name : {"gpt2.gguf", "starcoder.gguf", "codeshell.gguf", "starcoder2.gguf",
                              "starcoder2-tied.gguf", "falcon.gguf", "falcon-norm2.gguf", "bloom.gguf",
                              "bloom-12-heads.gguf", "mpt.gguf", "mpt-bare.gguf", "mpt-12-heads.gguf"}) {
        for (ggml_type cache : {GGML_TYPE_F32, GGML_TYPE_F16}) {
            expect_matches_reference(name, two_sequences(), cache);
        }
    }
}

// gpt2 and starcoder share one graph: the same weights give the same bits.
TEST(GptReference, Gpt2AndStarcoderAreOneGraph) {
    const Rows a = run_runtime(FixtureFiles::path("gpt2.gguf"), two_sequences(), GGML_TYPE_F16);
    const Rows b = run_runtime(FixtureFiles::path("starcoder.gguf"), two_sequences(), GGML_TYPE_F16);
    ASSERT_EQ(a.size(), 24u);
    EXPECT_EQ(a, b);
}

// The rotating architectures' cached keys move with a cache shift.
TEST(GptReference, CacheShiftOfRotatedAndAlibiKeys) {
    const std::vector<Op> ops = {sequence(12, 1), seq_op("seq_rm", 0, 3, 6), seq_op("seq_add", 0, 6, -1, -3),
                                 sequence(3, 2, 9)};
    for (const char * name : {"falcon.gguf", "codeshell.gguf", "starcoder2.gguf", "bloom.gguf"}) {
        expect_matches_reference(name, ops, GGML_TYPE_F32);
    }
}

TEST(GptWeights, OptionalTensorsLeaveTheirSlotsEmpty) {
    struct Case {
        const char * name;
        bool loads;
    };
    for (const Case & c : {Case{"mpt-bare.gguf", true}, Case{"falcon.gguf", true}, Case{"starcoder2-tied.gguf", true},
                           Case{"gpt2-no-output.gguf", false}}) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        llama_model * model = llama_load_model_from_file(FixtureFiles::path(c.name).c_str(), quiet_params());
        EXPECT_EQ(model != nullptr, c.loads) << log.errors;
        if (!c.loads) {
            EXPECT_NE(log.errors.find("output.weight"), std::string::npos) << log.errors;
        }
        llama_free_model(model);
    }
}

TEST(GptWeights, MptKeyNormNeedsFullWidthKeys) {
    llama_model * model = llama_load_model_from_file(FixtureFiles::path("mpt-gqa-knorm.gguf").c_str(), quiet_params());
    ASSERT_NE(model, nullptr);
    LogCapture log;
    llama_context * ctx = llama_new_context_with_model(model, llama_context_default_params());
    EXPECT_EQ(ctx, nullptr);
    EXPECT_NE(log.errors.find("needs n_head_kv == n_head"), std::string::npos) << log.errors;
    llama_free(ctx);
    llama_free_model(model);
}

// The fixtures have 256 learned positions: a batch reaching past them, or
// before the first, is refused and changes nothing.
TEST(GptDecode, PositionsOutsideTheLearnedTableAreRefused) {
    for (const char * name : {"gpt2.gguf", "mpt.gguf"}) {
        SCOPED_TRACE(name);
        llama_model * model = llama_load_model_from_file(FixtureFiles::path(name).c_str(), quiet_params());
        ASSERT_NE(model, nullptr);
        llama_context_params cp = llama_context_default_params();
        cp.n_ctx = 512;
        LogCapture log;
        llama_context * ctx = llama_new_context_with_model(model, cp);
        ASSERT_NE(ctx, nullptr);
        EXPECT_NE(log.warnings.find("exceeds the 256 learned positions"), std::string::npos) << log.all;
        for (llama_pos p : {256, -1, 1000}) {
            llama_token t = 7;
            llama_batch batch = llama_batch_get_one(&t, 1, p, 0);
            llama_pos pos = p;
            batch.pos     = &pos;
            EXPECT_LT(llama_decode(ctx, batch), 0) << p;
        }
        std::vector<llama_token> tokens(4, 7);
        EXPECT_LT(llama_decode(ctx, llama_batch_get_one(tokens.data(), 4, 254, 0)), 0);
        EXPECT_EQ(llama_get_kv_cache_token_count(ctx), 0);
        EXPECT_EQ(llama_decode(ctx, llama_batch_get_one(tokens.data(), 4, 252, 0)), 0);
        llama_free(ctx);
        llama_free_model(model);
    }
}
