/*
 * Fixes the binary contract between a host program and the generation library: plain C records
 * whose bytes the host lays out itself, and unmangled functions that take those records by value.
 * A host first fills a load record and calls load_model, then sends generation records to
 * generate, which reports status 0 while no model is loaded. No call takes a handle, so the loaded
 * model, the running request and the statistics belong to the process, and other threads can poll
 * a request while it runs. Returned text and token ids stay in library memory until the next call
 * of the same kind. The static checks at the end stop the build when an edit moves a checked
 * field.
 */
#pragma once

// The exported interface of the generation service: the records a host
// passes by value and the functions it calls to load a model, generate text
// (streamed and polled from other threads), count tokens and read the
// statistics. The layouts are fixed (x86-64, little-endian, natural
// alignment); the checks at the end of this header hold every size and
// offset to them.

#include "ggml.h"

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

// These counts are array lengths inside the records, so changing one changes the binary layout.
// With 17 banned tokens, tensor_split would move from 0xE8 to 0xF0 and load_model_inputs would
// grow from 296 to 304 bytes, and hosts built for the old layout would no longer match.
#define SERVICE_MAX_BANNED_TOKENS 16
#define SERVICE_MAX_TENSOR_SPLIT  16
#define SERVICE_MAX_IMAGES        4
#define SERVICE_MAX_STOP_SEQS     16
// Equal to SAMPLER_MAX, so sampler_order has room for each sampler once. Keep the two in step when
// adding a sampler.
#define SERVICE_MAX_SAMPLERS      7
#define SERVICE_MAX_LOGIT_BIAS    16

