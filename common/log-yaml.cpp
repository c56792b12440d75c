// YAML run logs: the value writers, the build and machine part with every
// user setting, and the time stamp and folder that name a log.

#include "common.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cctype>
#include <cmath>
#include <cstring>
#include <ctime>
#include <regex>
#include <thread>

namespace LLAMA_NS {

// Both parts of the stamp come from one clock reading, so the seconds and the fraction belong to
// the same instant. The fields run from year down to nanoseconds, each zero-padded to a fixed
// width, so comparing two stamps as text orders them by local clock time.
std::string get_sortable_timestamp() {
    using clock = std::chrono::system_clock;

    const clock::time_point current_time = clock::now();
    const time_t as_time_t = clock::to_time_t(current_time);
    struct tm local;
    // localtime_r fills the caller's struct, where localtime would hand back storage shared by the
    // whole process.
    localtime_r(&as_time_t, &local);
    char timestamp_no_ns[100];
    strftime(timestamp_no_ns, sizeof(timestamp_no_ns), "%Y_%m_%d-%H_%M_%S", &local);

    // The remainder modulo one second keeps just the part the calendar fields leave out, a value
    // from 0 to 999999999 for a time after the epoch.
    const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
        current_time.time_since_epoch() % std::chrono::seconds(1)).count();
    char timestamp_ns[11];
    // The zero padding keeps the text order right: 42 ns becomes "000000042", while an unpadded
    // "42" would sort after "100000000". Nine digits and the terminator fit in the 11 bytes.
    snprintf(timestamp_ns, sizeof(timestamp_ns), "%09ld", (long) ns);

    return std::string(timestamp_no_ns) + "." + std::string(timestamp_ns);
}

// Answers two questions with one stat call: the return value is true for a directory alone, and
// *exists tells a missing path from one taken by something else. stat follows symbolic links, so a
// link to a directory counts as one. Any stat failure, a denied search permission included, is
// reported as not existing.
static bool exists_as_directory(const std::string & path, bool * exists) {
    struct stat info;
    *exists = stat(path.c_str(), &info) == 0;
    // info is filled only when stat succeeds, so *exists has to be tested first.
    return *exists && S_ISDIR(info.st_mode);
}

// Makes folders from the outermost inwards, since mkdir creates one level at a time. A component
// counts only when a '/' follows it, so the caller ends the path with one: "logs/run/" makes
// "logs" and then "logs/run". On failure the folders already made stay.
bool create_directory_with_parents(const std::string & path) {
    bool exists;
    const bool is_dir = exists_as_directory(path, &exists);
    if (exists) {
        // A path that is already there needs no work: a directory is success, anything else of
        // that name is failure.
        return is_dir;
    }
    // every prefix before a '/' (a leading '/' is the root, not a prefix)
    size_t pos_slash = 1;
    while ((pos_slash = path.find('/', pos_slash)) != std::string::npos) {
        const std::string subpath = path.substr(0, pos_slash);
        if (!exists_as_directory(subpath, &exists)) {
            // Inside this branch the prefix is not a directory, so exists being true means a file
            // or the like holds the name, and mkdir is not tried. The mode 0755 is further reduced
            // by the process umask.
            if (exists || mkdir(subpath.c_str(), 0755) != 0) {
                return false;
            }
        }
        // Moves past the slash just handled; without this step find would return the same position
        // forever.
        pos_slash += 1;
    }
    return true;
}

// "key: [a, b, c]" with each element in the given conversion; "key:" when
// empty.
template <typename T>
static void dump_vector_yaml(FILE * stream, const char * prop_name, const std::vector<T> & data, const char * conv) {
    // This return also protects the call of back() below, which is undefined on an empty vector.
    if (data.empty()) {
        fprintf(stream, "%s:\n", prop_name);
        return;
    }
    // The conversion becomes part of the format string, so it must match T as a variadic argument;
    // the compiler cannot check a format built at run time. With "%d" the pieces are "%d, " and
    // "%d]\n", and {1, 2, 3} under the name key gives "key: [1, 2, 3]".
    const std::string between = std::string(conv) + ", ";
    const std::string last    = std::string(conv) + "]\n";
    fprintf(stream, "%s: [", prop_name);
    // Stops before the last element, which takes the closing bracket instead of a comma. A single
    // element skips the loop and gives "key: [7]".
    for (size_t i = 0; i + 1 < data.size(); ++i) {
        fprintf(stream, between.c_str(), data[i]);
    }
    fprintf(stream, last.c_str(), data.back());
}

