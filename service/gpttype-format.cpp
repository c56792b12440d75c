// Which container, model family and tensor-library generation a model file
// belongs to, from its first header values; for GGUF files a few metadata
// values that steer the load and later requests.

#include "gpttype_adapter.h"
#include "ggml-messages.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// Header values in order; a value past the end of the file reads as 0.
struct header_reader {
    // Borrowed: check_file_format opens and closes it.
    FILE * f;
    uint32_t next() {
        uint32_t v = 0;
        // A partial read may already have changed some bytes of v, hence the plain 0 instead of v.
        if (fread(&v, sizeof(v), 1, f) != 1) {
            return 0;
        }
        return v;
    }
    void skip(int n) {
        for (int i = 0; i < n; ++i) {
            next();
        }
    }
};

// Expects the reader just past the magic. Values can only be read forwards, so the order and
// number of reads in each branch decide which field is tested.
FileFormat ggml_family(header_reader & r) {
    const uint32_t vocab = r.next();
    if (vocab == 4096 || vocab == 7168) {
        return FF_MPT;
    }
    if (vocab >= 31998 && vocab <= 33000) {
        return FF_LLAMA_GGML;
    }
    if (vocab == 50400) {
        // GPT-J: the type field is the seventh value
        r.skip(5);
        const uint32_t f = r.next();
        // The type value carries the generation: 0 and 1 give V1, 2 to 999 V2, 1001 the unshuffled
        // V2 and 2001 V3.
        if (f < 1000) {
            return f < 2 ? FF_GPTJ_V1_TRANSPOSED : FF_GPTJ_V2;
        }
        return f < 2000 ? FF_GPTJ_V2_UNSHUFFLED : FF_GPTJ_V3;
    }
    if (vocab == 50257 || (vocab >= 49152 && vocab <= 49157)) {
        // Declarators in one statement are initialized from left to right, so a to d follow file
        // order.
        const uint32_t a = r.next(), b = r.next(), c = r.next(), d = r.next();
        // Tested before the type value, because this vocabulary size also lies in the GPT-2 range;
        // all four values must match.
        if (vocab == 49152 && a == 4096 && b == 2560 && c == 32 && d == 32) {
            return FF_NEOX_V3;
        }
        const uint32_t f = r.next();
        if (f <= 1) {
            return FF_GPT2_V1;
        }
        if (f < 1000) {
            return FF_GPT2_V2;
        }
        return f < 2000 ? FF_GPT2_V2_UNSHUFFLED : FF_GPT2_V3;
    }
    // GPT-NeoX: the seventh value is the parallel-residual field
    r.skip(5);
    const uint32_t x = r.next();
    if (x > 1) {
        return FF_NEOX_V2;
    }
    const uint32_t e = r.next();
    if (e >= 1000 && e <= 9000) {
        // 1020 leaves a remainder of 20 and falls back to V2, while 1005 goes on to the unshuffled
        // pair and 2005 to the V3 pair.
        if (e % 1000 > 19) {
            return FF_NEOX_V2;
        }
        if (e <= 1999) {
            return x == 1 ? FF_NEOX_V2_UNSHUFFLED : FF_NEOX_V2_UNSHUFFLED_NO_PARALLEL;
        }
        return x == 1 ? FF_NEOX_V3 : FF_NEOX_V3_NO_PARALLEL;
    }
    if (e <= 1) {
        return x == 1 ? FF_NEOX_V3 : FF_NEOX_V3_NO_PARALLEL;
    }
    // Reached by 2 to 999 and by values above 9000.
    return FF_NEOX_V2;
}

// A count stored in any integer type; false for another type (a wrong type
// must not stop the process).
bool gguf_integer(const gguf_context * ctx, int key, int32_t * out) {
    switch (gguf_get_kv_type(ctx, key)) {
        case GGUF_TYPE_UINT8: *out = gguf_get_val_u8(ctx, key); return true;
        case GGUF_TYPE_INT8: *out = gguf_get_val_i8(ctx, key); return true;
        case GGUF_TYPE_UINT16: *out = gguf_get_val_u16(ctx, key); return true;
        case GGUF_TYPE_INT16: *out = gguf_get_val_i16(ctx, key); return true;
        case GGUF_TYPE_UINT32: *out = (int32_t) gguf_get_val_u32(ctx, key); return true;
        case GGUF_TYPE_INT32: *out = gguf_get_val_i32(ctx, key); return true;
        case GGUF_TYPE_UINT64: *out = (int32_t) gguf_get_val_u64(ctx, key); return true;
        case GGUF_TYPE_INT64: *out = (int32_t) gguf_get_val_i64(ctx, key); return true;
        // Leaves *out unwritten, so a caller may use it only after true.
        default: return false;
    }
}

