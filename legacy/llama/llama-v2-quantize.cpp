// The second generation's quantizer: a LLaMA file of one or more parts, its
// two-dimensional weights quantized with the second-generation blocks, into
// one "ggjt" file, written beside the output and renamed over it once
// complete. The file says version 2: the layout whose v2 blocks in the new
// nibble order are what the quantizer writes, so that the file reads back
// as the format it claims.

#include "ggml-v2.h"
#include "llama-legacy-quantize-model.h"
#include "llama-v2-log.h"
#include "llama-v2-model-loader.h"
#include "llama-v2.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using namespace legacy_llama;

namespace {

constexpr uint32_t k_ggjt_version = 2;

ggml_v2_type target_type(int32_t ftype) {
    switch (ftype) {
        case LLAMA_V2_FTYPE_MOSTLY_Q4_0: return GGML_V2_TYPE_Q4_0;
        case LLAMA_V2_FTYPE_MOSTLY_Q4_1: return GGML_V2_TYPE_Q4_1;
        case LLAMA_V2_FTYPE_MOSTLY_Q8_0: return GGML_V2_TYPE_Q8_0;
        case LLAMA_V2_FTYPE_MOSTLY_Q5_0: return GGML_V2_TYPE_Q5_0;
        case LLAMA_V2_FTYPE_MOSTLY_Q5_1: return GGML_V2_TYPE_Q5_1;
        // the chunk quantizer writes nothing for these two
        case LLAMA_V2_FTYPE_MOSTLY_Q4_2:
        case LLAMA_V2_FTYPE_MOSTLY_Q4_3:
            throw std::runtime_error(llama_util_format("file type %d (Q4_2 or Q4_3) cannot be written", (int) ftype));
        default: throw std::runtime_error(llama_util_format("invalid output file type %d\n", (int) ftype));
    }
}

// The second generation's library and loader for the shared quantizer.
struct v2_quantizer {
    static constexpr generation gen                     = generation::v2;
    static constexpr uint32_t   version                 = k_ggjt_version;
    static constexpr const char * internal_name         = "llama_v2_model_quantize_internal";
    static constexpr bool       names_target            = false;
    static constexpr bool       prints_empty_histograms = true;

    static constexpr void (*info)(const char *, ...) = llama_v2_log_stderr;
    static constexpr void (*warn)(const char *, ...) = llama_v2_log_stderr;
    static std::unique_ptr<llama_v2_model_loader> open(const std::string & path) {
        return std::unique_ptr<llama_v2_model_loader>(
            new llama_v2_model_loader(path, /*use_mmap*/ false, /*vocab_only*/ false));
    }
    static const llama_v2_file_loader & file_of(const llama_v2_model_loader & ml) { return *ml.file_loaders.at(0); }
    static const char * type_name(ggml_v2_type t) { return ggml_v2_type_name(t); }
    static size_t       type_size(ggml_v2_type t) { return ggml_v2_type_size(t); }
    static int          blck_size(ggml_v2_type t) { return ggml_v2_blck_size(t); }
    static size_t quantize_chunk(ggml_v2_type t, const float * src, void * dst, int start, int n, int64_t * hist) {
        return ggml_v2_quantize_chunk(t, src, dst, start, n, hist);
    }
};

// Every two-dimensional weight becomes the one type of the file type, from
// F32 or F16 only.
struct v2_plan {
    ggml_v2_type type;

    void start(const llama_v2_model_loader &) {}
    bool quantizes(const llama_v2_load_tensor & t) const {
        return quantize_ends_with(t.name, "weight") && t.ne.size() == 2;
    }
    ggml_v2_type target(const llama_v2_load_tensor &) const { return type; }
    const float * floats(const llama_v2_load_tensor & t, std::vector<float> & buf, size_t n, int) const {
        if (t.type == GGML_V2_TYPE_F32) {
            return (const float *) t.data;
        }
        if (t.type != GGML_V2_TYPE_F16) {
            throw std::runtime_error(
                llama_util_format("type %s unsupported for integer quantization", ggml_v2_type_name(t.type)));
        }
        buf.resize(n);
        const ggml_v2_fp16_t * f16 = (const ggml_v2_fp16_t *) t.data;
        for (size_t i = 0; i < n; ++i) {
            buf[i] = ggml_v2_fp16_to_fp32(f16[i]);
        }
        return buf.data();
    }
};

void quantize_internal(const std::string & fname_inp, const std::string & fname_out, llama_v2_ftype ftype,
                       int nthread) {
    // a host may pass any number here: read it as one before it is an
    // enumerator
    int32_t raw_ftype;
    static_assert(sizeof(raw_ftype) == sizeof(ftype), "the file type is a 32-bit value");
    memcpy(&raw_ftype, &ftype, sizeof(raw_ftype));
    v2_plan plan = { target_type(raw_ftype) };
    quantize_model<v2_quantizer>(fname_inp, fname_out, (uint32_t) raw_ftype, nthread, plan);
}

} // namespace

extern "C" int llama_v2_model_quantize(const char * fname_inp, const char * fname_out, enum llama_v2_ftype ftype,
                                       int nthread) {
    try {
        if (fname_inp == nullptr || fname_out == nullptr) {
            throw std::runtime_error("needs an input and an output");
        }
        quantize_internal(fname_inp, fname_out, ftype, nthread);
        return 0;
    } catch (const std::exception & err) {
        fprintf(stderr, "%s: failed to quantize: %s\n", __func__, err.what());
    } catch (const std::string & err) {
        fprintf(stderr, "%s: failed to quantize: %s\n", __func__, err.c_str());
    } catch (...) {
        fprintf(stderr, "%s: failed to quantize\n", __func__);
    }
    return 1;
}
