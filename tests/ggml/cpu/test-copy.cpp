// Copy and type-conversion kernels (DUP, CPY, CONT) against numpy: every
// supported type pair, contiguous, padded, transposed, permuted and
// column-strided layouts on both sides, on several thread counts.

#include "test-util.h"

#include "compute.h"

#include <cmath>
#include <random>
#include <sstream>

using namespace lantern_test;
using namespace GGML_NS;

namespace {

// The memory arrangements that make_view can produce. Contiguous has no gaps, padded has gaps
// after rows and planes plus a leading offset, transposed and permuted reorder the strides, and
// strided leaves a gap after each unit.
enum class layout { contiguous, padded, transposed, permuted, strided };

const char * layout_name(layout l) {
    switch (l) {
        case layout::contiguous: return "contiguous";
        case layout::padded:     return "padded";
        case layout::transposed: return "transposed";
        case layout::permuted:   return "permuted";
        case layout::strided:    return "strided";
    }
    return "?";
}

// A view of `type` with sizes ne over an owner byte buffer of its own,
// arranged as `l`; strides count units (blocks of a quantized type).
struct view_tensor {
    // The owner is a plain byte tensor spanning the whole buffer, gaps and tail included, so a
    // test can compare the bytes a copy should have left alone.
    ggml_tensor * owner;
    ggml_tensor * view;
    // Byte distance from the owner's start to the first element, kept because numpy is given the
    // owner's bytes and needs to know where the view begins.
    size_t offset;
};

// Works out strides by hand for the layout, sizes an owner to hold them, then places a view on it.
// ne counts elements while the strides count units: a Q4_0 row of 64 elements is two units of 18
// bytes. ne[0] must therefore be a multiple of the block size.
view_tensor make_view(ggml_context * ctx, ggml_type type, layout l, const int64_t * ne) {
    const size_t  ts = ggml_type_size(type);
    const int64_t u0 = ne[0] / ggml_blck_size(type);
    size_t nb[4] = { 0, 0, 0, 0 };
    size_t offset = 0;
    switch (l) {
        case layout::contiguous:
            nb[0] = ts; nb[1] = ts * u0; nb[2] = nb[1] * ne[1]; nb[3] = nb[2] * ne[2];
            break;
        case layout::padded:
            // For F32 with sizes 7, 5, 3, 2 the offset is 4 and the strides are 4, 36, 184 and
            // 564: two spare units after a row, one after a plane and three after a cube.
            offset = ts;
            nb[0] = ts; nb[1] = ts * (u0 + 2); nb[2] = nb[1] * ne[1] + ts; nb[3] = nb[2] * ne[2] + 3 * ts;
            break;
        case layout::transposed: // owner [ne1, u0, ne2, ne3]
            // Stepping along a row jumps a whole owner row, while stepping to the next row moves
            // one unit. F32 with sizes 3, 2 gets nb0 = 8 and nb1 = 4.
            nb[0] = ts * ne[1]; nb[1] = ts; nb[2] = ts * u0 * ne[1]; nb[3] = nb[2] * ne[2];
            break;
        case layout::permuted: { // owner [ne1, ne2, u0, ne3]: view dims 0, 1, 2 are owner dims 2, 0, 1
            // For F32 with sizes 7, 5, 3, 2: s1 = 20 and s2 = 60, so the strides are 60, 4, 20 and
            // 420. The smallest stride belongs to dimension 1, so a row is scattered in memory.
            const size_t s1 = ts * ne[1], s2 = s1 * ne[2];
            nb[0] = s2; nb[1] = ts; nb[2] = s1; nb[3] = s2 * u0;
            break;
        }
        case layout::strided: // every other unit
            // F32 rows of seven get nb0 = 8 and nb1 = 56. The skipped units lie inside the rows,
            // so copying a row as one run of bytes would overwrite them.
            nb[0] = 2 * ts; nb[1] = 2 * ts * u0; nb[2] = nb[1] * ne[1]; nb[3] = nb[2] * ne[2];
            break;
    }
    // Adds up the position of the last unit, (count - 1) * stride per dimension, plus its own
    // size. The padded 7, 5, 3, 2 example gives 4 + 4 + 24 + 144 + 368 + 564 = 1108 bytes, and
    // 1124 with the tail. Every size must be at least 1, or the subtraction would go negative.
    size_t bytes = offset + ts;
    for (int d = 0; d < 4; d++) {
        bytes += (d == 0 ? u0 - 1 : ne[d] - 1) * nb[d];
    }
    bytes += 4 * ts; // tail the copy must not touch

    view_tensor v;
    v.owner  = ggml_new_tensor_1d(ctx, GGML_TYPE_I8, (int64_t) bytes);
    v.view   = ggml_new_tensor_impl(ctx, type, 4, ne, v.owner, offset);
    v.offset = offset;
    // The constructor is given sizes and an offset but no strides, so the layout takes effect
    // here; the view must not be used before this loop.
    for (int d = 0; d < 4; d++) {
        v.view->nb[d] = nb[d];
    }
    return v;
}

// Names the element type for the script with an explicit byte order where there is one. Types
// without a numpy counterpart are described as raw blocks, so numpy can move them but not convert
// them; such a source has to be paired with a destination of the same type.
const char * numpy_dtype(ggml_type type) {
    switch (type) {
        case GGML_TYPE_F32: return "<f4";
        case GGML_TYPE_F16: return "<f2";
        case GGML_TYPE_I32: return "<i4";
        case GGML_TYPE_I16: return "<i2";
        case GGML_TYPE_I8:  return "i1";
        default: break;
    }
    // The returned pointer refers to this buffer until the next call for a block type on the same
    // thread rewrites it, so the text must be used at once.
    static thread_local char name[16];
    snprintf(name, sizeof(name), "V%zu", ggml_type_size(type)); // one block as opaque bytes
    return name;
}

// The oracle: numpy reads each source view, flattens it in element order,
// converts it and stores it into the destination view of a copy of the
// destination owner's bytes. Records follow one another; each answer is
// written with its byte length in front.
const char * k_copy_oracle = R"(
import sys, struct, numpy as np
data = open(sys.argv[1], 'rb').read()
out = open(sys.argv[2], 'wb')
pos = 0
while pos < len(data):
    nl = data.index(b'\n', pos)
    h = data[pos:nl].split()
    sdt, ddt = np.dtype(h[0].decode()), np.dtype(h[1].decode())
    v = [int(x) for x in h[2:]]
    sne, snb, soff, dne, dnb, doff, sbytes, dbytes = v[0:4], v[4:8], v[8], v[9:13], v[13:17], v[17], v[18], v[19]
    sbuf = bytearray(data[nl + 1:nl + 1 + sbytes])
    dbuf = bytearray(data[nl + 1 + sbytes:nl + 1 + sbytes + dbytes])
    pos = nl + 1 + sbytes + dbytes
    src = np.ndarray(shape=sne[::-1], dtype=sdt, buffer=sbuf, offset=soff, strides=snb[::-1])
    flat = src.reshape(-1)
    with np.errstate(over='ignore'):
        if sdt != ddt:
            flat = flat.astype(ddt)
    dst = np.ndarray(shape=dne[::-1], dtype=ddt, buffer=dbuf, offset=doff, strides=dnb[::-1])
    dst[...] = flat.reshape(dne[::-1])
    out.write(struct.pack('<Q', len(dbuf)))
    out.write(bytes(dbuf))
)";