#ifdef __cplusplus
extern "C" {
#endif

struct load_model_inputs {
    int32_t threads;      // generation threads
    int32_t blas_threads; // prompt-batch threads
    int32_t ctx_size;     // context length in tokens
    // The three flags take 0x0C to 0x0E, and one padding byte at 0x0F brings the next pointer to
    // 0x10. A fourth flag here would fill that byte without moving anything, so no check below
    // would report it although older hosts leave the byte unset.
    bool no_kv_offload;
    bool use_mul_mat_q;
    bool split_by_row;
    const char * executable_path;
    const char * model_filename;
    const char * lora_filename;   // "" for none
    const char * lora_base;       // "" for none
    const char * mmproj_filename; // "" for none
    // Four flags fill 0x38 to 0x3B exactly, so opencl_info follows with no padding. A fifth would
    // push opencl_info and cuda_main_device on by four bytes; the gap before vulkan_devices would
    // absorb the rest.
    bool use_mmap;
    bool use_mlock;
    bool smart_context;
    bool context_shift;
    int32_t opencl_info;
    int32_t cuda_main_device;
    // An 8-byte pointer needs an 8-byte boundary: cuda_main_device ends at 0x44, so four padding
    // bytes come first.
    const char * vulkan_devices;
    int32_t blas_batch_size;
    int32_t debug_mode; // 1 verbose, -1 quiet, 0 normal
    int32_t force_version;
    int32_t gpu_layers;
    float rope_freq_scale; // > 0: custom RoPE with this scale
    float rope_freq_base;
    // No count accompanies this array; all 16 slots are part of every record, so a host has to set
    // the unused ones too.
    const char * banned_tokens[SERVICE_MAX_BANNED_TOKENS];
    float tensor_split[SERVICE_MAX_TENSOR_SPLIT];
};

// Two 4-byte members with no padding, so an array of 16 takes 128 bytes and can start on any
// 4-byte boundary.
struct logit_bias {
    int32_t token_id;
    float bias;
};

// The numbers cross the library boundary as plain int32_t values in sampler_order, so renumbering
// an entry would silently change the meaning of orders sent by existing hosts. A new entry goes
// just before SAMPLER_MAX, which then counts one more.
enum samplers {
    SAMPLER_TOP_K       = 0,
    SAMPLER_TOP_A       = 1,
    SAMPLER_TOP_P       = 2, // top-p, then min-p
    SAMPLER_TFS         = 3,
    SAMPLER_TYPICAL     = 4,
    SAMPLER_TEMPERATURE = 5,
    SAMPLER_REP_PEN     = 6,
    SAMPLER_MAX,
};

struct generation_inputs {
    int32_t seed; // 0 or -1: from the clock
    const char * prompt;
    const char * memory_text;
    const char * images[SERVICE_MAX_IMAGES];
    int32_t ctx_size;
    int32_t n_predict;
    float temperature;
    int32_t top_k;
    float top_a;
    float top_p;
    float min_p;
    float typical_p;
    float tfs_z;
    float repeat_penalty;
    int32_t repeat_last_n;
    float presence_penalty;
    int32_t mirostat;
    float mirostat_eta;
    float mirostat_tau;
    // Declared as int32_t rather than as the enum, which keeps the element width at 4 bytes
    // whatever type a compiler picks for the enum. Seven entries take 28 bytes, so sampler_len
    // lands at 0x74 + 0x1C = 0x90.
    int32_t sampler_order[SERVICE_MAX_SAMPLERS];
    int32_t sampler_len;
    bool allow_eos;
    const char * stop_sequence[SERVICE_MAX_STOP_SEQS];
    // A lone flag at 0x118, followed by seven padding bytes because grammar is a pointer and must
    // start at 0x120.
    bool stream_tokens;
    const char * grammar;
    bool keep_grammar_state;
    bool quiet;
    float dynatemp_range;
    float dynatemp_exponent;
    float smoothing;
    struct logit_bias logit_biases[SERVICE_MAX_LOGIT_BIAS];
};

// The text pointer is borrowed: the host must not free it and must copy the text before sending
// another request.
struct generation_outputs {
    int32_t status;     // 1 success, 0 failure or no model
    const char * text;  // owned by the library until the next request
};

// The ids have a lifetime separate from the generated text: a second count ends the first result's
// array, while a generation request does not by this rule.
struct token_count_outputs {
    int32_t count;
    int32_t * ids; // owned by the library until the next count
};

struct sd_load_model_inputs {
    const char * model_filename;
    int32_t opencl_info;
    const char * vulkan_devices;
    int32_t threads;
    int32_t quant;
    int32_t debug_mode;
};

// The closing flag at 0x38 is followed by seven padding bytes, since a record holding pointers has
// a size that is a multiple of 8: 57 used bytes become 64.
struct sd_generation_inputs {
    const char * prompt;
    const char * negative_prompt;
    const char * init_image_b64;
    float strength;
    float cfg_scale;
    int32_t sample_steps;
    int32_t width;
    int32_t height;
    int32_t seed;
    const char * sample_method;
    bool quiet;
};

struct sd_generation_outputs {
    int32_t status;
    const char * data; // base64 PNG text
};

// Passing by value copies only the record. The strings behind its pointers stay the host's and
// must remain valid at least until the call returns.
GGML_API bool load_model(const struct load_model_inputs inputs);
GGML_API struct generation_outputs generate(const struct generation_inputs inputs);
GGML_API struct token_count_outputs token_count(const char * input);

// The image service: one image model per process, pictures as base64 PNG.
GGML_API bool sd_load_model(const struct sd_load_model_inputs inputs);
GGML_API struct sd_generation_outputs sd_generate(const struct sd_generation_inputs inputs);

// Polling, from any thread while a request runs.
GGML_API const char * new_token(int idx);
GGML_API int get_stream_count(void);
GGML_API bool has_finished(void);
GGML_API const char * get_pending_output(void);
GGML_API bool abort_generate(void);

// Statistics of the last request.
GGML_API float get_last_eval_time(void);
// Each figure comes from its own call, so a set read while a new request starts or ends can mix
// two requests. Read them between requests.
GGML_API float get_last_process_time(void);
GGML_API int get_last_token_count(void);
GGML_API int get_last_seed(void);
GGML_API int get_total_gens(void);
GGML_API int get_total_img_gens(void);
GGML_API int get_last_stop_reason(void);

#ifdef __cplusplus
}
// C++ and C11 spell the compile-time check differently; the macro lets one list of checks serve
// both a C host and the C++ side.
#define SERVICE_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define SERVICE_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

