// sd-ckpt: a person's way into zip archives and zipped PyTorch checkpoints.
//
//   sd-ckpt entries ARCHIVE          every entry: index, sizes, CRC-32, name
//   sd-ckpt tensors CHECKPOINT       the tensor records the checkpoint reader finds
//   sd-ckpt gguf CHECKPOINT OUT.gguf [TYPE]
//                                    those tensors, under their internal names, in a
//                                    GGUF file (TYPE: f32, f16, q8_0, ...; default: keep)
//
// Exits 1 when the file cannot be read or written.

#include "model.h"
#include "stable-diffusion.h"
#include "util.h"
#include "zip.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

static int usage() {
    fprintf(stderr, "usage: sd-ckpt entries ARCHIVE | tensors CHECKPOINT | gguf CHECKPOINT OUT.gguf [TYPE]\n");
    return 2;
}

static int cmd_entries(const char * path) {
    int err = 0;
    zip_t * zip = zip_openwitherror(path, 0, 'r', &err);
    if (zip == nullptr) {
        fprintf(stderr, "sd-ckpt: cannot open '%s': %s\n", path, zip_strerror(err));
        return 1;
    }
    const int64_t n = zip_entries_total(zip);
    for (int64_t i = 0; i < n; i++) {
        const int rc = zip_entry_openbyindex(zip, (size_t) i);
        if (rc != 0) {
            fprintf(stderr, "sd-ckpt: entry %" PRId64 ": %s\n", i, zip_strerror(rc));
            zip_close(zip);
            return 1;
        }
        printf("%" PRId64 " %" PRIu64 " %" PRIu64 " %08x %s%s\n", i, zip_entry_size(zip), zip_entry_comp_size(zip),
               zip_entry_crc32(zip), zip_entry_name(zip), zip_entry_isdir(zip) == 1 ? " (folder)" : "");
        zip_entry_close(zip);
    }
    printf("%" PRId64 " entries\n", n);
    zip_close(zip);
    return 0;
}

static bool load(SD_NS::ModelLoader & loader, const char * path) {
    SD_NS::set_sd_log_level(1);
    if (!loader.init_from_ckpt_file(path)) {
        fprintf(stderr, "\nsd-ckpt: cannot read '%s'\n", path);
        return false;
    }
    return true;
}

static int cmd_tensors(const char * path) {
    SD_NS::ModelLoader loader;
    if (!load(loader, path)) {
        return 1;
    }
    printf("\n");
    for (const auto & t : loader.tensor_records) {
        printf("%s | entry %d | offset %zu\n", t.to_string().c_str(), t.index_in_zip, t.offset);
    }
    printf("%zu tensors\n", loader.tensor_records.size());
    return 0;
}

static int cmd_gguf(const char * path, const char * out, const char * type_name) {
    const int type = SD_NS::type_from_name(type_name);
    if (type < 0) {
        fprintf(stderr, "sd-ckpt: unknown type '%s'\n", type_name);
        return 2;
    }
    SD_NS::ModelLoader loader;
    if (!load(loader, path)) {
        return 1;
    }
    const bool ok = loader.save_to_gguf_file(out, (ggml_type) type);
    printf("\n%s\n", ok ? "written" : "writing failed");
    return ok ? 0 : 1;
}

int main(int argc, char ** argv) {
    if (argc == 3 && strcmp(argv[1], "entries") == 0) {
        return cmd_entries(argv[2]);
    }
    if (argc == 3 && strcmp(argv[1], "tensors") == 0) {
        return cmd_tensors(argv[2]);
    }
    if ((argc == 4 || argc == 5) && strcmp(argv[1], "gguf") == 0) {
        return cmd_gguf(argv[2], argv[3], argc == 5 ? argv[4] : "keep");
    }
    return usage();
}