FileFormat gguf_family(const std::string & fname, FileFormatExtraMeta * meta) {
    // The first field asks for no tensor data to be loaded; the metadata is enough here.
    struct gguf_init_params params = {true, nullptr};
    // a file the reader refuses is refused again, and reported, by the load
    // that follows: say it once
    GGML_NS::ggml_messages_mute();
    struct gguf_context * ctx = gguf_init_from_file(fname.c_str(), params);
    GGML_NS::ggml_messages_unmute();
    // The magic has already matched, so the answer stays FF_GGUF and meta keeps the caller's
    // values.
    if (ctx == nullptr) {
        return FF_GGUF;
    }
    std::string arch;
    const int arch_key = gguf_find_key(ctx, "general.architecture");
    // The type is checked first because the string getter stops the process on another type.
    if (arch_key >= 0 && gguf_get_kv_type(ctx, arch_key) == GGUF_TYPE_STRING) {
        arch = gguf_get_val_str(ctx, arch_key);
    }
    printf("\nThe reported GGUF Arch is: %s\n", arch.empty() ? "unknown" : arch.c_str());
    if (!arch.empty() && meta != nullptr) {
        // These keys carry the architecture as a prefix, as in llama.context_length, so without an
        // architecture name none can be looked up and meta is left alone.
        const int ctx_key = gguf_find_key(ctx, (arch + ".context_length").c_str());
        int32_t value     = 0;
        if (ctx_key >= 0 && gguf_integer(ctx, ctx_key, &value)) {
            meta->n_ctx_train = value;
        }
        const int expert_key = gguf_find_key(ctx, (arch + ".expert_count").c_str());
        if (expert_key >= 0 && gguf_integer(ctx, expert_key, &value)) {
            meta->n_expert_count = value;
        }
        meta->file_version       = gguf_get_version(ctx);
        // Names not listed become GGUF_ARCH_DEFAULT. The Mamba value matters to reuse_context,
        // which allows that model only whole-prefix reuse.
        meta->model_architecture = arch == "phi2"     ? GGUF_ARCH_PHI2
                                   : arch == "falcon" ? GGUF_ARCH_FALCON
                                   : arch == "mamba"  ? GGUF_ARCH_MAMBA
                                                      : GGUF_ARCH_DEFAULT;
    }
    gguf_free(ctx);
    return FF_GGUF;
}

} // namespace

FileFormat check_file_format(const std::string & fname, FileFormatExtraMeta * meta) {
    FILE * f = fopen(fname.c_str(), "rb");
    if (f == nullptr) {
        fprintf(stderr, "%s: failed to open '%s'\n", __func__, fname.c_str());
        return FF_UNKNOWN;
    }
    // a large buffer of our own for the header reads
    std::unique_ptr<char[]> buffer(new char[1 << 20]());
    // Must precede the first read. The buffer is declared after f is opened and freed on return,
    // after each path has closed the file.
    setvbuf(f, buffer.get(), _IOFBF, 1 << 20);

    header_reader r{f};
    const uint32_t magic = r.next();
    FileFormat format    = FF_UNKNOWN;
    switch (magic) {
        case 0x67676D6C: format = ggml_family(r); break;
        case 0x67676D66: {
            const uint32_t version = r.next();
            // Versions other than 100 and 101 count as the LLaMA container.
            format = version == 100 ? FF_RWKV_V2 : version == 101 ? FF_RWKV_V3 : FF_LLAMA_GGMF;
        } break;
        case 0x67676A74: {
            const uint32_t version = r.next();
            format = version == 1 ? FF_LLAMA_GGJT1 : version == 2 ? FF_LLAMA_GGJT2 : FF_LLAMA_GGJT3;
        } break;
        case 0x46554747:
            // Closed here because gguf_family opens the file again by name, and this return skips
            // the fclose below.
            fclose(f);
            return gguf_family(fname, meta);
        // Also taken by a file shorter than four bytes, whose magic reads as 0.
        default: break;
    }
    fclose(f);
    return format;
}

FileFormatFamily FileFormatFamilyOf(FileFormat format) {
    switch (format) {
// Turns each entry of the format list into a case, so a format added there gets its family here
// without an edit.
#define SERVICE_FILE_FORMAT_FAMILY(name, number, family) \
    case name: return family;
        SERVICE_FILE_FORMATS(SERVICE_FILE_FORMAT_FAMILY)
#undef SERVICE_FILE_FORMAT_FAMILY
    }
    // Reached only by a value that the list does not name.
    return FF_FAMILY_NONE;
}
