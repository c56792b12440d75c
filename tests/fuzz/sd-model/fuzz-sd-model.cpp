// Fuzz target of whole image-model loads through the image service. An input
// describes a small model: a format byte (0 safetensors, 1 GGUF, 2 a
// diffusers folder of three safetensors files), an option byte (bit 0: the
// service's 4-bit weights, else F16), then records until the end, each
//   u8 part (the diffusers file: 0 unet, 1 vae, 2 text encoder)
//   u8 name length, the name
//   u8 element type (0 F32, 1 F16, 2 BF16 in safetensors; 0 F32, 1 F16,
//      2 Q8_0 in GGUF)
//   u8 dimension count (1 to 4), u16 extents, outermost first
// The target writes the model with data of a fixed pattern in the process's
// own folder and loads it with the service's image-model load, which
// detects the generation, builds the networks, converts the names and loads
// the weights; a model that loads makes a 64 x 64 picture in one step.
//
// Built as a libFuzzer target with clang and, with any compiler, into the
// corpus replay driver. Seeds: make-corpus.py.

#include "service.h"

#include "ggml.h"

#include "fuzz-input.h"
#include "fuzz-quiet.h"
#include "fuzz-temp.h"

#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

namespace {

struct record {
    uint8_t              part;
    std::string          name;
    uint8_t              type;
    std::vector<int64_t> shape; // outermost first
};

// Model files stay small: bigger descriptions are not tried.
constexpr size_t MAX_DATA = 4 << 20;

bool parse(const uint8_t * data, size_t size, std::vector<record> * out) {
    size_t at    = 2;
    size_t total = 0;
    while (at < size) {
        record r;
        if (size - at < 2) {
            return false;
        }
        r.part         = data[at] % 3;
        const size_t n = data[at + 1];
        at += 2;
        if (size - at < n + 2) {
            return false;
        }
        r.name.assign((const char *) data + at, n);
        at += n;
        r.type             = data[at] % 3;
        const size_t dims  = 1 + data[at + 1] % 4;
        at += 2;
        if (size - at < 2 * dims) {
            return false;
        }
        size_t count = 1;
        for (size_t d = 0; d < dims; ++d) {
            const int64_t e = data[at] | data[at + 1] << 8;
            at += 2;
            r.shape.push_back(e);
            count *= (size_t) e;
            if (count > MAX_DATA) {
                return false;
            }
        }
        total += count * 4;
        if (total > MAX_DATA) {
            return false;
        }
        out->push_back(r);
    }
    return true;
}

size_t element_count(const record & r) {
    size_t n = 1;
    for (int64_t e : r.shape) {
        n *= (size_t) e;
    }
    return n;
}

void json_string(std::string & out, const std::string & s) {
    out += '"';
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += (char) c;
        } else if (c < 0x20) {
            char esc[8];
            snprintf(esc, sizeof(esc), "\\u%04x", c);
            out += esc;
        } else {
            out += (char) c;
        }
    }
    out += '"';
}

// A value of a fixed pattern, small enough for every type.
float pattern(size_t i) {
    return (float) ((int) (i * 7 % 19) - 9) / 64.0f;
}

bool write_safetensors(const std::string & path, const std::vector<const record *> & records) {
    static const char * const dtypes[] = { "F32", "F16", "BF16" };
    static const size_t       sizes[]  = { 4, 2, 2 };
    std::string               header   = "{";
    std::vector<uint8_t>      body;
    for (const record * r : records) {
        const size_t n     = element_count(*r);
        const size_t begin = body.size();
        for (size_t i = 0; i < n; ++i) {
            const float v = pattern(i);
            uint32_t    bits;
            memcpy(&bits, &v, 4);
            if (r->type == 0) {
                body.insert(body.end(), (const uint8_t *) &v, (const uint8_t *) &v + 4);
            } else {
                const uint16_t h = r->type == 1 ? ggml_fp32_to_fp16(v) : (uint16_t) (bits >> 16);
                body.insert(body.end(), (const uint8_t *) &h, (const uint8_t *) &h + 2);
            }
        }
        if (header.size() > 1) {
            header += ',';
        }
        json_string(header, r->name);
        header += ":{\"dtype\":\"";
        header += dtypes[r->type];
        header += "\",\"shape\":[";
        for (size_t d = 0; d < r->shape.size(); ++d) {
            header += (d ? "," : "") + std::to_string(r->shape[d]);
        }
        header += "],\"data_offsets\":[" + std::to_string(begin) + "," + std::to_string(begin + n * sizes[r->type]) +
                  "]}";
    }
    header += '}';
    std::vector<uint8_t> file(8);
    const uint64_t       len = header.size();
    memcpy(file.data(), &len, 8);
    file.insert(file.end(), header.begin(), header.end());
    file.insert(file.end(), body.begin(), body.end());
    return fuzz_write_file(path, file.data(), file.size());
}

