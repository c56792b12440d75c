// The record type numberings of the loaders: every number from below 0 to
// past the last type, against the type tables of each generation's library.

#include "gpt-record-types.h"

#include "ggml-v1.h"
#include "ggml-v2.h"
#include "ggml-v3.h"

#include <gtest/gtest.h>

#include <climits>
#include <map>
#include <vector>

namespace {

using namespace legacy_gpt;

// Every number the numbering answers, with its bytes per block; the others
// must be refused.
void expect_numbering(bool (*numbering)(int32_t, size_t &), const std::map<int32_t, size_t> & sizes,
                      const char * what) {
    std::vector<int32_t> numbers = {INT32_MIN, INT32_MAX};
    for (int32_t type = -3; type < 40; ++type) {
        numbers.push_back(type);
    }
    for (int32_t type : numbers) {
        size_t bytes = 0;
        const bool known = numbering(type, bytes);
        const auto it = sizes.find(type);
        EXPECT_EQ(known, it != sizes.end()) << what << " type " << type;
        if (known && it != sizes.end()) {
            EXPECT_EQ(bytes, it->second) << what << " type " << type;
        }
    }
}

TEST(GptRecordTypes, ThirdGeneration) {
    std::map<int32_t, size_t> sizes;
    for (int t = 0; t < GGML_V3_TYPE_COUNT; ++t) {
        if (t != 4 && t != 5) { // the retired slots
            sizes[t] = ggml_v3_type_size(static_cast<ggml_v3_type>(t));
        }
    }
    EXPECT_EQ(sizes.at(0), 4u);
    EXPECT_EQ(sizes.at(1), 2u);
    EXPECT_EQ(sizes.at(2), 18u); // Q4_0: a half scale and 16 bytes of nibbles
    EXPECT_EQ(sizes.at(8), 34u); // Q8_0: a half scale and 32 int8
    EXPECT_EQ(sizes.size(), 19u);
    expect_numbering(v3_record_type_size, sizes, "v3");
}

TEST(GptRecordTypes, SecondGeneration) {
    std::map<int32_t, size_t> sizes;
    for (int t = 0; t < GGML_V2_TYPE_COUNT; ++t) {
        sizes[t] = ggml_v2_type_size(static_cast<ggml_v2_type>(t));
    }
    EXPECT_EQ(sizes.size(), 14u);
    expect_numbering(v2_record_type_size, sizes, "v2");

    const std::map<int32_t, size_t> oldest = {
        {0, ggml_v2_type_size(GGML_V2_TYPE_F32)},  {1, ggml_v2_type_size(GGML_V2_TYPE_F16)},
        {2, ggml_v2_type_size(GGML_V2_TYPE_Q4_0)}, {3, ggml_v2_type_size(GGML_V2_TYPE_Q4_1)},
        {5, ggml_v2_type_size(GGML_V2_TYPE_Q4_2)}, {6, ggml_v2_type_size(GGML_V2_TYPE_Q4_3)},
    };
    expect_numbering(v2_oldest_record_type_size, oldest, "v2 oldest");
}

TEST(GptRecordTypes, FirstGeneration) {
    const std::map<int32_t, size_t> gptj = {
        {0, ggml_v1_type_size(GGML_V1_TYPE_F32)},
        {1, ggml_v1_type_size(GGML_V1_TYPE_F16)},
        {2, ggml_v1_type_size(GGML_V1_TYPE_Q4_0)},
        {3, ggml_v1_type_size(GGML_V1_TYPE_Q4_1)},
    };
    EXPECT_EQ(gptj.at(0), 4u);
    EXPECT_EQ(gptj.at(1), 2u);
    expect_numbering(v1_gptj_record_type_size, gptj, "v1 GPT-J");

    // GPT-2 of the first generation knows only 4 or 2 bytes per value
    for (int32_t type : {INT32_MIN, -1, 0, 1, 2, 7, INT32_MAX}) {
        size_t bytes = 0;
        EXPECT_TRUE(v1_gpt2_record_type_size(type, bytes));
        EXPECT_EQ(bytes, type == 0 ? 4u : 2u) << type;
    }
}

} // namespace
