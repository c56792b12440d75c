// Writes the seed corpora of the state, sequence-state and LoRA fuzz targets,
// all for the tiny model of fuzz-model.h: state images and session files of
// contexts in several states, sequence images and sequence files, and
// adapters pairing the model's matrices (F32 and F16 records, a lone A,
// names the model does not have), each with a few broken variants.
//
//   make-state-corpus DIR   (DIR is tests/fuzz: writes DIR/state/corpus,
//                            DIR/state-seq/corpus and DIR/lora/corpus)

#include "fuzz-model.h"

#include <stdio.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

bool write_file(const std::string & path, const Bytes & bytes) {
    FILE * f = fopen(path.c_str(), "wb");
    if (f == NULL) {
        fprintf(stderr, "cannot write %s\n", path.c_str());
        return false;
    }
    const bool ok = bytes.empty() || fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return fclose(f) == 0 && ok;
}

Bytes read_back(const std::string & path) {
    Bytes bytes;
    return fuzz_read_file(path, &bytes) ? bytes : Bytes();
}

Bytes seq_image(llama_context * ctx, llama_seq_id seq) {
    Bytes img(llama_state_seq_get_size(ctx, seq));
    img.resize(llama_state_seq_get_data(ctx, img.data(), seq));
    return img;
}

template <typename T> void put(Bytes & b, T v) {
    const uint8_t * p = (const uint8_t *) &v;
    b.insert(b.end(), p, p + sizeof(T));
}

// One adapter record: header, name, padding to 32 bytes of the file, data.
void record(Bytes & out, const std::string & name, int32_t ftype, int32_t ne0, int32_t ne1) {
    put<int32_t>(out, 2);
    put<int32_t>(out, (int32_t) name.size());
    put<int32_t>(out, ftype);
    put<int32_t>(out, ne0);
    put<int32_t>(out, ne1);
    out.insert(out.end(), name.begin(), name.end());
    out.resize((out.size() + 31) / 32 * 32, 0);
    for (int64_t i = 0; i < (int64_t) ne0 * ne1; ++i) {
        const float v = 0.01f * (float) ((i * 13) % 17 - 8);
        if (ftype == 0) {
            put<float>(out, v);
        } else {
            put<ggml_fp16_t>(out, ggml_fp32_to_fp16(v));
        }
    }
}

Bytes adapter(int32_t r, int32_t alpha, const std::function<void(Bytes &)> & records) {
    Bytes out;
    put<uint32_t>(out, 0x67676c61);
    put<uint32_t>(out, 1);
    put<int32_t>(out, r);
    put<int32_t>(out, alpha);
    records(out);
    return out;
}

void pair(Bytes & out, const fuzz_model::weight & w, int32_t r, int32_t ftype_a, int32_t ftype_b) {
    record(out, std::string(w.name) + ".loraA", ftype_a, r, (int32_t) w.ne0);
    record(out, std::string(w.name) + ".loraB", ftype_b, r, (int32_t) w.ne1);
}

// What a reader makes of bytes beyond the end of a form: a file refuses
// them; an image in a caller's buffer is read to its own end, the rest left.
enum class beyond_end { refused, left };

// Writes the form and its variants: cut near the middle at an odd length
// (which no whole record or field of these forms ends at) and cut by one
// byte, both refused (bad-), and one byte more (bad-long- for a file,
// long- for an image).
bool write_with_variants(const std::string & dir, const std::string & name, const Bytes & bytes,
                         beyond_end tail) {
    bool ok = write_file(dir + "/" + name, bytes);
    if (bytes.size() > 1) {
        ok &= write_file(dir + "/bad-half-" + name, Bytes(bytes.begin(), bytes.begin() + (bytes.size() / 2 | 1)));
        ok &= write_file(dir + "/bad-short-" + name, Bytes(bytes.begin(), bytes.end() - 1));
    }
    Bytes longer = bytes;
    longer.push_back(0);
    ok &= write_file(dir + (tail == beyond_end::refused ? "/bad-long-" : "/long-") + name, longer);
    return ok;
}

} // namespace