// The byte layouts the host builds.
SERVICE_STATIC_ASSERT(sizeof(struct load_model_inputs) == 296, "load_model_inputs is 296 bytes");
SERVICE_STATIC_ASSERT(offsetof(struct load_model_inputs, no_kv_offload) == 0x0C, "load_model_inputs layout");
SERVICE_STATIC_ASSERT(offsetof(struct load_model_inputs, split_by_row) == 0x0E, "load_model_inputs layout");
SERVICE_STATIC_ASSERT(offsetof(struct load_model_inputs, executable_path) == 0x10, "load_model_inputs layout");
SERVICE_STATIC_ASSERT(offsetof(struct load_model_inputs, model_filename) == 0x18, "load_model_inputs layout");
SERVICE_STATIC_ASSERT(offsetof(struct load_model_inputs, lora_filename) == 0x20, "load_model_inputs layout");
SERVICE_STATIC_ASSERT(offsetof(struct load_model_inputs, lora_base) == 0x28, "load_model_inputs layout");
SERVICE_STATIC_ASSERT(offsetof(struct load_model_inputs, mmproj_filename) == 0x30, "load_model_inputs layout");
// This check and the next pin the first and last of four flags; use_mlock and smart_context
// between them hold 0x39 and 0x3A by declaration order alone, so swapping those two would still
// compile.
SERVICE_STATIC_ASSERT(offsetof(struct load_model_inputs, use_mmap) == 0x38, "load_model_inputs layout");
SERVICE_STATIC_ASSERT(offsetof(struct load_model_inputs, context_shift) == 0x3B, "load_model_inputs layout");
SERVICE_STATIC_ASSERT(offsetof(struct load_model_inputs, opencl_info) == 0x3C, "load_model_inputs layout");
SERVICE_STATIC_ASSERT(offsetof(struct load_model_inputs, cuda_main_device) == 0x40, "load_model_inputs layout");
SERVICE_STATIC_ASSERT(offsetof(struct load_model_inputs, vulkan_devices) == 0x48, "load_model_inputs layout");
SERVICE_STATIC_ASSERT(offsetof(struct load_model_inputs, blas_batch_size) == 0x50, "load_model_inputs layout");
SERVICE_STATIC_ASSERT(offsetof(struct load_model_inputs, debug_mode) == 0x54, "load_model_inputs layout");
SERVICE_STATIC_ASSERT(offsetof(struct load_model_inputs, force_version) == 0x58, "load_model_inputs layout");
SERVICE_STATIC_ASSERT(offsetof(struct load_model_inputs, gpu_layers) == 0x5C, "load_model_inputs layout");
SERVICE_STATIC_ASSERT(offsetof(struct load_model_inputs, rope_freq_scale) == 0x60, "load_model_inputs layout");
SERVICE_STATIC_ASSERT(offsetof(struct load_model_inputs, rope_freq_base) == 0x64, "load_model_inputs layout");
SERVICE_STATIC_ASSERT(offsetof(struct load_model_inputs, banned_tokens) == 0x68, "load_model_inputs layout");
// 16 pointers of 8 bytes from 0x68 end at 0xE8, and 16 floats from there end at 0x128, the 296
// bytes checked above.
SERVICE_STATIC_ASSERT(offsetof(struct load_model_inputs, tensor_split) == 0xE8, "load_model_inputs layout");

SERVICE_STATIC_ASSERT(sizeof(struct logit_bias) == 8, "logit_bias is 8 bytes");

