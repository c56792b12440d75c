// Graph files: the leafs of a graph with their data and the nodes with their
// shapes, parameters and source links, written and read back into two fresh
// contexts.
//
// File layout (little-endian, no padding): a 24-byte header (magic, version,
// n_leafs, n_nodes as u32, size_eval as u64), n_leafs leaf records followed
// by the leaf's data, then n_nodes node records. A record is type and op
// (u32), four (ne, nb) pairs (u64), the name (GGML_MAX_NAME bytes: 128, so
// records of 264 bytes and nodes of 304; 64 in the v3 build, so 200 and 240)
// and the parameter words (64 bytes); a node record adds ten
// signed 32-bit source indices: -1 none, i < n_leafs leaf i, otherwise node
// i - n_leafs.
//
// The importer checks every count, size, type, operation and source index
// against the file, and the preconditions of the constructors it calls,
// before using them: a bad file gives NULL and a message.

#include "ggml-impl.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

namespace GGML_NS {

static const uint32_t graph_file_magic   = 0x67676D6C;
static const uint32_t graph_file_version = 1;

static const size_t graph_header_size = 24;
static const size_t graph_record_size = 4 + 4 + GGML_MAX_DIMS * 16 + GGML_MAX_NAME + GGML_MAX_OP_PARAMS;
static const size_t graph_node_size   = graph_record_size + GGML_MAX_SRC * sizeof(int32_t);

// The fields shared by leaf and node records.
struct graph_record {
    uint32_t type;
    uint32_t op;
    uint64_t ne[GGML_MAX_DIMS];
    uint64_t nb[GGML_MAX_DIMS];
    char     name[GGML_MAX_NAME];
    int32_t  op_params[GGML_MAX_OP_PARAMS / sizeof(int32_t)];
    int32_t  src[GGML_MAX_SRC];
};

static void write_record(FILE * fout, const struct ggml_tensor * tensor) {
    const uint32_t type = (uint32_t) tensor->type;
    const uint32_t op   = (uint32_t) tensor->op;
    fwrite(&type, sizeof(uint32_t), 1, fout);
    fwrite(&op,   sizeof(uint32_t), 1, fout);
    for (int j = 0; j < GGML_MAX_DIMS; ++j) {
        const uint64_t ne = (uint64_t) tensor->ne[j];
        const uint64_t nb = (uint64_t) tensor->nb[j];
        fwrite(&ne, sizeof(uint64_t), 1, fout);
        fwrite(&nb, sizeof(uint64_t), 1, fout);
    }
    fwrite(tensor->name,      sizeof(char), GGML_MAX_NAME,      fout);
    fwrite(tensor->op_params, sizeof(char), GGML_MAX_OP_PARAMS, fout);
}

static void print_tensor_line(const char * arg, const struct ggml_tensor * t, bool with_arg) {
    if (with_arg) {
        ggml_message(GGML_MSG_STDOUT, "%-6s %-6s %-12s %8d %ld %ld %ld %ld %16zu %16zu %16zu %16zu %16p %32s\n", arg,
                     ggml_type_name(t->type), ggml_op_name(t->op), ggml_n_dims(t), (long) t->ne[0], (long) t->ne[1],
                     (long) t->ne[2], (long) t->ne[3], t->nb[0], t->nb[1], t->nb[2], t->nb[3], t->data, t->name);
    } else {
        ggml_message(GGML_MSG_STDOUT, "%-6s %-12s %8d %ld %ld %ld %ld %16zu %16zu %16zu %16zu %16p %32s\n",
                     ggml_type_name(t->type), ggml_op_name(t->op), ggml_n_dims(t), (long) t->ne[0], (long) t->ne[1],
                     (long) t->ne[2], (long) t->ne[3], t->nb[0], t->nb[1], t->nb[2], t->nb[3], t->data, t->name);
    }
}

// A bounded cursor over the file image.
struct graph_reader {
    const uint8_t * data;
    size_t          size;
    size_t          pos;

    bool has(size_t n) const { return n <= size - pos; }

