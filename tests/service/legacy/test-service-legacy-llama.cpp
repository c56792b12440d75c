// The service on the older LLaMA containers (formats 1 to 5), as a host
// reaches it: service.h and the shared library. Greedy continuations are
// compared with the numpy forward pass's (make_llama_fixtures.py), piece by
// piece; each test runs in its own process, since the runtimes' layout
// switch and buffers are process-wide.

#define SERVICE_MODELS LEGACY_LLAMA_FIXTURES
#include "service/service-test-util.h"
#include "test-oracle.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using service_test::LoadRequest;
using service_test::model_path;
using service_test::Request;

std::string read_file(const std::string & name) {
    std::ifstream f(model_path(name), std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// The oracle's pieces: one token's bytes per line, in hexadecimal.
std::vector<std::string> read_pieces(const std::string & name) {
    std::ifstream f(model_path(name));
    std::vector<std::string> pieces;
    for (std::string line; std::getline(f, line);) {
        std::string piece;
        for (size_t i = 0; i + 1 < line.size(); i += 2) {
            piece += (char) std::stoi(line.substr(i, 2), nullptr, 16);
        }
        pieces.push_back(piece);
    }
    return pieces;
}

struct Continuation {
    std::string prompt;
    std::vector<std::string> pieces;
};

// <name>.prompt and <name>.pieces of the fixture folder
Continuation expected(const std::string & name) {
    if (!lantern_test::oracle_file_exists(model_path(name + ".pieces"))) {
        ADD_FAILURE() << "missing oracle: " << model_path(name + ".pieces")
                      << " (the fixture test service-legacy-llama-models writes it)";
        return {};
    }
    return {read_file(name + ".prompt"), read_pieces(name + ".pieces")};
}

struct Generated {
    int status = 0;
    std::string text;
    std::vector<std::string> pieces;
};

// The most likely token every time: top-k 1, no penalties.
Generated greedy(const std::string & prompt, int n_predict, int ctx_size = 512) {
    Request r(prompt, n_predict);
    r.greedy();
    r.in.repeat_penalty = 1.0f;
    r.in.ctx_size       = ctx_size;
    const service_test::Result res = service_test::run(r);
    Generated g;
    g.status = res.status;
    g.text   = res.text;
    for (int i = 0; i < get_stream_count(); ++i) {
        g.pieces.push_back(new_token(i));
    }
    return g;
}

std::string joined(const std::vector<std::string> & pieces) {
    std::string text;
    for (const std::string & p : pieces) {
        text += p;
    }
    return text;
}

// Loads the fixture and checks the greedy continuation of case `name`.
void expect_continuation(LoadRequest & load, const std::string & name, int ctx_size = 512) {
    const Continuation want = expected(name);
    ASSERT_FALSE(want.pieces.empty());
    ASSERT_TRUE(load.load()) << load.model;
    const Generated got = greedy(want.prompt, (int) want.pieces.size(), ctx_size);
    ASSERT_EQ(got.status, 1) << name;
    EXPECT_EQ(got.pieces, want.pieces) << name;
    EXPECT_EQ(got.text, joined(want.pieces)) << name;
    EXPECT_EQ(get_last_token_count(), (int) want.pieces.size()) << name;
}

class LegacyLlamaGreedy : public testing::TestWithParam<int> {};

// The ids of a prompt made of entries "w<digit>": the start id, then each
// entry's id (its digit).
std::vector<int32_t> prompt_ids(const std::string & prompt) {
    std::vector<int32_t> ids = {1};
    for (size_t i = 1; i < prompt.size(); i += 2) {
        ids.push_back(prompt[i] - '0');
    }
    return ids;
}

// Every format, as detected from its file, loads, counts its prompt's
// tokens with its own tokenizer, and continues the prompt as the oracle
// does.
TEST_P(LegacyLlamaGreedy, EqualsTheOracle) {
    const std::string name = "format-" + std::to_string(GetParam());
    LoadRequest load(name + ".bin", 512);
    expect_continuation(load, name);

    const std::string prompt = read_file(name + ".prompt");
    const token_count_outputs counted = token_count(prompt.c_str());
    EXPECT_EQ(std::vector<int32_t>(counted.ids, counted.ids + counted.count), prompt_ids(prompt));
    // only the oldest files' tokenizer starts an empty text with the start id
    EXPECT_EQ(token_count("").count, GetParam() == 1 ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Formats, LegacyLlamaGreedy, testing::Values(1, 2, 3, 4, 5),
                         [](const testing::TestParamInfo<int> & info) {
                             return "format_" + std::to_string(info.param);
                         });

// The format decides the order in which the second generation reads its
// blocks' nibbles: a file forced to the other format's order loads but
// holds other weights, so its continuation is not the oracle's.
TEST(LegacyLlama, LayoutSwitchFollowsTheFormat) {
    struct Case {
        const char * fixture;
        int forced;
    };
    for (const Case c : {Case{"format-4", 3}, Case{"format-3", 4}}) {
        SCOPED_TRACE(c.fixture);
        const Continuation want = expected(c.fixture);
        LoadRequest load(std::string(c.fixture) + ".bin");
        load.in.force_version = c.forced;
        ASSERT_TRUE(load.load());
        const Generated got = greedy(want.prompt, (int) want.pieces.size());
        ASSERT_EQ(got.status, 1);
        EXPECT_NE(got.pieces, want.pieces);
    }
}

// Without a device the host's device settings change no result: offloaded
// layers, a main device, tensor-split shares (announced), the cache kept
// off the device and the quantized-product switch; the weights read instead
// of mapped.
TEST(LegacyLlama, DeviceSettingsChangeNoResultWithoutADevice) {
    for (const char * fixture : {"format-3", "format-5"}) {
        SCOPED_TRACE(fixture);
        LoadRequest load(std::string(fixture) + ".bin", 512);
        load.in.gpu_layers       = 2;
        load.in.cuda_main_device = 1;
        load.in.no_kv_offload    = true;
        load.in.use_mul_mat_q    = true;
        load.in.use_mmap         = false;
        load.in.tensor_split[0]  = 0.25f;
        load.in.tensor_split[1]  = 0.75f;
        testing::internal::CaptureStdout();
        expect_continuation(load, fixture);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out.find("\nApplying Tensor Split...") != std::string::npos,
                  std::string(fixture) == "format-5")
            << out;
    }
}

// Mirostat on a model without a current runtime context draws with the
// request's generator: both variants finish their budget (mu is kept for
// the process, so later requests draw from another state).
TEST(LegacyLlama, MirostatDrawsWithTheRequestsGenerator) {
    for (const char * fixture : {"format-3", "format-5"}) {
        SCOPED_TRACE(fixture);
        LoadRequest load(std::string(fixture) + ".bin", 512);
        ASSERT_TRUE(load.load());
        const std::string prompt = read_file(std::string(fixture) + ".prompt");
        for (int variant : {1, 2}) {
            Request r(prompt, 8);
            r.in.mirostat     = variant;
            r.in.mirostat_tau = 5.0f;
            r.in.mirostat_eta = 0.1f;
            r.in.temperature  = 1.0f;
            const service_test::Result res = service_test::run(r);
            ASSERT_EQ(res.status, 1) << "mirostat " << variant;
            EXPECT_EQ(get_last_token_count(), 8) << "mirostat " << variant;
            EXPECT_FALSE(res.text.empty()) << "mirostat " << variant;
        }
    }
}

// Requests stay within the positions the loaded context holds: a request
// asking for more is held to the load's context, and its prompt is cut to
// fit (these vocabularies have no start token put in front again). A load
// that asks for no context takes the runtime's default.
TEST(LegacyLlama, ContextHeldByTheModel) {
    struct Case {
        const char * fixture;
        const char * continuation;
        int load_ctx;
        int request_ctx;
    };
    for (const Case c : {Case{"format-2", "long-2", 32, 256}, Case{"format-5", "long-5", 32, 256},
                         Case{"format-5", "format-5", 0, 512}, Case{"format-2", "format-2", 0, 512}}) {
        SCOPED_TRACE(std::string(c.continuation) + " in a context of " + std::to_string(c.load_ctx));
        LoadRequest load(std::string(c.fixture) + ".bin", c.load_ctx);
        testing::internal::CaptureStdout();
        expect_continuation(load, c.continuation, c.request_ctx);
        const std::string out = testing::internal::GetCapturedStdout();
        if (c.load_ctx > 0) {
            EXPECT_NE(out.find("outside 1 to " + std::to_string(c.load_ctx) + ", the loaded context"),
                      std::string::npos)
                << out;
        }
    }
}

// The third generation takes the RoPE values the load chose: the defaults,
// the automatic base of a context above 2048 (here 16384, the cap of the
// older formats, whose base is 8 x 16384), or the host's own.
TEST(LegacyLlama, RopeValuesReachTheThirdGeneration) {
    struct Case {
        const char * continuation;
        int ctx;
        float scale;
        float base;
    };
    for (const Case c : {Case{"rope-default-5", 512, 0.0f, 0.0f}, Case{"rope-auto-5", 20000, 0.0f, 0.0f},
                         Case{"rope-custom-5", 512, 0.5f, 20000.0f}}) {
        SCOPED_TRACE(c.continuation);
        LoadRequest load("rope-5.bin", c.ctx);
        load.in.rope_freq_scale = c.scale;
        load.in.rope_freq_base  = c.base;
        testing::internal::CaptureStdout();
        expect_continuation(load, c.continuation, c.ctx);
        const std::string out = testing::internal::GetCapturedStdout();
        if (c.ctx > 16384) {
            EXPECT_NE(out.find("Max context lowered to 16k"), std::string::npos) << out;
            EXPECT_NE(out.find("outside 1 to 16384, the loaded context"), std::string::npos) << out;
        }
    }
}

// An adapter is merged into both generations' weights (the host's mapping
// switch notwithstanding); one that does not fit the model fails the load
// with the adapter's message, and the next load works.
TEST(LegacyLlama, LoraAdapters) {
    for (const char * fixture : {"lora-3", "lora-5"}) {
        SCOPED_TRACE(fixture);
        const std::string adapter = model_path("lora.ggla");
        LoadRequest load(std::string(fixture) + ".bin");
        load.in.lora_filename = adapter.c_str();
        testing::internal::CaptureStdout();
        expect_continuation(load, fixture);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("Attempting to apply LORA adapter: " + adapter), std::string::npos) << out;
    }
    const std::string bad = model_path("bad-lora.ggla");
    for (const char * fixture : {"lora-3.bin", "lora-5.bin"}) {
        LoadRequest load(fixture);
        load.in.lora_filename = bad.c_str();
        testing::internal::CaptureStderr();
        EXPECT_FALSE(load.load()) << fixture;
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("gpttype_load_model: error: failed to apply lora adapter"), std::string::npos) << err;
    }
    LoadRequest load("format-5.bin");
    expect_continuation(load, "format-5");
}

