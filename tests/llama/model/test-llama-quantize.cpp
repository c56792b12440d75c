// The model quantizer: every file type this build writes loads and keeps
// its logits near the F32 model's (bounds per type, measured figures beside
// them); pure Q8_0 and Q4_0 outputs against the independent reference
// forward pass; the output's layout read by the npm GGUF parser; importance
// weights per slice against the chunk quantizer; the parameters, overrides
// and the command-line tool; and the refusals, which leave no file behind.

#include "llama-test-util.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <unordered_map>

#ifndef LLAMA_REFERENCE
#error "LLAMA_REFERENCE names the reference script"
#endif
#ifndef QUANTIZE_CHECK
#error "QUANTIZE_CHECK names the block checker"
#endif
#ifndef QUANTIZE_TOOL
#error "QUANTIZE_TOOL names the command-line tool"
#endif
#ifndef LANTERN_JS_DIR
#error "LANTERN_JS_DIR names the folder of the JavaScript oracles"
#endif

using namespace llama_test;

namespace {

enum { UINT32 = 4, INT32 = 5, FLOAT32 = 6, BOOL = 7, STRING = 8 };

constexpr int N_VOCAB = 320;

json configs() {
    // rows of 256 values, so that the super-block types apply; weights
    // small enough that a product keeps the size of its input
    const json shape = {{"n_embd", 256}, {"n_head", 4}, {"n_head_kv", 2}, {"n_ff", 256}, {"wscale", 0.06}};
    auto with = [&](json extra) {
        json c = shape;
        c.update(extra);
        return c;
    };
    json c = json::array();
    c.push_back(with({{"name", "m.gguf"}}));
    c.push_back(with({{"name", "split.gguf"}, {"n_split", 2}}));
    c.push_back(with({{"name", "align64.gguf"}, {"alignment", 64}}));
    c.push_back(with({{"name", "moe.gguf"}, {"n_expert", 4}, {"n_expert_used", 2}}));
    c.push_back(with({{"name", "no-v.gguf"}, {"drop_tensors", {"blk.1.attn_v.weight"}}}));
    c.push_back(with({{"name", "twice.gguf"}, {"extra_tensors", {{"blk.0.attn_k.weight", "f32", {256, 256}}}}}));
    // rows of 48 values fit no block type; the down projection's 64 fit 32
    c.push_back({{"name", "narrow.gguf"}, {"n_embd", 48}, {"n_head", 4}, {"n_head_kv", 2}, {"n_ff", 64}});
    return c;
}

const auto * const g_env = ::testing::AddGlobalTestEnvironment(new FixtureFiles(configs));

using Rows = std::vector<std::vector<float>>;

llama_model_quantize_params params_for(llama_ftype ftype) {
    llama_model_quantize_params p = llama_model_quantize_default_params();
    p.ftype   = ftype;
    p.nthread = 2;
    return p;
}

uint32_t quantize(const std::string & in, const std::string & out, const llama_model_quantize_params & p) {
    return llama_model_quantize(in.c_str(), out.c_str(), &p);
}


// The logits of every token of a 16-token prompt.
Rows prompt_logits(const std::string & path) {
    Model model(path);
    EXPECT_NE(model.m, nullptr) << path;
    if (model.m == nullptr) {
        return {};
    }
    llama_context_params cp = context_params(64);
    cp.type_k               = GGML_TYPE_F32;
    cp.type_v               = GGML_TYPE_F32;
    Context ctx(model, cp);
    EXPECT_NE(ctx.c, nullptr);
    if (ctx.c == nullptr) {
        return {};
    }
    Batch b(16, 1);
    for (int i = 0; i < 16; ++i) {
        b.add(1 + (i * 41) % (N_VOCAB - 1), i, {0}, true);
    }
    EXPECT_EQ(llama_decode(ctx, b), 0);
    Rows rows;
    for (int i = 0; i < 16; ++i) {
        const float * p = llama_get_logits_ith(ctx, i);
        rows.emplace_back(p, p + N_VOCAB);
    }
    return rows;
}

// The root-mean-square difference relative to the root mean square of the
// F32 logits.
double rms_diff(const Rows & got, const Rows & want) {
    EXPECT_EQ(got.size(), want.size());
    double diff = 0, scale = 0;
    for (size_t r = 0; r < std::min(got.size(), want.size()); ++r) {
        for (int j = 0; j < N_VOCAB; ++j) {
            EXPECT_TRUE(std::isfinite(got[r][j]));
            diff += ((double) got[r][j] - want[r][j]) * ((double) got[r][j] - want[r][j]);
            scale += (double) want[r][j] * want[r][j];
        }
    }
    return std::sqrt(diff / scale);
}

// Rows whose largest logit is the F32 model's.
int same_argmax(const Rows & got, const Rows & want) {
    int n = 0;
    for (size_t r = 0; r < std::min(got.size(), want.size()); ++r) {
        n += std::max_element(got[r].begin(), got[r].end()) - got[r].begin() ==
             std::max_element(want[r].begin(), want[r].end()) - want[r].begin();
    }
    return n;
}

std::vector<uint8_t> file_bytes(const std::string & path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

std::vector<std::string> dir_entries(const std::string & dir) {
    std::vector<std::string> out;
    DIR * d = opendir(dir.c_str());
    while (struct dirent * e = d ? readdir(d) : nullptr) {
        if (e->d_name[0] != '.') {
            out.push_back(e->d_name);
        }
    }
    if (d) {
        closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Importance weights for every 2-D weight of a model: ne[0] * ne[2] values.
std::unordered_map<std::string, std::vector<float>> imatrix_for(const std::string & path, uint32_t seed) {
    std::unordered_map<std::string, std::vector<float>> out;
    Model model(path);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(0.1f, 4.0f);
    for (const auto & nt : model.m->named_tensors) {
        const struct ggml_tensor * t = nt.second;
        if (ggml_n_dims(t) >= 2) {
            std::vector<float> w((size_t) (t->ne[0] * t->ne[2]));
            for (float & x : w) {
                x = dist(rng);
            }
            out[nt.first] = w;
        }
    }
    return out;
}

} // namespace

// Each file type against the F32 model on the same prompt: the root-mean-
// square difference of all logits relative to theirs. Random weights without
// structure pass quantization noise on amplified (the reference forward pass
// finds the same 2.7e-2 for Q8_0 on this file), so the figures are large for
// the low-bit types; the bounds are about 1.3 times the measured figures (in
// parentheses), which a quantizer writing nothing (1.0) exceeds.
TEST(LlamaQuantize, EveryTypeLoadsAndStaysNearF32) {
    struct Case {
        llama_ftype ftype;
        const char * name; // in the model's description
        double bound;
    };
    const Case cases[] = {
        {LLAMA_FTYPE_MOSTLY_F16, "F16", 1.2e-3},                // (9.0e-4)
        {LLAMA_FTYPE_MOSTLY_Q8_0, "Q8_0", 3.5e-2},              // (2.7e-2)
        {LLAMA_FTYPE_MOSTLY_Q6_K, "Q6_K", 9e-2},                // (6.8e-2)
        {LLAMA_FTYPE_MOSTLY_Q5_1, "Q5_1", 0.18},                // (0.134)
        {LLAMA_FTYPE_MOSTLY_Q5_0, "Q5_0", 0.19},                // (0.143)
        {LLAMA_FTYPE_MOSTLY_Q5_K_M, "Q5_K - Medium", 0.17},     // (0.129)
        {LLAMA_FTYPE_MOSTLY_Q5_K_S, "Q5_K - Small", 0.17},      // (0.131)
        {LLAMA_FTYPE_MOSTLY_Q4_1, "Q4_1", 0.35},                // (0.268)
        {LLAMA_FTYPE_MOSTLY_Q4_0, "Q4_0", 0.37},                // (0.285)
        {LLAMA_FTYPE_MOSTLY_Q4_K_M, "Q4_K - Medium", 0.33},     // (0.249)
        {LLAMA_FTYPE_MOSTLY_Q4_K_S, "Q4_K - Small", 0.32},      // (0.240)
        {LLAMA_FTYPE_MOSTLY_IQ4_NL, "IQ4_NL - 4.5 bpw", 0.34},  // (0.256)
        {LLAMA_FTYPE_MOSTLY_IQ4_XS, "IQ4_XS - 4.25 bpw", 0.34}, // (0.257)
        {LLAMA_FTYPE_MOSTLY_Q3_K_L, "Q3_K - Large", 0.56},      // (0.425)
        {LLAMA_FTYPE_MOSTLY_Q3_K_M, "Q3_K - Medium", 0.58},     // (0.440)
        {LLAMA_FTYPE_MOSTLY_Q3_K_S, "Q3_K - Small", 0.67},      // (0.515)
        {LLAMA_FTYPE_MOSTLY_Q2_K, "Q2_K - Medium", 0.85},       // (0.717)
        {LLAMA_FTYPE_MOSTLY_Q2_K_S, "Q2_K - Small", 0.95},      // (0.841), with importance weights
        {LLAMA_FTYPE_ALL_F32, "all F32", 1e-9},                 // (0)
    };
    const std::string in = FixtureFiles::path("m.gguf");
    const Rows want      = prompt_logits(in);
    const auto imatrix   = imatrix_for(in, 1);
    TempDir dir;
    for (const Case & c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = dir / "q.gguf";
        llama_model_quantize_params p = params_for(c.ftype);
        if (c.ftype == LLAMA_FTYPE_MOSTLY_Q2_K_S) {
            p.imatrix = (void *) &imatrix;
        }
        ASSERT_EQ(quantize(in, out, p), 0u);
        {
            Model q(out);
            ASSERT_NE(q.m, nullptr);
            char desc[128];
            llama_model_desc(q.m, desc, sizeof(desc));
            EXPECT_NE(std::string(desc).find(c.name), std::string::npos) << desc;
        }
        const Rows got  = prompt_logits(out);
        const double d  = rms_diff(got, want);
        printf("%-20s rms difference %.2e of the logits' (bound %.3g), %d of 16 argmax kept\n", c.name, d, c.bound,
               same_argmax(got, want));
        EXPECT_LT(d, c.bound);
    }
    // nothing but the last output is left in the folder
    EXPECT_EQ(dir_entries(dir.path), std::vector<std::string>{"q.gguf"});
}

namespace {

// The prompt's logits from the reference forward pass over a file.
Rows reference_logits(const std::string & model) {
    TempDir dir;
    json tokens = json::array(), pos = json::array();
    for (int i = 0; i < 16; ++i) {
        tokens.push_back(1 + (i * 41) % (N_VOCAB - 1));
        pos.push_back(i);
    }
    const json scenario = {{"cache_type", "f32"},
                           {"ops", {{{"op", "decode"}, {"tokens", tokens}, {"pos", pos},
                                     {"logits", std::vector<bool>(16, true)}}}}};
    {
        std::ofstream f(dir / "scenario.json");
        f << scenario.dump();
    }
    const lantern_test::process_result ref =
        lantern_test::run_process({LANTERN_PYTHON, LLAMA_REFERENCE, model, dir / "scenario.json", dir / "out.bin"});
    EXPECT_TRUE(ref.ok()) << ref;
    const std::vector<uint8_t> bytes = file_bytes(dir / "out.bin");
    Rows rows(bytes.size() / (N_VOCAB * sizeof(float)), std::vector<float>(N_VOCAB));
    for (size_t r = 0; r < rows.size(); ++r) {
        memcpy(rows[r].data(), bytes.data() + r * N_VOCAB * sizeof(float), N_VOCAB * sizeof(float));
    }
    return rows;
}

// The metadata pairs and tensor infos of a file as the npm GGUF parser reads
// them: per key its type and value (texts and arrays left out), per tensor
// its name, element type, shape and offset, and the start of the data.
struct Parsed {
    json kv;
    json tensors;
    uint64_t data_offset = 0;
};

Parsed npm_parse(const std::string & path) {
    const std::string js_dir = LANTERN_JS_DIR;
    struct stat st;
    EXPECT_EQ(stat((js_dir + "/node_modules/@huggingface/gguf").c_str(), &st), 0)
        << "the JavaScript oracle is not installed: run scripts/install-deps.sh (npm install in " << js_dir << ")";
    const char * script = R"JS(
const { gguf } = require(process.argv[2] + "/node_modules/@huggingface/gguf");
gguf(process.argv[3], { allowLocalFile: true, typedMetadata: true }).then(({ typedMetadata, tensorInfos, tensorDataOffset }) => {
  const kv = {};
  for (const [key, e] of Object.entries(typedMetadata)) {
    if (e.type !== undefined && e.type !== 8 && e.type !== 9) {
      kv[key] = [e.type, typeof e.value === "bigint" ? Number(e.value) : e.value];
    } else if (e.type !== undefined) {
      kv[key] = [e.type, null];
    }
  }
  const tensors = tensorInfos.map((t) => [t.name, t.dtype, t.shape.map(Number), Number(t.offset)]);
  console.log(JSON.stringify({ kv, tensors, data_offset: Number(tensorDataOffset) }));
}).catch((e) => { console.error(e); process.exit(1); });
)JS";
    TempDir dir;
    {
        std::ofstream f(dir / "parse.js");
        f << script;
    }
    const lantern_test::process_result node = lantern_test::run_process({"node", dir / "parse.js", js_dir, path});
    EXPECT_TRUE(node.ok()) << node;
    const json j = json::parse(node.out);
    return {j["kv"], j["tensors"], j["data_offset"].get<uint64_t>()};
}

} // namespace

// Pure Q8_0 and Q4_0 files: their blocks against the numpy block
// quantizers of the fixture writer (tests/llama/quantize_check.py), and the
// runtime's logits on them against the reference forward pass, which reads
// and dequantizes the file itself. Q4_0 blocks agree to the byte; a Q8_0
// block may differ where a value lies on a rounding boundary (measured: 1 of
// 29696), by one step. The logits agree to 1e-7 of the largest, but for a
// row where an activation rounds to the other q8_0 value after another
// summation order, which this random model amplifies (measured: one Q4_0 row
// at 1.7e-3).
TEST(LlamaQuantize, PureOutputsAgainstIndependentOracles) {
    TempDir dir;
    for (llama_ftype ftype : {LLAMA_FTYPE_MOSTLY_Q8_0, LLAMA_FTYPE_MOSTLY_Q4_0}) {
        const bool q8         = ftype == LLAMA_FTYPE_MOSTLY_Q8_0;
        const std::string out = dir / "pure.gguf";
        llama_model_quantize_params p = params_for(ftype);
        p.pure = true;
        ASSERT_EQ(quantize(FixtureFiles::path("m.gguf"), out, p), 0u);
        {
            Model q(out);
            ASSERT_NE(q.m, nullptr);
            const ggml_type want = q8 ? GGML_TYPE_Q8_0 : GGML_TYPE_Q4_0;
            for (const auto & nt : q.m->named_tensors) {
                EXPECT_EQ(nt.second->type, ggml_n_dims(nt.second) == 2 ? want : GGML_TYPE_F32) << nt.first;
            }
        }

        const lantern_test::process_result checked =
            lantern_test::run_process({LANTERN_PYTHON, QUANTIZE_CHECK, out, FixtureFiles::path("m.gguf")});
        ASSERT_TRUE(checked.ok()) << checked;
        const json check = json::parse(checked.out)[q8 ? "q8_0" : "q4_0"];
        EXPECT_EQ(check["tensors"], 16); // the embedding, the output and 7 matrices a layer
        EXPECT_LE(check["differ"].get<int>(), q8 ? 3 : 0) << check.dump();
        EXPECT_LE(check["max_steps"].get<double>(), 1.01) << check.dump();

        const Rows got  = prompt_logits(out);
        const Rows want = reference_logits(out);
        ASSERT_EQ(got.size(), want.size());
        double worst = 0;
        for (size_t r = 0; r < got.size(); ++r) {
            float scale = 0, diff = 0;
            for (int j = 0; j < N_VOCAB; ++j) {
                scale = std::max(scale, std::fabs(want[r][j]));
                diff  = std::max(diff, std::fabs(got[r][j] - want[r][j]));
            }
            worst = std::max(worst, (double) (diff / scale));
        }
        printf("pure %s: blocks differing %d of %d, logits %.1e of the largest from the reference\n",
               q8 ? "q8_0" : "q4_0", check["differ"].get<int>(), check["blocks"].get<int>(), worst);
        EXPECT_LT(worst, 5e-3);
        EXPECT_EQ(same_argmax(got, want), 16);
    }
}

// What the npm parser reads of an output agrees with the runtime's loader:
// no alignment pair (the input's 64 is not copied; data lie at 32), the file
// type and quantization version, every tensor's type, shape and data.
TEST(LlamaQuantize, OutputLayoutReadByTheNpmParser) {
    TempDir dir;
    const std::string out = dir / "q.gguf";
    ASSERT_EQ(quantize(FixtureFiles::path("align64.gguf"), out, params_for(LLAMA_FTYPE_MOSTLY_Q4_K_M)), 0u);
    const Parsed parsed = npm_parse(out);
    EXPECT_FALSE(parsed.kv.contains("general.alignment"));
    EXPECT_EQ(parsed.kv["general.file_type"], json::array({UINT32, 15}));
    EXPECT_EQ(parsed.kv["general.quantization_version"], json::array({UINT32, 2}));
    EXPECT_EQ(parsed.kv["general.architecture"][0], STRING);
    EXPECT_EQ(parsed.kv["llama.context_length"], json::array({UINT32, 256}));
    EXPECT_EQ(parsed.data_offset % 32, 0u);

    Model q(out);
    ASSERT_NE(q.m, nullptr);
    const std::vector<uint8_t> bytes = file_bytes(out);
    ASSERT_EQ(parsed.tensors.size(), q.m->named_tensors.size());
    for (const json & t : parsed.tensors) {
        const std::string name = t[0];
        SCOPED_TRACE(name);
        const struct ggml_tensor * mine = llama_get_model_tensor(q.m, name.c_str());
        ASSERT_NE(mine, nullptr);
        EXPECT_EQ(t[1].get<int>(), (int) mine->type);
        for (size_t d = 0; d < t[2].size(); ++d) {
            EXPECT_EQ(t[2][d].get<int64_t>(), mine->ne[d]);
        }
        const uint64_t offset = parsed.data_offset + t[3].get<uint64_t>();
        EXPECT_EQ(t[3].get<uint64_t>() % 32, 0u);
        ASSERT_LE(offset + ggml_nbytes(mine), bytes.size());
        EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + offset, bytes.begin() + offset + ggml_nbytes(mine)),
                  tensor_bytes(mine));
    }
    EXPECT_EQ(q.tensor("blk.1.ffn_down.weight")->type, GGML_TYPE_Q6_K);
    EXPECT_EQ(q.tensor("blk.0.ffn_down.weight")->type, GGML_TYPE_Q4_K);
}

