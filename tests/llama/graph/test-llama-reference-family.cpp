// Logits of the LLaMA-family architectures refact, minicpm, baichuan (both
// of its forms), xverse, orion and internlm2 against the independent
// reference forward pass (reference_llama_family.py), through prompts and
// cache shifts; and the models that load but cannot run, refused when their
// context is created.

#include "llama-reference-util.h"

#include "llama-context.h"

using namespace llama_test;

namespace {

enum { UINT32 = 4 };

json configs() {
    json c = json::array();
    c.push_back({{"name", "refact.gguf"}, {"arch", "refact"}, {"output", false}, {"biases", true}});
    // the same weights with a rotary size that refact never uses
    c.push_back({{"name", "refact-rot.gguf"}, {"arch", "refact"}, {"output", false}, {"biases", true},
                 {"kv", {{"refact.rope.dimension_count", UINT32, 8}}}});
    c.push_back({{"name", "minicpm.gguf"}, {"arch", "minicpm"}, {"output", false}, {"biases", true}, {"seed", 2}});
    // deep models: smaller weights, so that a rounding flip is not amplified layer after layer
    c.push_back({{"name", "baichuan7.gguf"}, {"arch", "baichuan"}, {"n_layer", 32}, {"seed", 3}, {"wscale", 0.1}});
    c.push_back({{"name", "baichuan13.gguf"}, {"arch", "baichuan"}, {"n_layer", 40}, {"n_head_kv", 4}, {"seed", 4},
                 {"wscale", 0.1}});
    c.push_back({{"name", "xverse.gguf"}, {"arch", "xverse"}, {"seed", 5}});
    c.push_back({{"name", "orion.gguf"}, {"arch", "orion"}, {"seed", 6}});
    c.push_back({{"name", "orion-q8_0.gguf"}, {"arch", "orion"}, {"seed", 6}, {"wtype", "q8_0"}});
    c.push_back({{"name", "internlm2.gguf"}, {"arch", "internlm2"}, {"seed", 7}});
    // loaded, but without a graph
    c.push_back({{"name", "baichuan-2l.gguf"}, {"arch", "baichuan"}});
    c.push_back({{"name", "baichuan13-gqa.gguf"}, {"arch", "baichuan"}, {"n_layer", 40}});
    c.push_back({{"name", "minicpm-moe.gguf"}, {"arch", "minicpm"}, {"output", false}, {"n_expert", 4},
                 {"n_expert_used", 2}, {"experts", "split"}});
    // heads of 8 that do not fill n_embd 64
    json heads = {{"name", "xverse-head.gguf"}, {"arch", "xverse"}, {"reshape", json::object()},
                  {"kv", {{"xverse.attention.key_length", UINT32, 8}, {"xverse.attention.value_length", UINT32, 8},
                          {"xverse.rope.dimension_count", UINT32, 8}}}};
    for (int il = 0; il < 2; ++il) {
        for (const char * t : {"attn_k", "attn_v"}) {
            heads["reshape"]["blk." + std::to_string(il) + "." + t + ".weight"] = {64, 16};
        }
    }
    c.push_back(heads);
    // llama heads that would stop the process in the graph: 17 values do not
    // rotate in pairs, 4 heads of 16 do not fill 66
    c.push_back({{"name", "llama-odd-head.gguf"}, {"n_embd", 68}});
    c.push_back({{"name", "llama-heads.gguf"}, {"n_embd", 66}});
    // no layer to choose the output rows in
    c.push_back({{"name", "llama-no-layers.gguf"}, {"n_layer", 0}});
    return c;
}

const auto * const g_env = ::testing::AddGlobalTestEnvironment(new FixtureFiles(configs));

const char * const ARCHS[] = {"refact.gguf", "minicpm.gguf", "baichuan7.gguf", "baichuan13.gguf",
                              "xverse.gguf", "orion.gguf",   "internlm2.gguf"};

// The middle of a prompt removed and the rest moved down over the gap, then
// decoding goes on after it.
std::vector<Op> shift_scenario() {
    return {sequence(12, 1), seq_op("seq_rm", 0, 3, 6), seq_op("seq_add", 0, 6, -1, -3), sequence(3, 2, 9)};
}

} // namespace

// F32 weights: summation order and the occasional flip of a half-table value
// or of a half in the cache stay within the llama bound; at 32 and 40 layers
// with small weights too (measured: 3.5e-4 at most).
TEST(LlamaFamilyReference, EveryArchitectureBothCaches) {
    for (const char * name : ARCHS) {
        for (ggml_type cache : {GGML_TYPE_F32, GGML_TYPE_F16}) {
            expect_matches_reference(name, prompt_scenario(), cache);
        }
    }
}

TEST(LlamaFamilyReference, QuantizedWeights) {
    expect_matches_reference("orion-q8_0.gguf", prompt_scenario(), GGML_TYPE_F32);
}

