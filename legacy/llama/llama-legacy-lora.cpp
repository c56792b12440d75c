/*
 * Turns an adapter file into a list of checked merges without loading any factor data.
 * lora_read_header() has to run first, as it leaves the stream at the first record, where
 * lora_scan_records() starts. The scan walks the records, noting each factor's type, extents and
 * data offset and grouping factors by the weight they belong to. Once the file ends, complete
 * pairs are checked against the weight and the scratch size, then sorted into completion order.
 * Malformed input is refused by exception, while incomplete pairs are only reported back.
 */
#include "llama-legacy-lora.h"

#include "llama-legacy-util.h"

#include <algorithm>
#include <map>
#include <memory>

namespace legacy_llama {

namespace {

constexpr uint32_t k_lora_magic    = 0x67676c61u; // "ggla"
constexpr uint32_t k_lora_version  = 1;
constexpr int32_t  k_max_name_len  = 1024;
constexpr int32_t  k_lora_type_f32 = 0;
constexpr int32_t  k_lora_type_f16 = 1;

int32_t read_i32(const legacy_file & f) {
    int32_t v;
    f.read_raw(&v, sizeof(v));
    return v;
}

// Points into the records owned by the scan, so it is valid only while that list lives. A
// completed_at of 0 means a half is still absent.
struct pending_pair {
    const lora_factor * a = nullptr;
    const lora_factor * b = nullptr;
    size_t              completed_at = 0; // record index of the second half, from 1
};

} // namespace

// Every code other than F16 counts as 4 bytes, so the type must be validated before this is
// called.
size_t lora_element_size(int32_t type) { return type == k_lora_type_f16 ? 2 : 4; }

lora_header lora_read_header(const legacy_file & f, const char * fn) {
    if (f.size < 16) {
        throw lora_error(llama_util_format("%s: the adapter ends inside its header", fn));
    }
    if (f.read_u32() != k_lora_magic) {
        throw lora_error(llama_util_format("%s: bad file magic", fn));
    }
    if (f.read_u32() != k_lora_version) {
        throw lora_error(llama_util_format("%s: unsupported file version", fn));
    }
    lora_header h;
    h.r     = read_i32(f);
    h.alpha = read_i32(f);
    if (h.r <= 0) {
        throw lora_error(llama_util_format("%s: r = %d is not a positive rank", fn, h.r));
    }
    // Both operands are converted first because integer division would truncate: alpha 8 with r 16
    // gives 0.5, not 0.
    h.scaling = (float) h.alpha / (float) h.r;
    return h;
}

std::vector<lora_merge> lora_scan_records(const legacy_file & f, const char * fn, const lora_weight_shape & shape,
                                          const lora_rules & rules, std::vector<std::string> & unpaired) {
    // Each factor has its own allocation, so the pointers kept in pairs stay valid when this
    // vector grows.
    std::vector<std::unique_ptr<lora_factor>> records;
    std::map<std::string, pending_pair>       pairs;
    while (f.remaining() > 0) {
        if (f.remaining() < 12) {
            throw lora_error(llama_util_format("%s: the adapter ends inside a record header", fn));
        }
        const int32_t n_dims   = read_i32(f);
        const int32_t name_len = read_i32(f);
        const int32_t ftype    = read_i32(f);
        if (n_dims != 2) {
            throw lora_error(llama_util_format("%s: unsupported tensor dimension %d", fn, n_dims));
        }
        // The name length is signed in the file; the lower bound has to hold before it is cast to
        // unsigned for read_string().
        if (name_len <= 0 || name_len > k_max_name_len) {
            throw lora_error(llama_util_format("%s: tensor name length %d is outside 1 to %d", fn, name_len,
                                               k_max_name_len));
        }
        std::unique_ptr<lora_factor> rec(new lora_factor);
        rec->type = ftype;
        rec->ne0  = read_i32(f);
        rec->ne1  = read_i32(f);
        rec->name = f.read_string((uint32_t) name_len);
        const std::string & name = rec->name;
        // The last ".lora" splits the name: "x.weight.loraA" gives the weight "x.weight" and the
        // suffix ".loraA".
        const size_t pos = name.rfind(".lora");
        if (pos == std::string::npos) {
            throw lora_error(llama_util_format("%s: error: '%s' is not a lora tensor", fn, name.c_str()));
        }
        const std::string base_name = name.substr(0, pos);
        int64_t w_ne0 = 0, w_ne1 = 0;
        if (!shape(base_name, w_ne0, w_ne1)) {
            throw lora_error(llama_util_format("%s: unknown tensor '%s' in lora adapter", fn, name.c_str()));
        }
        // Tested ahead of the general type check so that F16 gets its own message when the rules
        // exclude it.
        if (ftype == k_lora_type_f16 && !rules.f16_factors) {
            throw lora_error(llama_util_format("%s: '%s' is F16; only F32 adapter tensors are merged", fn,
                                               name.c_str()));
        }
        if (ftype != k_lora_type_f32 && ftype != k_lora_type_f16) {
            throw lora_error(llama_util_format("%s: invalid tensor data type '%d'", fn, ftype));
        }
        // Extents must be positive before the casts to size_t below, where a negative one would
        // become huge.
        if (rec->ne0 <= 0 || rec->ne1 <= 0) {
            throw lora_error(llama_util_format("%s: tensor '%s' has extents %d x %d", fn, name.c_str(), rec->ne0,
                                               rec->ne1));
        }
        // Data starts at the next multiple of 32 after the name: position 100 gives 131 / 32 * 32
        // = 128, and 128 stays 128.
        const size_t aligned = (f.tell() + 31) / 32 * 32;
        const size_t bytes   = (size_t) rec->ne0 * (size_t) rec->ne1 * lora_element_size(ftype);
        // The first test keeps the subtraction in the second from wrapping; comparing with the
        // space left also avoids the overflow that aligned + bytes could have.
        if (aligned > f.size || bytes > f.size - aligned) {
            throw lora_error(llama_util_format("%s: tensor '%s' data is out of bounds", fn, name.c_str()));
        }
        rec->offset = aligned;
        // Skips the data unread, which puts the stream at the next record header.
        f.seek(aligned + bytes, SEEK_SET);

        const std::string suffix = name.substr(pos);
        pending_pair & pair = pairs[base_name];
        // Any other suffix fills neither half, but the entry made above remains, so a weight with
        // no complete pair is listed as unpaired.
        if (suffix == ".loraA") {
            pair.a = rec.get();
        } else if (suffix == ".loraB") {
            pair.b = rec.get();
        }
        // Set once, when the second half arrives. A repeated factor later replaces the pointer but
        // keeps the pair's place in the order.
        if (pair.a != nullptr && pair.b != nullptr && pair.completed_at == 0) {
            pair.completed_at = records.size() + 1;
        }
        records.push_back(std::move(rec));
    }

    // the pairs in the order they complete, each checked against its weight
    std::vector<std::pair<size_t, lora_merge>> merges;
    for (const auto & [base_name, pair] : pairs) {
        if (pair.completed_at == 0) {
            unpaired.push_back(base_name);
            continue;
        }
        int64_t w_ne0 = 0, w_ne1 = 0;
        // The result needs no test, since the scan has already found this weight.
        shape(base_name, w_ne0, w_ne1);
        if (pair.a->ne0 != pair.b->ne0) {
            throw lora_error(llama_util_format("%s: the factors of '%s' differ in rank (%d and %d)", fn,
                                               base_name.c_str(), pair.a->ne0, pair.b->ne0));
        }
        // ne0 is the shared rank, so the weight's extents come from the two ne1 values, A's first
        // and B's second.
        if (w_ne0 != pair.a->ne1 || w_ne1 != pair.b->ne1) {
            throw lora_error(llama_util_format("%s: incompatible tensor dimensions (%ld and %ld); are you sure that "
                                               "this adapter is for this model?",
                                               fn, (long) w_ne0, (long) pair.a->ne1));
        }
        // both factors as F32, their product, a sum and the tensor headers
        const size_t need = ((size_t) pair.a->ne0 * (pair.a->ne1 + pair.b->ne1) +
                             (size_t) pair.a->ne1 * pair.b->ne1 * 2) * sizeof(float) + 16 * rules.tensor_overhead;
        // For rank 16 and a 4096 x 4096 weight the floats need (16 * 8192 + 4096 * 4096 * 2) * 4 =
        // 134742016 bytes, well within the scratch.
        if (need > k_lora_scratch_size) {
            throw lora_error(llama_util_format("%s: the pair of '%s' needs %zu bytes, more than the %zu of the scratch",
                                               fn, base_name.c_str(), need, k_lora_scratch_size));
        }
        // The factors are copied, so the result outlives the records.
        merges.push_back({ pair.completed_at, lora_merge{ base_name, *pair.a, *pair.b } });
    }
    // The map iterates by name, hence the sort. One record completes at most one pair, so no two
    // keys are equal.
    std::sort(merges.begin(), merges.end(), [](const auto & x, const auto & y) { return x.first < y.first; });
    std::vector<lora_merge> out;
    out.reserve(merges.size());
    for (auto & m : merges) {
        out.push_back(std::move(m.second));
    }
    return out;
}

} // namespace legacy_llama
