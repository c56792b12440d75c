// The weight tables of the gemma, command-r, olmo, qwen, qwen2, stablelm,
// plamo, phi2 and persimmon architectures: which slots each variant fills,
// the token embedding standing in for the output matrix, the files each
// table refuses, and the models whose graphs cannot run (of these and of
// llama), refused at context creation with the reason instead of stopping
// the process.

#include "llama-test-util.h"

#include <map>

using namespace llama_test;

namespace {

// Value type numbers of the GGUF format, written into the "kv" entries, each of which is a key, a
// type and a value. The writer gets the bare number, so it has to match the format.
enum { UINT32 = 4, FLOAT32 = 6 };

// A file that must not load, or whose context must not be created.
struct BadCase {
    // Stem of the fixture's file name and, with punctuation replaced, the name of the test. It has
    // to differ from the other rows here and from the names configs() gives the good models, or
    // one file would overwrite the other.
    const char * name;
    // Fields for the fixture writer without "name", which configs() adds.
    json config;
    // For a load failure this may be any stretch of the log. For a context failure it is looked
    // for directly behind "the model cannot run: ", so it has to be the beginning of the reason.
    const char * message;  // part of the error
    bool at_context;       // the model loads; the context is refused
};

// Each row yields one fixture and one test. Rows without a size of their own have n_embd 64 and 4
// heads, so a head holds 64 / 4 = 16 values, the 16 in the rotation messages. With n_embd 66 the
// division still gives 16, and 4 * 16 = 64 falls short of 66. A braced list made up only of pairs
// that start with a string becomes a JSON object, as under "reshape", while the triples of "kv"
// and "extra_tensors" stay arrays.
const BadCase BAD[] = {
    {"phi2-qkv-no-bias", {{"arch", "phi2"}, {"drop_tensors", {"blk.1.attn_qkv.bias"}}},
     "tensor 'blk.1.attn_qkv.bias' not found: it is required with 'blk.1.attn_qkv.weight'", false},
    {"phi2-fused-and-q", {{"arch", "phi2"}, {"extra_tensors", {{"blk.0.attn_q.weight", "f32", {64, 64}}}}},
     "wrong number of tensors; expected", false},
    {"persimmon-qk-norm-32",
     {{"arch", "persimmon"}, {"n_embd", 128}, {"n_head", 2}, {"n_head_kv", 2},
      {"reshape", {{"blk.0.attn_q_norm.weight", {32}}}}},
     "tensor 'blk.0.attn_q_norm.weight' has wrong shape; expected    64, got    32", false},
    {"plamo-ffn-norm", {{"arch", "plamo"}, {"extra_tensors", {{"blk.0.ffn_norm.weight", "f32", {64}}}}},
     "wrong number of tensors; expected", false},
    {"gemma-own-output", {{"arch", "gemma"}, {"extra_tensors", {{"output.weight", "f32", {64, 320}}}}},
     "wrong number of tensors; expected", false},
    {"command-r-3-qk-norm", {{"arch", "command-r"}, {"n_layer", 3}, {"qk_norm", true}},
     "wrong number of tensors; expected", false},
    {"qwen-no-qkv-bias", {{"arch", "qwen"}, {"n_head_kv", 4}, {"drop_tensors", {"blk.0.attn_qkv.bias"}}},
     "tensor 'blk.0.attn_qkv.bias' not found", false},
    {"qwen2-no-k-bias", {{"arch", "qwen2"}, {"drop_tensors", {"blk.0.attn_k.bias"}}},
     "tensor 'blk.0.attn_k.bias' not found", false},
    {"stablelm-no-norm-bias", {{"arch", "stablelm"}, {"drop_tensors", {"blk.0.attn_norm.bias"}}},
     "tensor 'blk.0.attn_norm.bias' not found", false},
    // the graphs' head-size checks and what their kernels need
    {"olmo-partial-rotation", {{"arch", "olmo"}, {"n_rot", 8}}, "n_embd_head == hparams.n_rot", true},
    {"qwen2-partial-rotation", {{"arch", "qwen2"}, {"n_rot", 8}}, "n_embd_head == hparams.n_rot", true},
    {"plamo-partial-rotation", {{"arch", "plamo"}, {"n_rot", 8}}, "n_embd_head == hparams.n_rot", true},
    {"qwen-grouped-keys", {{"arch", "qwen"}, {"n_head_kv", 2}}, "n_head_kv * n_embd_head == n_embd", true},
    {"persimmon-rotation", {{"arch", "persimmon"}, {"n_embd", 128}, {"n_head", 2}, {"n_head_kv", 2}, {"n_rot", 16}},
     "n_embd_head/2 == hparams.n_rot", true},
    {"persimmon-grouped-keys", {{"arch", "persimmon"}, {"n_embd", 128}, {"n_head", 2}, {"n_head_kv", 1}},
     "n_head_kv == n_head", true},
    {"persimmon-head-32", {{"arch", "persimmon"}, {"n_embd", 64}, {"n_head", 2}, {"n_head_kv", 2}},
     "heads of 32 values are not a multiple of the 64 of the Q and K norms", true},
    {"stablelm-odd-rotation", {{"arch", "stablelm"}, {"n_rot", 7}}, "cannot rotate 7 of the 16 values of a head", true},
    {"phi2-wide-rotation", {{"arch", "phi2"}, {"n_rot", 32}}, "cannot rotate 32 of the 16 values of a head", true},
    {"gemma-odd-head",
     {{"arch", "gemma"}, {"head_k", 7}},
     "cannot rotate 7 of the 7 values of a head", true},
    {"command-r-narrow-heads",
     {{"arch", "command-r"}, {"head_k", 8}, {"n_rot", 8},
      {"kv", {{"command-r.attention.key_length", UINT32, 8}, {"command-r.attention.value_length", UINT32, 8}}}},
     "n_embd_head * n_head == n_embd (4 heads of 8 for n_embd 64)", true},
    {"stablelm-eps-0", {{"arch", "stablelm"}, {"norm_eps", 0.0}}, "f_norm_eps is 0, it must be positive", true},
    {"gemma-eps-0", {{"arch", "gemma"}, {"rms_eps", 0.0}}, "f_norm_rms_eps is 0, it must be positive", true},
    // the same needs of the llama graph
    {"llama-eps-0", {{"rms_eps", 0.0}}, "f_norm_rms_eps is 0, it must be positive", true},
    {"llama-heads-short", {{"n_embd", 66}}, "n_embd_head * n_head == n_embd (4 heads of 16 for n_embd 66)", true},
};

// Called from the SetUp of the fixture environment, not during static initialization. The models
// that load come first, then one file for each row of BAD; the tests find them by the names built
// here.
json configs() {
    json c = json::array();
    // 4 heads of 24 values make 96, wider than n_embd 64, so a table that derived the head width
    // from n_embd would expect other shapes.
    c.push_back({{"name", "gemma.gguf"}, {"arch", "gemma"}, {"head_k", 24}});
    // One layer count on each side of the rule that command-r has Q and K norms from 64 layers on.
    // 32 / 2 gives heads of 16 values.
    for (int n_layer : {3, 64}) {
        c.push_back({{"name", "command-r-" + std::to_string(n_layer) + ".gguf"}, {"arch", "command-r"},
                     {"n_layer", n_layer}, {"n_embd", 32}, {"n_head", 2}, {"n_ff", 32}});
    }
    // 64 layers without the Q and K norms
    c.push_back({{"name", "command-r-64-no-qk-norm.gguf"}, {"arch", "command-r"}, {"n_layer", 64}, {"n_embd", 32},
                 {"n_head", 2}, {"n_ff", 32}, {"qk_norm", false}});
    // Without "output" the file has no output.weight, and the loader has to fall back on the token
    // embedding. The suffixes -own and -tied are what the test builds its paths from.
    for (const char * arch : {"olmo", "qwen2"}) {
        for (bool output : {true, false}) {
            c.push_back({{"name", std::string(arch) + (output ? "-own" : "-tied") + ".gguf"}, {"arch", arch},
                         {"output", output}});
        }
    }
    // An even and an odd width that both halve to 48.
    for (int n_ff : {96, 97}) {
        c.push_back({{"name", "qwen-" + std::to_string(n_ff) + ".gguf"}, {"arch", "qwen"}, {"n_head_kv", 4},
                     {"n_ff", n_ff}});
    }
    // The two ends of what stablelm leaves optional: every optional weight present, then none. The
    // bias of the attention norm is in both, as it is required.
    c.push_back({{"name", "stablelm-full.gguf"}, {"arch", "stablelm"}, {"biases", true}, {"qk_norm", true}});
    c.push_back({{"name", "stablelm-bare.gguf"}, {"arch", "stablelm"}, {"ffn_norm", false}});
    // Four layers let "mixed" alternate twice between the fused and the separate form.
    for (const char * qkv : {"fused", "separate", "mixed"}) {
        c.push_back({{"name", std::string("phi2-") + qkv + ".gguf"}, {"arch", "phi2"}, {"qkv", qkv}, {"n_layer", 4}});
    }
    c.push_back({{"name", "plamo.gguf"}, {"arch", "plamo"}});
    // 128 / 2 gives heads of 64 values, the width the Q and K norms have. The persimmon rows of
    // BAD repeat these sizes where they test something else, so that only the intended check
    // fails.
    c.push_back({{"name", "persimmon.gguf"}, {"arch", "persimmon"}, {"n_embd", 128}, {"n_head", 2}, {"n_head_kv", 2}});
    // The row is const and is read again by the parameterized test, so the name goes into a copy.
    for (const BadCase & b : BAD) {
        json cfg = b.config;
        cfg["name"] = std::string(b.name) + ".gguf";
        c.push_back(cfg);
    }
    return c;
}

// Initializing a global registers the environment before main runs the tests. GoogleTest takes
// ownership of the object, so nothing here deletes it.
const auto * const g_env = ::testing::AddGlobalTestEnvironment(new FixtureFiles(configs));

// The number of tensors according to the .expect.json the writer leaves beside each model, which
// keeps the expected count independent of the loader under test. It needs the fixture directory,
// so it can be called only while the tests run.
size_t file_tensor_count(const std::string & name) {
    return read_json(FixtureFiles::path(name) + ".expect.json")["tensors"].size();
}

// The output slot holds a second tensor with the token embedding's name,
// shape and bytes; the file tensor counts once.
void expect_tied_output(const llama_model * model, const std::string & name) {
    // A failed ASSERT leaves only this helper; the calling test continues after it.
    ASSERT_NE(model->output, nullptr);
    // Equal contents in a distinct tensor: sharing the pointer would fail here, and a slot with
    // the right shape but no data would fail the comparison of bytes below.
    EXPECT_NE(model->output, model->tok_embd);
    EXPECT_STREQ(ggml_get_name(model->output), "token_embd.weight");
    EXPECT_TRUE(ggml_are_same_shape(model->output, model->tok_embd));
    EXPECT_EQ(tensor_bytes(model->output), tensor_bytes(model->tok_embd));
    // The duplicate is listed under the same name as the embedding, so a file of N tensors gives N
    // + 1 entries.
    EXPECT_EQ(model->named_tensors.size(), file_tensor_count(name) + 1);
}

} // namespace

