// The model quantizer: a GGUF model rewritten as one GGUF file whose weights
// take the element types of a file type (through the rules of
// llama-quantize-rules.cpp), converted to F32 and quantized in row chunks on
// worker threads, optionally weighted by an importance matrix. The output is
// written beside its final path and renamed over it once complete.

#include "llama-quantize.h"

#include "llama-ftype.h"
#include "llama-model-load.h"
#include "llama-model-loader.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace LLAMA_NS {

namespace {

using imatrix_map = std::unordered_map<std::string, std::vector<float>>;

constexpr uint32_t QUANTIZATION_VERSION = 2;
// the output context keeps the default alignment, so data is padded to it
constexpr size_t OUTPUT_ALIGNMENT = 32;
// rows are handed out in chunks of at least this many values
constexpr int64_t MIN_CHUNK_SIZE = 32 * 512;

// Element storage that growing leaves uninitialised.
template <typename T> struct no_init {
    T value;
    // A constructor that does nothing stops std::vector::resize from filling new elements with
    // zeros. With a plain float or uint8_t, growing the buffers would write all of their memory
    // once just before the conversion overwrites it.
    no_init() {}
};

// Copies the bytes instead of reading the field as its enumeration, because a C caller may have
// stored a number that is no enumerator, and the compiler may assume that such a value cannot
// occur. Range checks are then done on the plain integer.
template <typename E> int32_t enum_value(const E & field) {
    static_assert(sizeof(E) == sizeof(int32_t), "a 32-bit enumeration");
    int32_t value;
    memcpy(&value, &field, sizeof(value));
    return value;
}

bool contains(const std::string & name, const char * part) {
    return name.find(part) != std::string::npos;
}

// GGML_TYPE_COUNT stands for "no type chosen", so it fails this test just as a number out of range
// does.
bool is_type_set(ggml_type type) {
    return type >= 0 && type < GGML_TYPE_COUNT;
}

std::runtime_error not_writable(ggml_type type) {
    return std::runtime_error(llama_format_string("type %s cannot be quantized by this build", ggml_type_name(type)));
}

// The caller's record with every enumerated field in range.
llama_model_quantize_params sanitized(const llama_model_quantize_params & in) {
    // The file type is left as the caller stored it; llama_model_quantize_internal reads that
    // field through enum_value and looks it up itself.
    llama_model_quantize_params p = in;
    const int32_t output_type = enum_value(in.output_tensor_type);
    const int32_t embd_type   = enum_value(in.token_embedding_type);
    // A number out of range becomes GGML_TYPE_COUNT, which is_type_set reports as not set. A bad
    // tensor type is therefore ignored rather than reported, and the type chosen by the other
    // rules stands.
    p.output_tensor_type   = output_type >= 0 && output_type < GGML_TYPE_COUNT ? (ggml_type) output_type : GGML_TYPE_COUNT;
    p.token_embedding_type = embd_type >= 0 && embd_type < GGML_TYPE_COUNT ? (ggml_type) embd_type : GGML_TYPE_COUNT;
    return p;
}

// Starts count tasks on new threads and waits for them; a task whose thread
// cannot be started runs on the calling thread.
void run_on_threads(int count, const std::function<void(int)> & task, std::vector<std::thread> & workers) {
    // Tasks must not throw: an exception that leaves a thread's function ends the process. They
    // may run in any order or one after another, so each has to write a range of its own. The
    // vector comes in empty, with room reserved by the caller, and is left empty again.
    for (int t = 0; t < count; ++t) {
        try {
            workers.emplace_back(task, t);
        } catch (const std::system_error &) {
            task(t);
        }
    }
    for (std::thread & w : workers) {
        w.join();
    }
    // The same vector serves tensor after tensor. A joined thread left in it would be joined a
    // second time by the next call, and that throws.
    workers.clear();
}

// The F32 form of a tensor's data.
void llama_tensor_dequantize_internal(const struct ggml_tensor * tensor, std::vector<no_init<float>> & output,
                                      std::vector<std::thread> & workers, const size_t nelements, const int nthread) {
    // The buffer grows and never shrinks, so after a large tensor it can hold more than nelements
    // values. Its size says nothing about the current tensor; nelements does.
    if (output.size() < nelements) {
        output.resize(nelements);
    }
    // This cast relies on no_init<float> holding one float and nothing else, so that the array can
    // be addressed as plain floats.
    float * f32_output = (float *) output.data();

    // F16 and the quantized types are converted here. F32 does not get this far, because the
    // caller reads such data in place; it would end in the exception below, as an integer type
    // does.
    ggml_type_traits_t qtype = {};
    if (ggml_is_quantized(tensor->type)) {
        qtype = ggml_internal_get_type_traits(tensor->type);
        if (qtype.to_float == nullptr) {
            throw std::runtime_error(
                llama_format_string("type %s unsupported for integer quantization: no dequantization available",
                                    ggml_type_name(tensor->type)));
        }
    } else if (tensor->type != GGML_TYPE_F16) {
        throw std::runtime_error(
            llama_format_string("cannot dequantize/convert tensor type %s", ggml_type_name(tensor->type)));
    }

    const bool f16 = tensor->type == GGML_TYPE_F16;
    auto convert   = [&](const void * src, float * dst, size_t n) {
        if (f16) {
            ggml_fp16_to_fp32_row((const ggml_fp16_t *) src, dst, (int64_t) n);
        } else {
            qtype.to_float(src, dst, (int64_t) n);
        }
    };

    if (nthread < 2) {
        convert(tensor->data, f32_output, nelements);
        return;
    }

    // Work is divided by whole blocks, since a quantized block can only be decoded as a unit. For
    // F16 one value is one block.
    const size_t block_size       = f16 ? 1 : (size_t) ggml_blck_size(tensor->type);
    const size_t block_size_bytes = ggml_type_size(tensor->type);
    if (nelements % block_size != 0) {
        throw std::runtime_error(llama_format_string("tensor %s is not whole blocks of its type", tensor->name));
    }
    // With 1000 blocks and 7 threads, each thread gets 142 blocks and 6 are left over. The last
    // thread starts at block 852 and converts 148. With fewer blocks than threads the share is 0,
    // and the last thread converts them all.
    const size_t nblocks           = nelements / block_size;
    const size_t blocks_per_thread = nblocks / (size_t) nthread;
    const size_t spare_blocks      = nblocks - blocks_per_thread * (size_t) nthread;

    // thread t takes the blocks after those of threads 0 .. t-1; the last one
    // also the remainder
    run_on_threads(
        nthread,
        [&](int t) {
            // Source and destination move at different strides: the source by bytes per block, the
            // output by values per block. For Q4_0, with 18 bytes for 32 values, block 852 is read
            // at byte 15336 and written from value 27264.
            const size_t first  = blocks_per_thread * (size_t) t;
            const size_t blocks = blocks_per_thread + (t == nthread - 1 ? spare_blocks : 0);
            convert((const uint8_t *) tensor->data + first * block_size_bytes, f32_output + first * block_size,
                    blocks * block_size);
        },
        workers);
}

// Quantizes nrows rows of one slice; the bytes written.
size_t llama_tensor_quantize_internal(ggml_type new_type, const float * f32_data, void * new_data, int64_t chunk_size,
                                      int64_t nrows, int64_t n_per_row, const float * imatrix,
                                      std::vector<std::thread> & workers, const int nthread) {
    // One call covers the whole slice. The fourth argument of ggml_quantize_chunk is a start
    // position counted in values, not in rows, which is why the threaded path below multiplies the
    // row by n_per_row.
    if (nthread < 2) {
        return ggml_quantize_chunk(new_type, f32_data, new_data, 0, nrows, n_per_row, imatrix);
    }

    std::mutex mutex;
    int64_t counter = 0;
    size_t new_size = 0;
    // The caller passes a chunk_size that is a whole multiple of n_per_row, so this division is
    // exact and gives at least 1. A result of 0 would never advance the counter, and the loop
    // below would not end.
    const int64_t nrows_per_chunk = chunk_size / n_per_row;
    auto compute = [&](int) {
        size_t local_size = 0;
        while (true) {
            // The mutex guards both counter and new_size. A thread takes its rows under the lock
            // and releases it before quantizing, so the slow part runs in parallel. On the way out
            // the lock is still held while local_size is added to the total.
            std::unique_lock<std::mutex> lock(mutex);
            const int64_t first_row = counter;
            // The counter may run past nrows. With 10 rows and 4 per chunk, threads receive rows
            // 0, 4 and 8, and the third chunk is cut to 2 rows. Whoever then reads 12 adds its
            // byte count and stops.
            counter += nrows_per_chunk;
            if (first_row >= nrows) {
                new_size += local_size;
                break;
            }
            lock.unlock();
            const int64_t this_nrow = std::min(nrows - first_row, nrows_per_chunk);
            // The start position also determines where the chunk lands in new_data, so chunks can
            // finish in any order without changing the output.
            local_size += ggml_quantize_chunk(new_type, f32_data, new_data, first_row * n_per_row, this_nrow, n_per_row,
                                              imatrix);
        }
    };
    // the calling thread works beside the others
    for (int t = 0; t < nthread - 1; ++t) {
        try {
            workers.emplace_back(compute, t);
        } catch (const std::system_error &) {
            break; // the shared counter leaves the rest to the threads that run
        }
    }
    // Even when no other thread could be started, this call takes chunks until none are left, so
    // the slice is completed in any case.
    compute(nthread - 1);
    for (std::thread & w : workers) {
        w.join();
    }
    // Emptied for the next slice or tensor, which uses the same vector.
    workers.clear();
    return new_size;
}

// The output file, created beside its final path and renamed over it once
// complete; removed when the run ends before that.
struct output_file {
    std::string path;
    // Empty means that there is no file for the destructor to remove.
    std::string tmp_path;
    // Null once commit has closed the stream, which keeps the destructor from closing it again.
    FILE * fp      = nullptr;
    bool committed = false;