int main(int argc, char ** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    const std::string dir       = argv[1];
    const std::string state_dir = dir + "/state/corpus";
    const std::string seq_dir   = dir + "/state-seq/corpus";
    const std::string lora_dir  = dir + "/lora/corpus";
    llama_log_set(fuzz_model::quiet, nullptr);

    llama_model * model = fuzz_model::load(true);
    bool ok             = true;
    {
        llama_context * ctx = fuzz_model::new_context(model);
        ok &= write_with_variants(state_dir, "empty.bin", fuzz_model::state_of(ctx), beyond_end::left);
        fuzz_model::fill(ctx);
        ok &= write_with_variants(state_dir, "two-sequences.bin", fuzz_model::state_of(ctx), beyond_end::left);
        const llama_token tokens[3] = {1, 2, 3};
        const std::string session   = state_dir + "/session.bin";
        ok &= llama_state_save_file(ctx, session.c_str(), tokens, 3);
        ok &= write_with_variants(state_dir, "session.bin", read_back(session), beyond_end::refused);

        ok &= write_with_variants(seq_dir, "seq0.bin", seq_image(ctx, 0), beyond_end::left);
        ok &= write_with_variants(seq_dir, "seq1.bin", seq_image(ctx, 1), beyond_end::left);
        ok &= write_file(seq_dir + "/empty.bin", seq_image(ctx, 5));
        const std::string seq_file = seq_dir + "/seq-file.bin";
        ok &= llama_state_seq_save_file(ctx, seq_file.c_str(), 0, tokens, 3) > 0;
        ok &= write_with_variants(seq_dir, "seq-file.bin", read_back(seq_file), beyond_end::refused);

        // cells shared by sequences, one freed in the middle, a pending shift
        llama_kv_cache_seq_cp(ctx, 0, 1, 2, 4);
        llama_kv_cache_seq_rm(ctx, 0, 3, 4);
        llama_kv_cache_seq_add(ctx, 1, 0, -1, 2);
        ok &= write_with_variants(state_dir, "edited.bin", fuzz_model::state_of(ctx), beyond_end::left);
        ok &= write_with_variants(seq_dir, "edited-seq1.bin", seq_image(ctx, 1), beyond_end::left);
        llama_free(ctx);
    }

    const fuzz_model::weight & q    = fuzz_model::WEIGHTS[4];
    const fuzz_model::weight & down = fuzz_model::WEIGHTS[10];
    const fuzz_model::weight & out  = fuzz_model::WEIGHTS[2];
    ok &= write_with_variants(lora_dir, "f32.ggla", adapter(4, 4, [&](Bytes & b) { pair(b, q, 4, 0, 0); }),
                              beyond_end::refused);
    ok &= write_with_variants(lora_dir, "f16.ggla", adapter(2, 8, [&](Bytes & b) {
                                  pair(b, down, 2, 1, 1);
                                  pair(b, out, 2, 0, 1);
                              }), beyond_end::refused);
    ok &= write_file(lora_dir + "/lone-a.ggla", adapter(4, 4, [&](Bytes & b) {
                         record(b, std::string(q.name) + ".loraA", 0, 4, (int32_t) q.ne0);
                         record(b, "nosuch.weight.loraB", 0, 4, 8);
                     }));
    ok &= write_file(lora_dir + "/bad-rank.ggla", adapter(4, 4, [&](Bytes & b) {
                         record(b, std::string(q.name) + ".loraA", 0, 4, (int32_t) q.ne0);
                         record(b, std::string(q.name) + ".loraB", 0, 2, (int32_t) q.ne1);
                     }));
    ok &= write_file(lora_dir + "/bad-shape.ggla", adapter(4, 4, [&](Bytes & b) {
                         pair(b, fuzz_model::WEIGHTS[5], 4, 0, 0);
                         record(b, std::string(down.name) + ".loraA", 0, 4, 8);
                         record(b, std::string(down.name) + ".loraB", 0, 4, 32);
                     }));
    ok &= write_file(lora_dir + "/header-only.ggla", adapter(8, 16, [](Bytes &) {}));
    llama_free_model(model);
    return ok ? 0 : 1;
}
