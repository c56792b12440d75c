// The bounded reading layer of the GPT-family container.

#include "gpt-container.h"

#include <climits>
#include <sys/stat.h>

namespace legacy_gpt {

// Model bytes pass through container_file, whose size, taken at open, and running offset bound
// each read. The free functions sit on top of it in file order: read_header, read_vocab, then
// read_record and read_record_data in turn for each tensor. Nothing seeks, so a record's data must
// be consumed in full before the next record is asked for, or its bytes would be parsed as a
// record.
container_file::~container_file() { close(); }

// Drops a file still held, so one object can serve several opens. Only regular files pass, because
// remaining() rests on st_size, which gives no usable length for a pipe or device.
bool container_file::open(const std::string & fname) {
    close();
    file_ = fopen(fname.c_str(), "rb");
    if (file_ == nullptr) {
        return false;
    }
    struct stat st;
    if (fstat(fileno(file_), &st) != 0 || !S_ISREG(st.st_mode)) {
        close();
        return false;
    }
    size_ = static_cast<uint64_t>(st.st_size);
    offset_ = 0;
    return true;
}

void container_file::close() {
    if (file_ != nullptr) {
        fclose(file_);
        file_ = nullptr;
    }
    size_ = 0;
    offset_ = 0;
}

bool container_file::read(void * dst, uint64_t n) {
    // Compared by subtraction, so a huge n cannot wrap around. A refused read moves nothing: with
    // 10 bytes left, a read of 12 fails and a read of 10 still succeeds.
    if (file_ == nullptr || n > remaining()) {
        return false;
    }
    if (n > 0 && fread(dst, 1, n, file_) != n) {
        // the file shrank under us: nothing after this can be trusted
        offset_ = size_;
        return false;
    }
    offset_ += n;
    return true;
}

bool read_header(container_file & file, const char * loader, const std::string & fname, int32_t * fields,
                 int n_fields) {
    if (!file.read(fields, static_cast<uint64_t>(n_fields) * sizeof(int32_t))) {
        fprintf(stderr, "%s: invalid model file '%s' (truncated header)\n", loader, fname.c_str());
        return false;
    }
    return true;
}

bool read_vocab(container_file & file, const char * loader, const std::string & fname, int32_t n_vocab,
                gpt_vocab & vocab) {
    std::string text;
    for (int32_t i = 0; i < n_vocab; ++i) {
        uint32_t len = 0;
        // The length is checked before the resize, so a corrupt value such as 4294967295 in a
        // short file never becomes an allocation.
        if (!file.read_u32(len) || len > file.remaining()) {
            fprintf(stderr, "%s: invalid model file '%s' (vocabulary entry %d runs past the end of the file)\n", loader,
                    fname.c_str(), i);
            return false;
        }
        text.resize(len);
        file.read(&text[0], len);
        // For a text stored twice, say as ids 5 and 9, the later id wins here, while id_to_token
        // keeps both.
        vocab.token_to_id[text] = i;
        vocab.id_to_token[i] = text;
    }
    return true;
}

record_result read_record(container_file & file, const char * loader, tensor_record & record) {
    // The reset puts ne[1] back to 1, which the element count below needs when a one-dimensional
    // record follows a two-dimensional one.
    record = tensor_record();
    if (file.remaining() == 0) {
        return record_result::end;
    }
    int32_t words[3];
    if (!file.read(words, sizeof words)) {
        fprintf(stderr, "%s: unexpected end of file in a tensor record\n", loader);
        return record_result::failed;
    }
    record.n_dims = words[0];
    record.name_len = words[1];
    record.type = words[2];
    if (record.n_dims < 1 || record.n_dims > 2) {
        fprintf(stderr, "%s: invalid dimension count %d in a tensor record\n", loader, record.n_dims);
        return record_result::failed;
    }
    if (!file.read(record.ne, static_cast<uint64_t>(record.n_dims) * sizeof(int32_t))) {
        fprintf(stderr, "%s: unexpected end of file in a tensor record\n", loader);
        return record_result::failed;
    }
    if (record.name_len < 1 || record.name_len > max_tensor_name ||
        static_cast<uint64_t>(record.name_len) > file.remaining()) {
        fprintf(stderr, "%s: invalid tensor name length %d in a tensor record\n", loader, record.name_len);
        return record_result::failed;
    }
    record.name.resize(static_cast<size_t>(record.name_len));
    file.read(&record.name[0], static_cast<uint64_t>(record.name_len));
    // Going through c_str() cuts at the first zero byte: stored bytes a, b, 0, c look up as "ab".
    record.lookup_name = record.name.c_str();

    if (record.ne[0] < 1 || record.ne[1] < 1) {
        fprintf(stderr, "%s: tensor '%s' has invalid dimensions [%d, %d] in model file\n", loader,
                record.lookup_name.c_str(), record.ne[0], record.ne[1]);
        return record_result::failed;
    }
    // Widened before multiplying: 65536 by 65536 gives 4294967296 and is refused, where a 32-bit
    // product would overflow.
    const int64_t nelements = static_cast<int64_t>(record.ne[0]) * record.ne[1];
    if (nelements > INT32_MAX) {
        fprintf(stderr, "%s: tensor '%s' has too many elements in model file\n", loader, record.lookup_name.c_str());
        return record_result::failed;
    }
    record.nelements = static_cast<int32_t>(nelements);
    return record_result::read;
}

// The caller works out nbytes and dst must have room for it; record only supplies the name for the
// message.
bool read_record_data(container_file & file, const char * loader, const tensor_record & record, void * dst,
                      uint64_t nbytes) {
    if (!file.read(dst, nbytes)) {
        fprintf(stderr, "%s: unexpected end of file in tensor '%s'\n", loader, record.lookup_name.c_str());
        return false;
    }
    return true;
}

} // namespace legacy_gpt