// Units per row as numpy sees them (blocks for quantized types).
void append_shape(std::ostringstream & os, const ggml_tensor * t, size_t offset) {
    // Writes nine numbers: four sizes, four strides and the offset. The script slices its header
    // by position, so this order and the one in add must change together with it.
    for (int d = 0; d < 4; d++) {
        os << ' ' << (d == 0 ? t->ne[0] / ggml_blck_size(t->type) : t->ne[d]);
    }
    for (int d = 0; d < 4; d++) {
        os << ' ' << t->nb[d];
    }
    os << ' ' << offset;
}

// Collects copy records, runs numpy once, and hands back one destination
// owner image per record.
struct copy_oracle {
    std::string input;
    // Number of records so far. It provides the index returned by add and the number of answers
    // run expects.
    size_t count = 0;

    // Records the copy of src into dst (read as dst_as) with the owners'
    // current bytes; returns the record's index.
    size_t add(const view_tensor & src, const view_tensor & dst, ggml_type dst_as) {
        // A record is one line of text followed by the raw bytes of both owners. Those bytes may
        // contain newlines; the script copes because it looks for a newline just from a record's
        // start and skips the payload by the two lengths that end the line.
        std::ostringstream os;
        os << numpy_dtype(src.view->type) << ' ' << numpy_dtype(dst_as);
        append_shape(os, src.view, src.offset);
        append_shape(os, dst.view, dst.offset);
        os << ' ' << ggml_nbytes(src.owner) << ' ' << ggml_nbytes(dst.owner) << '\n';
        input += os.str();
        input.append((const char *) src.owner->data, ggml_nbytes(src.owner));
        // The destination must be recorded before the copy is computed. The script writes the
        // elements into these bytes, so gaps and tail keep the state they had before, and a stray
        // write shows as a difference.
        input.append((const char *) dst.owner->data, ggml_nbytes(dst.owner));
        return count++;
    }

    // Runs the script once for the whole batch and splits its output, which is an 8-byte length
    // followed by that many bytes for each record. An owner of 1124 bytes takes 1132 bytes of
    // output.
    std::vector<std::vector<uint8_t>> run() const {
        const std::vector<uint8_t> bytes = run_python(k_copy_oracle, input.data(), input.size());
        std::vector<std::vector<uint8_t>> answers;
        size_t pos = 0;
        // Stops when fewer than eight bytes remain, so truncated output ends the loop instead of
        // reading past the buffer.
        while (pos + 8 <= bytes.size()) {
            uint64_t n;
            memcpy(&n, bytes.data() + pos, 8);
            pos += 8;
            // A length larger than what is left also ends the loop; the missing answer then shows
            // up in the count below.
            if (pos + n > bytes.size()) {
                break;
            }
            answers.emplace_back(bytes.begin() + pos, bytes.begin() + pos + n);
            pos += n;
        }
        // This check reports without returning, as the function has a value to return. The resize
        // then adds empty answers for the missing ones, so callers can index by record and fail on
        // the size instead of running off the end.
        EXPECT_EQ(answers.size(), count);
        answers.resize(count);
        return answers;
    }
};

// Values that exercise half-precision rounding: ties, overflow to
// infinity, subnormals, signed zeros.
const float k_special[] = {
    0.0f, -0.0f, 1.0f + 1.0f / 2048, 1.0f + 3.0f / 2048, 65504.0f, 65520.0f, -65536.0f, 1e-8f,
    5.9604645e-8f, 2.9802322e-8f, 8.940697e-8f, -6.1e-5f, INFINITY, -INFINITY, 3.14159265f, -2.71828f,
};