TEST(LlamaArchWeights, GemmaHeadsOfTheirOwnWidthAndTiedOutput) {
    Model model(fixture("gemma.gguf"));
    ASSERT_NE(model.get(), nullptr);
    expect_tied_output(model.get(), "gemma.gguf");
    for (const llama_layer & layer : model->layers) {
        // 4 heads of 24 values, beside n_embd 64
        EXPECT_EQ(layer.wq->ne[0], 64);
        // ne[0] is the input width and ne[1] the output width: 4 * 24 = 96 for the queries, and 2
        // * 24 = 48 for the two key heads. The output projection leads from 96 back to 64.
        EXPECT_EQ(layer.wq->ne[1], 96);
        EXPECT_EQ(layer.wk->ne[1], 48);
        EXPECT_EQ(layer.wo->ne[0], 96);
        EXPECT_EQ(layer.wo->ne[1], 64);
    }
}

TEST(LlamaArchWeights, CommandRQkNormsFrom64Layers) {
    for (int n_layer : {3, 64}) {
        const std::string name = "command-r-" + std::to_string(n_layer) + ".gguf";
        SCOPED_TRACE(name);
        Model model(fixture(name));
        ASSERT_NE(model.get(), nullptr);
        expect_tied_output(model.get(), name);
        for (const llama_layer & layer : model->layers) {
            // Compared as booleans, so the 3-layer model fails if the slots are filled and the
            // 64-layer model if they are not.
            EXPECT_EQ(layer.attn_q_norm != nullptr, n_layer >= 64);
            EXPECT_EQ(layer.attn_k_norm != nullptr, n_layer >= 64);
            EXPECT_EQ(layer.ffn_norm, nullptr);
        }
        if (n_layer >= 64) {
            // The norm has a row of weights for each head: 32 / 2 = 16 values by 2 heads.
            EXPECT_EQ(model->layers[0].attn_q_norm->ne[0], 16);
            EXPECT_EQ(model->layers[0].attn_q_norm->ne[1], 2);
        }
    }
    // Set up after the loop, so it holds the messages of the following load alone. At 64 layers
    // the norms are required, and leaving them out is an error, not a variant.
    LogCapture log;
    Model model(fixture("command-r-64-no-qk-norm.gguf"));
    EXPECT_EQ(model.get(), nullptr);
    EXPECT_NE(log.errors.find("tensor 'blk.0.attn_q_norm.weight' not found"), std::string::npos) << log.errors;
}