SERVICE_STATIC_ASSERT(sizeof(struct generation_inputs) == 440, "generation_inputs is 440 bytes");
SERVICE_STATIC_ASSERT(offsetof(struct generation_inputs, prompt) == 0x008, "generation_inputs layout");
SERVICE_STATIC_ASSERT(offsetof(struct generation_inputs, memory_text) == 0x010, "generation_inputs layout");
SERVICE_STATIC_ASSERT(offsetof(struct generation_inputs, images) == 0x018, "generation_inputs layout");
SERVICE_STATIC_ASSERT(offsetof(struct generation_inputs, ctx_size) == 0x038, "generation_inputs layout");
SERVICE_STATIC_ASSERT(offsetof(struct generation_inputs, n_predict) == 0x03C, "generation_inputs layout");
SERVICE_STATIC_ASSERT(offsetof(struct generation_inputs, temperature) == 0x040, "generation_inputs layout");
SERVICE_STATIC_ASSERT(offsetof(struct generation_inputs, top_k) == 0x044, "generation_inputs layout");
SERVICE_STATIC_ASSERT(offsetof(struct generation_inputs, top_a) == 0x048, "generation_inputs layout");
SERVICE_STATIC_ASSERT(offsetof(struct generation_inputs, top_p) == 0x04C, "generation_inputs layout");
SERVICE_STATIC_ASSERT(offsetof(struct generation_inputs, min_p) == 0x050, "generation_inputs layout");
SERVICE_STATIC_ASSERT(offsetof(struct generation_inputs, typical_p) == 0x054, "generation_inputs layout");
SERVICE_STATIC_ASSERT(offsetof(struct generation_inputs, tfs_z) == 0x058, "generation_inputs layout");
SERVICE_STATIC_ASSERT(offsetof(struct generation_inputs, repeat_penalty) == 0x05C, "generation_inputs layout");
SERVICE_STATIC_ASSERT(offsetof(struct generation_inputs, repeat_last_n) == 0x060, "generation_inputs layout");
SERVICE_STATIC_ASSERT(offsetof(struct generation_inputs, presence_penalty) == 0x064, "generation_inputs layout");
SERVICE_STATIC_ASSERT(offsetof(struct generation_inputs, mirostat) == 0x068, "generation_inputs layout");
SERVICE_STATIC_ASSERT(offsetof(struct generation_inputs, mirostat_eta) == 0x06C, "generation_inputs layout");
SERVICE_STATIC_ASSERT(offsetof(struct generation_inputs, mirostat_tau) == 0x070, "generation_inputs layout");
SERVICE_STATIC_ASSERT(offsetof(struct generation_inputs, sampler_order) == 0x074, "generation_inputs layout");
SERVICE_STATIC_ASSERT(offsetof(struct generation_inputs, sampler_len) == 0x090, "generation_inputs layout");
SERVICE_STATIC_ASSERT(offsetof(struct generation_inputs, allow_eos) == 0x094, "generation_inputs layout");
// allow_eos takes one byte at 0x94 and three padding bytes follow. The 16 pointers from 0x98 then
// end at 0x118, where stream_tokens sits.
SERVICE_STATIC_ASSERT(offsetof(struct generation_inputs, stop_sequence) == 0x098, "generation_inputs layout");
SERVICE_STATIC_ASSERT(offsetof(struct generation_inputs, stream_tokens) == 0x118, "generation_inputs layout");
SERVICE_STATIC_ASSERT(offsetof(struct generation_inputs, grammar) == 0x120, "generation_inputs layout");
SERVICE_STATIC_ASSERT(offsetof(struct generation_inputs, keep_grammar_state) == 0x128, "generation_inputs layout");
SERVICE_STATIC_ASSERT(offsetof(struct generation_inputs, quiet) == 0x129, "generation_inputs layout");
SERVICE_STATIC_ASSERT(offsetof(struct generation_inputs, dynatemp_range) == 0x12C, "generation_inputs layout");
SERVICE_STATIC_ASSERT(offsetof(struct generation_inputs, dynatemp_exponent) == 0x130, "generation_inputs layout");
SERVICE_STATIC_ASSERT(offsetof(struct generation_inputs, smoothing) == 0x134, "generation_inputs layout");
// The last array: 16 entries of 8 bytes from 0x138 end at 0x1B8, which is 440, so the record has
// no tail padding.
SERVICE_STATIC_ASSERT(offsetof(struct generation_inputs, logit_biases) == 0x138, "generation_inputs layout");

SERVICE_STATIC_ASSERT(sizeof(struct generation_outputs) == 16, "generation_outputs is 16 bytes");
SERVICE_STATIC_ASSERT(offsetof(struct generation_outputs, text) == 8, "generation_outputs layout");
SERVICE_STATIC_ASSERT(sizeof(struct token_count_outputs) == 16, "token_count_outputs is 16 bytes");
SERVICE_STATIC_ASSERT(offsetof(struct token_count_outputs, ids) == 8, "token_count_outputs layout");

SERVICE_STATIC_ASSERT(sizeof(struct sd_load_model_inputs) == 40, "sd_load_model_inputs is 40 bytes");
SERVICE_STATIC_ASSERT(offsetof(struct sd_load_model_inputs, vulkan_devices) == 0x10, "sd_load_model_inputs layout");
SERVICE_STATIC_ASSERT(offsetof(struct sd_load_model_inputs, threads) == 0x18, "sd_load_model_inputs layout");
SERVICE_STATIC_ASSERT(offsetof(struct sd_load_model_inputs, debug_mode) == 0x20, "sd_load_model_inputs layout");
SERVICE_STATIC_ASSERT(sizeof(struct sd_generation_inputs) == 64, "sd_generation_inputs is 64 bytes");
SERVICE_STATIC_ASSERT(offsetof(struct sd_generation_inputs, strength) == 0x18, "sd_generation_inputs layout");
SERVICE_STATIC_ASSERT(offsetof(struct sd_generation_inputs, sample_method) == 0x30, "sd_generation_inputs layout");
SERVICE_STATIC_ASSERT(offsetof(struct sd_generation_inputs, quiet) == 0x38, "sd_generation_inputs layout");
SERVICE_STATIC_ASSERT(sizeof(struct sd_generation_outputs) == 16, "sd_generation_outputs is 16 bytes");
