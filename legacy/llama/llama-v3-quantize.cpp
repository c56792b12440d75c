// The third generation's quantizer: every tensor of a LLaMA file of any
// container, converted to floats where it is quantized, into a "ggjt" v3
// file of the requested file type, written beside the output and renamed
// over it once complete.

#include "llama-legacy-quantize-model.h"
#include "llama-v3-log.h"
#include "llama-v3-model-loader.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <thread>

using namespace legacy_llama;

namespace {

// The S, M and L mixes of one k-quant share a default here; target_type tells them apart again by
// file type when it picks bits for single tensors.
ggml_v3_type default_type(int32_t ftype) {
    switch (ftype) {
        case LLAMA_V3_FTYPE_ALL_F32: return GGML_V3_TYPE_F32;
        case LLAMA_V3_FTYPE_MOSTLY_F16: return GGML_V3_TYPE_F16;
        case LLAMA_V3_FTYPE_MOSTLY_Q4_0: return GGML_V3_TYPE_Q4_0;
        case LLAMA_V3_FTYPE_MOSTLY_Q4_1: return GGML_V3_TYPE_Q4_1;
        case LLAMA_V3_FTYPE_MOSTLY_Q8_0: return GGML_V3_TYPE_Q8_0;
        case LLAMA_V3_FTYPE_MOSTLY_Q5_0: return GGML_V3_TYPE_Q5_0;
        case LLAMA_V3_FTYPE_MOSTLY_Q5_1: return GGML_V3_TYPE_Q5_1;
        case LLAMA_V3_FTYPE_MOSTLY_Q2_K: return GGML_V3_TYPE_Q2_K;
        case LLAMA_V3_FTYPE_MOSTLY_Q3_K_S:
        case LLAMA_V3_FTYPE_MOSTLY_Q3_K_M:
        case LLAMA_V3_FTYPE_MOSTLY_Q3_K_L: return GGML_V3_TYPE_Q3_K;
        case LLAMA_V3_FTYPE_MOSTLY_Q4_K_S:
        case LLAMA_V3_FTYPE_MOSTLY_Q4_K_M: return GGML_V3_TYPE_Q4_K;
        case LLAMA_V3_FTYPE_MOSTLY_Q5_K_S:
        case LLAMA_V3_FTYPE_MOSTLY_Q5_K_M: return GGML_V3_TYPE_Q5_K;
        case LLAMA_V3_FTYPE_MOSTLY_Q6_K: return GGML_V3_TYPE_Q6_K;
        default: throw std::runtime_error(llama_util_format("invalid output file type %d\n", (int) ftype));
    }
}

// These are the types target_type allows only for tensors whose two dimensions are both multiples
// of 256.
bool is_k_quant(ggml_v3_type t) {
    return t == GGML_V3_TYPE_Q2_K || t == GGML_V3_TYPE_Q3_K || t == GGML_V3_TYPE_Q4_K || t == GGML_V3_TYPE_Q5_K ||
           t == GGML_V3_TYPE_Q6_K;
}

// True for the first eighth of the layers, the last eighth, and every third layer between. With 32
// layers that is 0 to 3, 28 to 31, and 6, 9, 12 and so on to 27, so 16 layers in all.
bool use_more_bits(int i_layer, int num_layers) {
    return i_layer < num_layers / 8 || i_layer >= 7 * num_layers / 8 || (i_layer - num_layers / 8) % 3 == 2;
}

// The type a tensor to quantize gets: the default, or more bits for the
// output and some attention and feed-forward weights of the k-quant mixes.
ggml_v3_type target_type(const llama_v3_load_tensor & t, llama_v3_ftype ftype, ggml_v3_type def, int * i_wv,
                         int n_wv, int * i_w2, int n_w2) {
    const std::string & name = t.name;
    ggml_v3_type type = def;
    // The position passed to use_more_bits is the count of earlier calls for the same kind of
    // tensor, not a number read from the name, so tensors have to arrive in layer order for the
    // ends of the model to get the extra bits.
    auto mix = [&](int * i, int n) {
        if (ftype == LLAMA_V3_FTYPE_MOSTLY_Q2_K || ftype == LLAMA_V3_FTYPE_MOSTLY_Q3_K_M) {
            type = GGML_V3_TYPE_Q4_K;
        } else if (ftype == LLAMA_V3_FTYPE_MOSTLY_Q3_K_L) {
            type = GGML_V3_TYPE_Q5_K;
        } else if ((ftype == LLAMA_V3_FTYPE_MOSTLY_Q4_K_M || ftype == LLAMA_V3_FTYPE_MOSTLY_Q5_K_M) &&
                   use_more_bits(*i, n)) {
            type = GGML_V3_TYPE_Q6_K;
        }
        // Counted after the choice, so the first tensor is layer 0, and for every file type,
        // whether or not its rule looks at the position.
        ++*i;
    };
    if (name == "output.weight") {
        // The output gets Q6_K whatever the file type if both dimensions fit: 4096 x 32000 does,
        // as 32000 is 125 times 256, while 4096 x 32001 keeps the default.
        const bool whole = t.ne[0] % 256 == 0 && t.ne[1] % 256 == 0;
        type = whole ? GGML_V3_TYPE_Q6_K : def;
    } else if (name.find("attention.wv.weight") != std::string::npos) {
        mix(i_wv, n_wv);
    } else if (name.find("feed_forward.w2.weight") != std::string::npos) {
        mix(i_w2, n_w2);
    } else if (name.find("attention.wo.weight") != std::string::npos) {
        // Unlike the two kinds above, this one has no layer-dependent rule, so Q4_K_M and Q5_K_M
        // leave it at the default and no counter is kept.
        if (ftype == LLAMA_V3_FTYPE_MOSTLY_Q2_K || ftype == LLAMA_V3_FTYPE_MOSTLY_Q3_K_M) {
            type = GGML_V3_TYPE_Q4_K;
        } else if (ftype == LLAMA_V3_FTYPE_MOSTLY_Q3_K_L) {
            type = GGML_V3_TYPE_Q5_K;
        }
    }
    // Tested on the final choice, so a default such as Q4_0 passes with any dimensions. Under
    // Q4_K_M a 4096 x 32001 output falls back to F16 and token embeddings of that size to Q4_0;
    // any other tensor raises an error.
    if (is_k_quant(type) && (t.ne[0] % 256 != 0 || t.ne[1] % 256 != 0)) {
        llama_v3_log_warn("\n\nTensor sizes %d x %d are not divisible by %d, required for k-quants.\n", (int) t.ne[0],
                          (int) t.ne[1], 256);
        if (name == "output.weight") {
            llama_v3_log_warn("F16 will be used for this tensor instead.\n");
            return GGML_V3_TYPE_F16;
        }
        if (name == "tok_embeddings.weight") {
            llama_v3_log_warn("Q4_0 will be used for this tensor instead.\n");
            return GGML_V3_TYPE_Q4_0;
        }
        throw std::runtime_error("Unsupported tensor size encountered\n");
    }
    return type;
}

// The tensor's values as floats, converted by nthread threads over whole
// blocks.
void convert_to_floats(const llama_v3_load_tensor & t, std::vector<float> & out, size_t n, int nthread) {
    const ggml_v3_type_traits_t traits = ggml_v3_internal_get_type_traits(t.type);
    // Unsupported types are refused on the calling thread, before a worker starts, because an
    // exception leaving a std::thread ends the process. F32 is refused too: v3_plan::floats
    // returns such data without coming here.
    if (ggml_v3_is_quantized(t.type)) {
        if (traits.to_float == nullptr) {
            throw std::runtime_error(llama_util_format(
                "type %s unsupported for integer quantization: no dequantization available", ggml_v3_type_name(t.type)));
        }
    } else if (t.type != GGML_V3_TYPE_F16) {
        throw std::runtime_error(llama_util_format("cannot dequantize/convert tensor type %s", ggml_v3_type_name(t.type)));
    }
    // Sized once before the workers start, since each holds a raw pointer into this storage and a
    // later resize could move it.
    out.resize(n);
    auto convert = [&](const uint8_t * in, float * y, size_t count) {
        if (t.type == GGML_V3_TYPE_F16) {
            ggml_v3_fp16_to_fp32_row((const ggml_v3_fp16_t *) in, y, (int) count);
        } else {
            traits.to_float(in, y, (int) count);
        }
    };
    // F16 is treated as blocks of one element, so the same split serves it and the quantized
    // types, whose blocks can't be decoded in part.
    const size_t block      = t.type == GGML_V3_TYPE_F16 ? 1 : (size_t) ggml_v3_blck_size(t.type);
    const size_t block_size = t.type == GGML_V3_TYPE_F16 ? sizeof(ggml_v3_fp16_t) : ggml_v3_type_size(t.type);
    const size_t blocks     = n / block;
    // With fewer blocks than threads, all but the last thread would get none, so the calling
    // thread converts everything.
    if (nthread < 2 || blocks < (size_t) nthread) {
        convert(t.data, out.data(), n);
        return;
    }
    const size_t per_thread = blocks / (size_t) nthread;
    std::vector<std::thread> workers;
    size_t in_off = 0, out_off = 0;
    for (int tnum = 0; tnum < nthread; ++tnum) {
        // The last thread also takes the remainder: 1003 blocks over 4 threads give 250, 250, 250
        // and 253.
        const size_t thr_blocks = per_thread + (tnum == nthread - 1 ? blocks % (size_t) nthread : 0);
        const size_t thr_elems  = thr_blocks * block;
        // The input offset counts bytes and the output offset counts floats, so the two advance by
        // different amounts. The ranges don't overlap and need no lock.
        workers.emplace_back(convert, t.data + in_off, out.data() + out_off, thr_elems);
        in_off += thr_blocks * block_size;
        out_off += thr_elems;
    }
    // The workers use this function's locals by reference, and destroying a thread that was not
    // joined would end the process.
    for (std::thread & w : workers) {
        w.join();
    }
}

// The third generation's library, loader and log for the shared quantizer.
struct v3_quantizer {
    // All members are static, as the type is handed to quantize_model as a template argument; what
    // changes during a run is kept in v3_plan.
    static constexpr generation   gen                     = generation::v3;
    static constexpr uint32_t     version                 = 3;
    static constexpr const char * internal_name           = "llama_v3_model_quantize_internal";
    static constexpr bool         names_target            = true;
    static constexpr bool         prints_empty_histograms = false;