    // The temporary name is the final path plus a suffix, which puts both in one directory; rename
    // cannot move a file between file systems. The process id separates processes, and the shared
    // atomic counter separates outputs within one process.
    explicit output_file(const std::string & final_path) : path(final_path) {
        static std::atomic<unsigned> counter{0};
        for (int attempt = 0; attempt < 100 && fp == nullptr; ++attempt) {
            tmp_path = llama_format_string("%s.tmp.%ld.%u", path.c_str(), (long) getpid(), counter++);
            // O_EXCL makes the call fail when the name already exists instead of opening that
            // file. The loop then tries the next counter value, up to 100 names; any other error
            // ends it at once.
            const int fd = open(tmp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd < 0) {
                if (errno == EEXIST) {
                    continue;
                }
                // The text is taken before anything else runs, since later calls may change errno.
                const std::string why = strerror(errno);
                tmp_path.clear();
                throw std::runtime_error(llama_format_string("cannot create %s: %s", path.c_str(), why.c_str()));
            }
            fp = fdopen(fd, "wb");
            if (fp == nullptr) {
                // The destructor does not run for an object whose constructor throws, so the
                // descriptor and the new file have to be released here.
                close(fd);
                unlink(tmp_path.c_str());
                tmp_path.clear();
                throw std::runtime_error(llama_format_string("cannot open %s: %s", path.c_str(), strerror(errno)));
            }
        }
        if (fp == nullptr) {
            tmp_path.clear();
            throw std::runtime_error(llama_format_string("cannot create a temporary file beside %s", path.c_str()));
        }
    }

