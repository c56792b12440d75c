// The service's load side: format detection from header values, the GGUF
// load and what a second load resets, token counting against the runtime's
// tokenizer, the utilities, and hostile load records.

#include "gpttype_adapter.h"
#include "gpttype_context_reuse.h"
#include "gpttype_state.h"
#include "service-test-util.h"

#include "common.h"
#include "ggml-backend.h"
#include "llama.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <dlfcn.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

using namespace service_test;

// Every putenv of the process first looks for the name in the whole
// environment, as the C library's own search does, and finds it at most
// once: an entry whose text the service has let go of is then a use after
// free that the AddressSanitizer build reports here.
extern "C" int putenv(char * text) {
    static int (*const next)(char *) = (int (*)(char *)) dlsym(RTLD_NEXT, "putenv");
    const char * equals = strchr(text, '=');
    const size_t name   = equals == nullptr ? strlen(text) : (size_t) (equals - text) + 1;
    int found           = 0;
    for (char ** entry = environ; *entry != nullptr; ++entry) {
        found += strncmp(*entry, text, name) == 0;
    }
    EXPECT_LE(found, 1) << text;
    return next(text);
}

namespace {

std::string write_header(const std::string & name, const std::vector<uint32_t> & values) {
    const std::string path = lantern_test::process_temp_dir() + "/" + name;
    std::ofstream f(path, std::ios::binary);
    f.write((const char *) values.data(), (std::streamsize) (values.size() * sizeof(uint32_t)));
    return path;
}

constexpr uint32_t GGML = 0x67676D6C, GGMF = 0x67676D66, GGJT = 0x67676A74;

TEST(ServiceFormat, HeaderValuesDecideTheFormat) {
    struct Case {
        std::vector<uint32_t> header;
        FileFormat expected;
    } cases[] = {
        {{GGML, 32000}, FF_LLAMA_GGML},
        {{GGML, 31998}, FF_LLAMA_GGML},
        {{GGML, 33000}, FF_LLAMA_GGML},
        {{GGML, 4096}, FF_MPT},
        {{GGML, 7168}, FF_MPT},
        // GPT-J: the seventh value is the type field
        {{GGML, 50400, 0, 0, 0, 0, 0, 1}, FF_GPTJ_V1_TRANSPOSED},
        {{GGML, 50400, 0, 0, 0, 0, 0, 2}, FF_GPTJ_V2},
        {{GGML, 50400, 0, 0, 0, 0, 0, 1001}, FF_GPTJ_V2_UNSHUFFLED},
        {{GGML, 50400, 0, 0, 0, 0, 0, 2000}, FF_GPTJ_V3},
        // GPT-2, and the one NeoX shape among its vocabulary sizes
        {{GGML, 50257, 1, 2, 3, 4, 1}, FF_GPT2_V1},
        {{GGML, 50257, 1, 2, 3, 4, 2}, FF_GPT2_V2},
        {{GGML, 50257, 1, 2, 3, 4, 1500}, FF_GPT2_V2_UNSHUFFLED},
        {{GGML, 49155, 1, 2, 3, 4, 2001}, FF_GPT2_V3},
        {{GGML, 49152, 4096, 2560, 32, 32}, FF_NEOX_V3},
        {{GGML, 49152, 4096, 2560, 32, 31, 0}, FF_GPT2_V1},
        // GPT-NeoX by the seventh and eighth values
        {{GGML, 31997, 0, 0, 0, 0, 0, 2}, FF_NEOX_V2},
        {{GGML, 33001, 0, 0, 0, 0, 0, 1, 1002}, FF_NEOX_V2_UNSHUFFLED},
        {{GGML, 50432, 0, 0, 0, 0, 0, 0, 1002}, FF_NEOX_V2_UNSHUFFLED_NO_PARALLEL},
        {{GGML, 50432, 0, 0, 0, 0, 0, 0, 2002}, FF_NEOX_V3_NO_PARALLEL},
        {{GGML, 50432, 0, 0, 0, 0, 0, 1, 1}, FF_NEOX_V3},
        {{GGML, 50432, 0, 0, 0, 0, 0, 0, 5}, FF_NEOX_V2},
        {{GGML, 50432, 0, 0, 0, 0, 0, 1, 1020}, FF_NEOX_V2},
        {{GGML}, FF_NEOX_V3_NO_PARALLEL}, // ends after the magic: every value reads as 0
        {{GGMF, 100}, FF_RWKV_V2},
        {{GGMF, 101}, FF_RWKV_V3},
        {{GGMF, 1}, FF_LLAMA_GGMF},
        {{GGJT, 1}, FF_LLAMA_GGJT1},
        {{GGJT, 2}, FF_LLAMA_GGJT2},
        {{GGJT, 3}, FF_LLAMA_GGJT3},
        {{0x12345678, 1}, FF_UNKNOWN},
        {{}, FF_UNKNOWN},
    };
    int i = 0;
    for (const Case & c : cases) {
        const std::string path = write_header("header-" + std::to_string(i++), c.header);
        FileFormatExtraMeta meta;
        EXPECT_EQ(check_file_format(path, &meta), c.expected) << "case " << i - 1;
        EXPECT_EQ(meta.n_ctx_train, 2048); // only GGUF files write it
    }
}

TEST(ServiceFormat, GgufMetadataAndHostileFiles) {
    FileFormatExtraMeta meta;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(check_file_format(model_path("spm.gguf"), &meta), FF_GGUF);
    EXPECT_NE(::testing::internal::GetCapturedStdout().find("\nThe reported GGUF Arch is: llama\n"),
              std::string::npos);
    EXPECT_EQ(meta.n_ctx_train, 512);
    EXPECT_EQ(meta.file_version, 3);
    EXPECT_EQ(meta.model_architecture, GGUF_ARCH_DEFAULT);
    EXPECT_EQ(meta.n_expert_count, 0);

    FileFormatExtraMeta v1;
    EXPECT_EQ(check_file_format(model_path("v1.gguf"), &v1), FF_GGUF);
    EXPECT_EQ(v1.file_version, 1);

    // keys of the wrong type are passed over, never fatal
    FileFormatExtraMeta wrong;
    EXPECT_EQ(check_file_format(model_path("wrong-types.gguf"), &wrong), FF_GGUF);
    EXPECT_EQ(wrong.n_ctx_train, 2048);
    EXPECT_EQ(wrong.n_expert_count, 0);

    // a GGUF magic over a header that does not parse
    // (the detection says nothing of it: the load that follows reports it)
    const std::string broken = write_header("broken.gguf", {0x46554747, 3, 0xFFFFFFFF, 0xFFFFFFFF});
    FileFormatExtraMeta untouched;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(check_file_format(broken, &untouched), FF_GGUF);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(untouched.n_ctx_train, 2048);

    ::testing::internal::CaptureStderr();
    EXPECT_EQ(check_file_format("/nonexistent/model.gguf", &untouched), FF_UNKNOWN);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "check_file_format: failed to open '/nonexistent/model.gguf'\n");
}

