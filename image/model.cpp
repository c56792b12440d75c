// The model loader: registration of safetensors files, GGUF files and
// diffusers folders, generation and weight-type detection, loading with type
// conversion, and the memory estimate. File contents are untrusted: every
// size and offset is checked against the file before it is used.
#define SD_SOURCE SD_SOURCE_PREFIX "model"
#include "model.h"

#include "json.h"
#include "util.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <unordered_map>

const char * model_version_to_str[] = { "1.x", "2.x", "XL", "SVD" };

namespace SD_NS {

// Little-endian: the loop starts at the most significant byte, index 7, and shifts it up, so the
// result does not depend on the host's byte order. Bytes 10 01 00 00 00 00 00 00 (hex) give
// 0x0110, or 272.
uint64_t read_u64(const uint8_t * buffer) {
    uint64_t value = 0;
    for (int i = 7; i >= 0; i--) {
        value = (value << 8) | buffer[i];
    }
    return value;
}

// Each byte is widened to unsigned before the shift, because moving a byte of 0x80 or more up by
// 24 would overflow a signed int. Four 0xFF bytes come out as -1.
int32_t read_int(const uint8_t * buffer) {
    return (int32_t) ((uint32_t) buffer[0] | ((uint32_t) buffer[1] << 8) | ((uint32_t) buffer[2] << 16) |
                      ((uint32_t) buffer[3] << 24));
}

uint16_t read_short(const uint8_t * buffer) {
    return (uint16_t) (buffer[0] | (buffer[1] << 8));
}

// A bf16 value is the upper half of a 32-bit float, so shifting it up and zeroing the low mantissa
// bits converts it exactly: 0x3F80 becomes 0x3F800000, which is 1.0. The memcpy reinterprets the
// bits without breaking the aliasing rules.
float bf16_to_f32(uint16_t bfloat16) {
    const uint32_t bits = (uint32_t) bfloat16 << 16;
    float f;
    memcpy(&f, &bits, sizeof(f));
    return f;
}

void bf16_to_f32_vec(const uint16_t * src, float * dst, int64_t n) {
    // Runs from the end because load_tensors passes the same buffer as src and dst. Writing dst[i]
    // covers the bytes of src[2i] and src[2i + 1], which have already been read at that point; a
    // forward loop would overwrite src[1] while writing dst[0].
    for (int64_t i = n - 1; i >= 0; i--) {
        dst[i] = bf16_to_f32(src[i]);
    }
}

ggml_type str_to_ggml_type(const std::string & dtype) {
    if (dtype == "F16") {
        return GGML_TYPE_F16;
    }
    // BF16 is reported as F32 because the values are widened while loading; the caller has to set
    // is_bf16 separately to remember the size on disk.
    if (dtype == "BF16" || dtype == "F32") {
        return GGML_TYPE_F32;
    }
    // GGML_TYPE_COUNT stands for an unsupported dtype, and read_safetensors refuses the whole file
    // when it gets it.
    return GGML_TYPE_COUNT;
}

TensorStorage::TensorStorage(const std::string & name, ggml_type type, const int64_t * ne, int n_dims,
                             size_t file_index, size_t offset)
    : name(name), type(type), n_dims(n_dims), file_index(file_index), offset(offset) {
    // Only n_dims entries are copied. element_count multiplies all five, so the entries past
    // n_dims have to be 1 for the sizes to come out right.
    for (int i = 0; i < n_dims; i++) {
        this->ne[i] = ne[i];
    }
}

// The product is not checked for overflow here; record_sizes_valid does that, so run it on a
// record before relying on this or on nbytes.
int64_t TensorStorage::element_count() const {
    return ne[0] * ne[1] * ne[2] * ne[3] * ne[4];
}

// Size in memory after any BF16 widening. The multiplication comes before the division because a
// block-quantized type stores its bytes per block, not per element. Six F32 elements take 6 * 4 /
// 1 = 24 bytes.
uint64_t TensorStorage::nbytes() const {
    return (uint64_t) element_count() * ggml_type_size(type) / ggml_blck_size(type);
}

// Size on disk. A BF16 record has type F32, so its file data is half of nbytes: six elements take
// 24 bytes in memory but 12 in the file.
uint64_t TensorStorage::file_nbytes() const {
    return is_bf16 ? nbytes() / 2 : nbytes();
}

// Safetensors lists the outermost dimension first, ggml the innermost. A shape of [320, 4, 3, 3]
// becomes ne = {3, 3, 4, 320}; entries past n_dims stay where they are.
void TensorStorage::reverse_dims() {
    std::reverse(ne, ne + n_dims);
}

// Turns a matrix into a 1x1 convolution kernel shape with the same element count and data order:
// {768, 320} becomes {1, 1, 768, 320}. Records that are not 2-D are left alone.
void TensorStorage::widen_to_4d() {
    if (n_dims != 2) {
        return;
    }
    // The upper two entries must be filled before ne[1] and ne[0] are overwritten with 1, or the
    // original sizes would be lost.
    ne[3]  = ne[1];
    ne[2]  = ne[0];
    ne[1]  = 1;
    ne[0]  = 1;
    n_dims = 4;
}

// Cuts along the outermost dimension, whose slices lie one after another in the file, so each part
// is just a smaller shape and a later offset. An F16 record of {1024, 3072} split in 3 gives three
// {1024, 1024} parts 2097152 bytes apart. The parts keep the original name.
std::vector<TensorStorage> TensorStorage::split_outer(int n) const {
    std::vector<TensorStorage> parts;
    const int outer = n_dims > 0 ? n_dims - 1 : 0;
    for (int i = 0; i < n; i++) {
        TensorStorage part = *this;
        part.ne[outer] /= n;
        // The step uses the size on disk, not nbytes, since offsets are file positions; for BF16
        // the two differ by a factor of two.
        part.offset = offset + i * (file_nbytes() / n);
        parts.push_back(part);
    }
    return parts;
}

std::string TensorStorage::to_string() const {
    std::string s = name + " | " + (is_bf16 ? "bf16" : ggml_type_name(type)) + " | " + std::to_string(n_dims) + " [";
    for (int i = 0; i < SD_MAX_DIMS; i++) {
        s += std::to_string(ne[i]);
        if (i + 1 < SD_MAX_DIMS) {
            s += ", ";
        }
    }
    return s + "]";
}

// The last record with a name wins but takes the position of the first: a1, b, a2 becomes a2, b.
// This is how a file registered later overrides tensors of an earlier one.
void remove_duplicates(std::vector<TensorStorage> & vec) {
    std::unordered_map<std::string, size_t> first;
    std::vector<TensorStorage> out;
    for (const auto & t : vec) {
        auto it = first.find(t.name);
        if (it == first.end()) {
            first[t.name] = out.size();
            out.push_back(t);
        } else {
            out[it->second] = t;
        }
    }
    vec.swap(out);
}

// Overflow-checked products and sums for sizes read from files.
static bool mul_overflows(uint64_t a, uint64_t b, uint64_t * out) {
    // Returns true when the product does not fit; out then holds the wrapped value and must not be
    // used.
    return __builtin_mul_overflow(a, b, out);
}

static bool add_overflows(uint64_t a, uint64_t b, uint64_t * out) {
    return __builtin_add_overflow(a, b, out);
}

// A record the loader can read and convert: every size positive, the element
// count and byte size representable, and the row length and row count within
// the 32-bit arguments of the conversion.
static bool record_sizes_valid(const TensorStorage & t) {
    uint64_t count = 1;
    // All five entries are checked, not just the first n_dims, because element_count multiplies
    // them all.
    for (int i = 0; i < SD_MAX_DIMS; i++) {
        if (t.ne[i] <= 0 || mul_overflows(count, (uint64_t) t.ne[i], &count)) {
            return false;
        }
    }
    uint64_t bytes;
    // The block size is not divided out, so this bounds the intermediate product in nbytes and not
    // only its result.
    if (count > (uint64_t) INT64_MAX || mul_overflows(count, ggml_type_size(t.type), &bytes)) {
        return false;
    }
    // The loop has already ruled out ne[0] == 0, so the division is defined. load_tensors depends
    // on these limits when it casts the row count and row length to int.
    return t.ne[0] <= INT_MAX && count / (uint64_t) t.ne[0] <= (uint64_t) INT_MAX;
}

// Leaves the position at the start of the file on success, so callers can read the header straight
// away.
static bool file_size_of(FILE * f, uint64_t * size) {
    if (fseeko(f, 0, SEEK_END) != 0) {
        return false;
    }
    const off_t end = ftello(f);
    if (end < 0 || fseeko(f, 0, SEEK_SET) != 0) {
        return false;
    }
    *size = (uint64_t) end;
    return true;
}

// Closes the archive on each way out of the scope, including the early returns in load_tensors.
struct zip_closer {
    zip_t * zip;
    ~zip_closer() { zip_close(zip); }
};

// Takes the result of fopen directly, so a null handle is expected and skipped.
struct file_closer {
    FILE * f;
    ~file_closer() {
        if (f != nullptr) {
            fclose(f);
        }
    }
};

// Only the four magic bytes are tested. A file that cannot be opened or is too short counts as not
// GGUF, and the rest of the structure is left to read_gguf.
bool is_gguf_file(const std::string & file_path) {
    file_closer fc{ fopen(file_path.c_str(), "rb") };
    char magic[4];
    return fc.f != nullptr && fread(magic, 1, 4, fc.f) == 4 && memcmp(magic, "GGUF", 4) == 0;
}

// Safetensors has no magic number, so the test is structural: a little-endian 8-byte length, then
// that many bytes which must parse as JSON. The minimum of 9 bytes is the length field plus one
// byte.
bool is_safetensors_file(const std::string & file_path) {
    file_closer fc{ fopen(file_path.c_str(), "rb") };
    uint64_t size = 0;
    if (fc.f == nullptr || !file_size_of(fc.f, &size) || size < 9) {
        return false;
    }
    uint8_t len[8];
    if (fread(len, 1, 8, fc.f) != 8) {
        return false;
    }
    const uint64_t n = read_u64(len);
    // The length is bounded before the buffer is allocated, since in a file of another format
    // these eight bytes can be any number.
    if (n >= size || n < 3 || n > SAFETENSORS_MAX_HEADER) {
        return false;
    }
    std::vector<char> header(n);
    if (fread(header.data(), 1, n, fc.f) != n) {
        return false;
    }
    return nlohmann::json::accept(header.begin(), header.end());
}

// Removes what a failed source appended, so that a half-read file cannot
// replace part of an earlier one.
struct registration_guard {
    std::vector<TensorStorage> & records;
    size_t                       before;
    // Starts false so that each early return rolls back; success has to be declared explicitly.
    bool                         ok = false;
    explicit registration_guard(std::vector<TensorStorage> & records) : records(records), before(records.size()) {}
    ~registration_guard() {
        if (!ok) {
            records.resize(before);
        }
    }
};

// Returns false so that it can stand on the right of || in init_from_file, where it runs only
// after the reader has failed. A later call replaces the stored reason.
bool ModelLoader::refused(const std::string & why) {
    failure = why;
    return false;
}

// The format is chosen from the contents, not the file extension. Directories are handled first
// because the other two tests open the path as a file.
bool ModelLoader::init_from_file(const std::string & file_path, const std::string & prefix) {
    if (is_directory(file_path)) {
        log_message("load %s using diffusers format", file_path.c_str());
        return init_from_diffusers_file(file_path, prefix) ||
               refused("it is a diffusers folder whose model files cannot be read");
    }
    if (is_gguf_file(file_path)) {
        log_message("load %s using gguf format", file_path.c_str());
        return init_from_gguf_file(file_path, prefix) || refused("it is a GGUF file that cannot be read");
    }
    if (is_safetensors_file(file_path)) {
        log_message("load %s using safetensors format", file_path.c_str());
        return init_from_safetensors_file(file_path, prefix) || refused("it is a safetensors file that cannot be read");
    }
    log_message("unknown format %s", file_path.c_str());
    struct stat st;
    // If stat fails, the reason is the system's own, such as a missing file; if it succeeds, the
    // path exists but matched none of the formats.
    return refused(stat(file_path.c_str(), &st) != 0
                       ? std::string(strerror(errno))
                       : "it is not a model file (neither safetensors, GGUF nor a diffusers folder)");
}

bool ModelLoader::init_from_diffusers_file(const std::string & file_path, const std::string & prefix) {
    // Covers all three parts together, while each init_from_safetensors_file call has a guard of
    // its own. If the vae fails, the unet records already added are dropped too.
    registration_guard guard(tensor_records);
    // Each part gets a fixed prefix that keeps the names of the three files apart; get_sd_version
    // looks for the text encoder under "te.".
    const std::pair<const char *, const char *> parts[] = {
        { "unet/diffusion_pytorch_model.safetensors", "unet." },
        { "vae/diffusion_pytorch_model.safetensors", "vae." },
        { "text_encoder/model.safetensors", "te." },
    };
    for (const auto & part : parts) {
        if (!init_from_safetensors_file(path_join(file_path, part.first), part.second)) {
            return false;
        }
    }
    guard.ok = true;
    return true;
}

bool ModelLoader::init_from_safetensors_file(const std::string & file_path, const std::string & prefix) {
    registration_guard guard(tensor_records);
    guard.ok = read_safetensors(file_path, prefix);
    return guard.ok;
}

bool ModelLoader::init_from_gguf_file(const std::string & file_path, const std::string & prefix) {
    registration_guard guard(tensor_records);
    guard.ok = read_gguf(file_path, prefix);
    return guard.ok;
}

// A JSON number that is a non-negative integer.
static bool json_u64(const nlohmann::json & v, uint64_t * out) {
    // Floating-point values such as 4.0, strings and negative numbers are refused, so a shape or
    // offset cannot be silently truncated or wrapped.
    if (v.is_number_unsigned()) {
        *out = v.get<uint64_t>();
        return true;
    }
    if (v.is_number_integer() && v.get<int64_t>() >= 0) {
        *out = (uint64_t) v.get<int64_t>();
        return true;
    }
    return false;
}

// The returned index is stored in the file's records, and load_tensors uses it to find their path.
// Entries must therefore not be removed or reordered afterwards.
size_t ModelLoader::add_file(const std::string & file_path) {
    log_message("init from '%s'", file_path.c_str());
    file_paths.push_back(file_path);
    return file_paths.size() - 1;
}

bool ModelLoader::read_safetensors(const std::string & file_path, const std::string & prefix) {
    const size_t file_index = add_file(file_path);

    file_closer fc{ fopen(file_path.c_str(), "rb") };
    if (fc.f == nullptr) {
        log_message("failed to open '%s'", file_path.c_str());
        return false;
    }
    uint64_t file_size = 0;
    if (!file_size_of(fc.f, &file_size) || file_size < 9) {
        log_message("invalid safetensor file '%s'", file_path.c_str());
        return false;
    }
    uint8_t len[8];
    if (fread(len, 1, 8, fc.f) != 8) {
        log_message("read safetensors header size failed: '%s'", file_path.c_str());
        return false;
    }
    const uint64_t header_size = read_u64(len);
    // Together with the cap, this keeps 8 + header_size from overflowing and bounds the allocation
    // below.
    if (header_size >= file_size || header_size > SAFETENSORS_MAX_HEADER) {
        log_message("invalid safetensor file '%s'", file_path.c_str());
        return false;
    }
    std::vector<char> header(header_size + 1, 0);
    if (fread(header.data(), 1, header_size, fc.f) != header_size) {
        log_message("read safetensors header failed: '%s'", file_path.c_str());
        return false;
    }
    // Exceptions are turned off, so bad JSON yields a discarded value that the next check catches.
    // The end iterator leaves out the extra zero byte of the buffer.
    const nlohmann::json root = nlohmann::json::parse(header.begin(), header.begin() + (ptrdiff_t) header_size,
                                                      nullptr, false);
    if (root.is_discarded() || !root.is_object()) {
        log_message("invalid safetensor file '%s'", file_path.c_str());
        return false;
    }
    // data_offsets count from the end of the header. With a header of 1000 bytes the data starts
    // at 1008, so a begin of 64 is file position 1072.
    const uint64_t data_start = 8 + header_size;

    // Data ranges of this file's members, to refuse overlaps.
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    for (auto it = root.begin(); it != root.end(); ++it) {
        const std::string & key = it.key();
        // Skipped before any check, so an unused tensor with an unsupported dtype does not make
        // the file fail. The metadata entry does not describe a tensor.
        if (key == "__metadata__" || is_unused_tensor(key)) {
            continue;
        }
        const nlohmann::json & info = it.value();
        auto invalid = [&]() {
            log_message("invalid tensor '%s'", key.c_str());
            return false;
        };
        if (!info.is_object()) {
            return invalid();
        }
        auto dtype_it   = info.find("dtype");
        auto shape_it   = info.find("shape");
        auto offsets_it = info.find("data_offsets");
        if (dtype_it == info.end() || !dtype_it->is_string() || shape_it == info.end() || !shape_it->is_array() ||
            offsets_it == info.end() || !offsets_it->is_array() || offsets_it->size() != 2) {
            return invalid();
        }
        const std::string dtype = dtype_it->get<std::string>();
        uint64_t begin = 0, end = 0;
        if (!json_u64((*offsets_it)[0], &begin) || !json_u64((*offsets_it)[1], &end)) {
            return invalid();
        }
        const ggml_type type = str_to_ggml_type(dtype);
        if (type == GGML_TYPE_COUNT) {
            log_message("unsupported dtype '%s'", dtype.c_str());
            return false;
        }
        size_t n_dims = shape_it->size();
        if (n_dims > SD_MAX_DIMS) {
            return invalid();
        }
        int64_t ne[SD_MAX_DIMS] = { 1, 1, 1, 1, 1 };
        for (size_t i = 0; i < n_dims; i++) {
            uint64_t v = 0;
            if (!json_u64((*shape_it)[i], &v) || v > (uint64_t) INT64_MAX) {
                return invalid();
            }
            ne[i] = (int64_t) v;
        }
        // Still in file order here, so ne[3] and ne[4] are the innermost sizes. A shape of [320,
        // 320, 3, 1, 1] is cut to four dimensions and then reversed to {1, 3, 320, 320}; doing
        // this after reverse_dims would test the wrong entries.
        if (n_dims == 5) {
            if (ne[3] != 1 || ne[4] != 1) {
                return invalid();
            }
            n_dims = 4;
        }
        TensorStorage record(prefix + key, type, ne, (int) n_dims, file_index);
        record.reverse_dims();
        record.is_bf16 = dtype == "BF16";
        if (!record_sizes_valid(record)) {
            return invalid();
        }
        uint64_t offset = 0, limit = 0;
        // Testing begin > end first keeps the later end - begin from wrapping around.
        if (begin > end || add_overflows(data_start, begin, &offset) || add_overflows(data_start, end, &limit) ||
            limit > file_size) {
            return invalid();
        }
        // The range must match the shape and dtype exactly, so a later read of file_nbytes stays
        // inside this tensor's data. Six BF16 elements need a range of 12 bytes.
        const uint64_t want = record.is_bf16 ? record.nbytes() / 2 : record.nbytes();
        if (end - begin != want || (record.is_bf16 && record.nbytes() != 2 * (end - begin))) {
            return invalid();
        }
        record.offset = offset;
        ranges.emplace_back(begin, end);
        tensor_records.push_back(record);
    }
    // Once sorted by start, comparing neighbours is enough to find an overlap. Ranges 0-16 and
    // 16-32 pass because the end is exclusive; 0-20 and 16-32 are refused.
    std::sort(ranges.begin(), ranges.end());
    for (size_t i = 1; i < ranges.size(); i++) {
        if (ranges[i].first < ranges[i - 1].second) {
            log_message("invalid safetensor file '%s': overlapping tensor data", file_path.c_str());
            return false;
        }
    }
    return true;
}

bool ModelLoader::read_gguf(const std::string & file_path, const std::string & prefix) {
    const size_t file_index = add_file(file_path);

    ggml_context * ctx_meta = nullptr;
    // The first field, no_alloc, makes ggml create tensor descriptors in ctx_meta without loading
    // the data; load_tensors reads that later from the recorded offsets.
    gguf_init_params params = { true, &ctx_meta };
    gguf_context * ctx_gguf = gguf_init_from_file(file_path.c_str(), params);
    if (ctx_gguf == nullptr) {
        log_message("failed to open '%s'", file_path.c_str());
        return false;
    }
    bool ok = true;
    const size_t data_offset = gguf_get_data_offset(ctx_gguf);
    const int n_tensors = gguf_get_n_tensors(ctx_gguf);
    for (int i = 0; i < n_tensors && ok; i++) {
        const std::string name = gguf_get_tensor_name(ctx_gguf, i);
        ggml_tensor * t = ggml_get_tensor(ctx_meta, name.c_str());
        if (t == nullptr) {
            log_message("invalid tensor '%s'", name.c_str());
            ok = false;
            break;
        }
        // GGUF dimensions are already in ggml order, so nothing is reversed here. Tensor offsets
        // are relative to the data section, hence the added data_offset.
        TensorStorage record(prefix + name, t->type, t->ne, ggml_n_dims(t), file_index,
                             data_offset + gguf_get_tensor_offset(ctx_gguf, i));
        if (!record_sizes_valid(record)) {
            log_message("invalid tensor '%s'", name.c_str());
            ok = false;
            break;
        }
        tensor_records.push_back(record);
    }
    // Failures inside the loop set ok and break instead of returning, so both contexts are freed
    // on this shared path.
    gguf_free(ctx_gguf);
    ggml_free(ctx_meta);
    return ok;
}

// A name that marks XL or SVD decides at once, whichever comes first in the records. The token
// embedding is only remembered, since an XL marker may still follow it. VERSION_COUNT means not
// recognised.
SDVersion ModelLoader::get_sd_version() {
    if (tensor_records.empty()) {
        return VERSION_COUNT;
    }
    static const char * token_embeddings[] = {
        "cond_stage_model.transformer.text_model.embeddings.token_embedding.weight",
        "cond_stage_model.model.token_embedding.weight",
        "text_model.embeddings.token_embedding.weight",
        "te.text_model.embeddings.token_embedding.weight",
        "conditioner.embedders.0.model.token_embedding.weight",
        "conditioner.embedders.0.transformer.text_model.embeddings.token_embedding.weight",
    };
    const TensorStorage * embedding = nullptr;
    for (const auto & t : tensor_records) {
        if (t.name.find("conditioner.embedders.1") != std::string::npos ||
            t.name.find("cond_stage_model.1") != std::string::npos) {
            return VERSION_XL;
        }
        if (t.name.find("model.diffusion_model.input_blocks.8.0.time_mixer.mix_factor") != std::string::npos) {
            return VERSION_SVD;
        }
        for (const char * n : token_embeddings) {
            if (t.name == n) {
                embedding = &t;
            }
        }
    }
    if (embedding != nullptr) {
        // ne[0] is the embedding width because dimensions are stored innermost first: a [49408,
        // 768] table has ne[0] == 768.
        if (embedding->ne[0] == 768) {
            return VERSION_1_x;
        }
        if (embedding->ne[0] == 1024) {
            return VERSION_2_x;
        }
    }
    return VERSION_COUNT;
}

// The first time embedding weight found speaks for the whole model. For a BF16 file this gives
// F32, the type after widening.
ggml_type ModelLoader::get_sd_wtype() {
    for (const auto & t : tensor_records) {
        if (is_unused_tensor(t.name)) {
            continue;
        }
        if (t.name.find(".weight") != std::string::npos && t.name.find("time_embed") != std::string::npos) {
            return t.type;
        }
    }
    return GGML_TYPE_COUNT;
}

std::vector<TensorStorage> ModelLoader::work_list(bool dedup) const {
    std::vector<TensorStorage> out;
    for (const auto & t : tensor_records) {
        if (!is_unused_tensor(t.name)) {
            preprocess_tensor(t, out);
        }
    }
    // Runs after preprocessing because duplicates are judged by the resulting names, which can
    // match even where the names in the files differ.
    if (dedup) {
        remove_duplicates(out);
    }
    return out;
}

// Reads exactly n bytes at the record's offset.
static bool read_record(FILE * f, const TensorStorage & t, void * dst, uint64_t n) {
    return fseeko(f, (off_t) t.offset, SEEK_SET) == 0 && fread(dst, 1, n, f) == n;
}

// Goes file by file so that only one is open at a time. For each record the callback supplies a
// destination: returning false aborts the load, while returning true with a null destination skips
// the tensor. Tensors already written stay written when a later one fails.
bool ModelLoader::load_tensors(const on_new_tensor_cb_t & on_new_tensor_cb, ggml_backend_t backend) {
    const std::vector<TensorStorage> processed = work_list(true);
    for (size_t file_index = 0; file_index < file_paths.size(); file_index++) {
        const std::string & file_path = file_paths[file_index];
        log_message("loading tensors from %s", file_path.c_str());
        file_closer fc{ fopen(file_path.c_str(), "rb") };
        if (fc.f == nullptr) {
            log_message("failed to open '%s'", file_path.c_str());
            return false;
        }
        // Records of a checkpoint archive are read from its entries.
        zip_closer zc{ nullptr };
        for (const auto & t : tensor_records) {
            if (t.file_index == file_index && t.index_in_zip >= 0) {
                zc.zip = zip_open(file_path.c_str(), 0, 'r');
                if (zc.zip == nullptr) {
                    log_message("failed to open zip '%s'", file_path.c_str());
                    return false;
                }
                break;
            }
        }
        // Declared outside the tensor loop so that their capacity is reused from one tensor to the
        // next.
        std::vector<uint8_t> read_buffer;
        std::vector<uint8_t> convert_buffer;
        std::vector<uint8_t> zip_buffer;
        for (const auto & t : processed) {
            if (t.file_index != file_index) {
                continue;
            }
            // A fused projection too small to split leaves empty parts.
            if (!record_sizes_valid(t)) {
                log_message("invalid tensor '%s'", t.name.c_str());
                return false;
            }
            ggml_tensor * dst = nullptr;
            if (!on_new_tensor_cb(t, &dst)) {
                log_message("process tensor failed: '%s'", t.name.c_str());
                return false;
            }
            if (dst == nullptr) {
                continue;
            }
            // The destination must take exactly this record: its bytes when
            // the types agree, its elements (in whole rows) when converting.
            const bool same_type = dst->type == t.type;
            // Block types can only encode whole blocks per row. With 32 elements in a Q4_0 block,
            // a row of 320 can be converted and a row of 330 is refused.
            const bool fits = same_type ? ggml_nbytes(dst) == t.nbytes()
                                        : ggml_nelements(dst) == t.element_count() &&
                                              t.ne[0] % ggml_blck_size(dst->type) == 0 &&
                                              t.ne[0] % ggml_blck_size(t.type) == 0;
            // A tensor without a backend buffer is treated as plain memory. Data outside host
            // memory cannot be written through its pointer and has to go through
            // ggml_backend_tensor_set.
            const bool host = dst->buffer == nullptr || ggml_backend_buffer_is_host(dst->buffer);
            if (!fits || (host && dst->data == nullptr)) {
                log_message("tensor '%s' does not fit its destination", t.name.c_str());
                return false;
            }
            const uint64_t n    = t.file_nbytes();
            const int      rows = (int) (t.element_count() / t.ne[0]);
            const int      cols = (int) t.ne[0];
            uint8_t * staged = (uint8_t *) dst->data;
            // With a host destination of the same type the file is read straight into it.
            // Otherwise the data is staged in a buffer of nbytes, not n, which leaves room to
            // widen BF16.
            if (!(host && same_type)) {
                read_buffer.resize(t.nbytes());
                staged = read_buffer.data();
            }
            const bool read = t.index_in_zip >= 0 ? zc.zip != nullptr && read_zip_record(zc.zip, t, staged, n, zip_buffer)
                                                  : read_record(fc.f, t, staged, n);
            if (!read) {
                log_message("read tensor data failed: '%s'", file_path.c_str());
                return false;
            }
            // Must come before the conversion below, which takes t.type, F32, as the source type.
            // Both possible staging places hold the full widened size.
            if (t.is_bf16) {
                bf16_to_f32_vec((const uint16_t *) staged, (float *) staged, t.element_count());
            }
            try {
                // A host destination of the same type matches no branch, because its data is
                // already in place.
                if (host && !same_type) {
                    convert_tensor(staged, t.type, dst->data, dst->type, rows, cols);
                } else if (!host && same_type) {
                    ggml_backend_tensor_set(dst, staged, 0, ggml_nbytes(dst));
                } else if (!host) {
                    convert_buffer.resize(ggml_nbytes(dst));
                    convert_tensor(staged, t.type, convert_buffer.data(), dst->type, rows, cols);
                    ggml_backend_tensor_set(dst, convert_buffer.data(), 0, ggml_nbytes(dst));
                }
            } catch (const std::exception & e) {
                log_message("%s", e.what());
                log_message("process tensor failed: '%s'", t.name.c_str());
                return false;
            }
        }
    }
    return true;
}

bool ModelLoader::load_tensors(std::map<std::string, ggml_tensor *> & tensors, ggml_backend_t backend,
                               std::set<std::string> ignore_tensors) {
    std::set<std::string> seen;
    auto on_new_tensor_cb = [&](const TensorStorage & t, ggml_tensor ** dst_tensor) -> bool {
        // Recorded before the lookup and shape check, so the pass over the wanted tensors at the
        // end can tell which ones the files supplied.
        seen.insert(t.name);
        auto it = tensors.find(t.name);
        if (it == tensors.end()) {
            // The entries are name prefixes and only silence the message: an unknown tensor is
            // skipped either way and does not fail the load.
            for (const auto & ignore : ignore_tensors) {
                if (starts_with(t.name, ignore)) {
                    return true;
                }
            }
            log_message("unknown tensor '%s' in model file", t.to_string().c_str());
            return true;
        }
        ggml_tensor * real = it->second;
        if (real->ne[0] != t.ne[0] || real->ne[1] != t.ne[1] || real->ne[2] != t.ne[2] || real->ne[3] != t.ne[3]) {
            log_message("tensor '%s' has wrong shape in model file: got [%d, %d, %d, %d], expected [%d, %d, %d, %d]",
                        t.name.c_str(), (int) t.ne[0], (int) t.ne[1], (int) t.ne[2], (int) t.ne[3],
                        (int) real->ne[0], (int) real->ne[1], (int) real->ne[2], (int) real->ne[3]);
            return false;
        }
        *dst_tensor = real;
        return true;
    };
    if (!load_tensors(on_new_tensor_cb, backend)) {
        log_message("load tensors from file failed");
        return false;
    }
    // The loop runs to the end so that all missing tensors are logged, not just the first one.
    bool some_missing = false;
    for (auto & pair : tensors) {
        // Tensors with these names may be absent from the files without failing the load.
        if (pair.first.find("cond_stage_model.transformer.text_model.encoder.layers.23") != std::string::npos ||
            pair.first.find("alphas_cumprod") != std::string::npos) {
            continue;
        }
        if (seen.count(pair.first) == 0) {
            log_message("tensor '%s' not in model file", pair.first.c_str());
            some_missing = true;
        }
    }
    return !some_missing;
}

size_t ModelLoader::get_params_mem_size(ggml_backend_t backend, ggml_type type) {
    const size_t alignment = backend != nullptr ? ggml_backend_get_alignment(backend) : 128;
    size_t total = 0;
    // Duplicates are kept, so a tensor supplied by two files is counted twice and the estimate
    // errs on the high side. Each t is a copy, so changing its type does not touch the records.
    for (auto t : work_list(false)) {
        if (type != GGML_TYPE_COUNT) {
            // Applied per tensor, since the type can depend on the row length. GGML_TYPE_COUNT
            // means to keep the types of the files.
            t.type = row_weight_type(type, t.ne[0]);
        }
        // One full alignment per tensor covers the worst padding: a 24-byte tensor with an
        // alignment of 128 counts as 152.
        total += t.nbytes() + alignment;
    }
    return total;
}

} // namespace SD_NS
