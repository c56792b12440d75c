// GPT-J, GPT-2, GPT-NeoX and MPT.

#include "gpttype_legacy.h"

#include <cstdio>

ModelLoadStatus legacy_gpt_load(const load_model_inputs &, FileFormat format, const legacy_load_settings &) {
    printf("\nThe model file's format (%d) is recognised, but loading it is not supported yet.\n", (int) format);
    return MODEL_LOAD_FAIL;
}

void legacy_gpt_unload() {}

bool legacy_gpt_eval(FileFormat, const std::vector<int32_t> &, int32_t, int) {
    return false;
}
