// Fuzz target of the checkpoint reader. An input that starts with the
// pickle protocol marker is scanned as a data.pkl stream against a fixed
// archive of storages; any other input is a whole checkpoint archive,
// registered and then loaded into host tensors of the recorded shapes.

#include "fuzz-input.h"
#include "sd-load-records.h"
#include "model.h"
#include "zip.h"

#include <string>

using namespace SD_NS;

namespace {

// Storages "archive/data/0" .. "3" of 0, 24, 64 and 4096 bytes.
zip_t * storages() {
    static std::vector<uint8_t> bytes;
    if (bytes.empty()) {
        zip_t * w = zip_stream_open(nullptr, 0, 0, 'w');
        const size_t sizes[] = { 0, 24, 64, 4096 };
        std::vector<uint8_t> data(4096, 0x3c);
        for (int i = 0; i < 4; i++) {
            zip_entry_open(w, ("archive/data/" + std::to_string(i)).c_str());
            zip_entry_write(w, data.data(), sizes[i]);
            zip_entry_close(w);
        }
        void * buf = nullptr;
        size_t n = 0;
        zip_stream_copy(w, &buf, &n);
        zip_stream_close(w);
        bytes.assign((uint8_t *) buf, (uint8_t *) buf + n);
        free(buf);
    }
    return zip_stream_open((const char *) bytes.data(), bytes.size(), 0, 'r');
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    ModelLoader loader;
    if (size > 0 && data[0] == 0x80) {
        zip_t * zip = storages();
        const bool parsed = loader.parse_data_pkl(data, size, zip, "archive/", 0, "");
        zip_stream_close(zip);
        // as for a whole file, a stream that yields no tensor is refused
        return fuzz_verdict(parsed && !loader.tensor_records.empty());
    }
    // an archive is accepted when it registers and its records load
    if (!loader.init_from_ckpt_file(fuzz_input_path(data, size))) {
        return fuzz_verdict(false);
    }
    loader.get_sd_version();
    loader.get_params_mem_size(nullptr, GGML_TYPE_Q4_0);
    return fuzz_verdict(sd_fuzz_load_records(loader, GGML_TYPE_F32));
}