    // Also covers a commit that failed: fp is null by then, but committed is still false, so the
    // temporary file is removed and whatever was at the final path stays.
    ~output_file() {
        if (fp != nullptr) {
            fclose(fp);
        }
        if (!committed && !tmp_path.empty()) {
            unlink(tmp_path.c_str());
        }
    }

    output_file(const output_file &) = delete;
    output_file & operator=(const output_file &) = delete;

    void write(const void * data, size_t size) {
        // A short count becomes an exception, which unwinds through the destructor and removes the
        // temporary file. Because the stream is buffered, a full disk may show up only in a later
        // write or in commit.
        if (size > 0 && fwrite(data, 1, size, fp) != size) {
            throw std::runtime_error(llama_format_string("write error: %s", strerror(errno)));
        }
    }

    // Written in pieces of at most 256 bytes: 600 zeros go out as 256, 256 and 88. A size of 0
    // writes nothing, which is the usual case for data that already ends on an aligned position.
    void write_zeros(size_t size) {
        static const char zeros[256] = {0};
        while (size > 0) {
            const size_t n = std::min(size, sizeof(zeros));
            write(zeros, n);
            size -= n;
        }
    }

    void rewind_to_start() {
        if (fseeko(fp, 0, SEEK_SET) != 0) {
            throw std::runtime_error(llama_format_string("seek error: %s", strerror(errno)));
        }
    }

