// LoRA adapters: merged weights against W + s * B A^T computed in numpy from
// the same files (tests/llama/lora_fixture.py), for F32, F16 and mixed pair
// types, with and without a base model, into F32, F16 and Q8_0 weights; and
// every refused file or pairing leaves every weight of the model as it was.

#include "llama-test-util.h"

#include <cmath>
#include <functional>

#ifndef LORA_FIXTURE
#error "LORA_FIXTURE names the adapter writer"
#endif

using namespace llama_test;

namespace {

json models() {
    json c = json::array();
    c.push_back({{"name", "f32.gguf"}});
    c.push_back({{"name", "f16.gguf"}, {"wtype", "f16"}});
    c.push_back({{"name", "q8_0.gguf"}, {"wtype", "q8_0"}});
    c.push_back({{"name", "base-drop.gguf"}, {"drop_tensors", {"blk.0.attn_q.weight"}}});
    c.push_back({{"name", "base-reshape.gguf"}, {"reshape", {{"blk.0.attn_q.weight", {32, 128}}}}});
    return c;
}

json pair(const char * weight, int fa = 0, int fb = 0) {
    return {{"weight", weight}, {"ftype_a", fa}, {"ftype_b", fb}};
}

json raw(const std::string & name, std::vector<int> ne, json extra = json::object()) {
    json r = {{"name", name}, {"ne", ne}};
    r.update(extra);
    return r;
}

// The adapters, written once the models are there.
void write_adapters(const TempDir & dir) {
    const std::string f32 = dir / "f32.gguf";
    const std::string q8  = dir / "q8_0.gguf";
    json c = json::array();
    auto add = [&](const char * name, const std::string & model, json fields) {
        json a = {{"name", name}, {"model", model}};
        a.update(fields);
        c.push_back(a);
    };
    // alpha / r * scale = 1: no scaling step
    add("unit.ggla", f32, {{"r", 4}, {"alpha", 4}, {"pairs", {pair("blk.0.attn_q.weight"), pair("blk.1.ffn_down.weight")}}});
    add("half.ggla", f32, {{"r", 8}, {"alpha", 4}, {"scale", 0.7}, {"seed", 2},
                           {"pairs", {pair("blk.0.attn_k.weight", 1, 1), pair("blk.1.attn_output.weight", 0, 1),
                                      pair("output.weight", 1, 0)}}});
    add("partial.ggla", f32, {{"seed", 3},
                              {"pairs", {{{"weight", "blk.0.attn_v.weight"}, {"only", "A"}},
                                         {{"weight", "blk.0.ffn_up.weight"}, {"only", "B"}},
                                         pair("blk.1.ffn_gate.weight")}},
                              // unknown weights, and a second A of a pair: the first counts
                              {"records", {raw("nosuch.weight.loraA", {4, 64}), raw("nosuch.weight.loraB", {4, 64}),
                                           raw("blk.1.ffn_gate.weight.loraA", {4, 64})}}});
    add("five.ggla", f32, {{"seed", 4},
                           {"pairs", {pair("blk.0.attn_q.weight"), pair("blk.0.attn_k.weight"),
                                      pair("blk.0.attn_v.weight"), pair("blk.0.attn_output.weight"),
                                      pair("blk.0.ffn_gate.weight")}}});
    add("none.ggla", f32, {{"records", {raw("nosuch.loraA", {4, 64})}}});
    add("base.ggla", f32, {{"seed", 5}, {"scale", 1.5}, {"base", f32},
                           {"pairs", {pair("blk.0.attn_q.weight"), pair("blk.1.ffn_up.weight")}}});
    add("q8.ggla", q8, {{"seed", 6}, {"pairs", {pair("blk.0.attn_q.weight"), pair("blk.1.ffn_down.weight")}}});

    // refused files
    add("magic.ggla", f32, {{"magic", 0x67676c62}, {"pairs", {pair("blk.0.attn_q.weight")}}});
    add("version.ggla", f32, {{"version", 2}, {"pairs", {pair("blk.0.attn_q.weight")}}});
    add("rank0.ggla", f32, {{"r", 0}});
    add("rank-neg.ggla", f32, {{"r", -1}});
    add("dims.ggla", f32, {{"records", {raw("blk.0.attn_q.weight.loraA", {4, 64, 1})}}});
    add("name-long.ggla", f32, {{"records", {raw("blk.0.attn_q.weight.loraA", {4, 64}, {{"name_len", 128}})}}});
    add("name-neg.ggla", f32, {{"records", {raw("blk.0.attn_q.weight.loraA", {4, 64}, {{"name_len", -5}})}}});
    add("name-short.ggla", f32, {{"records", {raw(".loraA", {4, 64})}}});
    add("name-suffix.ggla", f32, {{"records", {raw("blk.0.attn_q.weight.lora", {4, 64})}}});
    add("ftype.ggla", f32, {{"records", {raw("blk.0.attn_q.weight.loraA", {4, 64}, {{"ftype", 2}})}}});
    add("ne-zero.ggla", f32, {{"records", {raw("blk.0.attn_q.weight.loraA", {0, 64})}}});
    add("ne-neg.ggla", f32, {{"records", {raw("blk.0.attn_q.weight.loraA", {4, -3})}}});
    add("short-data.ggla", f32, {{"pairs", {pair("blk.0.attn_q.weight")}}, {"truncate", 10}});
    // a record header that stops inside its name length
    add("short-head.ggla", f32, {{"pairs", {pair("blk.0.attn_q.weight")}}, {"tail", "010000000a00"}});
    add("rank-mismatch.ggla", f32, {{"pairs", {{{"weight", "blk.0.attn_q.weight"}, {"rank_b", 2}}}}});
    // a good pair before one of the wrong shape: nothing is applied
    add("second-bad.ggla", f32, {{"pairs", {pair("blk.0.attn_q.weight")}},
                                 {"records", {raw("blk.0.attn_k.weight.loraA", {4, 16}),
                                              raw("blk.0.attn_k.weight.loraB", {4, 32})}}});
    add("empty.ggla", f32, {{"r", 4}, {"truncate", 16}});
    run_writer(LORA_FIXTURE, dir, "adapters.json", c);
}

const auto * const g_env = ::testing::AddGlobalTestEnvironment(new FixtureFiles(models, write_adapters));

// The models of these tests are read into memory: adapters write to their
// weights.
Model load(const char * name, bool use_mmap = false) {
    return Model(fixture(name), quiet_params([&](llama_model_params & p) { p.use_mmap = use_mmap; }));
}

// every weight's bytes
std::vector<std::vector<uint8_t>> snapshot(const Model & model) {
    std::vector<std::vector<uint8_t>> out;
    for (const auto & nt : model->named_tensors) {
        out.push_back(tensor_bytes(nt.second));
    }
    return out;
}

int apply(const Model & model, const char * adapter, float scale, const char * base = nullptr, int threads = 2) {
    const std::string path      = FixtureFiles::path(adapter);
    const std::string base_path = base ? FixtureFiles::path(base) : "";
    return llama_model_apply_lora_from_file(model.m, path.c_str(), scale, base ? base_path.c_str() : nullptr,
                                            threads);
}

std::vector<float> values(const struct ggml_tensor * t) {
    const std::vector<uint8_t> bytes = tensor_bytes(t);
    std::vector<float> out(ggml_nelements(t));
    if (t->type == GGML_TYPE_F32) {
        memcpy(out.data(), bytes.data(), bytes.size());
    } else {
        ggml_internal_get_type_traits(t->type).to_float(bytes.data(), out.data(), (int64_t) out.size());
    }
    return out;
}

// Per complete pair of an adapter: the merged weight and the added term.
struct Expect {
    std::vector<float> merged, delta;
};

std::vector<Expect> expected(const char * adapter, const std::vector<size_t> & sizes) {
    std::ifstream f(FixtureFiles::path(adapter) + ".expect.bin", std::ios::binary);
    std::vector<Expect> out;
    for (size_t n : sizes) {
        Expect e{std::vector<float>(n), std::vector<float>(n)};
        f.read((char *) e.merged.data(), n * sizeof(float));
        f.read((char *) e.delta.data(), n * sizeof(float));
        EXPECT_TRUE(f.good()) << adapter;
        out.push_back(e);
    }
    return out;
}

// Largest difference from the expected weight relative to its largest value.
double rel_diff(const std::vector<float> & got, const std::vector<float> & want) {
    EXPECT_EQ(got.size(), want.size());
    double diff = 0, scale = 0;
    for (size_t i = 0; i < std::min(got.size(), want.size()); ++i) {
        diff  = std::max(diff, (double) std::fabs(got[i] - want[i]));
        scale = std::max(scale, (double) std::fabs(want[i]));
    }
    return diff / scale;
}

size_t count(const std::string & text, const std::string & part) {
    size_t n = 0;
    for (size_t p = text.find(part); p != std::string::npos; p = text.find(part, p + 1)) {
        ++n;
    }
    return n;
}

} // namespace

