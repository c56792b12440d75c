// Fuzz target of the RWKV quantizers' input files. The first byte of an
// input chooses the quantizer (bit 7: the second generation's) and the type
// name it is given (bits 0-2, names it must refuse among them); the rest is
// the model file. What the current quantizer accepts must read back as a
// version-101 file of the input's tensors in order with their shapes, and
// what either accepts evaluates a token when it loads; a refusal leaves no
// output behind.
//
// Built as a libFuzzer target with clang and, with any compiler, into the
// corpus replay driver. Seeds: make-corpus.py.

#include "fuzz-input.h"
#include "fuzz-quiet.h"
#include "fuzz-temp.h"

#include "../../legacy/rwkv/rwkv-walk.h"
#include "rwkv-v3-error.h"
#include "rwkv.h"

#include <string>
#include <vector>

namespace {

const char * const CURRENT_TYPES[8] = { "Q4_0", "Q4_1", "Q5_0", "Q5_1", "Q8_0", "Q4_2", "FP16", "" };
const char * const SECOND_TYPES[8]  = { "Q4_0", "Q4_1", "Q4_2", "Q5_0", "Q5_1", "Q8_0", "Q4_3", "FP32" };

struct shape {
    std::string name;
    int64_t     ne0, ne1;
    bool operator==(const shape & o) const { return name == o.name && ne0 == o.ne0 && ne1 == o.ne1; }
};

// The tensors of a file the reader takes whole; false otherwise.
bool walk(const char * path, size_t room, lantern_rwkv::rwkv_file_header * header, std::vector<shape> * out) {
    FILE * file = fopen(path, "rb");
    FUZZ_CHECK(file != NULL);
    struct ggml_v3_context * ctx = ggml_v3_init({ room, NULL, false });
    FUZZ_CHECK(ctx != NULL);
    std::vector<rwkv_test::walked_tensor> tensors;
    const bool ok = rwkv_test::walk_rwkv_file(file, ctx, *header, tensors);
    for (const auto & t : tensors) {
        out->push_back({ t.name, t.tensor->ne[0], t.tensor->ne[1] });
    }
    ggml_v3_free(ctx);
    fclose(file);
    return ok;
}

void evaluate(const std::string & path, bool second_gen) {
    quiet_streams q;
    if (second_gen) {
        struct rwkv_v2_context * v2 = rwkv_v2_init_from_file(path.c_str(), 1);
        if (v2 != NULL) {
            std::vector<float> state(rwkv_v2_get_state_buffer_element_count(v2));
            std::vector<float> logits(rwkv_v2_get_logits_buffer_element_count(v2));
            FUZZ_CHECK(rwkv_v2_eval(v2, 0, NULL, state.data(), logits.data()));
            rwkv_v2_free(v2);
        }
        return;
    }
    struct rwkv_context * ctx = rwkv_init_from_file(path.c_str(), 1);
    if (ctx != NULL) {
        std::vector<float> state(rwkv_get_state_len(ctx)), logits(rwkv_get_logits_len(ctx));
        FUZZ_CHECK(rwkv_eval(ctx, 1, 0, NULL, state.data(), logits.data()));
        rwkv_free(ctx);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    if (size < 1) {
        return fuzz_verdict(false);
    }
    lantern_rwkv::global_print_errors = false;
    lantern_rwkv::global_last_error   = 0;
    const bool        second_gen = (data[0] & 0x80) != 0;
    const char *      type_name  = (second_gen ? SECOND_TYPES : CURRENT_TYPES)[data[0] & 7];
    const char *      in_path    = fuzz_input_path(data + 1, size - 1);
    const std::string out_path   = fuzz_temp_path("out.bin");
    bool              accepted;
    {
        quiet_streams q;
        accepted = second_gen ? rwkv_v2_quantize_model_file(in_path, out_path.c_str(), type_name)
                              : rwkv_quantize_model_file(in_path, out_path.c_str(), type_name);
    }
    if (!accepted) {
        FUZZ_CHECK(access(out_path.c_str(), F_OK) != 0);
    } else if (!second_gen) {
        // room for every tensor of the input in F32
        const size_t                    room = 4 * size + (1 << 20);
        lantern_rwkv::rwkv_file_header hin, hout;
        std::vector<shape>              in, out;
        FUZZ_CHECK(walk(in_path, room, &hin, &in));
        FUZZ_CHECK(walk(out_path.c_str(), room, &hout, &out));
        FUZZ_CHECK(hout.version == 101 && in == out);
        FUZZ_CHECK(hout.n_vocab == hin.n_vocab && hout.n_embed == hin.n_embed && hout.n_layer == hin.n_layer);
    }
    if (accepted) {
        evaluate(out_path, second_gen);
    }
    fuzz_temp_remove_all(fuzz_temp_dir());
    return fuzz_verdict(accepted);
}
