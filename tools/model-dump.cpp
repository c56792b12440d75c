// Loads a language model the way a host would and prints what the runtime
// found: the load messages with the metadata printout, then every weight
// tensor with its type, shape and buffer. Exits 1 with the error on a file
// that does not load.
//
//   model-dump [--no-mmap] [--vocab-only] MODEL.gguf

#include "llama.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "llama-model.h"

namespace {

std::string last_error;

void log_to_stdout(enum ggml_log_level level, const char * text, void * user_data) {
    (void) user_data;
    if (level == GGML_LOG_LEVEL_ERROR) {
        last_error += text;
    }
    fputs(text, stdout);
}

} // namespace

int main(int argc, char ** argv) {
    struct llama_model_params params = llama_model_default_params();
    const char * path = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--no-mmap") == 0) {
            params.use_mmap = false;
        } else if (strcmp(argv[i], "--vocab-only") == 0) {
            params.vocab_only = true;
        } else if (path == nullptr && argv[i][0] != '-') {
            path = argv[i];
        } else {
            path = nullptr;
            break;
        }
    }
    if (path == nullptr) {
        fprintf(stderr, "usage: %s [--no-mmap] [--vocab-only] MODEL.gguf\n", argv[0]);
        return 2;
    }

    llama_backend_init();
    llama_log_set(log_to_stdout, nullptr);

    struct llama_model * model = llama_load_model_from_file(path, params);
    if (model == nullptr) {
        fprintf(stderr, "%s", last_error.empty() ? "failed to load model\n" : last_error.c_str());
        return 1;
    }

    char desc[256];
    llama_model_desc(model, desc, sizeof(desc));
    printf("\nmodel: %s, %" PRIu64 " parameters, %" PRIu64 " bytes\n", desc, llama_model_n_params(model),
           llama_model_size(model));

    printf("%zu tensors\n", model->named_tensors.size());
    for (const auto & [name, t] : model->named_tensors) {
        printf("  %-32s %-8s [%5" PRId64 ", %5" PRId64 ", %5" PRId64 ", %5" PRId64 "] %s\n", name.c_str(),
               ggml_type_name(t->type), t->ne[0], t->ne[1], t->ne[2], t->ne[3],
               t->buffer ? ggml_backend_buffer_name(t->buffer) : "-");
    }

    llama_free_model(model);
    llama_backend_free();
    return 0;
}