// Fills the owner with a pattern and the view's elements with values the
// conversions must get right.
void fill(const view_tensor & v, std::mt19937 & rng) {
    // The background pattern changes from byte to byte and repeats after 256, so bytes written
    // into a gap or the tail are very likely to differ from what was there.
    uint8_t * bytes = (uint8_t *) v.owner->data;
    for (size_t i = 0; i < ggml_nbytes(v.owner); i++) {
        bytes[i] = (uint8_t) (0xa5 ^ i);
    }
    const ggml_tensor * t = v.view;
    std::uniform_real_distribution<float> uni(-8.0f, 8.0f);
    const int64_t  units = t->ne[0] / ggml_blck_size(t->type);
    const size_t   ts    = ggml_type_size(t->type);
    // k counts elements in logical order, not in memory order. Views with the same type, sizes and
    // seed therefore hold the same values whatever their layout.
    int64_t k = 0;
    for (int64_t i3 = 0; i3 < t->ne[3]; i3++)
    for (int64_t i2 = 0; i2 < t->ne[2]; i2++)
    for (int64_t i1 = 0; i1 < t->ne[1]; i1++)
    for (int64_t u = 0; u < units; u++, k++) {
        // The address is built from the view's own strides, which makes the loop work for any
        // layout; t->data already includes the offset.
        char * p = (char *) t->data + u * t->nb[0] + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3];
        // Every fifth element takes the next special value: k = 0 gives 0.0, k = 5 gives -0.0, k =
        // 75 the last of the sixteen, and k = 80 starts again. A view needs at least 76 elements
        // to contain them all. The others are drawn from -8 to 8.
        const float x = k % 5 == 0 ? k_special[(k / 5) % 16] : uni(rng);
        if (t->type == GGML_TYPE_F32) {
            memcpy(p, &x, sizeof(x));
        } else if (t->type == GGML_TYPE_F16) {
            // finite halves only: the two conversions agree on NaN only up to payload
            const ggml_fp16_t h = ggml_fp32_to_fp16(std::isfinite(x) ? x : 1.5f);
            memcpy(p, &h, sizeof(h));
        } else {
            // Integer and block types get random bytes. The tests that fill such views copy them
            // to the same type, so any bit pattern will do and none has to mean a particular
            // number.
            for (size_t b = 0; b < ts; b++) {
                p[b] = (char) rng();
            }
        }
    }
}

// Which ggml node a case builds. CPY writes into a destination supplied by the case, while DUP and
// CONT produce a new tensor of their own.
enum class node_kind { cpy, dup, cont };

// One row of the table below. Source and destination may differ in shape as long as the element
// counts agree: 6 * 5 * 3 * 1 = 90 goes into 10 * 9. Elements are matched by their position in the
// flattened order.
struct copy_case {
    node_kind op;
    ggml_type src_type;
    layout    src_layout;
    int64_t   src_ne[4];
    ggml_type dst_type;   // CPY only; DUP and CONT keep the source type
    layout    dst_layout; // CPY only
    int64_t   dst_ne[4];  // CPY only
};

// Makes the text that identifies a case in a failure message; the destination half is left out for
// DUP and CONT, whose dst fields carry no information.
std::string describe(const copy_case & c) {
    std::ostringstream os;
    os << (c.op == node_kind::cpy ? "CPY " : c.op == node_kind::dup ? "DUP " : "CONT ")
       << ggml_type_name(c.src_type) << ' ' << layout_name(c.src_layout) << " [" << c.src_ne[0] << ','
       << c.src_ne[1] << ',' << c.src_ne[2] << ',' << c.src_ne[3] << "]";
    if (c.op == node_kind::cpy) {
        os << " -> " << ggml_type_name(c.dst_type) << ' ' << layout_name(c.dst_layout) << " [" << c.dst_ne[0]
           << ',' << c.dst_ne[1] << ',' << c.dst_ne[2] << ',' << c.dst_ne[3] << "]";
    }
    return os.str();
}

// Builds the case's node in ctx and returns the destination view (the
// result tensor for DUP and CONT).
view_tensor build(ggml_context * ctx, const copy_case & c, const view_tensor & src, ggml_tensor ** node) {
    // For CPY the destination view is created here, after the source, and is still unfilled on
    // return; the caller fills it before computing.
    if (c.op == node_kind::cpy) {
        view_tensor dst = make_view(ctx, c.dst_type, c.dst_layout, c.dst_ne);
        *node = ggml_cpy(ctx, src.view, dst.view);
        return dst;
    }
    *node = c.op == node_kind::dup ? ggml_dup(ctx, src.view) : ggml_cont(ctx, src.view);
    // The node is its own owner here, with offset 0. This is safe to inspect for type and sizes,
    // but its data has no meaning until the node is computed.
    view_tensor dst = { *node, *node, 0 };
    return dst;
}

// Returns void because the fatal assertion needs that. A failure here ends this helper, not the
// test that called it, so callers still go on to their comparisons.
void compute(ggml_context * ctx, ggml_tensor * node, int n_threads) {
    ggml_cgraph * gf = ggml_new_graph(ctx);
    ggml_build_forward_expand(gf, node);
    ASSERT_EQ(ggml_graph_compute_with_ctx(ctx, gf, n_threads), GGML_STATUS_SUCCESS);
}