// The 32-layer baichuan rotates its keys, so a shift rotates them again; the
// 40-layer one uses ALiBi and stores them unrotated, so a shift only moves
// the cells' positions (rotating them corrupts the keys: the reference's
// self-check measures the logits of this fixture moving by half their size).
TEST(LlamaFamilyReference, CacheShiftOfBothBaichuanForms) {
    for (const char * name : {"baichuan7.gguf", "baichuan13.gguf", "refact.gguf"}) {
        for (ggml_type cache : {GGML_TYPE_F32, GGML_TYPE_F16}) {
            expect_matches_reference(name, shift_scenario(), cache);
        }
    }
}

// The 32-layer graph takes positions for its rotation, the 40-layer one only
// the cells' positions for ALiBi (the last graph built is the reservation's).
TEST(LlamaFamilyReference, BaichuanGraphInputs) {
    for (const char * name : {"baichuan7.gguf", "baichuan13.gguf"}) {
        SCOPED_TRACE(name);
        llama_model * model = llama_load_model_from_file(FixtureFiles::path(name).c_str(), quiet_params());
        ASSERT_NE(model, nullptr);
        llama_context * ctx = llama_new_context_with_model(model, llama_context_default_params());
        ASSERT_NE(ctx, nullptr);
        EXPECT_EQ(ctx->inp_pos != nullptr, std::string(name) == "baichuan7.gguf");
        EXPECT_NE(ctx->inp_KQ_pos, nullptr);
        EXPECT_EQ(model->hparams.f_max_alibi_bias, std::string(name) == "baichuan7.gguf" ? 0.0f : 8.0f);
        llama_free(ctx);
        llama_free_model(model);
    }
}

// refact does not rotate, so its rotary size is neither checked nor used.
TEST(LlamaFamilyReference, RefactIgnoresItsRotarySize) {
    const Rows a = run_runtime(FixtureFiles::path("refact.gguf"), prompt_scenario(), GGML_TYPE_F32);
    const Rows b = run_runtime(FixtureFiles::path("refact-rot.gguf"), prompt_scenario(), GGML_TYPE_F32);
    ASSERT_FALSE(a.empty());
    EXPECT_EQ(a, b);
}

// Only the llama graph (and grok's and dbrx's) add the control vector.
TEST(LlamaFamilyReference, InternLM2IgnoresAControlVector) {
    const std::string path = FixtureFiles::path("internlm2.gguf");
    std::vector<float> dir(64);
    for (int i = 0; i < 64; ++i) {
        dir[i] = 0.5f * std::sin((float) i);
    }
    const Rows plain   = run_runtime(path, prompt_scenario(), GGML_TYPE_F32);
    const Rows steered = run_runtime(path, prompt_scenario(), GGML_TYPE_F32, 512, [&](llama_context * ctx) {
        ASSERT_EQ(llama_control_vector_apply(ctx, dir.data(), dir.size(), 64, 1, 1), 0);
    });
    ASSERT_FALSE(plain.empty());
    EXPECT_EQ(plain, steered);
}

// Models that load but have no graph are refused with the reason when their
// context is created, not at the first decode (nor by a stopped process, as
// llama's head layouts and layer count at the end would be in the graph's
// reshapes, its rotation and the choice of output rows).
TEST(LlamaFamilyReference, ModelsWithoutAGraphAreRefusedAtContextCreation) {
    struct Case {
        const char * name;
        const char * message;
    };
    const Case cases[] = {
        {"baichuan-2l.gguf", "baichuan has a graph for 32 layers (7B) and 40 layers (13B), not for 2"},
        {"baichuan13-gqa.gguf", "the 13B form of baichuan needs n_head_kv == n_head"},
        {"minicpm-moe.gguf", "the minicpm graph has no mixture-of-experts path (n_expert 4)"},
        {"xverse-head.gguf", "n_embd_head * n_head == n_embd (4 heads of 8 for n_embd 64)"},
        {"llama-odd-head.gguf", "cannot rotate 17 of the 17 values of a head"},
        {"llama-heads.gguf", "n_embd_head * n_head == n_embd (4 heads of 16 for n_embd 66)"},
        {"llama-no-layers.gguf", "n_layer > 0 (the graph needs a layer)"},
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        llama_model * model = llama_load_model_from_file(FixtureFiles::path(c.name).c_str(), quiet_params());
        ASSERT_NE(model, nullptr);
        LogCapture log;
        llama_context * ctx = llama_new_context_with_model(model, llama_context_default_params());
        EXPECT_EQ(ctx, nullptr);
        EXPECT_NE(log.errors.find(std::string("the model cannot run: ") + c.message), std::string::npos)
            << log.errors;
        llama_free(ctx);
        llama_free_model(model);
    }
}