    // Must be the last operation on the file, as the stream is closed here. Buffered data can
    // still fail to reach the file at this point, so both results are checked before the rename
    // makes the file visible under its final name.
    void commit() {
        const int flushed = fflush(fp);
        const int closed  = fclose(fp);
        // fclose gives up the stream even when it reports an error, so the pointer is dropped
        // before the results are looked at. Otherwise the destructor would close it twice.
        fp = nullptr;
        if (flushed != 0 || closed != 0) {
            throw std::runtime_error(llama_format_string("write error: %s", strerror(errno)));
        }
        if (rename(tmp_path.c_str(), path.c_str()) != 0) {
            throw std::runtime_error(
                llama_format_string("cannot rename %s to %s: %s", tmp_path.c_str(), path.c_str(), strerror(errno)));
        }
        committed = true;
    }
};

// Writing the output would truncate an input that is still mapped.
void refuse_same_file(const llama_model_loader & ml, const std::string & fname_out) {
    // Compares device and inode rather than path text, so the input is also recognised through a
    // link or another spelling of its path. Each file of a split input is checked. When stat
    // fails, as for an output that does not exist yet, there is nothing to compare.
    struct stat out_st;
    if (stat(fname_out.c_str(), &out_st) != 0) {
        return;
    }
    for (const auto & file : ml.files) {
        struct stat in_st;
        if (fstat(fileno(file->handle), &in_st) == 0 && in_st.st_dev == out_st.st_dev && in_st.st_ino == out_st.st_ino) {
            throw std::runtime_error(
                llama_format_string("refusing to write %s over the model being quantized", fname_out.c_str()));
        }
    }
}

// An override keeps the type of the key it replaces, so that a loadable file
// stays loadable; a new key takes the override's own type.
void apply_override(struct gguf_context * ctx, const llama_model_kv_override & o) {
    const char * fn       = "llama_model_quantize_internal";
    // The key is a fixed array that may be filled to its last byte without a terminator; strnlen
    // keeps the read inside it.
    const std::string key(o.key, strnlen(o.key, sizeof(o.key)));
    const int k           = gguf_find_key(ctx, key.c_str());
    // a C caller may store any number in the enumerated field
    const int32_t tag     = enum_value(o.tag);
    // An unknown kind skips this one override with a warning; the run and the other overrides go
    // on.
    if (tag != LLAMA_KV_OVERRIDE_TYPE_INT && tag != LLAMA_KV_OVERRIDE_TYPE_FLOAT && tag != LLAMA_KV_OVERRIDE_TYPE_BOOL) {
        llama_log_warn("%s: unknown KV override type for key %s\n", fn, key.c_str());
        return;
    }
    if (k < 0) {
        switch (tag) {
            case LLAMA_KV_OVERRIDE_TYPE_INT: gguf_set_val_i32(ctx, key.c_str(), (int32_t) o.int_value); break;
            case LLAMA_KV_OVERRIDE_TYPE_FLOAT: gguf_set_val_f32(ctx, key.c_str(), (float) o.float_value); break;
            default: gguf_set_val_bool(ctx, key.c_str(), o.bool_value); break;
        }
        return;
    }
    const enum gguf_type type = gguf_get_kv_type(ctx, k);
    const char * c            = key.c_str();
    const int64_t i           = o.int_value;
    bool applied              = true;
    // An integer override fits the eight integer types, a float override the two float types, and
    // a bool override only a bool. Nothing is converted between these kinds, and strings and
    // arrays cannot be overridden.
    if (tag == LLAMA_KV_OVERRIDE_TYPE_INT) {
        switch (type) {
            // The casts keep the low bits of the 64-bit value: 300 given for a UINT8 key is stored
            // as 44.
            case GGUF_TYPE_UINT8: gguf_set_val_u8(ctx, c, (uint8_t) i); break;
            case GGUF_TYPE_INT8: gguf_set_val_i8(ctx, c, (int8_t) i); break;
            case GGUF_TYPE_UINT16: gguf_set_val_u16(ctx, c, (uint16_t) i); break;
            case GGUF_TYPE_INT16: gguf_set_val_i16(ctx, c, (int16_t) i); break;
            case GGUF_TYPE_UINT32: gguf_set_val_u32(ctx, c, (uint32_t) i); break;
            case GGUF_TYPE_INT32: gguf_set_val_i32(ctx, c, (int32_t) i); break;
            case GGUF_TYPE_UINT64: gguf_set_val_u64(ctx, c, (uint64_t) i); break;
            case GGUF_TYPE_INT64: gguf_set_val_i64(ctx, c, i); break;
            default: applied = false; break;
        }
    } else if (tag == LLAMA_KV_OVERRIDE_TYPE_FLOAT) {
        switch (type) {
            case GGUF_TYPE_FLOAT32: gguf_set_val_f32(ctx, c, (float) o.float_value); break;
            case GGUF_TYPE_FLOAT64: gguf_set_val_f64(ctx, c, o.float_value); break;
            default: applied = false; break;
        }
    } else if (type == GGUF_TYPE_BOOL) {
        gguf_set_val_bool(ctx, c, o.bool_value);
    } else {
        applied = false;
    }
    if (!applied) {
        llama_log_warn("%s: key %s holds a %s value; an override of another kind is not applied\n", fn, c,
                       gguf_type_name(type));
    }
}

// A type the tensor's rows cannot be cut into gets the fallback of the type
// rules, or, when those rows do not fit either, the tensor stays as it is.
ggml_type fit_row_length(llama_quantize_state & qs, ggml_type type, const struct ggml_tensor * tensor) {
    // With blocks of 256 values, a row of 4096 fits and one of 576 leaves 64 over. If the fallback
    // has blocks of 32, 576 fits it and the fallback is used. A row of 1000 leaves 8 over even
    // then, so the tensor keeps its present type, which the caller sees as nothing to quantize.
    const int64_t blck = ggml_blck_size(type);
    if (tensor->ne[0] % blck == 0) {
        return type;
    }
    llama_log_warn("\n\n%s : tensor cols %d x %d are not divisible by %d, required for %s", "llama_model_quantize_internal",
                   (int) tensor->ne[0], (int) tensor->ne[1], (int) blck, ggml_type_name(type));
    // Counts tensors that are kept as they are as well as those that get the fallback type; the
    // closing warning reports this number.
    ++qs.n_fallback;
    const ggml_type fallback = llama_quantize_fallback_type(type);
    if (fallback != GGML_TYPE_COUNT && tensor->ne[0] % ggml_blck_size(fallback) == 0) {
        llama_log_warn(" - using fallback quantization %s\n", ggml_type_name(fallback));
        return fallback;
    }
    llama_log_warn(" - keeping the tensor as %s\n", ggml_type_name(tensor->type));
    return tensor->type;
}

// Tells for which choices a missing matrix ends the run. The IQ2 types and IQ1_S need it for every
// tensor, IQ1_M for all but the token embedding and the output, and Q2_K only when the file type
// is Q2_K_S, where just the token embedding is exempt.
bool needs_imatrix(ggml_type type, llama_ftype ftype, const std::string & name) {
    return type == GGML_TYPE_IQ2_XXS || type == GGML_TYPE_IQ2_XS || type == GGML_TYPE_IQ2_S ||
           type == GGML_TYPE_IQ1_S ||
           (type == GGML_TYPE_IQ1_M && name != "token_embd.weight" && name != "output.weight") ||
           (type == GGML_TYPE_Q2_K && ftype == LLAMA_FTYPE_MOSTLY_Q2_K_S && name != "token_embd.weight");
}

double mib(size_t bytes) {
    return (double) bytes / 1024.0 / 1024.0;
}

// Errors are reported by exceptions throughout. Once the output_file exists, an exception removes
// the unfinished temporary file, so the final path receives either a complete model or nothing.
void llama_model_quantize_internal(const std::string & fname_inp, const std::string & fname_out,
                                   const llama_model_quantize_params & caller_params) {
    const char * fn                            = "llama_model_quantize_internal";
    const llama_model_quantize_params params   = sanitized(caller_params);
    const llama_model_quantize_params * p      = &params;

    // a C caller may store any number in the enumerated field
    const int32_t ftype_in         = enum_value(caller_params.ftype);
    const llama_ftype_info * known = llama_ftype_find(ftype_in);
    if (known == nullptr) {
        throw std::runtime_error(llama_format_string("invalid output file type %d\n", ftype_in));
    }
    const llama_ftype requested  = known->ftype;
    const ggml_type default_type = llama_ftype_default_type(requested);
    // Checked before the model is opened, so an unsupported file type fails at once. The type
    // chosen for a single tensor can differ and is checked again in the loop.
    if (!llama_quantize_writes(default_type)) {
        throw std::runtime_error(llama_format_string("file type %s: %s", llama_file_type_name(requested).c_str(),
                                                     not_writable(default_type).what()));
    }

    int nthread = p->nthread;
    if (nthread <= 0) {
        // hardware_concurrency may return 0 when the number is unknown; the maximum keeps at least
        // one thread.
        nthread = (int) std::max(1u, std::thread::hardware_concurrency());
    }

    // the loader reads a list ended by an empty key
    const auto * overrides = (const std::vector<llama_model_kv_override> *) p->kv_overrides;
    std::vector<llama_model_kv_override> loader_overrides;
    if (overrides != nullptr) {
        for (const llama_model_kv_override & o : *overrides) {
            if (o.key[0] == 0) {
                break;
            }
            loader_overrides.push_back(o);
        }
    }
    // Value initialisation zeroes the key, which gives the loader the end marker it looks for. It
    // is added even when there are no overrides, so the list is never without an end.
    llama_model_kv_override end = {};
    loader_overrides.push_back(end);

    llama_model_loader ml(fname_inp, true, loader_overrides.data());
    ml.init_mappings(false);
    // Has to come after the loader has opened the input files, whose handles it compares, and
    // before anything is written.
    refuse_same_file(ml, fname_out);

    llama_model model;
    llm_load_arch(ml, model);
    llm_load_hyperparams(ml, model);
    const LLM_TN tn(model.arch);

    llama_quantize_state qs(model, p);

    // a copied file keeps the input's type; a guessed one is the type its
    // tensors have, which the output keeps
    const llama_ftype ftype =
        p->only_copy ? (llama_ftype) (ml.file_type & ~LLAMA_FTYPE_GUESSED) : requested;

    // The caller's untyped pointer must refer to exactly this map type, from tensor names to their
    // weights. It is read during the loop, so it has to stay alive until the run ends.
    const auto * imatrix_data = (const imatrix_map *) p->imatrix;
    if (imatrix_data != nullptr) {
        llama_log_info("================================ Have weights data with %d entries\n",
                       (int) imatrix_data->size());
        // Records only that a map was given. A single tensor may still have no entry in it, which
        // is handled when that tensor is reached.
        qs.has_imatrix = true;
    }

    gguf_context_ptr ctx_out(gguf_init_empty());
    gguf_set_kv(ctx_out.get(), ml.gguf_meta.get());
    // the output is laid out at the default alignment, whatever the input
    // declared
    gguf_remove_key(ctx_out.get(), "general.alignment");
    gguf_set_val_u32(ctx_out.get(), "general.quantization_version", QUANTIZATION_VERSION);
    gguf_set_val_u32(ctx_out.get(), "general.file_type", (uint32_t) ftype);
    // the output is always one file
    gguf_remove_key(ctx_out.get(), "split.no");
    gguf_remove_key(ctx_out.get(), "split.count");
    gguf_remove_key(ctx_out.get(), "split.tensors.count");
    // Overrides are applied last, after the input's keys were copied and the version and file type
    // set, so they win over all of these. As for the loader, the list ends at the first empty key.
    if (overrides != nullptr) {
        for (const llama_model_kv_override & o : *overrides) {
            if (o.key[0] == 0) {
                break;
            }
            apply_override(ctx_out.get(), o);
        }
    }

    const std::string output_name = tn(LLM_TENSOR_OUTPUT, "weight");
    // The output's tensors are found by name: a name twice would give the
    // data of one to the other.
    std::unordered_set<std::string> names;
    // A full pass before the main loop, because the totals go into the state handed to
    // llama_tensor_get_type and must be complete before the first tensor's type is chosen.
    for (const auto & w : ml.weights) {
        const std::string name = ggml_get_name(w.tensor);
        if (!names.insert(name).second) {
            throw std::runtime_error(llama_format_string("tensor '%s' occurs more than once", name.c_str()));
        }
        if (contains(name, "attn_v.weight") || contains(name, "attn_qkv.weight")) {
            ++qs.n_attention_wv;
        } else if (name == output_name) {
            qs.has_output = true;
        }
    }
    qs.n_ffn_down = qs.n_ffn_gate = qs.n_ffn_up = (int32_t) model.hparams.n_layer;
    // The count must match one such tensor per layer. Zero is accepted, for models that have no
    // tensor with these names.
    if (qs.n_attention_wv != 0 && qs.n_attention_wv != (int32_t) model.hparams.n_layer) {
        throw std::runtime_error(llama_format_string("n_attention_wv is unexpected: %d attention value tensors for "
                                                     "%u layers",
                                                     qs.n_attention_wv, model.hparams.n_layer));
    }

    for (const auto & w : ml.weights) {
        gguf_add_tensor(ctx_out.get(), w.tensor);
    }

    output_file fout(fname_out);
    // All keys and tensors have been added by now, so the size is final. The loop changes only
    // types, sizes and offsets, which take the same number of bytes whatever their value, so the
    // finished metadata fits the space reserved here.
    const size_t meta_size = gguf_get_meta_size(ctx_out.get());
    llama_log_info("%s: meta size = %zu bytes\n", fn, meta_size);
    // Holds the place of the metadata, which is known only after the last tensor has been
    // quantized. It is overwritten with the real bytes at the end.
    fout.write_zeros(meta_size);

    // Both buffers live outside the loop and grow to the largest tensor met, which saves an
    // allocation per tensor.
    std::vector<no_init<uint8_t>> work;
    std::vector<no_init<float>> f32_conv_buf;
    std::vector<std::thread> workers;
    // Room for all threads up front, so that adding one does not have to move the vector's
    // storage.
    workers.reserve((size_t) nthread);

    const std::string pos_embd_name   = tn(LLM_TENSOR_POS_EMBD, "weight");
    const std::string token_type_name = tn(LLM_TENSOR_TOKEN_TYPES, "weight");
    const std::string tok_embd_name   = tn(LLM_TENSOR_TOKEN_EMBD, "weight");

    size_t total_size_org = 0;
    size_t total_size_new = 0;
    const int n_tensors   = (int) ml.weights.size();
    // Tensors are written in the order in which they were added to the output context. The offsets
    // in the metadata follow that order, so the two loops over ml.weights must not diverge.
    for (int idx = 0; idx < n_tensors; ++idx) {
        struct ggml_tensor * tensor = ml.weights[idx].tensor;
        const std::string name      = ggml_get_name(tensor);

        ml.load_data_for(tensor);

        llama_log_info("[%4d/%4d] %36s - [%s], type = %6s, ", idx + 1, n_tensors, name.c_str(),
                       llama_shape_text(tensor).c_str(), ggml_type_name(tensor->type));

        const bool ends_with_weight = name.size() >= 6 && name.compare(name.size() - 6, 6, "weight") == 0;
        // A single failed condition is enough to copy the tensor unchanged. This covers bias and
        // one-dimensional tensors, the names listed here, and everything when only_copy is set.
        bool quantize = ends_with_weight && ggml_n_dims(tensor) >= 2 && !p->only_copy &&
                        (p->quantize_output_tensor || name != "output.weight") &&
                        !contains(name, "_norm.weight") && !contains(name, "ffn_gate_inp.weight") &&
                        name != pos_embd_name && name != token_type_name && !contains(name, "ssm_conv1d.weight") &&
                        !contains(name, "ssm_x.weight") && !contains(name, "ssm_dt.weight");
        // rows and slices are the first three dimensions; no weight has a fourth
        quantize = quantize && tensor->ne[3] == 1;

        ggml_type new_type = tensor->type;
        if (quantize) {
            new_type = default_type;
            // With pure set, or a default such as F16 that is not a quantized type, the per-tensor
            // rules are skipped and each tensor starts from the default type.
            if (!p->pure && ggml_is_quantized(default_type)) {
                new_type = llama_tensor_get_type(qs, new_type, tensor, ftype);
            }
            // The caller's explicit types come after the rules and so replace their choice, also
            // when pure is set.
            if (is_type_set(p->token_embedding_type) && name == "token_embd.weight") {
                new_type = p->token_embedding_type;
            }
            if (is_type_set(p->output_tensor_type) && name == "output.weight") {
                new_type = p->output_tensor_type;
            }
            if (!llama_quantize_writes(new_type)) {
                throw not_writable(new_type);
            }
            // Comes after the last change of type, since the block size to fit depends on the
            // final choice.
            new_type = fit_row_length(qs, new_type, tensor);
            // A tensor that already has the chosen type is copied byte for byte. It loses no
            // precision, and allow_requantize is not consulted for it.
            quantize = new_type != tensor->type;
        }

        // Values for the copy path: the tensor's own data and size. The quantizing branch replaces
        // both.
        const void * new_data = tensor->data;
        size_t new_size       = ggml_nbytes(tensor);
        if (!quantize) {
            new_type = tensor->type;
            llama_log_info("size = %8.3f MB\n", mib(new_size));
        } else {
            const int64_t nelements = ggml_nelements(tensor);

            const float * imatrix = nullptr;
            if (imatrix_data != nullptr) {
                const auto it = imatrix_data->find(name);
                if (it == imatrix_data->end()) {
                    // Not an error by itself: most types can be quantized without weights, and
                    // needs_imatrix decides below whether this one can.
                    llama_log_info("\n====== %s: did not find weights for %s\n", fn, name.c_str());
                } else if ((int64_t) it->second.size() == tensor->ne[0] * tensor->ne[2]) {
                    imatrix = it->second.data();
                } else {
                    llama_log_info("\n====== %s: imatrix size %d is different from tensor size %d for %s\n", fn,
                                   (int) it->second.size(), (int) (tensor->ne[0] * tensor->ne[2]), name.c_str());
                    // A matrix holds one weight per column for each slice: 4096 columns and 8
                    // slices need 32768 values. Another size ends the run, except for the token
                    // embedding, which is then quantized without weights.
                    if (name != tok_embd_name) {
                        throw std::runtime_error(llama_format_string(
                            "imatrix size %d is different from tensor size %d for %s", (int) it->second.size(),
                            (int) (tensor->ne[0] * tensor->ne[2]), name.c_str()));
                    }
                }
            }
            // Asked after the lookup, so that a missing map, a missing entry and an embedding
            // entry of the wrong size are treated alike.
            if (imatrix == nullptr && needs_imatrix(new_type, ftype, name)) {
                llama_log_error("\n\n============================================================\n");
                llama_log_error("Missing importance matrix for tensor %s in a very low-bit quantization\n",
                                name.c_str());
                llama_log_error("The result will be garbage, so bailing out\n");
                llama_log_error("============================================================\n\n");
                throw std::runtime_error(llama_format_string(
                    "Missing importance matrix for tensor %s in a very low-bit quantization", name.c_str()));
            }

            const float * f32_data;
            if (tensor->type == GGML_TYPE_F32) {
                f32_data = (const float *) tensor->data;
            } else if (ggml_is_quantized(tensor->type) && !p->allow_requantize) {
                throw std::runtime_error(
                    llama_format_string("requantizing from type %s is disabled", ggml_type_name(tensor->type)));
            } else {
                llama_tensor_dequantize_internal(tensor, f32_conv_buf, workers, (size_t) nelements, nthread);
                f32_data = (const float *) f32_conv_buf.data();
            }

            llama_log_info("converting to %s .. ", ggml_type_name(new_type));
            fflush(stdout);

            // Reserves four bytes per value, the size of F32, because the exact output size is
            // known only after quantizing.
            if (work.size() < (size_t) nelements * 4) {
                work.resize((size_t) nelements * 4);
            }
            uint8_t * out = (uint8_t *) work.data();

            const int64_t n_per_row  = tensor->ne[0];
            const int64_t nrows      = tensor->ne[1];
            // Rounds the minimum of 16384 values up to whole rows. Rows of 4096 give (16384 +
            // 4095) / 4096 = 4 rows, or 16384 values; rows of 5000 give 4 rows, or 20000 values. A
            // row of 16384 values or more is a chunk by itself.
            const int64_t chunk_size = n_per_row >= MIN_CHUNK_SIZE
                                           ? n_per_row
                                           : n_per_row * ((MIN_CHUNK_SIZE + n_per_row - 1) / n_per_row);
            const int64_t nelements_matrix = n_per_row * nrows;
            const int64_t nchunk           = (nelements_matrix + chunk_size - 1) / chunk_size;
            // Threads beyond the number of chunks would have nothing to do. A slice of 4096 x 6
            // values makes 2 chunks, so 2 threads are used even when 8 are allowed.
            const int nthread_use =
                nthread > 1 ? (int) std::max((int64_t) 1, std::min((int64_t) nthread, nchunk)) : 1;

            new_size = 0;
            const size_t row_size = ggml_row_size(new_type, n_per_row);
            // Each slice along the third dimension is quantized by itself with its own part of the
            // matrix, n_per_row weights long.
            for (int64_t i03 = 0; i03 < tensor->ne[2]; ++i03) {
                const float * f32_slice = f32_data + i03 * nelements_matrix;
                // The output offset counts bytes where the input offset counts values. For Q8_0
                // with 4096 columns a row takes 128 blocks of 34 bytes, or 4352; with 100 rows per
                // slice, slice 2 is read from value 819200 and written at byte 870400. The slices
                // follow each other without gaps.
                uint8_t * new_slice     = out + row_size * (size_t) (i03 * nrows);
                const float * imatrix_slice = imatrix != nullptr ? imatrix + i03 * n_per_row : nullptr;
                new_size += llama_tensor_quantize_internal(new_type, f32_slice, new_slice, chunk_size, nrows,
                                                           n_per_row, imatrix_slice, workers, nthread_use);
            }
            new_data = out;
            llama_log_info("size = %8.2f MiB -> %8.2f MiB\n", mib(ggml_nbytes(tensor)), mib(new_size));
        }

        total_size_org += ggml_nbytes(tensor);
        total_size_new += new_size;

        // The type is set first, then the size, from which the offsets of the following tensors
        // are worked out. The recorded data pointer goes stale when the buffer is reused, which
        // does no harm because only metadata is taken from this context at the end.
        gguf_set_tensor_type(ctx_out.get(), name.c_str(), new_type);
        gguf_set_tensor_data(ctx_out.get(), name.c_str(), new_data, new_size);

        fout.write(new_data, new_size);
        // Pads the data to the next multiple of 32, where the metadata places the next tensor: 100
        // bytes are followed by 28 zeros, 128 bytes by none.
        fout.write_zeros(LLAMA_PAD(new_size, OUTPUT_ALIGNMENT) - new_size);
    }

    {
        // Only now are all types, sizes and offsets final. The metadata has the length measured
        // before the loop, so it covers exactly the zeros at the start and leaves the tensor data
        // alone.
        std::vector<uint8_t> meta(meta_size);
        gguf_get_meta_data(ctx_out.get(), meta.data());
        fout.rewind_to_start();
        fout.write(meta.data(), meta.size());
    }
    // Has to follow the metadata, because the rename publishes the file; before this line the
    // final path is untouched.
    fout.commit();
    ctx_out.reset();

    llama_log_info("%s: model size  = %8.2f MB\n", fn, mib(total_size_org));
    llama_log_info("%s: quant size  = %8.2f MB\n", fn, mib(total_size_new));

    if (qs.n_fallback > 0) {
        llama_log_warn("%s: WARNING: %d of %d tensor(s) required fallback quantization\n", fn, qs.n_fallback,
                       qs.n_k_quantized + qs.n_fallback);
    }
}

} // namespace

} // namespace LLAMA_NS