    template <typename T> T get() {
        T v;
        memcpy(&v, data + pos, sizeof(T));
        pos += sizeof(T);
        return v;
    }

    // Reads one record; false when the file ends inside it.
    bool record(struct graph_record * r, bool node) {
        if (!has(node ? graph_node_size : graph_record_size)) {
            return false;
        }
        r->type = get<uint32_t>();
        r->op   = get<uint32_t>();
        for (int j = 0; j < GGML_MAX_DIMS; ++j) {
            r->ne[j] = get<uint64_t>();
            r->nb[j] = get<uint64_t>();
        }
        memcpy(r->name, data + pos, GGML_MAX_NAME);
        pos += GGML_MAX_NAME;
        memcpy(r->op_params, data + pos, GGML_MAX_OP_PARAMS);
        pos += GGML_MAX_OP_PARAMS;
        for (int j = 0; j < GGML_MAX_SRC; ++j) {
            r->src[j] = node ? get<int32_t>() : -1;
        }
        return true;
    }
};

// Bytes a tensor of this type, sizes and strides reaches from its data
// pointer (ggml_nbytes), overflow-checked; 0 when a size is 0.
static bool checked_span(enum ggml_type type, const int64_t * ne, const size_t * nb, size_t * out) {
    for (int i = 0; i < GGML_MAX_DIMS; ++i) {
        if (ne[i] <= 0) {
            *out = 0;
            return true;
        }
    }
    const size_t blck = (size_t) ggml_blck_size(type);
    size_t span;
    if (blck == 1) {
        span = ggml_type_size(type);
        for (int i = 0; i < GGML_MAX_DIMS; ++i) {
            size_t reach;
            if (__builtin_mul_overflow((size_t) (ne[i] - 1), nb[i], &reach) ||
                __builtin_add_overflow(span, reach, &span)) {
                return false;
            }
        }
    } else {
        if (__builtin_mul_overflow((size_t) ne[0], nb[0], &span)) {
            return false;
        }
        span /= blck;
        for (int i = 1; i < GGML_MAX_DIMS; ++i) {
            size_t reach;
            if (__builtin_mul_overflow((size_t) (ne[i] - 1), nb[i], &reach) ||
                __builtin_add_overflow(span, reach, &span)) {
                return false;
            }
        }
    }
    *out = span;
    return true;
}

// Checks what every record must satisfy: a known type, sizes that fit in
// memory (whole blocks for block types) and strides whose reach can be
// computed. On success gives the contiguous data size and the reach.
static bool check_record(const char * func, const char * kind, uint32_t i, const struct graph_record & r,
                         size_t * data_size, size_t * span) {
    if (r.type >= GGML_TYPE_COUNT || ggml_blck_size((enum ggml_type) r.type) <= 0 ||
        ggml_type_size((enum ggml_type) r.type) == 0) {
        ggml_message(GGML_MSG_STDERR, "%s: %s %u has an invalid type %u\n", func, kind, i, r.type);
        return false;
    }
    if (r.op >= GGML_OP_COUNT) {
        ggml_message(GGML_MSG_STDERR, "%s: %s %u has an invalid operation %u\n", func, kind, i, r.op);
        return false;
    }
    const enum ggml_type type = (enum ggml_type) r.type;
    int64_t ne[GGML_MAX_DIMS];
    size_t  nb[GGML_MAX_DIMS];
    for (int j = 0; j < GGML_MAX_DIMS; ++j) {
        if (r.ne[j] > (uint64_t) INT64_MAX) {
            ggml_message(GGML_MSG_STDERR, "%s: %s %u has an invalid size\n", func, kind, i);
            return false;
        }
        ne[j] = (int64_t) r.ne[j];
        nb[j] = (size_t) r.nb[j];
    }
    if (!checked_data_size(type, GGML_MAX_DIMS, ne, data_size) ||
        !checked_span(type, ne, nb, span)) {
        ggml_message(GGML_MSG_STDERR, "%s: %s %u has an invalid size\n", func, kind, i);
        return false;
    }
    return true;
}

// Whether a view of the given type and sizes at extra_offs bytes past src's
// own offset passes the view constructors' check against the owner.
static bool view_fits(const struct ggml_tensor * src, enum ggml_type type, const int64_t * ne, size_t extra_offs) {
    size_t size;
    if (!checked_data_size(type, GGML_MAX_DIMS, ne, &size)) {
        return false;
    }
    const struct ggml_tensor * owner = src->view_src ? src->view_src : src;
    const size_t offs = (src->view_src ? src->view_offs : 0) + extra_offs;
    size_t end;
    return size == 0 || (!__builtin_add_overflow(size, offs, &end) && end <= ggml_nbytes(owner));
}

// The memory a node that is not a view owns: its data, or what its strides
// reach when that is more.
static size_t node_own_size(size_t data_size, size_t span) {
    return span > data_size ? span : data_size;
}

size_t graph_import_memory_limit = 0;

// Bytes the nodes of an imported graph may take: the limit when one is set,
// else the machine's memory (0 when unknown).
static size_t node_memory_limit() {
    if (graph_import_memory_limit > 0) {
        return graph_import_memory_limit;
    }
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page  = sysconf(_SC_PAGESIZE);
    size_t bytes;
    if (pages <= 0 || page <= 0 || __builtin_mul_overflow((size_t) pages, (size_t) page, &bytes)) {
        return 0;
    }
    return bytes;
}

} // namespace GGML_NS

