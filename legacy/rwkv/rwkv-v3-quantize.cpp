// The third-generation quantizer: an FP32 or FP16 model file in, a
// version-101 file out whose matrices (every 2-D FP32 or FP16 record but
// the embedding and the head) are quantized to the target type.

#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <new>
#include <string>

#include "rwkv-v3-error.h"
#include "rwkv-v3-file.h"
#include "rwkv-output.h"
#include "rwkv-v3-future.h"
#include "rwkv.h"

namespace lantern_rwkv {

namespace {

// Length of each histogram, including the one that ggml_v3_quantize_chunk adds its counts to.
constexpr int HIST_BINS = 16;

struct file_closer {
    void operator()(FILE * file) const { fclose(file); }
};

void say(const char * format, ...) __attribute__((format(printf, 1, 2)));
// Progress output obeys the same switch as error messages, so a caller that silences errors also
// gets no progress lines. The format attribute on the declaration lets the compiler check the
// arguments.
void say(const char * format, ...) {
    if (!global_print_errors) {
        return;
    }
    va_list args;
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
}

}  // namespace

namespace {

// Matrices are quantized; vectors, the embedding and the head are copied.
bool is_quantized_record(const rwkv_tensor_header & header, const std::string & name) {
    // Both passes ask this question, and the buffers sized in the first are right only if the
    // second gets the same answer. So it must be asked before the record's data_type is changed.
    // Records in any other type, such as already quantized ones, are copied.
    return (header.data_type == TYPE_FP32 || header.data_type == TYPE_FP16) && header.dim_count == 2 &&
           name != "emb.weight" && name != "head.weight";
}

// What the first pass finds: the sizes of the buffers and of the widest key.
struct record_sizes {
    size_t max_in  = 0;
    size_t max_out = 0;
    size_t max_key = 0;
};

// The first pass, from the first record to the end of the file: the buffer
// sizes, and every record to quantize must be whole blocks wide.
bool size_records(FILE * in, uint64_t in_size, enum ggml_v3_type out_type, record_sizes & sizes) {
    // The number of values the target type packs into one block; a row can only be stored as whole
    // blocks.
    const int block = ggml_v3_blck_size(out_type);
    std::string name;
    while ((uint64_t) ftello(in) < in_size) {
        rwkv_tensor_header header;
        RWKV_ENSURE(RWKV_ERROR_FILE, rwkv_fread_tensor_header(in, header));
        RWKV_ENSURE_MSG(RWKV_ERROR_FILE | RWKV_ERROR_FILE_READ, rwkv_fread_string(in, header.key_length, name),
                        "Failed to read tensor name");
        const size_t size = header.size();
        // a seek past the end succeeds: the data must be in the file before
        // the buffers are sized by it
        const uint64_t at = (uint64_t) ftello(in);
        RWKV_ENSURE_MSG(RWKV_ERROR_FILE | RWKV_ERROR_DATA, at <= in_size && size <= in_size - at,
                        "Tensor data of %s runs past the end of the file", name.c_str());
        RWKV_ENSURE_MSG(RWKV_ERROR_FILE | RWKV_ERROR_DATA, fseeko(in, (off_t) size, SEEK_CUR) == 0,
                        "Failed to skip tensor data of %s", name.c_str());
        // The cast makes the product 64 bits wide: 65536 * 65536 would wrap to 0 in 32 bits.
        const uint64_t elements = (uint64_t) header.width * (header.dim_count == 1 ? 1 : header.height);
        if (is_quantized_record(header, name)) {
            // With blocks of 32, a width of 768 passes as 24 blocks, while 770 leaves 2 values
            // over and is refused. The upper bound is there because the second pass hands the
            // width to the library as an int.
            RWKV_ENSURE_MSG(RWKV_ERROR_ARGS | RWKV_ERROR_DIMENSION, header.width % block == 0 && header.width <= INT32_MAX,
                            "Tensor %s width %u is not a multiple of %d", name.c_str(), header.width, block);
            // Sized for FP32 whatever the input type, since FP16 matrices are expanded before they
            // are quantized. A 1024 x 1024 FP16 matrix takes 2 MiB in the file but 4 MiB here.
            sizes.max_in  = std::max<uint64_t>(sizes.max_in, elements * sizeof(float));
            sizes.max_out = std::max<uint64_t>(sizes.max_out,
                                               rwkv_future_tensor::size(out_type, header.width, header.height));
        }
        sizes.max_in = std::max(sizes.max_in, size);
        // FP16 data is read into the output buffer, even for records that are merely copied, so
        // that buffer must hold its raw size too.
        if (header.data_type == TYPE_FP16) {
            sizes.max_out = std::max(sizes.max_out, size);
        }
        sizes.max_key = std::max<size_t>(sizes.max_key, header.key_length);
    }
    return true;
}

// Both ratios fall back to 0 when their divisor is 0, as for a file with no records or one in
// which nothing was quantized.
void print_summary(uint64_t orig_total, uint64_t new_total, const int64_t * hist_all) {
    say("original size     = %8.2f MB\n", orig_total / 1048576.0);
    say("quantized size    = %8.2f MB\n", new_total / 1048576.0);
    say("compression ratio = %8.2f\n", new_total > 0 ? (double) ((float) orig_total / (float) new_total) : 0.0);
    int64_t sum = 0;
    for (int i = 0; i < HIST_BINS; i++) {
        sum += hist_all[i];
    }
    say("hist: ");
    for (int i = 0; i < HIST_BINS; i++) {
        say("%5.3f ", sum > 0 ? (double) ((float) hist_all[i] / (float) sum) : 0.0);
    }
    say("\n");
}

}  // namespace

bool rwkv_quantize_model_file_impl(const char * in_path, const char * out_path, const char * type_name) {
    global_last_error = RWKV_ERROR_NONE;
    const uint32_t rwkv_type = rwkv_type_from_string(type_name);
    // GGML_V3_TYPE_COUNT marks a type with no counterpart in the library. It is tested first, so
    // that ggml_v3_is_quantized never sees it.
    const enum ggml_v3_type out_type = rwkv_type_to_ggml[rwkv_type];
    RWKV_ENSURE_MSG(RWKV_ERROR_ARGS | RWKV_ERROR_DATA_TYPE,
                    out_type != GGML_V3_TYPE_COUNT && ggml_v3_is_quantized(out_type),
                    "Unsupported output data type (%s)", rwkv_type_to_string[rwkv_type]);
    say("Loading model from '%s'\n", in_path);

    std::unique_ptr<FILE, file_closer> in_file(fopen(in_path, "rb"));
    RWKV_ENSURE_MSG(RWKV_ERROR_FILE | RWKV_ERROR_FILE_OPEN, in_file != nullptr, "Failed to open %s for reading", in_path);
    struct stat in_stat;
    RWKV_ENSURE_MSG(RWKV_ERROR_FILE | RWKV_ERROR_FILE_STAT, fstat(fileno(in_file.get()), &in_stat) == 0,
                    "failed to stat file %s", in_path);
    const uint64_t in_size = (uint64_t) in_stat.st_size;
    rwkv_output_file out_file;
    // The input is already open and is passed along so that an output path naming the same file
    // can be told apart from an ordinary failure to open.
    const rwkv_output_file::open_result opened = out_file.open(out_path, in_file.get());
    RWKV_ENSURE_MSG(RWKV_ERROR_FILE | RWKV_ERROR_FILE_OPEN, opened != rwkv_output_file::SAME_AS_INPUT,
                    "Output %s is the input file", out_path);
    RWKV_ENSURE_MSG(RWKV_ERROR_FILE | RWKV_ERROR_FILE_OPEN, opened == rwkv_output_file::OPENED,
                    "Failed to open %s for writing", out_path);

    rwkv_file_header in_header;
    // Reading the header also leaves the file at the first record, which is where size_records has
    // to start.
    RWKV_ENSURE_MSG(RWKV_ERROR_FILE, rwkv_fread_file_header(in_file.get(), in_header), "Invalid file header");
    const enum ggml_v3_type in_type = rwkv_type_to_ggml[in_header.data_type];
    RWKV_ENSURE_MSG(RWKV_ERROR_FILE, in_type == GGML_V3_TYPE_F32 || in_type == GGML_V3_TYPE_F16,
                    "Unsupported input data type (%s); needs to be FP32 or FP16",
                    rwkv_type_to_string[in_header.data_type]);
    // All other header fields carry over from the input unchanged.
    rwkv_file_header out_header = in_header;
    out_header.version = RWKV_FILE_VERSION_1;
    out_header.data_type = rwkv_type_from_ggml[out_type];
    RWKV_ENSURE_MSG(RWKV_ERROR_FILE, rwkv_fwrite_file_header(out_file.file(), out_header),
                    "Failed to write file header");

    // The conversion tables exist once a context was made.
    ggml_v3_free(ggml_v3_init({ 0, nullptr, true }));

    // First pass: the buffer sizes, and every record to quantize must be
    // whole blocks wide.
    record_sizes sizes;
    if (!size_records(in_file.get(), in_size, out_type, sizes)) {
        return false;
    }
    const size_t max_in = sizes.max_in, max_out = sizes.max_out, max_key = sizes.max_key;
    // Rewinds to the first record for the second pass.
    RWKV_ENSURE_MSG(RWKV_ERROR_FILE | RWKV_ERROR_FILE_READ,
                    fseeko(in_file.get(), sizeof(struct rwkv_file_header), SEEK_SET) == 0, "Failed to seek in file");

    // One allocation serves both buffers, input first and output after it. The extra byte keeps
    // the size above zero when the file has no records.
    std::unique_ptr<uint8_t[]> scratch(new (std::nothrow) uint8_t[max_in + max_out + 1]);
    RWKV_ENSURE_MSG(RWKV_ERROR_ALLOC, scratch != nullptr, "Failed to allocate buffer");
    uint8_t * in_buf = scratch.get();
    uint8_t * out_buf = scratch.get() + max_in;

    int64_t hist_all[HIST_BINS] = {};
    uint64_t orig_total = 0, new_total = 0;
    while ((uint64_t) ftello(in_file.get()) < in_size) {
        rwkv_tensor tensor;
        rwkv_tensor_header & header = tensor.header;
        RWKV_ENSURE_MSG(RWKV_ERROR_MODEL, rwkv_fread_tensor_header(in_file.get(), header), "Failed to read tensor header");
        RWKV_ENSURE_MSG(RWKV_ERROR_MODEL, rwkv_fread_string(in_file.get(), header.key_length, tensor.name),
                        "Failed to read tensor name");
        const char * key = tensor.name.c_str();
        say("%*s - [%5u, %5u], type = %6s ", (int) max_key, key, header.width, header.height,
            rwkv_type_to_string[header.data_type]);
        const size_t orig_size = header.size();
        // FP16 data starts in the output buffer so that the input buffer is free to receive its
        // FP32 expansion. Once expanded, the halves are no longer needed and the quantized rows
        // may overwrite them.
        uint8_t * data = header.data_type == TYPE_FP16 ? out_buf : in_buf;
        RWKV_ENSURE_MSG(RWKV_ERROR_MODEL, rwkv_fread_data(in_file.get(), orig_size, data),
                        "\nFailed to read tensor data of %s", key);
        size_t new_size = orig_size;
        if (is_quantized_record(header, tensor.name)) {
            say("quantizing... ");
            const uint64_t elements = (uint64_t) header.width * header.height;
            if (header.data_type == TYPE_FP16) {
                const ggml_v3_fp16_t * half = (const ggml_v3_fp16_t *) out_buf;
                // Converted row by row because the library takes the length as an int: a row's
                // width was checked to fit, the whole matrix might not.
                for (uint64_t r = 0; r < header.height; r++) {
                    ggml_v3_fp16_to_fp32_row(half + r * header.width, (float *) in_buf + r * header.width,
                                             (int) header.width);
                }
            }
            int64_t hist[HIST_BINS] = {};
            const size_t row_bytes = rwkv_future_tensor::size(out_type, header.width, 1);
            new_size = 0;
            // Rows are whole blocks, so they lie end to end without padding. If 32 values take 18
            // bytes, a row of 64 takes 36 and row 2 starts at byte 72. The start index stays 0
            // because both pointers are already advanced to the row.
            for (uint64_t r = 0; r < header.height; r++) {
                new_size += ggml_v3_quantize_chunk(out_type, (const float *) in_buf + r * header.width,
                                                   out_buf + r * row_bytes, 0, (int) header.width, hist);
            }
            // Changed only now, because the FP16 test above needed the type as read; the record is
            // then written with its new type.
            header.data_type = rwkv_type;
            data = out_buf;
            say("size = %8.2f MB -> %8.2f MB | hist: ", orig_size / 1048576.0, new_size / 1048576.0);
            for (int i = 0; i < HIST_BINS; i++) {
                say("%5.3f ", (double) ((float) hist[i] / (float) elements));
                hist_all[i] += hist[i];
            }
            say("\n");
        } else {
            say("size = %8.3f MB\n", orig_size / 1048576.0);
        }
        tensor.data = data;
        RWKV_ENSURE_MSG(RWKV_ERROR_FILE_WRITE, rwkv_fwrite_tensor(out_file.file(), tensor), "Failed to write tensor %s",
                        key);
        // The totals count tensor data only, not the headers and names.
        orig_total += orig_size;
        new_total += new_size;
    }
    // Reached only when every record has been written; all the failing returns above skip the
    // commit.
    RWKV_ENSURE_MSG(RWKV_ERROR_FILE_WRITE, out_file.commit(), "Failed to write %s", out_path);

    print_summary(orig_total, new_total, hist_all);
    return true;
}

}  // namespace lantern_rwkv

// The C entry point. The work runs as a lambda inside rwkv_guard, which also receives this
// function's name and false.
extern "C" bool rwkv_quantize_model_file(const char * input_path, const char * output_path, const char * type_name) {
    return lantern_rwkv::rwkv_guard(__func__, false, [&] {
        return lantern_rwkv::rwkv_quantize_model_file_impl(input_path, output_path, type_name);
    });
}
