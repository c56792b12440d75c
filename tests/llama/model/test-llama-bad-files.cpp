// Files that must not load: each fails with an error that names what is
// wrong, and the process goes on.

#include "llama-test-util.h"

#include <sys/stat.h>

using namespace llama_test;

namespace {

// Value type numbers of the GGUF format for the "kv" entries. A row can state a type that differs
// from the one the loader wants, as key-type does with INT32 for the block count.
enum { UINT16 = 2, UINT32 = 4, INT32 = 5, FLOAT32 = 6, STRING = 8 };

// One broken model and the error it has to produce. The last field has a default, so rows that
// fail in every mode leave it out.
struct BadCase {
    const char * name;
    // An empty {} gives a JSON null, which means that the writer makes no fixture for the row.
    json config;          // fixture fields beside the name
    // Needed where the name on disk is not the row's name plus .gguf: split files, renamed files
    // and those not made by the writer.
    const char * file;    // the file to load, when not the fixture itself
    const char * message; // part of the error line
    // Such a file is expected to load with vocab_only, so the flag reverses the expectation for
    // that mode.
    bool weights_only = false; // found only when the weights are read
};


// The plain fixture has 2 layers of 9 tensors and 3 beside them, 21 in all, which is the count in
// several messages; extra-tensor makes it 22 in the file with 21 claimed. Other numbers follow
// from the 320 tokens, n_embd 64 and 4 heads: n-rot expects 64 / 4 = 16, and 3 key heads do not
// divide 4. The offset 400004 lies 4 bytes past 12500 * 32, so it is no multiple of GGUF's default
// alignment of 32. A changed default in the fixture writer therefore changes the expected texts
// too.
const BadCase CASES[] = {
    {"missing-key", {{"drop_kv", {"llama.embedding_length"}}}, nullptr,
     "error loading model hyperparameters: key not found in model: llama.embedding_length"},
    {"key-type", {{"kv", {{"llama.block_count", INT32, 2}}}}, nullptr,
     "key llama.block_count has wrong type i32 but expected type u32"},
    {"unknown-arch", {{"kv", {{"general.architecture", STRING, "llamaX"}}}}, nullptr,
     "error loading model architecture: unknown model architecture: 'llamaX'"},
    {"no-arch", {{"drop_kv", {"general.architecture"}}}, nullptr, "unknown model architecture: ''"},
    {"wrong-shape", {{"reshape", {{"blk.0.attn_q.weight", {64, 60}}}}}, nullptr,
     "check_tensor_dims: tensor 'blk.0.attn_q.weight' has wrong shape; expected    64,    64, got    64,    60,     1,     1", true},
    {"extra-tensor", {{"extra_tensors", {{"blk.0.extra.weight", "f32", {8}}}}}, nullptr,
     "done_getting_tensors: wrong number of tensors; expected 22, got 21", true},
    {"missing-tensor", {{"drop_tensors", {"blk.1.ffn_up.weight"}}}, nullptr,
     "check_tensor_dims: tensor 'blk.1.ffn_up.weight' not found", true},
    {"offset-past-end", {{"offsets", {{"blk.1.ffn_up.weight", 1 << 30}}}}, nullptr, "failed to load model from"},
    {"truncated", {{"truncate", 100}}, nullptr, "failed to load model from"},
    {"misaligned-offset", {{"offsets", {{"blk.1.ffn_up.weight", 400004}}}}, nullptr, "failed to load model from"},
    {"short-scores", {{"scores", "short"}}, nullptr,
     "error loading model vocabulary: tokenizer.ggml.scores holds 160 entries for 320 tokens"},
    {"short-types", {{"token_type", "short"}}, nullptr, "tokenizer.ggml.token_type holds 319 entries for 320 tokens"},
    {"scores-i32", {{"scores", "i32"}}, nullptr, "tokenizer.ggml.scores must be an array of f32"},
    {"types-f32", {{"token_type", "f32"}}, nullptr, "tokenizer.ggml.token_type must be an array of i32"},
    {"tokens-u32", {{"tokens", "u32"}}, nullptr, "tokenizer.ggml.tokens must be an array of strings"},
    {"no-tokens", {{"drop_kv", {"tokenizer.ggml.tokens"}}}, nullptr,
     "error loading model hyperparameters: key not found in model: tokenizer.ggml.tokens"},
    {"no-tokens-sized", {{"drop_kv", {"tokenizer.ggml.tokens"}}, {"kv", {{"llama.vocab_size", UINT32, 320}}}}, nullptr,
     "error loading model vocabulary: cannot find tokenizer vocab in model file"},
    {"no-tokenizer", {{"drop_kv", {"tokenizer.ggml.model"}}}, nullptr,
     "error loading model vocabulary: key not found in model: tokenizer.ggml.model"},
    {"bpe-no-merges", {{"vocab", "bpe"}, {"drop_kv", {"tokenizer.ggml.merges"}}}, nullptr,
     "cannot find tokenizer merges in model file"},
    {"n-layer", {{"kv", {{"llama.block_count", UINT32, 1u << 30}}}}, nullptr,
     "invalid n_layer: 1073741824 layers but the file holds 21 tensors", true},
    {"vocab-size", {{"kv", {{"llama.vocab_size", UINT32, 300}}}}, nullptr, "vocab size mismatch"},
    {"n-head-0", {{"kv", {{"llama.attention.head_count", UINT32, 0}}}}, nullptr, "invalid n_head: 0"},
    {"n-head-kv-0", {{"kv", {{"llama.attention.head_count_kv", UINT32, 0}}}}, nullptr, "invalid n_head_kv: 0"},
    {"n-head-kv-3", {{"kv", {{"llama.attention.head_count_kv", UINT32, 3}}}}, nullptr,
     "invalid n_head_kv: 3, it must divide n_head (4)"},
    {"head-size-0", {{"kv", {{"llama.attention.key_length", UINT32, 0}}}}, nullptr, "invalid head size: keys 0"},
    {"kv-widths", {{"kv", {{"llama.attention.key_length", UINT32, 8}}}}, nullptr, "n_embd_gqa == n_embd_k_gqa", true},
    {"n-rot", {{"kv", {{"llama.rope.dimension_count", UINT32, 8}}}}, nullptr, "invalid n_rot: 8, expected 16"},
    {"rope-scaling", {{"kv", {{"llama.rope.scaling.type", STRING, "YaRN"}}}}, nullptr,
     "hparams.rope_scaling_type_train != LLAMA_ROPE_SCALING_TYPE_UNSPECIFIED"},
    {"experts-used-0", {{"n_expert", 4}, {"n_expert_used", 0}}, nullptr, "hparams.n_expert_used > 0"},
    {"experts-used-more", {{"n_expert", 2}, {"n_expert_used", 3}}, nullptr,
     "hparams.n_expert_used <= hparams.n_expert"},
    {"experts-too-many", {{"n_expert", 61}, {"n_expert_used", 2}, {"n_layer", 1}, {"n_ff", 32}}, nullptr,
     "hparams.n_expert <= LLAMA_MAX_EXPERTS"},
    {"experts-used-without-experts", {{"kv", {{"llama.expert_used_count", UINT32, 2}}}}, nullptr,
     "hparams.n_expert_used <= hparams.n_expert"},
    {"grok-no-experts", {{"arch", "grok"}}, nullptr, "Grok model cannot have zero experts", true},
    {"dbrx-no-experts", {{"arch", "dbrx"}}, nullptr, "DBRX model cannot have zero experts", true},
    {"qwen2moe-no-experts", {{"arch", "qwen2moe"}}, nullptr, "hparams.n_expert > 0", true},
    {"grok-experts-used-more", {{"arch", "grok"}, {"n_expert", 2}, {"n_expert_used", 3}}, nullptr,
     "hparams.n_expert_used <= hparams.n_expert"},
    {"router-shape", {{"n_expert", 4}, {"n_expert_used", 2}, {"reshape", {{"blk.0.ffn_gate_inp.weight", {64, 3}}}}},
     nullptr,
     "check_tensor_dims: tensor 'blk.0.ffn_gate_inp.weight' has wrong shape; expected    64,     4, got    64,     3,"
     "     1,     1", true},
    {"dbrx-per-expert", {{"arch", "dbrx"}, {"n_expert", 4}, {"n_expert_used", 2}, {"experts", "split"}}, nullptr,
     "check_tensor_dims: tensor 'blk.0.ffn_gate_exps.weight' not found", true},
    {"dbrx-no-output", {{"arch", "dbrx"}, {"n_expert", 4}, {"n_expert_used", 2}, {"output", false}}, nullptr,
     "check_tensor_dims: tensor 'output.weight' not found", true},
    {"orion-no-norm-bias", {{"arch", "orion"}, {"drop_tensors", {"blk.0.ffn_norm.bias"}}}, nullptr,
     "check_tensor_dims: tensor 'blk.0.ffn_norm.bias' not found", true},
    {"expert-type",
     {{"n_expert", 2}, {"n_expert_used", 1}, {"experts", "split"}, {"retype", {{"blk.0.ffn_gate.1.weight", "f16"}}}},
     nullptr, "create_tensor_as_view: tensor 'blk.0.ffn_gate.1.weight' has wrong type; expected f32, got f16", true},
    {"matrix-q8_1", {{"retype", {{"blk.0.attn_v.weight", "q8_1"}}}}, nullptr,
     "check_tensor_type: tensor 'blk.0.attn_v.weight' is of type q8_1, which no weight can be", true},
    {"matrix-i32", {{"retype", {{"blk.1.ffn_down.weight", "i32"}}}}, nullptr,
     "check_tensor_type: tensor 'blk.1.ffn_down.weight' is of type i32, which no weight can be", true},
    {"norm-f16", {{"retype", {{"blk.0.attn_norm.weight", "f16"}}}}, nullptr,
     "check_tensor_type: tensor 'blk.0.attn_norm.weight' is a vector of type f16, not f32", true},
    {"split-count", {{"n_split", 2}, {"kv", {{"split.tensors.count", INT32, 99}}}}, "split-count-00001-of-00002.gguf",
     "corrupted model: 99 tensors expected but 21 found"},
    {"split-second", {{"n_split", 2}}, "split-second-00002-of-00002.gguf",
     "illegal split file: 1, model must be loaded with the first split"},
    {"split-name", {{"n_split", 2}}, "split-name.gguf", "invalid split file:"},
    {"split-missing", {{"n_split", 3}}, "split-missing-00001-of-00003.gguf", "failed to load GGUF split from"},
    {"not-gguf", {}, "not-gguf.bin", "llama_model_loader: failed to load model from"},
    {"no-file", {}, "does-not-exist.gguf", "failed to load model from"},
};

json configs() {
    json configs = json::array();
    for (const BadCase & c : CASES) {
        // not-gguf and no-file have nothing for the writer: break_files makes the first, and the
        // second has to stay absent.
        if (c.config.is_null()) {
            continue;
        }
        json cfg = c.config;
        cfg["name"] = std::string(c.name) + ".gguf";
        configs.push_back(cfg);
    }
    return configs;
}

// files broken after writing
void break_files(const TempDir & dir) {
    // The contents still describe the first of two splits, but the name has lost the
    // -00001-of-00002 part from which the names of the other splits are derived.
    ASSERT_EQ(rename((dir / "split-name-00001-of-00002.gguf").c_str(), (dir / "split-name.gguf").c_str()), 0);
    // The first file still announces three splits, so the load gets as far as opening the third
    // and fails there.
    ASSERT_EQ(unlink((dir / "split-missing-00003-of-00003.gguf").c_str()), 0);
    // Plain text, so the load already fails at the start of the file.
    FILE * f = fopen((dir / "not-gguf.bin").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fputs("this is not a model file at all, just text\n", f);
    fclose(f);
}

// Registered before main. The second argument is called with the fixture directory once all the
// models are written.
const auto * const g_env = ::testing::AddGlobalTestEnvironment(new FixtureFiles(configs, break_files));

} // namespace

class BadFile : public ::testing::TestWithParam<BadCase> {};

TEST_P(BadFile, FailsWithItsReason) {
    const BadCase & c = GetParam();
    // A row without a file of its own loads the fixture named after it.
    const std::string path = FixtureFiles::path(c.file ? c.file : std::string(c.name) + ".gguf");
    // Each file is loaded four times, mapped and read, with and without its weights, because a
    // defect has to be reported alike on each path.
    for (bool use_mmap : {true, false}) {
        for (bool vocab_only : {false, true}) {
            llama_model_params p = quiet_params();
            p.use_mmap   = use_mmap;
            p.vocab_only = vocab_only;
            // A new capture for each load, so a message from an earlier round cannot satisfy the
            // checks of this one.
            LogCapture log;
            llama_model * model = llama_load_model_from_file(path.c_str(), p);
            // The defect lies in the tensors, which this mode leaves alone, so the load has to
            // succeed. This also catches a check that has moved to an earlier stage.
            if (vocab_only && c.weights_only) {
                // nothing reads the tensors
                EXPECT_NE(model, nullptr) << log.errors;
                llama_free_model(model);
                continue;
            }
            EXPECT_EQ(model, nullptr);
            // Reached after a failed expectation as well, so a model that loaded against
            // expectation is not leaked into the next round.
            llama_free_model(model);
            EXPECT_NE(log.errors.find(c.message), std::string::npos) << "errors:\n" << log.errors;
            // Beside the specific reason, the load function itself has to report the failure,
            // whichever stage found it. The newline in the pattern makes sure that the line ends
            // there.
            EXPECT_NE(log.errors.find("llama_load_model_from_file: failed to load model\n"), std::string::npos);
        }
    }
}

// Each row becomes a test such as Llama/BadFile.FailsWithItsReason/missing_key, which can be
// selected by that name.
INSTANTIATE_TEST_SUITE_P(Llama, BadFile, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<BadCase> & info) {
                             std::string n = info.param.name;
                             for (char & ch : n) {
                                 // Hyphens are not allowed in GoogleTest names. Two rows differing
                                 // only in punctuation would end up with the same name, which
                                 // GoogleTest rejects.
                                 ch = isalnum((unsigned char) ch) ? ch : '_';
                             }
                             return n;
                         });