using namespace GGML_NS;

extern "C" {

void ggml_graph_export(const struct ggml_cgraph * cgraph, const char * fname) {
    uint64_t size_eval = 0;

    // compute size of intermediate results
    for (int i = 0; i < cgraph->n_nodes; ++i) {
        size_eval += ggml_nbytes_pad(cgraph->nodes[i]);
    }

    // print
    {
        ggml_message(GGML_MSG_STDOUT, "\n");
        ggml_message(GGML_MSG_STDOUT, "%-16s %8x\n", "magic", graph_file_magic);
        ggml_message(GGML_MSG_STDOUT, "%-16s %8d\n", "version", graph_file_version);
        ggml_message(GGML_MSG_STDOUT, "%-16s %8d\n", "leafs", cgraph->n_leafs);
        ggml_message(GGML_MSG_STDOUT, "%-16s %8d\n", "nodes", cgraph->n_nodes);
        ggml_message(GGML_MSG_STDOUT, "%-16s %lu\n", "eval", (unsigned long) size_eval);

        // header
        ggml_message(GGML_MSG_STDOUT, "\n");
        ggml_message(GGML_MSG_STDOUT, "%-6s %-12s %8s %8s %8s %8s %8s %16s %16s %16s %16s %16s %16s\n", "TYPE", "OP",
                     "NDIMS", "NE0", "NE1", "NE2", "NE3", "NB0", "NB1", "NB2", "NB3", "DATA", "NAME");

        for (int i = 0; i < cgraph->n_leafs; ++i) {
            print_tensor_line(NULL, cgraph->leafs[i], false);

            GGML_ASSERT(cgraph->leafs[i]->op == GGML_OP_NONE);
            GGML_ASSERT(cgraph->leafs[i]->src[0] == NULL);
            GGML_ASSERT(cgraph->leafs[i]->src[1] == NULL);
        }

        // header
        ggml_message(GGML_MSG_STDOUT, "\n");
        ggml_message(GGML_MSG_STDOUT, "%-6s %-6s %-12s %8s %8s %8s %8s %8s %16s %16s %16s %16s %8s %16s %16s\n", "ARG",
                     "TYPE", "OP", "NDIMS", "NE0", "NE1", "NE2", "NE3", "NB0", "NB1", "NB2", "NB3", "NTASKS", "DATA",
                     "NAME");

        for (int i = 0; i < cgraph->n_nodes; ++i) {
            print_tensor_line("DST", cgraph->nodes[i], true);

            for (int j = 0; j < GGML_MAX_SRC; ++j) {
                if (cgraph->nodes[i]->src[j]) {
                    print_tensor_line("SRC", cgraph->nodes[i]->src[j], true);
                }
            }

            ggml_message(GGML_MSG_STDOUT, "\n");
        }

        ggml_message(GGML_MSG_STDOUT, "\n");
    }

    // every leaf's data is copied into the file, so it must be readable host
    // memory; a graph that has none is refused before the file is made
    for (int i = 0; i < cgraph->n_leafs; ++i) {
        const struct ggml_tensor * tensor = cgraph->leafs[i];
        if (tensor->data == NULL && ggml_nbytes(tensor) > 0) {
            ggml_message(GGML_MSG_STDERR, "%s: leaf %d ('%s') has no data\n", __func__, i, tensor->name);
            return;
        }
#if GGML_GEN_OFFLOAD_SEAM
        // the legacy offload keeps its weights in device memory
        if (tensor->backend != GGML_BACKEND_TYPE_CPU) {
            ggml_message(GGML_MSG_STDERR, "%s: leaf %d ('%s') is not in host memory\n", __func__, i, tensor->name);
            return;
        }
#endif
    }

    // write binary data
    {
        FILE * fout = ggml_fopen(fname, "wb");

        if (!fout) {
            ggml_message(GGML_MSG_STDERR, "%s: failed to open %s\n", __func__, fname);
            return;
        }

        // header
        {
            const uint32_t magic   = graph_file_magic;
            const uint32_t version = graph_file_version;
            const uint32_t n_leafs = (uint32_t) cgraph->n_leafs;
            const uint32_t n_nodes = (uint32_t) cgraph->n_nodes;

            fwrite(&magic,     sizeof(uint32_t), 1, fout);
            fwrite(&version,   sizeof(uint32_t), 1, fout);
            fwrite(&n_leafs,   sizeof(uint32_t), 1, fout);
            fwrite(&n_nodes,   sizeof(uint32_t), 1, fout);
            fwrite(&size_eval, sizeof(uint64_t), 1, fout);
        }

        // leafs
        for (int i = 0; i < cgraph->n_leafs; ++i) {
            const struct ggml_tensor * tensor = cgraph->leafs[i];
            write_record(fout, tensor);
            fwrite(tensor->data, sizeof(char), ggml_nbytes(tensor), fout);
        }

        // nodes
        for (int i = 0; i < cgraph->n_nodes; ++i) {
            const struct ggml_tensor * tensor = cgraph->nodes[i];

            write_record(fout, tensor);

            // sources by position: leafs first, then nodes
            for (int j = 0; j < GGML_MAX_SRC; ++j) {
                int32_t idx = -1;

                if (tensor->src[j]) {
                    for (int k = 0; k < cgraph->n_leafs; ++k) {
                        if (tensor->src[j] == cgraph->leafs[k]) {
                            idx = k;
                            break;
                        }
                    }
                    if (idx == -1) {
                        for (int k = 0; k < cgraph->n_nodes; ++k) {
                            if (tensor->src[j] == cgraph->nodes[k]) {
                                idx = cgraph->n_leafs + k;
                                break;
                            }
                        }
                    }
                    if (idx == -1) {
                        ggml_message(GGML_MSG_STDERR, "%s: failed to find tensor, arg = %d, node = %d\n", __func__, j,
                                     i);
                        fclose(fout);
                        return;
                    }
                }

                fwrite(&idx, sizeof(int32_t), 1, fout);
            }
        }

        fclose(fout);
    }
}

struct ggml_cgraph * ggml_graph_import(const char * fname, struct ggml_context ** ctx_data,
                                       struct ggml_context ** ctx_eval) {
    *ctx_data = NULL;
    *ctx_eval = NULL;

    struct ggml_tensor * data = NULL;
    size_t fsize = 0;

    // read the whole file into the data context
    {
        FILE * fin = ggml_fopen(fname, "rb");
        if (!fin) {
            ggml_message(GGML_MSG_STDERR, "%s: failed to open %s\n", __func__, fname);
            return NULL;
        }

        long end = -1;
        if (fseek(fin, 0, SEEK_END) == 0) {
            end = ftell(fin);
        }
        if (end < 0 || fseek(fin, 0, SEEK_SET) != 0) {
            ggml_message(GGML_MSG_STDERR, "%s: failed to read %s\n", __func__, fname);
            fclose(fin);
            return NULL;
        }
        fsize = (size_t) end;

        // overflow-checked: the context holds the image and one tensor record
        size_t ctx_size;
        if (__builtin_add_overflow(fsize, ggml_tensor_overhead(), &ctx_size)) {
            ggml_message(GGML_MSG_STDERR, "%s: failed to create ggml context\n", __func__);
            fclose(fin);
            return NULL;
        }
        struct ggml_init_params params = { ctx_size, NULL, false };
        *ctx_data = ggml_init(params);
        if (!*ctx_data) {
            ggml_message(GGML_MSG_STDERR, "%s: failed to create ggml context\n", __func__);
            fclose(fin);
            return NULL;
        }

        data = ggml_new_tensor_1d(*ctx_data, GGML_TYPE_I8, (int64_t) fsize);
        if (data == NULL) {
            ggml_message(GGML_MSG_STDERR, "%s: failed to create ggml context\n", __func__);
            fclose(fin);
            return NULL;
        }

        const size_t ret = fread(data->data, sizeof(char), fsize, fin);
        if (ret != fsize) {
            ggml_message(GGML_MSG_STDERR, "%s: failed to read %s\n", __func__, fname);
            fclose(fin);
            return NULL;
        }

        fclose(fin);
    }

    graph_reader rd = { (const uint8_t *) data->data, fsize, 0 };

    if (!rd.has(graph_header_size)) {
        ggml_message(GGML_MSG_STDERR, "%s: file too short for a graph header: %zu bytes\n", __func__, fsize);
        return NULL;
    }

    const uint32_t magic = rd.get<uint32_t>();
    if (magic != graph_file_magic) {
        ggml_message(GGML_MSG_STDERR, "%s: invalid magic number, got %08x\n", __func__, magic);
        return NULL;
    }

    const uint32_t version = rd.get<uint32_t>();
    if (version != graph_file_version) {
        ggml_message(GGML_MSG_STDERR, "%s: invalid version number\n", __func__);
        return NULL;
    }

    const uint32_t n_leafs   = rd.get<uint32_t>();
    const uint32_t n_nodes   = rd.get<uint32_t>();
    const uint64_t size_eval = rd.get<uint64_t>();

    // the records must be present before anything is sized from the counts
    // (64-bit products of 32-bit counts cannot overflow)
    const uint64_t min_bytes = (uint64_t) n_leafs * graph_record_size + (uint64_t) n_nodes * graph_node_size;
    if (n_leafs > (uint32_t) INT32_MAX || n_nodes > (uint32_t) INT32_MAX || min_bytes > fsize - rd.pos) {
        ggml_message(GGML_MSG_STDERR, "%s: invalid counts: %u leafs and %u nodes in %zu bytes\n", __func__, n_leafs,
                     n_nodes, fsize);
        return NULL;
    }

    const int graph_size = (int) (n_leafs > n_nodes ? n_leafs : n_nodes);

    // first pass: every record is checked and the evaluation context sized
    // before any tensor is made
    size_t need = ggml_graph_overhead_custom(graph_size, false);
    uint64_t sum_eval = 0;
    {
        graph_reader chk = rd;
        graph_record r;
        for (uint32_t i = 0; i < n_leafs; ++i) {
            size_t data_size, span;
            if (!chk.record(&r, false)) {
                ggml_message(GGML_MSG_STDERR, "%s: file ends inside leaf %u\n", __func__, i);
                return NULL;
            }
            if (!check_record(__func__, "leaf", i, r, &data_size, &span)) {
                return NULL;
            }
            if (r.op != GGML_OP_NONE) {
                ggml_message(GGML_MSG_STDERR, "%s: leaf %u has operation %u\n", __func__, i, r.op);
                return NULL;
            }
            // the data that follows the record is what the strides reach
            // (ggml_nbytes, as the exporter writes it)
            if (!chk.has(span)) {
                ggml_message(GGML_MSG_STDERR, "%s: data of leaf %u does not fit the file\n", __func__, i);
                return NULL;
            }
            chk.pos += span;
            need += ggml_tensor_overhead();
        }
        for (uint32_t i = 0; i < n_nodes; ++i) {
            size_t data_size, span;
            if (!chk.record(&r, true)) {
                ggml_message(GGML_MSG_STDERR, "%s: file ends inside node %u\n", __func__, i);
                return NULL;
            }
            if (!check_record(__func__, "node", i, r, &data_size, &span)) {
                return NULL;
            }
            for (int j = 0; j < GGML_MAX_SRC; ++j) {
                // a node reads leafs and earlier nodes only
                if (r.src[j] < -1 || (int64_t) r.src[j] >= (int64_t) n_leafs + i) {
                    ggml_message(GGML_MSG_STDERR, "%s: node %u has an invalid source index %d\n", __func__, i,
                                 r.src[j]);
                    return NULL;
                }
            }
            const bool is_view = r.op == GGML_OP_RESHAPE || r.op == GGML_OP_VIEW || r.op == GGML_OP_TRANSPOSE ||
                                 r.op == GGML_OP_PERMUTE;
            if (is_view && r.src[0] < 0) {
                ggml_message(GGML_MSG_STDERR, "%s: view node %u has no source\n", __func__, i);
                return NULL;
            }
            // a node with data of its own gets the bytes its strides reach:
            // a copy into a strided view of a cache is written that way, and
            // its rows lie further apart than its sizes alone say (views are
            // checked against their source once it exists)
            const size_t own = is_view ? 0 : node_own_size(data_size, span);
            const size_t backing = (!is_view && span > data_size) ? ggml_tensor_overhead() : 0;
            if (__builtin_add_overflow(sum_eval, (uint64_t) GGML_PAD(span, GGML_MEM_ALIGN), &sum_eval) ||
                __builtin_add_overflow(need, ggml_tensor_overhead() + backing + GGML_PAD(own, GGML_MEM_ALIGN),
                                       &need)) {
                ggml_message(GGML_MSG_STDERR, "%s: node %u is too large\n", __func__, i);
                return NULL;
            }
        }
        if (chk.pos != fsize) {
            ggml_message(GGML_MSG_STDERR, "%s: %zu unexpected bytes after the last node\n", __func__, fsize - chk.pos);
            return NULL;
        }
    }

    if (size_eval != sum_eval) {
        ggml_message(GGML_MSG_STDERR, "%s: invalid eval size %lu, the nodes need %lu\n", __func__,
                     (unsigned long) size_eval, (unsigned long) sum_eval);
        return NULL;
    }

    // Node data is not in the file, so the records' shapes alone decide how
    // much memory the nodes take: a file of a few hundred bytes can describe
    // nodes of any size. A graph whose nodes would not fit in the machine's
    // memory cannot be computed here; it is refused before anything is
    // allocated for it.
    const size_t limit = node_memory_limit();
    if (limit > 0 && need > limit) {
        ggml_message(GGML_MSG_STDERR, "%s: the graph's tensors need %zu bytes, more than the %zu allowed\n",
                     __func__, need, limit);
        return NULL;
    }

    // populate the evaluation context, sized by what the records need (the
    // header's size also counts the reach of views, which own no memory)
    {
        struct ggml_init_params params = { need, NULL, true };
        *ctx_eval = ggml_init(params);
        if (!*ctx_eval) {
            ggml_message(GGML_MSG_STDERR, "%s: failed to create ggml context\n", __func__);
            return NULL;
        }
    }

    struct ggml_cgraph * result = ggml_new_graph_custom(*ctx_eval, graph_size, false);
    if (result == NULL) {
        ggml_message(GGML_MSG_STDERR, "%s: failed to create the graph\n", __func__);
        return NULL;
    }
    result->n_leafs = (int) n_leafs;
    result->n_nodes = (int) n_nodes;

    graph_record r;

    // leafs
    for (uint32_t i = 0; i < n_leafs; ++i) {
        rd.record(&r, false);

        int64_t ne[GGML_MAX_DIMS];
        for (int j = 0; j < GGML_MAX_DIMS; ++j) {
            ne[j] = (int64_t) r.ne[j];
        }

        struct ggml_tensor * tensor = ggml_new_tensor(*ctx_eval, (enum ggml_type) r.type, GGML_MAX_DIMS, ne);
        if (tensor == NULL) {
            ggml_message(GGML_MSG_STDERR, "%s: failed to create leaf %u\n", __func__, i);
            return NULL;
        }

        tensor->op = (enum ggml_op) r.op;

        memcpy(tensor->name,      r.name,      GGML_MAX_NAME);
        memcpy(tensor->op_params, r.op_params, GGML_MAX_OP_PARAMS);
        tensor->name[GGML_MAX_NAME - 1] = '\0';

        tensor->data = (void *) (rd.data + rd.pos);

        for (int j = 0; j < GGML_MAX_DIMS; ++j) {
            tensor->nb[j] = (size_t) r.nb[j];
        }

        result->leafs[i] = tensor;

        rd.pos += ggml_nbytes(tensor);

        ggml_message(GGML_MSG_STDERR, "%s: loaded leaf %u: '%16s', %9zu bytes\n", __func__, i, tensor->name,
                     ggml_nbytes(tensor));
    }

    ggml_set_no_alloc(*ctx_eval, false);

    // nodes
    for (uint32_t i = 0; i < n_nodes; ++i) {
        rd.record(&r, true);

        const enum ggml_op   op   = (enum ggml_op) r.op;
        const enum ggml_type type = (enum ggml_type) r.type;

        int64_t ne[GGML_MAX_DIMS];
        for (int j = 0; j < GGML_MAX_DIMS; ++j) {
            ne[j] = (int64_t) r.ne[j];
        }

        struct ggml_tensor * args[GGML_MAX_SRC] = { NULL };
        for (int j = 0; j < GGML_MAX_SRC; ++j) {
            const int32_t arg_idx = r.src[j];
            if (arg_idx == -1) {
                continue;
            }
            if ((uint32_t) arg_idx < n_leafs) {
                args[j] = result->leafs[arg_idx];
            } else {
                args[j] = result->nodes[arg_idx - (int32_t) n_leafs];
            }
        }

        // the view operations are recreated as views of their source; their
        // constructors' preconditions are checked here first
        struct ggml_tensor * tensor = NULL;
        bool fits = true;
        switch (op) {
            case GGML_OP_RESHAPE: {
                int64_t n = 1;
                bool ok = true;
                for (int j = 0; j < GGML_MAX_DIMS; ++j) {
                    ok = ok && !__builtin_mul_overflow(n, ne[j], &n);
                }
                fits = ok && ggml_is_contiguous(args[0]) && ggml_nelements(args[0]) == n &&
                       view_fits(args[0], args[0]->type, ne, 0);
                if (fits) {
                    tensor = ggml_reshape_4d(*ctx_eval, args[0], ne[0], ne[1], ne[2], ne[3]);
                }
                break;
            }
            case GGML_OP_VIEW:
            case GGML_OP_PERMUTE:
                fits = view_fits(args[0], args[0]->type, ne, 0);
                if (fits) {
                    tensor = ggml_view_4d(*ctx_eval, args[0], ne[0], ne[1], ne[2], ne[3], 0, 0, 0, 0);
                }
                // a permutation stays one: read as a VIEW, its axis words
                // would pass for a view offset when exported again
                if (tensor != NULL) {
                    tensor->op = op;
                }
                break;
            case GGML_OP_TRANSPOSE:
                fits = view_fits(args[0], args[0]->type, args[0]->ne, 0);
                if (fits) {
                    tensor = ggml_transpose(*ctx_eval, args[0]);
                }
                break;
            default: {
                // the first pass checked both sizes
                size_t data_size = 0, span = 0;
                size_t nb[GGML_MAX_DIMS];
                for (int j = 0; j < GGML_MAX_DIMS; ++j) {
                    nb[j] = (size_t) r.nb[j];
                }
                checked_data_size(type, GGML_MAX_DIMS, ne, &data_size);
                checked_span(type, ne, nb, &span);
                if (span > data_size) {
                    // the node's data is a byte buffer of its whole reach
                    struct ggml_tensor * buf = ggml_new_tensor_1d(*ctx_eval, GGML_TYPE_I8, (int64_t) span);
                    if (buf != NULL) {
                        ggml_set_no_alloc(*ctx_eval, true);
                        tensor = ggml_new_tensor(*ctx_eval, type, GGML_MAX_DIMS, ne);
                        ggml_set_no_alloc(*ctx_eval, false);
                    }
                    if (tensor != NULL) {
                        tensor->data = buf->data;
                    }
                } else {
                    tensor = ggml_new_tensor(*ctx_eval, type, GGML_MAX_DIMS, ne);
                }
                if (tensor != NULL) {
                    tensor->op = op;
                }
                break;
            }
        }
        if (!fits) {
            ggml_message(GGML_MSG_STDERR, "%s: node %u does not fit its source\n", __func__, i);
            return NULL;
        }
        if (tensor == NULL) {
            ggml_message(GGML_MSG_STDERR, "%s: failed to create node %u\n", __func__, i);
            return NULL;
        }

        memcpy(tensor->name,      r.name,      GGML_MAX_NAME);
        memcpy(tensor->op_params, r.op_params, GGML_MAX_OP_PARAMS);
        tensor->name[GGML_MAX_NAME - 1] = '\0';

        for (int j = 0; j < GGML_MAX_DIMS; ++j) {
            tensor->nb[j] = (size_t) r.nb[j];
        }

        // a view starts its view offset further into the source
        size_t offs = 0;
        if (op == GGML_OP_VIEW) {
            uint64_t v;
            memcpy(&v, r.op_params, sizeof(v));
            offs = (size_t) v;
        }

        // what the tensor reaches, from its final data pointer and with its
        // final strides, must lie inside its owner's data: a node's own
        // memory, or the bytes its view source's strides reach (for a leaf,
        // exactly what the file holds)
        {
            const struct ggml_tensor * owner = tensor->view_src ? tensor->view_src : tensor;
            size_t owner_size = 0;
            if (tensor->view_src != NULL) {
                owner_size = ggml_nbytes(owner);
            } else {
                size_t data_size = 0, span = 0;
                checked_data_size(owner->type, GGML_MAX_DIMS, owner->ne, &data_size);
                checked_span(owner->type, owner->ne, owner->nb, &span);
                owner_size = node_own_size(data_size, span);
            }
            const size_t start = tensor->view_src ? tensor->view_offs : 0;
            size_t span = 0, end = 0;
            if (!checked_span(tensor->type, tensor->ne, tensor->nb, &span) ||
                __builtin_add_overflow(start, offs, &end) || __builtin_add_overflow(end, span, &end) ||
                end > owner_size) {
                ggml_message(GGML_MSG_STDERR, "%s: node %u reaches beyond its data\n", __func__, i);
                return NULL;
            }
        }

        if (offs > 0) {
            tensor->data      = (char *) tensor->data + offs;
            tensor->view_offs += offs;
        }

        for (int j = 0; j < GGML_MAX_SRC; ++j) {
            tensor->src[j] = args[j];
        }

        result->nodes[i] = tensor;

        ggml_message(GGML_MSG_STDERR, "%s: loaded node %u: '%16s', %9zu bytes\n", __func__, i, tensor->name,
                     ggml_nbytes(tensor));
    }

    return result;
}

} // extern "C"