using namespace LLAMA_NS;

// The zero thread count makes the run ask for the hardware's number, and GGML_TYPE_COUNT leaves
// both tensor types to the rules. Callers should start from this record and change single fields,
// since a zeroed record would mean different things, such as leaving the output tensor
// unquantized.
struct llama_model_quantize_params llama_model_quantize_default_params(void) {
    struct llama_model_quantize_params result = {};
    result.nthread                = 0;
    result.ftype                  = LLAMA_FTYPE_MOSTLY_Q5_1;
    result.output_tensor_type     = GGML_TYPE_COUNT;
    result.token_embedding_type   = GGML_TYPE_COUNT;
    result.allow_requantize       = false;
    result.quantize_output_tensor = true;
    result.only_copy              = false;
    result.pure                   = false;
    result.imatrix                = nullptr;
    result.kv_overrides           = nullptr;
    return result;
}

// The boundary to C callers, which cannot handle C++ exceptions: a failure is logged and returned
// as 1, success as 0. Null params select the defaults.
uint32_t llama_model_quantize(const char * fname_inp, const char * fname_out,
                              const llama_model_quantize_params * params) {
    try {
        // Tested inside the try block so that a missing path is logged and returned like any other
        // failure; building a std::string from a null pointer is undefined.
        if (fname_inp == nullptr || fname_out == nullptr) {
            throw std::runtime_error("no input or output path");
        }
        llama_model_quantize_internal(fname_inp, fname_out, params ? *params : llama_model_quantize_default_params());
        return 0;
    } catch (const std::exception & err) {
        llama_log_error("%s: failed to quantize: %s\n", __func__, err.what());
        return 1;
    }
}
