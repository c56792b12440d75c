// The exported functions of the generation service: the load driver with
// format detection and its retry chains, and the request, polling, abort
// and statistics functions over the service's output state.

#include "gpttype_adapter.h"

#include "ggml-guard.h"
#include "gpttype_state.h"
#include "image-service.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

// Strings handed to the environment must outlive the process's use of them.
GGML_API std::string executable_path;
GGML_API std::string lora_filename;
GGML_API std::string lora_base;
GGML_API std::string mmproj_filename;
GGML_API std::string platformenv;
GGML_API std::string deviceenv;
GGML_API std::string vulkandeviceenv;
namespace {
std::string opencl_configured_env;
}

namespace {

// Hosts may hand null strings; they mean none.
std::string text_or_empty(const char * s) {
    // Building a std::string from a null pointer is undefined behaviour, so the null case is
    // settled before the constructor runs.
    return s == nullptr ? std::string() : std::string(s);
}

// What an export's C++ insides threw, on standard error beside the
// service's other failures.
auto failure_of(const char * function) {
    // The lambda keeps only the pointer, which stays valid because __func__ is a static array.
    // Callers evaluate __func__ in the export itself; inside their guarded lambda it would name
    // the lambda's call operator.
    return [function](const char * what) { fprintf(stderr, "\n%s: %s\n", function, what); };
}

// Each text is used as a printf format with the format number as its one argument, so an edited
// text must keep exactly one %d.
const char * banner(FileFormat format) {
    switch (FileFormatFamilyOf(format)) {
        case FF_FAMILY_GPTJ: return "\n---\nIdentified as GPT-J model: (ver %d)\nAttempting to Load...\n---\n";
        case FF_FAMILY_GPT2: return "\n---\nIdentified as GPT-2 model: (ver %d)\nAttempting to Load...\n---\n";
        case FF_FAMILY_NEOX: return "\n---\nIdentified as GPT-NEO-X model: (ver %d)\nAttempting to Load...\n---\n";
        case FF_FAMILY_MPT: return "\n---\nIdentified as MPT model: (ver %d)\nAttempting to Load...\n---\n";
        case FF_FAMILY_RWKV: return "\n---\nIdentified as RWKV model: (ver %d)\nAttempting to Load...\n---\n";
        case FF_FAMILY_GGUF: return "\n---\nIdentified as GGUF model: (ver %d)\nAttempting to Load...\n---\n";
        case FF_FAMILY_LLAMA:
        case FF_FAMILY_NONE: break;
    }
    return "\n---\nUnidentified Model Encountered: (ver %d)\n---\n";
}

// Hands "NAME=value" to the environment through holder. The environment
// keeps the pointer, not a copy, so the text it points at now lives on until
// putenv has moved it to the new one.
void put_environment(std::string & holder, std::string text) {
    const std::string previous = std::move(holder);
    holder                     = std::move(text);
    putenv((char *) holder.c_str());
}

// The formats tried again, in order, when a load answers retry.
std::vector<FileFormat> retry_chain(FileFormat format, const char ** line) {
    // Tested before the family, because this format belongs to the GPT-J family too and would
    // otherwise get the shorter chain without FF_GPTJ_V2_UNSHUFFLED.
    if (format == FF_GPTJ_V1_TRANSPOSED) {
        *line = "\n---\nRetrying as GPT-J model: (ver %d)\nAttempting to Load...\n---\n";
        return {FF_GPTJ_V2_UNSHUFFLED, FF_GPTJ_V2, FF_GPTJ_V1};
    }
    if (FileFormatFamilyOf(format) == FF_FAMILY_GPTJ) {
        *line = "\n---\nRetrying as GPT-J model: (ver %d)\nAttempting to Load...\n---\n";
        return {FF_GPTJ_V2, FF_GPTJ_V1};
    }
    if (FileFormatFamilyOf(format) == FF_FAMILY_GPT2) {
        *line = "\n---\nRetrying as GPT-2 model: (ver %d)\nAttempting to Load...\n---\n";
        return {FF_GPT2_V2_UNSHUFFLED, FF_GPT2_V2};
    }
    // Also ahead of its family test: this format retries the NO_PARALLEL variant, while the rest
    // of the family retries the unshuffled one.
    if (format == FF_NEOX_V2) {
        *line = "\n---\nRetrying as GPT-NEO-X model: (ver %d)\nAttempting to Load...\n---\n";
        return {FF_NEOX_V2_NO_PARALLEL, FF_NEOX_V2_OLDEST};
    }
    if (FileFormatFamilyOf(format) == FF_FAMILY_NEOX) {
        *line = "\n---\nRetrying as GPT-NEO-X model: (ver %d)\nAttempting to Load...\n---\n";
        return {FF_NEOX_V2_UNSHUFFLED_NO_PARALLEL, FF_NEOX_V2_OLDEST};
    }
    *line = nullptr;
    // The null line never reaches printf, since an empty chain gives the retry loop nothing to
    // run.
    return {};
}

bool load_model_guarded(const struct load_model_inputs & inputs) {
    const std::string model = text_or_empty(inputs.model_filename);
    lora_filename           = text_or_empty(inputs.lora_filename);
    lora_base               = text_or_empty(inputs.lora_base);
    mmproj_filename         = text_or_empty(inputs.mmproj_filename);

    // a second load starts from a clean service
    gpttype_unload_model();

    // Detection runs even when the host forces a format, because it also fills the metadata handed
    // to every load attempt below.
    FileFormat format = check_file_format(model, &loaded_format_meta);
    if (inputs.force_version != 0) {
        printf("\nWARNING: FILE FORMAT FORCED TO VER %d\nIf incorrect, loading may fail or crash.\n",
               inputs.force_version);
        // A number that names no format is kept as it is; it belongs to no family, so it gets the
        // unidentified banner and no retries.
        format = (FileFormat) inputs.force_version;
    }
    detected_file_format = format;

    // The tens digit selects the platform and the units digit the device: 121 gives configured 1,
    // platform 2, device 1. The hundreds only make the value positive, so 100 means platform 0 and
    // device 0 with configured 1, while 0 gives the same pair with configured 0.
    const int v = inputs.opencl_info;
    put_environment(opencl_configured_env, std::string("GGML_OPENCL_CONFIGURED=") + (v > 0 ? "1" : "0"));
    put_environment(platformenv, "GGML_OPENCL_PLATFORM=" + std::to_string((v % 100) / 10));
    put_environment(deviceenv, "GGML_OPENCL_DEVICE=" + std::to_string((v % 100) % 10));

    const std::string devices = text_or_empty(inputs.vulkan_devices);
    std::string list;
    for (size_t i = 0; i < devices.size(); ++i) {
        // Every character counts as one device, so "02" becomes "0,2" and "10" becomes "1,0", not
        // device ten. An empty list falls back to "0".
        list += (i ? "," : "") + std::string(1, devices[i]);
    }
    put_environment(vulkandeviceenv, "GGML_VK_VISIBLE_DEVICES=" + (list.empty() ? std::string("0") : list));

    executable_path = text_or_empty(inputs.executable_path);

    printf(banner(format), (int) format);
    ModelLoadStatus status = gpttype_load_model(inputs, format, loaded_format_meta);
    const char * retry_line = nullptr;
    // The chain is built once, from the first format tried, and that call sets retry_line before
    // the body prints it. GPT-J format 104, for example, goes on to 102 and then 101, as long as
    // each attempt answers retry.
    for (FileFormat next : retry_chain(format, &retry_line)) {
        if (status != MODEL_LOAD_RETRY) {
            break;
        }
        // Set before the attempt, so the shared state names the format being loaded.
        detected_file_format = next;
        printf(retry_line, (int) next);
        status = gpttype_load_model(inputs, next, loaded_format_meta);
    }
    // A retry answer still standing after the last format counts as failure.
    return status == MODEL_LOAD_SUCCESS;
}

} // namespace

