#pragma once

// The generation service behind the exported interface: the file formats it
// tells apart, its process-wide state, and the routines of loading, tokens
// and generation that the exports call.

#include "service.h"

#include "base64.h"
#include "gpt-load-status.h"

#include "llama.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

// Every file format the service tells apart: its name, its number (what a
// host forces through load_model_inputs::force_version), the family of
// runtimes that reads it and the generation of that family it runs on.
#define SERVICE_FILE_FORMATS(X)                                          \
    X(FF_UNKNOWN, 0, FF_FAMILY_NONE, FF_GEN_NONE)                         \
    X(FF_LLAMA_GGML, 1, FF_FAMILY_LLAMA, FF_GEN_V2)                       \
    X(FF_LLAMA_GGMF, 2, FF_FAMILY_LLAMA, FF_GEN_V2)                       \
    X(FF_LLAMA_GGJT1, 3, FF_FAMILY_LLAMA, FF_GEN_V2)                      \
    X(FF_LLAMA_GGJT2, 4, FF_FAMILY_LLAMA, FF_GEN_V2)                      \
    X(FF_LLAMA_GGJT3, 5, FF_FAMILY_LLAMA, FF_GEN_V3)                      \
    X(FF_GGUF, 6, FF_FAMILY_GGUF, FF_GEN_CURRENT)                         \
    X(FF_GPTJ_V1_TRANSPOSED, 100, FF_FAMILY_GPTJ, FF_GEN_V1)              \
    X(FF_GPTJ_V1, 101, FF_FAMILY_GPTJ, FF_GEN_V1)                         \
    X(FF_GPTJ_V2, 102, FF_FAMILY_GPTJ, FF_GEN_V2)                         \
    X(FF_GPTJ_V2_UNSHUFFLED, 103, FF_FAMILY_GPTJ, FF_GEN_V2)              \
    X(FF_GPTJ_V3, 104, FF_FAMILY_GPTJ, FF_GEN_V3)                         \
    X(FF_GPT2_V1, 200, FF_FAMILY_GPT2, FF_GEN_V1)                         \
    X(FF_GPT2_V2, 201, FF_FAMILY_GPT2, FF_GEN_V2)                         \
    X(FF_GPT2_V2_UNSHUFFLED, 202, FF_FAMILY_GPT2, FF_GEN_V2)              \
    X(FF_GPT2_V3, 203, FF_FAMILY_GPT2, FF_GEN_V3)                         \
    X(FF_RWKV_V2, 300, FF_FAMILY_RWKV, FF_GEN_V2)                         \
    X(FF_RWKV_V3, 301, FF_FAMILY_RWKV, FF_GEN_V3)                         \
    X(FF_NEOX_V2_OLDEST, 400, FF_FAMILY_NEOX, FF_GEN_V2)                  \
    X(FF_NEOX_V2, 401, FF_FAMILY_NEOX, FF_GEN_V2)                         \
    X(FF_NEOX_V2_NO_PARALLEL, 402, FF_FAMILY_NEOX, FF_GEN_V2)             \
    X(FF_NEOX_V2_UNSHUFFLED, 403, FF_FAMILY_NEOX, FF_GEN_V2)              \
    X(FF_NEOX_V2_UNSHUFFLED_NO_PARALLEL, 404, FF_FAMILY_NEOX, FF_GEN_V2)  \
    X(FF_NEOX_V3, 405, FF_FAMILY_NEOX, FF_GEN_V3)                         \
    X(FF_NEOX_V3_NO_PARALLEL, 406, FF_FAMILY_NEOX, FF_GEN_V3)             \
    X(FF_MPT, 500, FF_FAMILY_MPT, FF_GEN_V3)

// Fixed to 32 bits: a forced number that names no format is still a value
// of the type.
enum FileFormat : int32_t {
#define SERVICE_FILE_FORMAT_ENUMERATOR(name, number, family, generation) name = number,
    SERVICE_FILE_FORMATS(SERVICE_FILE_FORMAT_ENUMERATOR)
#undef SERVICE_FILE_FORMAT_ENUMERATOR
};

enum FileFormatFamily {
    FF_FAMILY_NONE,  // unidentified, or a number no format has
    FF_FAMILY_LLAMA, // the older LLaMA containers
    FF_FAMILY_GGUF,
    FF_FAMILY_GPTJ,
    FF_FAMILY_GPT2,
    FF_FAMILY_RWKV,
    FF_FAMILY_NEOX,
    FF_FAMILY_MPT,
};

// The generations of a family's runtime: the three older ones and the
// current runtime of GGUF files.
enum FileFormatGeneration {
    FF_GEN_NONE, // unidentified, or a number no format has
    FF_GEN_V1,
    FF_GEN_V2,
    FF_GEN_V3,
    FF_GEN_CURRENT,
};

FileFormatFamily FileFormatFamilyOf(FileFormat format);
FileFormatGeneration FileFormatGenerationOf(FileFormat format);

enum GGUFArch {
    GGUF_ARCH_DEFAULT = 0,
    GGUF_ARCH_FALCON  = 1,
    GGUF_ARCH_PHI2    = 2,
    GGUF_ARCH_MAMBA   = 3,
};

struct FileFormatExtraMeta {
    int32_t n_ctx_train        = 2048;
    int32_t file_version       = 0;
    int32_t model_architecture = GGUF_ARCH_DEFAULT;
    int32_t n_expert_count     = 0;
};

static_assert(sizeof(FileFormatExtraMeta) == 16, "four 32-bit fields");

// Format detection from the file's header; fills the GGUF fields of meta
// that the file has.
FileFormat check_file_format(const std::string & fname, FileFormatExtraMeta * meta);

// Service utilities.
void utreplace(std::string & text, const std::string & search, const std::string & replacement);
std::string convert_to_utf8(const std::wstring & text);
std::wstring convert_to_wstring(const std::string & text);
void timer_start();
double timer_check();
void print_vec(std::vector<std::string> & vec);
void print_tok_vec(std::vector<int> & vec);
void print_tok_vec(std::vector<float> & vec);
int GetThreadsToUse(bool blas);

// Tokens of the loaded format.
// False (and no ids) when the tokenizer refuses the text.
bool TokenizeForFormat(const std::string & text, std::vector<int32_t> & out_ids, FileFormat format, bool add_bos);
std::vector<int32_t> gpttype_get_token_arr(const std::string & text);
std::string TokenTextForFormat(int32_t id, FileFormat format);
int32_t EosTokenForFormat(FileFormat format, int n_vocab);
std::string TokenListDebugString(const std::vector<int32_t> & ids);
std::string StripBellCharacters(const std::string & text);

// Loading and generation.
ModelLoadStatus gpttype_load_model(const load_model_inputs inputs, FileFormat in_file_format,
                                   FileFormatExtraMeta file_format_meta);
generation_outputs gpttype_generate(const generation_inputs inputs);
const std::string & gpttype_get_pending_output();
bool gpttype_generate_abort();

// The service's state; a model is loaded when adapter_params is set.
struct gpt_params;
extern gpt_params * adapter_params;
extern FileFormat loaded_file_format;
extern FileFormatExtraMeta loaded_format_meta;
extern int adapter_debug_mode;
extern int loaded_n_vocab;
extern int loaded_context_size; // the context a request may use at most
extern llama_context * current_llama_ctx;
