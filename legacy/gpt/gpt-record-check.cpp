// The ordered checks of one GPT-family tensor record.

#include "gpt-record-check.h"

#include <cstdio>

namespace legacy_gpt {

namespace {

// Only the wide wording prints the record's extents as long; the expected ones are narrowed to int
// for every wording, since all three formats print them with %d.
void print_shape_message(const loader_rules & rules, const tensor_record & record, const expected_tensor & expected) {
    const char * name = record.lookup_name.c_str();
    const int e0 = static_cast<int>(expected.ne0), e1 = static_cast<int>(expected.ne1);
    switch (rules.shape) {
    case shape_wording::plain:
        fprintf(stderr, "%s: tensor '%s' has wrong shape in model file: got [%d, %d], expected [%d, %d]\n", rules.name,
                name, record.ne[0], record.ne[1], e0, e1);
        break;
    case shape_wording::wide:
        // The casts match %ld, because long is wider than int on some platforms and a mismatched
        // argument would garble the line.
        fprintf(stderr, "%s: tensor '%s' has wrong shape in model file: got [%ld, %ld], expected [%d, %d]\n",
                rules.name, name, static_cast<long>(record.ne[0]), static_cast<long>(record.ne[1]), e0, e1);
        break;
    case shape_wording::padded:
        fprintf(stderr, "%s: tensor '%s' has wrong shape in model file: got [%5d, %5d], expected [%5d, %5d]\n",
                rules.name, name, record.ne[0], record.ne[1], e0, e1);
        break;
    }
}

// The shape check with the transposed-matrix retry; square matrices never
// count as transposed.
record_check check_shape(const loader_rules & rules, const tensor_record & record, const expected_tensor & expected) {
    if (record.ne[0] == expected.ne0 && record.ne[1] == expected.ne1) {
        return record_check::ok;
    }
    // Equal extents have already returned ok, so a match here means two different extents in
    // swapped order, such as [4096, 1024] where [1024, 4096] is expected. The name must also be a
    // listed one; other swapped tensors fall through to the failure message.
    if (rules.retry_transposed && record.ne[0] == expected.ne1 && record.ne[1] == expected.ne0 &&
        should_transpose_layer(record.lookup_name)) {
        printf("\nFound a transposed tensor. This could be an older or newer model. Retrying load...");
        // The notice has no closing newline, so without the flush it could stay in the buffer
        // while the caller starts the next attempt.
        fflush(stdout);
        return record_check::retry;
    }
    print_shape_message(rules, record, expected);
    return record_check::failed;
}

record_check check_count(const loader_rules & rules, const tensor_record & record, const expected_tensor & expected) {
    if (record.nelements == expected.nelements) {
        return record_check::ok;
    }
    // The wording follows the check order: only loaders that look at the shape first print both
    // counts here.
    if (rules.shape_first) {
        fprintf(stderr, "%s: tensor '%s' has wrong size in model file. got %d, expected %d\n", rules.name,
                record.lookup_name.c_str(), record.nelements, static_cast<int>(expected.nelements));
    } else {
        fprintf(stderr, "%s: tensor '%s' has wrong size in model file\n", rules.name, record.lookup_name.c_str());
    }
    return record_check::failed;
}

} // namespace

// The null test comes first because every later step reads expected. The first check that is not
// ok decides the result, so one record gets at most one message.
record_check check_record(const loader_rules & rules, const tensor_record & record, const expected_tensor * expected) {
    if (expected == nullptr) {
        fprintf(stderr, "%s: unknown tensor '%s' in model file\n", rules.name, record.lookup_name.c_str());
        return record_check::failed;
    }
    // A transposed matrix has the same element count as the expected one, so it passes check_count
    // and can still reach the retry in check_shape under either order.
    const record_check first =
        rules.shape_first ? check_shape(rules, record, *expected) : check_count(rules, record, *expected);
    if (first != record_check::ok) {
        return first;
    }
    const record_check second =
        rules.shape_first ? check_count(rules, record, *expected) : check_shape(rules, record, *expected);
    if (second != record_check::ok) {
        return second;
    }
    // Filled only when the lookup succeeds, so the size below is computed after an unknown type
    // has been turned away.
    size_t bytes_per_block = 0;
    if (!rules.record_type_size(record.type, bytes_per_block)) {
        fprintf(stderr, "%s: unknown ftype %d in model file\n", rules.name, record.type);
        return record_check::failed;
    }
    // nelements < 2^31 and a block is at most a few hundred bytes: no overflow
    const size_t got =
        static_cast<size_t>(record.nelements) * bytes_per_block / static_cast<size_t>(expected->blck_size);
    // The block bytes come from the record's type but the block length from the expected tensor,
    // so a differing type shows up here: 1000 F16 values for an F32 tensor give 1000 * 2 / 1 =
    // 2000 bytes against 4000.
    if (got != expected->nbytes) {
        fprintf(stderr, "%s: tensor '%s' has wrong size in model file: got %zu, expected %zu\n", rules.name,
                record.lookup_name.c_str(), got, expected->nbytes);
        return rules.retry_byte_size ? record_check::retry : record_check::failed;
    }
    return record_check::ok;
}

} // namespace legacy_gpt

// The fragments are matched anywhere in the name, so the layer prefix and number don't matter:
// "/model/h3/attn/c_attn/w" matches through "/attn/c_attn/w".
bool should_transpose_layer(const std::string & name) {
    static const char * const transposed[] = {
        ".mlp.fc_in.weight", ".attn.out_proj.weight", ".attn.q_proj.weight", ".attn.k_proj.weight",
        ".attn.v_proj.weight", "/attn/c_attn/w", "/attn/c_proj/w", "/mlp/c_fc/w", "/mlp/c_proj/w",
    };
    for (const char * t : transposed) {
        if (name.find(t) != std::string::npos) {
            return true;
        }
    }
    return false;
}