// The family of every format number, and what follows from it: the
// end-of-stream id, the load banner and the refusal of the older formats
// this build cannot load.
TEST(ServiceFormat, FamiliesOfTheFormatNumbers) {
    const struct {
        FileFormat format;
        FileFormatFamily family;
        int32_t eos_small, eos_large; // n_vocab 50256 and 50257
    } cases[] = {
        {FF_UNKNOWN, FF_FAMILY_NONE, 0, 0},
        {FF_LLAMA_GGML, FF_FAMILY_LLAMA, 2, 2},
        {FF_LLAMA_GGJT3, FF_FAMILY_LLAMA, 2, 2},
        {(FileFormat) (FF_GGUF + 1), FF_FAMILY_NONE, 0, 0},
        {FF_GPTJ_V1_TRANSPOSED, FF_FAMILY_GPTJ, 0, 50256},
        {FF_GPTJ_V3, FF_FAMILY_GPTJ, 0, 50256},
        {(FileFormat) (FF_GPTJ_V3 + 1), FF_FAMILY_NONE, 0, 0},
        {FF_GPT2_V1, FF_FAMILY_GPT2, 0, 50256},
        {FF_GPT2_V3, FF_FAMILY_GPT2, 0, 50256},
        {FF_RWKV_V2, FF_FAMILY_RWKV, 0, 0},
        {FF_RWKV_V3, FF_FAMILY_RWKV, 0, 0},
        {FF_NEOX_V2_OLDEST, FF_FAMILY_NEOX, 0, 0},
        {FF_NEOX_V3_NO_PARALLEL, FF_FAMILY_NEOX, 0, 0},
        {(FileFormat) (FF_NEOX_V3_NO_PARALLEL + 1), FF_FAMILY_NONE, 0, 0},
        {FF_MPT, FF_FAMILY_MPT, 0, 0},
        {(FileFormat) -1, FF_FAMILY_NONE, 0, 0},
    };
    for (const auto & c : cases) {
        EXPECT_EQ(FileFormatFamilyOf(c.format), c.family) << (int) c.format;
        EXPECT_EQ(EosTokenForFormat(c.format, 50256), c.eos_small) << (int) c.format;
        EXPECT_EQ(EosTokenForFormat(c.format, 50257), c.eos_large) << (int) c.format;
    }
    EXPECT_EQ(FileFormatFamilyOf(FF_GGUF), FF_FAMILY_GGUF);

    const struct {
        FileFormat forced;
        const char * banner;
        const char * refusal;
    } loads[] = {
        {FF_GPT2_V3, "\n---\nIdentified as GPT-2 model: (ver 203)\n",
         "gpttype_load_model: failed to load model from '"},
        {FF_LLAMA_GGJT3, "\n---\nUnidentified Model Encountered: (ver 5)\n",
         "gpttype_load_model: error: failed to load model '"},
        {(FileFormat) (FF_MPT + 1), "\n---\nUnidentified Model Encountered: (ver 501)\n",
         "\nUnknown Model, cannot load.\n"},
    };
    for (const auto & l : loads) {
        LoadRequest lr("spm.gguf");
        lr.in.force_version = l.forced;
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        EXPECT_FALSE(lr.load()) << (int) l.forced;
        const std::string err = ::testing::internal::GetCapturedStderr();
        const std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find(l.banner), std::string::npos) << out;
        // refusals of the load's own go to standard output, a runtime's failure to standard error
        EXPECT_NE((out + err).find(l.refusal), std::string::npos) << out << err;
        EXPECT_EQ(adapter_params, nullptr);
    }
}

