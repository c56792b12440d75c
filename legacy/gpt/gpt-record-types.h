#pragma once

// The numberings of a tensor record's type field, one per loader kind, as
// the byte-size check of the record checks needs them: each answers the
// bytes per block of a record type, or false for a number outside its
// numbering (which the loaders refuse).

#include <cstddef>
#include <cstdint>

namespace legacy_gpt {

// Third generation: the v3 tensor type numbers (4 and 5 are retired).
bool v3_record_type_size(int32_t type, size_t & bytes_per_block);

// Second generation: the v2 tensor type numbers.
bool v2_record_type_size(int32_t type, size_t & bytes_per_block);

// Second-generation GPT-NeoX files of the oldest numbering: 0 F32, 1 F16,
// 2 Q4_0, 3 Q4_1, 5 Q4_2, 6 Q4_3.
bool v2_oldest_record_type_size(int32_t type, size_t & bytes_per_block);

// First-generation GPT-J: 0 F32, 1 F16, 2 Q4_0, 3 Q4_1 of the v1 library.
bool v1_gptj_record_type_size(int32_t type, size_t & bytes_per_block);

// First-generation GPT-2: 0 is 4 bytes per value, any other number 2.
bool v1_gpt2_record_type_size(int32_t type, size_t & bytes_per_block);

} // namespace legacy_gpt
