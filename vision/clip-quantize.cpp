// The projector quantizer: a projector file rewritten with its 2-D weight
// matrices in a quantized type, every other tensor and every key-value pair
// unchanged. Everything is checked before the output is written, and a
// failed write leaves no output file.

#include "clip-impl.h"
#include "llama-ftype.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace CLIP_NS {

namespace {

// The length test comes first because s.size() - n would wrap round for a string shorter than the
// suffix.
bool ends_with(const std::string & s, const char * suffix) {
    const size_t n = strlen(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

// Lets a unique_ptr release the output context on every way out of quantize, early returns and
// exceptions included.
struct GgufFree {
    void operator()(gguf_context * ctx) const { gguf_free(ctx); }
};
struct ContextFree {
    void operator()(clip_context * ctx) const { clip_free(ctx); }
};

// The decision for one input tensor. The tensor pointer is borrowed from the loaded clip_context,
// which must outlive the plan.
struct Plan {
    ggml_tensor * tensor;
    bool          quantize;
    ggml_type     type; // of the output
};

// Works in two passes: the first decides and checks each tensor, the second converts the data and
// attaches it to a new gguf context, which is written at the end. fn is the exported function's
// name, used in the messages.
bool quantize(const char * fname_inp, const char * fname_out, int itype, const char * fn) {
    // the chunk quantizer's types, all of which it writes without importance weights
    if (itype < 0 || itype >= GGML_TYPE_COUNT || !LLAMA_NS::llama_quantize_writes((ggml_type) itype)) {
        fprintf(stderr, "%s: type %d is not a type the quantizer produces\n", fn, itype);
        return false;
    }
    const ggml_type type = (ggml_type) itype;

    // Declared ahead of the plan and the output context, so it is destroyed after them and the
    // tensors they refer to stay alive.
    std::unique_ptr<clip_context, ContextFree> ctx(clip_model_load(fname_inp, 2));
    if (!ctx) {
        return false;
    }
    const gguf_context * gguf = ctx->gguf_ctx;

    // what each tensor becomes, checked before anything is written
    std::vector<Plan> plan;
    const int n_tensors = gguf_get_n_tensors(gguf);
    for (int i = 0; i < n_tensors; ++i) {
        const std::string name = gguf_get_tensor_name(gguf, i);
        ggml_tensor * t = ggml_get_tensor(ctx->weight_ctx, name.c_str());
        CLIP_ASSERT(t != nullptr);
        // Both conditions count: biases fail the suffix, and convolution kernels fail the
        // dimension test. What fails either one keeps its type and is copied byte for byte.
        Plan p = { t, ends_with(name, "weight") && ggml_n_dims(t) == 2, t->type };
        if (p.quantize) {
            // For types numbered above Q8_1, a matrix with "embd" in its name falls back to Q8_0.
            // The types up to Q8_1 are used for every matrix.
            p.type = itype > GGML_TYPE_Q8_1 && name.find("embd") != std::string::npos ? GGML_TYPE_Q8_0 : type;
            if (t->type != GGML_TYPE_F32 && t->type != GGML_TYPE_F16) {
                printf("Please use an input file in f32 or f16\n");
                return false;
            }
            // Rows are quantized in whole blocks. With blocks of 32, a row of 1024 values makes 32
            // blocks, while one of 1000 leaves 8 over and is refused.
            if (t->ne[0] % ggml_blck_size(p.type) != 0) {
                fprintf(stderr, "%s: tensor %s has rows of %lld values, no multiple of the %d of type %s\n", fn,
                        name.c_str(), (long long) t->ne[0], ggml_blck_size(p.type), ggml_type_name(p.type));
                return false;
            }
        }
        plan.push_back(p);
    }

    std::unique_ptr<gguf_context, GgufFree> out(gguf_init_empty());
    // The input's pairs go in first, so that the two values set next replace the copied ones and
    // not the other way round.
    gguf_set_kv(out.get(), gguf);
    gguf_set_val_u32(out.get(), "general.quantization_version", 2);
    gguf_set_val_u32(out.get(), "general.file_type", (uint32_t) itype);

    // One buffer per tensor, kept until the file is written, so that the addresses handed to
    // gguf_set_tensor_data stay valid.
    std::vector<std::vector<uint8_t>> data(plan.size());
    std::vector<float> values;
    size_t total_size_org = 0;
    size_t total_size_new = 0;
    for (size_t i = 0; i < plan.size(); ++i) {
        const Plan & p = plan[i];
        ggml_tensor * t = p.tensor;
        gguf_add_tensor(out.get(), t);
        const size_t size_org = ggml_nbytes(t);
        std::vector<uint8_t> & bytes = data[i];
        bytes.resize(size_org);
        ggml_backend_tensor_get(t, bytes.data(), 0, size_org);
        if (p.quantize) {
            const int64_t n = ggml_nelements(t);
            // Scratch space shared by all tensors. The quantizer takes floats, so F16 is widened
            // and F32 copied here before bytes is reused for the output.
            values.resize(n);
            if (t->type == GGML_TYPE_F32) {
                memcpy(values.data(), bytes.data(), n * sizeof(float));
            } else {
                ggml_fp16_to_fp32_row((const ggml_fp16_t *) bytes.data(), values.data(), n);
            }
            // Bytes per row times the number of rows. In Q4_0, 32 values take 18 bytes, so a row
            // of 1024 takes 576. The assertion below holds the quantizer to this size.
            bytes.assign(ggml_row_size(p.type, t->ne[0]) * (size_t) (n / t->ne[0]), 0);
            const size_t written =
                ggml_quantize_chunk(p.type, values.data(), bytes.data(), 0, n / t->ne[0], t->ne[0], nullptr);
            CLIP_ASSERT(written == bytes.size());
            // gguf_add_tensor recorded the source type; the header has to name the new one to
            // match the bytes attached next.
            gguf_set_tensor_type(out.get(), t->name, p.type);
        }
        gguf_set_tensor_data(out.get(), t->name, bytes.data(), bytes.size());
        printf("%s: n_dims = %d | quantize=%d | size = %f MB -> %f MB\n", t->name, ggml_n_dims(t), p.quantize ? 1 : 0,
               size_org / 1024.0 / 1024.0, bytes.size() / 1024.0 / 1024.0);
        total_size_org += size_org;
        total_size_new += bytes.size();
    }

    // The false asks for the tensor data as well as the metadata. A partly written file is removed
    // so that it can't be taken for a model.
    if (!gguf_write_to_file(out.get(), fname_out, false)) {
        remove(fname_out);
        fprintf(stderr, "%s: failed to write %s\n", fn, fname_out);
        return false;
    }
    printf("%s: original  size = %8.2f MB\n", fn, total_size_org / 1024.0 / 1024.0);
    printf("%s: quantized size = %8.2f MB\n", fn, total_size_new / 1024.0 / 1024.0);
    return true;
}

} // namespace

} // namespace CLIP_NS

extern "C" {

bool clip_model_quantize(const char * fname_inp, const char * fname_out, int itype) {
    if (fname_inp == nullptr || fname_out == nullptr) {
        fprintf(stderr, "%s: no file name\n", __func__);
        return false;
    }
    // nothing thrown reaches the caller
    try {
        return CLIP_NS::quantize(fname_inp, fname_out, itype, __func__);
    } catch (const std::exception & e) {
        remove(fname_out);
        fprintf(stderr, "%s: %s\n", __func__, e.what());
        return false;
    }
}

} // extern "C"