// Importance weights: every slice of an expert tensor is quantized with its
// own part of the weights, exactly as the chunk quantizer does it; the
// weights change the result; a missing entry is passed over, one of the
// wrong size refused (except for the token embedding).
TEST(LlamaQuantize, ImportanceWeights) {
    const std::string in = FixtureFiles::path("moe.gguf");
    auto imatrix         = imatrix_for(in, 2);
    TempDir dir;
    const std::string out = dir / "q.gguf";
    llama_model_quantize_params p = params_for(LLAMA_FTYPE_MOSTLY_Q4_K_S);
    p.pure    = true;
    p.nthread = 3;
    p.imatrix = &imatrix;
    ASSERT_EQ(quantize(in, out, p), 0u);

    Model src(in);
    Model q(out);
    ASSERT_NE(src.m, nullptr);
    ASSERT_NE(q.m, nullptr);
    for (const char * name : {"blk.0.ffn_up_exps.weight", "blk.1.ffn_down_exps.weight", "blk.0.attn_q.weight"}) {
        SCOPED_TRACE(name);
        const struct ggml_tensor * s = llama_get_model_tensor(src.m, name);
        const std::vector<uint8_t> f32 = tensor_bytes(s);
        const int64_t n_per_row = s->ne[0], nrows = s->ne[1];
        const size_t row_size   = ggml_row_size(GGML_TYPE_Q4_K, n_per_row);
        std::vector<uint8_t> want(row_size * nrows * s->ne[2]), unweighted(want.size());
        for (int64_t k = 0; k < s->ne[2]; ++k) {
            const float * slice = (const float *) f32.data() + k * n_per_row * nrows;
            ggml_quantize_chunk(GGML_TYPE_Q4_K, slice, want.data() + k * row_size * nrows, 0, nrows, n_per_row,
                                imatrix.at(name).data() + k * n_per_row);
            ggml_quantize_chunk(GGML_TYPE_Q4_K, slice, unweighted.data() + k * row_size * nrows, 0, nrows, n_per_row,
                                nullptr);
        }
        EXPECT_EQ(tensor_bytes(llama_get_model_tensor(q.m, name)), want);
        EXPECT_NE(want, unweighted);
    }

    LogCapture log;
    imatrix.erase("blk.0.attn_k.weight");
    imatrix["token_embd.weight"].resize(10);
    ASSERT_EQ(quantize(in, out, p), 0u);
    EXPECT_NE(log.all.find("\n====== llama_model_quantize_internal: did not find weights for blk.0.attn_k.weight\n"),
              std::string::npos);
    EXPECT_NE(log.all.find("\n====== llama_model_quantize_internal: imatrix size 10 is different from tensor size 256 "
                           "for token_embd.weight\n"),
              std::string::npos);

    imatrix["blk.0.attn_q.weight"].resize(255);
    EXPECT_EQ(quantize(in, out, p), 1u);
    EXPECT_NE(log.errors.find("llama_model_quantize: failed to quantize: imatrix size 255 is different from tensor "
                              "size 256 for blk.0.attn_q.weight\n"),
              std::string::npos)
        << log.errors;

    // Q2_K - Small needs them for everything but the embedding
    log.errors.clear();
    EXPECT_EQ(quantize(FixtureFiles::path("m.gguf"), out, params_for(LLAMA_FTYPE_MOSTLY_Q2_K_S)), 1u);
    EXPECT_NE(log.errors.find("Missing importance matrix for tensor blk.0.attn_q.weight in a very low-bit "
                              "quantization\nThe result will be garbage, so bailing out\n"),
              std::string::npos)
        << log.errors;
    EXPECT_NE(log.errors.find("llama_model_quantize: failed to quantize: Missing importance matrix for tensor "
                              "blk.0.attn_q.weight in a very low-bit quantization\n"),
              std::string::npos);
}

