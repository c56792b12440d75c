// Logits of the gemma, command-r, olmo, qwen, qwen2, stablelm, plamo, phi2
// and persimmon graphs against the independent reference forward pass
// (reference_*.py beside llama_reference.py), on tiny random models of each
// architecture's variants, with the LLaMA graph's tolerances.

#include "llama-reference-util.h"

#include <map>
#include <set>

using namespace llama_test;

namespace {

enum { UINT32 = 4, FLOAT32 = 6 };

// Deep enough that a graph of the default 2048 nodes would not hold them.
constexpr int DEEP_LAYERS = 72;

json configs() {
    const json small = {{"n_embd", 32}, {"n_head", 2}, {"n_head_kv", 1}, {"n_ff", 32}, {"wscale", 0.15}};
    json c = json::array();
    // heads wider than n_embd / n_head, and an n_rot the graph ignores
    c.push_back({{"name", "gemma.gguf"}, {"arch", "gemma"}, {"head_k", 24},
                 {"kv", {{"gemma.rope.dimension_count", UINT32, 8}}}});
    c.push_back({{"name", "command-r.gguf"}, {"arch", "command-r"}});
    c.push_back({{"name", "command-r-unscaled.gguf"}, {"arch", "command-r"}, {"logit_scale", 0.0}});
    json cr63 = small, cr64 = small;
    cr63.update({{"name", "command-r-63.gguf"}, {"arch", "command-r"}, {"n_layer", 63}});
    cr64.update({{"name", "command-r-64.gguf"}, {"arch", "command-r"}, {"n_layer", 64}});
    c.push_back(cr63);
    c.push_back(cr64);
    c.push_back({{"name", "olmo.gguf"}, {"arch", "olmo"}});
    c.push_back({{"name", "olmo-clamped.gguf"}, {"arch", "olmo"}, {"clamp_kqv", 0.5}, {"output", false}});
    c.push_back({{"name", "qwen.gguf"}, {"arch", "qwen"}, {"n_head_kv", 4}, {"n_ff", 97}});
    c.push_back({{"name", "qwen2.gguf"}, {"arch", "qwen2"}, {"output", false}});
    c.push_back({{"name", "stablelm.gguf"}, {"arch", "stablelm"}, {"n_rot", 8}, {"biases", true}});
    c.push_back({{"name", "stablelm-parallel.gguf"}, {"arch", "stablelm"}, {"ffn_norm", false}, {"qk_norm", true}});
    c.push_back({{"name", "plamo.gguf"}, {"arch", "plamo"}});
    // heads of 80 values of which 32 turn
    for (const char * qkv : {"fused", "separate", "mixed"}) {
        c.push_back({{"name", std::string("phi2-") + qkv + ".gguf"}, {"arch", "phi2"}, {"qkv", qkv},
                     {"n_embd", 160}, {"n_head", 2}, {"n_head_kv", 2}, {"n_ff", 64}, {"n_rot", 32}, {"n_layer", 3}});
    }
    c.push_back({{"name", "persimmon.gguf"}, {"arch", "persimmon"}, {"n_embd", 128}, {"n_head", 2},
                 {"n_head_kv", 2}});
    for (const char * arch : {"stablelm", "plamo"}) {
        json deep = small;
        deep.update({{"name", std::string(arch) + "-deep.gguf"}, {"arch", arch}, {"n_layer", DEEP_LAYERS}});
        c.push_back(deep);
    }
    return c;
}

const auto * const g_env = ::testing::AddGlobalTestEnvironment(new FixtureFiles(configs));

// Two sequences, one cut part-way and moved back by two positions: the
// K-shift turns its cached keys over the dimensions the graph turned.
std::vector<Op> shift_scenario() {
    return {sequence(8, 1, 0, 0), sequence(6, 2, 0, 1), seq_op("seq_rm", 1, 2, 4), seq_op("seq_add", 1, 4, -1, -2),
            sequence(3, 3, 4, 1), sequence(2, 4, 8, 0)};
}

const char * const ALL[] = {
    "gemma.gguf", "command-r.gguf", "command-r-unscaled.gguf", "command-r-63.gguf", "command-r-64.gguf",
    "olmo.gguf", "olmo-clamped.gguf", "qwen.gguf", "qwen2.gguf", "stablelm.gguf", "stablelm-parallel.gguf",
    "plamo.gguf", "phi2-fused.gguf", "phi2-separate.gguf", "phi2-mixed.gguf", "persimmon.gguf",
};

// One variant of each architecture, the widest of its steps.
const char * const EACH[] = {
    "gemma.gguf", "command-r-64.gguf", "olmo-clamped.gguf", "qwen.gguf", "qwen2.gguf",
    "stablelm-parallel.gguf", "plamo.gguf", "phi2-mixed.gguf", "persimmon.gguf",
};

// The nodes of the graph of one decode: the operation of each name (the
// last node of that name), and every operation there is.
struct GraphNodes {
    std::map<std::string, ggml_op> by_name;
    std::map<std::string, int32_t> word0; // the first operation parameter
    std::set<ggml_op> ops;
};

GraphNodes graph_nodes(const char * name) {
    GraphNodes nodes;
    llama_model * model = llama_load_model_from_file(FixtureFiles::path(name).c_str(), quiet_params());
    if (model == nullptr) {
        ADD_FAILURE() << name;
        return nodes;
    }
    llama_context_params cp = llama_context_default_params();
    cp.n_ctx             = 64;
    cp.cb_eval_user_data = &nodes;
    cp.cb_eval           = [](struct ggml_tensor * t, bool ask, void * user_data) {
        if (ask) {
            auto * g = (GraphNodes *) user_data;
            g->by_name[t->name] = t->op;
            g->word0[t->name]   = t->op_params[0];
            g->ops.insert(t->op);
        }
        return false;
    };
    llama_context * ctx = llama_new_context_with_model(model, cp);
    llama_token tokens[3] = {5, 7, 9};
    EXPECT_EQ(llama_decode(ctx, llama_batch_get_one(tokens, 3, 0, 0)), 0);
    llama_free(ctx);
    llama_free_model(model);
    return nodes;
}

} // namespace