// The generation of the runtime each format number runs on: the older LLaMA
// containers on the second generation but "ggjt" v3 on the third, GGUF on
// the current runtime, and each GPT-family and RWKV format on the
// generation its number names; numbers of no format on none.
TEST(ServiceFormat, GenerationsOfTheFormatNumbers) {
    const struct {
        int first, last;
        FileFormatGeneration generation;
    } ranges[] = {
        {-1, 0, FF_GEN_NONE},   {1, 4, FF_GEN_V2},     {5, 5, FF_GEN_V3},     {6, 6, FF_GEN_CURRENT},
        {7, 99, FF_GEN_NONE},   {100, 101, FF_GEN_V1}, {102, 103, FF_GEN_V2}, {104, 104, FF_GEN_V3},
        {105, 199, FF_GEN_NONE}, {200, 200, FF_GEN_V1}, {201, 202, FF_GEN_V2}, {203, 203, FF_GEN_V3},
        {204, 299, FF_GEN_NONE}, {300, 300, FF_GEN_V2}, {301, 301, FF_GEN_V3}, {302, 399, FF_GEN_NONE},
        {400, 404, FF_GEN_V2},  {405, 406, FF_GEN_V3}, {407, 499, FF_GEN_NONE}, {500, 500, FF_GEN_V3},
        {501, 600, FF_GEN_NONE},
    };
    for (const auto & r : ranges) {
        for (int n = r.first; n <= r.last; ++n) {
            EXPECT_EQ(FileFormatGenerationOf((FileFormat) n), r.generation) << n;
        }
    }
}