TEST(LlamaQuantize, Parameters) {
    const std::string in = FixtureFiles::path("m.gguf");
    TempDir dir;
    const std::string out = dir / "q.gguf";
    {
        // pure: the file type's own element type for every matrix
        llama_model_quantize_params p = params_for(LLAMA_FTYPE_MOSTLY_Q4_K_M);
        p.pure = true;
        ASSERT_EQ(quantize(in, out, p), 0u);
        Model q(out);
        for (const char * name : {"output.weight", "token_embd.weight", "blk.1.attn_v.weight", "blk.1.ffn_down.weight"}) {
            EXPECT_EQ(q.tensor(name)->type, GGML_TYPE_Q4_K) << name;
        }
        EXPECT_EQ(q.tensor("blk.1.ffn_norm.weight")->type, GGML_TYPE_F32);
    }
    {
        // forced types, and an output weight left alone
        llama_model_quantize_params p = params_for(LLAMA_FTYPE_MOSTLY_Q5_1);
        p.token_embedding_type   = GGML_TYPE_Q8_0;
        p.output_tensor_type     = GGML_TYPE_Q5_0;
        ASSERT_EQ(quantize(in, out, p), 0u);
        {
            Model q(out);
            EXPECT_EQ(q.tensor("token_embd.weight")->type, GGML_TYPE_Q8_0);
            EXPECT_EQ(q.tensor("output.weight")->type, GGML_TYPE_Q5_0);
            EXPECT_EQ(q.tensor("blk.0.attn_q.weight")->type, GGML_TYPE_Q5_1);
        }
        p.quantize_output_tensor = false;
        ASSERT_EQ(quantize(in, out, p), 0u);
        Model q(out);
        EXPECT_EQ(q.tensor("output.weight")->type, GGML_TYPE_F32);
    }
    {
        // only copy: every tensor as it was, the input's file type kept
        llama_model_quantize_params p = params_for(LLAMA_FTYPE_MOSTLY_Q4_0);
        p.only_copy = true;
        ASSERT_EQ(quantize(in, out, p), 0u);
        Model q(out);
        Model src(in);
        for (const auto & nt : src.m->named_tensors) {
            EXPECT_EQ(tensor_bytes(llama_get_model_tensor(q.m, nt.first.c_str())), tensor_bytes(nt.second)) << nt.first;
        }
        char buf[32];
        ASSERT_GT(llama_model_meta_val_str(q.m, "general.file_type", buf, sizeof(buf)), 0);
        EXPECT_STREQ(buf, "0");
    }
    // types and file types this build cannot write
    struct Bad {
        int32_t ftype; // stored as a C caller may, any number
        ggml_type output_type;
        const char * message;
    };
    const Bad bad[] = {
        {LLAMA_FTYPE_MOSTLY_IQ2_XXS, GGML_TYPE_COUNT,
         "failed to quantize: file type IQ2_XXS - 2.0625 bpw: type iq2_xxs cannot be quantized by this build"},
        {LLAMA_FTYPE_MOSTLY_IQ3_M, GGML_TYPE_COUNT, "file type IQ3_S mix - 3.66 bpw: type iq3_s cannot be quantized"},
        {LLAMA_FTYPE_MOSTLY_Q4_K_M, GGML_TYPE_IQ1_M, "failed to quantize: type iq1_m cannot be quantized by this build"},
        {LLAMA_FTYPE_MOSTLY_Q4_K_M, GGML_TYPE_Q8_K, "failed to quantize: type q8_K cannot be quantized by this build"},
        {LLAMA_FTYPE_MOSTLY_Q4_K_M, (ggml_type) 4, "failed to quantize: type DEPRECATED cannot be quantized"},
        {5, GGML_TYPE_COUNT, "failed to quantize: invalid output file type 5\n"},
        {-3, GGML_TYPE_COUNT, "failed to quantize: invalid output file type -3\n"},
    };
    for (const Bad & b : bad) {
        llama_model_quantize_params p = params_for(LLAMA_FTYPE_MOSTLY_Q4_K_M);
        static_assert(sizeof(p.ftype) == sizeof(b.ftype), "the file type is a 32-bit field");
        std::memcpy(&p.ftype, &b.ftype, sizeof(b.ftype));
        p.output_tensor_type = b.output_type;
        LogCapture log;
        EXPECT_EQ(quantize(in, dir / "bad.gguf", p), 1u) << b.message;
        EXPECT_NE(log.errors.find(b.message), std::string::npos) << log.errors;
    }
    EXPECT_EQ(dir_entries(dir.path), std::vector<std::string>{"q.gguf"});
}

