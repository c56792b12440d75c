// The third generation's LoRA adapters over the fixtures of
// make_lora_fixtures.py: merged weights equal numpy's W + (alpha / r) B A^T
// within 1e-5 for an F32 model, for a Q4_0 model on its own and for a Q4_0
// model merged from an F32 base (both against numpy's Q4_0 blocks), with
// pairs in any order and interleaved; the weights no pair names stay
// bitwise; a table of bad adapters returns 1 with the reason and changes no
// weight.

#include "legacy-lora-test-util.h"
#include "llama-v3-model.h"
#include "llama-v3.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

using legacy_llama_test::fixture_dir;
using legacy_llama_test::merged_names;
using legacy_llama_test::read_floats;
using merge_case = legacy_llama_test::lora_merge_case;
using bad_case   = legacy_llama_test::lora_bad_case;

const char * kMaker = "make_lora_fixtures.py";
std::string fixture(const std::string & name) { return fixture_dir(kMaker) + "/" + name; }

// All messages are joined into one string that the tests search, so it has to be cleared before
// each step, or a message from an earlier step would satisfy the search.
std::string g_log;
void capture_log(llama_v3_log_level, const char * text, void *) { g_log += text; }

class LlamaV3Lora : public ::testing::Test {
  protected:
    void SetUp() override {
        // fixture_dir is empty when the fixtures could not be had; fixture() would then build
        // paths such as "/model-f32.bin".
        ASSERT_FALSE(fixture_dir(kMaker).empty()) << legacy_llama_test::fixture_failure(kMaker);
        g_log.clear();
        llama_v3_log_set(capture_log, nullptr);
    }
    void TearDown() override { llama_v3_log_set(nullptr, nullptr); }
};

// A failed load is only a non-fatal failure here, so callers must assert the pointer before using
// it. They also own the model and free it with llama_v3_free_model.
llama_v3_model * load(const std::string & file) {
    llama_v3_context_params p = llama_v3_context_default_params();
    p.use_mmap = false; // the merges write into the weights
    llama_v3_model * m = llama_v3_load_model_from_file(fixture(file).c_str(), p);
    EXPECT_NE(m, nullptr) << g_log;
    return m;
}

// The shared helpers get the size function as an argument; this one passes them the third
// generation's.
size_t nbytes(const ggml_v3_tensor * t) { return ggml_v3_nbytes(t); }

// Copies every weight by name, so the snapshot stays as it was while a merge writes into the
// model.
std::map<std::string, std::string> weight_bytes(const llama_v3_model * m) {
    return legacy_llama_test::weight_bytes(m->named_tensors, nbytes);
}

// Gives one float per element whatever the storage: F32 is copied, any other type is decoded by
// its own type traits. Quantized results can thus be compared with numpy's floats.
std::vector<float> as_floats(const ggml_v3_tensor * t) {
    std::vector<float> out((size_t) ggml_v3_nelements(t));
    if (t->type == GGML_V3_TYPE_F32) {
        memcpy(out.data(), t->data, out.size() * 4);
    } else {
        ggml_v3_internal_get_type_traits(t->type).to_float(t->data, out.data(), (int) out.size());
    }
    return out;
}

TEST_F(LlamaV3Lora, MergesEqualNumpy) {
    // A row holds the adapter, the model, an optional base, the middle part of the expected files'
    // names and whether the quantized-model warning is due. The warning belongs only to the rows
    // that merge into Q4_0 without a base.
    const std::vector<merge_case> cases = {
        { "ordered", "model-f32.bin", nullptr, "", false },
        { "interleaved", "model-f32.bin", nullptr, "", false },
        { "unpaired", "model-f32.bin", nullptr, "", false },
        { "empty", "model-f32.bin", nullptr, "", false },
        { "ordered", "model-f32.bin", "model-f32.bin", "", false },
        { "ordered", "model-q4_0.bin", nullptr, "q4_0.", true },
        { "interleaved", "model-q4_0.bin", nullptr, "q4_0.", true },
        { "ordered", "model-q4_0.bin", "model-f32.bin", "q4_0-base.", false },
        { "interleaved", "model-q4_0.bin", "model-f32.bin", "q4_0-base.", false },
    };
    for (const merge_case & tc : cases) {
        SCOPED_TRACE(std::string(tc.adapter) + " on " + tc.model + (tc.base ? " from a base" : ""));
        // Every case loads the model afresh, because a merge changes the weights in place and a
        // second one would add to the first.
        llama_v3_model * m = load(tc.model);
        ASSERT_NE(m, nullptr);
        const auto before = weight_bytes(m);
        g_log.clear();
        // The path needs a named string that outlives the call, because only its c_str() is passed
        // on. Without a base the call gets null, not an empty path.
        const std::string base = tc.base ? fixture(tc.base) : std::string();
        ASSERT_EQ(llama_v3_model_apply_lora_from_file(m, fixture(std::string(tc.adapter) + ".ggla").c_str(),
                                                      tc.base ? base.c_str() : nullptr, 2),
                  0)
            << g_log;
        EXPECT_NE(g_log.find(" done ("), std::string::npos) << g_log;
        // Comparing the search result with tc.warns checks both ways: the warning must appear
        // where it is due and stay away elsewhere.
        EXPECT_EQ(g_log.find("warning: using a lora adapter with a quantized model") != std::string::npos, tc.warns)
            << g_log;
        // The adapter's .merged file lists the weights it changes. Those are compared with numpy's
        // results, the others with the bytes taken before the merge.
        const std::set<std::string> merged = merged_names(fixture(std::string(tc.adapter) + ".merged"));
        legacy_llama_test::expect_merged_weights(m->named_tensors, before, merged,
                                                 fixture(std::string(tc.adapter) + "." + tc.expected), nbytes,
                                                 as_floats);
        // A tensor without its partner is not an error: the call has returned 0, and the log names
        // each weight that was left out.
        if (std::string(tc.adapter) == "unpaired") {
            EXPECT_NE(g_log.find("'layers.0.attention.wo.weight' has no complete pair"), std::string::npos) << g_log;
            EXPECT_NE(g_log.find("'layers.0.attention.wv.weight' has no complete pair"), std::string::npos) << g_log;
        }
        llama_v3_free_model(m);
    }
}

