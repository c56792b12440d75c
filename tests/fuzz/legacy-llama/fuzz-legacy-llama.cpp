// Fuzz target of the legacy LLaMA container readers. Each input is read by
// the second- and the third-generation reader; whatever a reader accepts
// must be consistent with the file: one or two extents per record, every
// record's data inside the file (and, in "ggjt" files, on a multiple of 32),
// the vocabulary list as long as its count. Accepted when either reader
// accepts it.
//
// Built as a libFuzzer target with clang and, with any compiler, into the
// corpus replay driver. Seeds: make-corpus.py.

#include "fuzz-input.h"

#include "llama-v2-file-loader.h"
#include "llama-v3-file-loader.h"
#include "llama-v3.h"

#include <stdexcept>

namespace {

void quiet(llama_v3_log_level, const char *, void *) {}

void check_record(const legacy_llama::legacy_file & file, legacy_llama::llama_v2_file_version ver,
                  const std::vector<uint32_t> & ne, size_t off, size_t size) {
    FUZZ_CHECK(ne.size() == 1 || ne.size() == 2);
    FUZZ_CHECK(off <= file.size && size <= file.size - off);
    if (ver >= legacy_llama::LLAMA_V2_FILE_VERSION_GGJT_V1) {
        FUZZ_CHECK(off % 32 == 0);
    }
}

bool read_v2(const char * path) {
    try {
        legacy_llama::llama_v2_load_tensors_map map;
        legacy_llama::llama_v2_file_loader      fl(path, 0, map);
        FUZZ_CHECK(fl.vocab.id_to_token.size() == fl.hparams.n_vocab);
        for (const auto & t : map.tensors) {
            FUZZ_CHECK(!t.shards.empty());
            for (const auto & s : t.shards) {
                check_record(fl.file, fl.file_version, s.ne, s.file_off, s.size);
            }
        }
        return true;
    } catch (const std::string &) {
    } catch (const std::exception &) {
    }
    return false;
}

bool read_v3(const char * path) {
    try {
        legacy_llama::llama_v3_load_tensors_map map;
        legacy_llama::llama_v3_file_loader      fl(path, map);
        FUZZ_CHECK(fl.vocab.id_to_token.size() == fl.hparams.n_vocab);
        for (const auto & t : map.tensors) {
            check_record(fl.file, fl.file_version, t.ne, t.file_off, t.size);
        }
        for (const auto & kv : map.name_to_idx) {
            FUZZ_CHECK(kv.second < map.tensors.size() && map.tensors[kv.second].name == kv.first);
        }
        return true;
    } catch (const std::exception &) {
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    // the second generation prints its loading line on standard error
    // (fuzz with -close_fd_mask=3)
    llama_v3_log_set(quiet, nullptr);
    const char * path     = fuzz_input_path(data, size);
    const bool   accepted = read_v2(path) | read_v3(path);
    return fuzz_verdict(accepted);
}