// An override keeps the type of the key it replaces, so that the loader
// still takes the file; a new key takes the override's type.
TEST(LlamaQuantize, MetadataOverrides) {
    std::vector<llama_model_kv_override> overrides;
    // the tag stored as a C caller may, any number
    auto add = [&](const char * key, int32_t tag, double value) {
        llama_model_kv_override o = {};
        strcpy(o.key, key);
        static_assert(sizeof(o.tag) == sizeof(tag), "the tag is a 32-bit field");
        std::memcpy(&o.tag, &tag, sizeof(tag));
        if (tag == LLAMA_KV_OVERRIDE_TYPE_INT) {
            o.int_value = (int64_t) value;
        } else if (tag == LLAMA_KV_OVERRIDE_TYPE_FLOAT) {
            o.float_value = value;
        } else {
            o.bool_value = value != 0;
        }
        overrides.push_back(o);
    };
    add("llama.context_length", LLAMA_KV_OVERRIDE_TYPE_INT, 512);
    add("llama.attention.layer_norm_rms_epsilon", LLAMA_KV_OVERRIDE_TYPE_FLOAT, 2e-5);
    add("test.new_int", LLAMA_KV_OVERRIDE_TYPE_INT, -7);
    add("test.new_float", LLAMA_KV_OVERRIDE_TYPE_FLOAT, 0.5);
    add("test.new_bool", LLAMA_KV_OVERRIDE_TYPE_BOOL, 1);
    add("tokenizer.ggml.model", LLAMA_KV_OVERRIDE_TYPE_INT, 3);            // a text: not applied
    add("llama.block_count", LLAMA_KV_OVERRIDE_TYPE_FLOAT, 9);             // another kind: not applied
    add("test.unknown", 7, 0);                                             // no such kind
    // the vector has no empty key at its end: its end is the list's end

    TempDir dir;
    const std::string out = dir / "q.gguf";
    llama_model_quantize_params p = params_for(LLAMA_FTYPE_MOSTLY_Q8_0);
    p.kv_overrides = &overrides;
    LogCapture log;
    ASSERT_EQ(quantize(FixtureFiles::path("m.gguf"), out, p), 0u) << log.errors;
    EXPECT_NE(log.warnings.find("llama_model_quantize_internal: key tokenizer.ggml.model holds a str value; an "
                                "override of another kind is not applied\n"),
              std::string::npos)
        << log.warnings;
    EXPECT_NE(log.warnings.find("llama_model_quantize_internal: unknown KV override type for key test.unknown\n"),
              std::string::npos);

    const Parsed parsed = npm_parse(out);
    EXPECT_EQ(parsed.kv["llama.context_length"], json::array({UINT32, 512}));
    EXPECT_EQ(parsed.kv["llama.attention.layer_norm_rms_epsilon"][0], FLOAT32);
    EXPECT_NEAR(parsed.kv["llama.attention.layer_norm_rms_epsilon"][1].get<double>(), 2e-5, 1e-12);
    EXPECT_EQ(parsed.kv["test.new_int"], json::array({INT32, -7}));
    EXPECT_EQ(parsed.kv["test.new_float"], json::array({FLOAT32, 0.5}));
    EXPECT_EQ(parsed.kv["test.new_bool"], json::array({BOOL, true}));
    EXPECT_EQ(parsed.kv["tokenizer.ggml.model"][0], STRING);
    EXPECT_EQ(parsed.kv["llama.block_count"], json::array({UINT32, 2}));
    EXPECT_FALSE(parsed.kv.contains("test.unknown"));

    // the overrides also reached the loader that read the input
    Model q(out);
    ASSERT_NE(q.m, nullptr);
    EXPECT_EQ(llama_n_ctx_train(q.m), 512);
}