// Rows with DUP or CONT put GGML_TYPE_COUNT and zero sizes in the destination columns; build and
// describe do not read them for those kinds. Row sizes such as 7 and 19 are odd, so loops that
// work on several elements at once also have a remainder to handle.
const copy_case k_cases[] = {
    // same type: the contiguous, row, flat-destination and counter-walk paths
    { node_kind::cpy,  GGML_TYPE_F32, layout::contiguous, {7, 5, 3, 2}, GGML_TYPE_F32, layout::contiguous, {7, 5, 3, 2} },
    { node_kind::cpy,  GGML_TYPE_F32, layout::padded,     {7, 5, 3, 2}, GGML_TYPE_F32, layout::padded,     {7, 5, 3, 2} },
    { node_kind::cpy,  GGML_TYPE_F32, layout::permuted,   {7, 5, 3, 2}, GGML_TYPE_F32, layout::padded,     {5, 7, 2, 3} },
    { node_kind::cpy,  GGML_TYPE_F32, layout::contiguous, {7, 5, 3, 2}, GGML_TYPE_F32, layout::strided,    {7, 5, 3, 2} },
    { node_kind::cpy,  GGML_TYPE_F32, layout::permuted,   {6, 5, 3, 1}, GGML_TYPE_F32, layout::transposed, {10, 9, 1, 1} },
    { node_kind::cpy,  GGML_TYPE_F32, layout::contiguous, {8, 2, 1, 1}, GGML_TYPE_F32, layout::contiguous, {4, 4, 1, 1} },
    { node_kind::cont, GGML_TYPE_F32, layout::transposed, {3, 2, 1, 1}, GGML_TYPE_COUNT, layout::contiguous, {0, 0, 0, 0} },
    { node_kind::cont, GGML_TYPE_F32, layout::permuted,   {4, 7, 3, 2}, GGML_TYPE_COUNT, layout::contiguous, {0, 0, 0, 0} },
    { node_kind::dup,  GGML_TYPE_F32, layout::strided,    {9, 4, 2, 1}, GGML_TYPE_COUNT, layout::contiguous, {0, 0, 0, 0} },
    { node_kind::dup,  GGML_TYPE_F16, layout::transposed, {5, 11, 2, 1}, GGML_TYPE_COUNT, layout::contiguous, {0, 0, 0, 0} },
    { node_kind::cpy,  GGML_TYPE_F16, layout::permuted,   {7, 5, 3, 2}, GGML_TYPE_F16, layout::padded,     {7, 5, 3, 2} },
    { node_kind::cpy,  GGML_TYPE_I32, layout::permuted,   {7, 5, 3, 2}, GGML_TYPE_I32, layout::contiguous, {35, 6, 1, 1} },
    { node_kind::cpy,  GGML_TYPE_I16, layout::transposed, {6, 9, 1, 1}, GGML_TYPE_I16, layout::strided,    {6, 9, 1, 1} },
    { node_kind::cont, GGML_TYPE_I8,  layout::permuted,   {5, 3, 4, 2}, GGML_TYPE_COUNT, layout::contiguous, {0, 0, 0, 0} },
    // transposed sources of more rows than a group, read a group of rows at a time
    { node_kind::cont, GGML_TYPE_F32, layout::transposed, {37, 45, 2, 1}, GGML_TYPE_COUNT, layout::contiguous, {0, 0, 0, 0} },
    { node_kind::cpy,  GGML_TYPE_I16, layout::transposed, {6, 40, 1, 1}, GGML_TYPE_I16, layout::strided,    {6, 40, 1, 1} },
    // blocks are moved as units
    { node_kind::cpy,  GGML_TYPE_Q4_0, layout::contiguous, {64, 3, 2, 1}, GGML_TYPE_Q4_0, layout::padded,     {64, 3, 2, 1} },
    { node_kind::cpy,  GGML_TYPE_Q8_0, layout::transposed, {96, 5, 1, 1}, GGML_TYPE_Q8_0, layout::contiguous, {96, 5, 1, 1} },
    { node_kind::cpy,  GGML_TYPE_Q4_K, layout::permuted,   {512, 3, 2, 1}, GGML_TYPE_Q4_K, layout::strided,   {512, 3, 2, 1} },
    { node_kind::cont, GGML_TYPE_Q5_1, layout::transposed, {64, 7, 1, 1}, GGML_TYPE_COUNT, layout::contiguous, {0, 0, 0, 0} },
    // from single precision
    { node_kind::cpy,  GGML_TYPE_F32, layout::contiguous, {7, 5, 3, 2}, GGML_TYPE_F16, layout::contiguous, {7, 5, 3, 2} },
    { node_kind::cpy,  GGML_TYPE_F32, layout::padded,     {19, 5, 3, 1}, GGML_TYPE_F16, layout::contiguous, {19, 15, 1, 1} },
    { node_kind::cpy,  GGML_TYPE_F32, layout::transposed, {7, 5, 3, 2}, GGML_TYPE_F16, layout::contiguous, {7, 5, 3, 2} },
    { node_kind::cpy,  GGML_TYPE_F32, layout::contiguous, {8, 2, 1, 1}, GGML_TYPE_F16, layout::contiguous, {4, 4, 1, 1} },
    { node_kind::cpy,  GGML_TYPE_F32, layout::padded,     {7, 5, 3, 2}, GGML_TYPE_F16, layout::padded,     {7, 5, 3, 2} },
    { node_kind::cpy,  GGML_TYPE_F32, layout::permuted,   {7, 5, 3, 2}, GGML_TYPE_F16, layout::strided,    {14, 5, 3, 1} },
    { node_kind::cpy,  GGML_TYPE_F32, layout::transposed, {21, 40, 2, 1}, GGML_TYPE_F16, layout::strided,  {21, 40, 2, 1} },
    // from half precision
    { node_kind::cpy,  GGML_TYPE_F16, layout::contiguous, {7, 5, 3, 2}, GGML_TYPE_F32, layout::contiguous, {7, 5, 3, 2} },
    { node_kind::cpy,  GGML_TYPE_F16, layout::padded,     {9, 5, 3, 1}, GGML_TYPE_F32, layout::contiguous, {45, 3, 1, 1} },
    { node_kind::cpy,  GGML_TYPE_F16, layout::permuted,   {7, 5, 3, 2}, GGML_TYPE_F32, layout::contiguous, {7, 5, 3, 2} },
    { node_kind::cpy,  GGML_TYPE_F16, layout::strided,    {7, 5, 3, 2}, GGML_TYPE_F32, layout::transposed, {7, 5, 3, 2} },
    { node_kind::cpy,  GGML_TYPE_F16, layout::transposed, {19, 35, 1, 1}, GGML_TYPE_F32, layout::contiguous, {19, 35, 1, 1} },
};

} // namespace

