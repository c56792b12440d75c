// The second-generation quantizer: an FP32 or FP16 version-100 file in, a
// version-100 file out whose matrices are quantized in the library's legacy
// block layouts, which the second-generation runtime reads.

#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "rwkv-output.h"
#include "rwkv-v2.h"
#include "rwkv.h"

using namespace lantern_rwkv;

namespace {

// Rewrites a model file record by record, replacing the data of its layer matrices with quantized
// blocks and copying the other records. The driver picks the target format, opens both files, lets
// the header through with its type changed, and repeats the record step until it reports the end
// or a failure. Buffers, byte totals and the histogram live in one run structure passed to each
// step. The output is committed only after the last record succeeded, and the summary is printed
// after that. The exported C function wraps the whole run and turns exceptions into a false
// return.
constexpr int HIST_BINS = 16;

// The shape shared by the library's quantizers: n is the total number of values, k the length of a
// row, and the result the number of bytes written to dst.
typedef size_t (*quantize_fn)(const float * src, void * dst, int n, int k, int64_t * hist);

// Two numberings meet here: type is the library's own enum, used for block sizes, and rwkv_type is
// the number written to the file.
struct format {
    const char * name;
    enum ggml_v2_type type;
    int32_t rwkv_type;
    quantize_fn quantize;
};

// Each rwkv_type must be the index at which rwkv_v2_type_of holds the same library type, or the
// loader would read the blocks as another format. Q4_2, for instance, is 5 in both places.
const format FORMATS[] = {
    { "Q4_0", GGML_V2_TYPE_Q4_0, 2, ggml_v2_quantize_q4_0_v2 }, { "Q4_1", GGML_V2_TYPE_Q4_1, 3, ggml_v2_quantize_q4_1_v2 },
    { "Q4_2", GGML_V2_TYPE_Q4_2, 5, ggml_v2_quantize_q4_2_v2 }, { "Q5_0", GGML_V2_TYPE_Q5_0, 7, ggml_v2_quantize_q5_0_v2 },
    { "Q5_1", GGML_V2_TYPE_Q5_1, 8, ggml_v2_quantize_q5_1_v2 }, { "Q8_0", GGML_V2_TYPE_Q8_0, 9, ggml_v2_quantize_q8_0_v2 },
};

struct file_closer {
    void operator()(FILE * file) const { fclose(file); }
};

// Prints nothing on failure; the callers attach the message that fits the field.
bool read_int32(FILE * file, int32_t & out) {
    return fread(&out, 4, 1, file) == 1;
}

bool write_int32(FILE * file, int32_t value) {
    return fwrite(&value, 4, 1, file) == 1;
}

// A position that cannot be read gives 0, so the length checks that use it refuse the record.
uint64_t remaining(FILE * file, uint64_t size) {
    const off_t at = ftello(file);
    return at < 0 || (uint64_t) at >= size ? 0 : size - (uint64_t) at;
}

// The header copied, the data type replaced by the target's.
bool copy_header(FILE * finp, FILE * fout, const format * target) {
    int32_t magic, format_version, n_vocab, n_embed, n_layer, data_type;
    // Each field is written only after its check, in the order in which it was read, so the output
    // header keeps the input's layout.
    RWKV_V2_ENSURE(false, read_int32(finp, magic), "fread(&magic, 4, 1, finp) == 1", "Failed to read the header");
    RWKV_V2_ENSURE(false, magic == RWKV_V2_FILE_MAGIC, "magic == RWKV_V2_FILE_MAGIC", "Unexpected magic value %d",
                   magic);
    write_int32(fout, magic);
    RWKV_V2_ENSURE(false, read_int32(finp, format_version), "fread(&format_version, 4, 1, finp) == 1",
                   "Failed to read the header");
    RWKV_V2_ENSURE(false, format_version == RWKV_V2_FILE_VERSION, "format_version == RWKV_V2_FILE_VERSION",
                   "Unsupported file version %d", format_version);
    write_int32(fout, format_version);
    // The operands of && run from left to right, which is what keeps these reads in file order.
    RWKV_V2_ENSURE(false, read_int32(finp, n_vocab) && read_int32(finp, n_embed) && read_int32(finp, n_layer) &&
                              read_int32(finp, data_type),
                   "header read", "Failed to read the header");
    // Only the header's type is judged here. Records carry their own type, and copy_record checks
    // it again for each matrix it quantizes.
    RWKV_V2_ENSURE(false, data_type == 0 || data_type == 1, "data_type == 0 || data_type == 1",
                   "Unsupported data type %d, only FP32 and FP16 can be quantized", data_type);
    write_int32(fout, n_vocab);
    write_int32(fout, n_embed);
    write_int32(fout, n_layer);
    // The one header field that changes. Vectors, the embedding and the head still keep their own
    // types in their records.
    write_int32(fout, target->rwkv_type);
    return true;
}

// What the records of one file share: the files, the target, the buffers
// reused from record to record and the totals.
struct quantize_run {
    // Borrowed, like the output below: the driver's holders close both files, so a run must not
    // outlive them.
    FILE *                      finp;
    FILE *                      fout;
    uint64_t                    in_size;
    const format *              target;
    std::vector<float>          values;
    std::vector<ggml_v2_fp16_t> halves;
    std::vector<uint8_t>        quantized;
    std::vector<uint8_t>        raw;
    // Sums of the per-matrix histograms; they have to start at zero because each record adds to
    // them.
    int64_t                     hist_all[HIST_BINS];
    uint64_t                    total_in;
    uint64_t                    total_out;
};

// Three results, since the end of the input is a normal finish and must not be mistaken for a
// failure.
enum record_result { record_failed, record_end, record_copied };

// The next record copied, its matrix quantized unless it is a vector or one
// of the embeddings.
record_result copy_record(quantize_run & run) {
    FILE * finp = run.finp;
    FILE * fout = run.fout;
    const uint64_t in_size = run.in_size;
    const format * target = run.target;
    // References, not copies: the buffers keep their capacity from one record to the next, and the
    // totals below change in the run itself.
    std::vector<float> & values = run.values;
    std::vector<ggml_v2_fp16_t> & halves = run.halves;
    std::vector<uint8_t> & quantized = run.quantized;
    std::vector<uint8_t> & raw = run.raw;
    int64_t * hist_all = run.hist_all;
    uint64_t & total_in = run.total_in;
    uint64_t & total_out = run.total_out;

    int32_t n_dims, key_length, parameter_data_type;
    const size_t got = fread(&n_dims, 4, 1, finp);
    // A clean end is recognised only at the first field of a record, where 1 to 3 leftover bytes
    // also count as the end. Running out later is a failure.
    if (got != 1 && feof(finp)) {
        return record_end;
    }
    RWKV_V2_ENSURE(record_failed, got == 1 && read_int32(finp, key_length) && read_int32(finp, parameter_data_type),
                   "record header read", "The input ends inside a record header");
    RWKV_V2_ENSURE(record_failed, parameter_data_type >= 0 && parameter_data_type < RWKV_V2_FORMAT_TYPE_COUNT,
                   "parameter_data_type >= 0 && parameter_data_type < RWKV_V2_FORMAT_TYPE_COUNT",
                   "Invalid parameter data type %d", parameter_data_type);
    const enum ggml_v2_type parameter_ggml_v2_type = rwkv_v2_type_of(parameter_data_type);
    RWKV_V2_ENSURE(record_failed, parameter_ggml_v2_type != GGML_V2_TYPE_COUNT,
                   "parameter_ggml_v2_type != GGML_V2_TYPE_UNKNOWN", "Invalid parameter data type %d",
                   parameter_data_type);
    RWKV_V2_ENSURE(record_failed, n_dims == 1 || n_dims == 2, "n_dims == 1 || n_dims == 2",
                   "Unsupported dimension count %d", n_dims);
    RWKV_V2_ENSURE(record_failed, key_length > 0, "key_length > 0", "Non-positive key length %d", key_length);
    // The second extent stays 1 for a vector, so the count and the positivity check work for both
    // shapes.
    int32_t ne[2] = { 1, 1 };
    for (int i = 0; i < n_dims; i++) {
        RWKV_V2_ENSURE(record_failed, read_int32(finp, ne[i]), "extent read", "The input ends inside a record header");
    }
    RWKV_V2_ENSURE(record_failed, ne[0] > 0 && ne[1] > 0, "ne[0] > 0 && ne[1] > 0", "Unsupported parameter shape %d x %d",
                   ne[0], ne[1]);
    const uint64_t count = (uint64_t) ne[0] * ne[1];
    RWKV_V2_ENSURE(record_failed, (uint64_t) key_length <= remaining(finp, in_size), "key read", "Failed to read parameter key");
    std::string name(key_length, '\0');
    RWKV_V2_ENSURE(record_failed, fread(&name[0], 1, key_length, finp) == (size_t) key_length, "key read",
                   "Failed to read parameter key");
    printf("%48s - [%5d, %5d], type = %6s ", name.c_str(), ne[0], ne[1], ggml_v2_type_name(parameter_ggml_v2_type));
    // Counted in the record's own type and used only for the printed summary, so rounding through
    // floating point does no harm to the output.
    total_in += (uint64_t) (count * ggml_v2_type_sizef(parameter_ggml_v2_type));

    // "blocks.0.att.key.weight" has two dimensions and is quantized; "ln_out.weight" has one and
    // is copied. The names must match exactly to be exempt.
    const bool to_quantize = n_dims == 2 && name != "emb.weight" && name != "head.weight";
    if (to_quantize) {
        RWKV_V2_ENSURE(record_failed, parameter_data_type == 0 || parameter_data_type == 1,
                       "parameter_data_type == 0 || parameter_data_type == 1",
                       "Unsupported parameter data type %d, only FP32 and FP16 can be quantized",
                       parameter_data_type);
        // The routines write whole blocks per row: a partial block would
        // go past the output.
        const int block = ggml_v2_blck_size(target->type);
        // The limit on the count belongs to the quantizer call below, which takes it as an int.
        // For blocks of 32, a width of 100 is refused and 128 accepted.
        RWKV_V2_ENSURE(record_failed, ne[0] % block == 0 && count <= INT32_MAX, "ne[0] % block == 0",
                       "Tensor %s width %u is not a multiple of %d", name.c_str(), (unsigned) ne[0], block);
    }
    const size_t value_bytes = parameter_data_type == 0 ? 4 : 2;
    // Checked before the buffers grow, so that extents the file cannot back do not cause a huge
    // allocation. Both extents are below 2^31, so even count * 4 stays under 2^64.
    RWKV_V2_ENSURE(record_failed, count * value_bytes <= remaining(finp, in_size), "data read",
                   "Failed to read parameter data of %s", name.c_str());
    if (to_quantize) {
        values.resize(count);
        if (parameter_data_type == 1) {
            halves.resize(count);
            RWKV_V2_ENSURE(record_failed, fread(halves.data(), 2, count, finp) == count, "data read",
                           "Failed to read parameter data of %s", name.c_str());
            // The quantizers take 32-bit floats, so half-precision input is widened first. The
            // conversion relies on the tables that quantize() sets up before opening the files.
            for (uint64_t i = 0; i < count; i++) {
                values[i] = ggml_v2_fp16_to_fp32(halves[i]);
            }
        } else {
            RWKV_V2_ENSURE(record_failed, fread(values.data(), 4, count, finp) == count, "data read",
                           "Failed to read parameter data of %s", name.c_str());
        }
        // Must happen before the record header is written below, which stores this type. Reading
        // the data first also means that a short read stops before any part of this record is
        // written.
        parameter_data_type = target->rwkv_type;
    } else {
        raw.resize(count * value_bytes);
        RWKV_V2_ENSURE(record_failed, fread(raw.data(), 1, raw.size(), finp) == raw.size(), "data read",
                       "Failed to read parameter data of %s", name.c_str());
    }

    // Same order as the reading side expects: dimension count, key length, type, extents, key,
    // data.
    write_int32(fout, n_dims);
    write_int32(fout, key_length);
    write_int32(fout, parameter_data_type);
    for (int i = 0; i < n_dims; i++) {
        write_int32(fout, ne[i]);
    }
    fwrite(name.data(), 1, name.size(), fout);

    if (to_quantize) {
        printf("quantizing... ");
        // Room for unquantized floats is an upper bound, since the formats offered need fewer than
        // 4 bytes per value. Only the size returned by the quantizer is written.
        quantized.resize(count * sizeof(float));
        // Cleared for each matrix, because the quantizer adds to the bins it is given.
        int64_t hist[HIST_BINS] = {};
        const size_t size = target->quantize(values.data(), quantized.data(), (int) count, ne[0], hist);
        fwrite(quantized.data(), 1, size, fout);
        total_out += size;
        // The first figure is the size as 32-bit floats, even for FP16 input: a 1024 x 1024 FP16
        // matrix shows 4.00 MB here but adds only 2 MB to total_in.
        printf("size = %8.2f MB -> %8.2f MB | hist: ", count * 4 / 1024.0 / 1024.0, size / 1024.0 / 1024.0);
        for (int i = 0; i < HIST_BINS; i++) {
            printf("%5.3f ", hist[i] / (double) count);
            hist_all[i] += hist[i];
        }
        printf("\n");
    } else {
        printf("size = %8.3f MB\n", raw.size() / 1024.0 / 1024.0);
        fwrite(raw.data(), 1, raw.size(), fout);
        total_out += raw.size();
    }
    return record_copied;
}

// The totals cover tensor data only, not the header, record headers or keys, so they come out a
// little below the file sizes. The ratio is 0 when no data was written.
void print_summary(const quantize_run & run) {
    const uint64_t total_in = run.total_in, total_out = run.total_out;
    const int64_t * hist_all = run.hist_all;
    printf("original size     = %8.2f MB\n", total_in / 1024.0 / 1024.0);
    printf("quantized size    = %8.2f MB\n", total_out / 1024.0 / 1024.0);
    printf("compression ratio = %8.2f\n", total_out > 0 ? total_in / (double) total_out : 0.0);
    int64_t sum = 0;
    for (int i = 0; i < HIST_BINS; i++) {
        sum += hist_all[i];
    }
    printf("hist: ");
    for (int i = 0; i < HIST_BINS; i++) {
        // Nothing quantized: zeros, not a division by 0.
        printf("%5.3f ", sum > 0 ? hist_all[i] / (double) sum : 0.0);
    }
    printf("\n");
}

// The format name is settled before either file is opened, so a misspelt name leaves the output
// path alone. The comparison is case-sensitive: "q4_0" is not found.
bool quantize(const char * input_path, const char * output_path, const char * format_name) {
    const format * target = nullptr;
    for (const format & f : FORMATS) {
        if (strcmp(f.name, format_name) == 0) {
            target = &f;
        }
    }
    const int format_type = target != nullptr ? target->type : -1;
    RWKV_V2_ENSURE(false, format_type != -1, "format_type != -1", "Unsupported format \"%s\"", format_name);

    // The conversion tables exist once a context was made.
    ggml_v2_free(ggml_v2_init({ 0, nullptr, false }));
    printf("Loading model from '%s'\n", input_path);

    std::unique_ptr<FILE, file_closer> in_holder(fopen(input_path, "rb"));
    FILE * finp = in_holder.get();
    RWKV_V2_ENSURE(false, finp, "finp", "Failed to open %s for reading", input_path);
    struct stat st;
    RWKV_V2_ENSURE(false, fstat(fileno(finp), &st) == 0, "fstat(fileno(finp), &st) == 0", "Failed to stat %s",
                   input_path);
    const uint64_t in_size = (uint64_t) st.st_size;
    rwkv_output_file out_file;
    // The input has to be open already, because its handle is passed along to tell whether both
    // paths lead to the same file. That case has its own result and message; other failures show
    // as a null file below.
    const rwkv_output_file::open_result opened = out_file.open(output_path, finp);
    RWKV_V2_ENSURE(false, opened != rwkv_output_file::SAME_AS_INPUT, "output != input", "Output %s is the input file",
                   output_path);
    FILE * fout = out_file.file();
    RWKV_V2_ENSURE(false, fout, "fout", "Failed to open %s for writing", output_path);

    if (!copy_header(finp, fout, target)) {
        return false;
    }

    // The values follow the order of the fields, and the empty braces give empty buffers and a
    // zeroed histogram.
    quantize_run run = { finp, fout, in_size, target, {}, {}, {}, {}, {}, 0, 0 };
    for (;;) {
        const record_result copied = copy_record(run);
        if (copied == record_failed) {
            return false;
        }
        if (copied == record_end) {
            break;
        }
    }
    // The only commit, reached after a clean end of the input; the failure returns above leave
    // without it.
    RWKV_V2_ENSURE(false, out_file.commit(), "out_file.commit()", "Failed to write %s", output_path);

    print_summary(run);
    return true;
}

}  // namespace

extern "C" bool rwkv_v2_quantize_model_file(const char * input_path, const char * output_path,
                                            const char * format_name) {
    // Exceptions must not cross the C interface. The buffer and name allocations can throw, for
    // instance std::bad_alloc, and both handlers report and then fall through to the false return.
    try {
        return quantize(input_path, output_path, format_name);
    } catch (const std::exception & e) {
        rwkv_v2_fail(__FILE__, __LINE__, __func__, "%s: %s", __func__, e.what());
    } catch (...) {
        rwkv_v2_fail(__FILE__, __LINE__, __func__, "%s: unknown failure", __func__);
    }
    return false;
}
