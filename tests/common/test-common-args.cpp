// The command-line parser, backslash escapes, the sampler names and letters,
// and the help text.

#include "common.h"
#include "llama-impl.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

using namespace LLAMA_NS;

namespace {

// clang-format off
#define GPT_FIELDS(X) \
    X(seed) X(n_threads) X(n_threads_draft) X(n_threads_batch) X(n_threads_batch_draft) X(n_predict) X(n_ctx) \
    X(n_batch) X(n_ubatch) X(n_keep) X(n_draft) X(n_chunks) X(n_parallel) X(n_sequences) X(p_split) \
    X(n_gpu_layers) X(n_gpu_layers_draft) X(split_mode) X(main_gpu) X(grp_attn_n) X(grp_attn_w) X(n_print) \
    X(rope_freq_base) X(rope_freq_scale) X(yarn_ext_factor) X(yarn_attn_factor) X(yarn_beta_fast) \
    X(yarn_beta_slow) X(yarn_orig_ctx) X(defrag_thold) X(cb_eval) X(cb_eval_user_data) X(numa) \
    X(rope_scaling_type) X(pooling_type) X(top_k) X(top_p) X(min_p) X(tfs_z) X(typical_p) X(temp) \
    X(smoothing_factor) X(repeat_penalty) X(repeat_last_n) X(presence_penalty) X(mirostat) X(mirostat_tau) \
    X(mirostat_eta) X(dynatemp_range) X(dynatemp_exponent) X(model) X(model_draft) X(model_alias) X(model_url) \
    X(hf_repo) X(hf_file) X(prompt) X(prompt_file) X(path_prompt_cache) X(input_prefix) X(input_suffix) \
    X(antiprompt) X(logdir) X(lookup_cache_static) X(lookup_cache_dynamic) X(logits_file) X(lora_adapter) \
    X(lora_base) X(control_vector_layer_start) X(control_vector_layer_end) X(ppl_stride) X(ppl_output_type) \
    X(hellaswag) X(hellaswag_tasks) X(winogrande) X(winogrande_tasks) X(multiple_choice) \
    X(multiple_choice_tasks) X(kl_divergence) X(random_prompt) X(use_color) X(interactive) X(chatml) \
    X(prompt_cache_all) X(prompt_cache_ro) X(embedding) X(escape) X(interactive_first) X(multiline_input) \
    X(simple_io) X(cont_batching) X(input_prefix_bos) X(ignore_eos) X(instruct) X(logits_all) X(use_mmap) \
    X(use_mlock) X(verbose_prompt) X(display_prompt) X(infill) X(dump_kv_cache) X(no_kv_offload) X(warmup) \
    X(cache_type_k) X(cache_type_v) X(mmproj) X(image)

// Members of the nested sparams record. Some names, such as top_k and temp, also stand in
// GPT_FIELDS for members of the outer record, so changes here are reported with a "sparams."
// prefix to keep the two apart. A member that is in neither list and has no comparison of its own
// in changed() can change without the set showing it.
#define SAMPLING_FIELDS(X) \
    X(n_prev) X(n_probs) X(min_keep) X(top_k) X(top_p) X(min_p) X(tfs_z) X(typical_p) X(temp) \
    X(dynatemp_range) X(dynatemp_exponent) X(penalty_last_n) X(penalty_repeat) X(penalty_freq) \
    X(penalty_present) X(mirostat) X(mirostat_tau) X(mirostat_eta) X(penalize_nl) X(samplers_sequence) \
    X(grammar) X(cfg_negative_prompt) X(cfg_scale) X(logit_bias) X(penalty_prompt_tokens) \
    X(use_penalty_prompt_tokens)
// clang-format on

// The names of the members in which two records differ.
std::set<std::string> changed(const gpt_params & a, const gpt_params & b) {
    // Differences are collected by name so that a test can assert the exact set, which also
    // catches an option that touches a member it should leave alone. Equality is tested as !(a ==
    // b), so a NaN would count as a difference even when both records hold it.
    std::set<std::string> out;
// X is defined anew for each list. The member is compared and, through #f, also turned into its
// own name. The #undef after each use is needed because a second definition with a different body
// is an error.
#define X(f)              \
    if (!(a.f == b.f)) {  \
        out.insert(#f);   \
    }
    GPT_FIELDS(X)
#undef X
#define X(f)                              \
    if (!(a.sparams.f == b.sparams.f)) {  \
        out.insert("sparams." #f);        \
    }
    SAMPLING_FIELDS(X)
#undef X
    if (memcmp(a.tensor_split, b.tensor_split, sizeof(a.tensor_split)) != 0) {
        // An array can't be compared with ==, which would compare addresses, so the bytes are
        // compared. By this measure 0.0 and -0.0 differ.
        out.insert("tensor_split");
    }
    // The size test comes first because memcmp over the entries of a would read past the end of a
    // shorter b. The empty test keeps a possibly null data() pointer away from memcmp.
    if (a.kv_overrides.size() != b.kv_overrides.size() ||
        (!a.kv_overrides.empty() &&
         memcmp(a.kv_overrides.data(), b.kv_overrides.data(), a.kv_overrides.size() * sizeof(llama_model_kv_override)) != 0)) {
        out.insert("kv_overrides");
    }
    // Entries are compared member by member and in order, so the same two vectors swapped count as
    // a difference. same_cv starts from the sizes and ends the loop at the first mismatch, so b is
    // not indexed out of range.
    bool same_cv = a.control_vectors.size() == b.control_vectors.size();
    for (size_t i = 0; same_cv && i < a.control_vectors.size(); ++i) {
        same_cv = a.control_vectors[i].fname == b.control_vectors[i].fname &&
                  a.control_vectors[i].strength == b.control_vectors[i].strength;
    }
    if (!same_cv) {
        out.insert("control_vectors");
    }
    return out;
}

// A command line in the form main() gets it: writable strings, a program name at index 0 and a
// null pointer after the last argument. ptrs points into the strings of args, so args must not
// change after construction, and a copied Argv would still point into its source.
struct Argv {
    std::vector<std::string> args;
    std::vector<char *>      ptrs;

    explicit Argv(std::vector<std::string> a) : args(std::move(a)) {
        // The program name goes in before any pointer is taken, because the insertion moves the
        // strings. Options therefore start at index 1.
        args.insert(args.begin(), "prog");
        for (auto & s : args) {
            // &s[0] is valid for an empty string too and then points at its terminating zero, so
            // an argument such as "" reaches the parser.
            ptrs.push_back(&s[0]);
        }
        // argc() counts args and not ptrs, so the terminator is left out of it. With "-c" and "5",
        // argc() is 3 and ptrs has 4 entries.
        ptrs.push_back(nullptr);
    }
    int      argc() const { return (int) args.size(); }
    char **  argv() { return ptrs.data(); }
};

// Parses a command line that is meant to succeed, starting from default parameters. It goes
// through gpt_params_parse_ex, which reports errors by exception, and not gpt_params_parse, which
// ends the process and with it the whole test run.
gpt_params parse(const std::vector<std::string> & args) {
    Argv a(args);
    gpt_params p;
    EXPECT_TRUE(gpt_params_parse_ex(a.argc(), a.argv(), p));
    return p;
}

// The message of the invalid-argument error of a parse, or "" when it
// parses; p holds what the parse left.
std::string parse_error(const std::vector<std::string> & args, gpt_params & p) {
    Argv a(args);
    // p is the caller's record, so what was stored before the exception can still be inspected.
    // Conversion failures such as std::stoi on "abc" are std::invalid_argument too and would come
    // back as their own text; std::out_of_range is not caught here and leaves the function.
    try {
        gpt_params_parse_ex(a.argc(), a.argv(), p);
    } catch (const std::invalid_argument & e) {
        return e.what();
    }
    return "";
}

// A file with the given bytes that lives as long as the object. The destructor removes it, so the
// object has to stay in scope until the parse has read the path. It must not be copied either: the
// first copy destroyed would delete the file for the others.
struct TempFile {
    std::string path;
    explicit TempFile(const std::string & bytes) {
        // mkstemp replaces the six X in place with a unique name, so the template has to be a
        // writable array, and path is taken from it only afterwards.
        char tmpl[] = "/tmp/lantern-args-XXXXXX";
        const int fd = mkstemp(tmpl);
        // Fatal assertions can't be used in a constructor, so a failed creation is reported and
        // construction goes on.
        EXPECT_GE(fd, 0);
        EXPECT_EQ(write(fd, bytes.data(), bytes.size()), (ssize_t) bytes.size());
        close(fd);
        path = tmpl;
    }
    ~TempFile() { unlink(path.c_str()); }
};

// The thread count expected when a thread option is given zero or a negative number.
// hardware_concurrency() may return 0 when the count is unknown, hence the lower bound of 1.
int hw_threads() {
    return (int) std::max(1u, std::thread::hardware_concurrency());
}

// One row of the option table. fields is the exact set of members that differ from the defaults,
// and is empty when the option stores what the default already holds. check may be null; then only
// the set is compared and the stored value itself is not looked at.
struct OptionCase {
    std::vector<std::string>               args;
    std::set<std::string>                  fields; // the members the option changes
    std::function<void(const gpt_params &)> check;
};

// Runs each row through a fresh parse and compares the result with untouched defaults. The
// comparison works both ways: an option that fails to change its member and one that changes an
// extra member both fail. A new row needs a value that differs from the default, or its member
// won't appear in the set.
TEST(CommonArgs, EveryOptionSetsItsMember) {
    // The baseline for the comparisons. The --threads row reads d.n_threads as well, because on a
    // machine where the default equals hw_threads() that option changes nothing.
    const gpt_params d;
    // Several values are chosen for their conversion. " +300xyz" gives 300, since leading blanks
    // and a sign are accepted and reading stops at the first non-digit. --ctx_size works like
    // --ctx-size. --rope-scale 4 stores the reciprocal, 1 / 4 = 0.25, and --temp -1 is raised to
    // 0. A second -p replaces the first. -hfr without a file name copies model into hf_file, so
    // two members change. A log directory gets a trailing slash unless it has one already.
    const std::vector<OptionCase> cases = {
        // flags
        { { "-i" }, { "interactive" }, [](const gpt_params & p) { EXPECT_TRUE(p.interactive); } },
        { { "--interactive" }, { "interactive" }, nullptr },
        { { "--interactive-first" }, { "interactive_first" }, nullptr },
        { { "-ins" }, { "instruct" }, nullptr },
        { { "--instruct" }, { "instruct" }, nullptr },
        { { "-cml" }, { "chatml" }, nullptr },
        { { "--chatml" }, { "chatml" }, nullptr },
        { { "--embedding" }, { "embedding" }, nullptr },
        { { "--infill" }, { "infill" }, nullptr },
        { { "-dkvc" }, { "dump_kv_cache" }, nullptr },
        { { "--dump-kv-cache" }, { "dump_kv_cache" }, nullptr },
        { { "-nkvo" }, { "no_kv_offload" }, nullptr },
        { { "--no-kv-offload" }, { "no_kv_offload" }, nullptr },
        { { "--multiline-input" }, { "multiline_input" }, nullptr },
        { { "--simple-io" }, { "simple_io" }, nullptr },
        { { "--color" }, { "use_color" }, nullptr },
        { { "--mlock" }, { "use_mlock" }, nullptr },
        { { "--no-mmap" }, { "use_mmap" }, [](const gpt_params & p) { EXPECT_FALSE(p.use_mmap); } },
        { { "--verbose-prompt" }, { "verbose_prompt" }, nullptr },
        { { "--no-display-prompt" }, { "display_prompt" }, [](const gpt_params & p) { EXPECT_FALSE(p.display_prompt); } },
        { { "-e" }, { "escape" }, nullptr },
        { { "--escape" }, { "escape" }, nullptr },
        { { "--prompt-cache-all" }, { "prompt_cache_all" }, nullptr },
        { { "--prompt-cache-ro" }, { "prompt_cache_ro" }, nullptr },
        { { "--perplexity" }, { "logits_all" }, nullptr },
        { { "--all-logits" }, { "logits_all" }, nullptr },
        { { "--hellaswag" }, { "hellaswag" }, nullptr },
        { { "--winogrande" }, { "winogrande" }, nullptr },
        { { "--multiple-choice" }, { "multiple_choice" }, nullptr },
        { { "--kl-divergence" }, { "kl_divergence" }, nullptr },
        { { "--ignore-eos" }, { "ignore_eos" }, nullptr },
        { { "--penalize-nl" }, { "sparams.penalize_nl" }, nullptr },
        { { "--random-prompt" }, { "random_prompt" }, nullptr },
        { { "--in-prefix-bos" }, { "input_prefix_bos" }, nullptr },
        // -cb sets what is already the default
        { { "-cb" }, {}, [](const gpt_params & p) { EXPECT_TRUE(p.cont_batching); } },
        { { "--cont-batching" }, {}, nullptr },

        // integers
        { { "-t", "3" }, { "n_threads" }, [](const gpt_params & p) { EXPECT_EQ(p.n_threads, 3); } },
        { { "--threads", "0" }, hw_threads() == d.n_threads ? std::set<std::string>{} : std::set<std::string>{ "n_threads" },
          [](const gpt_params & p) { EXPECT_EQ(p.n_threads, hw_threads()); } },
        { { "-tb", "-2" }, { "n_threads_batch" }, [](const gpt_params & p) { EXPECT_EQ(p.n_threads_batch, hw_threads()); } },
        { { "--threads-batch", "5" }, { "n_threads_batch" }, [](const gpt_params & p) { EXPECT_EQ(p.n_threads_batch, 5); } },
        { { "-td", "6" }, { "n_threads_draft" }, [](const gpt_params & p) { EXPECT_EQ(p.n_threads_draft, 6); } },
        { { "--threads-draft", "0" }, { "n_threads_draft" }, [](const gpt_params & p) { EXPECT_EQ(p.n_threads_draft, hw_threads()); } },
        { { "-tbd", "7" }, { "n_threads_batch_draft" }, [](const gpt_params & p) { EXPECT_EQ(p.n_threads_batch_draft, 7); } },
        { { "--threads-batch-draft", "0" }, { "n_threads_batch_draft" }, nullptr },
        { { "-n", "17" }, { "n_predict" }, [](const gpt_params & p) { EXPECT_EQ(p.n_predict, 17); } },
        { { "--n-predict", "-2" }, { "n_predict" }, [](const gpt_params & p) { EXPECT_EQ(p.n_predict, -2); } },
        { { "-c", "256" }, { "n_ctx" }, [](const gpt_params & p) { EXPECT_EQ(p.n_ctx, 256); } },
        { { "--ctx-size", " +300xyz" }, { "n_ctx" }, [](const gpt_params & p) { EXPECT_EQ(p.n_ctx, 300); } },
        { { "--ctx_size", "256" }, { "n_ctx" }, [](const gpt_params & p) { EXPECT_EQ(p.n_ctx, 256); } },
        { { "-b", "64" }, { "n_batch" }, [](const gpt_params & p) { EXPECT_EQ(p.n_batch, 64); } },
        { { "--batch-size", "65" }, { "n_batch" }, nullptr },
        { { "-ub", "32" }, { "n_ubatch" }, [](const gpt_params & p) { EXPECT_EQ(p.n_ubatch, 32); } },
        { { "--ubatch-size", "33" }, { "n_ubatch" }, nullptr },
        { { "--keep", "-1" }, { "n_keep" }, [](const gpt_params & p) { EXPECT_EQ(p.n_keep, -1); } },
        { { "--draft", "9" }, { "n_draft" }, [](const gpt_params & p) { EXPECT_EQ(p.n_draft, 9); } },
        { { "--chunks", "4" }, { "n_chunks" }, [](const gpt_params & p) { EXPECT_EQ(p.n_chunks, 4); } },
        { { "-np", "3" }, { "n_parallel" }, [](const gpt_params & p) { EXPECT_EQ(p.n_parallel, 3); } },
        { { "--parallel", "4" }, { "n_parallel" }, nullptr },
        { { "-ns", "5" }, { "n_sequences" }, [](const gpt_params & p) { EXPECT_EQ(p.n_sequences, 5); } },
        { { "--sequences", "6" }, { "n_sequences" }, nullptr },
        { { "--grp-attn-n", "4" }, { "grp_attn_n" }, [](const gpt_params & p) { EXPECT_EQ(p.grp_attn_n, 4); } },
        { { "-gan", "2" }, { "grp_attn_n" }, nullptr },
        { { "--grp-attn-w", "1024" }, { "grp_attn_w" }, [](const gpt_params & p) { EXPECT_EQ(p.grp_attn_w, 1024); } },
        { { "-gaw", "256" }, { "grp_attn_w" }, nullptr },
        { { "--yarn-orig-ctx", "4096" }, { "yarn_orig_ctx" }, [](const gpt_params & p) { EXPECT_EQ(p.yarn_orig_ctx, 4096); } },
        { { "--top-k", "5" }, { "sparams.top_k" }, [](const gpt_params & p) { EXPECT_EQ(p.sparams.top_k, 5); } },
        { { "--repeat-last-n", "100" }, { "sparams.penalty_last_n", "sparams.n_prev" }, [](const gpt_params & p) {
             // n_prev is raised to at least the size of the penalty window: max(64, 100) = 100, so
             // one option changes two members.
             EXPECT_EQ(p.sparams.penalty_last_n, 100);
             EXPECT_EQ(p.sparams.n_prev, 100);
         } },
        { { "--repeat-last-n", "10" }, { "sparams.penalty_last_n" }, [](const gpt_params & p) {
             // A window of 10 is within the default n_prev of 64, and max(64, 10) = 64 leaves it
             // alone. That is why n_prev is missing from this row's set.
             EXPECT_EQ(p.sparams.penalty_last_n, 10);
             EXPECT_EQ(p.sparams.n_prev, 64);
         } },
        { { "--mirostat", "2" }, { "sparams.mirostat" }, [](const gpt_params & p) { EXPECT_EQ(p.sparams.mirostat, 2); } },
        { { "--gpu-layers", "10" }, { "n_gpu_layers" }, [](const gpt_params & p) { EXPECT_EQ(p.n_gpu_layers, 10); } },
        { { "-ngl", "11" }, { "n_gpu_layers" }, nullptr },
        { { "--n-gpu-layers", "12" }, { "n_gpu_layers" }, nullptr },
        { { "--gpu-layers-draft", "3" }, { "n_gpu_layers_draft" }, [](const gpt_params & p) { EXPECT_EQ(p.n_gpu_layers_draft, 3); } },
        { { "-ngld", "4" }, { "n_gpu_layers_draft" }, nullptr },
        { { "--n-gpu-layers-draft", "5" }, { "n_gpu_layers_draft" }, nullptr },
        { { "--main-gpu", "1" }, { "main_gpu" }, [](const gpt_params & p) { EXPECT_EQ(p.main_gpu, 1); } },
        { { "-mg", "2" }, { "main_gpu" }, nullptr },
        { { "--ppl-stride", "8" }, { "ppl_stride" }, [](const gpt_params & p) { EXPECT_EQ(p.ppl_stride, 8); } },
        { { "--ppl-output-type", "1" }, { "ppl_output_type" }, [](const gpt_params & p) { EXPECT_EQ(p.ppl_output_type, 1); } },
        { { "-ptc", "10" }, { "n_print" }, [](const gpt_params & p) { EXPECT_EQ(p.n_print, 10); } },
        { { "--print-token-count", "11" }, { "n_print" }, nullptr },
        { { "--hellaswag-tasks", "12" }, { "hellaswag_tasks" }, [](const gpt_params & p) { EXPECT_EQ(p.hellaswag_tasks, 12u); } },
        { { "--winogrande-tasks", "13" }, { "winogrande_tasks" }, [](const gpt_params & p) { EXPECT_EQ(p.winogrande_tasks, 13u); } },
        { { "--multiple-choice-tasks", "14" }, { "multiple_choice_tasks" }, [](const gpt_params & p) { EXPECT_EQ(p.multiple_choice_tasks, 14u); } },
        { { "-s", "42" }, { "seed" }, [](const gpt_params & p) { EXPECT_EQ(p.seed, 42u); } },
        { { "--seed", "4294967296" }, { "seed" }, [](const gpt_params & p) { EXPECT_EQ(p.seed, 0u); } }, // truncated to 32 bits

        // floats
        { { "--rope-freq-base", "50000" }, { "rope_freq_base" }, [](const gpt_params & p) { EXPECT_EQ(p.rope_freq_base, 50000.0f); } },
        { { "--rope-freq-scale", "0.5" }, { "rope_freq_scale" }, [](const gpt_params & p) { EXPECT_EQ(p.rope_freq_scale, 0.5f); } },
        { { "--rope-scale", "4" }, { "rope_freq_scale" }, [](const gpt_params & p) { EXPECT_EQ(p.rope_freq_scale, 0.25f); } },
        { { "--yarn-ext-factor", "0.5" }, { "yarn_ext_factor" }, nullptr },
        { { "--yarn-attn-factor", "2" }, { "yarn_attn_factor" }, nullptr },
        { { "--yarn-beta-fast", "16" }, { "yarn_beta_fast" }, nullptr },
        { { "--yarn-beta-slow", "2" }, { "yarn_beta_slow" }, nullptr },
        { { "--defrag-thold", "0.1" }, { "defrag_thold" }, [](const gpt_params & p) { EXPECT_FLOAT_EQ(p.defrag_thold, 0.1f); } },
        { { "-dt", "0.2" }, { "defrag_thold" }, nullptr },
        { { "--p-split", "0.3" }, { "p_split" }, [](const gpt_params & p) { EXPECT_FLOAT_EQ(p.p_split, 0.3f); } },
        { { "-ps", "0.4" }, { "p_split" }, nullptr },
        { { "--top-p", "0.5" }, { "sparams.top_p" }, [](const gpt_params & p) { EXPECT_EQ(p.sparams.top_p, 0.5f); } },
        { { "--min-p", "0.25" }, { "sparams.min_p" }, nullptr },
        { { "--temp", "0.5" }, { "sparams.temp" }, [](const gpt_params & p) { EXPECT_EQ(p.sparams.temp, 0.5f); } },
        { { "--temp", "-1" }, { "sparams.temp" }, [](const gpt_params & p) { EXPECT_EQ(p.sparams.temp, 0.0f); } },
        { { "--tfs", "0.5" }, { "sparams.tfs_z" }, nullptr },
        { { "--typical", "0.5" }, { "sparams.typical_p" }, nullptr },
        { { "--repeat-penalty", "1.3" }, { "sparams.penalty_repeat" }, nullptr },
        { { "--frequency-penalty", "0.5" }, { "sparams.penalty_freq" }, nullptr },
        { { "--presence-penalty", "0.5" }, { "sparams.penalty_present" }, nullptr },
        { { "--dynatemp-range", "0.5" }, { "sparams.dynatemp_range" }, nullptr },
        { { "--dynatemp-exp", "2" }, { "sparams.dynatemp_exponent" }, nullptr },
        { { "--mirostat-lr", "0.2" }, { "sparams.mirostat_eta" }, [](const gpt_params & p) { EXPECT_FLOAT_EQ(p.sparams.mirostat_eta, 0.2f); } },
        { { "--mirostat-ent", "3" }, { "sparams.mirostat_tau" }, [](const gpt_params & p) { EXPECT_EQ(p.sparams.mirostat_tau, 3.0f); } },
        { { "--cfg-scale", "2" }, { "sparams.cfg_scale" }, [](const gpt_params & p) { EXPECT_EQ(p.sparams.cfg_scale, 2.0f); } },

        // strings
        { { "-p", "hello" }, { "prompt" }, [](const gpt_params & p) { EXPECT_EQ(p.prompt, "hello"); } },
        { { "--prompt", "a", "-p", "b" }, { "prompt" }, [](const gpt_params & p) { EXPECT_EQ(p.prompt, "b"); } },
        { { "--prompt-cache", "c.bin" }, { "path_prompt_cache" }, nullptr },
        { { "-m", "x.gguf" }, { "model" }, [](const gpt_params & p) { EXPECT_EQ(p.model, "x.gguf"); } },
        { { "--model", "y.gguf" }, { "model" }, nullptr },
        { { "-md", "d.gguf" }, { "model_draft" }, nullptr },
        { { "--model-draft", "d.gguf" }, { "model_draft" }, nullptr },
        { { "-a", "al" }, { "model_alias" }, nullptr },
        { { "--alias", "al" }, { "model_alias" }, nullptr },
        { { "-mu", "u" }, { "model_url" }, nullptr },
        { { "--model-url", "u" }, { "model_url" }, nullptr },
        { { "-hfr", "r" }, { "hf_repo", "hf_file" }, [](const gpt_params & p) { EXPECT_EQ(p.hf_file, p.model); } },
        { { "--hf-repo", "r", "-hff", "f" }, { "hf_repo", "hf_file" }, [](const gpt_params & p) { EXPECT_EQ(p.hf_file, "f"); } },
        { { "--hf-file", "f" }, { "hf_file" }, nullptr },
        { { "--lora-base", "b" }, { "lora_base" }, nullptr },
        { { "--mmproj", "m" }, { "mmproj" }, nullptr },
        { { "--image", "i.png" }, { "image" }, nullptr },
        { { "-lcs", "s" }, { "lookup_cache_static" }, nullptr },
        { { "--lookup-cache-static", "s" }, { "lookup_cache_static" }, nullptr },
        { { "-lcd", "d" }, { "lookup_cache_dynamic" }, nullptr },
        { { "--lookup-cache-dynamic", "d" }, { "lookup_cache_dynamic" }, nullptr },
        { { "--save-all-logits", "l" }, { "logits_file" }, nullptr },
        { { "--kl-divergence-base", "l" }, { "logits_file" }, nullptr },
        { { "--in-prefix", "pre" }, { "input_prefix" }, nullptr },
        { { "--in-suffix", "suf" }, { "input_suffix" }, nullptr },
        { { "--grammar", "root ::= \"a\"" }, { "sparams.grammar" }, nullptr },
        { { "--cfg-negative-prompt", "neg" }, { "sparams.cfg_negative_prompt" }, nullptr },
        { { "-ctk", "q8_0" }, { "cache_type_k" }, [](const gpt_params & p) { EXPECT_EQ(p.cache_type_k, "q8_0"); } },
        { { "--cache-type-k", "bogus" }, { "cache_type_k" }, nullptr }, // validated only when used
        { { "-ctv", "q4_0" }, { "cache_type_v" }, nullptr },
        { { "--cache-type-v", "f32" }, { "cache_type_v" }, nullptr },
        { { "-r", "User:", "--reverse-prompt", "Bot:" }, { "antiprompt" }, [](const gpt_params & p) {
             // Each use adds to the list instead of replacing it, and both spellings feed the same
             // list.
             EXPECT_EQ(p.antiprompt, (std::vector<std::string>{ "User:", "Bot:" }));
         } },
        { { "-ld", "logs" }, { "logdir" }, [](const gpt_params & p) { EXPECT_EQ(p.logdir, "logs/"); } },
        { { "--logdir", "logs/" }, { "logdir" }, [](const gpt_params & p) { EXPECT_EQ(p.logdir, "logs/"); } },
        // an empty directory leaves logging off
        { { "--logdir", "" }, {}, [](const gpt_params & p) { EXPECT_EQ(p.logdir, ""); } },

        // enumerations
        { { "--rope-scaling", "none" }, { "rope_scaling_type" }, [](const gpt_params & p) { EXPECT_EQ(p.rope_scaling_type, LLAMA_ROPE_SCALING_TYPE_NONE); } },
        { { "--rope-scaling", "linear" }, { "rope_scaling_type" }, [](const gpt_params & p) { EXPECT_EQ(p.rope_scaling_type, LLAMA_ROPE_SCALING_TYPE_LINEAR); } },
        { { "--rope-scaling", "yarn" }, { "rope_scaling_type" }, [](const gpt_params & p) { EXPECT_EQ(p.rope_scaling_type, LLAMA_ROPE_SCALING_TYPE_YARN); } },
        { { "--pooling", "none" }, { "pooling_type" }, [](const gpt_params & p) { EXPECT_EQ(p.pooling_type, LLAMA_POOLING_TYPE_NONE); } },
        { { "--pooling", "mean" }, { "pooling_type" }, [](const gpt_params & p) { EXPECT_EQ(p.pooling_type, LLAMA_POOLING_TYPE_MEAN); } },
        { { "--pooling", "cls" }, { "pooling_type" }, [](const gpt_params & p) { EXPECT_EQ(p.pooling_type, LLAMA_POOLING_TYPE_CLS); } },
        { { "--numa", "distribute" }, { "numa" }, [](const gpt_params & p) { EXPECT_EQ(p.numa, GGML_NUMA_STRATEGY_DISTRIBUTE); } },
        { { "--numa", "" }, { "numa" }, [](const gpt_params & p) { EXPECT_EQ(p.numa, GGML_NUMA_STRATEGY_DISTRIBUTE); } },
        { { "--numa", "isolate" }, { "numa" }, [](const gpt_params & p) { EXPECT_EQ(p.numa, GGML_NUMA_STRATEGY_ISOLATE); } },
        { { "--numa", "numactl" }, { "numa" }, [](const gpt_params & p) { EXPECT_EQ(p.numa, GGML_NUMA_STRATEGY_NUMACTL); } },
        { { "--split-mode", "none" }, { "split_mode" }, [](const gpt_params & p) { EXPECT_EQ(p.split_mode, LLAMA_SPLIT_MODE_NONE); } },
        { { "-sm", "row" }, { "split_mode" }, [](const gpt_params & p) { EXPECT_EQ(p.split_mode, LLAMA_SPLIT_MODE_ROW); } },
        { { "-sm", "row", "-sm", "layer" }, {}, [](const gpt_params & p) { EXPECT_EQ(p.split_mode, LLAMA_SPLIT_MODE_LAYER); } },

        // composite values
        { { "--samplers", "top_k;temp;bogus;min_p" }, { "sparams.samplers_sequence" }, [](const gpt_params & p) {
             // The sampler types are character values, so the sequence can be read as a string.
             // top_k gives k, the short name temp gives t, bogus is dropped without an error and
             // min_p gives m.
             EXPECT_EQ(std::string(p.sparams.samplers_sequence.begin(), p.sparams.samplers_sequence.end()), "ktm");
         } },
        { { "--sampling-seq", "kxm" }, { "sparams.samplers_sequence" }, [](const gpt_params & p) {
             // Here each letter stands for one sampler. The unknown x is skipped, and k and m keep
             // their order.
             EXPECT_EQ(std::string(p.sparams.samplers_sequence.begin(), p.sparams.samplers_sequence.end()), "km");
         } },
        { { "--lora", "a.bin" }, { "lora_adapter", "use_mmap" }, [](const gpt_params & p) {
             // ASSERT guards the indexing below. It returns from this lambda alone, so the loop
             // still goes on to the next row.
             ASSERT_EQ(p.lora_adapter.size(), 1u);
             EXPECT_EQ(std::get<0>(p.lora_adapter[0]), "a.bin");
             // --lora takes no scale and stores 1.0.
             EXPECT_EQ(std::get<1>(p.lora_adapter[0]), 1.0f);
             // Giving an adapter also turns memory mapping off, which is why use_mmap is in the
             // expected set of both LoRA rows.
             EXPECT_FALSE(p.use_mmap);
         } },
        { { "--lora-scaled", "b.bin", "0.5", "--lora", "c.bin" }, { "lora_adapter", "use_mmap" }, [](const gpt_params & p) {
             ASSERT_EQ(p.lora_adapter.size(), 2u);
             // Adapters keep their command-line order, whichever of the two options added them.
             // --lora-scaled takes two values, the path and then the scale.
             EXPECT_EQ(p.lora_adapter[0], std::make_tuple(std::string("b.bin"), 0.5f));
             EXPECT_EQ(p.lora_adapter[1], std::make_tuple(std::string("c.bin"), 1.0f));
         } },
        { { "--control-vector", "v.gguf", "--control-vector-scaled", "w.gguf", "-2" }, { "control_vectors" }, [](const gpt_params & p) {
             // Both options append to one list. The plain form gets strength 1.0, and the scaled
             // form takes "-2" as its number although it starts with a dash like an option.
             ASSERT_EQ(p.control_vectors.size(), 2u);
             EXPECT_EQ(p.control_vectors[0].fname, "v.gguf");
             EXPECT_EQ(p.control_vectors[0].strength, 1.0f);
             EXPECT_EQ(p.control_vectors[1].fname, "w.gguf");
             EXPECT_EQ(p.control_vectors[1].strength, -2.0f);
         } },
        { { "--control-vector-layer-range", "3", "5" }, { "control_vector_layer_start", "control_vector_layer_end" }, [](const gpt_params & p) {
             // One option with two values, so both ends of the range count as changed.
             EXPECT_EQ(p.control_vector_layer_start, 3);
             EXPECT_EQ(p.control_vector_layer_end, 5);
         } },
        { { "-l", "15043+1" }, { "sparams.logit_bias" }, [](const gpt_params & p) {
             // The sign separates the token id from the bias and belongs to the bias: "15043+1" is
             // token 15043 with +1.0.
             EXPECT_EQ(p.sparams.logit_bias, (std::unordered_map<llama_token, float>{ { 15043, 1.0f } }));
         } },
        { { "--logit-bias", "7-0.5", "-l", "7+2", "-l", "8-inf" }, { "sparams.logit_bias" }, [](const gpt_params & p) {
             // Three options leave two entries, because token 7 is given twice. The later bias
             // replaces the earlier one: the result is 2.0 and not the sum, -0.5 + 2 = 1.5.
             EXPECT_EQ(p.sparams.logit_bias.size(), 2u);
             EXPECT_EQ(p.sparams.logit_bias.at(7), 2.0f);
             // "8-inf" splits into 8 and "-inf", which float parsing accepts as negative infinity.
             EXPECT_EQ(p.sparams.logit_bias.at(8), -INFINITY);
         } },
        { { "--override-kv", "a.b=int:7" }, { "kv_overrides" }, [](const gpt_params & p) {
             // One override yields two entries. After a successful parse an entry with an empty
             // key closes the list, so code that walks the array can stop there without a count.
             ASSERT_EQ(p.kv_overrides.size(), 2u);
             EXPECT_STREQ(p.kv_overrides[0].key, "a.b");
             EXPECT_EQ(p.kv_overrides[0].tag, LLAMA_KV_OVERRIDE_TYPE_INT);
             EXPECT_EQ(p.kv_overrides[0].int_value, 7);
             EXPECT_EQ(p.kv_overrides[1].key[0], 0);
         } },
        { { "--override-kv", "x=float:1.5", "--override-kv", "y=bool:false", "--override-kv", "z=int:-9000000000" },
          { "kv_overrides" }, [](const gpt_params & p) {
             // Three overrides and a single terminator, not one terminator per option.
             ASSERT_EQ(p.kv_overrides.size(), 4u);
             EXPECT_EQ(p.kv_overrides[0].tag, LLAMA_KV_OVERRIDE_TYPE_FLOAT);
             EXPECT_EQ(p.kv_overrides[0].float_value, 1.5);
             EXPECT_EQ(p.kv_overrides[1].tag, LLAMA_KV_OVERRIDE_TYPE_BOOL);
             EXPECT_FALSE(p.kv_overrides[1].bool_value);
             // -9000000000 is below the 32-bit minimum of -2147483648, so this holds only if the
             // number is parsed and stored with 64 bits.
             EXPECT_EQ(p.kv_overrides[2].int_value, -9000000000LL);
             EXPECT_EQ(p.kv_overrides[3].key[0], 0);
         } },
        { { "--override-kv", std::string(127, 'k') + "=bool:true" }, { "kv_overrides" }, [](const gpt_params & p) {
             // 127 characters is the longest key accepted. InvalidValues has the same kind of
             // override with 128, which is refused as malformed.
             EXPECT_EQ(strlen(p.kv_overrides[0].key), 127u);
             EXPECT_TRUE(p.kv_overrides[0].bool_value);
         } },
        { { "-ts", "3,1" }, { "tensor_split" }, [](const gpt_params & p) {
             // The shares are stored as given, 3 and 1, and are not scaled to a sum of 1. Entries
             // without a share stay zero.
             EXPECT_EQ(p.tensor_split[0], 3.0f);
             EXPECT_EQ(p.tensor_split[1], 1.0f);
             for (int j = 2; j < 128; ++j) {
                 EXPECT_EQ(p.tensor_split[j], 0.0f);
             }
         } },
        { { "--tensor-split", "1//2,,,0.5/" }, { "tensor_split" }, [](const gpt_params & p) {
             // Comma and slash both separate parts, and a run of them counts as one separator.
             // "1//2,,,0.5/" thus has three parts, 1, 2 and 0.5, and the trailing slash adds none.
             EXPECT_EQ(p.tensor_split[0], 1.0f);
             EXPECT_EQ(p.tensor_split[1], 2.0f);
             EXPECT_EQ(p.tensor_split[2], 0.5f);
             EXPECT_EQ(p.tensor_split[3], 0.0f);
         } },
        { { "-ts", "1,2,3,4,5,6,7,8,9,10,11,12,13,14,15" }, { "tensor_split" }, [](const gpt_params & p) {
             // Fifteen parts are still accepted; the same list with a sixteenth is among the
             // errors in InvalidValues.
             EXPECT_EQ(p.tensor_split[14], 15.0f);
             EXPECT_EQ(p.tensor_split[15], 0.0f);
         } },
        { { "-ts", "" }, {}, nullptr }, // no parts: every share stays 0
    };
    for (const OptionCase & c : cases) {
        // The arguments are quoted in the trace so that empty ones and leading blanks can be seen
        // when a row fails.
        std::string line;
        for (const auto & a : c.args) {
            line += "'" + a + "' ";
        }
        SCOPED_TRACE(line);
        const gpt_params p = parse(c.args);
        // A failure here prints both sets of names, which shows at once which member is missing or
        // extra.
        EXPECT_EQ(changed(d, p), c.fields);
        if (c.check) {
            c.check(p);
        }
    }
}

// Covers options whose value is read from a file. They differ in whether they add to earlier text
// and in what happens to a final newline. -f and --cfg-negative-prompt-file append and drop one
// newline, --grammar-file appends and keeps it, and -bf replaces the prompt and keeps the bytes as
// they are.
TEST(CommonArgs, FileOptions) {
    TempFile text("def\n");
    TempFile two_newlines("x\n\n");
    // The length 5 is needed: without it the string would end at the zero byte and hold only the
    // first three characters. These bytes show whether carriage returns and zeros survive the
    // reading.
    TempFile binary(std::string("a\r\n\0b", 5));

    gpt_params p = parse({ "-p", "abc", "-f", text.path });
    // "abc" followed by "def\n" less its final newline.
    EXPECT_EQ(p.prompt, "abcdef");
    EXPECT_EQ(p.prompt_file, text.path);
    // Just one newline goes, so of the two in the file one is left.
    EXPECT_EQ(parse({ "--file", two_newlines.path }).prompt, "x\n");

    // -bf reports on stderr, so the capture has to start before the parse. It is closed before the
    // checks, whose own output then isn't swallowed.
    testing::internal::CaptureStderr();
    p = parse({ "-p", "abc", "-bf", binary.path });
    const std::string err = testing::internal::GetCapturedStderr();
    // "abc" is gone, since the binary file takes the place of the prompt given before it.
    EXPECT_EQ(p.prompt, std::string("a\r\n\0b", 5));
    EXPECT_EQ(p.prompt_file, binary.path);
    EXPECT_EQ(err, "Read 5 bytes from binary file " + binary.path + "\n");

    p = parse({ "--grammar", "g", "--grammar-file", text.path });
    EXPECT_EQ(p.sparams.grammar, "gdef\n");
    p = parse({ "--cfg-negative-prompt", "n", "--cfg-negative-prompt-file", two_newlines.path });
    // "n" plus the file's "x\n\n" less one newline.
    EXPECT_EQ(p.sparams.cfg_negative_prompt, "nx\n");

    // The same failure through each of these options: the file that can't be opened is reported on
    // stderr, parsing goes on to -c, and the exception follows at the end.
    for (const char * opt : { "-f", "--file", "-bf", "--binary-file", "--grammar-file", "--cfg-negative-prompt-file" }) {
        testing::internal::CaptureStderr();
        gpt_params q;
        const std::string msg = parse_error({ opt, "/nonexistent/prompt.txt", "-c", "5" }, q);
        const std::string out = testing::internal::GetCapturedStderr();
        // The message names -c, the option read last, and not the one that failed, because the
        // exception comes after the rest of the command line has been read. The file is identified
        // by the stderr text instead.
        EXPECT_EQ(msg, "error: invalid parameter for argument: -c") << opt;
        EXPECT_EQ(out, "error: failed to open file '/nonexistent/prompt.txt'\n") << opt;
        EXPECT_EQ(q.n_ctx, 5); // later options still take effect
        // A file that can't be opened leaves prompt_file unset.
        EXPECT_EQ(q.prompt_file, "");
    }
}

// Command lines that are refused, each with its full exception text and full stderr text. The
// messages come in three kinds: a bad or missing value, an unknown option and a forbidden
// combination. The last kind ends in a newline and the other two don't, so a new row has to copy
// the text exactly.
TEST(CommonArgs, InvalidValues) {
    // stderr_text is empty where nothing may be printed; the --override-kv rows are the ones that
    // expect a line of detail there.
    struct Case {
        std::vector<std::string> args;
        std::string              error;
        std::string              stderr_text;
    };
    const std::string invalid = "error: invalid parameter for argument: ";
    // Several rows sit just past a limit: 16 parts for -ts, a key of 128 characters, "15043+" with
    // no number after the sign. Underscores become dashes only in options with two dashes, so
    // --bogus_opt is reported as --bogus-opt while -c_x keeps its underscore. --prompt-cache-all
    // conflicts with -i, --instruct and --interactive-first, and the rows place it both before and
    // after them.
    const Case cases[] = {
        { { "-c" }, invalid + "-c", "" },
        { { "-ctk" }, invalid + "-ctk", "" },
        { { "-ctv" }, invalid + "-ctv", "" },
        { { "--lora-scaled", "a.bin" }, invalid + "--lora-scaled", "" },
        { { "--control-vector-layer-range", "1" }, invalid + "--control-vector-layer-range", "" },
        { { "--rope-scaling", "foo" }, invalid + "--rope-scaling", "" },
        { { "--pooling", "max" }, invalid + "--pooling", "" },
        { { "--numa", "mirror" }, invalid + "--numa", "" },
        { { "-sm", "rows" }, invalid + "-sm", "" },
        { { "-ts", "1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16" }, invalid + "-ts", "" },
        { { "-l", "15043*1" }, invalid + "-l", "" },
        { { "-l", "15043+" }, invalid + "-l", "" },
        { { "-l", "15043+x" }, invalid + "-l", "" },
        { { "-l", "x+1" }, invalid + "-l", "" },
        { { "--override-kv", "a.b=str:x" }, invalid + "--override-kv", "error: Invalid type for KV override: a.b=str:x\n" },
        { { "--override-kv", "a.b" }, invalid + "--override-kv", "error: Malformed KV override: a.b\n" },
        { { "--override-kv", std::string(128, 'k') + "=int:1" }, invalid + "--override-kv",
          "error: Malformed KV override: " + std::string(128, 'k') + "=int:1\n" },
        { { "--override-kv", "f=bool:yes" }, invalid + "--override-kv", "error: Invalid boolean value for KV override: f=bool:yes\n" },
        { { "-c_x", "1" }, "error: unknown argument: -c_x", "" },
        { { "--bogus_opt" }, "error: unknown argument: --bogus-opt", "" },
        { { "-j", "{}" }, "error: unknown argument: -j", "" },
        { { "--prompt-cache-all", "-i" }, "error: --prompt-cache-all not supported in interactive mode yet\n", "" },
        { { "--instruct", "--prompt-cache-all" }, "error: --prompt-cache-all not supported in interactive mode yet\n", "" },
        { { "--interactive-first", "--prompt-cache-all" }, "error: --prompt-cache-all not supported in interactive mode yet\n", "" },
    };
    for (const Case & c : cases) {
        SCOPED_TRACE(c.args[0]);
        // One stderr capture can be open at a time, so it is closed again before the next row
        // starts.
        testing::internal::CaptureStderr();
        gpt_params p;
        const std::string msg = parse_error(c.args, p);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(msg, c.error);
        // Compared for the empty case as well, so unexpected output fails the row.
        EXPECT_EQ(err, c.stderr_text);
    }
}

// A refused option leaves its member alone and does not stop the parse. To see this, the tests
// read the record after the exception, which works because parse_error fills the caller's object.
TEST(CommonArgs, InvalidValuesChangeNothingButLaterOptionsApply) {
    gpt_params p;
    // --rope-scaling is the option that fails, but --top-k is read last and so is the one named.
    // Its value 5 is still stored.
    EXPECT_EQ(parse_error({ "--rope-scaling", "foo", "--top-k", "5" }, p), "error: invalid parameter for argument: --top-k");
    EXPECT_EQ(p.sparams.top_k, 5);
    EXPECT_EQ(p.rope_scaling_type, LLAMA_ROPE_SCALING_TYPE_UNSPECIFIED);

    gpt_params q;
    // -n was complete before -c ran out of values, so n_predict holds 3 while n_ctx keeps its
    // default of 512.
    EXPECT_EQ(parse_error({ "-n", "3", "-c" }, q), "error: invalid parameter for argument: -c");
    EXPECT_EQ(q.n_ctx, 512);
    EXPECT_EQ(q.n_predict, 3);

    gpt_params r;
    // A starting value other than the default shows that a refused -ts writes nothing. If the
    // parts were stored before they were counted, this entry would be 1, and if the array were
    // cleared first, it would be 0.
    r.tensor_split[0] = 7.0f;
    testing::internal::CaptureStderr();
    parse_error({ "-ts", "1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16" }, r);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.tensor_split[0], 7.0f);

    gpt_params s;
    parse_error({ "--override-kv", "a=str:1", "--override-kv", "b=int:2" }, s);
    // the valid override is kept; the terminator is added only on success
    ASSERT_EQ(s.kv_overrides.size(), 1u);
    // The refused override leaves no gap, so b sits at index 0.
    EXPECT_STREQ(s.kv_overrides[0].key, "b");
}

// Text that std::stoi, std::stof or std::stoul can't convert lets the library's own exception out
// of the parser, unlike the refused values above, whose message names an option. The expected text
// is the name of the conversion function, as libstdc++ words it.
TEST(CommonArgs, NumberConversionErrors) {
    struct Case {
        std::vector<std::string> args;
        std::string              what;
    };
    // "99999999999" is a number but exceeds int, which gives std::out_of_range, while "abc" and ""
    // hold no number and give std::invalid_argument. In ",3" the leading comma leaves an empty
    // first part, which std::stof refuses; separators further on don't have this effect.
    const Case cases[] = {
        { { "-c", "abc" }, "stoi" },       { { "-c", "99999999999" }, "stoi" }, { { "--temp", "x" }, "stof" },
        { { "-s", "x" }, "stoul" },        { { "-ts", ",3" }, "stof" },         { { "--top-k", "" }, "stoi" },
        { { "--lora-scaled", "a", "q" }, "stof" },
    };
    for (const Case & c : cases) {
        Argv a(c.args);
        gpt_params p;
        try {
            gpt_params_parse_ex(a.argc(), a.argv(), p);
            // Reached when nothing was thrown. The failure isn't fatal, so the remaining rows are
            // still tried.
            ADD_FAILURE() << c.args[0] << " parsed";
        } catch (const std::logic_error & e) {
            // std::logic_error is the common base of both exception types, so one handler serves
            // the whole table.
            EXPECT_EQ(std::string(e.what()), c.what) << c.args[0];
        }
    }
}

// -e rewrites the prompt, the input prefix and suffix, the reverse prompts and the negative
// prompt, but leaves the grammar as typed.
TEST(CommonArgs, EscapesRunOnPromptsOnly) {
    // A doubled backslash in the source is one backslash on the command line. The prompt arrives
    // as four characters, the letter a, a backslash, n and b, and becomes three.
    const gpt_params p = parse({ "-e", "-p", "a\\nb", "--in-prefix", "\\t", "--in-suffix", "\\x41", "-r", "\\\"q\\\"",
                                 "--cfg-negative-prompt", "\\'", "--grammar", "\\n" });
    EXPECT_EQ(p.prompt, "a\nb");
    EXPECT_EQ(p.input_prefix, "\t");
    // Hex 41 is 65, the letter A.
    EXPECT_EQ(p.input_suffix, "A");
    EXPECT_EQ(p.antiprompt[0], "\"q\"");
    EXPECT_EQ(p.sparams.cfg_negative_prompt, "'");
    // Still two characters, a backslash and an n.
    EXPECT_EQ(p.sparams.grammar, "\\n");
    // without -e nothing is rewritten
    EXPECT_EQ(parse({ "-p", "a\\nb" }).prompt, "a\\nb");
}

// Each pair holds an input and the text it must turn into. An input without a valid escape has to
// come back unchanged, so the function has no error case here.
TEST(CommonArgs, ProcessEscapes) {
    // Inputs as the function sees them: \x needs two hex digits, so \x41\x42c gives ABc with the c
    // left as text, while \x4 and \x4g stay as they are. The unknown \q and a lone backslash at
    // the end keep their backslash. A doubled backslash becomes one and isn't read again, so \\n
    // gives a backslash and an n, not a newline. Three backslashes give two, one from the pair and
    // the last one kept.
    const std::pair<std::string, std::string> cases[] = {
        { "a\\nb", "a\nb" },     { "\\r\\t", "\r\t" },   { "\\'\\\"", "'\"" },
        { "\\\\n", "\\n" },      { "\\x41", "A" },       { "\\x41\\x42c", "ABc" },
        { "\\x4", "\\x4" },      { "\\x", "\\x" },       { "\\x4g", "\\x4g" },
        { "\\q", "\\q" },        { "end\\", "end\\" },   { "", "" },
        { "\\x00z", std::string("\0z", 2) },             { "\\xff", "\xff" },
        { "\\\\\\", "\\\\" },
    };
    for (const auto & c : cases) {
        // The function rewrites its argument in place, and the table is const, so it works on a
        // copy.
        std::string s = c.first;
        process_escapes(s);
        EXPECT_EQ(s, c.second) << c.first;
    }
}

// Conversions between sampler names, letters and types. For names and letters alike, order and
// repeats are kept, and entries that aren't recognised are dropped without an error, so an empty
// result is possible.
TEST(CommonArgs, SamplerNames) {
    // The value of a type is its letter, so copying a list of types into a string spells out the
    // sequence.
    auto letters = [](const std::vector<llama_sampler_type> & v) { return std::string(v.begin(), v.end()); };
    EXPECT_EQ(letters(sampler_types_from_names({ "top_k", "top_p", "typical_p", "min_p", "tfs_z", "temperature" }, false)),
              "kpymft");
    // Other spellings, accepted when the second argument is true. Several lead to one type: top-p
    // and nucleus both give p, so these nine names give the nine letters kppyymfft. With false the
    // same list gives nothing.
    const std::vector<std::string> alt = { "top-k", "top-p", "nucleus", "typical-p", "typical", "min-p", "tfs-z", "tfs", "temp" };
    EXPECT_EQ(letters(sampler_types_from_names(alt, true)), "kppyymfft");
    EXPECT_EQ(letters(sampler_types_from_names(alt, false)), "");
    // Matching is case-sensitive, so TOP_K is dropped, while the repeated top_k stays twice. The
    // flag adds spellings and doesn't replace the full names.
    EXPECT_EQ(letters(sampler_types_from_names({ "temp", "top_k", "top_k", "TOP_K" }, true)), "tkk");
    EXPECT_EQ(letters(sampler_types_from_chars("kfypmtkk")), "kfypmtkk");
    // K, the blank and x are not sampler letters, and the text ends at the zero byte, so the m
    // behind it isn't reached.
    EXPECT_EQ(letters(sampler_types_from_chars("K x\0m")), "");
    EXPECT_EQ(letters(sampler_types_from_chars("kxm")), "km");
    for (const char * name : { "top_k", "top_p", "typical_p", "min_p", "tfs_z", "temperature" }) {
        // There and back for each full name. at(0) throws if a name isn't recognised, where [0] on
        // an empty list would be undefined.
        EXPECT_EQ(sampler_type_to_name_string(sampler_types_from_names({ name }, false).at(0)), name);
    }
    // A value that is no known sampler has an empty name.
    EXPECT_EQ(sampler_type_to_name_string((llama_sampler_type) 'q'), "");
}

// The exits of gpt_params_parse: help and version end with status 0, every
// error with status 1 after the message and the help text.
TEST(CommonArgsDeathTest, ParseExits) {
    // In this style the child process starts the test program anew and runs just this test,
    // instead of only forking, which is unreliable once other threads are running.
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    // The body runs in the child process, so the exit ends that process and not the test run.
    auto run = [](std::vector<std::string> args) {
        Argv a(std::move(args));
        gpt_params p;
        gpt_params_parse(a.argc(), a.argv(), p);
        // 7 differs from the expected 0 and 1, so a parse that returns instead of exiting fails
        // the test.
        exit(7); // not reached
    };
    // Death tests match their pattern against stderr. The empty pattern accepts any text there, so
    // for the two help options just the exit status counts.
    EXPECT_EXIT(run({ "-h" }), testing::ExitedWithCode(0), "");
    EXPECT_EXIT(run({ "--help" }), testing::ExitedWithCode(0), "");
    // ^ and $ tie the pattern to both ends, so this must be the whole of stderr. The parentheses
    // are escaped because they would otherwise form a group.
    EXPECT_EXIT(run({ "--version" }), testing::ExitedWithCode(0), "^version: 999 \\(OSTRELLE\\)\nbuilt with OSRL for OSRL\n$");
    // The anchors also show that the message stands alone on stderr. The help text that goes with
    // it is printed to stdout, where usage_of picks it up.
    EXPECT_EXIT(run({ "--bogus" }), testing::ExitedWithCode(1), "^error: unknown argument: --bogus\n$");
    EXPECT_EXIT(run({ "-c" }), testing::ExitedWithCode(1), "^error: invalid parameter for argument: -c\n$");
    // The conversion exceptions that gpt_params_parse_ex lets through are turned into a message
    // and status 1 here, whether the text held no number or one too large.
    EXPECT_EXIT(run({ "-c", "abc" }), testing::ExitedWithCode(1), "^stoi\n$");
    EXPECT_EXIT(run({ "-c", "99999999999" }), testing::ExitedWithCode(1), "^stoi\n$");
    EXPECT_EXIT(run({ "--temp", "warm" }), testing::ExitedWithCode(1), "^stof\n$");
}

// Since refused input ends the process, coming back at all already goes with success; the stored
// value is checked along with the result.
TEST(CommonArgs, ParseReturnsTrue) {
    Argv a({ "-c", "128" });
    gpt_params p;
    EXPECT_TRUE(gpt_params_parse(a.argc(), a.argv(), p));
    EXPECT_EQ(p.n_ctx, 128);
}

// Handles one option at a time. The result says whether the option is known, invalid whether its
// value was unusable, and i moves on to the last argument used, so that a caller's own step leads
// to the next option.
TEST(CommonArgs, FindArg) {
    Argv a({ "-c", "99", "--nothing" });
    gpt_params p;
    // Index 0 is the program name, so -c is at 1, its value at 2 and --nothing at 3.
    int i = 1;
    bool invalid = false;
    EXPECT_TRUE(gpt_params_find_arg(a.argc(), a.argv(), "-c", p, i, invalid));
    EXPECT_EQ(i, 2);
    EXPECT_EQ(p.n_ctx, 99);
    EXPECT_FALSE(invalid);
    i = 3;
    // For an unknown option i stays where it is, so a caller can still tell which argument was
    // meant.
    EXPECT_FALSE(gpt_params_find_arg(a.argc(), a.argv(), "--nothing", p, i, invalid));
    EXPECT_EQ(i, 3);
    // a missing value consumes nothing
    i = 3;
    // The option name is passed apart from argv, so -n can be tried at the last position. It is
    // known, hence true, but no value follows: i steps to 4, which equals argc(), and n_predict
    // keeps its default of -1.
    EXPECT_TRUE(gpt_params_find_arg(a.argc(), a.argv(), "-n", p, i, invalid));
    EXPECT_TRUE(invalid);
    EXPECT_EQ(i, 4);
    EXPECT_EQ(p.n_predict, -1);
}

// ---------------------------------------------------------------------------
// Help text

std::string usage_of(const gpt_params & p) {
    // There are no options, yet the program name that Argv adds still appears in the usage line as
    // "prog".
    Argv a({});
    testing::internal::CaptureStdout();
    gpt_print_usage(a.argc(), a.argv(), p);
    return testing::internal::GetCapturedStdout();
}

// Splits at newlines and leaves them out. A blank line gives an empty string, and a newline at the
// very end adds no further element.
std::vector<std::string> lines_of(const std::string & text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Fixes the set and the order of the help entries by their first form. Adding, removing or moving
// an entry in the help needs the same change in the list below.
TEST(CommonUsage, EntriesInOrder) {
    const std::string text = usage_of(gpt_params());
    // rfind with position 0 can match at the start alone, so this is a starts-with test. The same
    // idiom is used on single lines below.
    ASSERT_EQ(text.rfind("\nusage: prog [options]\n\noptions:\n", 0), 0u);
    // With fewer than two characters, size() - 2 would wrap around to a huge index and substr
    // would throw.
    ASSERT_GE(text.size(), 2u);
    EXPECT_EQ(text.substr(text.size() - 2), "\n\n");

    std::vector<std::string> firsts;
    for (const std::string & line : lines_of(text)) {
        // An entry begins with two blanks and a dash. Continuation lines are indented further and
        // don't match.
        if (line.rfind("  -", 0) == 0) {
            // Takes the text from index 2 up to the first comma or blank. In "  -t N, --threads N"
            // that blank is at 4, so substr(2, 2) gives "-t". If neither follows, npos - 2 is
            // still longer than the line and the rest of it is taken.
            firsts.push_back(line.substr(2, line.find_first_of(", \n", 2) - 2));
        }
    }
    // Further spellings are not listed, so -t stands for --threads too.
    const std::vector<std::string> want = {
        "-h", "--version", "-i", "--interactive-first", "-ins", "-cml", "--multiline-input", "-r", "--color", "-s",
        "-t", "-tb", "-td", "-tbd", "-p", "-e", "--prompt-cache", "--prompt-cache-all", "--prompt-cache-ro",
        "--random-prompt", "--in-prefix-bos", "--in-prefix", "--in-suffix", "-f", "-bf", "-n", "-c", "-b", "-ub",
        "--samplers", "--sampling-seq", "--top-k", "--top-p", "--min-p", "--tfs", "--typical", "--repeat-last-n",
        "--repeat-penalty", "--presence-penalty", "--frequency-penalty", "--dynatemp-range", "--dynatemp-exp",
        "--mirostat", "--mirostat-lr", "--mirostat-ent", "-l", "--grammar", "--grammar-file",
        "--cfg-negative-prompt", "--cfg-negative-prompt-file", "--cfg-scale", "--rope-scaling", "--rope-scale",
        "--rope-freq-base", "--rope-freq-scale", "--yarn-orig-ctx", "--yarn-ext-factor", "--yarn-attn-factor",
        "--yarn-beta-slow", "--yarn-beta-fast", "--pooling", "-dt", "--ignore-eos", "--penalize-nl", "--temp",
        "--all-logits", "--hellaswag", "--hellaswag-tasks", "--winogrande", "--winogrande-tasks",
        "--multiple-choice", "--multiple-choice-tasks", "--kl-divergence", "--keep", "--draft", "--chunks", "-np",
        "-ns", "-ps", "-cb", "--mmproj", "--image", "--mlock", "--no-mmap", "--numa", "-ngl", "-ngld", "-sm", "-ts",
        "-mg", "--verbose-prompt", "--no-display-prompt", "-gan", "-gaw", "-dkvc", "-nkvo", "-ctk", "-ctv",
        "--simple-io", "--lora", "--lora-scaled", "--lora-base", "--control-vector", "--control-vector-scaled",
        "--control-vector-layer-range", "-m", "-md", "-mu", "-hfr", "-hff", "-ld", "-lcs", "-lcd", "--override-kv",
        "-ptc",
    };
    EXPECT_EQ(firsts, want);
}

// Checks the layout of the help and not its words: help text starts at index 24, either beside the
// option forms or on the line below them.
TEST(CommonUsage, ColumnsOfEveryLine) {
    const std::vector<std::string> lines = lines_of(usage_of(gpt_params()));
    for (size_t k = 4; k < lines.size(); ++k) {
        const std::string & line = lines[k];
        if (line.empty()) {
            continue;
        }
        if (line.rfind("  -", 0) == 0) {
            // a first line: either the forms, padded, and the help from
            // column 25, or the forms alone with the help indented below
            if (line.size() > 24 && line[23] == ' ' && line[24] != ' ') {
                // Index 23 is the last padding blank and index 24 the first character of the help.
                // The length is tested first so that both exist.
                continue;
            }
            // The forms stand alone here, so two blanks in a row after the indent would mean
            // padding with help text in the wrong column.
            EXPECT_EQ(line.find("  ", 2), std::string::npos) << line;
            // Fatal, because the next line is indexed below.
            ASSERT_LT(k + 1, lines.size()) << line;
            EXPECT_EQ(lines[k + 1].rfind(std::string(24, ' '), 0), 0u) << line;
            // Together with the check before it this means exactly 24 blanks: at least that many
            // there, and no more here.
            EXPECT_NE(lines[k + 1][24], ' ') << line;
        } else {
            // Later lines of an entry may be indented deeper than 24 blanks, but not less.
            EXPECT_EQ(line.rfind(std::string(24, ' '), 0), 0u) << "'" << line << "'";
        }
    }
}

// Looks for chosen pieces of the help with default values filled in. The number formats are part
// of the test, since defaults are printed with different precision, such as 1.000000, 512.0 and
// 0.9.
TEST(CommonUsage, QuotedLinesWithDefaults) {
    // One record supplies both the expected thread count and the printed help, so the test doesn't
    // assume a fixed number of threads.
    const gpt_params d;
    const std::string text = usage_of(d);
    // Pieces without leading blanks may match anywhere in the text, while those with 24 blanks
    // also fix the column. The default sampler sequence appears twice, as names and as the letters
    // kfypmt, in the same order.
    const std::string want[] = {
        llama_format_string("  -t N, --threads N     number of threads to use during generation (default: %d)\n", d.n_threads),
        "  -n N, --n-predict N   number of tokens to predict (default: -1, -1 = infinity, -2 = until context filled)\n",
        "  --cfg-scale N         strength of guidance (default: 1.000000, 1.0 = disable)\n",
        "                        (default: top_k;tfs_z;typical_p;top_p;min_p;temperature)\n",
        "(default: kfypmt)\n",
        "                        group-attention width (default: 512.0)\n",
        "                        model path (default: models/7B/ggml-model-f16.gguf)\n",
        "(default: 512, 0 = loaded from model)\n",
        "logical maximum batch size (default: 2048)\n",
        "physical maximum batch size (default: 512)\n",
        "top-k sampling (default: 40, 0 = disabled)\n",
        "top-p sampling (default: 0.9, 1.0 = disabled)\n",
        "min-p sampling (default: 0.1, 0.0 = disabled)\n",
        "(default: 64, 0 = disabled, -1 = ctx_size)\n",
        "(default: 400)\n",
        "KV cache data type for K (default: f16)\n",
        "KV cache data type for V (default: f16)\n",
        "print a verbose prompt before generation (default: false)\n",
        "don't print prompt at generation (default: false)\n",
        "(default: 0.8)\n",
        "(default: -1.0, < 0 - disabled)\n",
        "low correction dim or beta (default: 32.0)\n",
    };
    for (const std::string & w : want) {
        EXPECT_NE(text.find(w), std::string::npos) << w;
    }
    EXPECT_EQ(text.find("json-schema"), std::string::npos); // the parser has no such option
}

// The defaults in the help come from the record passed in, so members changed here have to show up
// in the text. A value fixed in the help text would pass the test above but fail this one.
TEST(CommonUsage, ShowsTheGivenRecord) {
    gpt_params p;
    p.n_ctx                     = 1234;
    p.sparams.top_p             = 0.3f;
    // Two samplers that must be printed both as "top_k;temperature" and as "kt".
    p.sparams.samplers_sequence = { LLAMA_SAMPLER_TYPE_TOP_K, LLAMA_SAMPLER_TYPE_TEMPERATURE };
    // The help describes --no-display-prompt, so the member is printed inverted: false here reads
    // "default: true". verbose_prompt is printed as it is.
    p.display_prompt            = false;
    p.verbose_prompt            = true;
    // Printed with one decimal, so 7 reads 7.0.
    p.grp_attn_w                = 7;
    p.model                     = "m.gguf";
    std::string text = usage_of(p);
    for (const char * w : { "(default: 1234, 0 = loaded from model)", "top-p sampling (default: 0.3,",
                            "(default: top_k;temperature)\n", "(default: kt)\n",
                            "don't print prompt at generation (default: true)",
                            "print a verbose prompt before generation (default: true)",
                            "group-attention width (default: 7.0)", "model path (default: m.gguf)" }) {
        EXPECT_NE(text.find(w), std::string::npos) << w;
    }
    // An empty sequence leaves both defaults blank but keeps the parentheses around them.
    p.sparams.samplers_sequence.clear();
    text = usage_of(p);
    EXPECT_NE(text.find("                        (default: )\n"), std::string::npos);
    EXPECT_NE(text.find("will be used (default: )\n"), std::string::npos);
}

} // namespace