// Every case runs on 1, 2 and 7 threads from the same inputs; the results
// must be bitwise equal to each other and to numpy's.
TEST(Copy, MatchesNumpyOnEveryLayoutAndThreadCount) {
    ensure_initialized();
    copy_oracle oracle;
    std::vector<std::vector<uint8_t>> results;
    // Runs in two stages: first each case is computed and recorded, then numpy answers for all of
    // them at once. Results and records are added in table order, so index i means the same case
    // in k_cases, results and want.
    for (const copy_case & c : k_cases) {
        SCOPED_TRACE(describe(c));
        std::vector<uint8_t> first;
        for (int n_threads : { 1, 2, 7 }) {
            context_holder ctx(8 << 20);
            // A fresh context and the same seed for each thread count give identical inputs, so a
            // difference between runs comes from how the work was split.
            std::mt19937 rng(1234);
            view_tensor src = make_view(ctx, c.src_type, c.src_layout, c.src_ne);
            fill(src, rng);
            ggml_tensor * node = nullptr;
            view_tensor dst = build(ctx, c, src, &node);
            if (c.op == node_kind::cpy) {
                // Uses the generator where the source left off, so the old destination contents
                // differ from the source and a copy that wrote nothing would be noticed.
                fill(dst, rng);
            } else {
                // DUP and CONT make a new contiguous tensor
                dst = make_view(ctx, node->type, layout::contiguous, node->ne);
                // This second tensor is not the node's result. It gives numpy a contiguous
                // destination with the same type and sizes, whose owner has a tail of four units
                // that the node lacks.
                memset(dst.owner->data, 0, ggml_nbytes(dst.owner));
                EXPECT_TRUE(ggml_is_contiguous(node));
            }
            // One record per case is enough because the inputs do not depend on the thread count.
            // It has to come before compute, while a CPY destination still holds its old bytes.
            if (n_threads == 1) {
                oracle.add(src, dst, dst.view->type);
            }
            compute(ctx, node, n_threads);
            // the contiguous image of a DUP or CONT result lies at the start
            // of its expectation's owner
            const uint8_t * got = (const uint8_t *) (c.op == node_kind::cpy ? dst.owner->data : node->data);
            // For CPY the whole owner is compared, gaps and tail included; for DUP and CONT just
            // the node's own bytes.
            const size_t    n   = c.op == node_kind::cpy ? ggml_nbytes(dst.owner) : ggml_nbytes(node);
            if (n_threads == 1) {
                first.assign(got, got + n);
            } else {
                // Comparing with the single-thread bytes here means that numpy has to confirm just
                // that one result per case.
                EXPECT_EQ(0, memcmp(first.data(), got, n)) << n_threads << " threads";
            }
        }
        results.push_back(first);
    }
    const std::vector<std::vector<uint8_t>> want = oracle.run();
    for (size_t i = 0; i < results.size(); i++) {
        SCOPED_TRACE(describe(k_cases[i]));
        // The expectation may be longer: the F32 DUP of 9, 4, 2, 1 yields 288 bytes, while its
        // expected image has 304 with the tail. An empty answer from a failed script also stops
        // here, before the loop indexes it.
        ASSERT_GE(want[i].size(), results[i].size());
        // Mismatches are counted so that a broken case gives one failure with a total, not one per
        // byte.
        size_t bad = 0;
        for (size_t b = 0; b < results[i].size(); b++) {
            bad += want[i][b] != results[i][b];
        }
        EXPECT_EQ(bad, 0u);
    }
}

TEST(Copy, TransposedMatrixBecomesContiguousInTransposedOrder) {
    ensure_initialized();
    context_holder ctx(1 << 20);
    ggml_tensor * m = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 2, 3);
    for (int i = 0; i < 6; i++) {
        ((float *) m->data)[i] = (float) i;
    }
    // The matrix has rows (0, 1), (2, 3), (4, 5). Transposing swaps sizes and strides without
    // moving data, so the next element of a row is one old row away, 2 * 4 = 8 bytes.
    ggml_tensor * t = ggml_transpose(ctx, m); // [3, 2], nb0 = 8
    ASSERT_EQ(t->nb[0], 8u);
    ggml_tensor * c = ggml_cont(ctx, t);
    compute(ctx, c, 4);
    // Reading along the new rows gives 0, 2, 4 and then 1, 3, 5; a copy of the raw memory would
    // have given 0 to 5 in order.
    const float want[6] = { 0, 2, 4, 1, 3, 5 };
    EXPECT_EQ(0, memcmp(c->data, want, sizeof(want)));
}

// Drives the kernel one thread at a time, by hand, so the share of each thread can be seen. 64
// elements of Q4_0 are two blocks, 36 bytes in all.
TEST(Copy, ContiguousBlocksAreSplitByUnits) {
    ensure_initialized();
    context_holder ctx(1 << 20);
    ggml_tensor * a = ggml_new_tensor_1d(ctx, GGML_TYPE_Q4_0, 64);
    ggml_tensor * b = ggml_new_tensor_1d(ctx, GGML_TYPE_Q4_0, 64);
    // The source byte at 18, the start of the second block, is 18 * 7 + 1 = 127. It differs from
    // the zero in b, so the check after the first thread can tell whether that block was written
    // early.
    for (size_t i = 0; i < ggml_nbytes(a); i++) {
        ((uint8_t *) a->data)[i] = (uint8_t) (i * 7 + 1);
    }
    memset(b->data, 0, ggml_nbytes(b));
    ggml_tensor * node = ggml_cpy(ctx, a, b);
    // each of the two threads copies one 18-byte block
    for (int ith = 0; ith < 2; ith++) {
        // Thread ith of 2 with no work buffer; a copy between equal types gets by without scratch.
        ggml_compute_params params = { GGML_TASK_TYPE_COMPUTE, ith, 2, 0, nullptr };
        ggml_compute_node(&params, node);
        EXPECT_EQ(0, memcmp((char *) a->data + 18 * ith, (char *) b->data + 18 * ith, 18));
        if (ith == 0) {
            // After thread 0 the second block must still be zero, which shows that its share ends
            // at the block boundary.
            EXPECT_EQ(((uint8_t *) b->data)[18], 0);
        }
    }
}

