// The second generation's LoRA adapters over the fixtures of
// make_v2_lora_fixtures.py: merged weights equal numpy's W + (alpha / r)
// B A^T within 1e-5 for an F32 model, for a Q4_0 model (new nibble order)
// on its own and merged from an F32 base, with F16 factors and pairs in
// any order; the weights no pair names stay bitwise; the next evaluation
// equals the numpy forward pass over the merged weights; a table of bad
// adapters returns 1 with the reason and changes no weight.

#include "legacy-lora-test-util.h"
#include "llama-v2-model.h"
#include "llama-v2.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

using legacy_llama_test::fixture_dir;
using legacy_llama_test::merged_names;
using legacy_llama_test::read_floats;
using legacy_llama_test::worst_difference;
using merge_case = legacy_llama_test::lora_merge_case;
using bad_case   = legacy_llama_test::lora_bad_case;

const char * kMaker = "make_v2_lora_fixtures.py";
std::string fixture(const std::string & name) { return fixture_dir(kMaker) + "/" + name; }

class LlamaV2Lora : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(fixture_dir(kMaker).empty()) << legacy_llama_test::fixture_failure(kMaker);
        SetQuantsUnshuffled(1); // "ggjt" v2: the new nibble order
    }
    void TearDown() override { SetQuantsUnshuffled(0); }
};

llama_v2_context * load(const std::string & file, bool mmap = false) {
    llama_v2_context_params p = llama_v2_context_default_params();
    p.n_ctx      = 16;
    p.use_mmap   = mmap;
    p.all_logits = true;
    llama_v2_context * ctx = llama_v2_init_from_file(fixture(file).c_str(), p);
    EXPECT_NE(ctx, nullptr) << file;
    return ctx;
}

// Applies an adapter with standard error captured into *log.
int apply(llama_v2_context * ctx, const std::string & adapter, const char * base, std::string * log) {
    const std::string base_path = base != nullptr ? fixture(base) : std::string();
    ::testing::internal::CaptureStderr();
    const int rc = llama_v2_apply_lora_from_file(ctx, fixture(adapter).c_str(), base ? base_path.c_str() : nullptr, 2);
    *log = ::testing::internal::GetCapturedStderr();
    return rc;
}

size_t nbytes(const ggml_v2_tensor * t) { return ggml_v2_nbytes(t); }

std::map<std::string, std::string> weight_bytes(const llama_v2_context * ctx) {
    return legacy_llama_test::weight_bytes(ctx->model.tensors_by_name, nbytes);
}

std::vector<float> as_floats(const ggml_v2_tensor * t) {
    std::vector<float> out((size_t) ggml_v2_nelements(t));
    if (t->type == GGML_V2_TYPE_F32) {
        memcpy(out.data(), t->data, out.size() * 4);
    } else {
        // the new layout's record: the fixtures are "ggjt" v2
        ggml_v2_internal_get_quantize_fn(t->type).dequantize_row(t->data, out.data(), (int) out.size());
    }
    return out;
}

TEST_F(LlamaV2Lora, MergesEqualNumpy) {
    const std::vector<merge_case> cases = {
        { "ordered", "v2-f32.bin", nullptr, "", false },
        { "interleaved", "v2-f32.bin", nullptr, "", false },
        { "empty", "v2-f32.bin", nullptr, "", false },
        { "ordered", "v2-f32.bin", "v2-f32.bin", "", false },
        { "ordered", "v2-q4_0.bin", nullptr, "q4_0.", true },
        { "interleaved", "v2-q4_0.bin", nullptr, "q4_0.", true },
        { "ordered", "v2-q4_0.bin", "v2-f32.bin", "q4_0-base.", false },
        { "interleaved", "v2-q4_0.bin", "v2-f32.bin", "q4_0-base.", false },
    };
    for (const merge_case & tc : cases) {
        SCOPED_TRACE(std::string(tc.adapter) + " on " + tc.model + (tc.base ? " from a base" : ""));
        llama_v2_context * ctx = load(tc.model);
        ASSERT_NE(ctx, nullptr);
        const auto before = weight_bytes(ctx);
        std::string log;
        ASSERT_EQ(apply(ctx, std::string(tc.adapter) + ".ggla", tc.base, &log), 0) << log;
        EXPECT_NE(log.find("llama_v2_apply_lora_from_file_internal: r = 4"), std::string::npos) << log;
        EXPECT_NE(log.find(" done ("), std::string::npos) << log;
        EXPECT_EQ(log.find("warning: using a lora adapter with a quantized model") != std::string::npos, tc.warns)
            << log;
        const std::set<std::string> merged = merged_names(fixture(std::string(tc.adapter) + ".merged"));
        legacy_llama_test::expect_merged_weights(ctx->model.tensors_by_name, before, merged,
                                                 fixture(std::string(tc.adapter) + "." + tc.expected), nbytes,
                                                 as_floats);
        llama_v2_free(ctx);
    }
}

