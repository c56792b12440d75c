// The LoRA tags of a prompt and the difference application of the requested
// LoRA state to the weights.
#define SD_SOURCE SD_SOURCE_PREFIX "stable-diffusion"
#include "stable-diffusion-impl.h"

#include "lora.h"
#include "util.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace SD_NS {

// The leftmost match of <lora:([^:]+):([^>]+)> from pos: a scanner, so a long
// prompt cannot exhaust the stack.
static bool find_lora_tag(const std::string & text, size_t * begin, size_t * end, std::string * name,
                          std::string * multiplier) {
    for (size_t p = text.find("<lora:"); p != std::string::npos; p = text.find("<lora:", p + 1)) {
        // For "<lora:a:0.8>" at p = 0 the name begins at 6, the colon is at 7 and '>' at 11, which
        // gives "a", "0.8" and an end of 12, one past the tag.
        const size_t name_begin = p + 6;
        const size_t colon      = text.find(':', name_begin);
        if (colon == std::string::npos || colon == name_begin) {
            continue;
        }
        const size_t close = text.find('>', colon + 1);
        if (close == std::string::npos || close == colon + 1) {
            continue;
        }
        *begin      = p;
        *end        = close + 1;
        *name       = text.substr(name_begin, colon - name_begin);
        *multiplier = text.substr(colon + 1, close - colon - 1);
        return true;
    }
    return false;
}

// A name is a file name inside the LoRA folder, never a path.
static bool lora_name_safe(const std::string & name) {
    // The leading dot also rules out "." and hidden files, and a NUL would cut the path short
    // where it is passed on as a C string.
    if (name.empty() || name[0] == '.' || name.find('/') != std::string::npos ||
        name.find('\\') != std::string::npos || name.find('\0') != std::string::npos) {
        return false;
    }
    return name.find("..") == std::string::npos;
}

// Takes out the leftmost tag until none is left, scanning the shortened text from its start each
// time. Tags with the same name add up: 0.5 and 0.25 give 0.75.
std::pair<std::unordered_map<std::string, float>, std::string> extract_and_remove_lora(std::string text) {
    std::unordered_map<std::string, float> filenames2multipliers;
    size_t begin, end;
    std::string name, multiplier_text;
    while (find_lora_tag(text, &begin, &end, &name, &multiplier_text)) {
        // The tag goes before it is checked: a skipped one must leave the prompt too, or the loop
        // would find it again without end.
        text.erase(begin, end - begin);
        // strtof sets errno on a range error but does not clear it on success, so an old ERANGE
        // would reject a good number.
        errno = 0;
        char * stop = nullptr;
        const float multiplier = strtof(multiplier_text.c_str(), &stop);
        // A multiplier that does not read as a finite number would patch
        // NaN or infinity into the weights for good.
        if (stop == multiplier_text.c_str() || errno == ERANGE || !std::isfinite(multiplier)) {
            log_message("lora tag '%s' has no usable multiplier '%s'; skipped", name.c_str(), multiplier_text.c_str());
            continue;
        }
        if (!lora_name_safe(name)) {
            log_message("lora name '%s' is not a plain file name; skipped", name.c_str());
            continue;
        }
        // A zero adds nothing, so no file is read for it. If the LoRA is in the weights now, its
        // absence from the map makes apply_loras take it out.
        if (multiplier == 0.0f) {
            continue;
        }
        filenames2multipliers[name] += multiplier;
    }
    return { filenames2multipliers, text };
}

// The multiplier is a change to what the weights already hold, so it may be negative. The file is
// read anew on each call and its tensors are released before returning, whether or not the patch
// worked.
bool StableDiffusionGGML::apply_lora(const std::string & lora_name, float multiplier) {
    const int64_t t0 = ggml_time_ms();
    const std::string st_file_path   = path_join(lora_model_dir, lora_name + ".safetensors");
    const std::string ckpt_file_path = path_join(lora_model_dir, lora_name + ".ckpt");
    std::string file_path;
    if (file_exists(st_file_path)) {
        file_path = st_file_path;
    } else if (file_exists(ckpt_file_path)) {
        file_path = ckpt_file_path;
    } else {
        log_message("can not find %s or %s for lora %s", st_file_path.c_str(), ckpt_file_path.c_str(),
                    lora_name.c_str());
        return false;
    }
    LoraModel lora(backend, model_data_type, file_path);
    if (!lora.load_from_file()) {
        log_message("load lora tensors from %s failed", file_path.c_str());
        return false;
    }
    // Must be set before apply, which folds it into the scale of every pair.
    lora.multiplier = multiplier;
    const bool ok = lora.apply(tensors, n_threads);
    lora.free_params_backend_buffer();
    const int64_t t1 = ggml_time_ms();
    if (!ok) {
        log_message("lora '%s' could not be applied", lora_name.c_str());
        return false;
    }
    log_message("lora '%s' applied, taking %.2fs", lora_name.c_str(), (t1 - t0) * 1.0f / 1000);
    return true;
}

// Patches only the difference between the requested and the current state. With a at 0.5 and b at
// 1 in the weights, a request for a at 0.75 and c at 0.5 applies a by 0.25, c by 0.5 and b by -1.
void StableDiffusionGGML::apply_loras(const std::unordered_map<std::string, float> & lora_state) {
    if (!lora_state.empty() && model_data_type != GGML_TYPE_F32 && model_data_type != GGML_TYPE_F16) {
        log_message("In quantized models when applying LoRA, the images have poor quality.");
    }
    std::unordered_map<std::string, float> lora_state_diff;
    for (auto & kv : lora_state) {
        auto curr = curr_lora_state.find(kv.first);
        if (curr != curr_lora_state.end()) {
            const float d = kv.second - curr->second;
            // An unchanged multiplier costs no file read and no graph.
            if (d != 0.0f) {
                lora_state_diff[kv.first] = d;
            }
        } else {
            lora_state_diff[kv.first] = kv.second;
        }
    }
    for (auto & kv : curr_lora_state) {
        if (lora_state.find(kv.first) == lora_state.end()) {
            lora_state_diff[kv.first] = -kv.second;
        }
    }
    // The state records only what reached the weights, so a later request
    // never takes away an update that was not added.
    for (auto & kv : lora_state_diff) {
        // On failure the old entry stays, so the next request computes the same difference and
        // tries again.
        if (!apply_lora(kv.first, kv.second)) {
            continue;
        }
        auto requested = lora_state.find(kv.first);
        if (requested != lora_state.end()) {
            // Recording the requested value, not a running sum, makes a repeat of the same request
            // give a difference of exactly zero.
            curr_lora_state[kv.first] = requested->second;
        } else {
            curr_lora_state.erase(kv.first);
        }
    }
}

} // namespace SD_NS
