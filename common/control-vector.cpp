// Control-vector files: GGUF files of one-dimensional f32 tensors named
// "direction.L" (the direction added to layer L), combined into one set.

#include "common.h"

#include <cstring>
#include <stdexcept>

namespace LLAMA_NS {

namespace {

// Layer numbers come from tensor names; no model has this many layers, and
// the zero-filled rows of missing layers must stay a sane size.
const int     CONTROL_VECTOR_MAX_LAYER  = 4096;
const int64_t CONTROL_VECTOR_MAX_VALUES = int64_t(1) << 28;

// The layer of a direction tensor's name: 0 when the name is not one, -1
// when it is one with an unusable number.
int direction_layer(const std::string & name) {
    const size_t dot = name.find('.');
    if (dot == std::string::npos || name.compare(0, dot, "direction") != 0) {
        return 0;
    }
    int layer;
    try {
        layer = std::stoi(name.substr(dot + 1));
    } catch (const std::exception &) {
        return -1;
    }
    return layer >= 1 && layer <= CONTROL_VECTOR_MAX_LAYER ? layer : -1;
}

bool is_direction_shape(const struct ggml_tensor * t) {
    return t != nullptr && t->type == GGML_TYPE_F32 && ggml_n_dims(t) == 1;
}

struct gguf_file {
    struct gguf_context * gguf = nullptr;
    struct ggml_context * ctx  = nullptr;

    gguf_file(const std::string & fname, bool with_data) {
        struct gguf_init_params params = { /*no_alloc =*/!with_data, /*ctx =*/&ctx };
        gguf = gguf_init_from_file(fname.c_str(), params);
    }
    ~gguf_file() {
        ggml_free(ctx);
        gguf_free(gguf);
    }
    gguf_file(const gguf_file &) = delete;
    gguf_file & operator=(const gguf_file &) = delete;
};

control_vector_set control_vector_load_one(const llama_control_vector_load_info & info) {
    const char * fname = info.fname.c_str();
    control_vector_set result;

    int32_t n_embd    = -1;
    int     max_layer = 0;
    {
        // scan the names and shapes before reading any data
        gguf_file scan(info.fname, false);
        if (scan.gguf == nullptr) {
            fprintf(stderr, "%s: failed to load control vector from %s\n", "llama_control_vector_load_one", fname);
            return result;
        }
        const int n_tensors = gguf_get_n_tensors(scan.gguf);
        if (n_tensors == 0) {
            fprintf(stderr, "%s: no direction tensors found in %s\n", "llama_control_vector_load_one", fname);
            return result;
        }
        for (int i = 0; i < n_tensors; i++) {
            const std::string name  = gguf_get_tensor_name(scan.gguf, i);
            const int         layer = direction_layer(name);
            const struct ggml_tensor * t = ggml_get_tensor(scan.ctx, name.c_str());
            if (layer < 0 || !is_direction_shape(t) || ggml_nelements(t) > INT32_MAX) {
                fprintf(stderr, "%s: direction tensor invalid in %s\n", "llama_control_vector_load_one", fname);
                return result;
            }
            max_layer = std::max(max_layer, layer);
            if (n_embd == -1) {
                n_embd = (int32_t) ggml_nelements(t);
            } else if (ggml_nelements(t) != n_embd) {
                fprintf(stderr, "%s: direction tensor sizes mismatched in %s\n", "llama_control_vector_load_one",
                        fname);
                return result;
            }
        }
    }
    if ((int64_t) n_embd * max_layer > CONTROL_VECTOR_MAX_VALUES) {
        fprintf(stderr, "%s: direction tensors of %s span too many values (%d layers of %d)\n",
                "llama_control_vector_load_one", fname, max_layer, n_embd);
        return result;
    }

    gguf_file load(info.fname, true);
    if (load.gguf == nullptr) {
        fprintf(stderr, "%s: failed to load control vector from %s\n", "llama_control_vector_load_one", fname);
        return result;
    }
    std::vector<float> data((size_t) n_embd * (size_t) max_layer, 0.0f);
    for (int layer = 1; layer <= max_layer; layer++) {
        const std::string name = "direction." + std::to_string(layer);
        const struct ggml_tensor * t = ggml_get_tensor(load.ctx, name.c_str());
        if (t == nullptr) {
            continue; // layers without a direction stay zero
        }
        // the file is read a second time and may have changed since the scan
        if (!is_direction_shape(t) || ggml_nelements(t) != n_embd) {
            fprintf(stderr, "%s: direction tensor invalid in %s\n", "llama_control_vector_load_one", fname);
            return result;
        }
        // the file's alignment may leave the values unaligned
        float * dst = data.data() + (size_t) n_embd * (size_t) (layer - 1);
        memcpy(dst, t->data, (size_t) n_embd * sizeof(float));
        for (int32_t j = 0; j < n_embd; j++) {
            dst[j] *= info.strength;
        }
    }
    result.n_embd = n_embd;
    result.data   = std::move(data);
    return result;
}

} // namespace

control_vector_set llama_control_vector_load(const std::vector<llama_control_vector_load_info> & load_infos) {
    control_vector_set result;
    for (const auto & info : load_infos) {
        control_vector_set cur = control_vector_load_one(info);
        if (cur.n_embd == -1) {
            return result;
        }
        if (result.n_embd == -1) {
            result = std::move(cur);
            continue;
        }
        if (cur.n_embd != result.n_embd || cur.data.size() != result.data.size()) {
            fprintf(stderr, "%s: control vector in %s does not match previous vector dimensions\n", __func__,
                    info.fname.c_str());
            return result;
        }
        for (size_t j = 0; j < cur.data.size(); j++) {
            result.data[j] += cur.data[j];
        }
    }
    if (result.n_embd == -1) {
        fprintf(stderr, "%s: no vectors passed\n", __func__);
    }
    return result;
}

} // namespace LLAMA_NS
