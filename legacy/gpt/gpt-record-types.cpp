// The record type numberings of the GPT-family loaders, over the type
// tables of each generation's tensor library.

#include "gpt-record-types.h"

#include "ggml-v1.h"
#include "ggml-v2.h"
#include "ggml-v3.h"

namespace legacy_gpt {

// Both bounds of the retired gap are exclusive, so Q4_1 and Q5_0 themselves stay accepted. Numbers
// are refused before the cast, so the library is only asked about types it defines, and
// bytes_per_block is left untouched on refusal.
bool v3_record_type_size(int32_t type, size_t & bytes_per_block) {
    const bool retired = type > GGML_V3_TYPE_Q4_1 && type < GGML_V3_TYPE_Q5_0;
    if (type < 0 || type >= GGML_V3_TYPE_COUNT || retired) {
        return false;
    }
    bytes_per_block = ggml_v3_type_size(static_cast<ggml_v3_type>(type));
    return true;
}

bool v2_record_type_size(int32_t type, size_t & bytes_per_block) {
    if (type < 0 || type >= GGML_V2_TYPE_COUNT) {
        return false;
    }
    bytes_per_block = ggml_v2_type_size(static_cast<ggml_v2_type>(type));
    return true;
}

bool v2_oldest_record_type_size(int32_t type, size_t & bytes_per_block) {
    // GGML_V2_TYPE_COUNT marks the one number the oldest files never used
    static const ggml_v2_type oldest[] = {GGML_V2_TYPE_F32,   GGML_V2_TYPE_F16,  GGML_V2_TYPE_Q4_0, GGML_V2_TYPE_Q4_1,
                                          GGML_V2_TYPE_COUNT, GGML_V2_TYPE_Q4_2, GGML_V2_TYPE_Q4_3};
    // The file's number is the index into the table: 5 gives Q4_2, 4 lands on the marker and is
    // refused, and 7 is past the end. The range test must come first, as it guards the array
    // access.
    if (type < 0 || type >= static_cast<int32_t>(sizeof oldest / sizeof oldest[0]) ||
        oldest[type] == GGML_V2_TYPE_COUNT) {
        return false;
    }
    bytes_per_block = ggml_v2_type_size(oldest[type]);
    return true;
}

bool v1_gptj_record_type_size(int32_t type, size_t & bytes_per_block) {
    static const ggml_v1_type types[] = {GGML_V1_TYPE_F32, GGML_V1_TYPE_F16, GGML_V1_TYPE_Q4_0, GGML_V1_TYPE_Q4_1};
    if (type < 0 || type >= static_cast<int32_t>(sizeof types / sizeof types[0])) {
        return false;
    }
    bytes_per_block = ggml_v1_type_size(types[type]);
    return true;
}

// No number is refused, so the caller's unknown-ftype branch is not reached with this numbering; a
// wrong type can only show as a byte-size mismatch.
bool v1_gpt2_record_type_size(int32_t type, size_t & bytes_per_block) {
    bytes_per_block = type == 0 ? sizeof(float) : sizeof(uint16_t);
    return true;
}

} // namespace legacy_gpt