// The threads divide dimension 1: a single row into a cache view is
// written by thread 0 alone.
TEST(Copy, SingleRowIntoACacheViewIsWrittenByTheFirstThread) {
    ensure_initialized();
    const ggml_from_float_t from_float = ggml_internal_get_type_traits(GGML_TYPE_Q8_0).from_float;
    ASSERT_NE(from_float, nullptr);
    context_holder ctx(1 << 20);
    ggml_tensor * row   = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 4096, 1);
    ggml_tensor * cache = ggml_new_tensor_2d(ctx, GGML_TYPE_Q8_0, 4096, 4);
    std::mt19937 rng(5);
    // Wraps the ordinary tensor as its own owner so that fill can be used on it.
    view_tensor v = { row, row, 0 };
    fill(v, rng);
    // A known background in the whole cache lets the last check notice writes to the neighbouring
    // rows as well.
    memset(cache->data, 0x5a, ggml_nbytes(cache));
    const size_t rs = ggml_row_size(GGML_TYPE_Q8_0, 4096);
    // 4096 elements are 128 blocks of 34 bytes, or 4352 bytes a row. The view below starts two
    // rows in, at byte 8704, and is a single row itself.
    ASSERT_EQ(rs, 128u * 34);
    ggml_tensor * node = ggml_cpy(ctx, row, ggml_view_1d(ctx, cache, 4096, 2 * rs));
    const std::vector<uint8_t> untouched((const uint8_t *) cache->data, (const uint8_t *) cache->data + ggml_nbytes(cache));
    // The second thread runs first, on purpose: anything it wrote would otherwise be hidden under
    // the first thread's output.
    ggml_compute_params second = { GGML_TASK_TYPE_COMPUTE, 1, 2, 0, nullptr };
    ggml_compute_node(&second, node);
    EXPECT_EQ(0, memcmp(untouched.data(), cache->data, untouched.size()));
    ggml_compute_params first = { GGML_TASK_TYPE_COMPUTE, 0, 2, 0, nullptr };
    ggml_compute_node(&first, node);
    std::vector<uint8_t> want = untouched;
    // The expectation is the old cache with row 2 replaced by the encoder's output, so rows 0, 1
    // and 3 are verified to be unchanged too.
    from_float((const float *) row->data, want.data() + 2 * rs, 4096);
    EXPECT_EQ(0, memcmp(want.data(), cache->data, want.size()));
}

TEST(Copy, OtherPhasesWriteNothingButStillCheckTypes) {
    ensure_initialized();
    context_holder ctx(1 << 20);
    ggml_tensor * a = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 4, 3);
    ggml_set_f32(a, 2.0f);
    ggml_tensor * d = ggml_dup(ctx, a);
    memset(d->data, 0, ggml_nbytes(d));
    // The source is all 2.0 and the destination was zeroed, so a phase that copied would leave 2.0
    // in the element that is read.
    for (ggml_task_type phase : { GGML_TASK_TYPE_INIT, GGML_TASK_TYPE_FINALIZE }) {
        ggml_compute_params params = { phase, 0, 1, 0, nullptr };
        ggml_compute_node(&params, d);
        EXPECT_EQ(ggml_get_f32_1d(d, 5), 0.0f);
    }
    ggml_tensor * i = ggml_new_tensor_2d(ctx, GGML_TYPE_I32, 4, 3);
    // The node can be built although I32 to F32 has no converter. The assertion is expected during
    // INIT, so the type check must come before any early return for the phase.
    ggml_tensor * bad = ggml_cpy(ctx, i, ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 4, 3));
    ggml_compute_params init = { GGML_TASK_TYPE_INIT, 0, 1, 0, nullptr };
    EXPECT_ASSERT_DEATH(ggml_compute_node(&init, bad), "GGML_ASSERT: .*: false");
}

