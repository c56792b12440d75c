// The checkpoint reader: a zipped PyTorch checkpoint's pickle stream scanned
// for its tensors without an unpickler. Only the opcodes a tensor file needs
// are interpreted; nothing is imported or called, and any other opcode
// refuses the file, as does any global but those a tensor file names (its
// ordered dictionaries, the rebuild functions of tensors and parameters,
// the storage classes) and a file that yields no tensor. A tensor is a call
// of a rebuild function on the persistent id ("storage", class, key,
// location, element count) of its storage, its storage offset, sizes and
// strides; the storage's bytes are the archive entry <folder>data/<key>.
#define SD_SOURCE SD_SOURCE_PREFIX "model"
#include "model.h"

#include "util.h"

#include <cstdlib>
#include <cstring>
#include <unordered_map>

namespace SD_NS {

// The index of the first c, or -1 when there is none. The length is a signed 32-bit number, so a
// caller with a larger buffer has to cap it first.
int32_t find_char(const uint8_t * buffer, int32_t length, char c) {
    for (int32_t i = 0; i < length; i++) {
        if (buffer[i] == (uint8_t) c) {
            return i;
        }
    }
    return -1;
}

// Decides by opening the archive, not by the file's extension; a file that cannot be opened gives
// false as well.
bool is_zip_file(const std::string & file_path) {
    zip_t * zip = zip_open(file_path.c_str(), 0, 'r');
    if (zip == nullptr) {
        return false;
    }
    zip_close(zip);
    return true;
}

namespace {

// The names of the archive's entries: index and uncompressed size.
typedef std::unordered_map<std::string, std::pair<int, uint64_t>> entry_map;

// What the scan remembers of a value. Only strings and globals matter when they are fetched again
// from the memo; numbers, tuples and containers are all OTHER.
struct pickle_value {
    enum kind_t { OTHER, STRING, GLOBAL } kind = OTHER;
    std::string text;   // a string, or a global's name
    std::string module; // a global's module
};

// What a global a tensor file names stands for.
enum class global_role { DICT, REBUILD, STORAGE };

struct tensor_file_global {
    const char * module;
    const char * name;
    global_role  role;
};

// Every global a tensor file names; any other one refuses the file.
const tensor_file_global tensor_file_globals[] = {
    { "collections", "OrderedDict", global_role::DICT },
    { "torch._utils", "_rebuild_tensor", global_role::REBUILD },
    { "torch._utils", "_rebuild_tensor_v2", global_role::REBUILD },
    { "torch._utils", "_rebuild_parameter", global_role::REBUILD },
    { "torch._utils", "_rebuild_parameter_with_state", global_role::REBUILD },
    { "torch", "FloatStorage", global_role::STORAGE },
    { "torch", "HalfStorage", global_role::STORAGE },
    { "torch", "BFloat16Storage", global_role::STORAGE },
    { "torch", "DoubleStorage", global_role::STORAGE },
    { "torch", "LongStorage", global_role::STORAGE },
    { "torch", "IntStorage", global_role::STORAGE },
    { "torch", "ShortStorage", global_role::STORAGE },
    { "torch", "CharStorage", global_role::STORAGE },
    { "torch", "ByteStorage", global_role::STORAGE },
    { "torch", "BoolStorage", global_role::STORAGE },
    { "torch", "ComplexFloatStorage", global_role::STORAGE },
    { "torch", "ComplexDoubleStorage", global_role::STORAGE },
    { "torch", "QInt8Storage", global_role::STORAGE },
    { "torch", "QUInt8Storage", global_role::STORAGE },
    { "torch", "QInt32Storage", global_role::STORAGE },
    { "torch", "QUInt4x2Storage", global_role::STORAGE },
    { "torch", "QUInt2x4Storage", global_role::STORAGE },
};

// Module and name must both match exactly. The role found here decides in on_global whether a
// storage description may start or go on.
const tensor_file_global * find_tensor_file_global(const std::string & module, const std::string & name) {
    for (const tensor_file_global & g : tensor_file_globals) {
        if (module == g.module && name == g.name) {
            return &g;
        }
    }
    return nullptr;
}

// Where the scan stands in a storage description and the tensor behind it.
enum class desc_state { NONE, CLASS, KEY, LOCATION, NUMEL, PERSID, OFFSET, SIZES, STRIDES };

// A state machine over the opcodes that keeps no value stack. In the NONE state it remembers the
// latest string as a possible tensor name; "storage" after a rebuild function starts a
// description, which then passes through class, key, location, element count, persistent id,
// offset, sizes and strides. The strides tuple commits the tensor and returns to NONE.
class PickleTensorReader {
public:
    // The stream, the entry map and the output vector are held by pointer or reference and must
    // outlive the reader; the folder and the prefix are copied.
    PickleTensorReader(const uint8_t * data, size_t size, const entry_map & entries, const std::string & dir,
                       size_t file_index, const std::string & prefix, std::vector<TensorStorage> & out)
        : data(data), size(size), entries(entries), dir(dir), file_index(file_index), prefix(prefix), out(out) {}

