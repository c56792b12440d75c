// Logits of the runtime against the independent reference forward pass
// (tests/llama/llama_reference.py, which models the half-precision tables
// and the activation roundings of the kernels), on tiny random models of
// every weight type the graphs compute with, through batches, sequences and
// cache edits.

#include "llama-reference-util.h"

using namespace llama_test;

namespace {

json configs() {
    json c = json::array();
    c.push_back({{"name", "f32.gguf"}});
    c.push_back({{"name", "f32-bias.gguf"}, {"biases", true}, {"output", false}, {"n_layer", 3}});
    c.push_back({{"name", "f16.gguf"}, {"wtype", "f16"}});
    c.push_back({{"name", "q8_0.gguf"}, {"wtype", "q8_0"}});
    c.push_back({{"name", "q4_0.gguf"}, {"wtype", "q4_0"}});
    c.push_back({{"name", "moe.gguf"}, {"n_expert", 4}, {"n_expert_used", 2}});
    c.push_back({{"name", "moe-split.gguf"}, {"n_expert", 4}, {"n_expert_used", 2}, {"experts", "split"}});
    c.push_back({{"name", "gqa4.gguf"}, {"n_head", 8}, {"n_head_kv", 2}, {"n_embd", 128}, {"n_ff", 64}});
    return c;
}

const auto * const g_env = ::testing::AddGlobalTestEnvironment(new FixtureFiles(configs));

} // namespace

// With F32 weights and cache, the only differences left are summation order
// and an occasional flip of a half-table value (2^-11 relative): 1e-3 of the
// row's largest logit holds with room (measured: 1e-5, once 2e-4).
TEST(LlamaReference, F32WeightsAndCache) {
    for (const char * name : {"f32.gguf", "f32-bias.gguf", "moe.gguf", "moe-split.gguf", "gqa4.gguf"}) {
        SCOPED_TRACE(name);
        const std::string path = FixtureFiles::path(name);
        const Comparison c = compare(run_runtime(path, prompt_scenario(), GGML_TYPE_F32),
                                     run_reference(path, prompt_scenario(), "f32"), std::string(name) + " f32 cache");
        EXPECT_LT(c.worst_row, 1e-3);
        EXPECT_EQ(c.argmax_differs, 0);
    }
}

// With the default F16 cache both round the keys and values to half before
// attention. A value near a rounding boundary may round the other way after
// a different summation order: one half ulp (2^-11, 4.9e-4) of one cached
// value, so the same bound holds (measured: about 1e-4 at most).
TEST(LlamaReference, F16Cache) {
    for (const char * name : {"f32.gguf", "moe.gguf"}) {
        SCOPED_TRACE(name);
        const std::string path = FixtureFiles::path(name);
        const Comparison c = compare(run_runtime(path, prompt_scenario(), GGML_TYPE_F16),
                                     run_reference(path, prompt_scenario(), "f16"), std::string(name) + " f16 cache");
        EXPECT_LT(c.worst_row, 1e-3);
        EXPECT_EQ(c.argmax_differs, 0);
    }
}

// Quantized weights, against the reference fed the same dequantized weights
// and the same activation roundings (half for F16 where the product rounds,
// q8_0 blocks for the 4- and 8-bit types). Both quantize the same float
// activations, so only a value on a quantization boundary could differ; the
// half-table bound holds here too (measured: 1e-7 for q8_0 and q4_0).
TEST(LlamaReference, QuantizedWeights) {
    struct Case {
        const char * name;
        double bound;
    };
    for (const Case & c : {Case{"f16.gguf", 1e-3}, Case{"q8_0.gguf", 1e-3}, Case{"q4_0.gguf", 1e-3}}) {
        SCOPED_TRACE(c.name);
        const std::string path = FixtureFiles::path(c.name);
        const Comparison r = compare(run_runtime(path, prompt_scenario(), GGML_TYPE_F32),
                                     run_reference(path, prompt_scenario(), "f32"), c.name);
        EXPECT_LT(r.worst_row, c.bound);
        EXPECT_EQ(r.argmax_differs, 0);
    }
}

// Two sequences in one batch, one removed part-way and shifted: the deeper
// layers keep values computed while the removed tokens were present, which
// the reference's explicit cache does as well.
TEST(LlamaReference, SequencesAndCacheEdits) {
    const std::string path = FixtureFiles::path("f32.gguf");
    std::vector<llama_token> t;
    std::vector<llama_pos> p;
    std::vector<std::vector<llama_seq_id>> s;
    for (int i = 0; i < 12; ++i) {
        t.push_back(3 + i * 7);
        p.push_back(i / 2);
        s.push_back({i % 2});
    }
    const std::vector<Op> ops = {
        decode_op(t, p, s, std::vector<bool>(12, true)),
        seq_op("seq_rm", 1, 2, 4),
        seq_op("seq_add", 1, 4, -1, -2),
        sequence(3, 4, 4, 1),
        sequence(2, 5, 6, 0),
        seq_op("seq_rm", 0, -1, -1),
        sequence(2, 6, 7, 1),
    };
    for (ggml_type type : {GGML_TYPE_F32, GGML_TYPE_F16}) {
        SCOPED_TRACE(ggml_type_name(type));
        const Comparison c =
            compare(run_runtime(path, ops, type), run_reference(path, ops, type == GGML_TYPE_F32 ? "f32" : "f16"),
                    std::string("edited cache ") + ggml_type_name(type));
        EXPECT_LT(c.worst_row, 1e-3);
        EXPECT_EQ(c.argmax_differs, 0);
    }
}