TEST(ServiceLoad, RefusedFilesFailCleanly) {
    const std::string legacy = write_header("legacy.bin", {GGJT, 3, 32000, 64, 1, 2, 2, 1});
    const std::string neox   = write_header("neox.bin", {GGML, 50432, 0, 0, 0, 0, 0, 1, 1});
    for (const std::string & path : {legacy, neox, model_path("wrong-types.gguf"),
                                     write_header("broken2.gguf", {0x46554747, 3, 0xFFFFFFFF}),
                                     std::string("/nonexistent/model.gguf"), write_header("empty.bin", {})}) {
        load_model_inputs in = LoadRequest("spm.gguf").in;
        in.model_filename    = path.c_str();
        EXPECT_FALSE(load_model(in)) << path;
        EXPECT_EQ(adapter_params, nullptr) << path; // nothing half loaded stays behind
        EXPECT_EQ(token_count("hello").count, 0);
    }
    // a GGUF file cut short: the reader's refusal is printed once, by the
    // load, not again by the format detection before it
    {
        std::ifstream whole(model_path("spm.gguf"), std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(whole)), std::istreambuf_iterator<char>());
        ASSERT_GT(bytes.size(), 4096u);
        const std::string cut = lantern_test::process_temp_dir() + "/cut.gguf";
        std::ofstream(cut, std::ios::binary).write(bytes.data(), (std::streamsize) bytes.size() / 2);
        load_model_inputs in = LoadRequest("spm.gguf").in;
        in.model_filename    = cut.c_str();
        ::testing::internal::CaptureStderr();
        EXPECT_FALSE(load_model(in));
        const std::string err = ::testing::internal::GetCapturedStderr();
        std::remove(cut.c_str());
        size_t lines = 0;
        for (size_t at = err.find("gguf_init_from_file:"); at != std::string::npos;
             at = err.find("gguf_init_from_file:", at + 1)) {
            ++lines;
        }
        EXPECT_EQ(lines, 1u) << err;
    }
    // a null file name is an empty one
    load_model_inputs in = LoadRequest("spm.gguf").in;
    in.model_filename    = nullptr;
    in.executable_path   = nullptr;
    in.vulkan_devices    = nullptr;
    EXPECT_FALSE(load_model(in));
}

TEST(ServiceLoad, TokenCountIsTheTokenizersCountWithTheStart) {
    LoadRequest lr("spm.gguf");
    ASSERT_TRUE(lr.load());

    llama_model_params mp = llama_model_default_params();
    mp.vocab_only         = true;
    llama_model * model   = llama_load_model_from_file(model_path("spm.gguf").c_str(), mp);
    ASSERT_NE(model, nullptr);
    for (const std::string & text : std::vector<std::string>{"", "a", "hello there", "the tea ate a toe",
                                                             "\xe2\x82\xac 5 \xf0\x9f\x98\x80", std::string(300, 'e')}) {
        std::vector<llama_token> ids(text.size() + 8);
        const int n = llama_tokenize(model, text.c_str(), (int32_t) text.size(), ids.data(), (int32_t) ids.size(),
                                     true, true);
        ASSERT_GE(n, 1);
        ids.resize((size_t) n);
        EXPECT_EQ(ids[0], llama_token_bos(model));
        const token_count_outputs tc = token_count(text.c_str());
        ASSERT_EQ(tc.count, n) << text;
        EXPECT_EQ(std::vector<llama_token>(tc.ids, tc.ids + tc.count), ids) << text;
    }
    llama_free_model(model);

    EXPECT_EQ(token_count(nullptr).count, 1); // an empty text: the start token alone
}

TEST(ServiceLoad, InvalidTextCountsAsNoTokens) {
    LoadRequest lr("bpe.gguf");
    ASSERT_TRUE(lr.load());
    EXPECT_GT(token_count("the tea").count, 0);
    EXPECT_EQ(token_count("bad \xff\xfe text").count, 0);
    EXPECT_EQ(token_count("\xf7\xbf\xbf\xbf").count, 0);
}

TEST(ServiceLoad, ThreadCountsAndSharesAreMadeSafe) {
    LoadRequest lr("spm.gguf");
    lr.in.threads      = 0;
    lr.in.blas_threads = -4;
    for (int i = 0; i < SERVICE_MAX_TENSOR_SPLIT; ++i) {
        lr.in.tensor_split[i] = (float) i;
    }
    ASSERT_TRUE(lr.load());
    ASSERT_NE(adapter_params, nullptr);
    EXPECT_GE(adapter_params->n_threads, 1);
    EXPECT_GE(adapter_params->n_threads_batch, 1);
    // the shares outlive the host's record
    for (int i = 0; i < SERVICE_MAX_TENSOR_SPLIT; ++i) {
        EXPECT_EQ(tensor_split_shares[i], (float) i);
    }
    Request r("the", 4);
    EXPECT_EQ(run(r).status, 1);
}

