// LoRA files: their tensors, the check of each up/down pair against the
// weight it patches, and the in-place patch graphs.
#define SD_SOURCE SD_SOURCE_PREFIX "lora"
#include "lora.h"

#include "util.h"

#include <cmath>

namespace SD_NS {

// Updates per patch graph: each takes about ten nodes and tensors of the
// compute context, which holds 10240.
constexpr size_t LORA_UPDATES_PER_GRAPH = 512;

LoraModel::LoraModel(ggml_backend_t backend, ggml_type wtype, const std::string & file_path)
    : GGMLModule(backend, wtype), file_path(file_path) {
    load_failed = !model_loader.init_from_file(file_path);
    // A fused record may become three; a large file gets the room it needs.
    create_params_ctx(std::max<size_t>(10240, 3 * model_loader.tensor_records.size()));
}

bool LoraModel::load_from_file() {
    log_message("loading LoRA from '%s'", file_path.c_str());
    if (load_failed) {
        log_message("init lora model loader from file failed: '%s'", file_path.c_str());
        return false;
    }
    auto create = [&](const TensorStorage & t, ggml_tensor ** dst) -> bool {
        if (t.n_dims > GGML_MAX_DIMS && t.ne[GGML_MAX_DIMS] != 1) {
            log_message("lora tensor '%s' has more than %d dimensions", t.name.c_str(), GGML_MAX_DIMS);
            return false;
        }
        const int n_dims = std::max(1, std::min(t.n_dims, GGML_MAX_DIMS));
        ggml_tensor * tensor = ggml_new_tensor(params_ctx, t.type, n_dims, t.ne);
        if (tensor == nullptr) {
            return false;
        }
        lora_tensors[t.name] = tensor;
        return true;
    };
    if (!model_loader.load_tensors(create, backend)) {
        return false;
    }
    if (lora_tensors.empty()) {
        log_message("lora file '%s' holds no tensor", file_path.c_str());
        return false;
    }
    if (!alloc_params_backend_buffer()) {
        return false;
    }
    auto fill = [&](const TensorStorage & t, ggml_tensor ** dst) -> bool {
        auto it = lora_tensors.find(t.name);
        *dst = it != lora_tensors.end() ? it->second : nullptr;
        return true;
    };
    if (!model_loader.load_tensors(fill, backend)) {
        return false;
    }
    log_message("finished loaded lora");
    return true;
}

// The value of an alpha or scale tensor; false for a type that holds no
// float.
static bool scalar_of(ggml_tensor * t, float * value) {
    if (t->type != GGML_TYPE_F32 && t->type != GGML_TYPE_F16) {
        return false;
    }
    *value = read_scalar_tensor(t);
    return true;
}

// Weights the in-place addition can write back: floats, and block types
// the library can encode.
static bool patchable(const ggml_tensor * w) {
    if (w->type == GGML_TYPE_F32 || w->type == GGML_TYPE_F16) {
        return true;
    }
    return ggml_is_quantized(w->type) && ggml_internal_get_type_traits(w->type).from_float != nullptr;
}

bool LoraModel::find_update(const std::string & name, ggml_tensor * weight, std::set<std::string> & used,
                            update * out) {
    const size_t pos = name.find(".weight");
    if (pos == std::string::npos) {
        return false;
    }
    std::string k = name.substr(0, pos);
    replace_all_chars(k, '.', '_');
    const std::string up_name = "lora." + k + ".lora_up.weight", down_name = "lora." + k + ".lora_down.weight";
    const std::string alpha_name = "lora." + k + ".alpha", scale_name = "lora." + k + ".scale";
    auto up_it = lora_tensors.find(up_name), down_it = lora_tensors.find(down_name);
    if (up_it == lora_tensors.end() || down_it == lora_tensors.end()) {
        return false;
    }
    ggml_tensor * up = up_it->second, *down = down_it->second;
    auto alpha_it = lora_tensors.find(alpha_name), scale_it = lora_tensors.find(scale_name);

    // What the patch graph would stop the process on is refused here: the
    // ranks of the two sides must agree, the product must have the weight's
    // element count, and a scale must be a finite float.
    const int64_t rank = down->ne[ggml_n_dims(down) - 1];
    const int64_t u    = up->ne[ggml_n_dims(up) - 1];
    const bool float_pair = (up->type == GGML_TYPE_F32 || up->type == GGML_TYPE_F16) &&
                            (down->type == GGML_TYPE_F32 || down->type == GGML_TYPE_F16);
    float scale = 1.0f, value = 0.0f;
    bool ok = float_pair && patchable(weight) && ggml_nelements(up) / u == rank &&
              u * (ggml_nelements(down) / rank) == ggml_nelements(weight);
    if (ok && scale_it != lora_tensors.end()) {
        ok = scalar_of(scale_it->second, &value);
        scale = value;
    } else if (ok && alpha_it != lora_tensors.end()) {
        ok = scalar_of(alpha_it->second, &value);
        scale = value / (float) rank;
    }
    scale *= multiplier;
    if (!ok || !std::isfinite(scale)) {
        log_message("lora tensors of '%s' do not fit the weight; skipped", name.c_str());
        return false;
    }
    used.insert({ up_name, down_name, alpha_name, scale_name });
    *out = { weight, up, down, scale };
    return true;
}

ggml_cgraph * LoraModel::build_graph(const std::vector<update> & updates, float factor) {
    ggml_cgraph * gf = ggml_new_graph_custom(compute_ctx, 10240, false);
    for (const update & p : updates) {
        ggml_tensor * up = p.up, *down = p.down;
        const int64_t rank = down->ne[ggml_n_dims(down) - 1];
        const int64_t u    = up->ne[ggml_n_dims(up) - 1];
        ggml_tensor * up2   = ggml_reshape_2d(compute_ctx, up, ggml_nelements(up) / u, u);
        ggml_tensor * down2 = ggml_transpose(compute_ctx, ggml_reshape_2d(compute_ctx, down, ggml_nelements(down) / rank, rank));
        // An F32 up side takes its other operand in F32 too.
        if (up->type == GGML_TYPE_F32 && down->type != GGML_TYPE_F32) {
            down2 = ggml_cpy(compute_ctx, down2,
                             ggml_new_tensor_2d(compute_ctx, GGML_TYPE_F32, down2->ne[0], down2->ne[1]));
        } else {
            down2 = ggml_cont(compute_ctx, down2);
        }
        ggml_tensor * updown = ggml_mul_mat(compute_ctx, up2, down2);
        updown = ggml_cont(compute_ctx, ggml_transpose(compute_ctx, updown));
        updown = ggml_reshape(compute_ctx, updown, p.weight);
        updown = ggml_scale_inplace(compute_ctx, updown, p.scale * factor);
        ggml_build_forward_expand(gf, ggml_add_inplace(compute_ctx, p.weight, updown));
    }
    return gf;
}

bool LoraModel::apply(std::map<std::string, ggml_tensor *> model_tensors, int n_threads) {
    std::vector<update> updates;
    std::set<std::string> used;
    for (auto & pair : model_tensors) {
        update p;
        if (find_update(pair.first, pair.second, used, &p)) {
            updates.push_back(p);
        }
    }
    for (auto & pair : lora_tensors) {
        if (used.count(pair.first) == 0) {
            log_message("unused lora tensor %s", pair.first.c_str());
        }
    }
    auto run = [&](size_t begin, size_t end, float factor) {
        const std::vector<update> part(updates.begin() + (ptrdiff_t) begin, updates.begin() + (ptrdiff_t) end);
        return GGMLModule::compute([&] { return build_graph(part, factor); }, n_threads, true);
    };
    for (size_t begin = 0; begin < updates.size(); begin += LORA_UPDATES_PER_GRAPH) {
        const size_t end = std::min(updates.size(), begin + LORA_UPDATES_PER_GRAPH);
        if (!run(begin, end, 1.0f)) {
            // The weights carry all of the update or none of it.
            for (size_t b = 0; b < begin; b += LORA_UPDATES_PER_GRAPH) {
                run(b, std::min(begin, b + LORA_UPDATES_PER_GRAPH), -1.0f);
            }
            return false;
        }
    }
    return true;
}

} // namespace SD_NS
