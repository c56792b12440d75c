#include "llama-v3-model-loader.h"

#include "llama-v3-gpu.h"
#include "llama-v3-log.h"

#include <stdexcept>
#include <vector>

namespace legacy_llama {

llama_v3_model_loader::llama_v3_model_loader(const std::string & fname_base, bool use_mmap_)
    : use_mmap(use_mmap_) {
    file_loader.reset(new llama_v3_file_loader(fname_base.c_str(), tensors_map));
    const llama_v3_hparams & hp = file_loader->hparams;
    const std::string fault = hparams_fault(hp.n_vocab, hp.n_embd, hp.n_mult, hp.n_head, hp.n_layer);
    if (!fault.empty()) {
        throw std::runtime_error(fault);
    }
    // tensors are used in place in the mapping: the unpadded older
    // containers' data at offsets the kernels cannot load from is read
    // instead
    if (use_mmap) {
        for (const auto & lt : tensors_map.tensors) {
            if (lt.file_off % 4 != 0) {
                llama_v3_log_warn("llama: can't use mmap because tensors are not aligned; convert to new format to "
                                  "avoid this\n");
                use_mmap = false;
                break;
            }
        }
    }
}

void llama_v3_model_loader::calc_sizes(size_t * ctx_size_p, size_t * mmapped_size_p) const {
    *ctx_size_p     = 0;
    *mmapped_size_p = 0;
    for (const auto & lt : tensors_map.tensors) {
        *ctx_size_p += 400;
        *(use_mmap ? mmapped_size_p : ctx_size_p) += lt.size + 16;
    }
}

struct ggml_v3_tensor * llama_v3_model_loader::get_tensor(const std::string & name, const std::vector<uint32_t> & ne,
                                                          ggml_v3_backend_type backend) {
    auto it = tensors_map.name_to_idx.find(name);
    if (it == tensors_map.name_to_idx.end()) {
        throw std::runtime_error(llama_util_format("llama: tensor '%s' is missing from model", name.c_str()));
    }
    llama_v3_load_tensor & lt = tensors_map.tensors.at(it->second);
    if (lt.ne != ne) {
        throw std::runtime_error(llama_util_format("llama: tensor '%s' has wrong shape; expected %s, got %s",
                                                   name.c_str(), llama_format_tensor_shape(ne).c_str(),
                                                   llama_format_tensor_shape(lt.ne).c_str()));
    }
    // a GPU placement declines to the CPU when there is no device to upload
    // to (or no offload in the build): nothing could ever fill the tensor
    if (!llama_v3_gpu_usable()) {
        backend = GGML_V3_BACKEND_CPU;
    }
    // a tensor for the GPU takes no host memory: its data goes straight to
    // the device when it is loaded
    const bool on_gpu   = backend != GGML_V3_BACKEND_CPU;
    const bool no_alloc = ggml_v3_get_no_alloc(ggml_ctx);
    if (on_gpu) {
        ggml_v3_set_no_alloc(ggml_ctx, true);
    }
    struct ggml_v3_tensor * tensor = ne.size() == 2
                                         ? ggml_v3_new_tensor_2d(ggml_ctx, lt.type, ne.at(0), ne.at(1))
                                         : ggml_v3_new_tensor_1d(ggml_ctx, lt.type, ne.at(0));
    if (on_gpu) {
        ggml_v3_set_no_alloc(ggml_ctx, no_alloc);
    }
    if (tensor == nullptr) {
        throw std::runtime_error(llama_util_format("llama: tensor '%s' does not fit the weight context", name.c_str()));
    }
    ggml_v3_set_name(tensor, lt.name.c_str());
    LLAMA_LEGACY_ASSERT(generation::v3, lt.ggml_v3_tensor == NULL); // if this fails, we called get_tensor twice on the same tensor
    tensor->backend   = backend;
    lt.ggml_v3_tensor = tensor;
    num_ggml_tensors_created++;
    return tensor;
}

void llama_v3_model_loader::done_getting_tensors() const {
    if (num_ggml_tensors_created != tensors_map.tensors.size()) {
        throw std::runtime_error("llama: file contained more tensors than expected");
    }
}

void llama_v3_model_loader::load_data_for(llama_v3_load_tensor & lt) const {
    if (use_mmap) {
        lt.data = (uint8_t *) mapping->addr + lt.file_off;
    } else {
        const llama_v3_file & file = file_loader->file;
        file.seek(lt.file_off, SEEK_SET);
        file.read_raw(lt.data, lt.size);
    }
}

void llama_v3_model_loader::load_all_data(void (*progress_callback)(float, void *), void * progress_callback_user_data,
                                          llama_v3_mlock * lmlock) {
    size_t data_size = 0;
    for (const auto & lt : tensors_map.tensors) {
        data_size += lt.size;
    }
    // the whole file is mapped: the GPU tensors are read through it too
    if (use_mmap) {
        mapping.reset(new llama_v3_mmap(&file_loader->file, file_loader->file.size, ggml_v3_is_numa()));
        if (lmlock) {
            lmlock->init(mapping->addr);
        }
    }
    size_t done_size = 0;
    size_t lock_size = 0;
    for (auto & lt : tensors_map.tensors) {
        if (progress_callback) {
            progress_callback((float) done_size / (float) data_size, progress_callback_user_data);
        }
        LLAMA_LEGACY_ASSERT(generation::v3, lt.ggml_v3_tensor); // unused tensors should have been caught by done_getting_tensors
        if (lt.ggml_v3_tensor->backend == GGML_V3_BACKEND_CPU) {
            lt.data = (uint8_t *) lt.ggml_v3_tensor->data;
            LLAMA_LEGACY_ASSERT(generation::v3, lt.data != NULL || use_mmap);
            load_data_for(lt);
            lt.ggml_v3_tensor->data = lt.data;
            if (use_mmap && lmlock) {
                lock_size += lt.size;
                lmlock->grow_to(lock_size);
            }
        } else {
            // read through the mapping or into a staging copy, then uploaded
            std::vector<uint8_t> staging(use_mmap ? 0 : lt.size);
            lt.data = staging.data();
            load_data_for(lt);
            llama_v3_gpu_upload(lt.data, lt.ggml_v3_tensor);
            lt.data = nullptr;
        }
        done_size += lt.size;
    }
}

} // namespace legacy_llama