// F32 weights and F32 pairs: only the order of the rank-sized sums differs
// from numpy's double-precision product (measured: 1e-7).
TEST(LlamaLora, MergesIntoF32Weights) {
    Model model = load("f32.gguf");
    ASSERT_NE(model.m, nullptr);
    LogCapture log;
    ASSERT_EQ(apply(model, "unit.ggla", 1.0f), 0) << log.all;
    EXPECT_NE(log.all.find("llama_apply_lora_from_file_internal: applying lora adapter from '" +
                           FixtureFiles::path("unit.ggla") + "' - please wait ...\n"),
              std::string::npos);
    EXPECT_NE(log.all.find("llama_apply_lora_from_file_internal: r = 4, alpha = 4, scaling = 1.00\n"),
              std::string::npos);
    const auto want = expected("unit.ggla", {64 * 64, 96 * 64});
    EXPECT_LT(rel_diff(values(model.tensor("blk.0.attn_q.weight")), want[0].merged), 1e-6);
    EXPECT_LT(rel_diff(values(model.tensor("blk.1.ffn_down.weight")), want[1].merged), 1e-6);
    EXPECT_EQ(log.warnings, "");

    // the same adapter again adds the term a second time
    ASSERT_EQ(apply(model, "unit.ggla", 1.0f), 0);
    std::vector<float> twice = want[0].merged;
    for (size_t i = 0; i < twice.size(); ++i) {
        twice[i] += want[0].delta[i];
    }
    EXPECT_LT(rel_diff(values(model.tensor("blk.0.attn_q.weight")), twice), 1e-6);
}