TEST(LlamaArchWeights, OwnOrTiedOutput) {
    for (const char * arch : {"olmo", "qwen2"}) {
        SCOPED_TRACE(arch);
        Model own(fixture(std::string(arch) + "-own.gguf"));
        ASSERT_NE(own.get(), nullptr);
        EXPECT_STREQ(ggml_get_name(own->output), "output.weight");
        // No + 1 here: with an output matrix of its own the model lists just the tensors of the
        // file.
        EXPECT_EQ(own->named_tensors.size(), file_tensor_count(std::string(arch) + "-own.gguf"));
        Model tied(fixture(std::string(arch) + "-tied.gguf"));
        ASSERT_NE(tied.get(), nullptr);
        expect_tied_output(tied.get(), std::string(arch) + "-tied.gguf");
    }
    Model olmo(fixture("olmo-own.gguf"));
    ASSERT_NE(olmo.get(), nullptr);
    // The olmo table has no norm weights, so these slots stay null in a model that loaded
    // correctly, and code reading them has to expect that.
    EXPECT_EQ(olmo->output_norm, nullptr);
    EXPECT_EQ(olmo->layers[0].attn_norm, nullptr);
    Model qwen2(fixture("qwen2-own.gguf"));
    ASSERT_NE(qwen2.get(), nullptr);
    // The bias of the keys is covered by the qwen2-no-k-bias row, which shows that the load fails
    // without it.
    EXPECT_NE(qwen2->layers[0].bq, nullptr);
    EXPECT_NE(qwen2->layers[0].bv, nullptr);
}

