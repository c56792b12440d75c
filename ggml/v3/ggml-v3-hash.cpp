// The exported entries of the v3 pointer hash set: the set of the shared
// graph sources, which this generation publishes.

#include "ggml-v3-impl.h"

extern "C" {

size_t ggml_v3_hash_find(const struct ggml_v3_hash_set hash_set, struct ggml_v3_tensor * key) {
    return ggml_v3::ggml_v3_hash_set_find(hash_set, key);
}

bool ggml_v3_hash_contains(const struct ggml_v3_hash_set hash_set, struct ggml_v3_tensor * key) {
    return ggml_v3::ggml_v3_hash_set_contains(hash_set, key);
}

size_t ggml_v3_hash_insert(struct ggml_v3_hash_set hash_set, struct ggml_v3_tensor * key) {
    return ggml_v3::ggml_v3_hash_set_insert(hash_set, key);
}

size_t ggml_v3_hash_find_or_insert(struct ggml_v3_hash_set hash_set, struct ggml_v3_tensor * key) {
    return ggml_v3::ggml_v3_hash_set_find_or_insert(hash_set, key);
}

} // extern "C"