// F16 pairs hold values the numpy term uses as they are; the product sums
// them in single precision whatever their types (measured: 1e-7).
TEST(LlamaLora, HalfAndMixedPairs) {
    Model model = load("f32.gguf");
    ASSERT_NE(model.m, nullptr);
    ASSERT_EQ(apply(model, "half.ggla", 0.7f), 0);
    const auto want = expected("half.ggla", {32 * 64, 64 * 64, 320 * 64});
    EXPECT_LT(rel_diff(values(model.tensor("blk.0.attn_k.weight")), want[0].merged), 1e-6);
    EXPECT_LT(rel_diff(values(model.tensor("blk.1.attn_output.weight")), want[1].merged), 1e-6);
    EXPECT_LT(rel_diff(values(model.tensor("output.weight")), want[2].merged), 1e-6);
}

TEST(LlamaLora, WhatAnAdapterDoesNotPair) {
    Model model = load("f32.gguf");
    Model plain = load("f32.gguf");
    ASSERT_NE(model.m, nullptr);
    LogCapture log;
    ASSERT_EQ(apply(model, "partial.ggla", 1.0f), 0) << log.all;
    // a weight with only A or only B stays; the complete pair uses the first
    // record of its name
    EXPECT_EQ(tensor_bytes(model.tensor("blk.0.attn_v.weight")), tensor_bytes(plain.tensor("blk.0.attn_v.weight")));
    EXPECT_EQ(tensor_bytes(model.tensor("blk.0.ffn_up.weight")), tensor_bytes(plain.tensor("blk.0.ffn_up.weight")));
    const auto want = expected("partial.ggla", {64 * 96});
    EXPECT_LT(rel_diff(values(model.tensor("blk.1.ffn_gate.weight")), want[0].merged), 1e-6);
    EXPECT_EQ(log.errors, "");

    // progress: one dot for every fourth pair
    struct Dots {
        int dots = 0;
        std::string all;
        static void callback(enum ggml_log_level, const char * text, void * user_data) {
            auto * self = (Dots *) user_data;
            self->all += text;
            self->dots += strcmp(text, ".") == 0;
        }
    };
    for (const auto & [adapter, dots] : {std::make_pair("five.ggla", 1), std::make_pair("none.ggla", 0)}) {
        Dots d;
        llama_log_set(Dots::callback, &d);
        EXPECT_EQ(apply(model, adapter, 1.0f), 0);
        llama_log_set(nullptr, nullptr);
        EXPECT_EQ(d.dots, dots) << adapter;
        EXPECT_NE(d.all.find(" done ("), std::string::npos) << adapter;
    }
}

