#pragma once

// The service's process-wide state shared by its units: the output of the
// running request and its statistics, the budget an abort from another
// thread cuts, the context the model holds, and the request's lists.

#include "gpttype_adapter.h"

#include <atomic>
#include <deque>
#include <mutex>
#include <random>
#include <string>
#include <vector>

struct llama_grammar;
namespace grammar_parser {
struct parse_state;
}

// Exported, as hosts read them under these names.
extern GGML_API std::deque<std::string> generated_tokens; // streamed pieces; elements never move
extern GGML_API std::atomic<bool> generation_finished;
// The statistics are written by the generating thread and read by pollers;
// atomics of the plain types' size and layout.
extern GGML_API std::atomic<float> last_eval_time;
extern GGML_API std::atomic<float> last_process_time;
extern GGML_API std::atomic<int> last_token_count;
extern GGML_API std::atomic<int> last_seed;
extern GGML_API std::atomic<int> total_gens;
extern GGML_API std::atomic<int> last_stop_reason;
static_assert(sizeof(std::atomic<float>) == sizeof(float) && sizeof(std::atomic<int>) == sizeof(int) &&
                  std::atomic<float>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "the statistics keep the plain types' layout");
extern GGML_API llama_grammar * grammar;
extern GGML_API std::string executable_path;
extern GGML_API std::string lora_filename;
extern GGML_API std::string lora_base;
extern GGML_API std::string mmproj_filename;

// generated_tokens is read by pollers while the request appends to it
extern std::mutex generated_tokens_mutex;

// guards the three output strings
extern std::mutex output_mutex;
extern std::string accumulated_output;
// one copy per polling thread: a text handed to one poller must not change
// under it when another polls
extern thread_local std::string pending_output_copy;
extern std::string final_output_copy;

// the budget (gpttype_budget.h changes them)
extern std::atomic<int> remaining_token_count;
extern std::atomic<int> unused_token_count;

extern std::vector<int> token_count_ids;

extern FileFormat detected_file_format;

// settings of the load
extern std::string loaded_model_path;
extern bool smart_context_enabled;
extern bool context_shift_enabled;
extern std::vector<std::string> banned_token_strings;
extern llama_model * current_llama_model;

// what the model context holds, kept between requests
extern std::vector<int32_t> current_context_tokens;
extern std::vector<int32_t> recent_tokens;
extern std::vector<int32_t> smart_context_tokens;
extern int32_t n_past;

// the request's lists
extern std::vector<std::string> stop_sequences;
extern std::vector<int32_t> special_stop_ids;
extern std::vector<int32_t> banned_token_ids;
extern float tensor_split_shares[SERVICE_MAX_TENSOR_SPLIT]; // the host's shares, kept for the runtime
extern std::vector<logit_bias> logit_bias_list;
extern std::string last_grammar_text;

// Releases the loaded model and every piece of state a request could have
// left, so that the next load starts as the first one did.
void gpttype_unload_model();