    static constexpr void (*info)(const char *, ...) = llama_v3_log_info;
    static constexpr void (*warn)(const char *, ...) = llama_v3_log_warn;
    static std::unique_ptr<llama_v3_model_loader> open(const std::string & path) {
        return std::unique_ptr<llama_v3_model_loader>(new llama_v3_model_loader(path, /*use_mmap*/ false));
    }
    static const llama_v3_file_loader & file_of(const llama_v3_model_loader & ml) { return *ml.file_loader; }
    static const char * type_name(ggml_v3_type t) { return ggml_v3_type_name(t); }
    static size_t       type_size(ggml_v3_type t) { return ggml_v3_type_size(t); }
    static int          blck_size(ggml_v3_type t) { return ggml_v3_blck_size(t); }
    static size_t quantize_chunk(ggml_v3_type t, const float * src, void * dst, int start, int n, int64_t * hist) {
        return ggml_v3_quantize_chunk(t, src, dst, start, n, hist);
    }
};

// The file type's default type, with more bits for some weights in the
// k-quant mixes; tensors already of the default type are copied.
struct v3_plan {
    // Only a reference, so the caller's parameters must outlive the plan.
    const llama_v3_model_quantize_params & params;
    llama_v3_ftype                         ftype;
    ggml_v3_type                           def;
    // Totals filled by start and positions advanced by target. With totals still at zero,
    // use_more_bits would be true for every layer, so start must come first, and once per plan
    // because it adds to them.
    int n_wv = 0, n_w2 = 0, i_wv = 0, i_w2 = 0;