// A quantized model under an F32 base: the sum is formed in F32 and stored
// as F16, so each weight is the half value of numpy's sum (or the one beside
// it, when the single-precision sum lies on the other side of a rounding
// boundary).
TEST(LlamaLora, BaseModel) {
    Model model = load("f16.gguf");
    ASSERT_NE(model.m, nullptr);
    LogCapture log;
    ASSERT_EQ(apply(model, "base.ggla", 1.5f, "f32.gguf"), 0) << log.all;
    EXPECT_NE(log.all.find("llama_apply_lora_from_file_internal: loading base model from '" +
                           FixtureFiles::path("f32.gguf") + "'\n"),
              std::string::npos);
    EXPECT_EQ(log.warnings, "");
    const auto want = expected("base.ggla", {64 * 64, 64 * 96});
    for (int k = 0; k < 2; ++k) {
        const std::vector<float> got = values(model.tensor(k == 0 ? "blk.0.attn_q.weight" : "blk.1.ffn_up.weight"));
        ASSERT_EQ(got.size(), want[k].merged.size());
        for (size_t i = 0; i < got.size(); ++i) {
            const float half = ggml_fp16_to_fp32(ggml_fp32_to_fp16(want[k].merged[i]));
            ASSERT_LE(std::fabs(got[i] - half), std::fabs(half) * (1.0f / 1024) + 6e-8f) << k << " " << i;
        }
    }
}

// Q8_0 weights without a base: each row is dequantized, summed and quantized
// again; a value is within one quantization step of numpy's sum.
TEST(LlamaLora, QuantizedWeights) {
    Model model = load("q8_0.gguf");
    ASSERT_NE(model.m, nullptr);
    LogCapture log;
    ASSERT_EQ(apply(model, "q8.ggla", 1.0f), 0);
    EXPECT_EQ(count(log.warnings, "warning: using a lora adapter with a quantized model may result in poor quality, "
                                  "use a f16 or f32 base model with --lora-base\n"),
              1u);
    const auto want = expected("q8.ggla", {64 * 64, 96 * 64});
    for (int k = 0; k < 2; ++k) {
        const std::vector<float> got = values(model.tensor(k == 0 ? "blk.0.attn_q.weight" : "blk.1.ffn_down.weight"));
        const std::vector<float> & w = want[k].merged;
        for (size_t b = 0; b < w.size(); b += 32) {
            float amax = 0;
            for (size_t i = b; i < b + 32; ++i) {
                amax = std::max(amax, std::fabs(w[i]));
            }
            const float step = amax / 127.0f;
            for (size_t i = b; i < b + 32; ++i) {
                ASSERT_LE(std::fabs(got[i] - w[i]), step * 1.01f) << k << " " << i;
            }
        }
    }
}