// qwen's n_ff counts the gate and up widths together; the odd half is lost.
TEST(LlamaArchWeights, QwenFusedProjectionAndHalfWidth) {
    for (int n_ff : {96, 97}) {
        Model model(fixture("qwen-" + std::to_string(n_ff) + ".gguf"));
        ASSERT_NE(model.get(), nullptr);
        const llama_layer & layer = model->layers[0];
        // Q, K and V lie in one matrix of 3 * 64 = 192 rows, and the separate slots stay null.
        EXPECT_EQ(layer.wqkv->ne[1], 3 * 64);
        EXPECT_EQ(layer.bqkv->ne[0], 3 * 64);
        EXPECT_EQ(layer.wq, nullptr);
        // 96 / 2 and 97 / 2 are both 48 in integer division. Gate, up and down have to agree on
        // that width.
        EXPECT_EQ(layer.ffn_gate->ne[1], 48);
        EXPECT_EQ(layer.ffn_down->ne[0], 48);
        EXPECT_EQ(layer.ffn_up->ne[1], 48);
    }
}

TEST(LlamaArchWeights, StablelmOptionalWeights) {
    Model full(fixture("stablelm-full.gguf"));
    ASSERT_NE(full.get(), nullptr);
    Model bare(fixture("stablelm-bare.gguf"));
    ASSERT_NE(bare.get(), nullptr);
    EXPECT_NE(full->output_norm_b, nullptr);
    for (int il = 0; il < 2; ++il) {
        const llama_layer & f = full->layers[il];
        const llama_layer & b = bare->layers[il];
        // An absent optional weight shows up as a null slot and not as a load error, so both
        // directions are checked over the same seven slots.
        for (ggml_tensor * t : {f.bq, f.bk, f.bv, f.attn_q_norm, f.attn_k_norm, f.ffn_norm, f.ffn_norm_b}) {
            EXPECT_NE(t, nullptr);
        }
        for (ggml_tensor * t : {b.bq, b.bk, b.bv, b.attn_q_norm, b.attn_k_norm, b.ffn_norm, b.ffn_norm_b}) {
            EXPECT_EQ(t, nullptr);
        }
        EXPECT_NE(b.attn_norm_b, nullptr);
    }
}

