// Run logs (read back with PyYAML), their value writers, time stamps and
// folders; the system report, the cache dumps, embeddings, the random
// prompt, string splitting and file-name checks.

#include "common.h"

#include "llama-test-util.h"

#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <map>
#include <regex>
#include <thread>

using namespace LLAMA_NS;
using namespace llama_test;

namespace {

// The list handed to the fixture environment. Its one entry names the file that RunLogModel later
// opens, so the two names must stay the same.
json configs() {
    return json::array({ { { "name", "model.gguf" } } });
}

// Registration has to happen before the tests run, so it is done by a namespace-scope initializer.
// GoogleTest takes ownership of the environment, so nothing here deletes it.
const auto * const g_env = ::testing::AddGlobalTestEnvironment(new FixtureFiles(configs));

// What a writer puts into a stream.
std::string written(const std::function<void(FILE *)> & write) {
    // open_memstream updates buf and len only on a flush or a close, so the stream is closed
    // before they are read. The buffer then belongs to the caller, which copies it by length and
    // frees it.
    char * buf = nullptr;
    size_t len = 0;
    FILE * f = open_memstream(&buf, &len);
    write(f);
    fclose(f);
    std::string out(buf, len);
    free(buf);
    return out;
}

// A YAML text as PyYAML reads it: the list of [key, value] pairs of its
// top-level mapping, in order.
json yaml_pairs(const std::string & yaml) {
    TempDir dir;
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before Python opens it.
    std::ofstream(dir / "log.yml") << yaml;
    // The mapping is passed on as a list of pairs because a JSON object would lose the key order
    // on the way back. With default=str, a value that JSON has no type for, such as a date,
    // arrives as text instead of stopping the script.
    const std::string script =
        "import sys, json, yaml\n"
        "d = yaml.safe_load(open(sys.argv[1]))\n"
        "json.dump([[k, v] for k, v in d.items()], open(sys.argv[2], 'w'), default=str)\n";
    std::ofstream(dir / "read.py") << script;
    const lantern_test::process_result run =
        lantern_test::run_process({LANTERN_PYTHON, dir / "read.py", dir / "log.yml", dir / "log.json"});
    // ASSERT_TRUE would need a function returning void, so a failed run is only recorded here,
    // along with the text that caused it.
    EXPECT_TRUE(run.ok()) << run << "\nthe YAML text:\n" << yaml;
    return read_json(dir / "log.json");
}

// Compares the exact bytes written and, where a row gives yaml_value, also what PyYAML makes of
// them. The two can differ, so a change to the quoting rules has to hold for both.
TEST(CommonLog, StringValues) {
    struct Case {
        const char * value;
        std::string  line;
        const char * yaml_value; // what a YAML reader finds, or null when not checked
    };
    // The rows cover four forms: no value for null or empty, plain text, a quoted string when
    // white space leads or trails, and a block for a line feed inside. A block read back gains a
    // final line feed: "a\nb" returns as "a\nb\n".
    const Case cases[] = {
        { nullptr, "k:\n", nullptr },
        { "", "k:\n", nullptr },
        { "plain text", "k: plain text\n", "plain text" },
        { " hello", "k: \" hello\"\n", " hello" },
        { "a\nb", "k: |\n  a\n  b\n", "a\nb\n" },
        { "a\n\nb", "k: |\n  a\n  \n  b\n", "a\n\nb\n" },
        { "ab\n", "k: \"ab\\n\"\n", "ab\n" },
        { " say \"hi\"", "k: \" say \\\"hi\\\"\"\n", " say \"hi\"" },
        { " \\t", "k: \" \\\\t\"\n", " \\t" },
        // a backslash before n stays a pair, which a reader takes for a
        // line feed
        { " \\n", "k: \" \\n\"\n", " \n" },
        { "\tx", "k: \"\tx\"\n", "\tx" },
    };
    for (const Case & c : cases) {
        const std::string out = written([&](FILE * f) { dump_string_yaml_multiline(f, "k", c.value); });
        EXPECT_EQ(out, c.line) << (c.value ? c.value : "(null)");
        if (c.yaml_value != nullptr) {
            // The text holds one key, so pair 0 is the whole mapping and its element 1 is the
            // value.
            EXPECT_EQ(yaml_pairs(out)[0][1].get<std::string>(), c.yaml_value) << out;
        }
    }
}

// An empty list is written as a bare key without brackets, which YAML reads as null and not as an
// empty list.
TEST(CommonLog, ListValues) {
    EXPECT_EQ(written([](FILE * f) { dump_vector_float_yaml(f, "v", {}); }), "v:\n");
    EXPECT_EQ(written([](FILE * f) { dump_vector_int_yaml(f, "v", {}); }), "v:\n");
    EXPECT_EQ(written([](FILE * f) { dump_vector_float_yaml(f, "v", { 1.5f }); }), "v: [1.500000e+00]\n");
    EXPECT_EQ(written([](FILE * f) { dump_vector_float_yaml(f, "v", { 1.5f, -2.0f, 0.0f }); }),
              "v: [1.500000e+00, -2.000000e+00, 0.000000e+00]\n");
    EXPECT_EQ(written([](FILE * f) { dump_vector_int_yaml(f, "v", { 1, -2, 3 }); }), "v: [1, -2, 3]\n");
    // 3e10 is 2^10 * 29296875, and the second factor needs 25 bits, so a float can't hold it
    // exactly. The six printed decimals round it back to 3.000000e+10, which is why the exact
    // comparison holds.
    const json pairs = yaml_pairs(written([](FILE * f) { dump_vector_float_yaml(f, "v", { 0.25f, 3e10f }); }));
    EXPECT_EQ(pairs[0][1][0].get<double>(), 0.25);
    EXPECT_EQ(pairs[0][1][1].get<double>(), 3e10);
}

// The model of the run logs with a context of 32 cells.
struct RunLogModel {
    // The model is declared before the context because members are built in this order and ctx is
    // made from model. They are destroyed in reverse, so the context goes first.
    Model   model{fixture("model.gguf")};
    Context ctx{model, context_params(32)};
    // The ASSERT macros return from the function and can't be used in a constructor, so a missing
    // context is recorded as a plain failure.
    RunLogModel() { EXPECT_NE(ctx.c, nullptr); }
};

// Writes one log from mostly changed parameters and checks it twice: parsed, for key order and
// values, and as raw text, for the comments that a YAML reader drops.
TEST(CommonLog, RunLogKeysAndValues) {
    RunLogModel m;
    gpt_params p;
    p.model_alias                 = "tiny";
    p.n_batch                     = 77;
    p.prompt                      = "a\nb";
    p.input_prefix                = " User";
    p.antiprompt                  = { "User>", "x\ny" };
    p.sparams.grammar             = "root ::= \"a\"";
    p.sparams.logit_bias[15]      = 1.5f;
    // Minus infinity on the end-of-sequence token is what turns ignore_eos on in the log. The
    // finite bias on token 15 is there to show that ordinary entries are still listed.
    p.sparams.logit_bias[llama_token_eos(m.model)] = -INFINITY;
    // The two scales pick different lists: an adapter at 1.0 is logged by name under lora, one at
    // 0.5 with its scale under lora_scaled.
    p.lora_adapter                = { { "a.bin", 1.0f }, { "b.bin", 0.5f } };
    p.lora_base                   = "base.gguf";
    p.tensor_split[0]             = 3.0f;
    p.seed                        = 1234;
    p.use_mmap                    = false;
    p.logdir                      = "logs/";
    const std::string log = written([&](FILE * f) {
        dump_non_result_info_yaml(f, p, m.ctx, "2024_05_01-13_07_09.000123456", { 1, 2, 3 }, "tiny llama");
    });
    const json pairs = yaml_pairs(log);

    // The order matters as well as the names. A key added to the log, removed or moved has to be
    // changed here too.
    const std::vector<std::string> keys = {
        "build_commit", "build_number", "cpu_has_arm_fma", "cpu_has_avx", "cpu_has_avx_vnni", "cpu_has_avx2",
        "cpu_has_avx512", "cpu_has_avx512_vbmi", "cpu_has_avx512_vnni", "cpu_has_cuda", "cpu_has_vulkan",
        "cpu_has_clblast", "cpu_has_kompute", "cpu_has_fma", "cpu_has_gpublas", "cpu_has_neon", "cpu_has_f16c",
        "cpu_has_fp16_va", "cpu_has_wasm_simd", "cpu_has_blas", "cpu_has_sse3", "cpu_has_vsx",
        "cpu_has_matmul_int8", "debug", "model_desc", "n_vocab", "optimize", "time", "alias", "batch_size",
        "cfg_negative_prompt", "cfg_scale", "chunks", "color", "ctx_size", "escape", "file", "frequency_penalty",
        "grammar", "grammar-file", "hellaswag", "hellaswag_tasks", "ignore_eos", "in_prefix", "in_prefix_bos",
        "in_suffix", "instruct", "interactive", "interactive_first", "keep", "logdir", "logit_bias", "lora",
        "lora_scaled", "lora_base", "main_gpu", "min_keep", "mirostat", "mirostat_ent", "mirostat_lr", "mlock",
        "model", "model_draft", "multiline_input", "n_gpu_layers", "n_predict", "n_probs", "no_mmap",
        "penalize_nl", "ppl_output_type", "ppl_stride", "presence_penalty", "prompt", "prompt_cache",
        "prompt_cache_all", "prompt_cache_ro", "prompt_tokens", "random_prompt", "repeat_penalty",
        "reverse_prompt", "rope_freq_base", "rope_freq_scale", "seed", "simple_io", "cont_batching", "temp",
        "tensor_split", "tfs", "threads", "top_k", "top_p", "min_p", "typical_p", "verbose_prompt",
        "display_prompt",
    };
    // The map sorts its keys, so the order found in the log is kept apart in got_keys.
    std::vector<std::string> got_keys;
    std::map<std::string, json> v;
    for (const auto & kv : pairs) {
        got_keys.push_back(kv[0]);
        v[kv[0]] = kv[1];
    }
    // This also backs the lookups below: operator[] on the map gives null for a missing key, so
    // the null check on cfg_negative_prompt would pass without it.
    EXPECT_EQ(got_keys, keys);

    EXPECT_EQ(v["build_commit"], "OSTRELLE");
    EXPECT_EQ(v["build_number"], 999);
    // The ggml call returns an int, and a JSON number never equals a JSON boolean, hence the
    // comparison with 0.
    EXPECT_EQ(v["cpu_has_avx2"], ggml_cpu_has_avx2() != 0);
    EXPECT_EQ(v["cpu_has_blas"], ggml_cpu_has_blas() != 0);
    // A fixed value, not one asked of ggml, so the test expects a host without NEON.
    EXPECT_EQ(v["cpu_has_neon"], false);
    EXPECT_EQ(v["debug"], false);
    EXPECT_EQ(v["model_desc"], "tiny llama");
    EXPECT_EQ(v["n_vocab"], 320);
    EXPECT_EQ(v["time"], "2024_05_01-13_07_09.000123456");
    EXPECT_EQ(v["alias"], "tiny");
    EXPECT_EQ(v["batch_size"], 77);
    EXPECT_TRUE(v["cfg_negative_prompt"].is_null());
    EXPECT_EQ(v["cfg_scale"], 1.0);
    EXPECT_EQ(v["grammar"], "root ::= \"a\"");
    EXPECT_EQ(v["hellaswag_tasks"], 400);
    EXPECT_EQ(v["ignore_eos"], true);
    EXPECT_EQ(v["in_prefix"], " User");
    EXPECT_EQ(v["logdir"], "logs/");
    // the EOS entry stands for ignore_eos and is not listed
    EXPECT_EQ(v["logit_bias"], json({ { "15", 1.5 } }));
    EXPECT_EQ(v["lora"], json({ "a.bin" }));
    // A list holding one single-key mapping. json::array keeps the outer level a list, where the
    // logit_bias braces above give an object.
    EXPECT_EQ(v["lora_scaled"], json::array({ { { "b.bin", 0.5 } } }));
    EXPECT_EQ(v["lora_base"], "base.gguf");
    EXPECT_EQ(v["model"], "models/7B/ggml-model-f16.gguf");
    // The log states the opposite of the parameter: use_mmap false becomes no_mmap true.
    EXPECT_EQ(v["no_mmap"], true);
    EXPECT_EQ(v["prompt"], "a\nb\n");
    EXPECT_EQ(v["prompt_tokens"], json({ 1, 2, 3 }));
    EXPECT_EQ(v["repeat_penalty"], 1.0);
    // The line feed in "x\ny" is written as a backslash and an n. The entry is unquoted, and YAML
    // handles no escapes there, so the reader finds those two characters.
    EXPECT_EQ(v["reverse_prompt"], json({ "User>", "x\\ny" }));
    EXPECT_EQ(v["seed"], 1234);
    EXPECT_EQ(v["cont_batching"], true);
    // The list has one entry for each possible device, not just for those given a share. The check
    // of entry 1 needs a build where llama_max_devices() is at least 2.
    EXPECT_EQ(v["tensor_split"].size(), llama_max_devices());
    EXPECT_EQ(v["tensor_split"][0], 3.0);
    EXPECT_EQ(v["tensor_split"][1], 0.0);
    EXPECT_EQ(v["threads"], p.n_threads);
    EXPECT_EQ(v["top_k"], 40);
    EXPECT_EQ(v["display_prompt"], true);

    // lines with their fixed comments
    for (const char * line : {
             "n_vocab: 320  # output size of the final layer, 32001 for some models\n",
             "\n###############\n# User Inputs #\n###############\n\nalias: tiny # default: unknown\n",
             "frequency_penalty: 0.000000 # default: 0.0 \n",
             "file: # never logged, see prompt instead. Can still be specified for input.\n",
             "grammar-file: # never logged, see grammar instead. Can still be specified for input.\n",
             "seed: 1234 # default: -1 (random seed)\n",
             "lora:\n  - a.bin\nlora_scaled:\n  - b.bin: 0.500000\nlora_base: base.gguf\n",
             "logit_bias:\n  15: 1.500000\nlora:\n",
             "reverse_prompt:\n  - User>\n  - x\\ny\n",
         }) {
        EXPECT_NE(log.find(line), std::string::npos) << line;
    }
    EXPECT_NE(log.find("model: models/7B/ggml-model-f16.gguf # default: models/7B/ggml-model.bin\n"), std::string::npos);
    // Both numbers depend on the host, so the expected line is built at run time.
    EXPECT_NE(log.find(llama_format_string("threads: %d # default: %u\n", p.n_threads,
                                           std::thread::hardware_concurrency())),
              std::string::npos);
}

// A large negative bias such as -100 is still an ordinary bias: it stays in logit_bias and leaves
// ignore_eos false. The other checks cover empty input, where a null description and empty lists
// leave their keys without a value.
TEST(CommonLog, IgnoreEosOnlyForMinusInfinity) {
    RunLogModel m;
    gpt_params p;
    const llama_token eos = llama_token_eos(m.model);
    p.sparams.logit_bias[eos] = -100.0f;
    const std::string log = written([&](FILE * f) { dump_non_result_info_yaml(f, p, m.ctx, "t", {}, nullptr); });
    EXPECT_NE(log.find("\nmodel_desc: \n"), std::string::npos);
    EXPECT_NE(log.find("ignore_eos: false # default: false\n"), std::string::npos);
    EXPECT_NE(log.find(llama_format_string("logit_bias:\n  %d: -100.000000\n", eos)), std::string::npos);
    EXPECT_NE(log.find("prompt_tokens:\n"), std::string::npos);
    EXPECT_NE(log.find("prompt:\n"), std::string::npos);
    EXPECT_NE(log.find("lora:\nlora_scaled:\nlora_base: \n"), std::string::npos);
}

TEST(CommonLog, Timestamp) {
    const std::regex shape(R"(\d{4}_\d{2}_\d{2}-\d{2}_\d{2}_\d{2}\.\d{9})");
    // the bounds come from the stamp's own clock: time() reads a coarser
    // one, which can still show the last second when the stamp shows the next
    using clock         = std::chrono::system_clock;
    const time_t before = clock::to_time_t(clock::now());
    const std::string a = get_sortable_timestamp();
    const std::string b = get_sortable_timestamp();
    const time_t after  = clock::to_time_t(clock::now());
    EXPECT_TRUE(std::regex_match(a, shape)) << a;
    // Text order is time order because the fields have fixed widths, are padded with zeros and run
    // from year to nanoseconds. Equal stamps are allowed.
    EXPECT_LE(a, b);
    // the seconds are local time
    char lo[32], hi[32];
    struct tm t;
    // localtime_r fills t and returns its address, so t can be used again once strftime has copied
    // the fields out.
    strftime(lo, sizeof(lo), "%Y_%m_%d-%H_%M_%S", localtime_r(&before, &t));
    strftime(hi, sizeof(hi), "%Y_%m_%d-%H_%M_%S", localtime_r(&after, &t));
    // The first 19 characters are the stamp without its fraction, as in 2024_05_01-13_07_09, which
    // is the form of lo and hi.
    EXPECT_GE(a.substr(0, 19), std::string(lo));
    EXPECT_LE(a.substr(0, 19), std::string(hi));
}

// A failed stat counts as not a directory. stat follows symbolic links, so a link to a directory
// passes.
bool is_dir(const std::string & path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string & path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

TEST(CommonLog, CreateDirectories) {
    TempDir dir;
    // The trailing slash makes run1 a directory to create and not a last part to leave out.
    EXPECT_TRUE(create_directory_with_parents(dir / "logs/run1/"));
    EXPECT_TRUE(is_dir(dir / "logs"));
    EXPECT_TRUE(is_dir(dir / "logs/run1"));
    // the part after the last '/' is not created
    EXPECT_TRUE(create_directory_with_parents(dir / "a/b"));
    EXPECT_TRUE(is_dir(dir / "a"));
    EXPECT_FALSE(exists(dir / "a/b"));
    // A directory that is already there counts as success, while a regular file of that name, or
    // one used as a parent, is a failure.
    EXPECT_TRUE(create_directory_with_parents(dir / "logs"));
    std::ofstream(dir / "file") << "x";
    EXPECT_FALSE(create_directory_with_parents(dir / "file"));
    EXPECT_FALSE(create_directory_with_parents(dir / "file/sub/"));
    // The kernel lets nobody create directories in /proc, so this fails even when the tests run as
    // root.
    EXPECT_FALSE(create_directory_with_parents("/proc/no-such-dir/x/"));
}

TEST(CommonLog, SystemInfo) {
    gpt_params p;
    p.n_threads = 3;
    const std::string hw = std::to_string(std::thread::hardware_concurrency());
    // The batch thread count appears only once it has been set, so the same parameters are printed
    // before and after.
    EXPECT_EQ(get_system_info(p), "system_info: n_threads = 3 / " + hw + " | " + llama_print_system_info());
    p.n_threads_batch = 5;
    EXPECT_EQ(get_system_info(p),
              "system_info: n_threads = 3 (n_threads_batch = 5) / " + hw + " | " + llama_print_system_info());
}

// GoogleTest redirects the stdout file descriptor itself, so output from printf is caught too.
// Only one capture may be active at a time, so calls must not be nested.
std::string captured(const std::function<void()> & print) {
    testing::internal::CaptureStdout();
    print();
    return testing::internal::GetCapturedStdout();
}

// A cache view with storage of its own. v points into the two vectors, so an object has to be used
// in place: the pointers in a copy would still lead to the first object's vectors.
struct View {
    std::vector<llama_kv_cache_view_cell> cells;
    std::vector<llama_seq_id>             seqs;
    llama_kv_cache_view                   v = {};

    // ids holds n_seq_max slots for each cell, one cell after another, so it needs n_cells *
    // n_seq_max entries. A negative id marks a free slot.
    View(int n_cells, int n_seq_max, std::vector<llama_seq_id> ids) : cells((size_t) n_cells), seqs(std::move(ids)) {
        v.n_cells            = n_cells;
        v.n_seq_max          = n_seq_max;
        // These totals are fixed and not worked out from the cells. They only feed the header
        // line, which shows them as 3 populated cells, 7 tokens and 1 @ 4.
        v.token_count        = 7;
        v.used_cells         = 3;
        v.max_contiguous     = 1;
        v.max_contiguous_idx = 4;
        v.cells              = cells.data();
        v.cells_sequences    = seqs.data();
    }
};

TEST(CommonLog, CacheDumps) {
    // Three slots per cell give 0, 1, 3, 2 and 0 used slots. Cell 3 is 5, -1, 9, so a free slot
    // between two ids must not end the count.
    const View view(5, 3, { -1, -1, -1, 0, -1, -1, 0, 1, 2, 5, -1, 9, -1, -1, -1 });
    const std::string header = "=== Dumping KV cache. total cells 5, max sequences per cell 3, populated cells 3, "
                               "total tokens in cache 7, largest empty slot=1 @ 4";
    // Four cells to a row put cell 4 on a second row, which is labelled with the index of its
    // first cell.
    EXPECT_EQ(captured([&] { dump_kv_cache_view(view.v, 4); }),
              header + "\n    0: .132\n    4: .\n=== Done dumping\n");
    // The legend numbers the ids 0, 1, 2, 5 and 9 as 0 to 4, so cell 3 prints as 3.4 with a dot
    // for its free slot.
    EXPECT_EQ(captured([&] { dump_kv_cache_view_seqs(view.v, 4); }),
              header + "\n=== Sequence legend: 0=0, 1=1, 2=2, 3=5, 4=9, '+'=other sequence ids" +
                  "\n    0: ... 0.. 012 3.4 \n    4: ... \n=== Done dumping\n");

    // ids in the order they are met
    const View two(2, 1, { 5, 9 });
    EXPECT_NE(captured([&] { dump_kv_cache_view_seqs(two.v, 40); }).find("legend: 0=5, 1=9, '+'"), std::string::npos);

    // 70 sequences in one cell: '+' in the count, and ids beyond the 62nd
    // have no character
    std::vector<llama_seq_id> many;
    // The ids run from 100 to 169. Digits and both letter cases give 62 characters, so the last
    // legend entry is 61=161 and the remaining 8 ids print as '+'.
    for (int s = 0; s < 70; ++s) {
        many.push_back(100 + s);
    }
    const View crowded(1, 70, many);
    EXPECT_NE(captured([&] { dump_kv_cache_view(crowded.v, 80); }).find("\n    0: +\n"), std::string::npos);
    const std::string seqs = captured([&] { dump_kv_cache_view_seqs(crowded.v, 40); });
    EXPECT_NE(seqs.find("61=161, '+'=other"), std::string::npos);
    EXPECT_EQ(seqs.find("62=162"), std::string::npos);
    EXPECT_NE(seqs.find("\n    0: 0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz++++++++ \n"),
              std::string::npos);

    // no sequence slots: every cell is free
    const View none(3, 0, {});
    EXPECT_NE(captured([&] { dump_kv_cache_view(none.v, 80); }).find("\n    0: ...\n"), std::string::npos);
    // a row size below 1 prints one row
    EXPECT_NE(captured([&] { dump_kv_cache_view(view.v, 0); }).find("\n    0: .132.\n"), std::string::npos);
}

TEST(CommonLog, Embeddings) {
    const float v[2] = { 3.0f, 4.0f };
    float out[2];
    // The length of (3, 4) is 5, which gives 0.6 and 0.8.
    llama_embd_normalize(v, out, 2);
    EXPECT_FLOAT_EQ(out[0], 0.6f);
    EXPECT_FLOAT_EQ(out[1], 0.8f);
    float zero[3] = { 0, 0, 0 };
    // Filled with ones so that the zeros checked below must have been written by the call. A zero
    // vector comes out as zeros, not as the NaN of a division by zero.
    float zout[3] = { 1, 1, 1 };
    llama_embd_normalize(zero, zout, 3);
    EXPECT_EQ(zout[0], 0.0f);
    EXPECT_EQ(zout[2], 0.0f);
    float inplace[3] = { 1, 2, 2 };
    // Input and output may be the same array, so the length, here 3, has to be complete before the
    // first element is overwritten.
    llama_embd_normalize(inplace, inplace, 3);
    EXPECT_FLOAT_EQ(inplace[0], 1.0f / 3.0f);
    EXPECT_FLOAT_EQ(inplace[2], 2.0f / 3.0f);

    std::mt19937 rng(3);
    std::normal_distribution<float> dist;
    std::vector<float> a(1000), b(1000), n(1000);
    for (size_t i = 0; i < a.size(); ++i) {
        a[i] = dist(rng);
        b[i] = dist(rng);
    }
    llama_embd_normalize(a.data(), n.data(), 1000);
    // Summed in double so that adding 1000 float squares doesn't use up the tolerance.
    double norm = 0;
    for (float x : n) {
        norm += (double) x * x;
    }
    EXPECT_NEAR(norm, 1.0, 1e-6);
    EXPECT_NEAR(llama_embd_similarity_cos(a.data(), a.data(), 1000), 1.0f, 1e-6);
    // The cosine ignores length, so a vector and its normalized form still give 1.
    EXPECT_NEAR(llama_embd_similarity_cos(a.data(), n.data(), 1000), 1.0f, 1e-6);
    const float x[2] = { 1, 0 }, y[2] = { 0, 2 }, z[2] = { -2, 0 };
    EXPECT_EQ(llama_embd_similarity_cos(x, y, 2), 0.0f);
    EXPECT_FLOAT_EQ(llama_embd_similarity_cos(x, z, 2), -1.0f);
    // Unlike normalizing, the cosine has no special result for two zero vectors: it is NaN, and a
    // caller has to expect that.
    EXPECT_TRUE(std::isnan(llama_embd_similarity_cos(zero, zero, 3)));
}

TEST(CommonLog, RandomPrompt) {
    const char * const openers[10] = { "So", "Once upon a time", "When", "The", "After", "If", "import", "He", "She", "They" };
    std::mt19937 rng(42);
    for (int k = 0; k < 30; ++k) {
        // The copy is taken before the call, so its next draw predicts the choice: copy() % 10 is
        // the index into openers, whose order therefore matters. Equal states afterwards show that
        // the call drew exactly once.
        std::mt19937 copy = rng;
        const std::string got = gpt_random_prompt(rng);
        EXPECT_EQ(got, openers[copy() % 10]);
        EXPECT_TRUE(rng == copy); // one draw
    }
}

TEST(CommonLog, StringSplit) {
    using V = std::vector<std::string>;
    // Empty parts are kept, so n separators always give n + 1 parts: the three here give four, and
    // an empty text gives one empty part.
    EXPECT_EQ(string_split("a;;b;", ';'), (V{ "a", "", "b", "" }));
    EXPECT_EQ(string_split("", ';'), (V{ "" }));
    EXPECT_EQ(string_split("abc", ';'), (V{ "abc" }));
    EXPECT_EQ(string_split(";", ';'), (V{ "", "" }));
    EXPECT_EQ(string_split("top_k;temp", ';'), (V{ "top_k", "temp" }));
}

TEST(CommonLog, FileNames) {
    // A leading dot is fine, as are a space inside and UTF-8 sequences of two, three and four
    // bytes.
    const char * accepted[] = {
        "report.txt", "a", ".hidden", "\xc3\xbc.txt", "\xe6\x97\xa5\xe6\x9c\xac.md", "x y", "\xf0\x9f\x98\x80",
    };
    for (const char * name : accepted) {
        EXPECT_TRUE(validate_file_name(name)) << name;
    }
    // 255 bytes is the longest name accepted; the refused list has the same name with 256.
    EXPECT_TRUE(validate_file_name(std::string(255, 'a')));
    // Two spellings here matter. The name with a zero byte passes its length, since it would
    // otherwise end at the zero and become the valid name "a". The byte order mark is a literal of
    // its own, because a following "a" would be read as another hex digit.
    const std::string refused[] = {
        "", std::string(256, 'a'), "a..b", "end.", " start", "end ", ".", "..", "a/b", "a\\b", "a:b", "a*b", "a?b",
        "a|b", "a<b", "a>b", "a\"b", "\x01", "a\tb", "\x7f", std::string("a\0b", 3),
        "\xc2\x80",         // U+0080, a control character
        "\xc2\x9f",         // U+009F
        "\xe2\x88\x95",     // division slash
        "\xe2\x88\x96",     // set minus
        "\xef\xbb\xbf" "a", // byte order mark
        "\xef\xbc\x8e",     // full-width full stop
        "\xef\xbf\xbd",     // replacement character
        "\xed\xa0\x80",     // a surrogate
        "\xc0\xaf",         // an overlong '/'
        "\xe0\x80\xae",     // an overlong '.'
        "\xff", "a\xc3", "\x80", "\xf4\x90\x80\x80", // not UTF-8, or beyond U+10FFFF
    };
    for (const std::string & name : refused) {
        EXPECT_FALSE(validate_file_name(name)) << name;
    }
}

} // namespace
