// Fuzz target of the control-vector reader. Each input is read as a
// control-vector file, alone and combined with itself; a result either holds
// nothing or whole layers of its direction width, and a combination of a
// file with itself is the file's set doubled.
//
// Built as a libFuzzer target with clang and, with any compiler, into the
// corpus replay driver.

#include "common.h"

#include "fuzz-input.h"

#include <cmath>

namespace {

#define CHECK(x) do { if (!(x)) { fprintf(stderr, "check failed: %s\n", #x); abort(); } } while (0)

void check_shape(const control_vector_set & set) {
    if (set.n_embd == -1) {
        CHECK(set.data.empty());
        return;
    }
    CHECK(set.n_embd >= 0);
    if (set.n_embd > 0) {
        CHECK(set.data.size() % (size_t) set.n_embd == 0);
    }
}

bool same_bits_or_nan(float a, float b) {
    return a == b || (std::isnan(a) && std::isnan(b));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    const char * path = fuzz_input_path(data, size);
    const control_vector_set one = LLAMA_NS::llama_control_vector_load({ { 1.0f, path } });
    check_shape(one);
    if (one.n_embd == -1) {
        return fuzz_verdict(false);
    }
    const control_vector_set two = LLAMA_NS::llama_control_vector_load({ { 1.0f, path }, { 1.0f, path } });
    check_shape(two);
    CHECK(two.n_embd == one.n_embd && two.data.size() == one.data.size());
    for (size_t i = 0; i < one.data.size(); ++i) {
        CHECK(same_bits_or_nan(two.data[i], one.data[i] + one.data[i]));
    }
    return fuzz_verdict(true);
}