// The evaluation reads the merged weights: its logits agree with numpy's
// forward pass over them within the bound the unmerged models' logits
// keep (the evaluator's F16 and Q8 roundings are in the reference; what
// remains is summation order and a rare flipped rounding).
constexpr double k_logit_tolerance = 1e-3;

TEST_F(LlamaV2Lora, NextEvaluationUsesTheMergedWeights) {
    const std::vector<merge_case> cases = {
        { "ordered", "v2-f32.bin", nullptr, "", false },
        { "interleaved", "v2-f32.bin", nullptr, "", false },
        { "ordered", "v2-q4_0.bin", "v2-f32.bin", "q4_0-base.", false },
    };
    const std::vector<int32_t> tokens = { 1, 5, 9, 3, 7, 2, 11 };
    for (const merge_case & tc : cases) {
        SCOPED_TRACE(std::string(tc.adapter) + " on " + tc.model);
        llama_v2_context * ctx = load(tc.model);
        ASSERT_NE(ctx, nullptr);
        std::string log;
        ASSERT_EQ(apply(ctx, std::string(tc.adapter) + ".ggla", tc.base, &log), 0) << log;
        ASSERT_EQ(llama_v2_eval(ctx, tokens.data(), (int) tokens.size(), 0, 2), 0);
        const std::vector<float> want = read_floats(fixture(std::string(tc.adapter) + "." + tc.expected + "logits"));
        EXPECT_LT(worst_difference(ctx->logits, want), k_logit_tolerance);
        // and not with the unmerged model's
        const std::vector<float> unmerged = read_floats(fixture(std::string("empty.") + tc.expected + "logits"));
        EXPECT_GT(worst_difference(ctx->logits, unmerged), k_logit_tolerance);
        llama_v2_free(ctx);
    }
}

TEST_F(LlamaV2Lora, BadAdaptersChangeNoWeight) {
    const std::vector<bad_case> cases = legacy_llama_test::shared_bad_adapters({
        { "ordered.ggla", "missing-base.bin", "llama_v2_apply_lora_from_file: failed to apply lora adapter: failed to open" },
        { "ordered.ggla", "bad-magic.ggla", "llama_v2_apply_lora_from_file: failed to apply lora adapter:" },
    });
    for (const char * model : { "v2-f32.bin", "v2-q4_0.bin" }) {
        SCOPED_TRACE(model);
        llama_v2_context * ctx = load(model);
        ASSERT_NE(ctx, nullptr);
        const auto before = weight_bytes(ctx);
        for (const bad_case & tc : cases) {
            SCOPED_TRACE(tc.file);
            std::string log;
            EXPECT_EQ(apply(ctx, tc.file, tc.base, &log), 1);
            EXPECT_NE(log.find(tc.message), std::string::npos) << log;
            EXPECT_NE(log.find("llama_v2_apply_lora_from_file"), std::string::npos) << log;
            ASSERT_TRUE(weight_bytes(ctx) == before);
        }
        llama_v2_free(ctx);
    }
    // a model mapped from its file (read-only pages) is refused, not written
    llama_v2_context * mapped = load("v2-f32.bin", /*mmap*/ true);
    ASSERT_NE(mapped, nullptr);
    ASSERT_NE(mapped->model.mapping, nullptr);
    const auto before = weight_bytes(mapped);
    std::string log;
    EXPECT_EQ(apply(mapped, "ordered.ggla", nullptr, &log), 1);
    EXPECT_NE(log.find("mapped from its file"), std::string::npos) << log;
    EXPECT_TRUE(weight_bytes(mapped) == before);
    llama_v2_free(mapped);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(llama_v2_apply_lora_from_file(nullptr, fixture("ordered.ggla").c_str(), nullptr, 1), 1);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("needs a context"), std::string::npos);
}

} // namespace
