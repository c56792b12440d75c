#pragma once

// The reader of the legacy LLaMA container, shared by both generations
// through a policy:
//
//   header    u32 magic ("ggml" unversioned, "ggmf" v1, "ggjt" v1 to v3)
//             [u32 version]
//   hparams   7 x u32: n_vocab n_embd n_mult n_head n_layer n_rot ftype
//   vocab     n_vocab x (u32 len, len bytes, [f32 score from "ggmf" on])
//   records   up to the end of the file: u32 n_dims, u32 name_len, u32 type,
//             n_dims x u32 ne, name, ["ggjt": zeros to the next multiple of
//             32 of the absolute offset], data
//
// Every count, length and extent is checked against the bytes the file
// still holds before anything is sized from it, and every record's data
// against the file's end, so a damaged file is refused before the loaders
// map or read it. The policy P gives:
//   gen                      the generation (assertions, file layer)
//   gpt4all_compat           reads 32000 entries of an unversioned 32001
//   fail(text)               raises one of the reader's own errors
//   type_accepted(t, ver)    the element types this reader takes
//   layout_fault(t, ver)     why this reader would misread a tensor of an
//                            accepted type in this file version, or null
//   blck_size(t), type_size(t)
//   row_multiple(t)          what a row's length must be a multiple of for
//                            the products it takes part in (its block, or
//                            the 8-bit blocks it is multiplied with)
//   log_loading(path)        the "loading model from" line

#include "llama-legacy-file.h"
#include "llama-legacy-hparams.h"

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

namespace legacy_llama {

constexpr uint32_t k_magic_ggml = 0x67676d6cu;
constexpr uint32_t k_magic_ggmf = 0x67676d66u;
constexpr uint32_t k_magic_ggjt = 0x67676a74u;

// One tensor record: where its data lies in the file and what it holds.
struct container_record {
    std::string           name;
    uint32_t              type;
    std::vector<uint32_t> ne;
    size_t                file_off;
    size_t                size;
};

// The file version of a (magic, version) pair; false for any other pair.
bool container_file_version(uint32_t magic, uint32_t version, llama_v2_file_version * out);

template <class P> llama_v2_file_version read_container_version(const legacy_file & file) {
    const uint32_t magic   = file.read_u32();
    const uint32_t version = magic == k_magic_ggml ? 0 : file.read_u32();
    llama_v2_file_version out;
    if (!container_file_version(magic, version, &out)) {
        P::fail(llama_util_format("unknown (magic, version) combination: %08x, %08x; is this really a GGML file?",
                                  magic, version));
    }
    return out;
}

template <class P> container_hparams read_container_hparams(const legacy_file & file) {
    container_hparams hp;
    hp.n_vocab = file.read_u32();
    hp.n_embd  = file.read_u32();
    hp.n_mult  = file.read_u32();
    hp.n_head  = file.read_u32();
    hp.n_layer = file.read_u32();
    hp.n_rot   = file.read_u32();
    hp.ftype   = file.read_u32();
    return hp;
}

// Fills the vocabulary: n_vocab entries in the list, the ones the file
// holds read in order.
template <class P, class Vocab>
void read_container_vocab(const legacy_file & file, llama_v2_file_version ver, uint32_t n_vocab, Vocab * vocab) {
    uint32_t n_read = n_vocab;
    if (P::gpt4all_compat && ver == LLAMA_V2_FILE_VERSION_GGML && n_vocab == 32001) {
        printf("---\n!! WARNING: Model appears to be GPT4ALL v1 model, triggering compatibility fix !!\n---\n");
        n_read = 32000;
    }
    const bool   scored    = ver >= LLAMA_V2_FILE_VERSION_GGMF_V1;
    const size_t min_entry = scored ? 8 : 4;
    if ((uint64_t) n_read * min_entry > file.remaining()) {
        P::fail(llama_util_format("llama: vocabulary of %u entries does not fit in the file", n_vocab));
    }
    vocab->id_to_token.assign(n_vocab, {});
    for (uint32_t i = 0; i < n_read; i++) {
        const uint32_t len  = file.read_u32();
        std::string    word = file.read_string(len);
        float          score = 0.0f;
        if (scored) {
            file.read_raw(&score, sizeof(score));
        }
        vocab->token_to_id[word] = (int32_t) i;
        auto & tok_score = vocab->id_to_token[i];
        tok_score.tok    = std::move(word);
        tok_score.score  = score;
    }
}

// Reads the next record into rec; false at the end of the file.
template <class P>
bool read_container_record(const legacy_file & file, llama_v2_file_version ver, container_record * rec) {
    if (file.tell() >= file.size) {
        return false;
    }
    const uint32_t n_dims   = file.read_u32();
    const uint32_t name_len = file.read_u32();
    rec->type               = file.read_u32();
    if ((uint64_t) n_dims * 4 > file.remaining()) {
        throw std::runtime_error("unexpectedly reached end of file");
    }
    rec->ne.resize(n_dims);
    file.read_raw(rec->ne.data(), sizeof(uint32_t) * n_dims);
    rec->name = file.read_string(name_len);
    const char * name = rec->name.c_str();
    if (n_dims < 1 || n_dims > 2) {
        P::fail(llama_util_format("llama: tensor '%s' should not be %u-dimensional", name, n_dims));
    }
    if (!P::type_accepted(rec->type, ver)) {
        P::fail(llama_util_format("unrecognized tensor type %u\n", rec->type));
    }
    if (const char * fault = P::layout_fault(rec->type, ver)) {
        P::fail(llama_util_format("tensor '%s': %s", name, fault));
    }
    const int blck = P::blck_size(rec->type);
    if (rec->ne[0] % (uint32_t) blck != 0) {
        P::fail(llama_util_format("llama: tensor '%s' has a row of %u values, not a multiple of its block of %d",
                                  name, rec->ne[0], blck));
    }
    const int row_multiple = P::row_multiple(rec->type);
    if (rec->ne[0] % (uint32_t) row_multiple != 0) {
        P::fail(llama_util_format("llama: tensor '%s' has a row of %u values, not a multiple of the %d values its "
                                  "products take",
                                  name, rec->ne[0], row_multiple));
    }
    unsigned long long lhs;
    unsigned long long rhs;
    if (!checked_tensor_size(rec->ne, P::type_size(rec->type), blck, &rec->size, &lhs, &rhs)) {
        P::fail(llama_util_format("overflow multiplying %llu * %llu", lhs, rhs));
    }
    if (ver >= LLAMA_V2_FILE_VERSION_GGJT_V1) {
        // data starts on a multiple of 32 of the absolute offset
        file.seek(-(long) file.tell() & 31, SEEK_CUR);
    }
    rec->file_off = file.tell();
    if (rec->file_off > file.size || rec->size > file.size - rec->file_off) {
        P::fail(llama_util_format("llama: tensor '%s' data is out of bounds", name));
    }
    file.seek(rec->size, SEEK_CUR);
    return true;
}

} // namespace legacy_llama