// Quantizing destinations: rows are encoded with the type's from_float, so
// the result equals the encoder applied to the whole flat sequence (blocks
// never span rows).
TEST(Copy, QuantizingDestinationsEncodeEachRow) {
    ensure_initialized();
    // There is no destination layout here: destinations are plain contiguous tensors. Element
    // counts agree in each row, such as 64 * 5 * 3 = 960 = 32 * 30, and source rows are whole
    // numbers of destination blocks.
    struct qcase {
        ggml_type src_type;
        layout    src_layout;
        int64_t   src_ne[4];
        ggml_type dst_type;
        int64_t   dst_ne[4];
    };
    const qcase cases[] = {
        { GGML_TYPE_F32, layout::contiguous, {4096, 1, 1, 1}, GGML_TYPE_Q8_0, {4096, 1, 1, 1} },
        { GGML_TYPE_F32, layout::padded,     {64, 5, 3, 1},   GGML_TYPE_Q8_0, {32, 30, 1, 1} },
        { GGML_TYPE_F32, layout::padded,     {32, 6, 1, 1},   GGML_TYPE_Q4_0, {64, 3, 1, 1} },
        { GGML_TYPE_F32, layout::contiguous, {256, 3, 2, 1},  GGML_TYPE_Q4_K, {256, 6, 1, 1} },
        { GGML_TYPE_F16, layout::padded,     {64, 5, 3, 1},   GGML_TYPE_Q8_0, {32, 30, 1, 1} },
        { GGML_TYPE_F16, layout::contiguous, {256, 1, 1, 1},  GGML_TYPE_Q8_0, {32, 8, 1, 1} },
        { GGML_TYPE_F16, layout::padded,     {32, 7, 2, 1},   GGML_TYPE_Q5_1, {448, 1, 1, 1} },
        { GGML_TYPE_F16, layout::contiguous, {512, 3, 1, 1},  GGML_TYPE_Q6_K, {256, 6, 1, 1} },
    };
    // numpy does no quantizing in this test. It just flattens the source and widens it to single
    // precision; the type's own encoder then produces the expected bytes from that.
    copy_oracle oracle;
    std::vector<const qcase *> ran;
    std::vector<std::vector<uint8_t>> results;
    for (const qcase & c : cases) {
        ASSERT_NE(ggml_internal_get_type_traits(c.dst_type).from_float, nullptr) << ggml_type_name(c.dst_type);
        SCOPED_TRACE(std::string(ggml_type_name(c.src_type)) + " " + layout_name(c.src_layout) + " -> " +
                     ggml_type_name(c.dst_type));
        // Points into the local array cases, which outlives the second loop.
        ran.push_back(&c);
        for (int n_threads : { 1, 3, 7 }) {
            context_holder ctx(16 << 20);
            std::mt19937 rng(99);
            view_tensor src = make_view(ctx, c.src_type, c.src_layout, c.src_ne);
            fill(src, rng);
            ggml_tensor * dst  = ggml_new_tensor(ctx, c.dst_type, 4, c.dst_ne);
            ggml_tensor * node = ggml_cpy(ctx, src.view, dst);
            if (n_threads == 1) {
                // A single-precision destination with the source's sizes, used for the record and
                // not by the node. It needs no fill, since numpy overwrites each element and the
                // tail is not read afterwards.
                view_tensor flat = make_view(ctx, GGML_TYPE_F32, layout::contiguous, c.src_ne);
                oracle.add(src, flat, GGML_TYPE_F32);
            }
            compute(ctx, node, n_threads);
            const uint8_t * got = (const uint8_t *) dst->data;
            if (n_threads == 1) {
                results.emplace_back(got, got + ggml_nbytes(dst));
            } else {
                // results.back() is this case's single-thread output, because thread count 1 comes
                // first in the list; reordering the list would break this.
                EXPECT_EQ(0, memcmp(results.back().data(), got, ggml_nbytes(dst))) << n_threads << " threads";
            }
        }
    }
    const std::vector<std::vector<uint8_t>> values = oracle.run();
    for (size_t i = 0; i < ran.size(); i++) {
        const qcase & c = *ran[i];
        SCOPED_TRACE(std::string(ggml_type_name(c.src_type)) + " -> " + ggml_type_name(c.dst_type));
        // The element count comes from the destination sizes and equals that of the source. For 32
        // * 30 it is 960, so at least 3840 bytes of floats must be present before the encoder
        // reads them.
        int64_t n = 1;
        for (int d = 0; d < 4; d++) {
            n *= c.dst_ne[d];
        }
        ASSERT_GE(values[i].size(), n * sizeof(float));
        std::vector<uint8_t> want(results[i].size());
        // Encoding the whole sequence in one call gives the same bytes as going row by row because
        // a block depends on its own elements and rows end on block boundaries.
        ggml_internal_get_type_traits(c.dst_type).from_float((const float *) values[i].data(), want.data(), n);
        EXPECT_EQ(want, results[i]);
    }
}

// Checks the planned scratch size and computes nothing. Half values must be widened to floats
// before encoding, and each thread needs room for one row of them.
TEST(Copy, HalfToQuantizedScratchIsPlannedForTheLongerRow) {
    ensure_initialized();
    context_holder ctx(1 << 20, true);
    // src rows of 8192 halves widen into the scratch; dst rows hold 4096
    ggml_tensor * a = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 8192, 1);
    ggml_tensor * b = ggml_new_tensor_2d(ctx, GGML_TYPE_Q8_0, 4096, 2);
    ggml_tensor * node = ggml_cpy(ctx, a, b);
    ggml_cgraph * gf = ggml_new_graph(ctx);
    ggml_build_forward_expand(gf, node);
    for (int n : { 1, 4 }) {
        const ggml_cplan plan = ggml_graph_plan(gf, n);
        // One float row per thread plus 64 bytes between neighbouring threads: 32768 bytes for one
        // thread, and 131072 + 192 = 131264 for four.
        EXPECT_EQ(plan.work_size, 4u * 8192 * n + 64u * (n - 1)) << n;
    }
    // and a dst with the longer rows is sized by those
    ggml_tensor * c = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 32, 256);
    ggml_tensor * d = ggml_new_tensor_1d(ctx, GGML_TYPE_Q8_0, 8192);
    ggml_cgraph * gf2 = ggml_new_graph(ctx);
    ggml_build_forward_expand(gf2, ggml_cpy(ctx, c, d));
    EXPECT_EQ(ggml_graph_plan(gf2, 2).work_size, 4u * 8192 * 2 + 64u);
    // same-type and float-to-half copies need none
    ggml_cgraph * gf3 = ggml_new_graph(ctx);
    // A half source alone does not call for scratch: this one goes to single precision, and the
    // plan asks for 0 bytes even with four threads.
    ggml_build_forward_expand(gf3, ggml_cpy(ctx, a, ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 8192, 1)));
    EXPECT_EQ(ggml_graph_plan(gf3, 4).work_size, 0u);
}

