#pragma once

// What both legacy LLaMA quantizers share: the output written to a
// temporary file beside the requested one and renamed over it only once
// complete, the "ggjt" container writer, and the chunked multi-threaded
// quantization of one tensor with its 16-bin histogram.

#include "llama-legacy-file.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace legacy_llama {

// A temporary file in the output's folder. commit() closes it and renames
// it to the output path; otherwise the destructor removes it, so a failed
// run leaves no file under either name. An output that is the input itself
// (the same device and inode, also through a link) is refused before
// anything is written: truncating it would lose the model.
class quantize_output {
  public:
    // std::runtime_error "failed to open %s: %s" when the temporary file
    // cannot be made.
    quantize_output(const std::string & input, const std::string & output, generation gen);
    ~quantize_output();

    quantize_output(const quantize_output &) = delete;
    quantize_output & operator=(const quantize_output &) = delete;

    const legacy_file & file() const { return *file_; }
    void commit();

  private:
    std::string                  output_;
    std::string                  temp_;
    std::unique_ptr<legacy_file> file_;
};

// One vocabulary entry as the container stores it.
struct container_token {
    const std::string * text;
    float               score;
};

// Magic "ggjt", the version, the seven hyperparameters and the vocabulary.
void write_ggjt_header(const legacy_file & f, uint32_t version, const uint32_t hparams[7],
                       const std::vector<container_token> & vocab);

// One record: dimensions, name length, type, the extents, the name, zero
// padding up to the next multiple of 32 from the file's start, the data.
void write_ggjt_record(const legacy_file & f, const std::string & name, uint32_t type,
                       const std::vector<uint32_t> & ne, const void * data, size_t size);

// The record of a tensor as converted: its data must have the size its
// extents and type give (a broken invariant of the quantizer otherwise).
void write_converted_record(const legacy_file & f, generation gen, const std::string & name, uint32_t type,
                            const std::vector<uint32_t> & ne, const void * data, size_t size, size_t type_size,
                            int blck_size);

// Quantizes n floats in chunks of 16384 elements handed out from a shared
// counter to min(nthread, chunks) threads (the caller's among them), each
// chunk through quantize(src, dst, first, count, hist), which writes at the
// chunk's place in dst. Adds the 16 bins to hist; returns the bytes
// written. The result does not depend on the thread count.
using chunk_quantizer = std::function<size_t(const float * src, void * dst, int start, int n, int64_t * hist)>;
size_t quantize_in_chunks(const chunk_quantizer & quantize, const float * src, void * dst, size_t n, int nthread,
                          int64_t hist[16]);

// "%5.3f " per bin, each divided by the total.
std::string histogram_text(const int64_t hist[16], double total);

} // namespace legacy_llama
