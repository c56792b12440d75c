#pragma once

// What the GPT-family loaders and evaluators share with whoever drives
// them: the file format they are told (the service's numbering, of which
// they name the few they tell apart) and what a load answers.

#include <cstdint>

// The service numbers every file format it tells apart; the runtimes take
// the number as it is. The numbers are those hosts force and settings
// keep: they never change.
enum FileFormat : int32_t;

namespace legacy_gpt {

constexpr FileFormat format_gptj_v1_transposed = static_cast<FileFormat>(100);
constexpr FileFormat format_neox_v2_oldest = static_cast<FileFormat>(400);
constexpr FileFormat format_neox_v2 = static_cast<FileFormat>(401);
constexpr FileFormat format_neox_v2_no_parallel = static_cast<FileFormat>(402);

} // namespace legacy_gpt

enum ModelLoadStatus {
    MODEL_LOAD_FAIL    = 0,
    MODEL_LOAD_SUCCESS = 1,
    MODEL_LOAD_RETRY   = 2, // load the same file again under the next format of its family
};
