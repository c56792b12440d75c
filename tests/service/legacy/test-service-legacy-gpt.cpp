// GPT-J, GPT-2, GPT-NeoX and MPT files through the exported interface of
// the shared library, as a host sees them: each format loads through its
// chain (the banner and retry lines name where it ends) and continues a
// prompt greedily as the numpy forward passes do (make_gpt_fixtures.py);
// the context is held to the positions a model has; a second load's
// vocabulary is its own; hostile files fail to load and leave the service
// able to load the next one. Every case runs in its own process (ctest
// entry), since the evaluators keep process-wide buffers.

#include "legacy-gpt-cases.h"

#include <string>

using namespace legacy_gpt_test;

namespace {

// The format of a load's last attempt: the number its banner or its last
// retry line names.
int last_attempt(const std::string & log) {
    const std::string mark = "model: (ver ";
    const size_t at = log.rfind(mark);
    return at == std::string::npos ? -1 : std::stoi(log.substr(at + mark.size()));
}

// -- every format through its chain -----------------------------------------------

struct FormatCase {
    const char * file;
    int loaded;        // the format where the chain must end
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
    EXPECT_EQ(last_attempt(log), f.loaded) << log;
    EXPECT_NE(log.find(f.via), std::string::npos) << log;
    // the context is what the model's memory holds, lowered from the
    // asked 256 with a warning where it holds less
    ASSERT_GT(c.positions, 0);
    const std::string lowered = "the context is lowered from 256 to " + std::to_string(c.positions) + ".";
    EXPECT_EQ(log.find(lowered) != std::string::npos, c.positions < 256) << log;
    expect_oracle_continuation(c, 256);
    // the same request again reuses the context and gives the same text
    expect_oracle_continuation(c, 256);
}

const char * const gptj_101_next =
    "\nBad Logits detected! Retrying GPT-J model loading...\n---\nRetrying as GPT-J model: (ver 101)\n";
const char * const neox_400_next =
    "\nIncorrect Tensor Size Detected! Retrying GPT-NeoX model loading...\n---\nRetrying as GPT-NEO-X model: "
    "(ver 400)\n";

const FormatCase format_cases[] = {
    {"gptj-100", 100, "Identified as GPT-J model: (ver 100)"},
    // detected as 102; both block orders of the second generation read NaN
    {"gptj-101", 101, gptj_101_next},
    {"gptj-102", 102, "Identified as GPT-J model: (ver 102)"},
    {"gptj-103", 103, "Identified as GPT-J model: (ver 103)"},
    {"gptj-104", 104, "Using Custom RoPE scaling (scale:0.500, base:5000.0)."},
    {"gpt2-200", 200, "Identified as GPT-2 model: (ver 200)"},
    {"gpt2-201", 201, "Identified as GPT-2 model: (ver 201)"},
    {"gpt2-202", 202, "Identified as GPT-2 model: (ver 202)"},
    {"gpt2-203", 203, "Identified as GPT-2 model: (ver 203)"},
    // detected as 401; the later type numbering finds the sizes wrong twice
    {"neox-400", 400, neox_400_next},
    {"neox-401", 401, "Identified as GPT-NEO-X model: (ver 401)"},
    // detected as 401; the probe answers "8"
    {"neox-402", 402, "Old RedPajama NeoX Detected!"},
    {"neox-403", 403, "Identified as GPT-NEO-X model: (ver 403)"},
    {"neox-404", 404, "Identified as GPT-NEO-X model: (ver 404)"},
    {"neox-405", 405, "Identified as GPT-NEO-X model: (ver 405)"},
    {"neox-406", 406, "Identified as GPT-NEO-X model: (ver 406)"},
    {"mpt-500", 500, "Identified as MPT model: (ver 500)"},
};

INSTANTIATE_TEST_SUITE_P(Legacy, Formats, ::testing::ValuesIn(format_cases), file_name<FormatCase>);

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
    expect_oracle_continuation(read_case("gpt2-203"), 256);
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
    expect_oracle_continuation(c, 256);
}

const HostileCase hostile_cases[] = {
    {"gptj-cut", "unexpected end of file in tensor"},
    {"gpt2-no-heads", "n_head = 0 is outside 1 to"},
    {"gpt2-deep", "150 layers need a graph of"},
    {"neox-missing", "is missing from model file"},
    {"mpt-empty", "the header's sizes exceed the file"},
};

INSTANTIATE_TEST_SUITE_P(Legacy, Hostile, ::testing::ValuesIn(hostile_cases), file_name<HostileCase>);

} // namespace
