// GPT-J, GPT-2, GPT-NeoX and MPT files through the exported interface:
// each format loads through its chain and continues a prompt greedily as
// the numpy forward passes do (make_gpt_fixtures.py); the warm-up checks
// and the NeoX probe send a file on to the next format or keep it; the
// context is held to the positions a model has; hostile files fail to load
// and leave the service able to load the next one. Every case runs in its
// own process (ctest entry), since the evaluators keep process-wide buffers.

#include "gpttype_adapter.h"
#include "service/service-test-util.h"
#include "test-oracle.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

using namespace service_test;

namespace {

std::string read_file(const std::string & path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// One case of the fixture writer: the model, its prompt, the oracle's
// pieces and the settings of the load.
struct Case {
    std::string name;
    std::string prompt;
    std::vector<std::string> pieces;
    int force = 0;
    float rope_scale = 0.0f;
    float rope_base = 0.0f;
    int positions = 0; // what the load must settle the context to
};

std::string unhex(const std::string & hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back((char) std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    return out;
}

Case read_case(const std::string & name) {
    Case c;
    c.name = name;
    c.prompt = read_file(model_path(name + ".prompt"));
    std::istringstream pieces(read_file(model_path(name + ".pieces")));
    for (std::string line; std::getline(pieces, line);) {
        c.pieces.push_back(unhex(line));
    }
    std::istringstream load(read_file(model_path(name + ".load")));
    for (std::string key; load >> key;) {
        if (key == "force") {
            load >> c.force;
        } else if (key == "rope") {
            load >> c.rope_scale >> c.rope_base;
        } else if (key == "positions") {
            load >> c.positions;
        }
    }
    return c;
}

#define REQUIRE_FIXTURE(name)                                                                      \
    LANTERN_ASSERT_ORACLE(lantern_test::oracle_file_exists(model_path(std::string(name) + ".bin")), \
                          "numpy for make_gpt_fixtures.py (ctest entries service-legacy-gpt-models)")

// A greedy request: the most likely token each time, nothing that changes
// the logits, the end of stream banned (the oracle's continuations never
// reach it).
Request greedy_request(const std::string & prompt, int ctx) {
    Request r(prompt, 8);
    r.greedy();
    r.in.repeat_penalty = 1.0f;
    r.in.allow_eos = false;
    r.in.ctx_size = ctx;
    return r;
}

// The streamed pieces of the last request.
std::vector<std::string> streamed() {
    std::vector<std::string> out;
    for (int i = 0; i < get_stream_count(); ++i) {
        out.push_back(new_token(i));
    }
    return out;
}

std::string joined(const std::vector<std::string> & pieces) {
    std::string s;
    for (const std::string & p : pieces) {
        s += p;
    }
    return s;
}

void expect_oracle_continuation(const Case & c, int ctx) {
    const Result res = run(greedy_request(c.prompt, ctx));
    ASSERT_EQ(res.status, 1) << c.name;
    EXPECT_EQ(streamed(), c.pieces) << c.name;
    EXPECT_EQ(res.text, joined(c.pieces)) << c.name;
    EXPECT_EQ(get_last_token_count(), (int) c.pieces.size()) << c.name;
}

// A case's test name: its file's, with underscores.
template <class P> std::string file_name(const ::testing::TestParamInfo<P> & info) {
    std::string s = info.param.file;
    for (char & ch : s) {
        ch = ch == '-' ? '_' : ch;
    }
    return s;
}

// -- every format through its chain -----------------------------------------------

struct FormatCase {
    const char * file;
    FileFormat loaded; // where the chain must end
    const char * via;  // the line that sent the file on along its chain, or ""
};

class Formats : public ::testing::TestWithParam<FormatCase> {};

TEST_P(Formats, ContinueAsTheOracle) {
    const FormatCase & f = GetParam();
    REQUIRE_FIXTURE(f.file);
    const Case c = read_case(f.file);
    LoadRequest lr(std::string(f.file) + ".bin", 256);
    lr.in.force_version = c.force;
    if (c.rope_scale > 0) {
        lr.in.rope_freq_scale = c.rope_scale;
        lr.in.rope_freq_base = c.rope_base;
    }
    testing::internal::CaptureStdout();
    const bool loaded = lr.load();
    const std::string log = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(loaded) << log;
    EXPECT_EQ(loaded_file_format, f.loaded);
    EXPECT_NE(log.find(f.via), std::string::npos) << log;
    // the context is what the model's memory holds, lowered from the
    // asked 256 with a warning where it holds less
    ASSERT_GT(c.positions, 0);
    EXPECT_EQ(loaded_context_size, std::min(256, c.positions));
    EXPECT_EQ(log.find("the context is lowered") != std::string::npos, c.positions < 256) << log;
    expect_oracle_continuation(c, loaded_context_size);
    // the same request again reuses the context and gives the same text
    expect_oracle_continuation(c, loaded_context_size);
}

const char * const gptj_101_next =
    "\nBad Logits detected! Retrying GPT-J model loading...\n---\nRetrying as GPT-J model: (ver 101)\n";
const char * const neox_400_next =
    "\nIncorrect Tensor Size Detected! Retrying GPT-NeoX model loading...\n---\nRetrying as GPT-NEO-X model: "
    "(ver 400)\n";

const FormatCase format_cases[] = {
    {"gptj-100", FF_GPTJ_V1_TRANSPOSED, "Identified as GPT-J model: (ver 100)"},
    // detected as 102; both block orders of the second generation read NaN
    {"gptj-101", FF_GPTJ_V1, gptj_101_next},
    {"gptj-102", FF_GPTJ_V2, "Identified as GPT-J model: (ver 102)"},
    {"gptj-103", FF_GPTJ_V2_UNSHUFFLED, "Identified as GPT-J model: (ver 103)"},
    {"gptj-104", FF_GPTJ_V3, "Using Custom RoPE scaling (scale:0.500, base:5000.0)."},
    {"gpt2-200", FF_GPT2_V1, "Identified as GPT-2 model: (ver 200)"},
    {"gpt2-201", FF_GPT2_V2, "Identified as GPT-2 model: (ver 201)"},
    {"gpt2-202", FF_GPT2_V2_UNSHUFFLED, "Identified as GPT-2 model: (ver 202)"},
    {"gpt2-203", FF_GPT2_V3, "Identified as GPT-2 model: (ver 203)"},
    // detected as 401; the later type numbering finds the sizes wrong twice
    {"neox-400", FF_NEOX_V2_OLDEST, neox_400_next},
    {"neox-401", FF_NEOX_V2, "Identified as GPT-NEO-X model: (ver 401)"},
    // detected as 401; the probe answers "8"
    {"neox-402", FF_NEOX_V2_NO_PARALLEL, "Old RedPajama NeoX Detected!"},
    {"neox-403", FF_NEOX_V2_UNSHUFFLED, "Identified as GPT-NEO-X model: (ver 403)"},
    {"neox-404", FF_NEOX_V2_UNSHUFFLED_NO_PARALLEL, "Identified as GPT-NEO-X model: (ver 404)"},
    {"neox-405", FF_NEOX_V3, "Identified as GPT-NEO-X model: (ver 405)"},
    {"neox-406", FF_NEOX_V3_NO_PARALLEL, "Identified as GPT-NEO-X model: (ver 406)"},
    {"mpt-500", FF_MPT, "Identified as MPT model: (ver 500)"},
};

INSTANTIATE_TEST_SUITE_P(Legacy, Formats, ::testing::ValuesIn(format_cases), file_name<FormatCase>);

// -- the warm-up checks and the probe ------------------------------------------------

struct WarmupCase {
    const char * file;
    FileFormat format;
    ModelLoadStatus status;
    const char * line; // printed, or with status 1 and a "!" first: never printed
};

class Warmups : public ::testing::TestWithParam<WarmupCase> {};

TEST_P(Warmups, AnswerAsTheirLogitsShow) {
    const WarmupCase & w = GetParam();
    REQUIRE_FIXTURE(w.file);
    LoadRequest lr(std::string(w.file) + ".bin", 256);
    testing::internal::CaptureStdout();
    const ModelLoadStatus status = gpttype_load_model(lr.in, w.format, FileFormatExtraMeta());
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, w.status) << log;
    const std::string line = w.line[0] == '!' ? w.line + 1 : w.line;
    EXPECT_EQ(log.find(line) != std::string::npos, w.line[0] != '!') << log;
}

const char * const bad_logits = "\nBad Logits detected! Retrying GPT-J model loading...";
const char * const no_bad_logits = "!\nBad Logits detected! Retrying GPT-J model loading...";
const char * const redpajama =
    "\n---\nOld RedPajama NeoX Detected! Switching to new format! (use_parallel_residual=False)\n";
const char * const no_redpajama = "!\n---\nOld RedPajama NeoX Detected!";

const WarmupCase warmup_cases[] = {
    // logits that do not depend on the input, and a model whose do
    {"gptj-v2-flat", FF_GPTJ_V2_UNSHUFFLED, MODEL_LOAD_RETRY, bad_logits},
    {"gptj-103", FF_GPTJ_V2_UNSHUFFLED, MODEL_LOAD_SUCCESS, no_bad_logits},
    {"gptj-v3-vocab4", FF_GPTJ_V3, MODEL_LOAD_SUCCESS, "\nError: Logit array sizes are bad!\n"},
    {"gptj-v1-nan", FF_GPTJ_V1_TRANSPOSED, MODEL_LOAD_RETRY, bad_logits},
    {"gptj-v1-inf", FF_GPTJ_V1_TRANSPOSED, MODEL_LOAD_SUCCESS, no_bad_logits},
    // the probe's best token is "8", " 8" or " 9"
    {"neox-probe-8", FF_NEOX_V2, MODEL_LOAD_RETRY, redpajama},
    {"neox-402", FF_NEOX_V2, MODEL_LOAD_RETRY, redpajama},
    {"neox-401", FF_NEOX_V2, MODEL_LOAD_SUCCESS, no_redpajama},
    // nothing of the probe's prompt in the vocabulary: no answer to judge
    {"neox-probe-no-digits", FF_NEOX_V2, MODEL_LOAD_SUCCESS, no_redpajama},
};

INSTANTIATE_TEST_SUITE_P(Legacy, Warmups, ::testing::ValuesIn(warmup_cases), file_name<WarmupCase>);

// A GPT-J file detected as 100 whose every reading answers retry is tried
// as 100, 103, 102 and 101, and does not load.
TEST(Chains, GptjTriesEveryReadingThenFails) {
    REQUIRE_FIXTURE("gptj-v1-nan");
    LoadRequest lr("gptj-v1-nan.bin", 256);
    testing::internal::CaptureStdout();
    const bool loaded = lr.load();
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(loaded);
    size_t at = log.find("Identified as GPT-J model: (ver 100)");
    ASSERT_NE(at, std::string::npos) << log;
    for (int next : {103, 102, 101}) {
        at = log.find("Retrying as GPT-J model: (ver " + std::to_string(next) + ")", at);
        ASSERT_NE(at, std::string::npos) << next << "\n" << log;
    }
    EXPECT_EQ(adapter_params, nullptr);
}

// A load's vocabulary is its file's alone: the texts of an earlier file's
// vocabulary tokenize to nothing afterwards.
TEST(Reloads, VocabularyIsTheNewFilesAlone) {
    REQUIRE_FIXTURE("neox-401");
    REQUIRE_FIXTURE("gpt2-203");
    LoadRequest neox("neox-401.bin", 256);
    ASSERT_TRUE(neox.load());
    EXPECT_EQ(token_count("1 2 3").count, 3);
    LoadRequest gpt2("gpt2-203.bin", 256);
    ASSERT_TRUE(gpt2.load());
    EXPECT_EQ(token_count("1 2 3").count, 0);
    expect_oracle_continuation(read_case("gpt2-203"), loaded_context_size);
}

// -- the context ------------------------------------------------------------------------

// A context beyond the GPT-2 file's 16 positions is lowered to them, and a
// request asking for more keeps the last tokens of its prompt that fit.
TEST(Context, HeldToTheFilesPositions) {
    REQUIRE_FIXTURE("gpt2-203-long");
    LoadRequest lr("gpt2-203-long.bin", 64);
    testing::internal::CaptureStdout();
    const bool loaded = lr.load();
    const std::string log = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(loaded) << log;
    EXPECT_NE(log.find("Warning: the model holds 16 positions; the context is lowered from 64 to 16."),
              std::string::npos)
        << log;
    EXPECT_EQ(loaded_context_size, 16);
    // twelve prompt tokens and eight to generate: the last eight stay
    expect_oracle_continuation(read_case("gpt2-203-long"), 64);
}

// -- hostile files ------------------------------------------------------------------------

struct HostileCase {
    const char * file;
    const char * message; // on standard error
};

class Hostile : public ::testing::TestWithParam<HostileCase> {};

TEST_P(Hostile, FailsAndTheNextLoadWorks) {
    const HostileCase & h = GetParam();
    REQUIRE_FIXTURE(h.file);
    REQUIRE_FIXTURE("gpt2-203");
    LoadRequest bad(std::string(h.file) + ".bin", 256);
    testing::internal::CaptureStderr();
    const bool loaded = bad.load();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(loaded);
    EXPECT_NE(err.find(h.message), std::string::npos) << err;
    EXPECT_NE(err.find("gpttype_load_model: failed to load model from '" + model_path(std::string(h.file) + ".bin")),
              std::string::npos)
        << err;
    EXPECT_EQ(run(greedy_request("x", 16)).status, 0);

    const Case c = read_case("gpt2-203");
    LoadRequest good("gpt2-203.bin", 256);
    ASSERT_TRUE(good.load());
    expect_oracle_continuation(c, loaded_context_size);
}

const HostileCase hostile_cases[] = {
    {"gptj-cut", "unexpected end of file in tensor"},
    {"gpt2-no-heads", "n_head = 0 is outside 1 to"},
    {"neox-missing", "is missing from model file"},
    {"mpt-empty", "the header's sizes exceed the file"},
};

INSTANTIATE_TEST_SUITE_P(Legacy, Hostile, ::testing::ValuesIn(hostile_cases), file_name<HostileCase>);

} // namespace