// Text the vocabulary has no pieces for fails the request, not the process:
// the second generation falls back to byte ids beyond this vocabulary,
// which its evaluation refuses; the third refuses bytes it has no entry
// for when it tokenizes. The next request continues as the oracle does.
TEST(LegacyLlama, TextTheVocabularyCannotTakeFailsTheRequest) {
    for (const char * fixture : {"format-2", "format-5"}) {
        SCOPED_TRACE(fixture);
        const Continuation want = expected(fixture);
        LoadRequest load(std::string(fixture) + ".bin", 512);
        ASSERT_TRUE(load.load());
        EXPECT_EQ(greedy("xyz", 4).status, 0);
        const Generated got = greedy(want.prompt, (int) want.pieces.size());
        ASSERT_EQ(got.status, 1);
        EXPECT_EQ(got.pieces, want.pieces);
    }
}

// Long prompts in batches of 2048 on a model of 32 heads: each batch's
// scores take more than the fixed buffers hold (the second generation's
// first batch, the third's second one), and the request is evaluated in
// pieces that fit.
TEST(LegacyLlama, LongPromptsInBigBatchesOfManyHeads) {
    struct Case {
        const char * fixture;
        int prompt_tokens;
    };
    for (const Case c : {Case{"heads-32-3.bin", 2100}, Case{"heads-32-5.bin", 3800}}) {
        SCOPED_TRACE(c.fixture);
        LoadRequest load(c.fixture, 4096);
        load.in.blas_batch_size = 2048;
        ASSERT_TRUE(load.load());
        std::string prompt;
        for (int i = 0; i < c.prompt_tokens; ++i) {
            prompt += "w" + std::to_string(3 + i % 7);
        }
        const token_count_outputs counted = token_count(prompt.c_str());
        ASSERT_GE(counted.count, c.prompt_tokens);
        ASSERT_LE(counted.count, c.prompt_tokens + 1);
        const Generated got = greedy(prompt, 4, 4096);
        EXPECT_EQ(got.status, 1);
        EXPECT_EQ(get_last_token_count(), 4);
        EXPECT_EQ(got.pieces.size(), 4u);
    }
}

// Files that claim more than they hold fail the load with its message,
// leave the process running, and the next load works.
TEST(LegacyLlama, HostileFilesFailCleanly) {
    for (const char * fixture : {"hostile-vocab.bin", "hostile-extent.bin", "hostile-overflow.bin",
                                 "hostile-cut.bin", "hostile-odd-head.bin"}) {
        LoadRequest load(fixture);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(load.load()) << fixture;
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("gpttype_load_model: error: failed to load model '" + load.model + "'"),
                  std::string::npos)
            << fixture << ": " << err;
        // no model is left to serve a request
        EXPECT_EQ(greedy("w3", 4).status, 0) << fixture;
    }
    LoadRequest load("format-5.bin");
    expect_continuation(load, "format-5");
}

} // namespace
