// Re-quantizes a GGUF model file through the runtime's quantizer:
//
//   quantize [options] IN.gguf OUT.gguf TYPE [NTHREADS]
//
// TYPE is a file-type name (Q4_K_M, Q8_0, ...), its number, or COPY (every
// tensor copied). Exits 0 when OUT was written, 1 when the quantizer refused,
// 2 on a bad command line.

#include "llama-ftype.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// One of the tool's names of a file type, from the runtime's table: its own
// name (with the line of help of the listed ones) or a shorter one.
struct ftype_name {
    // Can be null; parse_ftype passes over such rows.
    const char * name;
    llama_ftype ftype;
    const char * help; // nullptr: not listed
    // Set for the shorter names, which usage() prints as a reference to the type's own name.
    bool alias;
};

// LLAMA_FTYPE_TABLE expands the first macro for a type's own row and the second for an alias. A
// row whose WRITTEN is false gets no help text: its name is still recognized by parse_ftype, but
// usage() does not list it.
#define FTYPE_NAME_ROW(FTYPE, NAME, DISPLAY, TYPE, GUESSED_FROM, WRITTEN, HELP) \
    {NAME, LLAMA_FTYPE_##FTYPE, WRITTEN ? HELP : nullptr, false},
#define FTYPE_NAME_ALIAS(NAME, FTYPE) {NAME, LLAMA_FTYPE_##FTYPE, nullptr, true},
const ftype_name FTYPES[] = {LLAMA_FTYPE_TABLE(FTYPE_NAME_ROW, FTYPE_NAME_ALIAS)};
#undef FTYPE_NAME_ROW
#undef FTYPE_NAME_ALIAS

// Compares without regard to case, so q4_k_m finds Q4_K_M. The length test comes first and keeps
// b[i] inside b. The casts matter because toupper is undefined for negative char values.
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

// Digits only: an empty text, a sign or a space makes it false, so "-1" and "+4" are not numbers
// here.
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
    // the lattice i-quants' names too, so that the runtime can say why it
    // refuses them
    for (const ftype_name & f : FTYPES) {
        // The null test has to come first, since same_text takes the length of the name.
        if (f.name != nullptr && same_text(text, f.name)) {
            ftype = f.ftype;
            return true;
        }
    }
    // At most five digits, so the largest value is 99999 and atoi cannot overflow. The number is
    // not looked up in the table; it goes to the quantizer as given.
    if (is_number(text) && text.size() < 6) {
        ftype = (llama_ftype) atoi(text.c_str());
        return true;
    }
    return false;
}

// An element type by its name ("q8_0", "f16", ...).
bool parse_ggml_type(const std::string & text, ggml_type & type) {
    // Goes through the library's own type names, skipping numbers that have none. The output is
    // left untouched when nothing matches.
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
    // The colon is searched from the equals sign on, so a colon inside the key does not split the
    // text. For x.y=int:5, eq is 3 and colon is 7, which gives the key x.y, the kind int and the
    // value 5.
    const size_t eq    = text.find('=');
    const size_t colon = text.find(':', eq == std::string::npos ? 0 : eq);
    // Refuses a missing or empty key, a key that leaves no room for its terminating zero, and a
    // missing or empty value.
    if (eq == std::string::npos || eq == 0 || eq >= sizeof(llama_model_kv_override::key) ||
        colon == std::string::npos || colon + 1 == text.size()) {
        return false;
    }
    llama_model_kv_override o = {};
    // memcpy adds no terminator; the key ends properly because o was zeroed and eq is smaller than
    // the array.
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
        // Returns from here because a bool sets no end pointer, and the check after the branches
        // dereferences it.
        o.tag        = LLAMA_KV_OVERRIDE_TYPE_BOOL;
        o.bool_value = value == "true";
        out.push_back(o);
        return true;
    } else {
        return false;
    }
    // The whole value must have been consumed: 12x stops at the x and is refused, and so is text
    // with no number in it, where end stays at the start.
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
    // The list comes from the same table that parse_ftype searches, so a new row shows up in both.
    // An alias carries no help of its own and is printed with the name llama_ftype_find gives for
    // its type.
    for (const ftype_name & f : FTYPES) {
        if (f.alias) {
            const char * own = LLAMA_NS::llama_ftype_find(f.ftype)->name;
            printf("  %2d  or  %-7s : the same as %s\n", (int) f.ftype, f.name, own);
        } else if (f.help != nullptr) {
            printf("  %2d  or  %-7s : %s\n", (int) f.ftype, f.name, f.help);
        }
    }
    printf("  COPY    : only copy tensors, no quantizing\n");
}

} // namespace

int main(int argc, char ** argv) {
    llama_model_quantize_params params = llama_model_quantize_default_params();
    std::vector<llama_model_kv_override> overrides;

    // Options come first: the loop ends at the first argument that does not start with "--", and
    // everything from there on is positional.
    int arg = 1;
    for (; arg < argc && strncmp(argv[arg], "--", 2) == 0; ++arg) {
        const std::string opt = argv[arg];
        // An option that needs a value but stands last matches none of its branches and ends in
        // the final one, hence "unknown or incomplete".
        const bool has_value  = arg + 1 < argc;
        if (opt == "--allow-requantize") {
            params.allow_requantize = true;
        } else if (opt == "--leave-output-tensor") {
            params.quantize_output_tensor = false;
        } else if (opt == "--pure") {
            params.pure = true;
        } else if (opt == "--output-tensor-type" && has_value) {
            // The increment steps onto the value, so argv[arg] in the message is the rejected text
            // and the loop goes on behind it.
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

    // IN, OUT and TYPE are required, NTHREADS is optional; an option placed after them counts as a
    // positional argument.
    if (argc - arg < 3 || argc - arg > 4) {
        usage(argv[0]);
        return 2;
    }
    const std::string fname_inp = argv[arg];
    const std::string fname_out = argv[arg + 1];
    const std::string type_text = argv[arg + 2];

    // COPY is no file type, so it is tested before the lookup, and params.ftype then keeps its
    // default.
    if (same_text(type_text, "COPY")) {
        params.only_copy = true;
    } else if (!parse_ftype(type_text, params.ftype)) {
        fprintf(stderr, "%s: invalid quantization type '%s'\n\n", argv[0], type_text.c_str());
        usage(argv[0]);
        return 2;
    }
    if (argc - arg == 4) {
        // Tested before atoi, which would turn plain text into 0 without a sign of error.
        if (!is_number(argv[arg + 3])) {
            fprintf(stderr, "%s: invalid thread count '%s'\n", argv[0], argv[arg + 3]);
            return 2;
        }
        params.nthread = atoi(argv[arg + 3]);
    }
    if (!overrides.empty()) {
        overrides.push_back({}); // the list ends with an empty key
        // Only the address of the vector is stored, so overrides has to live, unchanged, until
        // llama_model_quantize returns.
        params.kv_overrides = &overrides;
    }

    // Every way out from here on calls llama_backend_free, on failure as well as on success; the
    // command line errors above return before there is anything to release.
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