TEST_F(LlamaV3Lora, BadAdaptersChangeNoWeight) {
    // Two cases are added to the shared table. The second uses an intact adapter, so the missing
    // base file is the only reason to refuse it.
    const std::vector<bad_case> cases = legacy_llama_test::shared_bad_adapters({
        { "bad-f16-pair.ggla", nullptr, "is F16" },
        { "ordered.ggla", "missing-base.bin", "failed to apply lora adapter: failed to open" },
    });
    // One model serves the whole table. That works only because no case may change a weight, so
    // the first snapshot stays valid for all of them.
    llama_v3_model * m = load("model-f32.bin");
    ASSERT_NE(m, nullptr);
    const auto before = weight_bytes(m);
    for (const bad_case & tc : cases) {
        SCOPED_TRACE(tc.file);
        g_log.clear();
        const std::string base = tc.base ? fixture(tc.base) : std::string();
        EXPECT_EQ(llama_v3_model_apply_lora_from_file(m, fixture(tc.file).c_str(), tc.base ? base.c_str() : nullptr, 2), 1);
        EXPECT_NE(g_log.find(tc.message), std::string::npos) << g_log;
        EXPECT_NE(g_log.find("llama_v3_"), std::string::npos) << g_log;
        // Fatal, since later cases would be compared with a model already changed. Comparing
        // inside ASSERT_TRUE also keeps both maps of weights out of the failure text.
        ASSERT_TRUE(weight_bytes(m) == before);
    }
    // the context form reaches the same model
    llama_v3_context_params p = llama_v3_context_default_params();
    p.use_mmap = false;
    p.n_ctx    = 8;
    llama_v3_context * ctx = llama_v3_init_from_file(fixture("model-f32.bin").c_str(), p);
    ASSERT_NE(ctx, nullptr);
    // The refused adapter comes first, so the success after it shows that the context can still
    // take a merge.
    EXPECT_EQ(llama_v3_apply_lora_from_file(ctx, fixture("bad-magic.ggla").c_str(), nullptr, 1), 1);
    EXPECT_EQ(llama_v3_apply_lora_from_file(ctx, fixture("ordered.ggla").c_str(), nullptr, 1), 0) << g_log;
    EXPECT_EQ(llama_v3_apply_lora_from_file(nullptr, fixture("ordered.ggla").c_str(), nullptr, 1), 1);
    llama_v3_free(ctx);
    llama_v3_free_model(m);

    // weights mapped read-only from their file cannot take a merge: the
    // adapter is refused instead of writing into the file's pages
    p.use_mmap = true;
    ctx        = llama_v3_init_from_file(fixture("model-f32.bin").c_str(), p);
    ASSERT_NE(ctx, nullptr);
    // Makes sure the premise holds: without a mapping the adapter would simply be merged, as it
    // was above.
    ASSERT_NE(ctx->model->mapping, nullptr);
    g_log.clear();
    // The same adapter was accepted by the unmapped context, so the mapping is what causes this
    // refusal.
    EXPECT_EQ(llama_v3_apply_lora_from_file(ctx, fixture("ordered.ggla").c_str(), nullptr, 1), 1);
    EXPECT_NE(g_log.find("the model's weights are mapped from its file"), std::string::npos) << g_log;
    llama_v3_free(ctx);
}

} // namespace
