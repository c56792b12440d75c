// Writes the seed corpus of the graph-file fuzz target: graphs exported by
// the library (every view kind, quantized and half leafs, nodes reading
// nodes, a graph of leafs only) and a few broken variants of them. Built
// again under the v3 names, it writes the v3 target's seeds.
//
//   make-graph-corpus DIR
//   make-graph-v3-corpus DIR

#include "ggml.h"

#include "fuzz-input.h"

#include <stdio.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

namespace {

// An unreadable file comes back as an empty vector, the same as an empty one; export_graph counts
// both as failure.
std::vector<uint8_t> read_file(const std::string & path) {
    std::vector<uint8_t> bytes;
    return fuzz_read_file(path, &bytes) ? bytes : std::vector<uint8_t>();
}

// The result covers the close as well, because buffered bytes may reach the disk only then. fclose
// stands first in the return so that a short write still closes the stream.
bool write_file(const std::string & path, const std::vector<uint8_t> & bytes) {
    FILE * f = fopen(path.c_str(), "wb");
    if (f == NULL) {
        return false;
    }
    const bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return fclose(f) == 0 && ok;
}

// Values follow the index alone, so repeated runs give the same data: the factors start -5, 2, -3
// + 1, 5 and repeat every 11 elements within -5 to 5.
void fill(struct ggml_tensor * t, float scale) {
    for (int64_t i = 0; i < ggml_nelements(t); ++i) {
        ggml_set_f32_1d(t, (int) i, scale * (float) ((i * 7) % 11 - 5));
    }
}

// Builds a graph in a fresh context and exports it to DIR/name.
bool export_graph(const std::string & dir, const char * name,
                  const std::function<struct ggml_tensor *(struct ggml_context *)> & build) {
    // With no_alloc false, tensors get their data inside this 16 MiB context, so the build
    // callbacks can fill them at once.
    struct ggml_init_params params = { 16 << 20, NULL, false };
    struct ggml_context * ctx = ggml_init(params);
    struct ggml_cgraph * gf = ggml_new_graph(ctx);
    // Only the final tensor is handed over; the expansion finds the rest through its sources, so a
    // tensor the result doesn't depend on stays out of the file.
    ggml_build_forward_expand(gf, build(ctx));
    ggml_graph_export(gf, (dir + "/" + name).c_str());
    ggml_free(ctx);
    // The export call's outcome is judged by reading the file back.
    return !read_file(dir + "/" + name).empty();
}

} // namespace