// The values are widened to double, the type that %e expects. The exponent form keeps small values
// visible: 0.5 prints as 5.000000e-01, and 1e-9 does not shrink to zero as it would with %f.
void dump_vector_float_yaml(FILE * stream, const char * prop_name, const std::vector<float> & data) {
    dump_vector_yaml(stream, prop_name, std::vector<double>(data.begin(), data.end()), "%e");
}

void dump_vector_int_yaml(FILE * stream, const char * prop_name, const std::vector<int> & data) {
    dump_vector_yaml(stream, prop_name, data, "%d");
}

// Picks one of four forms by content: a bare key for null or empty text, a quoted scalar when
// white space stands at either end, a plain value for one line, and an indented block for several
// lines. The order matters, as each test relies on the earlier ones having returned.
void dump_string_yaml_multiline(FILE * stream, const char * prop_name, const char * data) {
    // Building a std::string from a null pointer is undefined, so null is turned into empty text
    // first.
    std::string data_str(data == nullptr ? "" : data);

    if (data_str.empty()) {
        fprintf(stream, "%s:\n", prop_name);
        return;
    }

    // outer white space survives only in a quoted scalar
    if (std::isspace((unsigned char) data_str.front()) || std::isspace((unsigned char) data_str.back())) {
        data_str = std::regex_replace(data_str, std::regex("\n"), "\\n");
        data_str = std::regex_replace(data_str, std::regex("\""), "\\\"");
        // Runs after the two replacements above and leaves out n and the double quote, so that the
        // backslashes they have just inserted are not doubled. A backslash before t, for example,
        // becomes two backslashes before t.
        data_str = std::regex_replace(data_str, std::regex(R"(\\[^n"])"), R"(\$&)");
        data_str = "\"" + data_str + "\"";
        fprintf(stream, "%s: %s\n", prop_name, data_str.c_str());
        return;
    }

    if (data_str.find('\n') == std::string::npos) {
        fprintf(stream, "%s: %s\n", prop_name, data_str.c_str());
        return;
    }

    // The block form needs each line indented below its key: the text "a", line break, "b" becomes
    // "key: |" followed by "  a" and "  b". The indentation is not part of the value.
    fprintf(stream, "%s: |\n", prop_name);
    size_t pos_start = 0;
    size_t pos_found;
    while ((pos_found = data_str.find('\n', pos_start)) != std::string::npos) {
        fprintf(stream, "  %s\n", data_str.substr(pos_start, pos_found - pos_start).c_str());
        pos_start = pos_found + 1;
    }
    // The rest after the last line break. It is never empty, because text that ends in a line
    // break has already gone through the quoted form.
    fprintf(stream, "  %s\n", data_str.substr(pos_start).c_str());
}

static const char * yaml_bool(bool b) {
    return b ? "true" : "false";
}

