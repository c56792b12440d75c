// The second generation's quantizer: a LLaMA file of one or more parts, its
// two-dimensional weights quantized with the second-generation blocks, into
// one "ggjt" file, written beside the output and renamed over it once
// complete. The file says version 2: the layout whose v2 blocks in the new
// nibble order are what the quantizer writes, so that the file reads back
// as the format it claims.

#include "ggml-v2.h"
#include "llama-legacy-quantize.h"
#include "llama-v2-model-loader.h"
#include "llama-v2.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <thread>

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

bool ends_with(const std::string & s, const std::string & suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

void quantize_internal(const std::string & fname_inp, const std::string & fname_out, llama_v2_ftype ftype,
                       int nthread) {
    const char * fn = "llama_v2_model_quantize_internal";
    // a host may pass any number here: read it as one before it is an
    // enumerator
    int32_t raw_ftype;
    static_assert(sizeof(raw_ftype) == sizeof(ftype), "the file type is a 32-bit value");
    memcpy(&raw_ftype, &ftype, sizeof(raw_ftype));
    const ggml_v2_type quantized_type = target_type(raw_ftype);
    if (nthread <= 0) {
        nthread = (int) std::max(1u, std::thread::hardware_concurrency());
    }

    std::unique_ptr<llama_v2_model_loader> ml(
        new llama_v2_model_loader(fname_inp, /*use_mmap*/ false, /*vocab_only*/ false));
    quantize_output out(fname_inp, fname_out, generation::v2);
    fprintf(stderr, "llama: saving model to %s\n", fname_out.c_str());

    const llama_v2_file_loader & fl = *ml->file_loaders.at(0);
    const llama_v2_hparams & hp     = fl.hparams;
    const uint32_t hparams[7] = { hp.n_vocab, hp.n_embd, hp.n_mult, hp.n_head, hp.n_layer, hp.n_rot, (uint32_t) raw_ftype };
    if (fl.file_version == LLAMA_V2_FILE_VERSION_GGML) {
        fprintf(stderr, "llama: WARNING: input is an old file that doesn't have scores; will add dummy scores\n");
    }
    std::vector<container_token> vocab;
    for (const auto & e : fl.vocab.id_to_token) {
        vocab.push_back({ &e.tok, e.score });
    }
    write_ggjt_header(out.file(), k_ggjt_version, hparams, vocab);

    int64_t hist_all[16] = {};
    size_t  total_size_org = 0, total_size_new = 0;
    size_t  idx = 0;
    std::vector<uint8_t> read_data, work;
    std::vector<float>   f32_conv;
    for (llama_v2_load_tensor & t : ml->tensors_map.tensors) {
        read_data.resize(t.size);
        t.data = read_data.data();
        ml->load_data_for(t);
        fprintf(stderr, "[%4zu/%4zu] %36s - %16s, type = %6s, ", ++idx, ml->tensors_map.tensors.size(),
                t.name.c_str(), llama_format_tensor_shape(t.ne).c_str(), ggml_v2_type_name(t.type));

        const bool   quantize = ends_with(t.name, "weight") && t.ne.size() == 2;
        ggml_v2_type new_type = t.type;
        const void * new_data = t.data;
        size_t       new_size = t.size;
        if (!quantize) {
            fprintf(stderr, "size = %8.3f MB\n", t.size / 1024.0 / 1024.0);
        } else {
            new_type = quantized_type;
            const size_t n = (size_t) t.ne[0] * t.ne[1];
            const float * f32_data;
            if (t.type == GGML_V2_TYPE_F32) {
                f32_data = (const float *) t.data;
            } else if (t.type == GGML_V2_TYPE_F16) {
                f32_conv.resize(n);
                const ggml_v2_fp16_t * f16 = (const ggml_v2_fp16_t *) t.data;
                for (size_t i = 0; i < n; ++i) {
                    f32_conv[i] = ggml_v2_fp16_to_fp32(f16[i]);
                }
                f32_data = f32_conv.data();
            } else {
                throw std::runtime_error(
                    llama_util_format("type %s unsupported for integer quantization", ggml_v2_type_name(t.type)));
            }
            // a row that is not whole blocks would be written past its end
            if (t.ne[0] % ggml_v2_blck_size(new_type) != 0) {
                throw std::runtime_error(llama_util_format(
                    "tensor '%s' has rows of %u values, not a multiple of the %d of %s", t.name.c_str(), t.ne[0],
                    ggml_v2_blck_size(new_type), ggml_v2_type_name(new_type)));
            }
            fprintf(stderr, "quantizing .. ");
            fflush(stdout);
            work.resize(n * 4);
            int64_t hist_cur[16] = {};
            new_size = quantize_in_chunks(
                [new_type](const float * src, void * dst, int start, int count, int64_t * hist) {
                    return ggml_v2_quantize_chunk(new_type, src, dst, start, count, hist);
                },
                f32_data, work.data(), n, nthread, hist_cur);
            new_data = work.data();
            fprintf(stderr, "size = %8.2f MB -> %8.2f MB | hist: ", t.size / 1024.0 / 1024.0,
                    new_size / 1024.0 / 1024.0);
            for (int j = 0; j < 16; ++j) {
                hist_all[j] += hist_cur[j];
            }
            fprintf(stderr, "%s\n", histogram_text(hist_cur, (double) n).c_str());
        }
        total_size_org += t.size;
        total_size_new += new_size;
        write_converted_record(out.file(), generation::v2, t.name, (uint32_t) new_type, t.ne, new_data, new_size,
                               ggml_v2_type_size(new_type), ggml_v2_blck_size(new_type));
    }
    fprintf(stderr, "%s: model size  = %8.2f MB\n", fn, total_size_org / 1024.0 / 1024.0);
    fprintf(stderr, "%s: quant size  = %8.2f MB\n", fn, total_size_new / 1024.0 / 1024.0);
    int64_t sum_all = 0;
    for (const int64_t h : hist_all) {
        sum_all += h;
    }
    fprintf(stderr, "%s: hist: %s\n", fn, histogram_text(hist_all, (double) std::max<int64_t>(sum_all, 1)).c_str());
    out.commit();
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