// The fused pair or the six separate tensors, decided layer by layer.
TEST(LlamaArchWeights, Phi2FusedSeparateOrMixed) {
    for (const char * qkv : {"fused", "separate", "mixed"}) {
        SCOPED_TRACE(qkv);
        Model model(fixture(std::string("phi2-") + qkv + ".gguf"));
        ASSERT_NE(model.get(), nullptr);
        EXPECT_NE(model->output_b, nullptr);
        for (int il = 0; il < 4; ++il) {
            const llama_layer & layer = model->layers[il];
            // In the mixed file layers 0 and 2 are fused, 1 and 3 separate. A choice made once for
            // the whole model would fail on layer 1.
            const bool fused = std::string(qkv) == "fused" || (std::string(qkv) == "mixed" && il % 2 == 0);
            // The slots of a form are filled or empty together; a layer with parts of both fails
            // one of the two loops.
            for (ggml_tensor * t : {layer.wqkv, layer.bqkv}) {
                EXPECT_EQ(t != nullptr, fused) << il;
            }
            for (ggml_tensor * t : {layer.wq, layer.wk, layer.wv, layer.bq, layer.bk, layer.bv}) {
                EXPECT_EQ(t != nullptr, !fused) << il;
            }
            for (ggml_tensor * t : {layer.bo, layer.ffn_up_b, layer.ffn_down_b, layer.attn_norm_b}) {
                EXPECT_NE(t, nullptr);
            }
            EXPECT_EQ(layer.ffn_gate, nullptr);
        }
    }
}

TEST(LlamaArchWeights, PlamoAndPersimmonSlots) {
    Model plamo(fixture("plamo.gguf"));
    ASSERT_NE(plamo.get(), nullptr);
    // A plamo file that does carry this tensor is refused, as the plamo-ffn-norm row checks.
    EXPECT_EQ(plamo->layers[0].ffn_norm, nullptr);
    EXPECT_NE(plamo->layers[0].ffn_gate, nullptr);
    Model persimmon(fixture("persimmon.gguf"));
    ASSERT_NE(persimmon.get(), nullptr);
    const llama_layer & layer = persimmon->layers[1];
    for (ggml_tensor * t : {layer.attn_q_norm, layer.attn_q_norm_b, layer.attn_k_norm, layer.attn_k_norm_b}) {
        // Fatal, because the next line dereferences the tensor.
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->ne[0], 64);
    }
    EXPECT_EQ(layer.wqkv->ne[1], 3 * 128);
    EXPECT_EQ(layer.ffn_gate, nullptr);
}

// Gives each row of BAD its own test, so one refusal that goes wrong does not hide the others.
class ArchBadFile : public ::testing::TestWithParam<BadCase> {};

// Refused with the reason, and the process goes on.
TEST_P(ArchBadFile, IsRefusedWithItsReason) {
    const BadCase & c = GetParam();
    // Declared before the model, so it records the load and the context creation and is still in
    // place when the model is freed.
    LogCapture log;
    Model model(fixture(std::string(c.name) + ".gguf"));
    if (!c.at_context) {
        EXPECT_EQ(model.get(), nullptr);
        EXPECT_NE(log.errors.find(c.message), std::string::npos) << "errors:\n" << log.errors;
        // There is no model to create a context from.
        return;
    }
    ASSERT_NE(model.get(), nullptr) << log.errors;
    llama_context * ctx = llama_new_context_with_model(model.get(), llama_context_default_params());
    EXPECT_EQ(ctx, nullptr);
    // EXPECT_EQ does not leave the test, so a context created against expectation is released
    // here, before the model it belongs to.
    llama_free(ctx);
    // The prefix ties the reason to the check made at context creation; the same words logged
    // elsewhere would not match.
    EXPECT_NE(log.errors.find(std::string("the model cannot run: ") + c.message), std::string::npos)
        << "errors:\n" << log.errors;
}

INSTANTIATE_TEST_SUITE_P(Llama, ArchBadFile, ::testing::ValuesIn(BAD),
                         [](const ::testing::TestParamInfo<BadCase> & info) {
                             // GoogleTest accepts only letters, digits and underscores in a
                             // parameter name, so "phi2-qkv-no-bias" becomes "phi2_qkv_no_bias".
                             // Names have to stay distinct after the replacement.
                             std::string n = info.param.name;
                             for (char & ch : n) {
                                 // The cast matters because isalnum is undefined for negative char
                                 // values.
                                 ch = isalnum((unsigned char) ch) ? ch : '_';
                             }
                             return n;
                         });