int main(int argc, char ** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    bool ok = true;

    ok = ok && export_graph(dir, "mlp.ggml", [](struct ggml_context * ctx) {
        struct ggml_tensor * w = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 8, 6);
        struct ggml_tensor * x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 8, 3);
        struct ggml_tensor * b = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 6);
        fill(w, 0.25f);
        fill(x, 0.5f);
        fill(b, 1.0f);
        // The product is 6x3 and b's 6 values repeat over its 3 rows. The last node is thus 6x3
        // F32, which bad-huge-node below rewrites.
        return ggml_soft_max(ctx, ggml_gelu(ctx, ggml_add(ctx, ggml_mul_mat(ctx, w, x), b)));
    });
    ok = ok && export_graph(dir, "views.ggml", [](struct ggml_context * ctx) {
        struct ggml_tensor * a = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 4, 6, 2);
        fill(a, 1.0f);
        struct ggml_tensor * sq = ggml_sqr(ctx, a);
        struct ggml_tensor * r  = ggml_reshape_2d(ctx, sq, 12, 4);
        // Rows of r are 12 floats (48 bytes) apart; the 8-byte offset makes this columns 2 to 7 of
        // rows 0 to 2, a view with gaps between its rows.
        struct ggml_tensor * v  = ggml_view_2d(ctx, r, 6, 3, r->nb[1], 2 * sizeof(float));
        struct ggml_tensor * t  = ggml_transpose(ctx, v);
        struct ggml_tensor * p  = ggml_permute(ctx, sq, 1, 0, 2, 3);
        return ggml_add(ctx, ggml_cont(ctx, t), ggml_sum(ctx, ggml_cont(ctx, p)));
    });
    ok = ok && export_graph(dir, "quantized-rows.ggml", [](struct ggml_context * ctx) {
        struct ggml_tensor * table = ggml_new_tensor_2d(ctx, GGML_TYPE_Q8_0, 32, 5);
        struct ggml_tensor * half  = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 32, 5);
        struct ggml_tensor * ids   = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 3);
        // Fills the blocks byte by byte, scales included, without running the quantizer. A row of
        // 32 values is one Q8_0 block.
        memset(table->data, 0x11, ggml_nbytes(table));
        fill(half, 0.125f);
        for (int i = 0; i < 3; ++i) {
            // Picks rows 0, 2 and 4, all within the 5 rows of both tables.
            ggml_set_i32_1d(ids, i, (i * 2) % 5);
        }
        return ggml_add(ctx, ggml_get_rows(ctx, table, ids), ggml_get_rows(ctx, half, ids));
    });
    ok = ok && export_graph(dir, "rope-attention.ggml", [](struct ggml_context * ctx) {
        struct ggml_tensor * q   = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 8, 2, 4);
        struct ggml_tensor * k   = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 8, 2, 4);
        // One position for each of the 4 entries in the third dimension of q and k, as ggml_rope
        // requires.
        struct ggml_tensor * pos = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 4);
        fill(q, 0.5f);
        fill(k, 0.25f);
        for (int i = 0; i < 4; ++i) {
            ggml_set_i32_1d(pos, i, i);
        }
        struct ggml_tensor * qr = ggml_permute(ctx, ggml_rope(ctx, q, pos, 8, 0, 0), 0, 2, 1, 3);
        struct ggml_tensor * kr = ggml_permute(ctx, ggml_rope(ctx, k, pos, 8, 0, 0), 0, 2, 1, 3);
        struct ggml_tensor * kq = ggml_mul_mat(ctx, ggml_cont(ctx, kr), ggml_cont(ctx, qr));
        return ggml_soft_max(ctx, ggml_diag_mask_inf(ctx, kq, 0));
    });
    ok = ok && export_graph(dir, "leafs-only.ggml", [](struct ggml_context * ctx) {
        struct ggml_tensor * a = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);
        fill(a, 1.0f);
        return a;
    });
    // Must come before the variants: they index into mlp's bytes and subtract from its size, which
    // needs a complete file.
    if (!ok) {
        fprintf(stderr, "%s: failed to export the graphs into %s\n", argv[0], dir.c_str());
        return 1;
    }

    // broken variants of the first graph: the importer must refuse them
    const std::vector<uint8_t> mlp = read_file(dir + "/mlp.ggml");
    // Each change gets its own copy of mlp, so the variants don't build on one another.
    auto variant = [&](const char * name, const std::function<void(std::vector<uint8_t> &)> & change) {
        std::vector<uint8_t> f = mlp;
        change(f);
        ok = ok && write_file(dir + "/" + name, f);
    };
    variant("bad-truncated.ggml", [](std::vector<uint8_t> & f) { f.resize(f.size() / 2); });
    variant("bad-eval-size.ggml", [](std::vector<uint8_t> & f) { f[16] ^= 0x40; });
    variant("bad-counts.ggml", [](std::vector<uint8_t> & f) { f[12] = 0xff; f[13] = 0xff; });
    variant("bad-huge-node.ggml", [](std::vector<uint8_t> & f) {
        // the last node asks for 2^60 bytes, and the header agrees
        const size_t node_record = 4 + 4 + 16 * GGML_MAX_DIMS + GGML_MAX_NAME + GGML_MAX_OP_PARAMS + 4 * GGML_MAX_SRC;
        // The last node's record ends the file, so it is located from the end. Within it, ne[d] is
        // at 8 + 16 * d and nb[d] at 16 + 16 * d.
        const size_t node = f.size() - node_record;
        uint64_t eval;
        memcpy(&eval, f.data() + 16, sizeof(eval));
        uint64_t ne0;
        memcpy(&ne0, f.data() + node + 8, sizeof(ne0));
        uint64_t ne1;
        memcpy(&ne1, f.data() + node + 24, sizeof(ne1));
        const uint64_t huge = (uint64_t) 1 << 58;
        // Swaps the node's old share, rounded up to 16 bytes, for the new one: 6 * 3 * 4 = 72
        // counts as 80, and 2^60 needs no rounding.
        eval = eval - ((ne0 * ne1 * 4 + 15) / 16 * 16) + huge * 4;
        memcpy(f.data() + 16, &eval, sizeof(eval));
        memcpy(f.data() + node + 8, &huge, sizeof(huge));
        const uint64_t one = 1;
        memcpy(f.data() + node + 24, &one, sizeof(one));
        const uint64_t nb = huge * 4;
        // With ne[1] now 1, strides 1 to 3 all equal the full row of 2^60 bytes; nb[0] stays at
        // the element size.
        for (int d = 1; d < 4; ++d) {
            memcpy(f.data() + node + 16 + 16 * d, &nb, sizeof(nb));
        }
    });
    return ok ? 0 : 1;
}
