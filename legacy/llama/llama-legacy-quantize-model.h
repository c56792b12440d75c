#pragma once

// The quantizer both legacy LLaMA generations run: the model's tensors read
// one by one, the ones the plan picks converted to floats and quantized in
// chunks, every record written to a "ggjt" file beside the output that is
// renamed over it once complete, with the sizes and histograms printed on
// the way. The generation's quantizer Q gives:
//   gen, version             the file layer's generation, the header version
//   internal_name            the name the summary lines carry
//   names_target             "quantizing to TYPE .. " instead of
//                            "quantizing .. "
//   prints_empty_histograms  a histogram with no counts is printed as well
//   info(fmt, ...), warn(fmt, ...)   where the lines go
//   open(path)               the generation's model loader over the input
//   file_of(loader)          the input's (first) file, hyperparameters and
//                            vocabulary
//   type_name, type_size, blck_size, quantize_chunk   its tensor library
// and the plan (one per run, over the requested file type):
//   start(loader)            sees every tensor before the first is written
//   quantizes(t)             whether t is quantized or copied as it is
//   target(t)                the type t becomes (and the refusals of the
//                            file type's rules)
//   floats(t, buf, n, nthread)  t's n values as floats (t's own data when
//                            it is F32, otherwise converted into buf)

#include "llama-legacy-hparams.h"
#include "llama-legacy-quantize.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace legacy_llama {

inline bool quantize_ends_with(const std::string & s, const std::string & suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

template <class Q, class Plan>
void quantize_model(const std::string & fname_inp, const std::string & fname_out, uint32_t raw_ftype, int nthread,
                    Plan & plan) {
    const char * fn = Q::internal_name;
    if (nthread <= 0) {
        nthread = (int) std::max(1u, std::thread::hardware_concurrency());
    }

    auto ml = Q::open(fname_inp);
    quantize_output out(fname_inp, fname_out, Q::gen);
    Q::info("llama: saving model to %s\n", fname_out.c_str());

    const auto & fl = Q::file_of(*ml);
    const auto & hp = fl.hparams;
    if (fl.file_version == LLAMA_V2_FILE_VERSION_GGML) {
        Q::warn("llama: WARNING: input is an old file that doesn't have scores; will add dummy scores\n");
    }
    const uint32_t hparams[7] = { hp.n_vocab, hp.n_embd, hp.n_mult, hp.n_head, hp.n_layer, hp.n_rot, raw_ftype };
    std::vector<container_token> vocab;
    for (const auto & e : fl.vocab.id_to_token) {
        vocab.push_back({ &e.tok, e.score });
    }
    write_ggjt_header(out.file(), Q::version, hparams, vocab);
    plan.start(*ml);

    int64_t hist_all[16] = {};
    size_t  total_size_org = 0, total_size_new = 0;
    size_t  idx = 0;
    std::vector<uint8_t> read_data, work;
    std::vector<float>   f32_conv;
    for (auto & t : ml->tensors_map.tensors) {
        read_data.resize(t.size);
        t.data = read_data.data();
        ml->load_data_for(t);
        Q::info("[%4zu/%4zu] %36s - %16s, type = %6s, ", ++idx, ml->tensors_map.tensors.size(), t.name.c_str(),
                llama_format_tensor_shape(t.ne).c_str(), Q::type_name(t.type));

        auto         new_type = t.type;
        const void * new_data = t.data;
        size_t       new_size = t.size;
        if (!plan.quantizes(t)) {
            Q::info("size = %8.3f MB\n", t.size / 1024.0 / 1024.0);
        } else {
            new_type = plan.target(t);
            // a row that is not whole blocks would be written past its end
            if (t.ne[0] % Q::blck_size(new_type) != 0) {
                throw std::runtime_error(llama_util_format(
                    "tensor '%s' has rows of %u values, not a multiple of the %d of %s", t.name.c_str(), t.ne[0],
                    Q::blck_size(new_type), Q::type_name(new_type)));
            }
            const size_t  n        = (size_t) t.ne[0] * t.ne[1];
            const float * f32_data = plan.floats(t, f32_conv, n, nthread);
            if (Q::names_target) {
                Q::info("quantizing to %s .. ", Q::type_name(new_type));
            } else {
                Q::info("quantizing .. ");
            }
            fflush(stdout);
            work.resize(n * 4);
            int64_t hist_cur[16] = {};
            new_size = quantize_in_chunks(
                [new_type](const float * src, void * dst, int start, int count, int64_t * hist) {
                    return Q::quantize_chunk(new_type, src, dst, start, count, hist);
                },
                f32_data, work.data(), n, nthread, hist_cur);
            new_data = work.data();
            Q::info("size = %8.2f MB -> %8.2f MB | hist: ", t.size / 1024.0 / 1024.0, new_size / 1024.0 / 1024.0);
            int64_t tot = 0;
            for (int j = 0; j < 16; ++j) {
                hist_all[j] += hist_cur[j];
                tot += hist_cur[j];
            }
            if (tot > 0 || Q::prints_empty_histograms) {
                Q::info("%s", histogram_text(hist_cur, (double) n).c_str());
            }
            Q::info("\n");
        }
        total_size_org += t.size;
        total_size_new += new_size;
        write_converted_record(out.file(), Q::gen, t.name, (uint32_t) new_type, t.ne, new_data, new_size,
                               Q::type_size(new_type), Q::blck_size(new_type));
    }
    Q::info("%s: model size  = %8.2f MB\n", fn, total_size_org / 1024.0 / 1024.0);
    Q::info("%s: quant size  = %8.2f MB\n", fn, total_size_new / 1024.0 / 1024.0);
    int64_t sum_all = 0;
    for (const int64_t h : hist_all) {
        sum_all += h;
    }
    if (sum_all > 0 || Q::prints_empty_histograms) {
        Q::info("%s: hist: %s\n", fn, histogram_text(hist_all, (double) std::max<int64_t>(sum_all, 1)).c_str());
    }
    out.commit();
}

} // namespace legacy_llama
