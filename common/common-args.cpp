// The command-line parser of gpt_params, backslash escapes in prompts, and
// the names and letters of the sampler kinds.

#include "common.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <unordered_map>

namespace LLAMA_NS {

namespace {

// What an option's handler sees: the arguments, the index of the option
// (advanced over the values it takes) and the invalid flag.
struct arg_cursor {
    // The bound for the reads of next. Together with argv it is also what the help handler hands
    // on to the usage text.
    int      argc;
    char **  argv;
    // A reference to the caller's loop index, so the values a handler steps over are not taken for
    // options by the loop in gpt_params_parse_ex. For -c 4096 with the option at index 1, the
    // handler leaves 2 here and the loop's own increment goes on to 3.
    int &    i;
    // Also the caller's variable. Handlers set it to true and none of them clears it, so one bad
    // value is still known after later options have been handled.
    bool &   invalid;

    // The next argument as the option's value; false, with the invalid flag
    // set and nothing consumed, when there is none.
    bool next(std::string & value) {
        // The index moves before the check, so with no argument left it stands at argc, which also
        // ends the loop of gpt_params_parse_ex. The text is taken as it is, even with a leading
        // dash: that is how -n -1 can pass -1.
        if (++i >= argc) {
            invalid = true;
            return false;
        }
        value = argv[i];
        return true;
    }
};

using arg_handler = std::function<void(arg_cursor & c, gpt_params & p)>;

// One option as build_options lists it. The spellings in forms are equal in rank: option_table
// files the same handler under each of them, so the handler cannot tell which one was typed.
struct arg_option {
    std::vector<const char *> forms;
    arg_handler               handle;
};

// The member a pointer names, in the record or in its sampling block.
template <typename T>
T & member_of(gpt_params & p, T gpt_params::*member) {
    // The type of the member pointer picks the overload, so the helpers below work unchanged for
    // &gpt_params::n_ctx and for &llama_sampling_params::top_k. The second overload goes through
    // sparams.
    return p.*member;
}
template <typename T>
T & member_of(gpt_params & p, T llama_sampling_params::*member) {
    return p.sparams.*member;
}

// An option with one value: f(cursor, record, value) runs when the value
// is there.
template <typename F>
arg_handler with_value(F f) {
    // The callable is copied into the handler, which lives in the static option table until the
    // program ends. Whatever f captures must therefore be held by value or last as long. A plain
    // function such as parse_kv_override fits as well as a lambda.
    return [f](arg_cursor & c, gpt_params & p) {
        std::string v;
        if (c.next(v)) {
            f(c, p, v);
        }
    };
}

// An option with two values.
template <typename F>
arg_handler with_values(F f) {
    return [f](arg_cursor & c, gpt_params & p) {
        std::string a, b;
        // The order of the two calls is the order on the command line, and the && keeps b from
        // being read when a is missing. With one value given instead of two, f does not run and
        // the record stays as it was.
        if (c.next(a) && c.next(b)) {
            f(p, a, b);
        }
    };
}

template <typename M>
arg_handler flag(M member, bool value = true) {
    // Takes no value, so the cursor is left alone. The value to store is a parameter because
    // options such as --no-mmap switch a member off; giving a flag twice has the same effect as
    // giving it once.
    return [member, value](arg_cursor &, gpt_params & p) { member_of(p, member) = value; };
}

template <typename M>
arg_handler int_value(M member) {
    return with_value([member](arg_cursor &, gpt_params & p, const std::string & v) {
        auto & m = member_of(p, member);
        // The cast goes to the member's own type, so one helper serves both int32_t and size_t
        // members. std::stoi throws std::invalid_argument for text without a leading number and
        // std::out_of_range for one too big for int; neither sets the invalid flag, they travel up
        // to gpt_params_parse.
        m = (std::remove_reference_t<decltype(m)>) std::stoi(v);
    });
}

template <typename M>
arg_handler float_value(M member) {
    // Like int_value, this reports bad text by the exception of std::stof and not by the flag. The
    // conversion comes before the store, so a failed one keeps the former value.
    return with_value([member](arg_cursor &, gpt_params & p, const std::string & v) { member_of(p, member) = std::stof(v); });
}

template <typename M>
arg_handler string_value(M member) {
    // Replaces the former text, so the last use of the option wins. An empty argument is a value
    // like any other and empties the member.
    return with_value([member](arg_cursor &, gpt_params & p, const std::string & v) { member_of(p, member) = v; });
}

// A thread count; 0 or less takes every hardware thread.
arg_handler thread_count(int32_t gpt_params::*member) {
    return with_value([member](arg_cursor &, gpt_params & p, const std::string & v) {
        const int n = std::stoi(v);
        // hardware_concurrency may return 0 when the count is unknown, and the max with 1 keeps
        // the result usable then. On a machine reporting 8 threads, -t 0 and -t -1 both store 8,
        // while -t 4 stores 4.
        p.*member = n > 0 ? n : (int) std::max(1u, std::thread::hardware_concurrency());
    });
}

// A layer count for the GPU, which offloading builds only take.
arg_handler gpu_layers(int32_t gpt_params::*member, const char * option) {
    return with_value([member, option](arg_cursor &, gpt_params & p, const std::string & v) {
        // Stored before the check, so the record holds the requested count even in a build that
        // goes on to print the warning. The warning does not set the invalid flag: the same
        // command line works with and without offloading.
        p.*member = std::stoi(v);
        if (!llama_supports_gpu_offload()) {
            fprintf(stderr, "warning: not compiled with GPU offload support, %s option will be ignored\n", option);
            fprintf(stderr, "warning: see main README.md for information on enabling GPU BLAS support\n");
        }
    });
}

// One word of a fixed list, else the invalid flag; warning, when given, is
// printed after a word was taken.
template <typename T>
arg_handler enum_value(T gpt_params::*member, std::vector<std::pair<const char *, T>> words,
                       const char * warning = nullptr) {
    return with_value([member, words, warning](arg_cursor & c, gpt_params & p, const std::string & v) {
        // The comparison is exact, case included. The words are kept as plain pointers inside a
        // handler that lives as long as the program, so the lists passed in must hold string
        // literals, and the same goes for the warning.
        for (const auto & w : words) {
            if (v == w.first) {
                p.*member = w.second;
                if (warning != nullptr) {
                    fprintf(stderr, "%s", warning);
                }
                return;
            }
        }
        // Reached when no word matched, since a match returns from inside the loop. The member
        // then keeps its former value.
        c.invalid = true;
    });
}

// The bytes of a file, or false after the message.
bool read_file(const std::string & path, bool binary, std::string & out) {
    // The mode matters where text files are translated on reading, as on Windows with its line
    // ends; on POSIX systems both modes give the same bytes.
    std::ifstream f(path, binary ? std::ios::binary : std::ios::in);
    if (!f) {
        fprintf(stderr, "error: failed to open file '%s'\n", path.c_str());
        return false;
    }
    // The iterators copy the stream byte by byte without skipping whitespace. An empty file is a
    // success with an empty text, and a file that could not be opened leaves out untouched.
    out.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    return true;
}

// An option whose value names a file: f(record, path, bytes) runs when the
// file could be read, else the invalid flag.
template <typename F>
arg_handler file_value(bool binary, F f) {
    return with_value([binary, f](arg_cursor & c, gpt_params & p, const std::string & path) {
        std::string bytes;
        if (!read_file(path, binary, bytes)) {
            // read_file has already printed the path that failed, so the flag is enough here. f
            // does not run, and the record is unchanged by this option.
            c.invalid = true;
            return;
        }
        f(p, path, bytes);
    });
}

// Takes off one newline at most, the one that editors put at the end of a file: "a\n\n" becomes
// "a\n". An empty string is checked for first because back() needs at least one character.
void drop_trailing_newline(std::string & s) {
    if (!s.empty() && s.back() == '\n') {
        s.pop_back();
    }
}

// Reads a token id, a sign and a number. For 15043-1 the id is 15043, the sign is '-' and rest is
// "1", which stores a bias of -1 under that id; naming the same id again replaces its bias.
void parse_logit_bias(arg_cursor & c, gpt_params & p, const std::string & v) {
    std::stringstream ss(v);
    llama_token id;
    char sign;
    std::string rest;
    // The sign is read as a separate character so that it is required: 15043 alone fails at the
    // sign. With nothing behind the sign, as in 15043+, getline finds no character and fails too.
    if (ss >> id && ss >> sign && std::getline(ss, rest) && (sign == '+' || sign == '-')) {
        // std::stof may throw for a rest that is no number. The catch turns that into the invalid
        // flag, unlike the plain number helpers, which let the exception pass.
        try {
            const float bias = std::stof(rest);
            p.sparams.logit_bias[id] = bias * (sign == '-' ? -1.0f : 1.0f);
        } catch (const std::exception &) {
            c.invalid = true;
        }
    } else {
        c.invalid = true;
    }
}

// Splits KEY=TYPE:VALUE at the first '=', so a key cannot contain one. The record is built in a
// local variable and appended at the very end; a text refused on the way leaves the list as it
// was.
void parse_kv_override(arg_cursor & c, gpt_params & p, const std::string & v) {
    const char * value = v.c_str();
    const char * sep   = strchr(value, '=');
    // The difference is the length of the key. At most 127 bytes are let through, which keeps a
    // place for the terminating zero in a key of 128 bytes.
    if (sep == nullptr || sep - value >= 128) {
        fprintf(stderr, "error: Malformed KV override: %s\n", value);
        c.invalid = true;
        return;
    }
    llama_model_kv_override kvo;
    // Clearing the whole record first supplies the zero that ends the key, because the copy below
    // takes the bytes before the '=' and no terminator.
    memset(&kvo, 0, sizeof(kvo));
    memcpy(kvo.key, value, (size_t) (sep - value));
    sep++;
    // From here sep points just behind the '=', at the type. Each offset used below equals the
    // length of its prefix: for bool:false, sep + 5 is the text "false".
    if (strncmp(sep, "int:", 4) == 0) {
        kvo.tag       = LLAMA_KV_OVERRIDE_TYPE_INT;
        kvo.int_value = std::strtoll(sep + 4, nullptr, 10);
    } else if (strncmp(sep, "float:", 6) == 0) {
        kvo.tag         = LLAMA_KV_OVERRIDE_TYPE_FLOAT;
        kvo.float_value = std::strtod(sep + 6, nullptr);
    } else if (strncmp(sep, "bool:", 5) == 0) {
        kvo.tag = LLAMA_KV_OVERRIDE_TYPE_BOOL;
        // A boolean has to be exactly true or false; 1, yes or True end in the error branch.
        if (strcmp(sep + 5, "true") == 0) {
            kvo.bool_value = true;
        } else if (strcmp(sep + 5, "false") == 0) {
            kvo.bool_value = false;
        } else {
            fprintf(stderr, "error: Invalid boolean value for KV override: %s\n", value);
            c.invalid = true;
            return;
        }
    } else {
        fprintf(stderr, "error: Invalid type for KV override: %s\n", value);
        c.invalid = true;
        return;
    }
    p.kv_overrides.push_back(kvo);
}

void parse_tensor_split(arg_cursor & c, gpt_params & p, const std::string & v) {
    // the texts between runs of separators; an empty value has none
    std::vector<std::string> parts;
    if (!v.empty()) {
        // A run of commas and slashes counts as one separator, and the -1 asks for the texts
        // between the matches. So 3,1 and 3/1 both give "3" and "1". A separator at the very front
        // yields an empty first part, which std::stof rejects below.
        const std::regex separators{ R"([,/]+)" };
        std::sregex_token_iterator it{ v.begin(), v.end(), separators, -1 };
        parts.assign(it, {});
    }
    const size_t n_devices = llama_max_devices();
    if (parts.size() >= n_devices) {
        c.invalid = true;
        return;
    }
    // convert all before storing any, so a bad number changes nothing
    std::vector<float> shares(n_devices, 0.0f);
    // Devices without a part of their own keep the 0 that shares was filled with.
    for (size_t j = 0; j < parts.size(); ++j) {
        shares[j] = std::stof(parts[j]);
    }
    // Writes one float for each of the n_devices devices, so the array in the record must have
    // room for that many. Shares from an earlier use of the option are overwritten completely.
    std::copy(shares.begin(), shares.end(), p.tensor_split);
    fprintf(stderr, "warning: this library was compiled without CUDA/SYCL/Vulkan. Setting a tensor split has no effect.\n");
}

// Ends the process with status 0 from inside the parsing, so arguments after --version are not
// looked at and the checks that follow the loop do not run.
[[noreturn]] void print_version_and_exit() {
    fprintf(stderr, "version: %d (%s)\n", 999, "OSTRELLE");
    fprintf(stderr, "built with %s for %s\n", "OSRL", "OSRL");
    exit(0);
}

[[noreturn]] void print_help_and_exit(int argc, char ** argv) {
    // A fresh record is passed, so the help shows the built-in defaults and not the values that
    // options before --help have already set.
    gpt_print_usage(argc, argv, gpt_params());
    exit(0);
}

using value_args = const std::string &;

// The list behind option_table; a new option is one more entry here. Forms that start with two
// dashes must be spelt with '-' and not '_', because gpt_params_parse_ex rewrites the underscores
// before the lookup and a form containing one would not be found. Order matters just for a form
// listed twice, where the first entry wins.
std::vector<arg_option> build_options() {
    using G = gpt_params;
    using S = llama_sampling_params;
    std::vector<arg_option> o;

    // flags
    o.push_back({ { "-i", "--interactive" }, flag(&G::interactive) });
    o.push_back({ { "--interactive-first" }, flag(&G::interactive_first) });
    o.push_back({ { "-ins", "--instruct" }, flag(&G::instruct) });
    o.push_back({ { "-cml", "--chatml" }, flag(&G::chatml) });
    o.push_back({ { "--embedding" }, flag(&G::embedding) });
    o.push_back({ { "--infill" }, flag(&G::infill) });
    o.push_back({ { "-dkvc", "--dump-kv-cache" }, flag(&G::dump_kv_cache) });
    o.push_back({ { "-nkvo", "--no-kv-offload" }, flag(&G::no_kv_offload) });
    o.push_back({ { "--multiline-input" }, flag(&G::multiline_input) });
    o.push_back({ { "--simple-io" }, flag(&G::simple_io) });
    o.push_back({ { "-cb", "--cont-batching" }, flag(&G::cont_batching) });
    o.push_back({ { "--color" }, flag(&G::use_color) });
    o.push_back({ { "--mlock" }, flag(&G::use_mlock) });
    // Stores false: the member says what is switched on, while the option switches it off.
    // --no-display-prompt works the same way.
    o.push_back({ { "--no-mmap" }, flag(&G::use_mmap, false) });
    o.push_back({ { "--verbose-prompt" }, flag(&G::verbose_prompt) });
    o.push_back({ { "--no-display-prompt" }, flag(&G::display_prompt, false) });
    o.push_back({ { "-e", "--escape" }, flag(&G::escape) });
    o.push_back({ { "--prompt-cache-all" }, flag(&G::prompt_cache_all) });
    o.push_back({ { "--prompt-cache-ro" }, flag(&G::prompt_cache_ro) });
    o.push_back({ { "--perplexity", "--all-logits" }, flag(&G::logits_all) });
    o.push_back({ { "--hellaswag" }, flag(&G::hellaswag) });
    o.push_back({ { "--winogrande" }, flag(&G::winogrande) });
    o.push_back({ { "--multiple-choice" }, flag(&G::multiple_choice) });
    o.push_back({ { "--kl-divergence" }, flag(&G::kl_divergence) });
    o.push_back({ { "--ignore-eos" }, flag(&G::ignore_eos) });
    o.push_back({ { "--penalize-nl" }, flag(&S::penalize_nl) });
    o.push_back({ { "--random-prompt" }, flag(&G::random_prompt) });
    o.push_back({ { "--in-prefix-bos" }, flag(&G::input_prefix_bos) });

    // integers
    o.push_back({ { "-t", "--threads" }, thread_count(&G::n_threads) });
    o.push_back({ { "-tb", "--threads-batch" }, thread_count(&G::n_threads_batch) });
    o.push_back({ { "-td", "--threads-draft" }, thread_count(&G::n_threads_draft) });
    o.push_back({ { "-tbd", "--threads-batch-draft" }, thread_count(&G::n_threads_batch_draft) });
    o.push_back({ { "-n", "--n-predict" }, int_value(&G::n_predict) });
    o.push_back({ { "-c", "--ctx-size" }, int_value(&G::n_ctx) });
    o.push_back({ { "-b", "--batch-size" }, int_value(&G::n_batch) });
    o.push_back({ { "-ub", "--ubatch-size" }, int_value(&G::n_ubatch) });
    o.push_back({ { "--keep" }, int_value(&G::n_keep) });
    o.push_back({ { "--draft" }, int_value(&G::n_draft) });
    o.push_back({ { "--chunks" }, int_value(&G::n_chunks) });
    o.push_back({ { "-np", "--parallel" }, int_value(&G::n_parallel) });
    o.push_back({ { "-ns", "--sequences" }, int_value(&G::n_sequences) });
    o.push_back({ { "--grp-attn-n", "-gan" }, int_value(&G::grp_attn_n) });
    o.push_back({ { "--grp-attn-w", "-gaw" }, int_value(&G::grp_attn_w) });
    o.push_back({ { "--yarn-orig-ctx" }, int_value(&G::yarn_orig_ctx) });
    o.push_back({ { "--top-k" }, int_value(&S::top_k) });
    o.push_back({ { "--repeat-last-n" }, with_value([](arg_cursor &, gpt_params & p, value_args v) {
                     p.sparams.penalty_last_n = std::stoi(v);
                     // Raises n_prev when the penalty looks back further than that, and never
                     // lowers it. With n_prev at 64, a value of 128 makes both 128, while 32
                     // leaves n_prev at 64.
                     p.sparams.n_prev         = std::max(p.sparams.n_prev, p.sparams.penalty_last_n);
                 }) });
    o.push_back({ { "--mirostat" }, int_value(&S::mirostat) });
    o.push_back({ { "--gpu-layers", "-ngl", "--n-gpu-layers" }, gpu_layers(&G::n_gpu_layers, "--n-gpu-layers") });
    o.push_back({ { "--gpu-layers-draft", "-ngld", "--n-gpu-layers-draft" },
                  gpu_layers(&G::n_gpu_layers_draft, "--n-gpu-layers-draft") });
    o.push_back({ { "--main-gpu", "-mg" }, with_value([](arg_cursor &, gpt_params & p, value_args v) {
                     p.main_gpu = std::stoi(v);
                     fprintf(stderr, "warning: this library was compiled without CUDA/SYCL. Setting the main GPU has no effect.\n");
                 }) });
    o.push_back({ { "--ppl-stride" }, int_value(&G::ppl_stride) });
    o.push_back({ { "--ppl-output-type" }, int_value(&G::ppl_output_type) });
    o.push_back({ { "-ptc", "--print-token-count" }, int_value(&G::n_print) });
    o.push_back({ { "--hellaswag-tasks" }, int_value(&G::hellaswag_tasks) });
    o.push_back({ { "--winogrande-tasks" }, int_value(&G::winogrande_tasks) });
    o.push_back({ { "--multiple-choice-tasks" }, int_value(&G::multiple_choice_tasks) });
    // std::stoul accepts a minus sign and wraps around, so -1 ends up as 4294967295, the largest
    // uint32_t, after the cast. std::stoi could not read seeds above 2147483647.
    o.push_back({ { "-s", "--seed" },
                  with_value([](arg_cursor &, gpt_params & p, value_args v) { p.seed = (uint32_t) std::stoul(v); }) });

    // floats
    o.push_back({ { "--rope-freq-base" }, float_value(&G::rope_freq_base) });
    o.push_back({ { "--rope-freq-scale" }, float_value(&G::rope_freq_scale) });
    o.push_back({ { "--rope-scale" }, with_value([](arg_cursor &, gpt_params & p, value_args v) {
                     // The option takes a factor for the context, the member its inverse: 4 stores
                     // 0.25. This is the member --rope-freq-scale writes directly, so of the two
                     // the later one counts.
                     p.rope_freq_scale = 1.0f / std::stof(v);
                 }) });
    o.push_back({ { "--yarn-ext-factor" }, float_value(&G::yarn_ext_factor) });
    o.push_back({ { "--yarn-attn-factor" }, float_value(&G::yarn_attn_factor) });
    o.push_back({ { "--yarn-beta-fast" }, float_value(&G::yarn_beta_fast) });
    o.push_back({ { "--yarn-beta-slow" }, float_value(&G::yarn_beta_slow) });
    o.push_back({ { "--defrag-thold", "-dt" }, float_value(&G::defrag_thold) });
    o.push_back({ { "--p-split", "-ps" }, float_value(&G::p_split) });
    o.push_back({ { "--top-p" }, float_value(&S::top_p) });
    o.push_back({ { "--min-p" }, float_value(&S::min_p) });
    o.push_back({ { "--temp" }, with_value([](arg_cursor &, gpt_params & p, value_args v) {
                     // Negative temperatures are raised to 0, so -0.5 stores 0.
                     p.sparams.temp = std::max(std::stof(v), 0.0f);
                 }) });
    o.push_back({ { "--tfs" }, float_value(&S::tfs_z) });
    o.push_back({ { "--typical" }, float_value(&S::typical_p) });
    o.push_back({ { "--repeat-penalty" }, float_value(&S::penalty_repeat) });
    o.push_back({ { "--frequency-penalty" }, float_value(&S::penalty_freq) });
    o.push_back({ { "--presence-penalty" }, float_value(&S::penalty_present) });
    o.push_back({ { "--dynatemp-range" }, float_value(&S::dynatemp_range) });
    o.push_back({ { "--dynatemp-exp" }, float_value(&S::dynatemp_exponent) });
    o.push_back({ { "--mirostat-lr" }, float_value(&S::mirostat_eta) });
    o.push_back({ { "--mirostat-ent" }, float_value(&S::mirostat_tau) });
    o.push_back({ { "--cfg-scale" }, float_value(&S::cfg_scale) });

    // strings
    o.push_back({ { "-p", "--prompt" }, string_value(&G::prompt) });
    o.push_back({ { "--prompt-cache" }, string_value(&G::path_prompt_cache) });
    o.push_back({ { "-m", "--model" }, string_value(&G::model) });
    o.push_back({ { "-md", "--model-draft" }, string_value(&G::model_draft) });
    o.push_back({ { "-a", "--alias" }, string_value(&G::model_alias) });
    o.push_back({ { "-mu", "--model-url" }, string_value(&G::model_url) });
    o.push_back({ { "-hfr", "--hf-repo" }, string_value(&G::hf_repo) });
    o.push_back({ { "-hff", "--hf-file" }, string_value(&G::hf_file) });
    o.push_back({ { "--lora-base" }, string_value(&G::lora_base) });
    o.push_back({ { "--mmproj" }, string_value(&G::mmproj) });
    o.push_back({ { "--image" }, string_value(&G::image) });
    o.push_back({ { "-lcs", "--lookup-cache-static" }, string_value(&G::lookup_cache_static) });
    o.push_back({ { "-lcd", "--lookup-cache-dynamic" }, string_value(&G::lookup_cache_dynamic) });
    o.push_back({ { "--save-all-logits", "--kl-divergence-base" }, string_value(&G::logits_file) });
    o.push_back({ { "--in-prefix" }, string_value(&G::input_prefix) });
    o.push_back({ { "--in-suffix" }, string_value(&G::input_suffix) });
    o.push_back({ { "--grammar" }, string_value(&S::grammar) });
    o.push_back({ { "--cfg-negative-prompt" }, string_value(&S::cfg_negative_prompt) });
    o.push_back({ { "-ctk", "--cache-type-k" }, string_value(&G::cache_type_k) });
    o.push_back({ { "-ctv", "--cache-type-v" }, string_value(&G::cache_type_v) });
    // Adds to the list instead of replacing it, so the option can be repeated to stop at several
    // texts.
    o.push_back({ { "-r", "--reverse-prompt" },
                  with_value([](arg_cursor &, gpt_params & p, value_args v) { p.antiprompt.push_back(v); }) });
    o.push_back({ { "-ld", "--logdir" }, with_value([](arg_cursor &, gpt_params & p, value_args v) {
                     // an empty directory leaves logging off
                     p.logdir = v.empty() || v.back() == '/' ? v : v + '/';
                 }) });

    // file contents
    o.push_back({ { "-f", "--file" }, file_value(false, [](gpt_params & p, value_args path, value_args text) {
                     p.prompt_file = path;
                     // Appends, so -p and several -f options build one prompt in the order given.
                     // A -p after a -f replaces what the file supplied.
                     p.prompt += text;
                     // Looks at the end of the joined prompt, not at the file's text. An empty
                     // file after a prompt that ends in a newline thus still costs that prompt its
                     // newline.
                     drop_trailing_newline(p.prompt);
                 }) });
    o.push_back({ { "-bf", "--binary-file" }, file_value(true, [](gpt_params & p, value_args path, value_args bytes) {
                     p.prompt_file = path;
                     // Replaces the prompt where --file appends, and keeps a final newline,
                     // because the bytes are data and not text. Zero bytes survive, as std::string
                     // carries its own length.
                     p.prompt      = bytes;
                     fprintf(stderr, "Read %zu bytes from binary file %s\n", p.prompt.size(), path.c_str());
                 }) });
    o.push_back({ { "--grammar-file" }, file_value(false, [](gpt_params & p, value_args, value_args text) {
                     // Appended to what --grammar or an earlier file gave, with nothing put
                     // between the pieces and the final newline kept.
                     p.sparams.grammar += text;
                 }) });
    o.push_back({ { "--cfg-negative-prompt-file" }, file_value(false, [](gpt_params & p, value_args, value_args text) {
                     p.sparams.cfg_negative_prompt += text;
                     drop_trailing_newline(p.sparams.cfg_negative_prompt);
                 }) });

    // enumerations
    o.push_back({ { "--rope-scaling" }, enum_value<llama_rope_scaling_type>(&G::rope_scaling_type, {
                                            { "none", LLAMA_ROPE_SCALING_TYPE_NONE },
                                            { "linear", LLAMA_ROPE_SCALING_TYPE_LINEAR },
                                            { "yarn", LLAMA_ROPE_SCALING_TYPE_YARN },
                                        }) });
    o.push_back({ { "--pooling" }, enum_value<llama_pooling_type>(&G::pooling_type, {
                                       { "none", LLAMA_POOLING_TYPE_NONE },
                                       { "mean", LLAMA_POOLING_TYPE_MEAN },
                                       { "cls", LLAMA_POOLING_TYPE_CLS },
                                   }) });
    // The empty word is a choice of its own, so an empty argument selects the same strategy as
    // distribute. The option still needs an argument: with none left on the command line it is
    // invalid.
    o.push_back({ { "--numa" }, enum_value<ggml_numa_strategy>(&G::numa, {
                                    { "distribute", GGML_NUMA_STRATEGY_DISTRIBUTE },
                                    { "", GGML_NUMA_STRATEGY_DISTRIBUTE },
                                    { "isolate", GGML_NUMA_STRATEGY_ISOLATE },
                                    { "numactl", GGML_NUMA_STRATEGY_NUMACTL },
                                }) });
    o.push_back({ { "--split-mode", "-sm" },
                  enum_value<llama_split_mode>(&G::split_mode,
                                               {
                                                   { "none", LLAMA_SPLIT_MODE_NONE },
                                                   { "layer", LLAMA_SPLIT_MODE_LAYER },
                                                   { "row", LLAMA_SPLIT_MODE_ROW },
                                               },
                                               "warning: this library was compiled without CUDA/SYCL. Setting the "
                                               "split mode has no effect.\n") });

    // composite values
    o.push_back({ { "--samplers" }, with_value([](arg_cursor &, gpt_params & p, value_args v) {
                     // Accepts the alternative spellings as well, so top_k;nucleus;temp is a valid
                     // list. The whole sequence is replaced, as it is by --sampling-seq, and
                     // whichever of the two options comes later decides.
                     p.sparams.samplers_sequence = sampler_types_from_names(string_split(v, ';'), true);
                 }) });
    o.push_back({ { "--sampling-seq" }, with_value([](arg_cursor &, gpt_params & p, value_args v) {
                     p.sparams.samplers_sequence = sampler_types_from_chars(v);
                 }) });
    o.push_back({ { "--tensor-split", "-ts" }, with_value(parse_tensor_split) });
    o.push_back({ { "--lora" }, with_value([](arg_cursor &, gpt_params & p, value_args path) {
                     p.lora_adapter.emplace_back(path, 1.0f);
                     // Adapters switch memory mapping off as a side effect, for --lora and
                     // --lora-scaled alike. No option switches it on again.
                     p.use_mmap = false;
                 }) });
    o.push_back({ { "--lora-scaled" }, with_values([](gpt_params & p, value_args path, value_args scale) {
                     // The scale is converted before anything is added, so text that is no number
                     // leaves the adapter list unchanged.
                     p.lora_adapter.emplace_back(path, std::stof(scale));
                     p.use_mmap = false;
                 }) });
    o.push_back({ { "--control-vector" }, with_value([](arg_cursor &, gpt_params & p, value_args path) {
                     p.control_vectors.push_back({ 1.0f, path });
                 }) });
    o.push_back({ { "--control-vector-scaled" }, with_values([](gpt_params & p, value_args path, value_args scale) {
                     // The strength comes first in these entries and the path second, the reverse
                     // of the command line and of the adapter list above.
                     p.control_vectors.push_back({ std::stof(scale), path });
                 }) });
    o.push_back({ { "--control-vector-layer-range" }, with_values([](gpt_params & p, value_args start, value_args end) {
                     // Both bounds are stored as given; their order is not compared here.
                     p.control_vector_layer_start = std::stoi(start);
                     p.control_vector_layer_end   = std::stoi(end);
                 }) });
    o.push_back({ { "-l", "--logit-bias" }, with_value(parse_logit_bias) });
    o.push_back({ { "--override-kv" }, with_value(parse_kv_override) });

    // immediate actions
    o.push_back({ { "-h", "--help" }, [](arg_cursor & c, gpt_params &) { print_help_and_exit(c.argc, c.argv); } });
    o.push_back({ { "--version" }, [](arg_cursor &, gpt_params &) { print_version_and_exit(); } });
    return o;
}

// Every option form and its handler, built on first use.
const std::unordered_map<std::string, arg_handler> & option_table() {
    // A function-local static is initialised once, even when several threads arrive together, and
    // it is const afterwards. Building it on first use also avoids depending on the initialisation
    // order of globals in other files.
    static const std::unordered_map<std::string, arg_handler> table = [] {
        std::unordered_map<std::string, arg_handler> t;
        for (const arg_option & opt : build_options()) {
            for (const char * form : opt.forms) {
                // emplace keeps an entry that is already there. Each form gets its own copy of the
                // handler.
                t.emplace(form, opt.handle);
            }
        }
        return t;
    }();
    return table;
}

} // namespace

// Looks one option up and runs its handler. True means that the option is known, not that its
// value was good, so the caller has to look at invalid_param too. The name must already have its
// underscores turned into dashes. A false result leaves params, i and invalid_param untouched.
bool gpt_params_find_arg(int argc, char ** argv, const std::string & arg, gpt_params & params, int & i,
                         bool & invalid_param) {
    const auto & table = option_table();
    const auto   it    = table.find(arg);
    if (it == table.end()) {
        return false;
    }
    arg_cursor c{ argc, argv, i, invalid_param };
    it->second(c, params);
    return true;
}

// Parses without ending the process for bad input: problems come out as exceptions, while --help
// and --version still exit. The steps after the loop look at combinations of members, so they must
// wait until the whole command line is read and options may stand in any order.
bool gpt_params_parse_ex(int argc, char ** argv, gpt_params & params) {
    bool invalid_param = false;
    std::string arg;
    for (int i = 1; i < argc; i++) {
        arg = argv[i];
        // Makes --ctx_size the same as --ctx-size. The change is made to the copy of the option
        // name; values are read from argv by the handlers, so underscores in a path stay. Forms
        // with a single dash are not rewritten.
        if (arg.compare(0, 2, "--") == 0) {
            std::replace(arg.begin(), arg.end(), '_', '-');
        }
        // Unknown options stop the parsing at once. By then the options before them have already
        // changed params.
        if (!gpt_params_find_arg(argc, argv, arg, params, i, invalid_param)) {
            throw std::invalid_argument("error: unknown argument: " + arg);
        }
    }
    if (invalid_param) {
        throw std::invalid_argument("error: invalid parameter for argument: " + arg);
    }
    // Any of the three members excludes the full prompt cache. Testing here catches the conflict
    // whichever of the options came first.
    if (params.prompt_cache_all && (params.interactive || params.interactive_first || params.instruct)) {
        throw std::invalid_argument("error: --prompt-cache-all not supported in interactive mode yet\n");
    }
    // With a repository but no file named, the model path serves as the file name. Without a
    // repository, hf_file is left as it is.
    if (!params.hf_repo.empty() && params.hf_file.empty()) {
        params.hf_file = params.model;
    }
    // Done once at the end, so -e also covers texts that follow it on the command line and prompts
    // read from files. A second pass would decode again: a text that became \n from \\n would turn
    // into a newline.
    if (params.escape) {
        process_escapes(params.prompt);
        process_escapes(params.input_prefix);
        process_escapes(params.input_suffix);
        process_escapes(params.sparams.cfg_negative_prompt);
        for (auto & antiprompt : params.antiprompt) {
            process_escapes(antiprompt);
        }
    }
    // An all-zero record closes a list that has entries, so that it can be read through a plain
    // pointer without a count. An empty list stays empty, and readers have to check for that.
    // Parse into a record once, because overrides added by a second parse would land behind this
    // end mark.
    if (!params.kv_overrides.empty()) {
        llama_model_kv_override end;
        memset(&end, 0, sizeof(end));
        params.kv_overrides.push_back(end);
    }
    return true;
}

// The variant for programs: it returns true or does not return. Number helpers report bad text by
// the exceptions of std::stoi and its relatives, which are the two types caught here; for those
// the message is the library's own. Other exceptions pass through.
bool gpt_params_parse(int argc, char ** argv, gpt_params & params) {
    try {
        return gpt_params_parse_ex(argc, argv, params);
    } catch (const std::invalid_argument & ex) {
        fprintf(stderr, "%s\n", ex.what());
    } catch (const std::out_of_range & ex) {
        fprintf(stderr, "%s\n", ex.what());
    }
    // Goes to standard output with the built-in defaults, while the message above goes to standard
    // error.
    gpt_print_usage(argc, argv, gpt_params());
    exit(1);
}

// Decodes in place in one pass. No escape produces more characters than it takes up, so output_idx
// never overtakes input_idx and unread text is not overwritten. The 4 characters a\nb become the 3
// characters a, newline, b.
void process_escapes(std::string & input) {
    const size_t input_len  = input.length();
    size_t       output_idx = 0;

    for (size_t input_idx = 0; input_idx < input_len; ++input_idx) {
        // A backslash as the last character has nothing to escape and is copied like ordinary
        // text.
        if (input[input_idx] != '\\' || input_idx + 1 >= input_len) {
            input[output_idx++] = input[input_idx];
            continue;
        }
        switch (input[++input_idx]) {
            case 'n':  input[output_idx++] = '\n'; break;
            case 'r':  input[output_idx++] = '\r'; break;
            case 't':  input[output_idx++] = '\t'; break;
            case '\'': input[output_idx++] = '\''; break;
            case '\"': input[output_idx++] = '\"'; break;
            case '\\': input[output_idx++] = '\\'; break;
            case 'x':
                // exactly two hex digits follow
                if (input_idx + 2 < input_len) {
                    const char hex[3] = { input[input_idx + 1], input[input_idx + 2], 0 };
                    char *     end    = nullptr;
                    const long value  = std::strtol(hex, &end, 16);
                    // end shows how far strtol got. For \x41 it reaches hex + 2 and the byte 0x41,
                    // an A, is stored; for \x4z it stops one short and the escape is not decoded.
                    if (end == hex + 2) {
                        input_idx += 2;
                        input[output_idx++] = (char) value;
                        break;
                    }
                }
                // Nothing has been consumed or written at this point, so an incomplete \x is
                // treated like an unknown escape.
                [[fallthrough]];
            default:
                // Keeps both characters, so \q stays \q. The backslash lands at or before the
                // place it was read from, which leaves input[input_idx] intact for the next line.
                input[output_idx++] = '\\';
                input[output_idx++] = input[input_idx];
                break;
        }
    }
    // Cuts off the rest of the old text. If nothing was decoded, the length stays the same.
    input.resize(output_idx);
}

namespace {

// The canonical names, the same ones that sampler_type_to_name_string returns. Keep the two in
// step, or a sequence written out by name could not be read back.
const std::unordered_map<std::string, llama_sampler_type> & sampler_primary_names() {
    static const std::unordered_map<std::string, llama_sampler_type> names = {
        { "top_k", LLAMA_SAMPLER_TYPE_TOP_K },         { "top_p", LLAMA_SAMPLER_TYPE_TOP_P },
        { "typical_p", LLAMA_SAMPLER_TYPE_TYPICAL_P }, { "min_p", LLAMA_SAMPLER_TYPE_MIN_P },
        { "tfs_z", LLAMA_SAMPLER_TYPE_TFS_Z },         { "temperature", LLAMA_SAMPLER_TYPE_TEMPERATURE },
    };
    return names;
}

// Further spellings, consulted when the caller allows them and the canonical table has no match.
// Several may lead to one kind, as top-p and nucleus do.
const std::unordered_map<std::string, llama_sampler_type> & sampler_alt_names() {
    static const std::unordered_map<std::string, llama_sampler_type> names = {
        { "top-k", LLAMA_SAMPLER_TYPE_TOP_K },       { "top-p", LLAMA_SAMPLER_TYPE_TOP_P },
        { "nucleus", LLAMA_SAMPLER_TYPE_TOP_P },     { "typical-p", LLAMA_SAMPLER_TYPE_TYPICAL_P },
        { "typical", LLAMA_SAMPLER_TYPE_TYPICAL_P }, { "min-p", LLAMA_SAMPLER_TYPE_MIN_P },
        { "tfs-z", LLAMA_SAMPLER_TYPE_TFS_Z },       { "tfs", LLAMA_SAMPLER_TYPE_TFS_Z },
        { "temp", LLAMA_SAMPLER_TYPE_TEMPERATURE },
    };
    return names;
}

} // namespace

// Keeps the order of the names and any repetition, since the result is a sequence to run through.
// A name that is not found is skipped without a message, so the result can be shorter than the
// input or empty. Case matters.
std::vector<llama_sampler_type> sampler_types_from_names(const std::vector<std::string> & names,
                                                         bool allow_alt_names) {
    std::vector<llama_sampler_type> types;
    types.reserve(names.size());
    for (const auto & name : names) {
        auto it = sampler_primary_names().find(name);
        if (it != sampler_primary_names().end()) {
            types.push_back(it->second);
            continue;
        }
        if (allow_alt_names) {
            // The iterator now belongs to the other table, so it has to be compared with that
            // table's end and not with the first one's.
            it = sampler_alt_names().find(name);
            if (it != sampler_alt_names().end()) {
                types.push_back(it->second);
            }
        }
    }
    return types;
}

// The short form of the same sequence: the enumerators' values are themselves the letters, so no
// table is needed. Order and repetition are kept, and other characters are passed over, separators
// included.
std::vector<llama_sampler_type> sampler_types_from_chars(const std::string & names_string) {
    std::vector<llama_sampler_type> types;
    types.reserve(names_string.size());
    for (const char c : names_string) {
        switch (c) {
            case LLAMA_SAMPLER_TYPE_TOP_K:
            case LLAMA_SAMPLER_TYPE_TFS_Z:
            case LLAMA_SAMPLER_TYPE_TYPICAL_P:
            case LLAMA_SAMPLER_TYPE_TOP_P:
            case LLAMA_SAMPLER_TYPE_MIN_P:
            case LLAMA_SAMPLER_TYPE_TEMPERATURE:
                // The cast is sound because the case labels have just established that c is the
                // value of one of these enumerators. A new sampler kind needs its own label here,
                // or its letter is ignored.
                types.push_back((llama_sampler_type) c);
                break;
            default:
                break;
        }
    }
    return types;
}

// The way back from sampler_types_from_names, used for the defaults in the help text. A value
// outside the listed kinds gives an empty string instead of an error.
std::string sampler_type_to_name_string(llama_sampler_type sampler_type) {
    switch (sampler_type) {
        case LLAMA_SAMPLER_TYPE_TOP_K:       return "top_k";
        case LLAMA_SAMPLER_TYPE_TFS_Z:       return "tfs_z";
        case LLAMA_SAMPLER_TYPE_TYPICAL_P:   return "typical_p";
        case LLAMA_SAMPLER_TYPE_TOP_P:       return "top_p";
        case LLAMA_SAMPLER_TYPE_MIN_P:       return "min_p";
        case LLAMA_SAMPLER_TYPE_TEMPERATURE: return "temperature";
        default:                             return "";
    }
}

} // namespace LLAMA_NS