// F32 weights and cache: summation order and the odd half-table flip are
// all that differ (the bound of the LLaMA graph's test).
TEST(LlamaArchReference, F32Cache) {
    for (const char * name : ALL) {
        expect_matches_reference(name, prompt_scenario(), GGML_TYPE_F32);
    }
}

// The default F16 cache: both round keys and values to half.
TEST(LlamaArchReference, F16Cache) {
    for (const char * name : EACH) {
        expect_matches_reference(name, prompt_scenario(), GGML_TYPE_F16);
    }
}

// Rotating cached keys after a position change, in each rotary layout: the
// whole head of gemma whatever n_rot says, adjacent pairs (command-r), the
// first n_rot values in the NeoX layout (stablelm, phi2, persimmon).
TEST(LlamaArchReference, ShiftedCache) {
    for (const char * name : {"gemma.gguf", "command-r.gguf", "stablelm.gguf", "phi2-mixed.gguf", "persimmon.gguf"}) {
        expect_matches_reference(name, shift_scenario(), GGML_TYPE_F32);
    }
}

// Models deeper than a graph of 2048 nodes holds decode like any other.
TEST(LlamaArchReference, DeepStablelmAndPlamo) {
    for (const char * name : {"stablelm-deep.gguf", "plamo-deep.gguf"}) {
        expect_matches_reference(name, {sequence(6, 1), sequence(1, 2, 6)}, GGML_TYPE_F32);
    }
}

// Only the last token's logits: the last layer reduces every tensor that
// goes on to the output row, the normalised input the attention and the
// feed-forward block share included.
TEST(LlamaArchReference, OneOutputRow) {
    const std::vector<bool> last = {false, false, false, false, false, false, true};
    const Op prompt = decode_op({3, 14, 15, 92, 65, 35, 89}, {0, 1, 2, 3, 4, 5, 6},
                                std::vector<std::vector<llama_seq_id>>(7, {0}), last);
    for (const char * name : EACH) {
        expect_matches_reference(name, {prompt, sequence(1, 5, 7)}, GGML_TYPE_F32);
    }
}

// Steps the graphs take or leave out, by their names and operations.
TEST(LlamaArchReference, GraphSteps) {
    struct Step {
        const char * model;
        const char * node; // a node's name, or null: any node
        ggml_op op;        // its operation
        bool present;
    };
    const Step steps[] = {
        {"gemma.gguf", "inp_scaled", GGML_OP_SCALE, true},
        {"gemma.gguf", "Qcur_scaled-0", GGML_OP_SCALE, true},
        {"command-r.gguf", "result_output", GGML_OP_SCALE, true},
        {"command-r-unscaled.gguf", nullptr, GGML_OP_SCALE, false},
        {"command-r-64.gguf", "norm-63", GGML_OP_NORM, true},
        {"command-r-63.gguf", "ffn_inp-0", GGML_OP_NONE, false},
        {"olmo.gguf", nullptr, GGML_OP_CLAMP, false},
        {"olmo-clamped.gguf", "Vcur-1", GGML_OP_CLAMP, true},
        {"qwen.gguf", "bqkv-0", GGML_OP_ADD, true},
        {"stablelm.gguf", "ffn_norm-1", GGML_OP_ADD, true},
        {"stablelm-parallel.gguf", "ffn_norm-1", GGML_OP_NONE, false},
        {"phi2-fused.gguf", "result_output_no_bias", GGML_OP_MUL_MAT, true},
        {"phi2-fused.gguf", "result_output", GGML_OP_ADD, true},
        {"phi2-separate.gguf", "wqkv-0", GGML_OP_NONE, false},
        {"phi2-mixed.gguf", "wqkv-1", GGML_OP_NONE, false},
        {"phi2-mixed.gguf", "wqkv-2", GGML_OP_MUL_MAT, true},
        {"persimmon.gguf", "Qcur-1", GGML_OP_CONCAT, true},
        {"persimmon.gguf", "ffn_sqr(relu)-1", GGML_OP_SQR, true},
    };
    std::map<std::string, GraphNodes> graphs;
    for (const Step & s : steps) {
        SCOPED_TRACE(std::string(s.model) + " " + (s.node ? s.node : ggml_op_name(s.op)));
        if (!graphs.count(s.model)) {
            graphs[s.model] = graph_nodes(s.model);
        }
        const GraphNodes & g = graphs[s.model];
        if (s.node == nullptr) {
            EXPECT_EQ(g.ops.count(s.op) > 0, s.present);
            continue;
        }
        const auto it = g.by_name.find(s.node);
        ASSERT_EQ(it != g.by_name.end(), s.present);
        if (s.present) {
            EXPECT_EQ(it->second, s.op) << ggml_op_name(it->second);
        }
    }
    // phi2 asks for its attention products in F32
    EXPECT_EQ(graphs["phi2-fused.gguf"].word0.at("kq-0"), GGML_PREC_F32);
    EXPECT_EQ(graphs["stablelm.gguf"].word0.at("kq-0"), GGML_PREC_DEFAULT);
}
