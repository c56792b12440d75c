// Reading a version-100 RWKV file into the second-generation library:
// signed 32-bit fields, records until the end of the file, every record
// checked against the file before anything is allocated, every bound
// parameter checked against the shape the graph needs.

#include <stdarg.h>
#include <stdio.h>
#include <sys/stat.h>

#include <string>
#include <unordered_map>

#include "rwkv-v2.h"

namespace lantern_rwkv {

// Loads a model file into one library context and leaves the model's fields pointing at tensors
// inside it. The header and the file size decide how large the memory pool is, then records are
// read one after another into that pool. A map from key to tensor joins this pass to the next,
// which binds the model's fields by name. Shapes are checked only after binding, since those
// checks dereference the bound fields, and the room left for the graph is checked last. Failures
// travel up as false returns, and the message helper writes their text to stderr.
void rwkv_v2_fail(const char * file, int line, const char * condition, const char * format, ...) {
    va_list args;
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
    // The condition arrives as text and is printed as given, so a caller may pass a label such as
    // "matrix shape" in place of an expression.
    fprintf(stderr, "\n%s:%d: %s\n", file, line, condition);
}

// The position in the table is the type number stored in files: 5 gives Q4_2, while the holes at 4
// and 6 give GGML_V2_TYPE_COUNT, the same answer as for a number out of range such as -1. Callers
// test for that one value.
enum ggml_v2_type rwkv_v2_type_of(int32_t data_type) {
    static const enum ggml_v2_type types[RWKV_V2_FORMAT_TYPE_COUNT] = {
        GGML_V2_TYPE_F32,  GGML_V2_TYPE_F16,  GGML_V2_TYPE_Q4_0,  GGML_V2_TYPE_Q4_1, GGML_V2_TYPE_COUNT,
        GGML_V2_TYPE_Q4_2, GGML_V2_TYPE_COUNT, GGML_V2_TYPE_Q5_0, GGML_V2_TYPE_Q5_1, GGML_V2_TYPE_Q8_0,
    };
    return data_type >= 0 && data_type < RWKV_V2_FORMAT_TYPE_COUNT ? types[data_type] : GGML_V2_TYPE_COUNT;
}

namespace {

// unique_ptr does not call its deleter on a null pointer, so a failed fopen never reaches fclose.
struct file_closer {
    void operator()(FILE * file) const { fclose(file); }
};

// Pool bytes of a tensor beyond its data.
constexpr size_t TENSOR_COST = GGML_V2_OBJECT_SIZE + sizeof(struct ggml_v2_tensor) + GGML_V2_MEM_ALIGN;

// Takes the four bytes in the host's own byte order. The end of the file counts as a failure here,
// which is why read_record reads the first field of a record itself.
bool read_int32(FILE * file, int32_t & dest) {
    RWKV_V2_ENSURE(false, fread(&dest, 4, 1, file) == 1, "fread(dest, 4, 1, file) == 1",
                   "Failed to read an int32 value from a file");
    return true;
}

// Gives 0 when the position is unknown or at or past the end, so the unsigned subtraction cannot
// wrap: with size 100, position 60 gives 40 and position 120 gives 0.
uint64_t remaining(FILE * file, uint64_t size) {
    const off_t at = ftello(file);
    return at < 0 || (uint64_t) at >= size ? 0 : size - (uint64_t) at;
}

using tensor_map = std::unordered_map<std::string, struct ggml_v2_tensor *>;

// One record: false at a failure, true with `tensor` null at the end of
// the file.
bool read_record(FILE * file, uint64_t file_size, struct ggml_v2_context * ctx, size_t mem_size,
                 tensor_map & map, bool & done) {
    int32_t dim_count;
    // fread counts whole items, so a partial field also returns 0 with the end-of-file flag set. A
    // read error returns 0 without that flag and falls through to the check below.
    const size_t elements_read = fread(&dim_count, 4, 1, file);
    if (elements_read != 1 && feof(file)) {
        done = true;  // also after 1 to 3 stray bytes
        return true;
    }
    RWKV_V2_ENSURE(false, elements_read == 1, "elements_read == 1", "Failed to read dimension count");
    int32_t key_length, data_type;
    if (!read_int32(file, key_length) || !read_int32(file, data_type)) {
        return false;
    }
    RWKV_V2_ENSURE(false, dim_count == 1 || dim_count == 2, "dim_count == 1 || dim_count == 2",
                   "Unsupported dimension count %d", dim_count);
    RWKV_V2_ENSURE(false, key_length > 0, "key_length > 0", "Non-positive key length %d", key_length);
    RWKV_V2_ENSURE(false, data_type >= 0 && data_type < RWKV_V2_FORMAT_TYPE_COUNT,
                   "data_type >= 0 && data_type < RWKV_V2_FORMAT_TYPE_COUNT", "Unsupported parameter data type %d",
                   data_type);
    const enum ggml_v2_type ggml_v2_data_type = rwkv_v2_type_of(data_type);
    // The removed formats 4 and 6 pass the range check above and are stopped here, before the
    // block size of a type that does not exist is asked for.
    RWKV_V2_ENSURE(false, ggml_v2_data_type != GGML_V2_TYPE_COUNT, "ggml_v2_data_type != GGML_V2_TYPE_UNKNOWN",
                   "Unsupported parameter data type %d", data_type);
    // A vector stores no height, so the 1 set here lets the size calculation below serve both
    // shapes.
    int32_t width = 1, height = 1;
    if (!read_int32(file, width) || (dim_count == 2 && !read_int32(file, height))) {
        return false;
    }
    // The v2 library cannot hold a row of partial blocks, nor an empty or
    // negative extent.
    RWKV_V2_ENSURE(false, width > 0 && height > 0, "width > 0 && height > 0", "Unsupported parameter shape %d x %d",
                   width, height);
    const int block = ggml_v2_blck_size(ggml_v2_data_type);
    // With blocks of 32 values, a width of 100 leaves 4 over and is refused, while 96 makes three
    // whole blocks.
    RWKV_V2_ENSURE(false, width % block == 0, "width % ggml_v2_blck_size(ggml_v2_data_type) == 0",
                   "Parameter width %d is not a multiple of %d", width, block);

    // Must come before the string is made: a key length near 2^31 in a tiny file would otherwise
    // allocate about 2 GB just to fail the read.
    RWKV_V2_ENSURE(false, (uint64_t) key_length <= remaining(file, file_size),
                   "fread(&key[0], 1, key_length, file) == uint32_t(key_length)", "Failed to read parameter key");
    std::string key(key_length, '\0');
    RWKV_V2_ENSURE(false, fread(&key[0], 1, key_length, file) == uint32_t(key_length),
                   "fread(&key[0], 1, key_length, file) == uint32_t(key_length)", "Failed to read parameter key");
    // Keys are names, which a zero byte would cut short.
    RWKV_V2_ENSURE(false, key.find('\0') == std::string::npos, "key.find('\\0') == std::string::npos",
                   "Parameter key has a zero byte at %zu", key.find('\0'));
    // Values times bytes per block, divided by values per block. A 64 x 2 matrix at 20 bytes per
    // 32 values takes 64 * 2 * 20 / 32 = 80 bytes.
    const uint64_t nbytes = (uint64_t) width * height * ggml_v2_type_size(ggml_v2_data_type) / block;
    RWKV_V2_ENSURE(false, nbytes <= remaining(file, file_size),
                   "fread(tensor->data, 1, ggml_v2_nbytes(tensor), file) == ggml_v2_nbytes(tensor)",
                   "Failed to read parameter data");
    const size_t used = ggml_v2_used_mem(ctx);
    // The tensor made next is used without a null test, so the room has to be established first.
    // The size was already held to the rest of the file, which keeps this sum from wrapping.
    RWKV_V2_ENSURE(false, used + TENSOR_COST + nbytes <= mem_size, "used + size <= mem_size",
                   "Not enough memory for parameter %s", key.c_str());
    // The dimension count is kept as stored, because the shape checks look at it: an n x 1 matrix
    // does not pass as a vector of n.
    struct ggml_v2_tensor * tensor = dim_count == 1
                                         ? ggml_v2_new_tensor_1d(ctx, ggml_v2_data_type, width)
                                         : ggml_v2_new_tensor_2d(ctx, ggml_v2_data_type, width, height);
    // The data goes straight into the pool, which owns it; nothing has to be copied or freed per
    // tensor.
    RWKV_V2_ENSURE(false, fread(tensor->data, 1, ggml_v2_nbytes(tensor), file) == ggml_v2_nbytes(tensor),
                   "fread(tensor->data, 1, ggml_v2_nbytes(tensor), file) == ggml_v2_nbytes(tensor)",
                   "Failed to read parameter data");
    // If a key occurs twice the later tensor wins, and the earlier one keeps its place in the pool
    // until the context is freed.
    map[key] = tensor;
    return true;
}

// On a missing key the output pointer is left as it was, so a caller must not use it after a false
// return.
bool set_parameter(const tensor_map & map, const std::string & key, struct ggml_v2_tensor *& out) {
    const auto it = map.find(key);
    struct ggml_v2_tensor * parameter = it == map.end() ? nullptr : it->second;
    RWKV_V2_ENSURE(false, parameter != NULL, "parameter != NULL", "Parameter %s not found in model file", key.c_str());
    out = parameter;
    return true;
}

bool set_block_parameter(const tensor_map & map, int32_t block, const char * key, struct ggml_v2_tensor *& out) {
    // The longest key in LAYER_KEYS has 21 characters; with "blocks.", a ten-digit number and a
    // dot that makes 39, well inside the buffer.
    char full_key[128];
    snprintf(full_key, sizeof(full_key), "blocks.%d.%s", block, key);
    return set_parameter(map, full_key, out);
}

// The order must be that of the pointers in rwkv_v2_layer, because the loader and check_shapes
// address the fields by index. The assertions below compare counts only, so two swapped entries
// would compile and bind tensors to the wrong fields.
constexpr const char * LAYER_KEYS[] = {
    "ln1.weight",     "ln1.bias",         "att.time_mix_k",        "att.time_mix_v",    "att.time_mix_r",
    "att.time_first", "att.time_decay",   "att.key.weight",        "att.value.weight",  "att.receptance.weight",
    "att.output.weight", "ln2.weight",    "ln2.bias",              "ffn.time_mix_k",    "ffn.time_mix_r",
    "ffn.key.weight", "ffn.value.weight", "ffn.receptance.weight",
};
// What the graph needs of each layer field: a vector of n_embed, a square
// matrix, or the feed-forward key and value matrices.
enum field_kind { VECTOR, SQUARE, FFN_KEY, FFN_VALUE };
constexpr field_kind LAYER_KINDS[] = {
    VECTOR, VECTOR, VECTOR, VECTOR, VECTOR, VECTOR, VECTOR, SQUARE, SQUARE, SQUARE,
    SQUARE, VECTOR, VECTOR, VECTOR, VECTOR, FFN_KEY, FFN_VALUE, SQUARE,
};
static_assert(sizeof(LAYER_KINDS) / sizeof(LAYER_KINDS[0]) == sizeof(LAYER_KEYS) / sizeof(LAYER_KEYS[0]),
              "one kind per layer field");
// Holds only while the struct consists of tensor pointers, which the casts to a pointer array also
// rely on.
static_assert(sizeof(LAYER_KEYS) / sizeof(LAYER_KEYS[0]) == sizeof(rwkv_v2_layer) / sizeof(struct ggml_v2_tensor *),
              "one key per layer field");

// The shapes the graph needs; the v2 library stops the process on others.
bool check_vector(const struct ggml_v2_tensor * t, const char * name, int64_t n_embed) {
    RWKV_V2_ENSURE(false, t->n_dims == 1 && t->ne[0] == n_embed, "vector of n_embed", "Unexpected shape of %s", name);
    RWKV_V2_ENSURE(false, t->type == GGML_V2_TYPE_F32, "vector of F32", "Unexpected data type %s of %s",
                   ggml_v2_type_name(t->type), name);
    return true;
}

// The type is left open, so a matrix may be F32, F16 or quantized. Width is the length of a row,
// ne[0], and height the number of rows: the head has n_embed by n_vocab.
bool check_matrix(const struct ggml_v2_tensor * t, const char * name, int64_t width, int64_t height) {
    RWKV_V2_ENSURE(false, t->n_dims == 2 && t->ne[0] == width && t->ne[1] == height, "matrix shape",
                   "Unexpected shape of %s", name);
    return true;
}

// Needs the model's fields to be bound and at least one layer, since it follows the pointers and
// reads layer 0 untested. The embedding matrix is not covered here; the loader checks it
// beforehand.
bool check_shapes(const rwkv_v2_model & model) {
    const int64_t E = model.n_embed;
    const struct {
        struct ggml_v2_tensor * t;
        const char * name;
    } vectors[] = { { model.ln0_weight, "blocks.0.ln0.weight" }, { model.ln0_bias, "blocks.0.ln0.bias" },
                    { model.ln_out_weight, "ln_out.weight" },     { model.ln_out_bias, "ln_out.bias" } };
    for (const auto & v : vectors) {
        if (!check_vector(v.t, v.name, E)) {
            return false;
        }
    }
    if (!check_matrix(model.head, "head.weight", E, model.n_vocab)) {
        return false;
    }
    // The header has no feed-forward width, so layer 0 supplies it and the other layers must
    // agree. If that tensor is a vector, its dimension count fails in the loop below.
    const int64_t n_ffn = model.layers[0].ffn_key->ne[1];
    for (size_t i = 0; i < model.layers.size(); i++) {
        // Views the layer as an array of pointers, so that field j, its key and its kind share one
        // index.
        struct ggml_v2_tensor * const * fields = reinterpret_cast<struct ggml_v2_tensor * const *>(&model.layers[i]);
        for (size_t j = 0; j < sizeof(LAYER_KEYS) / sizeof(LAYER_KEYS[0]); j++) {
            const std::string name = "blocks." + std::to_string(i) + "." + LAYER_KEYS[j];
            const struct ggml_v2_tensor * t = fields[j];
            const field_kind kind = LAYER_KINDS[j];
            const bool ok = kind == VECTOR    ? check_vector(t, name.c_str(), E)
                            : kind == FFN_KEY   ? check_matrix(t, name.c_str(), E, n_ffn)
                            : kind == FFN_VALUE ? check_matrix(t, name.c_str(), n_ffn, E)
                                                : check_matrix(t, name.c_str(), E, E);
            if (!ok) {
                return false;
            }
        }
    }
    return true;
}

// The fewest bytes a file with these counts holds: a record of at least a
// 16-byte header and a 1-byte key per tensor, the F32 vectors of every
// layer and of the two outer norms, and the embedding and the head in the
// smallest type (5 bytes per 8 values).
uint64_t least_file_size(const rwkv_v2_model & model) {
    // 64 bits are too few for the intermediate products: with both counts near 2^31, 2 * V * E * 5
    // is about 10 * 2^62 before the division by 8.
    const unsigned __int128 E = (unsigned) model.n_embed, L = (unsigned) model.n_layer, V = (unsigned) model.n_vocab;
    // 11 is the number of VECTOR entries in LAYER_KINDS and 4 the number of outer norm vectors, so
    // a change to the layer tables has to be carried over here.
    const unsigned __int128 vectors = 11 * L + 4;
    // The 24 bytes are the six header fields. The layers' matrices add only their record minimum,
    // which keeps this a lower bound. For V = 16 and E = 8 the last term is 2 * 16 * 8 * 5 / 8 =
    // 160 bytes.
    const unsigned __int128 least = 24 + 17 * (18 * L + 7) + 4 * E * vectors + 2 * V * E * 5 / 8;
    // Clamped instead of cut to 64 bits, because a truncated value could come out small and let
    // the file pass.
    return least > UINT64_MAX ? UINT64_MAX : (uint64_t) least;
}

}  // namespace

// The caller owns the context through ctx. It is null if the load fails before the pool exists,
// but a later failure returns false with the pool still in ctx and the model partly filled, so the
// caller has to free it in that case too. The model's tensor pointers last as long as that
// context.
bool rwkv_v2_load_model(const char * path, rwkv_v2_model & model, struct ggml_v2_context *& ctx) {
    ctx = nullptr;
    std::unique_ptr<FILE, file_closer> holder(fopen(path, "rb"));
    FILE * file = holder.get();
    RWKV_V2_ENSURE(false, file != NULL, "file != NULL", "Failed to open file %s", path);

    int32_t magic, version;
    if (!read_int32(file, magic)) {
        return false;
    }
    RWKV_V2_ENSURE(false, magic == RWKV_V2_FILE_MAGIC, "magic == RWKV_V2_FILE_MAGIC", "Unexpected magic value %d", magic);
    if (!read_int32(file, version)) {
        return false;
    }
    RWKV_V2_ENSURE(false, version == RWKV_V2_FILE_VERSION, "version == RWKV_V2_FILE_VERSION",
                   "Unsupported file version %d", version);
    if (!read_int32(file, model.n_vocab)) {
        return false;
    }
    // The three counts must be positive before any arithmetic: they are cast to unsigned types
    // below, and layer 0 is read without a test.
    RWKV_V2_ENSURE(false, model.n_vocab > 0, "model->n_vocab > 0", "Non-positive n_vocab %d", model.n_vocab);
    if (!read_int32(file, model.n_embed)) {
        return false;
    }
    RWKV_V2_ENSURE(false, model.n_embed > 0, "model->n_embed > 0", "Non-positive n_embed %d", model.n_embed);
    if (!read_int32(file, model.n_layer)) {
        return false;
    }
    RWKV_V2_ENSURE(false, model.n_layer > 0, "model->n_layer > 0", "Non-positive n_layer %d", model.n_layer);
    // The one-token graph of a deeper model does not fit the library's
    // node limit.
    RWKV_V2_ENSURE(false, model.n_layer <= RWKV_V2_MAX_LAYERS, "model->n_layer <= RWKV_V2_MAX_LAYERS",
                   "Model has too many layers (%d > %d)", model.n_layer, RWKV_V2_MAX_LAYERS);
    if (!read_int32(file, model.data_type)) {
        return false;
    }
    RWKV_V2_ENSURE(false, model.data_type >= 0 && model.data_type < RWKV_V2_FORMAT_TYPE_COUNT,
                   "model->data_type >= 0 && model->data_type < RWKV_V2_FORMAT_TYPE_COUNT",
                   "Unsupported model data type %d", model.data_type);
    // 4 and 6 lie inside the accepted range, so they get their own messages here. The header type
    // does not steer the reading, as each record names its own.
    RWKV_V2_ENSURE(false, model.data_type != 4, "model->data_type != 4",
                   "Models in Q4_1_O format cannot be loaded anymore because the format was removed. You need to "
                   "quantize the model into another format");
    RWKV_V2_ENSURE(false, model.data_type != 6, "model->data_type != 6",
                   "Models in Q4_3 format cannot be loaded anymore because the format was removed. You need to "
                   "quantize the model into another format");

    struct stat st;
    RWKV_V2_ENSURE(false, fstat(fileno(file), &st) == 0, "fin", "Failed to open file %s", path);
    const uint64_t file_size = (uint64_t) st.st_size;
    // The pool grows with the header's counts: they are held to what the
    // file can hold before anything is allocated for them.
    RWKV_V2_ENSURE(false, file_size >= least_file_size(model), "file_size >= least_file_size(model)",
                   "Model file %s is too small for its header: %llu bytes, %llu at the least", path,
                   (unsigned long long) file_size, (unsigned long long) least_file_size(model));
    // The file size covers the tensor data, and the rest is for bookkeeping and the graph. With 24
    // layers, 1024 values and 50277 tokens that is 1360 * 1024 + 201108 + 268435456 = 270029204
    // bytes on top of the file. The check at the end of the load decides whether it suffices.
    const size_t mem_size = (size_t) (file_size + (40 * (uint64_t) model.n_layer + 400) * model.n_embed +
                                      4 * (uint64_t) model.n_vocab + (256ull << 20));
    ctx = ggml_v2_init({ mem_size, nullptr, false });
    RWKV_V2_ENSURE(false, ctx != NULL, "ctx != NULL", "Failed to allocate %zu bytes of model context", mem_size);

    tensor_map map;
    // Records with unknown keys are loaded as well; they use pool space and are simply never
    // bound.
    for (bool done = false; !done;) {
        if (!read_record(file, file_size, ctx, mem_size, map, done)) {
            return false;
        }
    }
    holder.reset();

    if (!set_parameter(map, "emb.weight", model.emb) || !set_parameter(map, "blocks.0.ln0.weight", model.ln0_weight) ||
        !set_parameter(map, "blocks.0.ln0.bias", model.ln0_bias)) {
        return false;
    }
    // Must precede the binding loop, which stores pointers directly into the vector's elements.
    model.layers.resize(model.n_layer);
    for (int32_t i = 0; i < model.n_layer; i++) {
        struct ggml_v2_tensor ** fields = reinterpret_cast<struct ggml_v2_tensor **>(&model.layers[i]);
        for (size_t j = 0; j < sizeof(LAYER_KEYS) / sizeof(LAYER_KEYS[0]); j++) {
            if (!set_block_parameter(map, i, LAYER_KEYS[j], fields[j])) {
                return false;
            }
        }
    }
    if (!set_parameter(map, "ln_out.weight", model.ln_out_weight) ||
        !set_parameter(map, "ln_out.bias", model.ln_out_bias) || !set_parameter(map, "head.weight", model.head)) {
        return false;
    }

    struct ggml_v2_tensor * emb = model.emb;
    // The dimension count comes first so that a vector is reported as such and not as a wrong
    // extent.
    RWKV_V2_ENSURE(false, emb->n_dims == 2, "emb->n_dims == 2", "Unexpected dimension count of embedding matrix %d",
                   emb->n_dims);
    RWKV_V2_ENSURE(false, emb->ne[0] == model.n_embed, "emb->ne[0] == model->n_embed",
                   "Unexpected dimension of embedding matrix %ld", (long) emb->ne[0]);
    RWKV_V2_ENSURE(false, emb->ne[1] == model.n_vocab, "emb->ne[1] == model->n_vocab",
                   "Unexpected dimension of embedding matrix %ld", (long) emb->ne[1]);
    if (!check_shapes(model)) {
        return false;
    }

    // What the graph will take of the pool: about 70 tensors of n_embed
    // values per layer, four of the feed-forward width, the logits, the
    // state and the work buffer of the products.
    const uint64_t E = (uint64_t) model.n_embed, F = (uint64_t) model.layers[0].ffn_key->ne[1];
    // With E = 1024 and F = 4096 one layer takes 80 * 4096 + 4 * 16384 = 393216 bytes besides the
    // per-tensor cost. The 20 bytes per value and layer are five F32 vectors of state.
    const uint64_t need = (uint64_t) model.n_layer * (80 * (TENSOR_COST + 4 * E) + 4 * (TENSOR_COST + 4 * F)) +
                          16 * (TENSOR_COST + 4 * E) + 2 * (TENSOR_COST + 4 * (uint64_t) model.n_vocab) +
                          2 * (TENSOR_COST + 20 * E * model.n_layer) + 4 * (E > F ? E : F) * 64 + (1 << 20);
    // Has to follow the last record, because the used memory then includes every loaded tensor,
    // bound or not.
    RWKV_V2_ENSURE(false, ggml_v2_used_mem(ctx) + need <= mem_size, "used + graph <= mem_size",
                   "Not enough memory for the graph of %s", path);
    return true;
}

}  // namespace lantern_rwkv
