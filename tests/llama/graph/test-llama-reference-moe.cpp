// Logits of the mixture-of-experts architectures grok, dbrx and qwen2moe and
// of llama's expert path against the independent reference forward pass
// (reference_moe.py): stacked and per-expert files of the same weights,
// routing ties, the shared-expert gate at a zero input, cache shifts of the
// neox rotation and the control vector.

#include "llama-reference-util.h"

using namespace llama_test;

namespace {

json moe(const char * name, const char * arch, int seed) {
    return {{"name", name}, {"arch", arch}, {"n_expert", 4}, {"n_expert_used", 2}, {"seed", seed}};
}

json configs() {
    json c = json::array();
    // grok multiplies the embedding by 78: a smaller one keeps the layers' share of the logits
    json grok = moe("grok.gguf", "grok", 8);
    grok.update({{"output", false}, {"embd_scale", 0.004}});
    c.push_back(grok);
    grok.update({{"name", "grok-split.gguf"}, {"experts", "split"}});
    c.push_back(grok);
    c.push_back(moe("dbrx.gguf", "dbrx", 9));
    // one expert per token: its weight normalised is exactly 1
    json one = moe("dbrx-one.gguf", "dbrx", 16);
    one["n_expert_used"] = 1;
    c.push_back(one);
    json q = moe("qwen2moe.gguf", "qwen2moe", 10);
    q["n_ff"] = 128;
    c.push_back(q);
    // experts of 100 / 3 = 33 (truncated)
    q = moe("qwen2moe-f16.gguf", "qwen2moe", 11);
    q.update({{"n_expert_used", 3}, {"n_ff", 100}, {"wtype", "f16"}});
    c.push_back(q);
    q = moe("qwen2moe-zero-gate.gguf", "qwen2moe", 12);
    q.update({{"shexp_gate", "zero"}});
    c.push_back(q);
    q = moe("qwen2moe-tied.gguf", "qwen2moe", 15);
    q.update({{"router", "tied"}});
    c.push_back(q);
    for (const char * wtype : {"f32", "q8_0"}) {
        json l = moe("", "llama", 14);
        l.update({{"name", std::string("llama-") + wtype + ".gguf"}, {"wtype", wtype}});
        c.push_back(l);
        l.update({{"name", std::string("llama-") + wtype + "-split.gguf"}, {"experts", "split"}});
        c.push_back(l);
    }
    json none = moe("grok-no-layers.gguf", "grok", 17);
    none["n_layer"] = 0;
    c.push_back(none);
    json tied = moe("llama-tied.gguf", "llama", 15);
    tied.update({{"router", "tied"}});
    c.push_back(tied);
    return c;
}

const auto * const g_env = ::testing::AddGlobalTestEnvironment(new FixtureFiles(configs));

std::vector<float> direction() {
    std::vector<float> dir(64);
    for (int i = 0; i < 64; ++i) {
        dir[i] = 0.5f * std::sin((float) i);
    }
    return dir;
}

} // namespace

TEST(MoeReference, EveryArchitectureBothCaches) {
    for (const char * name :
         {"grok.gguf", "grok-split.gguf", "dbrx.gguf", "dbrx-one.gguf", "qwen2moe.gguf", "qwen2moe-f16.gguf"}) {
        for (ggml_type cache : {GGML_TYPE_F32, GGML_TYPE_F16}) {
            expect_matches_reference(name, prompt_scenario(), cache);
        }
    }
}

// Per-expert tensors are loaded into the slices of the stacked ones, so the
// graph computes with the very same bytes.
TEST(MoeReference, StackedAndPerExpertFilesGiveIdenticalLogits) {
    for (const char * base : {"grok", "llama-f32", "llama-q8_0"}) {
        SCOPED_TRACE(base);
        const Rows stacked = run_runtime(FixtureFiles::path(std::string(base) + ".gguf"), prompt_scenario(),
                                         GGML_TYPE_F16);
        const Rows split   = run_runtime(FixtureFiles::path(std::string(base) + "-split.gguf"), prompt_scenario(),
                                         GGML_TYPE_F16);
        ASSERT_EQ(stacked.size(), 17u);
        EXPECT_EQ(stacked, split);
    }
    expect_matches_reference("llama-q8_0-split.gguf", prompt_scenario(), GGML_TYPE_F32);
}

// Experts 1 and 2 have equal logits between those of experts 0 and 3 for
// every token, so with two of four used the tie is decided at the cut: the
// descending exchange sort takes expert 2 when expert 3 leads, and expert 1
// when expert 0 does (a stable sort would take expert 1 both times).
TEST(MoeReference, RoutingTiesFollowTheSortOrder) {
    for (const char * name : {"llama-tied.gguf", "qwen2moe-tied.gguf"}) {
        expect_matches_reference(name, prompt_scenario(), GGML_TYPE_F32);
    }
}

// Every gate input is exactly 0: the gate is the sigmoid's 0.5, not 0 / 0.
TEST(MoeReference, SharedExpertGateAtZero) {
    const Rows rows = run_runtime(FixtureFiles::path("qwen2moe-zero-gate.gguf"), prompt_scenario(), GGML_TYPE_F32);
    ASSERT_EQ(rows.size(), 17u);
    for (const auto & row : rows) {
        for (float v : row) {
            ASSERT_TRUE(std::isfinite(v));
        }
    }
    expect_matches_reference("qwen2moe-zero-gate.gguf", prompt_scenario(), GGML_TYPE_F32);
}

// The neox rotation of the cached keys moves them to their new positions.
TEST(MoeReference, CacheShiftRotatesNeoxKeys) {
    const std::vector<Op> ops = {sequence(12, 1), seq_op("seq_rm", 0, 3, 6), seq_op("seq_add", 0, 6, -1, -3),
                                 sequence(3, 2, 9)};
    for (const char * name : {"grok.gguf", "qwen2moe.gguf"}) {
        for (ggml_type cache : {GGML_TYPE_F32, GGML_TYPE_F16}) {
            expect_matches_reference(name, ops, cache);
        }
    }
}

// grok and dbrx add the context's control vector to their layers' outputs;
// qwen2moe does not.
TEST(MoeReference, ControlVector) {
    const std::vector<float> dir = direction();
    for (const char * name : {"grok.gguf", "dbrx.gguf", "qwen2moe.gguf"}) {
        SCOPED_TRACE(name);
        const std::string path = FixtureFiles::path(name);
        const Rows plain       = run_runtime(path, prompt_scenario(), GGML_TYPE_F32);
        const Rows steered     = run_runtime(path, prompt_scenario(), GGML_TYPE_F32, 512, [&](llama_context * ctx) {
            ASSERT_EQ(llama_control_vector_apply(ctx, dir.data(), dir.size(), 64, 1, 1), 0);
        });
        ASSERT_EQ(plain.size(), steered.size());
        EXPECT_EQ(plain == steered, std::string(name) == "qwen2moe.gguf");
    }
}

// A model without layers loads, but its graph could not choose the output
// rows: refused when the context is created.
TEST(MoeReference, NoLayersAreRefusedAtContextCreation) {
    llama_model * model = llama_load_model_from_file(FixtureFiles::path("grok-no-layers.gguf").c_str(), quiet_params());
    ASSERT_NE(model, nullptr);
    LogCapture log;
    llama_context * ctx = llama_new_context_with_model(model, llama_context_default_params());
    EXPECT_EQ(ctx, nullptr);
    EXPECT_NE(log.errors.find("the model cannot run: n_layer > 0 (the graph needs a layer)"), std::string::npos)
        << log.errors;
    llama_free(ctx);
    llama_free_model(model);
}
