/*
 * Loads a model file into one tensor context and binds its tensors by name to the fields the graph
 * builders use. The loader walks the records twice, first to check their sizes against the file
 * and total the memory, then to read the data into a context of that size. A name map links the
 * second pass to the binding, after which the shapes are checked, because the graphs assume them.
 * The caller's instance takes ownership of the context as soon as it exists, so a load that fails
 * later is cleaned up by the destructor.
 */
#include "rwkv-v3-instance.h"

#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "v3-gpu-offload.h"
#include "rwkv-v3-error.h"
#include "rwkv-v3-file.h"
#include "rwkv-v3-future.h"

namespace lantern_rwkv {

// ctx is still null if no load got as far as creating the context. The layer array needs no step
// here: it holds only pointers into the context and is freed by its own unique_ptr.
rwkv_instance::~rwkv_instance() {
    if (ctx != nullptr) {
        // the device copies of moved layers go with the last context
        legacy_offload::v3_gpu_release(ctx);
        ggml_v3_free(ctx);
    }
}

namespace {

// unique_ptr does not call its deleter for a null pointer, so a failed fopen never reaches fclose,
// and every early return closes an open file.
struct file_closer {
    void operator()(FILE * file) const { fclose(file); }
};
using file_ptr = std::unique_ptr<FILE, file_closer>;

using tensor_map = std::unordered_map<std::string, struct ggml_v3_tensor *>;

// The suffixes of a layer's keys, in the order of rwkv_layer's fields.
constexpr const char * LAYER_KEYS[] = {
    "ln1.weight",           "ln1.bias",         "att.time_mix_k",   "att.time_mix_v",
    "att.time_mix_r",       "att.time_first",   "att.time_decay",   "att.key.weight",
    "att.value.weight",     "att.receptance.weight", "att.output.weight", "ln2.weight",
    "ln2.bias",             "ffn.time_mix_k",   "ffn.time_mix_r",   "ffn.key.weight",
    "ffn.value.weight",     "ffn.receptance.weight",
};
// This count holds only while rwkv_layer consists of tensor pointers and nothing else; today it is
// 18. The assertion below catches a missing key but not two keys in the wrong order, which would
// bind tensors to the wrong fields.
constexpr size_t LAYER_TENSORS = sizeof(rwkv_layer) / sizeof(struct ggml_v3_tensor *);
static_assert(sizeof(LAYER_KEYS) / sizeof(LAYER_KEYS[0]) == LAYER_TENSORS, "one key per layer field");

// Leaves `out` untouched when the key is missing, and the error message names that key.
bool bind(const tensor_map & map, const std::string & key, struct ggml_v3_tensor *& out) {
    const auto it = map.find(key);
    RWKV_ENSURE_MSG(RWKV_ERROR_MODEL | RWKV_ERROR_PARAM_MISSING, it != map.end(), "Model parameter %s not found",
                    key.c_str());
    out = it->second;
    return true;
}

// Layers are bound into a list that grows one complete layer at a time, so
// an n_layer far beyond the file's records fails at its first missing key
// without a large allocation.
bool bind_layers(const tensor_map & map, uint32_t n_layer, std::vector<rwkv_layer> & out) {
    for (uint32_t i = 0; i < n_layer; i++) {
        rwkv_layer layer;
        // The struct is filled as if it were an array of pointers, field j from key j. For layer 3
        // and j = 7 the name looked up is "blocks.3.att.key.weight". A layer joins the list only
        // once all its fields are set.
        struct ggml_v3_tensor ** fields = reinterpret_cast<struct ggml_v3_tensor **>(&layer);
        const std::string prefix = "blocks." + std::to_string(i) + ".";
        for (size_t j = 0; j < LAYER_TENSORS; j++) {
            RWKV_ENSURE(RWKV_ERROR_MODEL | RWKV_ERROR_PARAM_MISSING, bind(map, prefix + LAYER_KEYS[j], fields[j]));
        }
        out.push_back(layer);
    }
    return true;
}

// The shape checks the graphs rely on: the tensor library stops the process
// when a graph meets operands that do not fit.
bool check_vector(const struct ggml_v3_tensor * t, uint32_t n_embed) {
    RWKV_ENSURE_MSG(RWKV_ERROR_MODEL | RWKV_ERROR_SHAPE, ggml_v3_n_dims(t) == 1, "Unexpected shape of %s",
                    ggml_v3_get_name(t));
    RWKV_ENSURE_MSG(RWKV_ERROR_MODEL | RWKV_ERROR_DIMENSION, t->ne[0] == n_embed, "Unexpected shape of %s",
                    ggml_v3_get_name(t));
    // Vectors must be F32 because the graphs pass some of them through the f32 element-wise maps.
    // check_matrix has no such test, as matrices may be quantized and are used in matrix products.
    RWKV_ENSURE_MSG(RWKV_ERROR_MODEL | RWKV_ERROR_DATA_TYPE, t->type == GGML_V3_TYPE_F32,
                    "Unexpected data type %s of %s", rwkv_type_to_string[rwkv_type_from_ggml[t->type]],
                    ggml_v3_get_name(t));
    return true;
}

bool check_matrix(const struct ggml_v3_tensor * t, int64_t width, int64_t height) {
    RWKV_ENSURE_MSG(RWKV_ERROR_MODEL | RWKV_ERROR_SHAPE, ggml_v3_n_dims(t) == 2, "Unexpected shape of %s",
                    ggml_v3_get_name(t));
    RWKV_ENSURE_MSG(RWKV_ERROR_MODEL | RWKV_ERROR_DIMENSION, t->ne[0] == width && t->ne[1] == height,
                    "Unexpected shape of %s", ggml_v3_get_name(t));
    return true;
}

// Needs at least one layer, since layer 0 is read before the loop; the loader makes sure of that
// first. The embedding matrix is checked by the loader itself.
bool check_shapes(const rwkv_model & model) {
    const uint32_t n_embed = model.header.n_embed;
    for (const struct ggml_v3_tensor * t : { model.ln0_weight, model.ln0_bias, model.ln_out_weight, model.ln_out_bias }) {
        RWKV_ENSURE(RWKV_ERROR_MODEL, check_vector(t, n_embed));
    }
    // ne[0] is the width, so multiplying the head by an n_embed vector yields n_vocab logits.
    RWKV_ENSURE(RWKV_ERROR_MODEL, check_matrix(model.head, n_embed, model.header.n_vocab));
    // Every layer is sized like layer 0, whose feed-forward width stands
    // for all of them in the graph estimates.
    const int64_t n_ffn = model.layers[0].ffn_key->ne[1];
    for (uint32_t i = 0; i < model.header.n_layer; i++) {
        const rwkv_layer & l = model.layers[i];
        for (const struct ggml_v3_tensor * t :
             { l.ln1_weight, l.ln1_bias, l.att_time_mix_k, l.att_time_mix_v, l.att_time_mix_r, l.att_time_first,
               l.att_time_decay, l.ln2_weight, l.ln2_bias, l.ffn_time_mix_k, l.ffn_time_mix_r }) {
            RWKV_ENSURE(RWKV_ERROR_MODEL, check_vector(t, n_embed));
        }
        for (const struct ggml_v3_tensor * t :
             { l.att_key, l.att_value, l.att_receptance, l.att_output, l.ffn_receptance }) {
            RWKV_ENSURE(RWKV_ERROR_MODEL, check_matrix(t, n_embed, n_embed));
        }
        // The key matrix widens n_embed values to n_ffn and the value matrix brings them back, so
        // their dimensions mirror each other. For layer 0 the height test compares the key with
        // itself, but its width and dimension count are still tested.
        RWKV_ENSURE(RWKV_ERROR_MODEL, check_matrix(l.ffn_key, n_embed, n_ffn));
        RWKV_ENSURE(RWKV_ERROR_MODEL, check_matrix(l.ffn_value, n_ffn, n_embed));
    }
    return true;
}

}  // namespace

bool rwkv_instance_from_file(const char * path, rwkv_instance & out) {
    file_ptr file(fopen(path, "rb"));
    RWKV_ENSURE_MSG(RWKV_ERROR_FILE | RWKV_ERROR_FILE_OPEN, file != nullptr, "Failed to open file %s", path);
    struct stat st;
    // Only a regular file has a size that the record checks below can rely on.
    RWKV_ENSURE_MSG(RWKV_ERROR_FILE | RWKV_ERROR_FILE_STAT, fstat(fileno(file.get()), &st) == 0 && S_ISREG(st.st_mode),
                    "Failed to stat file %s", path);
    const uint64_t file_size = (uint64_t) st.st_size;

    rwkv_model model = {};
    RWKV_ENSURE_MSG(RWKV_ERROR_FILE, rwkv_fread_file_header(file.get(), model.header, true), "Invalid file header");

    // First pass: the sizes of every record, checked against the file, so
    // that nothing is allocated for data the file does not hold.
    rwkv_future_ctx future;
    uint64_t ffn_key_height = 0;
    uint64_t n_tensors = 0;
    std::string name;
    while ((uint64_t) ftello(file.get()) < file_size) {
        rwkv_tensor_header header;
        RWKV_ENSURE_MSG(RWKV_ERROR_MODEL, rwkv_fread_tensor_header(file.get(), header), "Invalid tensor header");
        RWKV_ENSURE_MSG(RWKV_ERROR_MODEL, rwkv_fread_string(file.get(), header.key_length, name),
                        "Failed to read tensor name");
        const size_t data = header.size();
        // The remaining length is compared before seeking, because a seek past the end of a file
        // succeeds and would not reveal a truncated record.
        const uint64_t left = file_size - (uint64_t) ftello(file.get());
        RWKV_ENSURE_MSG(RWKV_ERROR_MODEL | RWKV_ERROR_FILE_READ, data <= left, "Failed to read model params");
        RWKV_ENSURE_MSG(RWKV_ERROR_FILE | RWKV_ERROR_FILE_READ, fseeko(file.get(), (off_t) data, SEEK_CUR) == 0,
                        "Failed to read tensor data");
        future.alloc(rwkv_type_to_ggml[header.data_type], header.width, header.height);
        n_tensors++;
        // Zero doubles as "not found yet", so the first record with this name counts. The value
        // serves only to reject a file without that tensor before the large allocation.
        if (ffn_key_height == 0 && name == "blocks.0.ffn.key.weight") {
            ffn_key_height = header.height;
        }
    }
    RWKV_ENSURE_MSG(RWKV_ERROR_MODEL | RWKV_ERROR_PARAM_MISSING, ffn_key_height != 0,
                    "Model is missing parameter blocks.0.ffn.key.weight");
    // Back to the first record; the file header has already been parsed and is skipped.
    RWKV_ENSURE_MSG(RWKV_ERROR_FILE | RWKV_ERROR_FILE_READ,
                    fseeko(file.get(), sizeof(rwkv_file_header), SEEK_SET) == 0, "Failed to seek in file");

    // One pool holds the records and the data (the estimate's context and
    // scratch together); its memory is not touched before a tensor is read.
    struct ggml_v3_context * ctx = ggml_v3_init({ (size_t) (future.context_size() + future.scratch_size()), nullptr, false });
    RWKV_ENSURE_MSG(RWKV_ERROR_CTX | RWKV_ERROR_ALLOC, ctx != nullptr, "Failed to allocate model context");
    // From here on `out` owns the context, so the returns below need not free it.
    out.ctx = ctx;
    out.n_tensors = n_tensors;

    tensor_map map;
    while ((uint64_t) ftello(file.get()) < file_size) {
        struct ggml_v3_tensor * tensor;
        RWKV_ENSURE_MSG(RWKV_ERROR_MODEL, rwkv_fread_ggml_v3_tensor(file.get(), ctx, name, tensor),
                        "Failed to read model params");
        // For a repeated name the last record wins. The earlier tensor stays in the context
        // unused, and n_tensors counts both.
        map[name] = tensor;
    }
    file.reset();

    RWKV_ENSURE(RWKV_ERROR_MODEL | RWKV_ERROR_PARAM_MISSING, bind(map, "emb.weight", model.emb));
    RWKV_ENSURE(RWKV_ERROR_MODEL | RWKV_ERROR_PARAM_MISSING, bind(map, "blocks.0.ln0.weight", model.ln0_weight));
    RWKV_ENSURE(RWKV_ERROR_MODEL | RWKV_ERROR_PARAM_MISSING, bind(map, "blocks.0.ln0.bias", model.ln0_bias));
    std::vector<rwkv_layer> layers;
    // Runs before n_layer is checked for zero or for being too large; with zero layers the list
    // just stays empty.
    RWKV_ENSURE(RWKV_ERROR_MODEL | RWKV_ERROR_PARAM_MISSING, bind_layers(map, model.header.n_layer, layers));
    RWKV_ENSURE(RWKV_ERROR_MODEL | RWKV_ERROR_PARAM_MISSING, bind(map, "ln_out.weight", model.ln_out_weight));
    RWKV_ENSURE(RWKV_ERROR_MODEL | RWKV_ERROR_PARAM_MISSING, bind(map, "ln_out.bias", model.ln_out_bias));
    RWKV_ENSURE(RWKV_ERROR_MODEL | RWKV_ERROR_PARAM_MISSING, bind(map, "head.weight", model.head));
    // Must precede check_shapes, which reads layers[0]. The upper limit tested next works out as
    // (8192 - 9) / 79 = 103 layers.
    RWKV_ENSURE_MSG(RWKV_ERROR_MODEL | RWKV_ERROR_PARAM_MISSING, model.header.n_layer > 0, "Model has no layers");
    // A deeper model's one-token graph does not fit the graphs' capacity.
    RWKV_ENSURE_MSG(RWKV_ERROR_MODEL | RWKV_ERROR_DIMENSION, model.header.n_layer <= RWKV_MAX_LAYERS,
                    "Model has too many layers (%u > %u)", model.header.n_layer, RWKV_MAX_LAYERS);
    // The vector was only needed while the true number of layers was uncertain; the instance keeps
    // an array of exactly that size. A plain byte copy is enough, as a layer is nothing but
    // pointers.
    out.layers.reset(new (std::nothrow) rwkv_layer[layers.size()]);
    RWKV_ENSURE_MSG(RWKV_ERROR_ALLOC, out.layers != nullptr, "Failed to allocate model layers");
    memcpy(out.layers.get(), layers.data(), layers.size() * sizeof(rwkv_layer));
    model.layers = out.layers.get();

    RWKV_ENSURE_MSG(RWKV_ERROR_MODEL | RWKV_ERROR_SHAPE, ggml_v3_n_dims(model.emb) == 2,
                    "Unexpected dimension count of embedding matrix %d", ggml_v3_n_dims(model.emb));
    RWKV_ENSURE_MSG(RWKV_ERROR_MODEL | RWKV_ERROR_DIMENSION, model.emb->ne[0] == model.header.n_embed,
                    "Unexpected dimension of embedding matrix %ld", (long) model.emb->ne[0]);
    RWKV_ENSURE_MSG(RWKV_ERROR_MODEL | RWKV_ERROR_DIMENSION, model.emb->ne[1] == model.header.n_vocab,
                    "Unexpected dimension of embedding matrix %ld", (long) model.emb->ne[1]);
    RWKV_ENSURE(RWKV_ERROR_MODEL, check_shapes(model));
    // The record is published only after every check has passed. Its layers pointer refers to the
    // array held by out.layers, so the two must live and change together.
    out.model = model;
    return true;
}

}  // namespace lantern_rwkv