    // From the byte after the protocol marker to STOP; false when the
    // stream is refused (with a message).
    bool scan();

private:
    const uint8_t *              data;
    size_t                       size;
    // Skips the protocol marker and version, so the stream must have at least two bytes, which
    // parse_data_pkl checks. From there on pos never passes size, and the subtractions size - pos
    // rely on that.
    size_t                       pos = 2;
    const entry_map &            entries;
    std::string                  dir;
    size_t                       file_index;
    std::string                  prefix;
    std::vector<TensorStorage> & out;

    // A map and not an array, since the index comes from the file: a huge one costs a single
    // entry.
    std::unordered_map<uint32_t, pickle_value> memo;
    // The value most recently read, which the memo opcodes store. Every handler that reads
    // something else resets it to OTHER, so a number or tuple is not memoized as the string before
    // it.
    pickle_value                               last;
    std::string                                name; // the latest candidate tensor name
    // A rebuild function was the last thing named: the storage that follows
    // is its first argument.
    bool rebuild_called = false;

    desc_state            state = desc_state::NONE;
    // desc_name is fixed when the description starts; key names the data entry and storage_class
    // serves the skip message.
    std::string           desc_name, storage_class, key;
    ggml_type             type         = GGML_TYPE_F32;
    // False for storage classes other than float and half. Their tensors are still parsed to the
    // end, so that the scan keeps its place, and are dropped in commit_tensor.
    bool                  supported    = false;
    // Elements in the whole storage, which may be more than the tensor uses; storage_ofs counts
    // elements too, not bytes.
    uint64_t              numel        = 0;
    uint64_t              storage_ofs  = 0;
    int                   entry_index  = -1;
    uint64_t              entry_size   = 0;
    std::vector<uint64_t> sizes, strides;
    size_t                items_at_mark = 0; // ints collected when the last MARK came

    // Returns false so that a handler can return its result directly. The position logged is the
    // one after the bytes already consumed.
    bool refuse(const char * what) {
        log_message("unreadable checkpoint stream at byte %zu: %s", pos, what);
        return false;
    }
    // The one way to step over a fixed number of bytes. Comparing n with what is left, rather than
    // adding it to pos, cannot overflow; on failure pos stays where it was.
    bool take(size_t n, const uint8_t ** p) {
        if (size - pos < n) {
            return false;
        }
        *p = data + pos;
        pos += n;
        return true;
    }
    // From the persistent id on, the scan is known to be inside a real tensor, so a mismatch is an
    // error and no longer a false start.
    bool after_persid() const {
        return state == desc_state::OFFSET || state == desc_state::SIZES || state == desc_state::STRIDES;
    }
    // Something else than the description expects: before the persistent
    // id it was only data that looked alike; after it the stream is broken.
    bool unexpected() {
        if (after_persid()) {
            return refuse("unexpected item in a tensor's sizes");
        }
        state = desc_state::NONE;
        return true;
    }