bool write_gguf(const std::string & path, const std::vector<const record *> & records) {
    static const ggml_type types[] = { GGML_TYPE_F32, GGML_TYPE_F16, GGML_TYPE_Q8_0 };
    size_t                 room    = 1 << 16;
    for (const record * r : records) {
        room += ggml_tensor_overhead() + element_count(*r) * 4 + 64;
    }
    ggml_init_params params = { room, nullptr, false };
    ggml_context *   ctx    = ggml_init(params);
    gguf_context *   g      = gguf_init_empty();
    bool             ok     = true;
    for (const record * r : records) {
        int64_t ne[4] = { 1, 1, 1, 1 };
        for (size_t d = 0; d < r->shape.size(); ++d) {
            ne[d] = r->shape[r->shape.size() - 1 - d];
        }
        ggml_type type = types[r->type];
        if (ne[0] % ggml_blck_size(type) != 0) {
            type = GGML_TYPE_F16;
        }
        ggml_tensor *      t = ggml_new_tensor(ctx, type, (int) r->shape.size(), ne);
        std::vector<float> values(element_count(*r));
        for (size_t i = 0; i < values.size(); ++i) {
            values[i] = pattern(i);
        }
        if (!values.empty()) {
            ggml_quantize_chunk(type, values.data(), t->data, 0, values.size() / ne[0], ne[0], nullptr);
        }
        ggml_set_name(t, r->name.c_str());
        // the reader refuses a name twice; so does this writer
        if (gguf_find_tensor(g, t->name) >= 0) {
            ok = false;
            break;
        }
        gguf_add_tensor(g, t);
    }
    ok = ok && gguf_write_to_file(g, path.c_str(), false);
    gguf_free(g);
    ggml_free(ctx);
    return ok;
}

void generate_picture() {
    sd_generation_inputs in{};
    in.prompt          = "a cat";
    in.negative_prompt = "";
    in.init_image_b64  = "";
    in.strength        = 0.5f;
    in.cfg_scale       = 1.0f;
    in.sample_steps    = 1;
    in.width           = 64;
    in.height          = 64;
    in.seed            = 1;
    in.sample_method   = "euler";
    in.quiet           = true;
    const sd_generation_outputs out = sd_generate(in);
    FUZZ_CHECK(out.status == 1 && out.data != nullptr);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    std::vector<record> records;
    if (size < 2 || !parse(data, size, &records)) {
        return fuzz_verdict(false);
    }
    const int   format = data[0] % 3;
    std::string path;
    bool        written = true;
    if (format == 2) {
        static const char * const parts[] = { "unet", "vae", "text_encoder" };
        static const char * const files[] = { "unet/diffusion_pytorch_model.safetensors",
                                              "vae/diffusion_pytorch_model.safetensors",
                                              "text_encoder/model.safetensors" };
        path = fuzz_temp_path("model");
        mkdir(path.c_str(), 0700);
        for (int p = 0; p < 3; ++p) {
            mkdir((path + "/" + parts[p]).c_str(), 0700);
            std::vector<const record *> of_part;
            for (const record & r : records) {
                if (r.part == p) {
                    of_part.push_back(&r);
                }
            }
            written = write_safetensors(path + "/" + files[p], of_part) && written;
        }
    } else {
        std::vector<const record *> all;
        for (const record & r : records) {
            all.push_back(&r);
        }
        path    = fuzz_temp_path(format == 0 ? "model.safetensors" : "model.gguf");
        written = format == 0 ? write_safetensors(path, all) : write_gguf(path, all);
    }
    bool accepted = false;
    if (written) {
        sd_load_model_inputs in{};
        in.model_filename = path.c_str();
        in.vulkan_devices = "";
        in.threads        = 1;
        in.quant          = data[1] & 1;
        in.debug_mode     = 0;
        quiet_streams q;
        accepted = sd_load_model(in);
        if (accepted) {
            generate_picture();
        }
    }
    if (format == 2) {
        for (const char * dir : { "/unet", "/vae", "/text_encoder" }) {
            fuzz_temp_remove_all(path + dir);
            rmdir((path + dir).c_str());
        }
        rmdir(path.c_str());
    }
    fuzz_temp_remove_all(fuzz_temp_dir());
    return fuzz_verdict(accepted);
}
