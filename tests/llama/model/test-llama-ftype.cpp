// The model file types: the runtime's table against the published names and
// default types, and every use of it against the table: the names of the
// printout and the model description, the quantizer's default types, the
// loader's guess for a file that does not state its type, the types the
// quantizer writes (against what the tensor library's chunk quantizer does)
// and the quantize tool's names and listing.

#include "llama-ftype.h"
#include "llama-model-load.h"
#include "llama-quantize.h"

#include "llama-test-util.h"

#include <map>
#include <set>

#ifndef QUANTIZE_TOOL
#error "QUANTIZE_TOOL names the command-line tool"
#endif

using namespace LLAMA_NS;
using namespace llama_test;

namespace {

constexpr ggml_type NONE = GGML_TYPE_COUNT;

struct Expected {
    int value;
    const char * display;
    ggml_type type;         // the quantizer's default element type (NONE: refused)
    ggml_type guessed_from; // NONE: never guessed
    const char * tool_name; // nullptr: the tool has none
};

// Written down from the file format's published names and the quantizer's
// defaults, apart from the runtime's table.
const Expected EXPECTED[] = {
    {0, "all F32", GGML_TYPE_F32, GGML_TYPE_F32, "F32"},
    {1, "F16", GGML_TYPE_F16, GGML_TYPE_F16, "F16"},
    {2, "Q4_0", GGML_TYPE_Q4_0, GGML_TYPE_Q4_0, "Q4_0"},
    {3, "Q4_1", GGML_TYPE_Q4_1, GGML_TYPE_Q4_1, "Q4_1"},
    {4, "Q4_1, some F16", NONE, NONE, nullptr},
    {7, "Q8_0", GGML_TYPE_Q8_0, GGML_TYPE_Q8_0, "Q8_0"},
    {8, "Q5_0", GGML_TYPE_Q5_0, GGML_TYPE_Q5_0, "Q5_0"},
    {9, "Q5_1", GGML_TYPE_Q5_1, GGML_TYPE_Q5_1, "Q5_1"},
    {10, "Q2_K - Medium", GGML_TYPE_Q2_K, GGML_TYPE_Q2_K, "Q2_K"},
    {11, "Q3_K - Small", GGML_TYPE_Q3_K, NONE, "Q3_K_S"},
    {12, "Q3_K - Medium", GGML_TYPE_Q3_K, GGML_TYPE_Q3_K, "Q3_K_M"},
    {13, "Q3_K - Large", GGML_TYPE_Q3_K, NONE, "Q3_K_L"},
    {14, "Q4_K - Small", GGML_TYPE_Q4_K, NONE, "Q4_K_S"},
    {15, "Q4_K - Medium", GGML_TYPE_Q4_K, GGML_TYPE_Q4_K, "Q4_K_M"},
    {16, "Q5_K - Small", GGML_TYPE_Q5_K, NONE, "Q5_K_S"},
    {17, "Q5_K - Medium", GGML_TYPE_Q5_K, GGML_TYPE_Q5_K, "Q5_K_M"},
    {18, "Q6_K", GGML_TYPE_Q6_K, GGML_TYPE_Q6_K, "Q6_K"},
    {19, "IQ2_XXS - 2.0625 bpw", GGML_TYPE_IQ2_XXS, GGML_TYPE_IQ2_XXS, "IQ2_XXS"},
    {20, "IQ2_XS - 2.3125 bpw", GGML_TYPE_IQ2_XS, GGML_TYPE_IQ2_XS, "IQ2_XS"},
    {21, "Q2_K - Small", GGML_TYPE_Q2_K, NONE, "Q2_K_S"},
    {22, "IQ3_XS - 3.3 bpw", GGML_TYPE_IQ3_S, NONE, "IQ3_XS"},
    {23, "IQ3_XXS - 3.0625 bpw", GGML_TYPE_IQ3_XXS, GGML_TYPE_IQ3_XXS, "IQ3_XXS"},
    {24, "IQ1_S - 1.5625 bpw", GGML_TYPE_IQ1_S, GGML_TYPE_IQ1_S, "IQ1_S"},
    {25, "IQ4_NL - 4.5 bpw", GGML_TYPE_IQ4_NL, GGML_TYPE_IQ4_NL, "IQ4_NL"},
    {26, "IQ3_S - 3.4375 bpw", GGML_TYPE_IQ3_S, GGML_TYPE_IQ3_S, "IQ3_S"},
    {27, "IQ3_S mix - 3.66 bpw", GGML_TYPE_IQ3_S, NONE, "IQ3_M"},
    {28, "IQ2_S - 2.5 bpw", GGML_TYPE_IQ2_XS, GGML_TYPE_IQ2_S, "IQ2_S"},
    {29, "IQ2_M - 2.7 bpw", GGML_TYPE_IQ2_S, NONE, "IQ2_M"},
    {30, "IQ4_XS - 4.25 bpw", GGML_TYPE_IQ4_XS, GGML_TYPE_IQ4_XS, "IQ4_XS"},
    {31, "IQ1_M - 1.75 bpw", GGML_TYPE_IQ1_M, GGML_TYPE_IQ1_M, "IQ1_M"},
};

// The tool's shorter names.
const std::map<std::string, int> ALIASES = {{"Q3_K", 12}, {"Q4_K", 15}, {"Q5_K", 17}};

// Whether the tensor library's chunk quantizer writes a row of the type:
// asked of it directly, except for the dot-product partners, which it
// refuses by aborting.
bool chunk_quantizer_writes(ggml_type type) {
    if (type == GGML_TYPE_Q8_1 || type == GGML_TYPE_Q8_K || ggml_blck_size(type) == 0) {
        return false;
    }
    if (!ggml_is_quantized(type) && type != GGML_TYPE_F32 && type != GGML_TYPE_F16) {
        return false;
    }
    std::vector<float> row(256);
    for (size_t i = 0; i < row.size(); ++i) {
        row[i] = 0.01f * (float) ((int) (i * 37 % 101) - 50);
    }
    std::vector<uint8_t> out(ggml_row_size(type, 256));
    testing::internal::CaptureStderr(); // the refusal of the lattice i-quants
    const size_t written = ggml_quantize_chunk(type, row.data(), out.data(), 0, 1, 256, nullptr);
    testing::internal::GetCapturedStderr();
    return written == out.size();
}

// The tool on IN OUT TYPE.
lantern_test::process_result run_tool(const TempDir & dir, const std::string & type) {
    return lantern_test::run_process({QUANTIZE_TOOL, dir / "missing.gguf", dir / "out.gguf", type});
}

} // namespace

