#pragma once

// The RWKV runtimes: the third-generation runtime of version-101 (and
// unquantized version-100) files with shared instances, contexts, one-token
// and sequence evaluation and its own error values; its quantizer; and the
// second-generation runtime of version-100 files with its quantizer.
//
// The recurrent state lives in the caller's arrays: n_layer x 5 x n_embed
// floats (per layer ffn_shift, att_shift, att_num, att_den, att_max), the
// logits are n_vocab floats. Error values are a category (bits 8 to 15:
// 1 arguments, 2 file, 4 model, 5 graph, 6 context) ORed with a code
// (bits 0 to 7).

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#define RWKV_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

struct rwkv_context;

// Loads a model file; null on failure (see rwkv_get_last_error(NULL)).
RWKV_API struct rwkv_context * rwkv_init_from_file(const char * file_path, uint32_t n_threads);
// A new context on the same loaded model, with its own state and logits.
RWKV_API struct rwkv_context * rwkv_clone_context(struct rwkv_context * ctx, uint32_t n_threads);
// Without a GPU this declines: prints the request and returns false.
RWKV_API bool rwkv_gpu_offload_layers(struct rwkv_context * ctx, uint32_t n_layers);

// Evaluates one token. state_in null starts from the initial state;
// state_in and state_out may be the same array; logits_out null skips the
// output head. False (and an error value on the context) for a token not
// below n_vocab.
RWKV_API bool rwkv_eval(struct rwkv_context * ctx, int32_t n_threads, uint32_t token, const float * state_in,
                        float * state_out, float * logits_out);
// Evaluates a run of tokens; the logits are those of the last. With tokens
// null it only prepares the graph for that length.
RWKV_API bool rwkv_eval_sequence(struct rwkv_context * ctx, int32_t n_threads, const uint32_t * tokens,
                                 size_t sequence_len, const float * state_in, float * state_out,
                                 float * logits_out);
RWKV_API void rwkv_init_state(const struct rwkv_context * ctx, float * state);

RWKV_API uint32_t rwkv_get_n_vocab(const struct rwkv_context * ctx);
RWKV_API uint32_t rwkv_get_n_embed(const struct rwkv_context * ctx);
RWKV_API uint32_t rwkv_get_n_layer(const struct rwkv_context * ctx);
RWKV_API size_t rwkv_get_state_len(const struct rwkv_context * ctx);
RWKV_API size_t rwkv_get_state_buffer_element_count(const struct rwkv_context * ctx);
RWKV_API size_t rwkv_get_logits_len(const struct rwkv_context * ctx);
RWKV_API size_t rwkv_get_logits_buffer_element_count(const struct rwkv_context * ctx);

// With a null context these act on the calling thread's state.
RWKV_API void rwkv_set_print_errors(struct rwkv_context * ctx, bool print_errors);
RWKV_API bool rwkv_get_print_errors(const struct rwkv_context * ctx);
// Returns the error value and clears it.
RWKV_API uint32_t rwkv_get_last_error(struct rwkv_context * ctx);

RWKV_API void rwkv_free(struct rwkv_context * ctx);

// Converts an FP32 or FP16 model file into a version-101 file whose
// matrices are of the quantized type named ("Q4_0", "Q4_1", "Q5_0", "Q5_1"
// or "Q8_0"). The output appears only when the whole file was written.
RWKV_API bool rwkv_quantize_model_file(const char * input_path, const char * output_path, const char * type_name);
// The tensor library's build features, "AVX=1 AVX2=1 ...".
RWKV_API const char * rwkv_get_system_info_string(void);

// The second-generation runtime of version-100 files: one context per
// file, one token per evaluation.
struct rwkv_v2_context;

RWKV_API struct rwkv_v2_context * rwkv_v2_init_from_file(const char * file_path, uint32_t n_threads);
// state_in may be null (the initial state) or state_out; both outputs are
// required.
RWKV_API bool rwkv_v2_eval(struct rwkv_v2_context * ctx, int32_t token, const float * state_in, float * state_out,
                           float * logits_out);
RWKV_API void rwkv_v2_free(struct rwkv_v2_context * ctx);
RWKV_API uint32_t rwkv_v2_get_state_buffer_element_count(const struct rwkv_v2_context * ctx);
RWKV_API uint32_t rwkv_v2_get_logits_buffer_element_count(const struct rwkv_v2_context * ctx);
RWKV_API const char * rwkv_v2_get_system_info_string(void);
// Converts an FP32 or FP16 version-100 file with the second-generation
// block layouts ("Q4_0", "Q4_1", "Q4_2", "Q5_0", "Q5_1" or "Q8_0"). The
// output appears only when the whole file was written.
RWKV_API bool rwkv_v2_quantize_model_file(const char * input_path, const char * output_path,
                                          const char * format_name);

#ifdef __cplusplus
}

// The RWKV vocabulary files beside the host program: the plain one, a token
// per line with every byte spelled in the byte-level alphabet, and the world
// one, a token per line in hexadecimal pairs with token 0 implicit. Both
// readers append to the process-wide token list, where an entry's position
// is its id.

#include <string>
#include <vector>

// The host's directory prefix, ending in its separator (the generation
// service's).
extern RWKV_API std::string executable_path;
// Entry i is the text of RWKV token id i.
extern RWKV_API std::vector<std::string> rwkv_vocab;
// Entry b is the UTF-8 text of the one character that stands for byte b in
// the plain vocabulary file (the byte-level alphabet of byte-level BPE).
extern RWKV_API std::vector<std::string> special;

// Reads executable_path + "rwkv_vocab.embd".
RWKV_API void read_rwkv_vocab();
// Reads executable_path + "rwkv_world_vocab.embd". A piece that is not
// hexadecimal fails the read: nothing of this call stays in the list.
RWKV_API void read_rwkv_world_vocab();
#endif