// A second load starts from nothing of the first: no context tokens to fast
// forward over, no banned ids of the old vocabulary, no grammar, no older
// tokenizer.
TEST(ServiceLoad, SecondLoadResetsTheGenerationState) {
    LoadRequest first("v1.gguf");
    first.ban({"ee"});
    ASSERT_TRUE(first.load());
    EXPECT_TRUE(use_older_tokenizer);
    Request r("the tea", 6);
    r.with_grammar("root ::= [a-z]+");
    ASSERT_EQ(run(r).status, 1);
    EXPECT_FALSE(current_context_tokens.empty());
    EXPECT_FALSE(banned_token_ids.empty());
    EXPECT_NE(grammar, nullptr);

    LoadRequest second("spm-small.gguf");
    ASSERT_TRUE(second.load());
    EXPECT_FALSE(use_older_tokenizer);
    EXPECT_TRUE(current_context_tokens.empty());
    EXPECT_TRUE(banned_token_ids.empty());
    EXPECT_TRUE(banned_token_strings.empty());
    EXPECT_EQ(grammar, nullptr);
    EXPECT_EQ(n_past, 0);
    EXPECT_EQ(loaded_n_vocab, 300);
    EXPECT_EQ(loaded_format_meta.file_version, 3);

    // the same request now runs on the new model alone
    Request again("the tea", 6);
    const Result res = run(again);
    EXPECT_EQ(res.status, 1);
    EXPECT_EQ(get_last_token_count() + 0, 6 - unused_token_count.load());
}

// Without RoPE settings of the host's, a model trained with one of the plain
// bases gets the automatic base of the context size; one trained with other
// settings keeps its own.
TEST(ServiceLoad, AutomaticRopeScaling) {
    const struct {
        const char * model;
        int ctx_size;
        const char * line;
    } cases[] = {
        {"spm.gguf", 256, "Automatic RoPE Scaling: Using (scale:1.000, base:10000.0).\n"},
        {"spm.gguf", 4096, "Automatic RoPE Scaling: Using (scale:1.000, base:32768.0).\n"},
        {"rope-500k.gguf", 4096, "Automatic RoPE Scaling: Using (scale:1.000, base:1638400.0).\n"},
        {"rope-yarn.gguf", 4096, "Automatic RoPE Scaling: Using model internal value.\n"},
        {"rope-scaled.gguf", 4096, "Automatic RoPE Scaling: Using model internal value.\n"},
    };
    for (const auto & c : cases) {
        LoadRequest lr(c.model, c.ctx_size);
        ::testing::internal::CaptureStdout();
        const bool loaded = lr.load();
        const std::string out = ::testing::internal::GetCapturedStdout();
        ASSERT_TRUE(loaded) << c.model;
        EXPECT_NE(out.find(c.line), std::string::npos) << c.model << " " << c.ctx_size << ":\n" << out;
    }
    LoadRequest custom("spm.gguf");
    custom.in.rope_freq_scale = 0.5f;
    custom.in.rope_freq_base  = 20000.0f;
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(custom.load());
    EXPECT_NE(::testing::internal::GetCapturedStdout().find("Using Custom RoPE scaling (scale:0.500, base:20000.0).\n"),
              std::string::npos);
}