bool load_model(const struct load_model_inputs inputs) {
    // A load that reports failure and one that throws both arrive here as false and share the
    // cleanup.
    if (!ggml_guard(false, failure_of(__func__), [&] { return load_model_guarded(inputs); })) {
        // nothing half loaded may serve a later request
        gpttype_unload_model();
        return false;
    }
    return true;
}

struct generation_outputs generate(const struct generation_inputs inputs) {
    return gpttype_generate(inputs);
}

bool sd_load_model(const struct sd_load_model_inputs inputs) {
    return sdtype_load_model(inputs);
}

struct sd_generation_outputs sd_generate(const struct sd_generation_inputs inputs) {
    return sdtype_generate(inputs);
}

struct token_count_outputs token_count(const char * input) {
    return ggml_guard(token_count_outputs{0, nullptr}, failure_of(__func__), [&] {
        // The ids returned point into this process-wide vector, so a host must copy them before
        // the next call replaces it. A failure gives count 0 and null ids.
        token_count_ids = gpttype_get_token_arr(text_or_empty(input));
        struct token_count_outputs output;
        output.count = (int32_t) token_count_ids.size();
        output.ids   = token_count_ids.data();
        return output;
    });
}

const char * new_token(int idx) {
    // The return type is spelled out because nullptr and c_str() would deduce different types.
    return ggml_guard((const char *) nullptr, failure_of(__func__), [&]() -> const char * {
        std::lock_guard<std::mutex> lock(generated_tokens_mutex);
        if (idx < 0 || (size_t) idx >= generated_tokens.size()) {
            return nullptr;
        }
        // The pointer is used after the lock is released, which works because appending to a deque
        // leaves existing elements in place. It lasts only as long as the element stays in the
        // list.
        return generated_tokens[(size_t) idx].c_str();
    });
}

int get_stream_count(void) {
    return ggml_guard(0, failure_of(__func__), [] {
        std::lock_guard<std::mutex> lock(generated_tokens_mutex);
        return (int) generated_tokens.size();
    });
}

bool has_finished(void) {
    return generation_finished;
}

const char * get_pending_output(void) {
    // On failure the host gets an empty string, not null. The text otherwise belongs to the
    // polling thread's own copy, so it should be read before that thread polls again.
    return ggml_guard("", failure_of(__func__), [] { return gpttype_get_pending_output().c_str(); });
}

bool abort_generate(void) {
    return ggml_guard(false, failure_of(__func__), [] { return gpttype_generate_abort(); });
}

float get_last_eval_time(void) {
    // Each statistic is a separate atomic read without a lock, so getters called in a row during a
    // request may report different moments.
    return last_eval_time;
}

float get_last_process_time(void) {
    return last_process_time;
}

int get_last_token_count(void) {
    return last_token_count;
}

int get_last_seed(void) {
    return last_seed;
}

int get_total_gens(void) {
    return total_gens;
}

int get_total_img_gens(void) {
    return total_img_gens;
}

int get_last_stop_reason(void) {
    return last_stop_reason;
}
