// Re-quantizes a GGUF model file through the runtime's quantizer:
//
//   quantize [options] IN.gguf OUT.gguf TYPE [NTHREADS]
//
// TYPE is a file-type name (Q4_K_M, Q8_0, ...), its number, or COPY (every
// tensor copied). Exits 0 when OUT was written, 1 when the quantizer refused,
// 2 on a bad command line.

#include "llama.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct ftype_name {
    const char * name;
    llama_ftype ftype;
    const char * desc;
};

// The file types this build writes; the lattice i-quants are refused by the
// runtime, which names them.
const ftype_name FTYPES[] = {
    {"Q4_0", LLAMA_FTYPE_MOSTLY_Q4_0, "4.5 bits per weight"},
    {"Q4_1", LLAMA_FTYPE_MOSTLY_Q4_1, "5 bits per weight"},
    {"Q5_0", LLAMA_FTYPE_MOSTLY_Q5_0, "5.5 bits per weight"},
    {"Q5_1", LLAMA_FTYPE_MOSTLY_Q5_1, "6 bits per weight"},
    {"Q2_K", LLAMA_FTYPE_MOSTLY_Q2_K, "mostly Q2_K, Q3_K for attention values and feed-forward down"},
    {"Q2_K_S", LLAMA_FTYPE_MOSTLY_Q2_K_S, "mostly Q2_K, needs an importance matrix"},
    {"Q3_K", LLAMA_FTYPE_MOSTLY_Q3_K_M, "the same as Q3_K_M"},
    {"Q3_K_S", LLAMA_FTYPE_MOSTLY_Q3_K_S, "Q3_K throughout"},
    {"Q3_K_M", LLAMA_FTYPE_MOSTLY_Q3_K_M, "mostly Q3_K, Q4_K and Q5_K for the sensitive tensors"},
    {"Q3_K_L", LLAMA_FTYPE_MOSTLY_Q3_K_L, "mostly Q3_K, Q5_K for the sensitive tensors"},
    {"IQ4_NL", LLAMA_FTYPE_MOSTLY_IQ4_NL, "4.5 bits per weight, non-linear"},
    {"IQ4_XS", LLAMA_FTYPE_MOSTLY_IQ4_XS, "4.25 bits per weight, non-linear"},
    {"Q4_K", LLAMA_FTYPE_MOSTLY_Q4_K_M, "the same as Q4_K_M"},
    {"Q4_K_S", LLAMA_FTYPE_MOSTLY_Q4_K_S, "mostly Q4_K, Q5_K for the first layers"},
    {"Q4_K_M", LLAMA_FTYPE_MOSTLY_Q4_K_M, "mostly Q4_K, Q6_K for part of the sensitive tensors"},
    {"Q5_K", LLAMA_FTYPE_MOSTLY_Q5_K_M, "the same as Q5_K_M"},
    {"Q5_K_S", LLAMA_FTYPE_MOSTLY_Q5_K_S, "Q5_K throughout"},
    {"Q5_K_M", LLAMA_FTYPE_MOSTLY_Q5_K_M, "mostly Q5_K, Q6_K for part of the sensitive tensors"},
    {"Q6_K", LLAMA_FTYPE_MOSTLY_Q6_K, "6.5625 bits per weight"},
    {"Q8_0", LLAMA_FTYPE_MOSTLY_Q8_0, "8.5 bits per weight"},
    {"F16", LLAMA_FTYPE_MOSTLY_F16, "16 bits per weight"},
    {"F32", LLAMA_FTYPE_ALL_F32, "32 bits per weight"},
};

