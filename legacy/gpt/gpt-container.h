#pragma once

// The unversioned container of GPT-family model files: a 32-bit magic, a
// header of 32-bit fields that differs per family, the vocabulary, then
// tensor records up to the end of the file. This is the bounded reading
// layer the family loaders share: every count, length and dimension read
// from the file is checked against the bytes that remain before it is used,
// and a failure prints its message (the loader's name first) on standard
// error.

#include "gpt-vocab.h"

#include <cstdint>
#include <cstdio>
#include <string>

namespace legacy_gpt {

// The bytes 6C 6D 67 67 read as a little-endian u32.
constexpr uint32_t container_magic = 0x67676d6c;

// Longest tensor name a record may carry.
constexpr int32_t max_tensor_name = 4096;

class container_file {
  public:
    container_file() = default;
    container_file(const container_file &) = delete;
    container_file & operator=(const container_file &) = delete;
    ~container_file();

    // False when the file cannot be opened or its size cannot be told.
    bool open(const std::string & fname);
    void close();

    uint64_t remaining() const { return size_ - offset_; }

    // Each read either takes all its bytes or none and answers false.
    bool read(void * dst, uint64_t n);
    bool read_i32(int32_t & v) { return read(&v, sizeof v); }
    bool read_u32(uint32_t & v) { return read(&v, sizeof v); }

  private:
    FILE * file_ = nullptr;
    uint64_t size_ = 0;
    uint64_t offset_ = 0;
};

// One tensor record's leading words, dimensions and name; its data follows
// in the file.
struct tensor_record {
    int32_t n_dims = 0;
    int32_t name_len = 0;
    int32_t type = 0;
    int32_t ne[2] = {1, 1}; // ne0 is the length of a row; a missing ne1 is 1
    int32_t nelements = 0;
    std::string name;        // as stored, zero bytes included
    std::string lookup_name; // up to the first zero byte, as the loaders look names up
};

enum class record_result { read, end, failed };

// Reads the header's n_fields 32-bit fields into fields. False, with
// "%s: invalid model file '%s' (truncated header)\n", when the file ends first.
bool read_header(container_file & file, const char * loader, const std::string & fname, int32_t * fields, int n_fields);

// Reads n_vocab entries (u32 length, then the text) into vocab as ids 0 to
// n_vocab - 1, adding to what it holds. False when an entry runs past the
// end of the file.
bool read_vocab(container_file & file, const char * loader, const std::string & fname, int32_t n_vocab,
                gpt_vocab & vocab);

// Reads the next record up to its data. end: the file ends exactly where a
// record would start. failed: a record cut short by the end of the file, a
// dimension count outside 1 to 2, a name length outside 1 to the smaller of
// max_tensor_name and the bytes left, a dimension below 1, or an element
// count beyond 32 bits.
record_result read_record(container_file & file, const char * loader, tensor_record & record);

// Reads a record's nbytes of data into dst. False, with
// "%s: unexpected end of file in tensor '%s'\n", when fewer remain.
bool read_record_data(container_file & file, const char * loader, const tensor_record & record, void * dst,
                      uint64_t nbytes);

} // namespace legacy_gpt
