// Logits of the runtime against the independent reference forward pass
// (tests/llama/llama_reference.py, which models the half-precision tables
// and the activation roundings of the kernels), on tiny random models of
// every weight type the graphs compute with, through batches, sequences and
// cache edits.

#include "llama-test-util.h"

#include <algorithm>
#include <cmath>

#ifndef LLAMA_REFERENCE
#error "LLAMA_REFERENCE names the reference script"
#endif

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

constexpr int N_VOCAB = 320;

// One operation of a scenario, run by both the runtime and the reference.
struct Op {
    json spec;
};

Op decode_op(std::vector<llama_token> tokens, std::vector<llama_pos> pos, std::vector<std::vector<llama_seq_id>> seqs,
             std::vector<bool> logits) {
    return {{{"op", "decode"}, {"tokens", tokens}, {"pos", pos}, {"seq_ids", seqs}, {"logits", logits}}};
}

Op seq_op(const char * op, llama_seq_id seq, llama_pos p0, llama_pos p1, llama_pos delta = 0) {
    json j = {{"op", op}, {"seq_id", seq}, {"p0", p0}, {"p1", p1}};
    if (std::string(op) == "seq_add") {
        j["delta"] = delta;
    }
    return {j};
}

Op sequence(int n, int salt, llama_pos pos0 = 0, llama_seq_id seq = 0) {
    std::vector<llama_token> t;
    std::vector<llama_pos> p;
    for (int i = 0; i < n; ++i) {
        t.push_back(1 + (i * 53 + salt * 17) % (N_VOCAB - 1));
        p.push_back(pos0 + i);
    }
    return decode_op(t, p, std::vector<std::vector<llama_seq_id>>(n, {seq}), std::vector<bool>(n, true));
}

using Rows = std::vector<std::vector<float>>;

Rows run_reference(const std::string & model, const std::vector<Op> & ops, const char * cache_type) {
    TempDir dir;
    json scenario = {{"cache_type", cache_type}, {"ops", json::array()}};
    for (const Op & op : ops) {
        scenario["ops"].push_back(op.spec);
    }
    {
        std::ofstream f(dir / "scenario.json");
        f << scenario.dump();
    }
    const std::string cmd = std::string(LANTERN_PYTHON) + " " + LLAMA_REFERENCE + " " + model + " " +
                            (dir / "scenario.json") + " " + (dir / "out.bin");
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::ifstream in(dir / "out.bin", std::ios::binary);
    std::vector<float> all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Rows rows;
    std::vector<char> bytes;
    {
        std::ifstream f(dir / "out.bin", std::ios::binary);
        bytes.assign((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    }
    const size_t n = bytes.size() / (N_VOCAB * sizeof(float));
    for (size_t r = 0; r < n; ++r) {
        std::vector<float> row(N_VOCAB);
        memcpy(row.data(), bytes.data() + r * N_VOCAB * sizeof(float), N_VOCAB * sizeof(float));
        rows.push_back(row);
    }
    return rows;
}

Rows run_runtime(const std::string & model_path, const std::vector<Op> & ops, ggml_type cache_type,
                 uint32_t n_ubatch = 512) {
    llama_model * model = llama_load_model_from_file(model_path.c_str(), quiet_params());
    EXPECT_NE(model, nullptr);
    llama_context_params cp = llama_context_default_params();
    cp.n_ctx    = 128;
    cp.n_ubatch = n_ubatch;
    cp.type_k   = cache_type;
    cp.type_v   = cache_type;
    llama_context * ctx = llama_new_context_with_model(model, cp);
    EXPECT_NE(ctx, nullptr);
    Rows rows;
    for (const Op & op : ops) {
        const json & s = op.spec;
        const std::string kind = s["op"];
        if (kind == "decode") {
            const int n = (int) s["tokens"].size();
            llama_batch batch = llama_batch_init(n, 0, 4);
            for (int i = 0; i < n; ++i) {
                batch.token[i]    = s["tokens"][i];
                batch.pos[i]      = s["pos"][i];
                batch.n_seq_id[i] = (int32_t) s["seq_ids"][i].size();
                for (size_t k = 0; k < s["seq_ids"][i].size(); ++k) {
                    batch.seq_id[i][k] = s["seq_ids"][i][k];
                }
                batch.logits[i] = (bool) s["logits"][i];
            }
            batch.n_tokens = n;
            EXPECT_EQ(llama_decode(ctx, batch), 0);
            for (int i = 0; i < n; ++i) {
                if (batch.logits[i]) {
                    const float * p = llama_get_logits_ith(ctx, i);
                    rows.emplace_back(p, p + N_VOCAB);
                }
            }
            llama_batch_free(batch);
        } else if (kind == "seq_rm") {
            llama_kv_cache_seq_rm(ctx, s["seq_id"], s["p0"], s["p1"]);
        } else if (kind == "seq_add") {
            llama_kv_cache_seq_add(ctx, s["seq_id"], s["p0"], s["p1"], s["delta"]);
        }
    }
    llama_free(ctx);
    llama_free_model(model);
    return rows;
}

struct Comparison {
    double worst_row   = 0; // largest difference relative to the row's largest logit
    int argmax_differs = 0;
};

Comparison compare(const Rows & got, const Rows & want, const std::string & what) {
    Comparison c;
    EXPECT_EQ(got.size(), want.size());
    for (size_t r = 0; r < std::min(got.size(), want.size()); ++r) {
        float scale = 0;
        double diff = 0;
        for (int j = 0; j < N_VOCAB; ++j) {
            scale = std::max(scale, std::fabs(want[r][j]));
            diff  = std::max(diff, (double) std::fabs(got[r][j] - want[r][j]));
        }
        c.worst_row = std::max(c.worst_row, diff / scale);
        const auto a = std::max_element(got[r].begin(), got[r].end()) - got[r].begin();
        const auto b = std::max_element(want[r].begin(), want[r].end()) - want[r].begin();
        c.argmax_differs += a != b;
    }
    printf("%-32s %zu rows, worst row %.2e of its largest logit, %d argmax differ\n", what.c_str(), got.size(),
           c.worst_row, c.argmax_differs);
    return c;
}

// Prompts of two lengths, a second batch after them, and a single token.
std::vector<Op> prompt_scenario() {
    return {sequence(11, 1), sequence(5, 2, 11), sequence(1, 3, 16)};
}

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