// A run that fails leaves no file behind, and a file at the output path
// stays as it was; the input is never written over.
TEST(LlamaQuantize, FailedRunsLeaveNoFile) {
    TempDir dir;
    const std::string in = dir / "in.gguf";
    {
        const std::vector<uint8_t> bytes = file_bytes(FixtureFiles::path("m.gguf"));
        std::ofstream f(in, std::ios::binary);
        f.write((const char *) bytes.data(), bytes.size());
    }
    const uint64_t in_hash = fnv1a64(file_bytes(in));
    ASSERT_EQ(link(in.c_str(), (dir / "hard-link.gguf").c_str()), 0);
    ASSERT_EQ(symlink(in.c_str(), (dir / "sym-link.gguf").c_str()), 0);
    {
        std::ofstream f(dir / "kept.gguf");
        f << "keep";
    }
    const std::vector<std::string> entries = dir_entries(dir.path);

    struct Case {
        const char * what;
        std::string input;
        std::string output;
        llama_model_quantize_params params;
        std::string message;
    };
    llama_model_quantize_params requant = params_for(LLAMA_FTYPE_MOSTLY_Q4_0);
    const std::string q8 = dir / "q8.gguf";
    ASSERT_EQ(quantize(in, q8, params_for(LLAMA_FTYPE_MOSTLY_Q8_0)), 0u);
    const Case cases[] = {
        {"same path", in, in, params_for(LLAMA_FTYPE_MOSTLY_Q4_0), "refusing to write " + in + " over the model"},
        {"hard link", in, dir / "hard-link.gguf", params_for(LLAMA_FTYPE_MOSTLY_Q4_0), "refusing to write"},
        {"symbolic link", in, dir / "sym-link.gguf", params_for(LLAMA_FTYPE_MOSTLY_Q4_0), "refusing to write"},
        {"requantizing", q8, dir / "kept.gguf", requant, "requantizing from type q8_0 is disabled"},
        {"missing input", dir / "missing.gguf", dir / "kept.gguf", requant, "failed to load model from"},
        {"attention values", FixtureFiles::path("no-v.gguf"), dir / "kept.gguf", requant,
         "n_attention_wv is unexpected: 1 attention value tensors for 2 layers"},
        {"output folder missing", in, dir / "no/such/dir.gguf", requant, "cannot create"},
        {"name twice", FixtureFiles::path("twice.gguf"), dir / "kept.gguf", params_for(LLAMA_FTYPE_MOSTLY_Q4_0),
         "tensor 'blk.0.attn_k.weight' occurs more than once"},
    };
    for (const Case & c : cases) {
        LogCapture log;
        EXPECT_EQ(quantize(c.input, c.output, c.params), 1u) << c.what;
        EXPECT_NE(log.errors.find("llama_model_quantize: failed to quantize: "), std::string::npos) << c.what;
        EXPECT_NE(log.errors.find(c.message), std::string::npos) << c.what << ": " << log.errors;
    }
    EXPECT_EQ(fnv1a64(file_bytes(in)), in_hash);
    std::vector<std::string> after = dir_entries(dir.path);
    after.erase(std::remove(after.begin(), after.end(), "q8.gguf"), after.end());
    EXPECT_EQ(after, entries);
    EXPECT_EQ(file_bytes(dir / "kept.gguf"), std::vector<uint8_t>({'k', 'e', 'e', 'p'}));

    // with leave to requantize the same run succeeds over the kept file
    requant.allow_requantize = true;
    ASSERT_EQ(quantize(q8, dir / "kept.gguf", requant), 0u);
    Model q(dir / "kept.gguf");
    ASSERT_NE(q.m, nullptr);
    EXPECT_EQ(q.tensor("blk.0.attn_q.weight")->type, GGML_TYPE_Q4_0);
}

