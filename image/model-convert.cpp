// Type conversion between tensor data blocks, and the export of a model's
// tensors under their internal names into a GGUF file.
#define SD_SOURCE SD_SOURCE_PREFIX "model"
#include "model.h"

#include "stable-diffusion.h"
#include "util.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace SD_NS {

static void dequantize_row(const void * src, ggml_type src_type, float * dst, int64_t n) {
    const ggml_type_traits_t traits = ggml_internal_get_type_traits(src_type);
    if (traits.to_float == nullptr) {
        throw std::runtime_error(format("type %s unsupported for integer quantization: no dequantization available",
                                        ggml_type_name(src_type)));
    }
    traits.to_float(src, dst, n);
}

static void quantize_rows(const float * src, void * dst, ggml_type dst_type, int nrows, int n_per_row) {
    if (dst_type == GGML_TYPE_F16) {
        ggml_fp32_to_fp16_row(src, (ggml_fp16_t *) dst, (int64_t) nrows * n_per_row);
        return;
    }
    // Integer types have no quantizer: the chunk routine would stop the
    // process on them.
    if (!ggml_is_quantized(dst_type)) {
        throw std::runtime_error(format("type %s unsupported for quantization", ggml_type_name(dst_type)));
    }
    // Importance weights of one let the quantizers that need them run
    // without calibration data.
    std::vector<float> imatrix(n_per_row, 1.0f);
    ggml_quantize_chunk(dst_type, src, dst, 0, nrows, n_per_row, imatrix.data());
}

void convert_tensor(void * src, ggml_type src_type, void * dst, ggml_type dst_type, int nrows, int n_per_row) {
    const int64_t n = (int64_t) nrows * n_per_row;
    if (src_type == dst_type) {
        memcpy(dst, src, (size_t) n * ggml_type_size(src_type) / ggml_blck_size(src_type));
    } else if (src_type == GGML_TYPE_F32) {
        quantize_rows((const float *) src, dst, dst_type, nrows, n_per_row);
    } else if (dst_type == GGML_TYPE_F32) {
        if (src_type == GGML_TYPE_F16) {
            ggml_fp16_to_fp32_row((const ggml_fp16_t *) src, (float *) dst, n);
        } else {
            dequantize_row(src, src_type, (float *) dst, n);
        }
    } else {
        std::vector<float> buffer((size_t) n);
        dequantize_row(src, src_type, buffer.data(), n);
        quantize_rows(buffer.data(), dst, dst_type, nrows, n_per_row);
    }
}

// The target of an export: each record's own type, or a plain or block
// quantized type.
static bool export_type_valid(ggml_type type) {
    return type == GGML_TYPE_COUNT || type == GGML_TYPE_F32 || type == GGML_TYPE_F16 || ggml_is_quantized(type);
}

// Whether the output can be created, tried before the costly load; a file
// made only for the test is removed again.
static bool output_writable(const std::string & path) {
    struct stat st;
    const bool existed = stat(path.c_str(), &st) == 0;
    FILE * f = fopen(path.c_str(), "ab");
    if (f == nullptr) {
        return false;
    }
    fclose(f);
    if (!existed) {
        unlink(path.c_str());
    }
    return true;
}

bool ModelLoader::save_to_gguf_file(const std::string & file_path, ggml_type type) {
    if (!export_type_valid(type)) {
        log_message("unsupported export type %d", (int) type);
        return false;
    }
    if (!output_writable(file_path)) {
        log_message("failed to open '%s' for writing", file_path.c_str());
        return false;
    }
    ggml_backend_t backend = ggml_backend_cpu_init();
    if (backend == nullptr) {
        return false;
    }
    const size_t mem_size = 1 * 1024 * 1024 + tensor_records.size() * ggml_tensor_overhead() +
                            get_params_mem_size(backend, type);
    log_message("model tensors mem size: %.2fMB", mem_size / 1024.f / 1024.f);
    ggml_init_params params = { mem_size, nullptr, false };
    ggml_context * ggml_ctx = ggml_init(params);
    gguf_context * gguf_ctx = gguf_init_empty();

    auto on_new_tensor_cb = [&](const TensorStorage & t, ggml_tensor ** dst_tensor) -> bool {
        ggml_type tensor_type = t.type;
        if (type != GGML_TYPE_COUNT) {
            tensor_type = row_weight_type(type, t.ne[0]);
        }
        ggml_tensor * tensor = ggml_new_tensor(ggml_ctx, tensor_type, t.n_dims > 0 ? t.n_dims : 1, t.ne);
        if (tensor == nullptr) {
            log_message("ggml_new_tensor failed");
            return false;
        }
        ggml_set_name(tensor, t.name.c_str());
        *dst_tensor = tensor;
        gguf_add_tensor(gguf_ctx, tensor);
        return true;
    };
    const bool loaded = ggml_ctx != nullptr && load_tensors(on_new_tensor_cb, backend);
    ggml_backend_free(backend);
    log_message("load tensors done");
    log_message("trying to save tensors to %s", file_path.c_str());
    bool ok = loaded;
    if (loaded && !gguf_write_to_file(gguf_ctx, file_path.c_str(), false)) {
        log_message("failed to write '%s'", file_path.c_str());
        ok = false;
    }
    ggml_free(ggml_ctx);
    gguf_free(gguf_ctx);
    return ok;
}

} // namespace SD_NS

using namespace SD_NS;

bool convert(const char * input_path, const char * vae_path, const char * output_path, enum sd_type_t output_type) {
    // A C host may pass any number: checked as an int before it is taken
    // as a type.
    const int type = (int) output_type;
    if (input_path == nullptr || output_path == nullptr || type < 0 || type > GGML_TYPE_COUNT) {
        return false;
    }
    try {
        ModelLoader model_loader;
        if (!model_loader.init_from_file(input_path)) {
            log_message("init model loader from file failed: '%s'", input_path);
            return false;
        }
        if (vae_path != nullptr && strlen(vae_path) > 0 && !model_loader.init_from_file(vae_path, "vae.")) {
            log_message("init model loader from file failed: '%s'", vae_path);
            return false;
        }
        return model_loader.save_to_gguf_file(output_path, (ggml_type) type);
    } catch (const std::exception & e) {
        // Nothing thrown may cross the exported boundary (memory exhaustion
        // included).
        log_message("convert failed: %s", e.what());
        return false;
    }
}
