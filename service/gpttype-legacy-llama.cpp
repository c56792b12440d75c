// The older LLaMA containers, formats 1 to 5.

#include "gpttype_legacy.h"

#include <cstdio>

ModelLoadStatus legacy_llama_load(const load_model_inputs &, FileFormat format, const legacy_load_settings &) {
    printf("\nThe model file's format (%d) is recognised, but loading it is not supported yet.\n", (int) format);
    return MODEL_LOAD_FAIL;
}

void legacy_llama_unload() {}

bool legacy_llama_tokenize(const std::string &, std::vector<int32_t> & out, FileFormat, bool) {
    out.clear();
    return false;
}

std::string legacy_llama_token_text(int32_t, FileFormat) {
    return "";
}

bool legacy_llama_eval(FileFormat, const std::vector<int32_t> &, int32_t, int) {
    return false;
}

float * legacy_llama_logits(FileFormat, size_t * count) {
    *count = 0;
    return nullptr;
}
