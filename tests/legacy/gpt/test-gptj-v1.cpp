// First-generation GPT-J (FileFormat 100 and 101) over fixtures of
// gptj_reference.py: logits of F32 and F16 models of both layouts against
// the numpy pass, a batch against one token at a time, the file's context
// length, the evaluator's bounds, the retry of a file read under the other
// layout and a hostile-file table. ctest runs every test in its own
// process.

#include "gptj-generation-tests.h"

namespace {

using namespace gptj_test;

// Loads and evaluates under one of the two layouts.
template <FileFormat F> struct v1 {
    using model = gptj_v1_model;
    static constexpr const char * eval_name = "legacy_gptj_eval";
    static constexpr const char * load_name = "legacy_gptj_model_load";
    static ModelLoadStatus load(const std::string & path, model & m, int32_t n_ctx, float, float) {
        gpt_vocab vocab;
        m.hparams.n_ctx = n_ctx;
        return legacy_gptj_model_load(path, m, vocab, F);
    }
    static bool eval(const model & m, int n_threads, int n_past, const std::vector<int32_t> & tokens,
                     std::vector<float> & logits, size_t & mem_per_token, bool) {
        return legacy_gptj_eval(m, n_threads, n_past, tokens, logits, mem_per_token, F);
    }
    static int64_t memory_values(const model & m) { return ggml_v1_nelements(m.memory_k); }
    static uint64_t memory_sum(const model & m) {
        return fnv1a(m.memory_k->data, ggml_v1_nbytes(m.memory_k)) ^
               fnv1a(m.memory_v->data, ggml_v1_nbytes(m.memory_v)) * 31;
    }
};
using v1_transposed = v1<FF_GPTJ_V1_TRANSPOSED>;
using v1_newer = v1<FF_GPTJ_V1>;

// Measured: the products by transposed matrices of this generation sum
// their partial results in half precision, 2.2e-3 from the numpy pass with
// F32 weights and 1.2e-2 with F16 weights (logits of standard deviation
// about 1.5); a wrong orientation is off by whole units.
const tolerance transposed_f32_tolerance = {4e-3f, 0};
const tolerance transposed_f16_tolerance = {2e-2f, 0};

TEST(GptjV1, LogitsEqualTheNumpyPass) {
    expect_logits<v1_transposed>({"v1-f32-transposed", 10000.0f, 1.0f, transposed_f32_tolerance});
    expect_logits<v1_transposed>({"v1-f16-transposed", 10000.0f, 1.0f, transposed_f16_tolerance});
    expect_logits<v1_newer>({"v1-f16", 10000.0f, 1.0f, f16_tolerance});
}

TEST(GptjV1, BatchEqualsOneTokenAtATime) {
    expect_batch_equals_single<v1_transposed>({"v1-f16-transposed", 10000.0f, 1.0f, transposed_f16_tolerance});
    expect_batch_equals_single<v1_newer>({"v1-f16", 10000.0f, 1.0f, f16_tolerance});
}

TEST(GptjV1, ContextIsTheFilesValue) {
    expect_context_rule<v1_newer>("v1-f16", {{64, 24}, {8, 24}}, "legacy_gptj_model_load: n_ctx   = 24\n");
}

TEST(GptjV1, CallsOutsideTheBoundsChangeNothing) { expect_bounds_refused<v1_newer>("v1-f16"); }

TEST(GptjV1, EachLayoutRetriesOnTheOther) {
    expect_retry<v1_transposed>("v1-f16", "v1-f16-transposed");
    expect_retry<v1_newer>("v1-f16-transposed", "v1-f16");
}

TEST(GptjV1, HostileFilesAreRefused) { expect_hostile_refused<v1_newer>("v1-f16", 4); }

} // namespace