TEST(LlamaFileTypes, TheTableHoldsThePublishedFileTypes) {
    ASSERT_EQ(std::size(LLAMA_FTYPE_INFOS), std::size(EXPECTED));
    for (const Expected & e : EXPECTED) {
        SCOPED_TRACE(e.value);
        const llama_ftype_info * row = llama_ftype_find(e.value);
        ASSERT_NE(row, nullptr);
        EXPECT_EQ((int) row->ftype, e.value);
        EXPECT_STREQ(row->display, e.display);
        EXPECT_EQ(row->type, e.type);
        EXPECT_EQ(row->guessed_from, e.guessed_from);
        EXPECT_EQ(row->name == nullptr, e.tool_name == nullptr);
        if (e.tool_name != nullptr && row->name != nullptr) {
            EXPECT_STREQ(row->name, e.tool_name);
        }
    }
    for (int bad : {-1, 5, 6, 32, 1024, 1024 + 15}) {
        EXPECT_EQ(llama_ftype_find(bad), nullptr) << bad;
    }
}

TEST(LlamaFileTypes, NamesOfThePrintoutAndTheDescription) {
    for (const llama_ftype_info & row : LLAMA_FTYPE_INFOS) {
        EXPECT_EQ(llama_file_type_name(row.ftype), row.display);
        EXPECT_EQ(llama_file_type_name((llama_ftype) (row.ftype | LLAMA_FTYPE_GUESSED)),
                  std::string(row.display) + " (guessed)");
    }
    EXPECT_EQ(llama_file_type_name((llama_ftype) 5), "unknown, may not work");
    EXPECT_EQ(llama_file_type_name((llama_ftype) 32), "unknown, may not work");
    EXPECT_EQ(llama_file_type_name((llama_ftype) (1024 + 6)), "unknown, may not work (guessed)");
}

TEST(LlamaFileTypes, DefaultTypesOfTheQuantizer) {
    for (const llama_ftype_info & row : LLAMA_FTYPE_INFOS) {
        SCOPED_TRACE(row.display);
        if (row.type != GGML_TYPE_COUNT) {
            EXPECT_EQ(llama_ftype_default_type(row.ftype), row.type);
            continue;
        }
        EXPECT_THROW(llama_ftype_default_type(row.ftype), std::runtime_error);
    }
    for (int bad : {4, 5, 6, 32, 1024 + 15}) {
        try {
            llama_ftype_default_type((llama_ftype) bad);
            ADD_FAILURE() << bad;
        } catch (const std::runtime_error & e) {
            EXPECT_EQ(std::string(e.what()), "invalid output file type " + std::to_string(bad) + "\n");
        }
    }
}

// What the quantizer writes is what the chunk quantizer writes, and a file
// type is written when its default type is.
TEST(LlamaFileTypes, WrittenTypesAreTheChunkQuantizers) {
    for (int t = 0; t < GGML_TYPE_COUNT; ++t) {
        const ggml_type type = (ggml_type) t;
        EXPECT_EQ(llama_quantize_writes(type), chunk_quantizer_writes(type)) << ggml_type_name(type);
    }
    EXPECT_FALSE(llama_quantize_writes(GGML_TYPE_COUNT));
    for (const llama_ftype_info & row : LLAMA_FTYPE_INFOS) {
        EXPECT_EQ(row.written, row.type != GGML_TYPE_COUNT && chunk_quantizer_writes(row.type)) << row.display;
    }
}