TEST(LlamaLora, RefusedAdaptersChangeNothing) {
    struct Case {
        const char * adapter;
        const char * base;
        const char * message;
    };
    const std::string fn = "llama_apply_lora_from_file_internal: ";
    const Case cases[] = {
        {"magic.ggla", nullptr, "bad file magic\n"},
        {"version.ggla", nullptr, "unsupported file version\n"},
        {"rank0.ggla", nullptr, "error: lora rank 0 is not positive\n"},
        {"rank-neg.ggla", nullptr, "error: lora rank -1 is not positive\n"},
        {"dims.ggla", nullptr, "unsupported tensor dimension 3\n"},
        {"name-long.ggla", nullptr, "invalid tensor name length 128\n"},
        {"name-neg.ggla", nullptr, "invalid tensor name length -5\n"},
        {"name-short.ggla", nullptr, "error: '.loraA' is not a lora tensor\n"},
        {"name-suffix.ggla", nullptr, "error: 'blk.0.attn_q.weight.lora' is not a lora tensor\n"},
        {"ftype.ggla", nullptr, "invalid tensor data type '2'\n"},
        {"ne-zero.ggla", nullptr, "invalid tensor size 0\n"},
        {"ne-neg.ggla", nullptr, "invalid tensor size -3\n"},
        {"short-data.ggla", nullptr, "error: the data of 'blk.0.attn_q.weight.loraB' lies beyond the end of the file\n"},
        {"short-head.ggla", nullptr, "failed to apply lora adapter: unexpectedly reached end of file\n"},
        {"rank-mismatch.ggla", nullptr, "error: 'blk.0.attn_q.weight' has rank 4 in A and 2 in B\n"},
        {"second-bad.ggla", nullptr,
         "incompatible tensor dimensions (64 and 16); are you sure that this adapter is for this model?\n"},
        {"empty.ggla", nullptr, "failed to apply lora adapter: unexpectedly reached end of file\n"},
        {"missing.ggla", nullptr, "failed to apply lora adapter: failed to open "},
        {"base.ggla", "base-drop.gguf", "error: tensor 'blk.0.attn_q.weight' not found in base model\n"},
        {"base.ggla", "base-reshape.gguf", "error: tensor 'blk.0.attn_q.weight' is [   32,   128,     1,     1] in the "
                                           "base model but [   64,    64,     1,     1] in the model\n"},
    };
    Model model = load("f32.gguf");
    ASSERT_NE(model.m, nullptr);
    const auto before = snapshot(model);
    for (const Case & c : cases) {
        LogCapture log;
        EXPECT_EQ(apply(model, c.adapter, 1.0f, c.base), 1) << c.adapter;
        EXPECT_NE(log.errors.find(c.message), std::string::npos) << c.adapter << ": " << log.errors;
        EXPECT_EQ(snapshot(model), before) << c.adapter;
    }

    // weights laid over the read-only mapping cannot take an adapter
    Model mapped = load("f32.gguf", true);
    ASSERT_NE(mapped.m, nullptr);
    {
        LogCapture log;
        EXPECT_EQ(apply(mapped, "unit.ggla", 1.0f), 1);
        EXPECT_NE(log.errors.find(fn + "error: tensor 'blk.0.attn_q.weight' lies in the read-only mapping of the "
                                       "model file; load the model without mmap to apply a lora adapter\n"),
                  std::string::npos)
            << log.errors;
    }

    // a quantized base cannot be stored in another type
    Model half = load("f16.gguf");
    ASSERT_NE(half.m, nullptr);
    const auto half_before = snapshot(half);
    {
        LogCapture log;
        EXPECT_EQ(apply(half, "base.ggla", 1.0f, "q8_0.gguf"), 1);
        EXPECT_NE(log.errors.find(fn + "error: cannot merge 'blk.0.attn_q.weight' from a base of type q8_0 into type "
                                       "f16\n"),
                  std::string::npos)
            << log.errors;
        EXPECT_EQ(snapshot(half), half_before);
    }
}