TEST(Copy, ScratchOutsideTheWorkBufferIsRefused) {
    ensure_initialized();
    context_holder ctx(1 << 20);
    ggml_tensor * a = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 64, 4);
    ggml_tensor * node = ggml_cpy(ctx, a, ggml_new_tensor_2d(ctx, GGML_TYPE_Q8_0, 64, 4));
    // Thread 1 would use floats 80 to 143: 64 for the first thread's row, 16 for the 64-byte gap,
    // then its own 64. That needs 144 floats and the buffer has 143, one short of enough.
    std::vector<float> work(64 + 16 + 63);
    // Index 1 matters: thread 0's slice would fit in this buffer and the assertion would not fire.
    ggml_compute_params params = { GGML_TASK_TYPE_COMPUTE, 1, 2, work.size() * sizeof(float), work.data() };
    EXPECT_ASSERT_DEATH(ggml_compute_node(&params, node),
                        "GGML_ASSERT: .*: params->wdata != NULL && .*<= params->wsize");
}

// The nodes are built without complaint and refused when computed. The final case has rows of 48
// values: two of them make 96, three whole Q8_0 blocks, but 48 % 32 = 16, so no single row can be
// encoded by itself.
TEST(CopyDeath, UnsupportedPairsAndLayoutsStop) {
    ensure_initialized();
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    // In the threadsafe style a death test's child process runs the test again from its start, so
    // the setup has to give the same result each time.
    context_holder ctx(1 << 20);
    auto t = [&](ggml_type type, int64_t ne0, int64_t ne1) { return ggml_new_tensor_2d(ctx, type, ne0, ne1); };
    // Runs a node directly on one thread with no scratch. The half to quantized cases still expect
    // the "false" assertion, not the one about params->wdata, so unsupported pairs and layouts
    // must be rejected before scratch is requested.
    auto run = [&](ggml_tensor * node) {
        ggml_compute_params params = { GGML_TASK_TYPE_COMPUTE, 0, 1, 0, nullptr };
        ggml_compute_node(&params, node);
    };
    // converters that do not exist
    EXPECT_ASSERT_DEATH(run(ggml_cpy(ctx, t(GGML_TYPE_F16, 4, 2), t(GGML_TYPE_I32, 4, 2))), "GGML_ASSERT: .*: false");
    EXPECT_ASSERT_DEATH(run(ggml_cpy(ctx, t(GGML_TYPE_F32, 4, 2), t(GGML_TYPE_I32, 4, 2))), "GGML_ASSERT: .*: false");
    EXPECT_ASSERT_DEATH(run(ggml_cpy(ctx, t(GGML_TYPE_I32, 4, 2), t(GGML_TYPE_F32, 4, 2))), "GGML_ASSERT: .*: false");
    EXPECT_ASSERT_DEATH(run(ggml_cpy(ctx, t(GGML_TYPE_Q4_0, 32, 2), t(GGML_TYPE_F32, 32, 2))), "GGML_ASSERT: .*: false");
    EXPECT_ASSERT_DEATH(run(ggml_cpy(ctx, t(GGML_TYPE_F32, 256, 1), t(GGML_TYPE_IQ2_XXS, 256, 1))), "GGML_ASSERT: .*: false");
    EXPECT_ASSERT_DEATH(run(ggml_cpy(ctx, t(GGML_TYPE_F16, 256, 1), t(GGML_TYPE_IQ1_S, 256, 1))), "GGML_ASSERT: .*: false");
    // quantizing needs whole contiguous rows on both sides
    EXPECT_ASSERT_DEATH(run(ggml_cpy(ctx, ggml_transpose(ctx, t(GGML_TYPE_F32, 32, 32)), t(GGML_TYPE_Q8_0, 32, 32))),
                        "GGML_ASSERT: .*: false");
    // The view takes 32 of the 64 elements in each row. A row then needs 34 bytes but the stride
    // is 68, which leaves a gap and makes the destination non-contiguous.
    EXPECT_ASSERT_DEATH(run(ggml_cpy(ctx, t(GGML_TYPE_F32, 32, 2), ggml_view_2d(ctx, t(GGML_TYPE_Q8_0, 64, 2), 32, 2, 68, 0))),
                        "GGML_ASSERT: .*: false");
    EXPECT_ASSERT_DEATH(run(ggml_cpy(ctx, ggml_transpose(ctx, t(GGML_TYPE_F16, 32, 32)), t(GGML_TYPE_Q8_0, 32, 32))),
                        "GGML_ASSERT: .*: false");
    // element counts must match
    ggml_tensor * mismatch = ggml_dup(ctx, t(GGML_TYPE_F32, 4, 2));
    // The source is swapped after building so that a node with 8 destination elements meets 12
    // source elements when it runs.
    mismatch->src[0] = t(GGML_TYPE_F32, 4, 3);
    EXPECT_ASSERT_DEATH(run(mismatch), "GGML_ASSERT: .*: ggml_nelements\\(dst\\) == ggml_nelements\\(src0\\)");
    // Repeats the mismatch with a half source and a single-precision destination, so the count is
    // checked for a converting copy as well as a same-type one.
    ggml_tensor * mismatch16 = ggml_cpy(ctx, t(GGML_TYPE_F16, 4, 2), t(GGML_TYPE_F32, 4, 2));
    mismatch16->src[0] = t(GGML_TYPE_F16, 4, 3);
    EXPECT_ASSERT_DEATH(run(mismatch16), "GGML_ASSERT: .*: ggml_nelements\\(dst\\) == ggml_nelements\\(src0\\)");
    // rows that are not whole blocks cannot be encoded row by row
    EXPECT_ASSERT_DEATH(run(ggml_cpy(ctx, t(GGML_TYPE_F32, 48, 2), ggml_new_tensor_1d(ctx, GGML_TYPE_Q8_0, 96))),
                        "GGML_ASSERT: .*: src0->ne\\[0\\] % ggml_blck_size\\(dst->type\\) == 0");
}
