#pragma once

// The model loader: tensor records of safetensors files, GGUF files and
// diffusers folders, streamed later into the tensors the networks allocate;
// the tensor-name conversion between the file dialects and the internal
// names; type conversion and the GGUF export.

#include "sd-impl.h"
#include "zip.h"

#include "ggml-backend.h"
#include "ggml.h"

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

enum SDVersion {
    VERSION_1_x,
    VERSION_2_x,
    VERSION_XL,
    VERSION_SVD,
    VERSION_COUNT,
};

extern "C" {
GGML_API extern const char * model_version_to_str[];
}

namespace SD_NS {

#define SD_MAX_DIMS 5

struct TensorStorage {
    std::string name;
    ggml_type   type         = GGML_TYPE_F32;
    bool        is_bf16      = false;
    int64_t     ne[SD_MAX_DIMS] = { 1, 1, 1, 1, 1 };
    int         n_dims       = 0;
    size_t      file_index   = 0;
    int         index_in_zip = -1;
    size_t      offset       = 0;

    TensorStorage() = default;
    TensorStorage(const std::string & name, ggml_type type, const int64_t * ne, int n_dims, size_t file_index,
                  size_t offset = 0);

    int64_t element_count() const;
    // Bytes once loaded (BF16 widened to F32) and bytes in the file.
    uint64_t nbytes() const;
    uint64_t file_nbytes() const;

    void reverse_dims();
    // A 2-D record becomes [1, 1, ne0, ne1]: a linear weight seen as a 1x1
    // convolution kernel.
    void widen_to_4d();
    std::vector<TensorStorage> split_outer(int n) const;
    std::string to_string() const;
};

typedef std::function<bool(const TensorStorage &, ggml_tensor **)> on_new_tensor_cb_t;

class ModelLoader {
public:
    std::vector<std::string>   file_paths;
    std::vector<TensorStorage> tensor_records;
    // Why the last init_from_file returned false, in a user's words (the
    // log has the details).
    std::string                failure;

    bool init_from_file(const std::string & file_path, const std::string & prefix = "");
    bool init_from_diffusers_file(const std::string & file_path, const std::string & prefix = "");
    bool init_from_gguf_file(const std::string & file_path, const std::string & prefix = "");
    bool init_from_safetensors_file(const std::string & file_path, const std::string & prefix = "");
    // A zipped PyTorch checkpoint: one record per tensor its pickle streams
    // describe, read later from the archive entries of their storages; false
    // for an archive that yields no tensor. Not chosen by init_from_file.
    bool init_from_ckpt_file(const std::string & file_path, const std::string & prefix = "");
    // Scans one pickle stream (the bytes of a "data.pkl" entry whose folder
    // is dir); false when it is not a tensor file this reader understands.
    bool parse_data_pkl(const uint8_t * buffer, size_t buffer_size, zip_t * zip, std::string dir, size_t file_index,
                        const std::string & prefix);

    SDVersion get_sd_version();
    ggml_type get_sd_wtype();

    // The callback hands out each record's destination (null: skip it);
    // false from it stops the load.
    bool load_tensors(const on_new_tensor_cb_t & on_new_tensor_cb, ggml_backend_t backend);
    // Fills the named tensors; names not in the map are skipped, quietly when
    // they start with an ignored prefix. False when a shape differs, a map
    // entry is not in any file, or reading fails.
    bool load_tensors(std::map<std::string, ggml_tensor *> & tensors, ggml_backend_t backend,
                      std::set<std::string> ignore_tensors = {});
    // backend may be null; GGML_TYPE_COUNT keeps each record's type.
    size_t get_params_mem_size(ggml_backend_t backend, ggml_type type = GGML_TYPE_COUNT);

    bool save_to_gguf_file(const std::string & file_path, ggml_type type);

private:
    // Sets failure; false.
    bool refused(const std::string & why);
    // Logs the registration and appends the path; returns its file index.
    size_t add_file(const std::string & file_path);
    bool read_safetensors(const std::string & file_path, const std::string & prefix);
    bool read_gguf(const std::string & file_path, const std::string & prefix);
    std::vector<TensorStorage> work_list(bool dedup) const;
};

bool is_gguf_file(const std::string & file_path);
bool is_safetensors_file(const std::string & file_path);
bool is_zip_file(const std::string & file_path);
// Index of the first byte c among the first length bytes, or -1.
int32_t find_char(const uint8_t * buffer, int32_t length, char c);
// n bytes of an archive record (offset bytes into its entry) into dst.
bool read_zip_record(zip_t * zip, const TensorStorage & t, void * dst, uint64_t n, std::vector<uint8_t> & scratch);

// The largest pickle stream of a checkpoint that is read.
constexpr uint64_t CKPT_MAX_PICKLE = 100 * 1024 * 1024;

uint64_t read_u64(const uint8_t * buffer);
int32_t  read_int(const uint8_t * buffer);
uint16_t read_short(const uint8_t * buffer);
float    bf16_to_f32(uint16_t bfloat16);
// From the last value to the first, so src and dst may share a buffer.
void     bf16_to_f32_vec(const uint16_t * src, float * dst, int64_t n);
// "F16", "BF16" (widened: F32), "F32"; GGML_TYPE_COUNT for anything else.
ggml_type str_to_ggml_type(const std::string & dtype);
// One record per name, at the first occurrence, with the last one's fields.
void remove_duplicates(std::vector<TensorStorage> & vec);

// The largest safetensors header accepted (the format's own limit).
constexpr uint64_t SAFETENSORS_MAX_HEADER = 100 * 1024 * 1024;

// Tensor-name conversion.
bool        is_unused_tensor(const std::string & name);
std::string convert_tensor_name(const std::string & name);
std::string convert_open_clip_to_hf_clip(const std::string & name);
std::string convert_vae_decoder_name(const std::string & name);
std::string convert_diffusers_name_to_compvis(const std::string & key, char seq);
// Renames, widens or splits a record and appends the result to out.
void        preprocess_tensor(TensorStorage tensor_storage, std::vector<TensorStorage> & processed);

// Converts nrows rows of n_per_row elements; throws std::runtime_error for a
// type that cannot be dequantized.
void convert_tensor(void * src, ggml_type src_type, void * dst, ggml_type dst_type, int nrows, int n_per_row);

} // namespace SD_NS

// The name tables the weight files rely on.
extern "C" {
GGML_API extern const char * unused_tensors[];
GGML_API extern const std::unordered_map<std::string, std::string> open_clip_to_hf_clip_model;
GGML_API extern const std::unordered_map<std::string, std::string> open_clip_to_hk_clip_resblock;
GGML_API extern const std::unordered_map<std::string, std::string> vae_decoder_name_map;
GGML_API extern const std::unordered_map<std::string, std::unordered_map<std::string, std::string>>
    suffix_conversion_underline;
GGML_API extern const std::unordered_map<std::string, std::unordered_map<std::string, std::string>>
    suffix_conversion_dot;
GGML_API extern const char * self_attn_names[];
}
