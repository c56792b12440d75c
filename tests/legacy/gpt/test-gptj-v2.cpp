// Second-generation GPT-J (FileFormat 102 and 103) over fixtures of
// gptj_reference.py: logits of F32, F16, Q8_0 and Q4_0 models in both block
// orders against the numpy pass (a Q4_0 file read in the other order must
// not match), a batch against one token at a time, the file's context
// length, the evaluator's bounds, the transposed-tensor retry and a
// hostile-file table. ctest runs every test in its own process.

#include "gptj-generation-tests.h"

namespace {

using namespace gptj_test;

struct v2 {
    using model = gptj_v2_model;
    static constexpr const char * eval_name = "gptj_v2_eval";
    static constexpr const char * load_name = "gptj_v2_model_load";
    static ModelLoadStatus load(const std::string & path, model & m, int32_t n_ctx, float, float) {
        gpt_vocab vocab;
        m.hparams.n_ctx = n_ctx;
        return gptj_v2_model_load(path, m, vocab, 0);
    }
    static bool eval(const model & m, int n_threads, int n_past, const std::vector<int32_t> & tokens,
                     std::vector<float> & logits, size_t & mem_per_token, bool) {
        return gptj_v2_eval(m, n_threads, n_past, tokens, logits, mem_per_token);
    }
    static int64_t memory_values(const model & m) { return ggml_v2_nelements(m.memory_k); }
    static uint64_t memory_sum(const model & m) {
        return fnv1a(m.memory_k->data, ggml_v2_nbytes(m.memory_k)) ^
               fnv1a(m.memory_v->data, ggml_v2_nbytes(m.memory_v)) * 31;
    }
};

TEST(GptjV2, LogitsEqualTheNumpyPass) {
    SetQuantsUnshuffled(1);
    for (const logits_case & c : {logits_case{"v2-f32", 10000.0f, 1.0f, f32_tolerance},
                                  logits_case{"v2-f16", 10000.0f, 1.0f, f16_tolerance},
                                  logits_case{"v2-q8_0", 10000.0f, 1.0f, block_tolerance},
                                  logits_case{"v2-q4_0-new", 10000.0f, 1.0f, block_tolerance}}) {
        expect_logits<v2>(c);
    }
    SetQuantsUnshuffled(0);
    expect_logits<v2>({"v2-q4_0-legacy", 10000.0f, 1.0f, block_tolerance});
}

TEST(GptjV2, BlockOrderIsTheCallersChoice) {
    // the new-order file read in the legacy order decodes other weights
    GPTJ_FIXTURE(path, "v2-q4_0-new", ".bin");
    const reference ref = read_reference("v2-q4_0-new");
    SetQuantsUnshuffled(0);
    v2::model model;
    ASSERT_EQ(v2::load(path, model, 16, 0, 0), MODEL_LOAD_SUCCESS);
    std::vector<float> logits;
    size_t mem_per_token = 0;
    ASSERT_TRUE(v2::eval(model, 2, 0, ref.tokens, logits, mem_per_token, false));
    EXPECT_GT(rel_l2(logits, ref.row(ref.tokens.size() - 1)), 0.2);
}

TEST(GptjV2, BatchEqualsOneTokenAtATime) { expect_batch_equals_single<v2>({"v2-f16", 10000.0f, 1.0f, f16_tolerance}); }

TEST(GptjV2, ContextIsTheFilesValue) {
    expect_context_rule<v2>("v2-f16", {{64, 24}, {8, 24}}, "gptj_v2_model_load: n_ctx   = 24\n");
}

TEST(GptjV2, CallsOutsideTheBoundsChangeNothing) { expect_bounds_refused<v2>("v2-f16"); }

TEST(GptjV2, TransposedFcInRetriesAndReloadsReleaseTheContext) { expect_retry<v2>("v2-f16-transposed", "v2-f16"); }

TEST(GptjV2, HostileFilesAreRefused) { expect_hostile_refused<v2>("v2-f16", 1004); }

} // namespace