// The lattice i-quant names, accepted so that the runtime can say why it
// refuses them.
const ftype_name LATTICE_FTYPES[] = {
    {"IQ2_XXS", LLAMA_FTYPE_MOSTLY_IQ2_XXS, ""}, {"IQ2_XS", LLAMA_FTYPE_MOSTLY_IQ2_XS, ""},
    {"IQ2_S", LLAMA_FTYPE_MOSTLY_IQ2_S, ""},     {"IQ2_M", LLAMA_FTYPE_MOSTLY_IQ2_M, ""},
    {"IQ1_S", LLAMA_FTYPE_MOSTLY_IQ1_S, ""},     {"IQ1_M", LLAMA_FTYPE_MOSTLY_IQ1_M, ""},
    {"IQ3_XXS", LLAMA_FTYPE_MOSTLY_IQ3_XXS, ""}, {"IQ3_S", LLAMA_FTYPE_MOSTLY_IQ3_S, ""},
    {"IQ3_M", LLAMA_FTYPE_MOSTLY_IQ3_M, ""},     {"IQ3_XS", LLAMA_FTYPE_MOSTLY_IQ3_XS, ""},
};

bool same_text(const std::string & a, const char * b) {
    if (a.size() != strlen(b)) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (toupper((unsigned char) a[i]) != toupper((unsigned char) b[i])) {
            return false;
        }
    }
    return true;
}

bool is_number(const std::string & s) {
    if (s.empty()) {
        return false;
    }
    for (char c : s) {
        if (!isdigit((unsigned char) c)) {
            return false;
        }
    }
    return true;
}

// A file type by name or number; false when the text names none.
bool parse_ftype(const std::string & text, llama_ftype & ftype) {
    for (const ftype_name & f : FTYPES) {
        if (same_text(text, f.name)) {
            ftype = f.ftype;
            return true;
        }
    }
    for (const ftype_name & f : LATTICE_FTYPES) {
        if (same_text(text, f.name)) {
            ftype = f.ftype;
            return true;
        }
    }
    if (is_number(text) && text.size() < 6) {
        ftype = (llama_ftype) atoi(text.c_str());
        return true;
    }
    return false;
}

// An element type by its name ("q8_0", "f16", ...).
bool parse_ggml_type(const std::string & text, ggml_type & type) {
    for (int t = 0; t < GGML_TYPE_COUNT; ++t) {
        const char * name = ggml_type_name((ggml_type) t);
        if (name != nullptr && same_text(text, name)) {
            type = (ggml_type) t;
            return true;
        }
    }
    return false;
}

// KEY=int:VALUE, KEY=float:VALUE or KEY=bool:true|false.
bool parse_override(const std::string & text, std::vector<llama_model_kv_override> & out) {
    const size_t eq    = text.find('=');
    const size_t colon = text.find(':', eq == std::string::npos ? 0 : eq);
    if (eq == std::string::npos || eq == 0 || eq >= sizeof(llama_model_kv_override::key) ||
        colon == std::string::npos || colon + 1 == text.size()) {
        return false;
    }
    llama_model_kv_override o = {};
    memcpy(o.key, text.data(), eq);
    const std::string kind  = text.substr(eq + 1, colon - eq - 1);
    const std::string value = text.substr(colon + 1);
    char * end              = nullptr;
    if (kind == "int") {
        o.tag       = LLAMA_KV_OVERRIDE_TYPE_INT;
        o.int_value = strtoll(value.c_str(), &end, 10);
    } else if (kind == "float") {
        o.tag         = LLAMA_KV_OVERRIDE_TYPE_FLOAT;
        o.float_value = strtod(value.c_str(), &end);
    } else if (kind == "bool" && (value == "true" || value == "false")) {
        o.tag        = LLAMA_KV_OVERRIDE_TYPE_BOOL;
        o.bool_value = value == "true";
        out.push_back(o);
        return true;
    } else {
        return false;
    }
    if (*end != '\0') {
        return false;
    }
    out.push_back(o);
    return true;
}