// Rows that fit no block of the chosen type: a super-block type falls back,
// and a tensor whose rows fit neither keeps its type; the model still runs.
TEST(LlamaQuantize, RowsThatFitNoBlock) {
    const std::string in = FixtureFiles::path("narrow.gguf");
    TempDir dir;
    const std::string out = dir / "q.gguf";
    struct Case {
        llama_ftype ftype;
        bool pure;
        ggml_type narrow; // rows of 48
        ggml_type down;   // rows of 64
    };
    for (const Case & c : {Case{LLAMA_FTYPE_MOSTLY_Q4_0, true, GGML_TYPE_F32, GGML_TYPE_Q4_0},
                           Case{LLAMA_FTYPE_MOSTLY_Q4_K_S, true, GGML_TYPE_F32, GGML_TYPE_Q5_0},
                           Case{LLAMA_FTYPE_MOSTLY_Q6_K, false, GGML_TYPE_F32, GGML_TYPE_Q8_0},
                           Case{LLAMA_FTYPE_MOSTLY_IQ4_XS, false, GGML_TYPE_F32, GGML_TYPE_IQ4_NL}}) {
        SCOPED_TRACE((int) c.ftype);
        llama_model_quantize_params p = params_for(c.ftype);
        p.pure = c.pure;
        LogCapture log;
        ASSERT_EQ(quantize(in, out, p), 0u) << log.errors;
        EXPECT_NE(log.warnings.find("llama_model_quantize_internal : tensor cols 48 x 48 are not divisible by "),
                  std::string::npos)
            << log.warnings;
        EXPECT_NE(log.warnings.find(" - keeping the tensor as f32\n"), std::string::npos);
        Model q(out);
        ASSERT_NE(q.m, nullptr);
        EXPECT_EQ(q.tensor("blk.0.attn_q.weight")->type, c.narrow);
        EXPECT_EQ(q.tensor("blk.1.ffn_down.weight")->type, c.down);
        for (const auto & row : prompt_logits(out)) {
            for (float x : row) {
                ASSERT_TRUE(std::isfinite(x));
            }
        }
    }
}

