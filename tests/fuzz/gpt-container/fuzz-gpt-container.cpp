// Fuzz target of the GPT-family container's reading layer. The first byte
// of the input selects the header shape (GPT-J, GPT-2, GPT-NeoX with 7 or 8
// fields, MPT; modulo 5), the rest is the model file, read whole through the
// layer as a loader reads it.
//
// Built as a libFuzzer target with clang and, with any compiler, into the
// corpus replay driver.

#include "container-driver.h"

#include "fuzz-input.h"

#include <stdint.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    if (size == 0) {
        return fuzz_verdict(false);
    }
    const int shape = data[0] % 5;
    const gpt_container_test::read_outcome r =
        gpt_container_test::read_all(fuzz_input_path(data + 1, size - 1), gpt_container_test::shapes[shape],
                                     gpt_container_test::shape_fields[shape]);
    return fuzz_verdict(r.ok);
}