TEST(LlamaFileTypes, GuessesFromTheMostCommonMatrixType) {
    std::map<ggml_type, llama_ftype> want;
    for (const Expected & e : EXPECTED) {
        if (e.guessed_from != NONE) {
            want[e.guessed_from] = (llama_ftype) e.value;
        }
    }
    for (int t = 0; t <= GGML_TYPE_COUNT; ++t) {
        const ggml_type type = (ggml_type) t;
        const auto it        = want.find(type);
        EXPECT_EQ(llama_ftype_guess(type), it != want.end() ? it->second : LLAMA_FTYPE_ALL_F32) << t;
    }
}

// Files without "general.file_type": the loader names them by their matrices.
TEST(LlamaFileTypes, TheLoaderGuessesFilesThatDoNotSay) {
    const struct {
        const char * wtype;
        const char * desc;
    } cases[] = {
        {"f32", "llama ?B all F32 (guessed)"}, {"f16", "llama ?B F16 (guessed)"},
        {"q4_0", "llama ?B Q4_0 (guessed)"},   {"q5_1", "llama ?B Q5_1 (guessed)"},
        {"q8_0", "llama ?B Q8_0 (guessed)"},   {"iq4_nl", "llama ?B IQ4_NL - 4.5 bpw (guessed)"},
    };
    json configs = json::array();
    for (const auto & c : cases) {
        configs.push_back({{"name", std::string(c.wtype) + ".gguf"}, {"wtype", c.wtype}});
    }
    TempDir dir;
    write_fixtures(dir, configs);
    LogCapture log;
    for (const auto & c : cases) {
        llama_model_params p = quiet_params();
        p.vocab_only         = true;
        llama_model * model  = llama_load_model_from_file((dir / (std::string(c.wtype) + ".gguf")).c_str(), p);
        ASSERT_NE(model, nullptr) << c.wtype;
        char desc[128];
        llama_model_desc(model, desc, sizeof(desc));
        EXPECT_STREQ(desc, c.desc);
        llama_free_model(model);
    }
}

// Every name of the table, the lattice i-quants' too, gets past the command
// line to the runtime (which refuses the missing input: exit 1, where an
// unknown name is a bad command line: exit 2), and the help lists the written
// file types with their numbers and the shorter names beside them.
TEST(LlamaFileTypes, TheToolTakesAndListsTheTablesNames) {
    TempDir dir;
    std::set<std::string> listed_want;
    for (const Expected & e : EXPECTED) {
        if (e.tool_name == nullptr) {
            continue;
        }
        const lantern_test::process_result r = run_tool(dir, e.tool_name);
        EXPECT_EQ(r.status, 1) << r;
        if (e.type != NONE && chunk_quantizer_writes(e.type)) {
            char line[128];
            snprintf(line, sizeof(line), "  %2d  or  %-7s : ", e.value, e.tool_name);
            listed_want.insert(line);
        }
    }
    const lantern_test::process_result lower = run_tool(dir, "q4_k_m"), unknown = run_tool(dir, "Q4_K_X");
    EXPECT_EQ(lower.status, 1) << lower;
    EXPECT_EQ(unknown.status, 2) << unknown;
    for (const auto & a : ALIASES) {
        const lantern_test::process_result r = run_tool(dir, a.first);
        EXPECT_EQ(r.status, 1) << r;
        const llama_ftype_info * row = llama_ftype_find(a.second);
        ASSERT_NE(row, nullptr);
        char line[128];
        snprintf(line, sizeof(line), "  %2d  or  %-7s : the same as %s", a.second, a.first.c_str(), row->name);
        listed_want.insert(line);
    }

    const std::string help = lantern_test::run_process({QUANTIZE_TOOL, "--help"}).out;
    std::set<std::string> listed;
    size_t pos = help.find("Allowed quantization types:\n");
    ASSERT_NE(pos, std::string::npos) << help;
    pos += strlen("Allowed quantization types:\n");
    while (pos < help.size()) {
        const size_t end       = help.find('\n', pos);
        const std::string line = help.substr(pos, end - pos);
        pos                    = end == std::string::npos ? help.size() : end + 1;
        if (line.find("COPY") != std::string::npos) {
            continue;
        }
        const size_t colon = line.find(" : ");
        ASSERT_NE(colon, std::string::npos) << line;
        // a shorter name's whole line; a file type's up to its help
        listed.insert(line.find("the same as") != std::string::npos ? line : line.substr(0, colon + 3));
    }
    EXPECT_EQ(listed, listed_want);
}