// Writes to a stream that the caller opened and still owns, one key after another in a fixed
// order. What follows " #" on a line is a YAML comment, so the defaults shown there inform a
// reader without entering the data. Free text that may span lines goes through
// dump_string_yaml_multiline.
void dump_non_result_info_yaml(FILE * stream, const gpt_params & params, const struct llama_context * lctx,
                               const std::string & timestamp, const std::vector<int> & prompt_tokens,
                               const char * model_desc) {
    const llama_sampling_params & sparams = params.sparams;
    const struct llama_model * model = llama_get_model(lctx);

    fprintf(stream, "build_commit: %s\n", "OSTRELLE");
    fprintf(stream, "build_number: %d\n", 999);
    fprintf(stream, "cpu_has_arm_fma: %s\n", yaml_bool(ggml_cpu_has_arm_fma()));
    fprintf(stream, "cpu_has_avx: %s\n", yaml_bool(ggml_cpu_has_avx()));
    fprintf(stream, "cpu_has_avx_vnni: %s\n", yaml_bool(ggml_cpu_has_avx_vnni()));
    fprintf(stream, "cpu_has_avx2: %s\n", yaml_bool(ggml_cpu_has_avx2()));
    fprintf(stream, "cpu_has_avx512: %s\n", yaml_bool(ggml_cpu_has_avx512()));
    fprintf(stream, "cpu_has_avx512_vbmi: %s\n", yaml_bool(ggml_cpu_has_avx512_vbmi()));
    fprintf(stream, "cpu_has_avx512_vnni: %s\n", yaml_bool(ggml_cpu_has_avx512_vnni()));
    fprintf(stream, "cpu_has_cuda: %s\n", yaml_bool(ggml_cpu_has_cuda()));
    fprintf(stream, "cpu_has_vulkan: %s\n", yaml_bool(ggml_cpu_has_vulkan()));
    fprintf(stream, "cpu_has_clblast: %s\n", yaml_bool(ggml_cpu_has_clblast()));
    fprintf(stream, "cpu_has_kompute: %s\n", yaml_bool(ggml_cpu_has_kompute()));
    fprintf(stream, "cpu_has_fma: %s\n", yaml_bool(ggml_cpu_has_fma()));
    fprintf(stream, "cpu_has_gpublas: %s\n", yaml_bool(ggml_cpu_has_gpublas()));
    fprintf(stream, "cpu_has_neon: %s\n", yaml_bool(ggml_cpu_has_neon()));
    fprintf(stream, "cpu_has_f16c: %s\n", yaml_bool(ggml_cpu_has_f16c()));
    fprintf(stream, "cpu_has_fp16_va: %s\n", yaml_bool(ggml_cpu_has_fp16_va()));
    fprintf(stream, "cpu_has_wasm_simd: %s\n", yaml_bool(ggml_cpu_has_wasm_simd()));
    fprintf(stream, "cpu_has_blas: %s\n", yaml_bool(ggml_cpu_has_blas()));
    fprintf(stream, "cpu_has_sse3: %s\n", yaml_bool(ggml_cpu_has_sse3()));
    fprintf(stream, "cpu_has_vsx: %s\n", yaml_bool(ggml_cpu_has_vsx()));
    fprintf(stream, "cpu_has_matmul_int8: %s\n", yaml_bool(ggml_cpu_has_matmul_int8()));

    fprintf(stream, "debug: false\n");
    // A null description is replaced by empty text, since passing null to %s is undefined.
    fprintf(stream, "model_desc: %s\n", model_desc != nullptr ? model_desc : "");
    fprintf(stream, "n_vocab: %d  # output size of the final layer, 32001 for some models\n", llama_n_vocab(model));
    fprintf(stream, "optimize: true\n");
    fprintf(stream, "time: %s\n", timestamp.c_str());

    fprintf(stream, "\n");
    // The banner lines start with '#', so a YAML parser skips them.
    fprintf(stream, "###############\n");
    fprintf(stream, "# User Inputs #\n");
    fprintf(stream, "###############\n");
    fprintf(stream, "\n");

    fprintf(stream, "alias: %s # default: unknown\n", params.model_alias.c_str());
    fprintf(stream, "batch_size: %d # default: 512\n", params.n_batch);
    dump_string_yaml_multiline(stream, "cfg_negative_prompt", sparams.cfg_negative_prompt.c_str());
    fprintf(stream, "cfg_scale: %f # default: 1.0\n", (double) sparams.cfg_scale);
    fprintf(stream, "chunks: %d # default: -1 (unlimited)\n", params.n_chunks);
    fprintf(stream, "color: %s # default: false\n", yaml_bool(params.use_color));
    fprintf(stream, "ctx_size: %d # default: 512\n", params.n_ctx);
    fprintf(stream, "escape: %s # default: false\n", yaml_bool(params.escape));
    fprintf(stream, "file: # never logged, see prompt instead. Can still be specified for input.\n");
    fprintf(stream, "frequency_penalty: %f # default: 0.0 \n", (double) sparams.penalty_freq);
    dump_string_yaml_multiline(stream, "grammar", sparams.grammar.c_str());
    fprintf(stream, "grammar-file: # never logged, see grammar instead. Can still be specified for input.\n");
    fprintf(stream, "hellaswag: %s # default: false\n", yaml_bool(params.hellaswag));
    fprintf(stream, "hellaswag_tasks: %zu # default: 400\n", params.hellaswag_tasks);

    const llama_token eos = llama_token_eos(model);
    const auto eos_bias = sparams.logit_bias.find(eos);
    // Only a bias of exactly minus infinity on the end token counts as ignore_eos. A finite one,
    // such as -100, leaves this false and is listed under logit_bias like any other. The test
    // against end() must come first, as the iterator cannot be read otherwise.
    const bool ignore_eos = eos_bias != sparams.logit_bias.end() && eos_bias->second == -INFINITY;
    fprintf(stream, "ignore_eos: %s # default: false\n", yaml_bool(ignore_eos));

    dump_string_yaml_multiline(stream, "in_prefix", params.input_prefix.c_str());
    fprintf(stream, "in_prefix_bos: %s # default: false\n", yaml_bool(params.input_prefix_bos));
    dump_string_yaml_multiline(stream, "in_suffix", params.input_suffix.c_str());
    fprintf(stream, "instruct: %s # default: false\n", yaml_bool(params.instruct));
    fprintf(stream, "interactive: %s # default: false\n", yaml_bool(params.interactive));
    fprintf(stream, "interactive_first: %s # default: false\n", yaml_bool(params.interactive_first));
    fprintf(stream, "keep: %d # default: 0\n", params.n_keep);
    fprintf(stream, "logdir: %s # default: unset (no logging)\n", params.logdir.c_str());

    fprintf(stream, "logit_bias:\n");
    for (const auto & lb : sparams.logit_bias) {
        // This entry is already expressed by ignore_eos above, so listing it here would record the
        // same setting twice.
        if (ignore_eos && lb.first == eos) {
            continue;
        }
        fprintf(stream, "  %d: %f\n", lb.first, (double) lb.second);
    }

    // The adapters are walked twice and split by scale, so each appears in exactly one list: ("a",
    // 1.0) goes under lora as "- a", ("b", 0.5) under lora_scaled as "- b: 0.500000". Order is
    // kept within a list, but not between the two.
    fprintf(stream, "lora:\n");
    for (const auto & la : params.lora_adapter) {
        if (std::get<1>(la) == 1.0f) {
            fprintf(stream, "  - %s\n", std::get<0>(la).c_str());
        }
    }
    fprintf(stream, "lora_scaled:\n");
    for (const auto & la : params.lora_adapter) {
        // The exact opposite of the test above; changing one without the other would drop an
        // adapter or list it twice.
        if (std::get<1>(la) != 1.0f) {
            fprintf(stream, "  - %s: %f\n", std::get<0>(la).c_str(), (double) std::get<1>(la));
        }
    }
    fprintf(stream, "lora_base: %s\n", params.lora_base.c_str());
    fprintf(stream, "main_gpu: %d # default: 0\n", params.main_gpu);
    fprintf(stream, "min_keep: %d # default: 0 (disabled)\n", sparams.min_keep);
    fprintf(stream, "mirostat: %d # default: 0 (disabled)\n", sparams.mirostat);
    fprintf(stream, "mirostat_ent: %f # default: 5.0\n", (double) sparams.mirostat_tau);
    fprintf(stream, "mirostat_lr: %f # default: 0.1\n", (double) sparams.mirostat_eta);
    fprintf(stream, "mlock: %s # default: false\n", yaml_bool(params.use_mlock));
    fprintf(stream, "model: %s # default: models/7B/ggml-model.bin\n", params.model.c_str());
    fprintf(stream, "model_draft: %s # default:\n", params.model_draft.c_str());
    fprintf(stream, "multiline_input: %s # default: false\n", yaml_bool(params.multiline_input));
    fprintf(stream, "n_gpu_layers: %d # default: -1\n", params.n_gpu_layers);
    fprintf(stream, "n_predict: %d # default: -1 (unlimited)\n", params.n_predict);
    fprintf(stream, "n_probs: %d # only used by server binary, default: 0\n", sparams.n_probs);
    // The key has the opposite sense of the field, hence the negation.
    fprintf(stream, "no_mmap: %s # default: false\n", yaml_bool(!params.use_mmap));
    fprintf(stream, "penalize_nl: %s # default: false\n", yaml_bool(sparams.penalize_nl));
    fprintf(stream, "ppl_output_type: %d # default: 0\n", params.ppl_output_type);
    fprintf(stream, "ppl_stride: %d # default: 0\n", params.ppl_stride);
    fprintf(stream, "presence_penalty: %f # default: 0.0\n", (double) sparams.penalty_present);
    dump_string_yaml_multiline(stream, "prompt", params.prompt.c_str());
    fprintf(stream, "prompt_cache: %s\n", params.path_prompt_cache.c_str());
    fprintf(stream, "prompt_cache_all: %s # default: false\n", yaml_bool(params.prompt_cache_all));
    fprintf(stream, "prompt_cache_ro: %s # default: false\n", yaml_bool(params.prompt_cache_ro));
    dump_vector_int_yaml(stream, "prompt_tokens", prompt_tokens);
    fprintf(stream, "random_prompt: %s # default: false\n", yaml_bool(params.random_prompt));
    fprintf(stream, "repeat_penalty: %f # default: 1.1\n", (double) sparams.penalty_repeat);

    fprintf(stream, "reverse_prompt:\n");
    // Taken by value because the loop below edits the text while params is const.
    for (std::string ap : params.antiprompt) {
        // one line per entry
        for (size_t at = ap.find('\n'); at != std::string::npos; at = ap.find('\n', at + 2)) {
            // One character becomes two, so the search resumes at at + 2, just past the inserted
            // pair. With two line breaks in a row the first is found at 0 and the second, shifted
            // by one, at 2.
            ap.replace(at, 1, "\\n");
        }
        fprintf(stream, "  - %s\n", ap.c_str());
    }

    fprintf(stream, "rope_freq_base: %f # default: 10000.0\n", (double) params.rope_freq_base);
    fprintf(stream, "rope_freq_scale: %f # default: 1.0\n", (double) params.rope_freq_scale);
    // Printed as unsigned, so a 32-bit seed of -1 appears as 4294967295.
    fprintf(stream, "seed: %u # default: -1 (random seed)\n", params.seed);
    fprintf(stream, "simple_io: %s # default: false\n", yaml_bool(params.simple_io));
    fprintf(stream, "cont_batching: %s # default: false\n", yaml_bool(params.cont_batching));
    fprintf(stream, "temp: %f # default: 0.8\n", (double) sparams.temp);

    // Copies llama_max_devices() entries whatever the number of devices in use, so the array must
    // hold at least that many. A count of zero would give the bare key.
    const std::vector<float> tensor_split(params.tensor_split, params.tensor_split + llama_max_devices());
    dump_vector_float_yaml(stream, "tensor_split", tensor_split);

    fprintf(stream, "tfs: %f # default: 1.0\n", (double) sparams.tfs_z);
    // The default in the comment is worked out on the machine that runs this, so it differs
    // between logs; hardware_concurrency may return 0 when the count is unknown.
    fprintf(stream, "threads: %d # default: %u\n", params.n_threads, std::thread::hardware_concurrency());
    fprintf(stream, "top_k: %d # default: 40\n", sparams.top_k);
    fprintf(stream, "top_p: %f # default: 0.95\n", (double) sparams.top_p);
    fprintf(stream, "min_p: %f # default: 0.0\n", (double) sparams.min_p);
    fprintf(stream, "typical_p: %f # default: 1.0\n", (double) sparams.typical_p);
    fprintf(stream, "verbose_prompt: %s # default: false\n", yaml_bool(params.verbose_prompt));
    fprintf(stream, "display_prompt: %s # default: true\n", yaml_bool(params.display_prompt));
}

} // namespace LLAMA_NS
