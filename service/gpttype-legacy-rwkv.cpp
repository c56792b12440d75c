// RWKV, formats 300 and 301.

#include "gpttype_legacy.h"

#include <cstdio>

ModelLoadStatus legacy_rwkv_load(const load_model_inputs &, FileFormat format, const legacy_load_settings &) {
    printf("\nThe model file's format (%d) is recognised, but loading it is not supported yet.\n", (int) format);
    return MODEL_LOAD_FAIL;
}

void legacy_rwkv_unload() {}

bool legacy_rwkv_eval(FileFormat, const std::vector<int32_t> &, int32_t, int, bool) {
    return false;
}

void legacy_rwkv_prepare_request(std::vector<int32_t> &) {}