    bool on_string(const std::string & s);
    bool on_global(const std::string & module, const std::string & cls);
    bool on_int(uint64_t v, bool valid);
    bool on_tuple(int arity);
    bool on_persid();
    bool on_other();
    bool on_memo_get(uint32_t index);
    bool commit_tensor();
    bool read_int_op(uint8_t op);
    bool read_text(size_t len_bytes, bool is_unicode);
};

// Strings read from the stream and strings fetched from the memo both come through here, so a
// repeated "storage" or key works the same either way.
bool PickleTensorReader::on_string(const std::string & s) {
    last = { pickle_value::STRING, s, "" };
    // The flag lasts for one item only. Clearing it before the switch also means that the repeated
    // call below sees no rebuild function and ends in the NONE state.
    const bool rebuild = rebuild_called;
    rebuild_called     = false;
    switch (state) {
        case desc_state::NONE:
            if (s == "storage" && rebuild) {
                state       = desc_state::CLASS;
                // The dictionary key comes before its value in the stream, so the latest string is
                // the tensor's name at this point. Strings inside the description do not change
                // it.
                desc_name   = name;
                entry_index = -1;
            } else if (s != "state_dict") {
                name = s;
            }
            return true;
        case desc_state::KEY:
            key   = s;
            state = desc_state::LOCATION;
            return true;
        // The location, such as "cpu", is passed over: the bytes are read from the archive
        // wherever the tensor once lived.
        case desc_state::LOCATION:
            state = desc_state::NUMEL;
            return true;
        default:
            // Data that only looked like a storage: the string counts as
            // it would outside one.
            return unexpected() && on_string(s);
    }
}

bool PickleTensorReader::on_global(const std::string & module, const std::string & cls) {
    last = { pickle_value::GLOBAL, cls, module };
    const tensor_file_global * g = find_tensor_file_global(module, cls);
    if (g == nullptr) {
        const std::string what = "the global " + module + "." + cls + " is not one a tensor file names";
        return refuse(what.c_str());
    }
    // Set again by every global, so an ordered dictionary or storage class between the rebuild
    // function and "storage" cancels the expectation.
    rebuild_called = g->role == global_role::REBUILD;
    if (state == desc_state::NONE) {
        return true;
    }
    if (state != desc_state::CLASS || g->role != global_role::STORAGE) {
        return unexpected();
    }
    storage_class = cls;
    // The type falls back to F32 for unsupported classes, but it is not used for them, because
    // both the size check and the commit look at supported first.
    supported     = cls == "FloatStorage" || cls == "HalfStorage";
    type          = cls == "HalfStorage" ? GGML_TYPE_F16 : GGML_TYPE_F32;
    state         = desc_state::KEY;
    return true;
}

// valid is false for a number that is negative or too wide for this reader. Outside a description
// that is harmless; as an element count it drops the description, and after the persistent id it
// refuses the file.
bool PickleTensorReader::on_int(uint64_t v, bool valid) {
    last           = {};
    rebuild_called = false;
    switch (state) {
        case desc_state::NONE:
            return true;
        case desc_state::NUMEL:
            if (!valid) {
                return unexpected();
            }
            numel = v;
            state = desc_state::PERSID;
            return true;
        case desc_state::OFFSET:
            if (!valid) {
                return refuse("negative storage offset");
            }
            storage_ofs = v;
            // The reader is reused for every tensor, so the sizes of the one before must go before
            // new ones are collected.
            sizes.clear();
            items_at_mark = 0;
            state         = desc_state::SIZES;
            return true;
        case desc_state::SIZES:
        case desc_state::STRIDES:
            if (!valid) {
                return refuse("negative size or stride");
            }
            (state == desc_state::SIZES ? sizes : strides).push_back(v);
            return true;
        default:
            return unexpected();
    }
}

// arity: 0 to 3 for the fixed tuples, -1 for a tuple from the last MARK.
bool PickleTensorReader::on_tuple(int arity) {
    last           = {};
    rebuild_called = false;
    // The state stays PERSID, as the opcode that turns this tuple into a persistent id is still to
    // come.
    if (state == desc_state::PERSID) {
        return true; // the tuple of the persistent id itself
    }
    if (state != desc_state::SIZES && state != desc_state::STRIDES) {
        return state == desc_state::NONE ? true : unexpected();
    }
    std::vector<uint64_t> & items = state == desc_state::SIZES ? sizes : strides;
    // Pickle writes up to three items with a fixed tuple opcode and longer tuples from a MARK. For
    // sizes (4, 320, 64, 64) the mark was taken at 0, so the count is 4 - 0 = 4.
    const size_t            count = arity >= 0 ? (size_t) arity : items.size() - items_at_mark;
    // The tuple must take in every integer collected since the list was cleared. Two integers
    // followed by TUPLE1 give 1 against 2 and are refused, since one of them belongs to something
    // else.
    if (count != items.size()) {
        return refuse("a tensor's sizes are not a tuple of integers");
    }
    if (state == desc_state::SIZES) {
        strides.clear();
        items_at_mark = 0;
        state         = desc_state::STRIDES;
        return true;
    }
    // Reset before the commit, so that the arguments left in the rebuild call, such as flags and
    // an empty dictionary, are passed over as ordinary data.
    state = desc_state::NONE;
    return commit_tensor();
}

// Ties the description to its archive entry and checks the size the stream claims against the size
// the archive records.
bool PickleTensorReader::on_persid() {
    last           = {};
    rebuild_called = false;
    if (state != desc_state::PERSID) {
        return refuse("a persistent id that is not a storage");
    }
    auto it = entries.find(dir + "data/" + key);
    if (it == entries.end()) {
        return refuse("a storage without its data entry");
    }
    entry_index = it->second.first;
    entry_size  = it->second.second;
    uint64_t bytes = 0;
    // A HalfStorage of 1280 elements needs an entry of exactly 2560 bytes. This equality is what
    // lets commit_tensor check bounds in elements alone. Other classes are not checked, as their
    // bytes are never read.
    if (supported && (__builtin_mul_overflow(numel, (uint64_t) ggml_type_size(type), &bytes) || bytes != entry_size)) {
        log_message("tensor '%s': storage of %llu elements in an entry of %llu bytes", desc_name.c_str(),
                    (unsigned long long) numel, (unsigned long long) entry_size);
        return false;
    }
    state = desc_state::OFFSET;
    return true;
}

// Any item whose value does not matter: harmless between tensors, the end of a false start before
// the persistent id, and an error after it.
bool PickleTensorReader::on_other() {
    last           = {};
    rebuild_called = false;
    return state == desc_state::NONE ? true : unexpected();
}

// Replays a stored value as if it had just been read. Pickle writes a repeated string or global
// once and refers to it afterwards, so most storage descriptions depend on this.
bool PickleTensorReader::on_memo_get(uint32_t index) {
    auto it = memo.find(index);
    if (it == memo.end()) {
        return refuse("a memo entry that was never stored");
    }
    // A copy, so that the handlers do not work on a reference into the memo.
    const pickle_value v = it->second;
    switch (v.kind) {
        case pickle_value::STRING: return on_string(v.text);
        case pickle_value::GLOBAL: return on_global(v.module, v.text);
        default:                   return on_other();
    }
}

// Turns the finished description into a record. True means that the scan goes on, also when the
// tensor was skipped; false refuses the whole file.
bool PickleTensorReader::commit_tensor() {
    const std::string tensor_name = desc_name;
    // A name serves one tensor. A further tensor with no string of its own before it finds the
    // name empty and is skipped instead of repeating this one.
    name.clear();
    // Comes before the layout checks, so an integer counter or an unnamed tensor does not refuse a
    // file whose other tensors can be used.
    if (!supported || sizes.size() > SD_MAX_DIMS || tensor_name.empty()) {
        log_message("skipping tensor '%s' (%s, %zu dimensions)", tensor_name.c_str(), storage_class.c_str(),
                    sizes.size());
        return true;
    }
    if (strides.size() != sizes.size()) {
        return refuse("sizes and strides differ in count");
    }
    uint64_t elements = 1, expected = 1, end = 0;
    // Runs from the last dimension, which varies fastest in PyTorch. For sizes (320, 768) the
    // strides must be (768, 1): 1 is expected first, then 768, and elements ends at 245760. With
    // no dimensions the loop does not run and a scalar counts as one element.
    for (size_t i = sizes.size(); i-- > 0;) {
        if (__builtin_mul_overflow(elements, sizes[i], &elements)) {
            return refuse("tensor too large");
        }
        // Only a contiguous layout can be read as one block of the storage.
        if (sizes[i] != 1 && strides[i] != expected) {
            log_message("tensor '%s' is not contiguous in its storage", tensor_name.c_str());
            return false;
        }
        // Cannot overflow: expected holds the same product as elements, which was checked just
        // above.
        expected *= sizes[i];
    }
    if (elements == 0) {
        log_message("skipping empty tensor '%s'", tensor_name.c_str());
        return true;
    }
    // The end is counted in elements: an offset of 100 with 50 elements needs a storage of at
    // least 150. The last test keeps the count within the signed type of the dimensions.
    if (__builtin_add_overflow(storage_ofs, elements, &end) || end > numel || elements > (uint64_t) INT64_MAX) {
        log_message("tensor '%s' reaches past its storage", tensor_name.c_str());
        return false;
    }
    TensorStorage t;
    t.name  = prefix + tensor_name;
    t.type  = type;
    t.n_dims = (int) sizes.size();
    for (size_t i = 0; i < sizes.size(); i++) {
        t.ne[i] = (int64_t) sizes[i];
    }
    // PyTorch lists the slowest dimension first and ggml the fastest, so (320, 768) has to become
    // 768, 320.
    t.reverse_dims();
    t.file_index   = file_index;
    t.index_in_zip = entry_index;
    // From elements to bytes: offset 100 in a half storage becomes 200. The product cannot
    // overflow, since the offset lies within a storage whose byte size was checked in on_persid.
    t.offset       = storage_ofs * ggml_type_size(type);
    out.push_back(t);
    return true;
}

// Decodes the integer forms into one unsigned value and a flag that says whether it can be a
// count, and leaves their meaning to on_int.
bool PickleTensorReader::read_int_op(uint8_t op) {
    const uint8_t * p = nullptr;
    switch (op) {
        case 'K':
            return take(1, &p) ? on_int(p[0], true) : refuse("truncated integer");
        case 'M':
            return take(2, &p) ? on_int(read_short(p), true) : refuse("truncated integer");
        case 'J': {
            if (!take(4, &p)) {
                return refuse("truncated integer");
            }
            // BININT is signed, unlike the one-byte and two-byte forms, so a negative number is
            // possible here and is marked invalid.
            const int32_t v = read_int(p);
            return on_int((uint64_t) (uint32_t) v, v >= 0);
        }
        default: { // LONG1: a length byte, then little-endian two's complement
            if (!take(1, &p)) {
                return refuse("truncated integer");
            }
            const size_t n = p[0];
            if (!take(n, &p)) {
                return refuse("truncated integer");
            }
            // The top bit of the last byte is the sign, so eight bytes reach at most 2^63 - 1. A
            // length of zero is pickle's form of the number 0 and passes through to the loop.
            if (n > 8 || (n > 0 && (p[n - 1] & 0x80))) {
                return on_int(0, false);
            }
            uint64_t v = 0;
            // Starts from the most significant byte: the bytes 00 01 give 1, then 1 * 256 + 0 =
            // 256.
            for (size_t i = n; i-- > 0;) {
                v = (v << 8) | p[i];
            }
            return on_int(v, true);
        }
    }
}

// A counted text: BINUNICODE runs the string step; the other forms are
// data this reader does not look at.
bool PickleTensorReader::read_text(size_t len_bytes, bool is_unicode) {
    const uint8_t * p = nullptr;
    if (!take(len_bytes, &p)) {
        return refuse("truncated length");
    }
    uint64_t len = len_bytes == 1 ? p[0] : len_bytes == 4 ? (uint32_t) read_int(p) : read_u64(p);
    if (len_bytes == 4 && read_int(p) < 0) {
        return refuse("negative length");
    }
    // Compared in 64 bits and before pos moves, so a huge length can neither wrap the position nor
    // be cut down by the cast below.
    if (len > size - pos) {
        return refuse("text past the end of the stream");
    }
    const uint8_t * text = data + pos;
    // The position moves by the full length even when only the first 511 bytes are kept as the
    // string, or the rest would be read as opcodes.
    pos += (size_t) len;
    if (!is_unicode) {
        return on_other();
    }
    if (len > 512) {
        log_message("tensor name very large");
    }
    return on_string(std::string((const char *) text, (size_t) std::min<uint64_t>(len, 511)));
}

// Reads one opcode per turn and hands its operand to the handler for that kind of item. The only
// successful end is a STOP outside a tensor.
bool PickleTensorReader::scan() {
    const uint8_t * p = nullptr;
    while (pos < size) {
        const uint8_t op = data[pos++];
        bool ok = true;
        switch (op) {
            case '.': // STOP
                // Only a tensor already tied to its storage counts as cut off; an unfinished
                // description before that was ordinary data.
                if (after_persid()) {
                    return refuse("stream ends inside a tensor");
                }
                return true;
            case '(': // MARK
                // Remembers how many integers were there already, so that on_tuple can tell what
                // belongs to the tuple. Outside sizes and strides the value is not used.
                items_at_mark = state == desc_state::SIZES ? sizes.size() : strides.size();
                break;
            case 'K': case 'M': case 'J': case 0x8a: // BININT1, BININT2, BININT, LONG1
                ok = read_int_op(op);
                break;
            case 'X': // BINUNICODE
                ok = read_text(4, true);
                break;
            case 0x8c: case 'U': case 'C': // SHORT_BINUNICODE, SHORT_BINSTRING, SHORT_BINBYTES
                ok = read_text(1, false);
                break;
            case 'T': case 'B': // BINSTRING, BINBYTES
                ok = read_text(4, false);
                break;
            case 0x8d: case 0x8e: // BINUNICODE8, BINBYTES8
                ok = read_text(8, false);
                break;
            case 0x8b: // LONG4: beyond any size this reader takes
                if (!take(4, &p) || read_int(p) < 0 || !take((size_t) read_int(p), &p)) {
                    return refuse("bad long integer");
                }
                ok = on_int(0, false);
                break;
            case 'G': // BINFLOAT
                ok = take(8, &p) ? on_other() : refuse("truncated float");
                break;
            case 'c': { // GLOBAL: module and class lines, each within 512 bytes
                std::string lines[2];
                for (auto & line : lines) {
                    // Searches at most 512 bytes, the newline included, and never past the end of
                    // the stream.
                    const int32_t n = find_char(data + pos, (int32_t) std::min<size_t>(512, size - pos), '\n');
                    if (n < 0) {
                        return refuse("GLOBAL line without newline");
                    }
                    line.assign((const char *) data + pos, (size_t) n);
                    pos += (size_t) n + 1;
                }
                ok = on_global(lines[0], lines[1]);
                break;
            }
            case 't': // TUPLE
                ok = on_tuple(-1);
                break;
            case ')': // EMPTY_TUPLE
                ok = on_tuple(0);
                break;
            case 0x85: case 0x86: case 0x87: // TUPLE1, TUPLE2, TUPLE3
                // The three opcodes follow one another, so 0x85 gives 1, 0x86 gives 2 and 0x87
                // gives 3.
                ok = on_tuple(op - 0x84);
                break;
            case 'Q': // BINPERSID
                ok = on_persid();
                break;
            case 'q': // BINPUT
                if (!take(1, &p)) {
                    return refuse("truncated memo index");
                }
                // Leaves the state alone, because pickle puts these stores between the items of a
                // storage description.
                memo[p[0]] = last;
                break;
            case 'r': // LONG_BINPUT
                if (!take(4, &p)) {
                    return refuse("truncated memo index");
                }
                memo[(uint32_t) read_int(p)] = last;
                break;
            case 0x94: // MEMOIZE
                // This form carries no index: the next one is the number of entries stored so far.
                memo[(uint32_t) memo.size()] = last;
                break;
            case 'h': // BINGET
                ok = take(1, &p) ? on_memo_get(p[0]) : refuse("truncated memo index");
                break;
            case 'j': // LONG_BINGET
                ok = take(4, &p) ? on_memo_get((uint32_t) read_int(p)) : refuse("truncated memo index");
                break;
            case 0x95: // FRAME
                ok = take(8, &p) ? true : refuse("truncated frame");
                break;
            case 0x80: // PROTO
                ok = take(1, &p) ? true : refuse("truncated protocol");
                break;
            case '2': // DUP: the top stays what it was
                break;
            case 'N': case 0x88: case 0x89:             // NONE, NEWTRUE, NEWFALSE
            case ']': case 'a': case 'e': case 'l':     // lists
            case '}': case 's': case 'u': case 'd':     // dicts
            case '0': case '1':                         // POP, POP_MARK
            case 'R': case 'b': case 0x81:              // REDUCE, BUILD, NEWOBJ (recorded, never run)
                ok = on_other();
                break;
            default: {
                char what[48];
                snprintf(what, sizeof(what), "pickle opcode 0x%02x is not read", op);
                return refuse(what);
            }
        }
        if (!ok) {
            return false;
        }
    }
    return refuse("stream ends without STOP");
}

} // namespace

// Lists the archive's entries once, then scans the stream against that list. On failure
// tensor_records is as it was before the call.
bool ModelLoader::parse_data_pkl(const uint8_t * buffer, size_t buffer_size, zip_t * zip, std::string dir,
                                 size_t file_index, const std::string & prefix) {
    // Data without the protocol marker adds no tensor and is not an error here;
    // init_from_ckpt_file fails if the whole archive yields none.
    if (buffer_size == 0 || buffer[0] != 0x80) {
        return true;
    }
    if (buffer_size < 2 || buffer[1] != 2) {
        log_message("Unsupported protocol\n");
        return false;
    }
    entry_map entries;
    const int64_t n = zip_entries_total(zip);
    for (int64_t i = 0; i < n && i < INT32_MAX; i++) {
        if (zip_entry_openbyindex(zip, (size_t) i) == 0) {
            // For entries of the same name the first one counts, as emplace does not replace. One
            // that cannot be opened is left out, and a storage that needs it is then refused.
            entries.emplace(zip_entry_name(zip), std::make_pair((int) i, zip_entry_size(zip)));
            zip_entry_close(zip);
        }
    }
    const size_t before = tensor_records.size();
    PickleTensorReader reader(buffer, buffer_size, entries, dir, file_index, prefix, tensor_records);
    if (!reader.scan()) {
        // The reader appends as it goes, so the tensors found before the failure have to be taken
        // out again.
        tensor_records.resize(before);
        return false;
    }
    return true;
}

// Scans every entry whose name contains "data.pkl" and stops at the first failure. Only records
// are made here; the tensor bytes are read later by read_zip_record.
bool ModelLoader::init_from_ckpt_file(const std::string & file_path, const std::string & prefix) {
    const size_t file_index = add_file(file_path);
    zip_t * zip = zip_open(file_path.c_str(), 0, 'r');
    if (zip == nullptr) {
        log_message("failed to open '%s'", file_path.c_str());
        return false;
    }
    const size_t before = tensor_records.size();
    bool ok = true;
    const int64_t n = zip_entries_total(zip);
    for (int64_t i = 0; i < n && ok; i++) {
        if (zip_entry_openbyindex(zip, (size_t) i) != 0) {
            continue;
        }
        // Copied, because parse_data_pkl opens other entries on the same handle while this name is
        // still in use.
        const std::string name = zip_entry_name(zip);
        const size_t      at   = name.find("data.pkl");
        if (at != std::string::npos) {
            const uint64_t size = zip_entry_size(zip);
            void *         buf  = nullptr;
            size_t         got  = 0;
            // Checked before the read, which allocates a buffer of the size the archive states.
            if (size > CKPT_MAX_PICKLE) {
                log_message("'%s' of '%s' is too large", name.c_str(), file_path.c_str());
                ok = false;
            } else if (size > 0 && zip_entry_read(zip, &buf, &got) != (int64_t) size) {
                log_message("read '%s' of '%s' failed", name.c_str(), file_path.c_str());
                ok = false;
            } else {
                // Everything before "data.pkl" is the folder: "archive/data.pkl" gives "archive/",
                // and storage key "0" is then looked up as "archive/data/0". An empty entry
                // arrives as a null buffer with length 0, which the parser accepts without reading
                // it.
                ok = parse_data_pkl((const uint8_t *) buf, got, zip, name.substr(0, at), file_index, prefix);
            }
            // The records hold their own copies of the names, so nothing points into the stream
            // any more.
            free(buf);
        }
        zip_entry_close(zip);
    }
    zip_close(zip);
    if (ok && tensor_records.size() == before) {
        log_message("'%s' holds no tensor", file_path.c_str());
        ok = false;
    }
    if (!ok) {
        // A stream that cannot be read leaves nothing of the file behind.
        tensor_records.resize(before);
    }
    return ok;
}

// Copies n bytes of one tensor to dst, which must have room for them. False means that the entry
// could not be opened or read or is too short. The scratch buffer belongs to the caller, so its
// memory can serve several calls.
bool read_zip_record(zip_t * zip, const TensorStorage & t, void * dst, uint64_t n, std::vector<uint8_t> & scratch) {
    if (t.index_in_zip < 0 || zip_entry_openbyindex(zip, (size_t) t.index_in_zip) != 0) {
        return false;
    }
    const uint64_t size = zip_entry_size(zip);
    uint64_t       end  = 0;
    bool           ok   = false;
    // The range is checked against the entry as it is now, not as it was when the record was made;
    // the last test matters where size_t is narrower than 64 bits.
    if (!__builtin_add_overflow((uint64_t) t.offset, n, &end) && end <= size && size <= SIZE_MAX) {
        // With the end inside the entry, an equal size means the offset is 0, so the tensor is the
        // whole entry and can be read straight into dst.
        if (size == n) {
            ok = zip_entry_noallocread(zip, dst, (size_t) n) == (int64_t) n;
        } else {
            // The entry is read from its start, so a tensor that is only part of a storage needs
            // all of it unpacked first: 4096 bytes at offset 8192 of a 40960-byte entry take a
            // scratch of 40960 bytes.
            scratch.resize((size_t) size);
            ok = zip_entry_noallocread(zip, scratch.data(), (size_t) size) == (int64_t) size;
            if (ok) {
                memcpy(dst, scratch.data() + t.offset, (size_t) n);
            }
        }
    }
    // Reached on every path after a successful open, so the handle is ready for the next entry
    // even when the read failed.
    zip_entry_close(zip);
    return ok;
}

} // namespace SD_NS