// A split input gives the file its unsplit form gives; the thread count
// changes nothing.
TEST(LlamaQuantize, SplitInputAndThreads) {
    TempDir dir;
    llama_model_quantize_params p = params_for(LLAMA_FTYPE_MOSTLY_Q4_K_M);
    p.nthread = 1;
    ASSERT_EQ(quantize(FixtureFiles::path("m.gguf"), dir / "one.gguf", p), 0u);
    p.nthread = 5;
    ASSERT_EQ(quantize(FixtureFiles::path("m.gguf"), dir / "five.gguf", p), 0u);
    ASSERT_EQ(quantize(FixtureFiles::path("split-00001-of-00002.gguf"), dir / "split.gguf", p), 0u);
    const std::vector<uint8_t> one = file_bytes(dir / "one.gguf");
    EXPECT_EQ(file_bytes(dir / "five.gguf"), one);
    EXPECT_EQ(file_bytes(dir / "split.gguf"), one);
    const Parsed parsed = npm_parse(dir / "split.gguf");
    for (const char * key : {"split.no", "split.count", "split.tensors.count"}) {
        EXPECT_FALSE(parsed.kv.contains(key)) << key;
    }
}

// The command-line tool: a round of quantize, load and quantize again with
// leave to requantize gives a valid file; the same without leave fails and
// leaves nothing.
TEST(LlamaQuantize, Tool) {
    TempDir dir;
    auto run = [](std::vector<std::string> args) {
        args.insert(args.begin(), QUANTIZE_TOOL);
        return lantern_test::run_process(args).status;
    };
    const std::string in = FixtureFiles::path("m.gguf");
    const std::string a  = dir / "a.gguf";
    const std::string b  = dir / "b.gguf";
    ASSERT_EQ(run({in, a, "q4_k_m", "2"}), 0);
    {
        Model q(a);
        ASSERT_NE(q.m, nullptr);
        EXPECT_EQ(q.tensor("blk.1.ffn_down.weight")->type, GGML_TYPE_Q6_K);
    }
    EXPECT_EQ(run({a, b, "Q4_0"}), 1);
    EXPECT_EQ(dir_entries(dir.path), std::vector<std::string>{"a.gguf"});
    ASSERT_EQ(run({"--allow-requantize", a, b, "Q4_0"}), 0);
    {
        Model q(b);
        ASSERT_NE(q.m, nullptr);
        EXPECT_EQ(q.tensor("blk.1.ffn_down.weight")->type, GGML_TYPE_Q4_0);
        EXPECT_EQ(q.tensor("output.weight")->type, GGML_TYPE_Q6_K);
    }
    EXPECT_LT(rms_diff(prompt_logits(b), prompt_logits(in)), 0.45); // Q4_0 from Q4_K_M (measured: 0.34)
    const Parsed parsed = npm_parse(b);
    EXPECT_EQ(parsed.kv["general.file_type"], json::array({UINT32, 2}));

    // options, names and numbers
    ASSERT_EQ(run({"--pure", "--leave-output-tensor", "--token-embedding-type", "q8_0", "--override-kv",
                   "llama.context_length=int:128", in, b, "7"}),
              0);
    {
        Model q(b);
        ASSERT_NE(q.m, nullptr);
        EXPECT_EQ(q.tensor("output.weight")->type, GGML_TYPE_F32);
        EXPECT_EQ(q.tensor("token_embd.weight")->type, GGML_TYPE_Q8_0);
        EXPECT_EQ(q.tensor("blk.1.ffn_down.weight")->type, GGML_TYPE_Q8_0);
        EXPECT_EQ(llama_n_ctx_train(q.m), 128);
    }
    ASSERT_EQ(run({a, b, "COPY"}), 0);
    EXPECT_EQ(npm_parse(b).kv["general.file_type"], json::array({UINT32, 15}));
    EXPECT_EQ(run({in, b, "IQ2_XXS"}), 1);
    // options before the files, words after them
    struct Bad {
        std::vector<std::string> options, after;
    };
    for (const Bad & bad : std::vector<Bad>{{{}, {"Q9_X"}},
                                            {{}, {"Q4_0", "x"}},
                                            {{"--output-tensor-type", "q9"}, {"Q4_0"}},
                                            {{"--override-kv", "k=int:"}, {"Q4_0"}},
                                            {{"--override-kv", "k=text:1"}, {"Q4_0"}},
                                            {{"--bogus"}, {"Q4_0"}}}) {
        std::vector<std::string> args = bad.options;
        args.push_back(in);
        args.push_back(b);
        args.insert(args.end(), bad.after.begin(), bad.after.end());
        EXPECT_EQ(run(args), 2) << lantern_test::command_line(args);
    }
}
