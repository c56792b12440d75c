// Reading a projector file's metadata: required and typed keys, the texts of
// values, the key-value dump and tensor lookup by name.

#include "clip-impl.h"

#include "llama-vocab.h"

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <stdexcept>

namespace CLIP_NS {

// Formats twice: the first pass writes nothing and only returns the length, the second fills a
// buffer of exactly that size plus the terminator.
std::string clip_printf_string(const char * format, ...) {
    va_list ap;
    va_list ap2;
    va_start(ap, format);
    // The first vsnprintf leaves ap indeterminate, so the second pass needs its own copy, taken
    // before ap is used.
    va_copy(ap2, ap);
    const int size = vsnprintf(nullptr, 0, format, ap);
    // A negative size reports a formatting error; the upper bound keeps size + 1 from overflowing
    // int.
    CLIP_ASSERT(size >= 0 && size < INT_MAX);
    std::vector<char> buf(size + 1);
    const int size2 = vsnprintf(buf.data(), size + 1, format, ap2);
    CLIP_ASSERT(size2 == size);
    va_end(ap2);
    va_end(ap);
    return std::string(buf.data(), size);
}

int clip_find_key_reported(const gguf_context * ctx, const char * key) {
    const int i = gguf_find_key(ctx, key);
    if (i < 0) {
        fprintf(stderr, "key %s not found in file\n", key);
    }
    return i;
}

int clip_require_key(const gguf_context * ctx, const char * key) {
    const int i = clip_find_key_reported(ctx, key);
    if (i < 0) {
        throw std::runtime_error(clip_printf_string("Missing required key: %s", key));
    }
    return i;
}

namespace {

// Runs ahead of each typed read, so a file with the wrong value type ends in an exception naming
// the key. key_id must be a valid index: the -1 that clip_find_key_reported can return is not
// tested here.
void check_kv_type(const gguf_context * ctx, int key_id, enum gguf_type type, const char * fn) {
    const enum gguf_type found = gguf_get_kv_type(ctx, key_id);
    if (found != type) {
        throw std::runtime_error(clip_printf_string("%s: key %s has type %s, expected %s\n", fn,
                                                    gguf_get_key(ctx, key_id), gguf_type_name(found),
                                                    gguf_type_name(type)));
    }
}

} // namespace

uint32_t clip_get_u32(const gguf_context * ctx, int key_id, const char * fn) {
    check_kv_type(ctx, key_id, GGUF_TYPE_UINT32, fn);
    return gguf_get_val_u32(ctx, key_id);
}

float clip_get_f32(const gguf_context * ctx, int key_id, const char * fn) {
    check_kv_type(ctx, key_id, GGUF_TYPE_FLOAT32, fn);
    return gguf_get_val_f32(ctx, key_id);
}

bool clip_get_bool(const gguf_context * ctx, int key_id, const char * fn) {
    check_kv_type(ctx, key_id, GGUF_TYPE_BOOL, fn);
    return gguf_get_val_bool(ctx, key_id);
}

std::string clip_get_str(const gguf_context * ctx, int key_id, const char * fn) {
    check_kv_type(ctx, key_id, GGUF_TYPE_STRING, fn);
    return gguf_get_val_str(ctx, key_id);
}

// Checks in two steps, because the element type can only be asked of a pair known to be an array.
// *n is written only after both checks pass. The pointer comes back untyped; the caller casts it
// to the C type matching the element type it asked for.
const void * clip_get_arr(const gguf_context * ctx, int key_id, enum gguf_type type, const char * fn, int * n) {
    check_kv_type(ctx, key_id, GGUF_TYPE_ARRAY, fn);
    const enum gguf_type found = gguf_get_arr_type(ctx, key_id);
    if (found != type) {
        throw std::runtime_error(clip_printf_string("%s: key %s is an array of %s, expected an array of %s\n", fn,
                                                    gguf_get_key(ctx, key_id), gguf_type_name(found),
                                                    gguf_type_name(type)));
    }
    *n = gguf_get_arr_n(ctx, key_id);
    return gguf_get_arr_data(ctx, key_id);
}

void clip_replace_substrings(std::string & s, const std::string & search, const std::string & replace) {
    LLAMA_NS::llama_string_replace_all(s, search, replace);
}

namespace {

// Copies the bytes out instead of dereferencing a cast pointer, so data need not be aligned for T.
// i counts elements, not bytes, and is widened before the multiplication so that the offset is not
// computed in int.
template <typename T>
T element(const void * data, int i) {
    T v;
    memcpy(&v, (const char *) data + (size_t) i * sizeof(T), sizeof(T));
    return v;
}

} // namespace

std::string clip_gguf_value_to_string(enum gguf_type type, const void * data, int i) {
    switch (type) {
        // std::to_string promotes the 8-bit types to int, so a byte of 65 gives "65" and not "A".
        case GGUF_TYPE_UINT8:   return std::to_string(element<uint8_t>(data, i));
        case GGUF_TYPE_INT8:    return std::to_string(element<int8_t>(data, i));
        case GGUF_TYPE_UINT16:  return std::to_string(element<uint16_t>(data, i));
        case GGUF_TYPE_INT16:   return std::to_string(element<int16_t>(data, i));
        case GGUF_TYPE_UINT32:  return std::to_string(element<uint32_t>(data, i));
        case GGUF_TYPE_INT32:   return std::to_string(element<int32_t>(data, i));
        case GGUF_TYPE_UINT64:  return std::to_string(element<uint64_t>(data, i));
        case GGUF_TYPE_INT64:   return std::to_string(element<int64_t>(data, i));
        // %f prints six decimals: 0.5 becomes "0.500000", and 1e-7 shows as "0.000000".
        case GGUF_TYPE_FLOAT32: return clip_printf_string("%f", element<float>(data, i));
        case GGUF_TYPE_FLOAT64: return clip_printf_string("%f", element<double>(data, i));
        // Read as a byte, since loading a value other than 0 or 1 into a bool is undefined; any
        // non-zero byte counts as true.
        case GGUF_TYPE_BOOL:    return element<uint8_t>(data, i) != 0 ? "true" : "false";
        // Strings and arrays also end up here, which is why kv_value_text handles both before
        // calling this function.
        default:                return clip_printf_string("unknown type %d", (int) type);
    }
}

namespace {

// Values longer than this are cut to their first VALUE_KEEP characters.
constexpr size_t VALUE_MAX  = 40;
// 37 characters plus the three dots make 40, so a cut value is exactly VALUE_MAX long. A text of
// 40 is shown whole, one of 41 is cut.
constexpr size_t VALUE_KEEP = 37;

// The text of pair i. Array elements stop once the text is longer than the
// dump shows, which cuts it the same way.
std::string kv_value_text(const gguf_context * ctx, int i) {
    const enum gguf_type type = gguf_get_kv_type(ctx, i);
    if (type == GGUF_TYPE_STRING) {
        return gguf_get_val_str(ctx, i);
    }
    if (type != GGUF_TYPE_ARRAY) {
        // A scalar is read as element 0 of its own data.
        return clip_gguf_value_to_string(type, gguf_get_val_data(ctx, i), 0);
    }
    const enum gguf_type arr_type = gguf_get_arr_type(ctx, i);
    const int n = gguf_get_arr_n(ctx, i);
    std::string text = "[";
    // The length is tested before each element, so the last one may overshoot. With one-digit
    // numbers the text grows by 3 from 1: it is 40 after 13 elements, which still passes, and 43
    // after 14, which stops. The caller then cuts it, so the early "]" and trailing comma are not
    // shown. An empty array gives "[]".
    for (int j = 0; j < n && text.size() <= VALUE_MAX; ++j) {
        if (arr_type == GGUF_TYPE_STRING) {
            std::string s = gguf_get_arr_str(ctx, i, j);
            // Backslashes go first; in the other order, the ones added in front of quotes would be
            // doubled in turn.
            clip_replace_substrings(s, "\\", "\\\\");
            clip_replace_substrings(s, "\"", "\\\"");
            text += "\"" + s + "\"";
        } else if (arr_type == GGUF_TYPE_ARRAY) {
            // Nested arrays are not expanded; each shows as this placeholder.
            text += "???";
        } else {
            text += clip_gguf_value_to_string(arr_type, gguf_get_arr_data(ctx, i), j);
        }
        if (j < n - 1) {
            text += ", ";
        }
    }
    return text + "]";
}

} // namespace

void clip_print_metadata(const gguf_context * ctx, const char * fn) {
    printf("%s: Dumping metadata keys/values. Note: KV overrides do not apply in this output.\n", fn);
    const int n_kv = gguf_get_n_kv(ctx);
    for (int i = 0; i < n_kv; ++i) {
        const enum gguf_type type = gguf_get_kv_type(ctx, i);
        // Arrays carry their element type and count, as in "arr[i32,5]"; the element type is
        // queried only when the pair is an array.
        const std::string type_name =
            type == GGUF_TYPE_ARRAY ? clip_printf_string("%s[%s,%d]", gguf_type_name(GGUF_TYPE_ARRAY),
                                                         gguf_type_name(gguf_get_arr_type(ctx, i)),
                                                         gguf_get_arr_n(ctx, i))
                                    : gguf_type_name(type);
        std::string value = kv_value_text(ctx, i);
        if (value.size() > VALUE_MAX) {
            value = clip_printf_string("%s...", value.substr(0, VALUE_KEEP).c_str());
        }
        // Keeps each pair on one output line. It runs after the cut, so an escape is never split,
        // but each newline adds a character: a 40-character value with two newlines prints as 42.
        clip_replace_substrings(value, "\n", "\\n");
        printf("%s: - kv %3d: %42s %-16s = %s\n", fn, i, gguf_get_key(ctx, i), type_name.c_str(), value.c_str());
    }

    // A new entry starts at zero, and only types that occur get one. The map is ordered, so the
    // lines below follow the enum's order and not the file's.
    std::map<enum ggml_type, int> n_type;
    const int n_tensors = gguf_get_n_tensors(ctx);
    for (int i = 0; i < n_tensors; ++i) {
        n_type[gguf_get_tensor_type(ctx, i)]++;
    }
    for (const auto & [type, count] : n_type) {
        printf("%s: - type %4s: %4d tensors\n", fn, ggml_type_name(type), count);
    }
}

ggml_tensor * get_tensor(ggml_context * ctx, const std::string & name) {
    ggml_tensor * t = ggml_get_tensor(ctx, name.c_str());
    if (t == nullptr) {
        // __func__ puts this function's own name into the message, so renaming the function
        // changes the error text that the header documents.
        throw std::runtime_error(clip_printf_string("%s: unable to find tensor %s\n", __func__, name.c_str()));
    }
    return t;
}

} // namespace CLIP_NS