// The adapter is merged into the loaded weights (the expected weight is
// computed in numpy by the runtime's LoRA writer); a missing adapter fails
// the load and leaves nothing behind.
TEST(ServiceLoad, LoraAdapterIsAppliedAfterTheLoad) {
    const std::string dir = lantern_test::process_temp_dir() + "/";
    const std::string cfg = dir + "service-lora.json";
    {
        const nlohmann::json adapters = nlohmann::json::array(
            {{{"name", "service.ggla"}, {"model", model_path("spm.gguf")}, {"seed", 4},
              {"pairs", {{{"weight", "blk.0.attn_v.weight"}}}}}});
        std::ofstream f(cfg);
        f << adapters.dump();
    }
    const lantern_test::process_result writer = lantern_test::run_process({LANTERN_PYTHON, LORA_FIXTURE, cfg, dir});
    ASSERT_TRUE(writer.ok()) << writer;
    const std::string adapter = dir + "service.ggla";

    // asked with a mapping, which the service then leaves off: mapped
    // weights take no adapter
    LoadRequest lr("spm.gguf");
    lr.in.lora_filename = adapter.c_str();
    ASSERT_TRUE(lr.load());
    const ggml_tensor * w = llama_get_model_tensor(current_llama_model, "blk.0.attn_v.weight");
    ASSERT_NE(w, nullptr);
    const size_t n = (size_t) ggml_nelements(w);
    std::vector<float> want(n), got(n);
    std::ifstream f(adapter + ".expect.bin", std::ios::binary);
    f.read((char *) want.data(), (std::streamsize) (n * sizeof(float)));
    ASSERT_TRUE(f.good());
    ggml_backend_tensor_get(w, got.data(), 0, n * sizeof(float));
    for (size_t i = 0; i < n; ++i) {
        ASSERT_NEAR(got[i], want[i], 1e-5f) << i;
    }
    EXPECT_EQ(run(Request("the tea", 4)).status, 1);

    LoadRequest missing("spm.gguf");
    missing.in.lora_filename = "/nonexistent/adapter.ggla";
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(missing.load());
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("gpttype_load_model: error: failed to apply lora adapter\n"), std::string::npos) << err;
    EXPECT_EQ(adapter_params, nullptr);
}

TEST(ServiceUtilities, Base64AndReplace) {
    struct Case {
        const char * text;
        std::string bytes;
    } cases[] = {
        {"", ""},
        {"TWFu", "Man"},
        {"TWE=", "Ma"},
        {"TQ==", "M"},
        {"aGVsbG8gd29ybGQ", "hello world"}, // no padding: the whole bytes of the last group
        {"TWFu\nTWFu", "Man"},              // stops at the first character outside the alphabet
        {"/+/+", std::string("\xff\xef\xfe", 3)},
    };
    for (const Case & c : cases) {
        const std::vector<unsigned char> out = osrl_base64_decode(c.text);
        EXPECT_EQ(std::string(out.begin(), out.end()), c.bytes) << c.text;
    }

    std::string s = "a-b-c";
    utreplace(s, "-", "--");
    EXPECT_EQ(s, "a--b--c");
    utreplace(s, "", "x"); // an empty search changes nothing
    EXPECT_EQ(s, "a--b--c");
    utreplace(s, "--", "");
    EXPECT_EQ(s, "abc");
}

TEST(ServiceUtilities, TokenListSearches) {
    using V = std::vector<int32_t>;
    EXPECT_EQ(LongestCommonSubseq({1, 2, 3, 9, 4, 5, 6}, {4, 5, 6, 0, 1, 2, 3}), (V{1, 2, 3}));
    EXPECT_EQ(LongestCommonSubseq({1, 2}, {3, 4}), V{});
    EXPECT_EQ(LongestCommonSubseq({}, {1}), V{});
    EXPECT_EQ(ArrFindIndexOf({7, 8, 7, 9}, {7, 9}), 2);
    EXPECT_EQ(ArrFindIndexOf({7, 8}, {}), 0);
    EXPECT_EQ(ArrFindIndexOf({}, {}), -1);
    EXPECT_EQ(ArrFindIndexOf({1}, {1, 2}), -1);
    EXPECT_FALSE(ArrStartWith({1}, {1, 2}));
    EXPECT_TRUE(ArrStartWith({1, 2}, {}));

    // two lists of 20000 tokens: a full table would take 1.5 GiB
    V a(20000), b(20000);
    for (int i = 0; i < 20000; ++i) {
        a[(size_t) i] = i % 977;
        b[(size_t) i] = (i * 7) % 1009;
    }
    for (int i = 0; i < 50; ++i) {
        a[(size_t) (15000 + i)] = 5000 + i;
        b[(size_t) (100 + i)]   = 5000 + i;
    }
    const V shared = LongestCommonSubseq(a, b);
    ASSERT_GE(shared.size(), 50u);
    EXPECT_EQ(ArrFindIndexOf(a, shared) >= 0, true);
    EXPECT_EQ(ArrFindIndexOf(b, shared) >= 0, true);
}

