#pragma once

// The older containers behind one face. Each family of runtimes (the older
// LLaMA runtimes, the GPT families with MPT, RWKV) has a loading path and a
// request side of its own file; the load driver, the token functions and the
// generation loop reach them only through the functions below, which
// dispatch on the format.

#include "gpttype_adapter.h"

#include "gpt-vocab.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// What the format-independent part of the load settled for the paths.
struct legacy_load_settings {
    int n_ctx;         // the context length asked for, at most 16384
    bool custom_rope;  // the host chose the RoPE values
    float rope_base;   // the host's base, or the automatic one
    float rope_scale;  // the host's scale, or 1
    int main_gpu;
};

// The load's failure line, naming the model file.
void gpttype_print_load_failure();
// Merges the host's LoRA adapter, when it names one, through
// apply(adapter, base or null, threads), which answers 0 on success, with
// the load's messages; false after the failure line.
bool gpttype_apply_lora(const std::function<int(const char *, const char *, int)> & apply);

// The host's tensor-split shares, kept for the runtime to read while it
// loads, after the line that announces them; null when all are zero.
const float * gpttype_tensor_split(const load_model_inputs & inputs);

// Shared by the GPT families and RWKV: the vocabulary, the logits every
// evaluator of theirs writes, and the working-memory estimate the first
// evaluation fills.
extern gpt_vocab legacy_vocab;
extern std::vector<float> legacy_logits;
extern size_t legacy_mem_per_token;

// -- the dispatch ---------------------------------------------------------------

// The load of an older container: MODEL_LOAD_RETRY when the file is another
// variant of its family and the next format of the chain should be tried.
// A path may lower loaded_context_size (set to the asked length before it
// runs) to the positions the model holds, with a warning.
ModelLoadStatus gpttype_load_legacy(const load_model_inputs & inputs, FileFormat format,
                                    const legacy_load_settings & settings);
// Frees whatever a legacy path loaded; nothing when none did.
void gpttype_unload_legacy();

// Replaces out with the ids of text; false when the tokenizer refuses it.
bool LegacyTokenize(const std::string & text, std::vector<int32_t> & out, FileFormat format, bool add_bos);
std::string LegacyTokenText(int32_t id, FileFormat format);

// Evaluates tokens at position n_past with n_threads threads; false after a
// message when the evaluator refuses or fails. want_logits false lets an
// evaluator that can skip its output (RWKV inside a prompt) do so.
bool LegacyEval(FileFormat format, const std::vector<int32_t> & tokens, int32_t n_past, int n_threads,
                bool want_logits);
// The logits of the last evaluation, written in place by the samplers, and
// how many there are (*count).
float * LegacyLogits(FileFormat format, size_t * count);

// Before a request's evaluation, after the context reuse: what a format must
// do with the reused positions (RWKV carries its recurrent state over).
void LegacyPrepareRequest(FileFormat format, std::vector<int32_t> & prompt_tokens);

// -- the families, each in its own file -----------------------------------------

// formats 1 to 5 (gpttype-legacy-llama.cpp)
ModelLoadStatus legacy_llama_load(const load_model_inputs & inputs, FileFormat format,
                                  const legacy_load_settings & settings);
void legacy_llama_unload();
bool legacy_llama_tokenize(const std::string & text, std::vector<int32_t> & out, FileFormat format, bool add_bos);
std::string legacy_llama_token_text(int32_t id, FileFormat format);
bool legacy_llama_eval(FileFormat format, const std::vector<int32_t> & tokens, int32_t n_past, int n_threads);
float * legacy_llama_logits(FileFormat format, size_t * count);

// GPT-J, GPT-2, GPT-NeoX and MPT (gpttype-legacy-gpt.cpp)
ModelLoadStatus legacy_gpt_load(const load_model_inputs & inputs, FileFormat format,
                                const legacy_load_settings & settings);
void legacy_gpt_unload();
bool legacy_gpt_eval(FileFormat format, const std::vector<int32_t> & tokens, int32_t n_past, int n_threads);

// formats 300 and 301 (gpttype-legacy-rwkv.cpp)
ModelLoadStatus legacy_rwkv_load(const load_model_inputs & inputs, FileFormat format,
                                 const legacy_load_settings & settings);
void legacy_rwkv_unload();
bool legacy_rwkv_eval(FileFormat format, const std::vector<int32_t> & tokens, int32_t n_past, int n_threads,
                      bool want_logits);
void legacy_rwkv_prepare_request(std::vector<int32_t> & prompt_tokens);