    void start(const llama_v3_model_loader & ml) {
        for (const auto & t : ml.tensors_map.tensors) {
            n_wv += t.name.find("attention.wv.weight") != std::string::npos;
            n_w2 += t.name.find("feed_forward.w2.weight") != std::string::npos;
        }
    }
    // One-dimensional weights fail the test whatever their name, and target_type relies on that
    // when it reads both ne[0] and ne[1].
    bool quantizes(const llama_v3_load_tensor & t) const {
        return quantize_ends_with(t.name, "weight") && t.ne.size() == 2 && t.type != def &&
               (params.quantize_output_tensor || t.name != "output.weight");
    }
    // Call once per tensor: each call for a wv or w2 weight moves its position on.
    ggml_v3_type target(const llama_v3_load_tensor & t) { return target_type(t, ftype, def, &i_wv, n_wv, &i_w2, n_w2); }
    // The result points either into the tensor's own data, with buf untouched, or into buf, where
    // it lasts until buf is next resized or destroyed.
    const float * floats(const llama_v3_load_tensor & t, std::vector<float> & buf, size_t n, int nthread) const {
        if (t.type == GGML_V3_TYPE_F32) {
            return (const float *) t.data;
        }
        // F16 input is not a quantized type, so it converts without this permission.
        if (ggml_v3_is_quantized(t.type) && !params.allow_requantize) {
            throw std::runtime_error(
                llama_util_format("requantizing from type %s is disabled", ggml_v3_type_name(t.type)));
        }
        convert_to_floats(t, buf, n, nthread);
        return buf.data();
    }
};

void quantize_internal(const std::string & fname_inp, const std::string & fname_out,
                       const llama_v3_model_quantize_params * params) {
    // a host may pass any number here: read it as one before it is an
    // enumerator
    int32_t raw_ftype;
    static_assert(sizeof(raw_ftype) == sizeof(params->ftype), "the file type is a 32-bit value");
    memcpy(&raw_ftype, &params->ftype, sizeof(raw_ftype));
    // An unknown file type throws here, before quantize_model is given either path.
    v3_plan plan = { *params, (llama_v3_ftype) raw_ftype, default_type(raw_ftype) };
    quantize_model<v3_quantizer>(fname_inp, fname_out, (uint32_t) raw_ftype, params->nthread, plan);
}

} // namespace

extern "C" {

struct llama_v3_model_quantize_params llama_v3_model_quantize_default_params(void) {
    llama_v3_model_quantize_params result = {
        /*.nthread                =*/0,
        /*.ftype                  =*/LLAMA_V3_FTYPE_MOSTLY_Q5_1,
        /*.allow_requantize       =*/false,
        /*.quantize_output_tensor =*/true,
    };
    return result;
}

int llama_v3_model_quantize(const char * fname_inp, const char * fname_out,
                            const llama_v3_model_quantize_params * params) {
    try {
        // Checked inside the try block so that a null argument is logged and returns 1 like any
        // other failure.
        if (fname_inp == nullptr || fname_out == nullptr || params == nullptr) {
            throw std::runtime_error("needs an input, an output and parameters");
        }
        quantize_internal(fname_inp, fname_out, params);
        return 0;
    } catch (const std::exception & err) {
        llama_v3_log(LLAMA_V3_LOG_LEVEL_ERROR, "%s: failed to quantize: %s\n", __func__, err.what());
        return 1;
    }
}

}
