// Fuzz target of the legacy LLaMA quantizers' input files. The first byte of
// an input is the requested file type (any value), the second chooses the
// generation (bit 0: the second, else the third), requantizing and the
// output tensor (third generation) and two threads; the rest is the model
// file. What a quantizer accepts must read back through that generation's
// reader as a "ggjt" file of the input's tensors in order with their
// shapes; when it loads as a model it evaluates a token.
//
// Built as a libFuzzer target with clang and, with any compiler, into the
// corpus replay driver. Seeds: make-corpus.py.

#include "fuzz-input.h"
#include "fuzz-quiet.h"
#include "fuzz-temp.h"

#include "llama-v2-file-loader.h"
#include "llama-v2.h"
#include "llama-v3-file-loader.h"
#include "llama-v3.h"

#include <stdexcept>
#include <string>
#include <vector>

namespace {

void quiet(llama_v3_log_level, const char *, void *) {}

// A tensor of the second generation's reader may have several shards (one
// per part file, or a name repeated in one file), which its model loader
// joins; its shape then stays unknown here (ne empty) and is not compared.
struct tensor_shape {
    std::string           name;
    std::vector<uint32_t> ne;
    bool operator==(const tensor_shape & o) const {
        return name == o.name && (ne.empty() || o.ne.empty() || ne == o.ne);
    }
};

// The tensors of a file in order; false when the reader refuses it.
bool read_v2(const std::string & path, std::vector<tensor_shape> * out, legacy_llama::llama_v2_file_version * ver) {
    try {
        legacy_llama::llama_v2_load_tensors_map map;
        legacy_llama::llama_v2_file_loader      fl(path.c_str(), 0, map);
        for (const auto & t : map.tensors) {
            out->push_back({ t.name, t.shards.size() == 1 ? t.shards[0].ne : std::vector<uint32_t>() });
        }
        *ver = fl.file_version;
        return true;
    } catch (const std::string &) {
    } catch (const std::exception &) {
    }
    return false;
}

bool read_v3(const std::string & path, std::vector<tensor_shape> * out, legacy_llama::llama_v2_file_version * ver) {
    try {
        legacy_llama::llama_v3_load_tensors_map map;
        legacy_llama::llama_v3_file_loader      fl(path.c_str(), map);
        for (const auto & t : map.tensors) {
            out->push_back({ t.name, t.ne });
        }
        *ver = fl.file_version;
        return true;
    } catch (const std::exception &) {
    }
    return false;
}

void evaluate_v2(const std::string & path) {
    llama_v2_context_params p = llama_v2_context_default_params();
    p.n_ctx                   = 16;
    p.use_mmap                = false;
    llama_v2_context * ctx    = llama_v2_init_from_file(path.c_str(), p);
    if (ctx != nullptr) {
        const llama_v2_token t = 0;
        (void) llama_v2_eval(ctx, &t, 1, 0, 1);
        llama_v2_free(ctx);
    }
}

void evaluate_v3(const std::string & path) {
    llama_v3_context_params p = llama_v3_context_default_params();
    p.n_ctx                   = 16;
    p.n_batch                 = 16;
    p.use_mmap                = false;
    llama_v3_context * ctx    = llama_v3_init_from_file(path.c_str(), p);
    if (ctx != nullptr) {
        const llama_v3_token t = 0;
        (void) llama_v3_eval(ctx, &t, 1, 0, 1);
        llama_v3_free(ctx);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    if (size < 2) {
        return fuzz_verdict(false);
    }
    llama_v3_log_set(quiet, nullptr);
    const bool        second_gen = (data[1] & 1) != 0;
    const int         nthread    = (data[1] & 8) ? 2 : 1;
    const std::string in_path    = fuzz_temp_path("in.bin");
    const std::string out_path   = fuzz_temp_path("out.bin");
    FUZZ_CHECK(fuzz_write_file(in_path, data + 2, size - 2));
    bool accepted = false;
    {
        quiet_streams q;
        if (second_gen) {
            accepted = llama_v2_model_quantize(in_path.c_str(), out_path.c_str(), (enum llama_v2_ftype) data[0],
                                               nthread) == 0;
        } else {
            llama_v3_model_quantize_params p = llama_v3_model_quantize_default_params();
            p.ftype                          = (enum llama_v3_ftype) data[0];
            p.allow_requantize               = (data[1] & 2) != 0;
            p.quantize_output_tensor         = (data[1] & 4) == 0;
            p.nthread                        = nthread;
            accepted = llama_v3_model_quantize(in_path.c_str(), out_path.c_str(), &p) == 0;
        }
    }
    if (accepted) {
        std::vector<tensor_shape> in, out;
        quiet_streams             q;
        if (second_gen) {
            legacy_llama::llama_v2_file_version vin, vout;
            FUZZ_CHECK(read_v2(in_path, &in, &vin));
            FUZZ_CHECK(read_v2(out_path, &out, &vout));
            FUZZ_CHECK(vout == legacy_llama::LLAMA_V2_FILE_VERSION_GGJT_V2);
            FUZZ_CHECK(in == out);
            evaluate_v2(out_path);
        } else {
            legacy_llama::llama_v2_file_version vin, vout;
            FUZZ_CHECK(read_v3(in_path, &in, &vin));
            FUZZ_CHECK(read_v3(out_path, &out, &vout));
            FUZZ_CHECK(vout == legacy_llama::LLAMA_V2_FILE_VERSION_GGJT_V3);
            FUZZ_CHECK(in == out);
            evaluate_v3(out_path);
        }
    } else {
        // no file is left after a failure
        FUZZ_CHECK(access(out_path.c_str(), F_OK) != 0);
    }
    fuzz_temp_remove_all(fuzz_temp_dir());
    llama_v3_log_set(nullptr, nullptr);
    return fuzz_verdict(accepted);
}