TEST(ServiceLoad, HugeAndInvalidPrompts) {
    LoadRequest lr("bpe.gguf");
    ASSERT_TRUE(lr.load());
    Request bad("bad \xff\xfe text", 4);
    ::testing::internal::CaptureStderr();
    const Result refused = run(bad);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("cannot be tokenized"), std::string::npos);
    EXPECT_EQ(refused.status, 0);
    EXPECT_FALSE(refused.has_text);

    // a stop text that is not UTF-8 is only a text to look for
    Request stop("the tea", 4);
    stop.stop({"\xc3"});
    EXPECT_EQ(run(stop).status, 1);

    // a megabyte of prompt keeps its end
    Request huge(std::string(1 << 20, 'e') + " tea", 4);
    EXPECT_EQ(run(huge).status, 1);
    EXPECT_LE(current_context_tokens.size(), 256u);
}

// The device-selection variables follow every load, and the environment
// never points at a text the service has released (putenv keeps the pointer).
TEST(ServiceLoad, DeviceVariablesFollowEveryLoad) {
    const struct {
        int opencl_info;
        const char * vulkan_devices;
        const char * configured, * platform, * device, * vulkan;
    } cases[] = {
        {12, "13", "1", "1", "2", "1,3"},
        {345, "", "1", "4", "5", "0"},
        {0, "7", "0", "0", "0", "7"},
    };
    for (const auto & c : cases) {
        LoadRequest lr("spm-small.gguf");
        lr.in.opencl_info    = c.opencl_info;
        lr.in.vulkan_devices = c.vulkan_devices;
        ASSERT_TRUE(lr.load());
        EXPECT_STREQ(getenv("GGML_OPENCL_CONFIGURED"), c.configured) << c.opencl_info;
        EXPECT_STREQ(getenv("GGML_OPENCL_PLATFORM"), c.platform) << c.opencl_info;
        EXPECT_STREQ(getenv("GGML_OPENCL_DEVICE"), c.device) << c.opencl_info;
        EXPECT_STREQ(getenv("GGML_VK_VISIBLE_DEVICES"), c.vulkan) << c.opencl_info;
    }
}

// token_count on the demo model against the sentencepiece library's own ids
// of its vocabulary, the start token in front.
TEST(ServiceLoad, TokenCountMatchesSentencepiece) {
    const std::vector<std::string> texts = {"Why is it that", "A fool and his money", "  two  spaces", "caf\xc3\xa9",
                                            "12345 + 678", "line one\nline two", "\xe6\x97\xa5\xe6\x9c\xac",
                                            "\xf0\x9f\x98\x80!", ""};
    const std::string dir = lantern_test::process_temp_dir() + "/";
    {
        std::ofstream f(dir + "spm-texts.json");
        f << nlohmann::json(texts).dump();
    }
    const lantern_test::process_result spm =
        lantern_test::run_process({LANTERN_PYTHON, SPM_ORACLE, std::string(DEMO_MODEL_DIR) + "/tiny-fortunes.spm.model",
                                   dir + "spm-texts.json", dir + "spm-ids.json"});
    ASSERT_TRUE(spm.ok()) << spm;
    std::ifstream in(dir + "spm-ids.json");
    const nlohmann::json want = nlohmann::json::parse(in);

    LoadRequest lr("spm.gguf");
    lr.model         = std::string(DEMO_MODEL_DIR) + "/tiny-fortunes.gguf";
    lr.in.model_filename = lr.model.c_str();
    ASSERT_TRUE(lr.load());
    for (size_t i = 0; i < texts.size(); ++i) {
        std::vector<int32_t> expected = {1};
        for (const auto & id : want["ids"][i]) {
            expected.push_back(id.get<int32_t>());
        }
        const token_count_outputs tc = token_count(texts[i].c_str());
        EXPECT_EQ(std::vector<int32_t>(tc.ids, tc.ids + tc.count), expected) << texts[i];
    }
}

} // namespace