void usage(const char * argv0) {
    printf("usage: %s [--allow-requantize] [--leave-output-tensor] [--pure] [--output-tensor-type TYPE]\n"
           "       [--token-embedding-type TYPE] [--override-kv KEY=TYPE:VALUE] IN.gguf OUT.gguf TYPE [NTHREADS]\n\n",
           argv0);
    printf("  --allow-requantize: quantize tensors that are already quantized again (worse than from F16 or F32)\n");
    printf("  --leave-output-tensor: keep output.weight unquantized (larger file, sometimes better quality)\n");
    printf("  --pure: every quantized tensor takes the type's own element type, no mixes\n");
    printf("  --output-tensor-type TYPE, --token-embedding-type TYPE: the element type (q8_0, f16, ...) of\n"
           "      output.weight or token_embd.weight\n");
    printf("  --override-kv KEY=TYPE:VALUE: a metadata value written into the output; TYPE is int, float or bool\n\n");
    printf("Allowed quantization types:\n");
    for (const ftype_name & f : FTYPES) {
        printf("  %2d  or  %-7s : %s\n", (int) f.ftype, f.name, f.desc);
    }
    printf("  COPY    : only copy tensors, no quantizing\n");
}

} // namespace

int main(int argc, char ** argv) {
    llama_model_quantize_params params = llama_model_quantize_default_params();
    std::vector<llama_model_kv_override> overrides;

    int arg = 1;
    for (; arg < argc && strncmp(argv[arg], "--", 2) == 0; ++arg) {
        const std::string opt = argv[arg];
        const bool has_value  = arg + 1 < argc;
        if (opt == "--allow-requantize") {
            params.allow_requantize = true;
        } else if (opt == "--leave-output-tensor") {
            params.quantize_output_tensor = false;
        } else if (opt == "--pure") {
            params.pure = true;
        } else if (opt == "--output-tensor-type" && has_value) {
            if (!parse_ggml_type(argv[++arg], params.output_tensor_type)) {
                fprintf(stderr, "%s: unknown element type '%s'\n", argv[0], argv[arg]);
                return 2;
            }
        } else if (opt == "--token-embedding-type" && has_value) {
            if (!parse_ggml_type(argv[++arg], params.token_embedding_type)) {
                fprintf(stderr, "%s: unknown element type '%s'\n", argv[0], argv[arg]);
                return 2;
            }
        } else if (opt == "--override-kv" && has_value) {
            if (!parse_override(argv[++arg], overrides)) {
                fprintf(stderr, "%s: invalid metadata override '%s'\n", argv[0], argv[arg]);
                return 2;
            }
        } else if (opt == "--help" || opt == "-h") {
            usage(argv[0]);
            return 0;
        } else {
            fprintf(stderr, "%s: unknown or incomplete option '%s'\n", argv[0], opt.c_str());
            usage(argv[0]);
            return 2;
        }
    }

    if (argc - arg < 3 || argc - arg > 4) {
        usage(argv[0]);
        return 2;
    }
    const std::string fname_inp = argv[arg];
    const std::string fname_out = argv[arg + 1];
    const std::string type_text = argv[arg + 2];

    if (same_text(type_text, "COPY")) {
        params.only_copy = true;
    } else if (!parse_ftype(type_text, params.ftype)) {
        fprintf(stderr, "%s: invalid quantization type '%s'\n\n", argv[0], type_text.c_str());
        usage(argv[0]);
        return 2;
    }
    if (argc - arg == 4) {
        if (!is_number(argv[arg + 3])) {
            fprintf(stderr, "%s: invalid thread count '%s'\n", argv[0], argv[arg + 3]);
            return 2;
        }
        params.nthread = atoi(argv[arg + 3]);
    }
    if (!overrides.empty()) {
        overrides.push_back({}); // the list ends with an empty key
        params.kv_overrides = &overrides;
    }

    llama_backend_init();
    const int64_t t_start_us = llama_time_us();
    fprintf(stderr, "%s: quantizing '%s' to '%s'\n", argv[0], fname_inp.c_str(), fname_out.c_str());
    if (llama_model_quantize(fname_inp.c_str(), fname_out.c_str(), &params) != 0) {
        fprintf(stderr, "%s: failed to quantize model from '%s'\n", argv[0], fname_inp.c_str());
        llama_backend_free();
        return 1;
    }
    fprintf(stderr, "%s: total time = %.2f ms\n", argv[0], (double) (llama_time_us() - t_start_us) / 1000.0);
    llama_backend_free();
    return 0;
}
