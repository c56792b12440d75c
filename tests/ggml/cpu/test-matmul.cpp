// MUL_MAT, MUL_MAT_ID and OUT_PROD kernels against numpy, on awkward shapes,
// broadcast planes, permuted inputs, 1 to 20 threads, and every path (blocked
// multiply, blocked multiply after conversion, dot-product blocks). Nodes are
// run phase by phase on real threads with the work buffer the planner sizes;
// one case also goes through the graph executor.

#include "test-util.h"

#include "compute.h"
#include "ggml-quants.h"
#include "row-claims.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <sstream>
#include <thread>

using namespace lantern_test;
using namespace GGML_NS;

namespace {

// The routines the cases need: the weight type's dot product, decoder and
// encoder (to fill it) and its partner type's encoder (the kernel converts
// src1 with it; the oracle decodes the blocks itself). A missing one fails
// the case.
bool has_row_routines(enum ggml_type t) {
    const ggml_type_traits_t & tt = type_traits(t);
    const bool ok = tt.vec_dot != nullptr && (t == GGML_TYPE_F32 || tt.to_float != nullptr) &&
                    (t == GGML_TYPE_F32 || t == GGML_TYPE_F16 || tt.from_float != nullptr) &&
                    (tt.vec_dot_type == GGML_TYPE_F32 || type_traits(tt.vec_dot_type).from_float != nullptr);
    EXPECT_TRUE(ok) << "the traits of " << ggml_type_name(t) << " lack a row routine";
    return ok;
}

uint32_t bits(float f) {
    uint32_t u;
    memcpy(&u, &f, sizeof(u));
    return u;
}

// Values of a tensor in logical order (i0 fastest), through its strides.
std::vector<float> values(const ggml_tensor * t) {
    std::vector<float> out;
    const int64_t blck = ggml_blck_size(t->type);
    std::vector<float> row(t->ne[0]);
    for (int64_t i3 = 0; i3 < t->ne[3]; i3++) {
        for (int64_t i2 = 0; i2 < t->ne[2]; i2++) {
            for (int64_t i1 = 0; i1 < t->ne[1]; i1++) {
                const char * p = (const char *) t->data + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3];
                if (t->type == GGML_TYPE_F32) {
                    for (int64_t i0 = 0; i0 < t->ne[0]; i0++) {
                        row[i0] = *(const float *) (p + i0 * t->nb[0]);
                    }
                } else {
                    EXPECT_EQ(t->nb[0], ggml_type_size(t->type));
                    EXPECT_EQ(t->ne[0] % blck, 0);
                    type_traits(t->type).to_float(p, row.data(), t->ne[0]);
                }
                out.insert(out.end(), row.begin(), row.end());
            }
        }
    }
    return out;
}

// How the oracle reads the src1 section of its input: the layouts of the
// partner types (no library decoder is used for them, the activation types
// of the k-quants and of q4_1/q5_1 having none).
enum activation_kind : int64_t { ACT_F32, ACT_F16, ACT_Q8_0, ACT_Q8_1, ACT_Q8_K };

activation_kind kind_of(enum ggml_type t) {
    switch (t) {
        case GGML_TYPE_F32:  return ACT_F32;
        case GGML_TYPE_F16:  return ACT_F16;
        case GGML_TYPE_Q8_0: return ACT_Q8_0;
        case GGML_TYPE_Q8_1: return ACT_Q8_1;
        case GGML_TYPE_Q8_K: return ACT_Q8_K;
        default:
            ADD_FAILURE() << "no oracle layout for " << ggml_type_name(t);
            return ACT_F32;
    }
}

// src1's rows as the kernel multiplies them: the floats, or the rows encoded
// in `to` (the partner type the kernel converts them to).
std::vector<uint8_t> activation_bytes(const ggml_tensor * src1, enum ggml_type to) {
    const std::vector<float> v = values(src1);
    if (to == GGML_TYPE_F32) {
        return std::vector<uint8_t>((const uint8_t *) v.data(), (const uint8_t *) (v.data() + v.size()));
    }
    const int64_t ne0 = src1->ne[0];
    const size_t row_size = ggml_row_size(to, ne0);
    std::vector<uint8_t> q(row_size * (v.size() / ne0));
    for (size_t r = 0; r < v.size() / ne0; r++) {
        type_traits(to).from_float(v.data() + r * ne0, q.data() + r * row_size, ne0);
    }
    return q;
}

// The block minimums of weights whose partner type is Q8_1 (q4_1 and q5_1
// keep theirs as the half after the scale), in logical order. Their dot
// products add each minimum times the activation block's stored sum s, a
// half rounding of d times the sum of the quants; the oracle takes s as
// stored.
std::vector<float> block_minimums(const ggml_tensor * a) {
    std::vector<float> m;
    if (type_traits(a->type).vec_dot_type != GGML_TYPE_Q8_1) {
        return m;
    }
    EXPECT_TRUE(ggml_is_contiguous(a));
    const size_t block = ggml_type_size(a->type);
    for (int64_t r = 0; r < ggml_nrows(a); r++) {
        for (int64_t b = 0; b < a->ne[0] / ggml_blck_size(a->type); b++) {
            ggml_fp16_t h;
            memcpy(&h, (const char *) a->data + r * a->nb[1] + b * block + sizeof(ggml_fp16_t), sizeof(h));
            m.push_back(ggml_fp16_to_fp32(h));
        }
    }
    return m;
}

// The oracle's input: the header words, the kind of the activation section,
// the weights' values (then their block minimums, for a Q8_1 partner) and
// the activation bytes.
std::vector<uint8_t> oracle_input(const std::vector<int64_t> & header, const std::vector<int32_t> & ids,
                                  const ggml_tensor * a, const std::vector<float> & weights, enum ggml_type act_type,
                                  const std::vector<uint8_t> & act) {
    std::vector<int64_t> words = header;
    words.push_back(kind_of(act_type));
    const std::vector<float> mins = block_minimums(a);
    std::vector<uint8_t> blob((const uint8_t *) words.data(), (const uint8_t *) (words.data() + words.size()));
    blob.insert(blob.end(), (const uint8_t *) ids.data(), (const uint8_t *) (ids.data() + ids.size()));
    blob.insert(blob.end(), (const uint8_t *) weights.data(), (const uint8_t *) (weights.data() + weights.size()));
    blob.insert(blob.end(), (const uint8_t *) mins.data(), (const uint8_t *) (mins.data() + mins.size()));
    blob.insert(blob.end(), act.begin(), act.end());
    return blob;
}

// Python: the activation section decoded from its block layout.
const char * k_decode_activations = R"PY(
import numpy as np
def decode_activations(kind, raw):
    if kind == 0:
        return np.frombuffer(raw, dtype='<f4').astype(np.float64)
    if kind == 1:
        return np.frombuffer(raw, dtype='<f2').astype(np.float64)
    layout = {
        2: [('d', '<f2'), ('qs', 'i1', 32)],
        3: [('d', '<f2'), ('s', '<f2'), ('qs', 'i1', 32)],
        4: [('d', '<f4'), ('qs', 'i1', 256), ('bsums', '<i2', 16)],
    }[kind]
    b = np.frombuffer(raw, dtype=np.dtype(layout))
    return (b['qs'].astype(np.float64) * b['d'].astype(np.float64)[:, None]).ravel()

# Q8_1: per block, the stored sum s less d times the sum of the quants (what
# the weights' block minimums are multiplied by beyond the exact product)
def q8_1_sum_errors(raw):
    b = np.frombuffer(raw, dtype=np.dtype([('d', '<f2'), ('s', '<f2'), ('qs', 'i1', 32)]))
    exact = b['d'].astype(np.float64) * b['qs'].astype(np.float64).sum(axis=1)
    return b['s'].astype(np.float64) - exact
)PY";

void fill(ggml_tensor * t, std::mt19937 & rng) {
    std::normal_distribution<float> nd(0.0f, 1.0f);
    std::vector<float> v(ggml_nelements(t));
    for (auto & x : v) {
        x = nd(rng);
    }
    GGML_ASSERT(ggml_is_contiguous(t));
    switch (t->type) {
        case GGML_TYPE_F32: memcpy(t->data, v.data(), v.size() * sizeof(float)); break;
        case GGML_TYPE_F16: ggml_fp32_to_fp16_row(v.data(), (ggml_fp16_t *) t->data, (int64_t) v.size()); break;
        default: {
            const int64_t ne0 = t->ne[0];
            for (int64_t r = 0; r < ggml_nrows(t); r++) {
                type_traits(t->type).from_float(v.data() + r * ne0, (char *) t->data + r * t->nb[1], ne0);
            }
        }
    }
}

void fill_nan(ggml_tensor * t) {
    float * d = (float *) t->data;
    for (int64_t i = 0; i < ggml_nelements(t); i++) {
        d[i] = NAN;
    }
}

// Runs the node as the executor would: INIT on every thread, then COMPUTE,
// then FINALIZE on thread 0, with the work buffer ggml_graph_plan sizes.
void run_node(ggml_context * ctx, ggml_tensor * node, int nth) {
    ggml_cgraph * gf = ggml_new_graph(ctx);
    ggml_build_forward_expand(gf, node);
    const ggml_cplan plan = ggml_graph_plan(gf, nth);
    std::vector<uint8_t> work(plan.work_size + 1);
    for (enum ggml_task_type phase : { GGML_TASK_TYPE_INIT, GGML_TASK_TYPE_COMPUTE }) {
        std::vector<std::thread> threads;
        for (int ith = 0; ith < nth; ith++) {
            threads.emplace_back([&, ith] {
                const ggml_compute_params params = { phase, ith, nth, plan.work_size, work.data() };
                ggml_compute_node(&params, node);
            });
        }
        for (auto & t : threads) {
            t.join();
        }
    }
    const ggml_compute_params fin = { GGML_TASK_TYPE_FINALIZE, 0, nth, plan.work_size, work.data() };
    ggml_compute_node(&fin, node);
}

const char * k_mul_mat_script = R"PY(
import os, sys
os.environ["OPENBLAS_NUM_THREADS"] = "1"
import numpy as np
raw = open(sys.argv[1], 'rb').read()
ne00, ne01, ne02, ne03, ne11, ne12, ne13, kind = [int(x) for x in np.frombuffer(raw[:64], dtype='<i8')]
na = ne00 * ne01 * ne02 * ne03
A = np.frombuffer(raw[64:64 + 4 * na], dtype='<f4').astype(np.float64).reshape(ne03, ne02, ne01, ne00)
off = 64 + 4 * na
nm = na // 32 if kind == 3 else 0
M = np.frombuffer(raw[off:off + 4 * nm], dtype='<f4').astype(np.float64).reshape(ne03, ne02, ne01, -1)
off += 4 * nm
B = decode_activations(kind, raw[off:]).reshape(ne13, ne12, ne11, ne00)
A = np.repeat(np.repeat(A, ne12 // ne02, axis=1), ne13 // ne03, axis=0)
C = B @ np.swapaxes(A, 2, 3)
if kind == 3:
    M = np.repeat(np.repeat(M, ne12 // ne02, axis=1), ne13 // ne03, axis=0)
    C += q8_1_sum_errors(raw[off:]).reshape(ne13, ne12, ne11, -1) @ np.swapaxes(M, 2, 3)
S = np.abs(B) @ np.swapaxes(np.abs(A), 2, 3)
open(sys.argv[2], 'wb').write(np.stack([C, S]).astype('<f8').tobytes())
)PY";

struct mul_mat_case {
    enum ggml_type type;
    int64_t ne00, ne01, ne02, ne03;
    int64_t ne11, ne12, ne13;
    int nth;
    bool permuted; // src1 as a view with dimensions 1 and 2 exchanged
    enum ggml_type src1_type;
};

std::string describe(const mul_mat_case & c) {
    std::ostringstream s;
    s << ggml_type_name(c.type) << " [" << c.ne00 << "," << c.ne01 << "," << c.ne02 << "," << c.ne03 << "] x "
      << ggml_type_name(c.src1_type) << " [" << c.ne00 << "," << c.ne11 << "," << c.ne12 << "," << c.ne13 << "]"
      << (c.permuted ? " permuted" : "") << " nth=" << c.nth;
    return s.str();
}

// Which src1 values the kernel multiplies: the blocked multiply takes F32
// (and F16) weights with F32 input as they are when ne00 % 8 == 0; every
// other F32 input is converted to the partner type.
enum ggml_type effective_src1_type(const mul_mat_case & c) {
    const enum ggml_type p = type_traits(c.type).vec_dot_type;
    if (c.src1_type == p) {
        return p;
    }
    if ((c.type == GGML_TYPE_F32 || c.type == GGML_TYPE_F16) && c.ne00 % 8 == 0) {
        return GGML_TYPE_F32;
    }
    return p;
}

void check_mul_mat(const mul_mat_case & c) {
    SCOPED_TRACE(describe(c));
    std::mt19937 rng((uint32_t) (c.ne00 * 131 + c.ne01 * 7 + c.ne11 + c.nth));
    context_holder ctx(256 * 1024 * 1024);
    ggml_tensor * a = ggml_new_tensor_4d(ctx, c.type, c.ne00, c.ne01, c.ne02, c.ne03);
    fill(a, rng);

    ggml_tensor * b = nullptr;
    if (c.permuted) {
        ggml_tensor * store = ggml_new_tensor_4d(ctx, c.src1_type, c.ne00, c.ne12, c.ne11, c.ne13);
        fill(store, rng);
        b = ggml_permute(ctx, store, 0, 2, 1, 3);
        ASSERT_FALSE(ggml_is_contiguous(b));
    } else {
        b = ggml_new_tensor_4d(ctx, c.src1_type, c.ne00, c.ne11, c.ne12, c.ne13);
        fill(b, rng);
    }

    ggml_tensor * d = ggml_mul_mat(ctx, a, b);
    fill_nan(d);
    run_node(ctx, d, c.nth);

    const enum ggml_type act = effective_src1_type(c);
    const std::vector<uint8_t> blob = oracle_input({ c.ne00, c.ne01, c.ne02, c.ne03, c.ne11, c.ne12, c.ne13 }, {}, a,
                                                   values(a), act, activation_bytes(b, act));
    const std::vector<double> want =
        run_python_as<double>(std::string(k_decode_activations) + k_mul_mat_script, blob.data(), blob.size());
    const std::vector<float> got = values(d);
    ASSERT_EQ(want.size(), 2 * got.size());
    int bad = 0;
    for (size_t i = 0; i < got.size() && bad < 5; i++) {
        const double tol = 2e-6 * want[got.size() + i] + 1e-30;
        if (!(fabs(got[i] - want[i]) <= tol)) {
            ADD_FAILURE() << "element " << i << ": got " << got[i] << ", want " << want[i];
            bad++;
        }
    }
}

// The node's values on one thread, after checking that 2 to 20 threads give
// the same bits.
std::vector<float> one_thread_bits_on_every_count(ggml_context * ctx, ggml_tensor * d) {
    fill_nan(d);
    run_node(ctx, d, 1);
    const std::vector<float> one = values(d);
    for (int nth = 2; nth <= 20; nth++) {
        fill_nan(d);
        run_node(ctx, d, nth);
        const std::vector<float> many = values(d);
        for (size_t i = 0; i < one.size(); i++) {
            if (bits(many[i]) != bits(one[i])) {
                ADD_FAILURE() << "nth=" << nth << " element " << i << ": " << many[i] << " against " << one[i];
                return one;
            }
        }
    }
    return one;
}

class MatMul : public ::testing::Test {
protected:
    void SetUp() override { ensure_initialized(); }
};

} // namespace

// The float paths: the blocked multiply when ne00 % 8 == 0, else dot-product
// blocks (F16 weights on src1 converted to F16).
TEST_F(MatMul, FloatWeightsMatchNumpy) {
    const mul_mat_case cases[] = {
        { GGML_TYPE_F32, 64, 33, 1, 1, 7, 1, 1, 4, false, GGML_TYPE_F32 },
        { GGML_TYPE_F32, 100, 17, 1, 1, 5, 1, 1, 3, false, GGML_TYPE_F32 },
        { GGML_TYPE_F32, 36, 4096, 1, 1, 1, 1, 1, 8, false, GGML_TYPE_F32 },   // threads divide src0 rows
        { GGML_TYPE_F32, 36, 8, 1, 1, 128, 4, 1, 8, false, GGML_TYPE_F32 },    // threads divide src1 rows
        { GGML_TYPE_F32, 20, 3, 1, 1, 2, 1, 1, 20, false, GGML_TYPE_F32 },     // more threads than rows
        { GGML_TYPE_F32, 40, 21, 2, 1, 9, 4, 3, 5, false, GGML_TYPE_F32 },     // r2 = 2, r3 = 3
        { GGML_TYPE_F32, 44, 19, 2, 3, 3, 2, 3, 7, false, GGML_TYPE_F32 },     // fallback, r2 = r3 = 1
        { GGML_TYPE_F32, 28, 11, 2, 2, 6, 4, 4, 6, false, GGML_TYPE_F32 },     // fallback, r2 = 2, r3 = 2
        { GGML_TYPE_F32, 64, 13, 1, 1, 6, 5, 1, 4, true, GGML_TYPE_F32 },      // permuted src1, blocked
        { GGML_TYPE_F32, 52, 13, 1, 1, 6, 5, 1, 4, true, GGML_TYPE_F32 },      // permuted src1, in place
        { GGML_TYPE_F16, 64, 31, 1, 1, 9, 1, 1, 4, false, GGML_TYPE_F32 },
        { GGML_TYPE_F16, 100, 23, 2, 1, 5, 2, 1, 3, false, GGML_TYPE_F32 },    // converted to F16
        { GGML_TYPE_F16, 100, 23, 1, 1, 5, 3, 1, 3, true, GGML_TYPE_F32 },     // permuted, converted densely
        { GGML_TYPE_F16, 100, 9, 1, 1, 4, 3, 1, 2, true, GGML_TYPE_F16 },      // already F16, read in place
        { GGML_TYPE_F16, 48, 300, 1, 1, 1, 1, 1, 16, false, GGML_TYPE_F32 },   // matrix-vector
        // one src1 row per slice: the threads divide the rows of all slices
        { GGML_TYPE_F16, 64, 29, 4, 1, 1, 4, 1, 6, false, GGML_TYPE_F32 },
        { GGML_TYPE_F16, 64, 29, 2, 1, 1, 4, 3, 7, false, GGML_TYPE_F32 },     // r2 = 2, r3 = 3
        { GGML_TYPE_F32, 64, 13, 5, 1, 1, 5, 1, 20, false, GGML_TYPE_F32 },    // shares within slices
    };
    for (const mul_mat_case & c : cases) {
        check_mul_mat(c);
    }
}

TEST_F(MatMul, QuantizedWeightsMatchNumpy) {
    const mul_mat_case cases[] = {
        { GGML_TYPE_Q8_0, 96, 37, 1, 1, 7, 1, 1, 4, false, GGML_TYPE_F32 },   // second blocked attempt
        { GGML_TYPE_Q4_0, 64, 45, 2, 1, 5, 4, 1, 5, false, GGML_TYPE_F32 },
        { GGML_TYPE_Q4_0, 64, 19, 1, 1, 3, 4, 1, 3, true, GGML_TYPE_F32 },    // permuted, converted densely
        { GGML_TYPE_Q4_0, 32, 14, 1, 1, 3, 4, 1, 3, true, GGML_TYPE_Q8_0 },   // already Q8_0, first attempt
        { GGML_TYPE_Q4_0, 128, 500, 1, 1, 1, 1, 1, 20, false, GGML_TYPE_F32 },
        { GGML_TYPE_Q8_0, 64, 21, 3, 1, 1, 3, 1, 4, false, GGML_TYPE_F32 },    // one row per slice, converted
        { GGML_TYPE_Q4_1, 64, 21, 1, 1, 6, 2, 1, 4, false, GGML_TYPE_F32 },   // dot-product blocks
        { GGML_TYPE_Q5_0, 96, 18, 2, 1, 3, 2, 1, 3, false, GGML_TYPE_F32 },
        { GGML_TYPE_Q5_1, 64, 17, 1, 1, 33, 1, 1, 6, false, GGML_TYPE_F32 },
        { GGML_TYPE_Q4_K, 256, 20, 1, 1, 5, 1, 1, 4, false, GGML_TYPE_F32 },
        // column groups of eight, and a group cut short by the plane's end
        { GGML_TYPE_Q4_K, 512, 21, 1, 1, 19, 2, 1, 5, false, GGML_TYPE_F32 },
        { GGML_TYPE_Q4_K, 256, 7, 2, 1, 16, 4, 1, 3, true, GGML_TYPE_F32 },
        { GGML_TYPE_Q6_K, 512, 9, 1, 1, 4, 2, 1, 3, false, GGML_TYPE_F32 },
        { GGML_TYPE_Q6_K, 256, 11, 1, 1, 21, 2, 1, 4, false, GGML_TYPE_F32 },
        // several row tiles, and passes over more columns than one holds,
        // with the plane's end inside a pass
        { GGML_TYPE_Q4_K, 256, 37, 1, 1, 150, 2, 1, 3, false, GGML_TYPE_F32 },
        { GGML_TYPE_Q6_K, 256, 37, 1, 1, 150, 2, 1, 2, false, GGML_TYPE_F32 },
        { GGML_TYPE_IQ4_NL, 96, 23, 2, 1, 5, 2, 1, 4, false, GGML_TYPE_F32 },  // odd block count
        { GGML_TYPE_IQ4_NL, 64, 19, 1, 1, 3, 4, 1, 3, true, GGML_TYPE_F32 },
        { GGML_TYPE_IQ4_XS, 512, 17, 1, 1, 6, 1, 1, 5, false, GGML_TYPE_F32 },
        { GGML_TYPE_IQ4_XS, 256, 300, 1, 1, 1, 1, 1, 8, false, GGML_TYPE_F32 }, // matrix-vector
    };
    for (const mul_mat_case & c : cases) {
        if (has_row_routines(c.type)) {
            check_mul_mat(c);
        }
    }
}

// Every thread count gives the same bits, and the graph executor (planner,
// workers, dispatcher) gives the same bits as the phase-by-phase driver.
// Matrix-vector products (ne11 = 1), whose threads take rows in chunks of
// whole row groups, take row counts with a short last chunk, fewer chunks
// than threads and one chunk, on the blocked multiply and on dot-product
// blocks; their one activation row is converted by every thread in shares.
TEST_F(MatMul, ResultsDoNotDependOnTheThreadCountOrTheDriver) {
    struct shape {
        enum ggml_type type;
        int64_t ne00, ne01, ne11;
    };
    const shape shapes[] = {
        { GGML_TYPE_F32, 64, 37, 11 }, { GGML_TYPE_F32, 36, 37, 11 }, { GGML_TYPE_F16, 64, 29, 6 },
        { GGML_TYPE_F16, 60, 29, 6 },  { GGML_TYPE_Q4_0, 64, 41, 5 }, { GGML_TYPE_Q8_0, 64, 23, 9 },
        { GGML_TYPE_Q4_1, 64, 19, 5 }, { GGML_TYPE_Q5_1, 32, 17, 4 }, { GGML_TYPE_Q4_K, 256, 13, 3 },
        { GGML_TYPE_Q4_K, 256, 13, 27 }, { GGML_TYPE_Q6_K, 256, 11, 4 }, { GGML_TYPE_Q6_K, 256, 11, 19 },
        { GGML_TYPE_Q4_K, 256, 35, 300 }, { GGML_TYPE_Q6_K, 256, 35, 300 },
        { GGML_TYPE_F32, 64, 1000, 1 },  { GGML_TYPE_F16, 64, 203, 1 },  { GGML_TYPE_F16, 60, 250, 1 },
        { GGML_TYPE_Q4_0, 64, 1000, 1 }, { GGML_TYPE_Q8_0, 64, 97, 1 },  { GGML_TYPE_Q4_1, 64, 300, 1 },
        { GGML_TYPE_Q5_0, 64, 96, 1 },   { GGML_TYPE_Q4_K, 256, 350, 1 }, { GGML_TYPE_Q6_K, 256, 40, 1 },
        // one activation row of many blocks, converted in shares over the threads
        { GGML_TYPE_Q4_0, 2080, 40, 1 }, { GGML_TYPE_Q5_1, 1024, 30, 1 }, { GGML_TYPE_Q4_K, 2304, 24, 1 },
    };
    for (const shape & s : shapes) {
        if (!has_row_routines(s.type)) {
            continue;
        }
        std::mt19937 rng(23);
        context_holder ctx(32 * 1024 * 1024);
        ggml_tensor * a = ggml_new_tensor_2d(ctx, s.type, s.ne00, s.ne01);
        ggml_tensor * b = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, s.ne00, s.ne11);
        fill(a, rng);
        fill(b, rng);
        ggml_tensor * d = ggml_mul_mat(ctx, a, b);
        SCOPED_TRACE(std::string(ggml_type_name(s.type)) + " ne00=" + std::to_string(s.ne00));
        const std::vector<float> one = one_thread_bits_on_every_count(ctx, d);
        ggml_cgraph * gf = ggml_new_graph(ctx);
        ggml_build_forward_expand(gf, d);
        fill_nan(d);
        ASSERT_EQ(ggml_graph_compute_with_ctx(ctx, gf, 6), GGML_STATUS_SUCCESS);
        const std::vector<float> graph = values(d);
        for (size_t i = 0; i < one.size(); i++) {
            ASSERT_EQ(bits(graph[i]), bits(one[i])) << ggml_type_name(s.type) << " through the graph";
        }
    }
}

// Rows across slices of a view with one src1 row per slice: a generated
// token's product with a transposed value cache (a plane of D rows of nkv
// values per head, rows n_ctx values apart) gives every thread count the
// bits of one thread, whose slices run whole.
TEST_F(MatMul, RowsAcrossTheSlicesOfACacheViewDoNotDependOnTheThreadCount) {
    const int64_t n_ctx = 64, d = 24, heads = 6;
    for (int64_t nkv : { 8, 40, 64 }) {
        std::mt19937 rng(29);
        context_holder ctx(8 * 1024 * 1024);
        ggml_tensor * cache = ggml_new_tensor_1d(ctx, GGML_TYPE_F16, n_ctx * d * heads);
        fill(cache, rng);
        ggml_tensor * v = ggml_view_3d(ctx, cache, nkv, d, heads, 2 * n_ctx, 2 * n_ctx * d, 0);
        ggml_tensor * kq = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, nkv, 1, heads);
        fill(kq, rng);
        ggml_tensor * out = ggml_mul_mat(ctx, v, kq);
        SCOPED_TRACE("nkv=" + std::to_string(nkv));
        one_thread_bits_on_every_count(ctx, out);
    }
}

// The matrix-vector products' row claims, on real threads: every row runs
// once, and what a run is told follows it is exactly the start of the same
// task's next run (none after its last), so that the rows a kernel fetches
// ahead are rows it reads. A task's first run starts its first chunk.
TEST_F(MatMul, RowClaimsTellEachRunTheRowsThatFollowItOnItsTask) {
    struct run {
        int64_t r0, r1, a0, a1;
    };
    // the kernels' row groups (float and block engines), each both the
    // later chunks' step and the tail, as the products run them
    for (int64_t tail : { 6, 8 }) {
        for (int64_t n : { 1, 7, 8, 9, 48, 97, 1000, 2048, 5632 }) {
            for (int nth : { 2, 3, 15, 20 }) {
                alignas(64) int64_t counter = 0;
                row_claims::reset(&counter);
                std::vector<std::vector<run>> runs(nth);
                std::vector<std::thread> threads;
                for (int ith = 0; ith < nth; ith++) {
                    threads.emplace_back([&, ith] {
                        row_claims::each_chunk_ahead(&counter, n, ith, nth, tail, tail,
                                                     [&](int64_t r0, int64_t r1, int64_t a0, int64_t a1) {
                                                         runs[ith].push_back({ r0, r1, a0, a1 });
                                                     });
                    });
                }
                for (auto & t : threads) {
                    t.join();
                }
                const std::string at_case = "tail=" + std::to_string(tail) + " n=" + std::to_string(n) +
                                            " nth=" + std::to_string(nth);
                std::vector<int> seen(n, 0);
                for (int ith = 0; ith < nth; ith++) {
                    const std::vector<run> & v = runs[ith];
                    int64_t f0 = 0, f1 = 0;
                    row_claims::first_chunk(n, ith, nth, &f0, &f1);
                    ASSERT_EQ(v.empty(), f0 == f1) << at_case << " task " << ith;
                    if (!v.empty()) {
                        EXPECT_EQ(v[0].r0, f0) << at_case << " task " << ith;
                    }
                    for (size_t i = 0; i < v.size(); i++) {
                        ASSERT_LT(v[i].r0, v[i].r1);
                        for (int64_t r = v[i].r0; r < v[i].r1; r++) {
                            seen[r]++;
                        }
                        const int64_t want0 = i + 1 < v.size() ? v[i + 1].r0 : 0;
                        const int64_t want1 = i + 1 < v.size() ? std::min(v[i + 1].r1, want0 + tail) : 0;
                        EXPECT_EQ(v[i].a1 - v[i].a0, want1 - want0) << at_case << " task " << ith;
                        if (want1 > want0) {
                            EXPECT_EQ(v[i].a0, want0) << at_case << " task " << ith;
                        }
                    }
                }
                for (int64_t r = 0; r < n; r++) {
                    ASSERT_EQ(seen[r], 1) << "row " << r << " " << at_case;
                }
            }
        }
    }
}

// The chunks tile the rows in order and shrink towards the end: a task that
// runs out of chunks waits only for the others' short last ones. The tasks'
// first chunks are whole numbers of CHUNK_STEP rows (known before the
// kernel), the later ones of the kernel's step (only the very last may be
// shorter); after the first chunks none is larger than the one before it,
// and those that start within the last nth steps' rows are a single step.
TEST_F(MatMul, RowClaimChunksTileTheRowsAndShrinkTowardsTheEnd) {
    for (int64_t step : { 1, 6, 8, 24 }) {
        for (int64_t n : { 1, 23, 24, 25, 97, 1000, 2048, 5632, 32000 }) {
            for (int nth : { 1, 2, 8, 15, 20 }) {
                const std::string at_case = "step=" + std::to_string(step) + " n=" + std::to_string(n) +
                                            " nth=" + std::to_string(nth);
                row_claims::chunk_plan plan(n, nth, step);
                int64_t at = 0, prev = INT64_MAX;
                for (int64_t c = 0; plan.start(c) < n; c++) {
                    const int64_t r0 = plan.start(c), r1 = plan.end(c), size = r1 - r0;
                    ASSERT_EQ(r0, at) << at_case << " chunk " << c;
                    ASSERT_GT(size, 0);
                    if (r1 < n) {
                        EXPECT_EQ(size % (c < nth ? row_claims::CHUNK_STEP : step), 0) << at_case << " chunk " << c;
                    }
                    if (c >= nth) {
                        EXPECT_LE(size, prev) << at_case << " chunk " << c;
                    }
                    if (c >= nth && r0 >= n - nth * step) {
                        EXPECT_LE(size, step) << at_case << " chunk " << c;
                    }
                    prev = size;
                    at   = r1;
                }
                EXPECT_EQ(at, n) << at_case;
            }
        }
    }
}

namespace {

// A MUL_MAT node built by hand, so that shapes the constructor refuses reach
// the kernel.
ggml_tensor * hand_node(ggml_context * ctx, enum ggml_op op, ggml_tensor * dst, ggml_tensor * a, ggml_tensor * b,
                        ggml_tensor * c = nullptr) {
    dst->op     = op;
    dst->src[0] = a;
    dst->src[1] = b;
    dst->src[2] = c;
    return dst;
}

void compute_phases(ggml_tensor * node, size_t wsize) {
    std::vector<uint8_t> work(wsize + 1);
    for (enum ggml_task_type phase : { GGML_TASK_TYPE_INIT, GGML_TASK_TYPE_COMPUTE }) {
        const ggml_compute_params params = { phase, 0, 1, wsize, work.data() };
        ggml_compute_node(&params, node);
    }
}

} // namespace

TEST_F(MatMul, BrokenShapesStopWithTheirConditions) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto mm = [](int64_t dne0, int64_t dne1, bool transposed_b, enum ggml_type btype, int64_t ne00) {
        context_holder ctx(1024 * 1024);
        ggml_tensor * a = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, ne00, 6);
        ggml_tensor * b = ggml_new_tensor_2d(ctx, btype, ne00, 5);
        if (transposed_b) {
            b = ggml_transpose(ctx, ggml_new_tensor_2d(ctx, btype, 5, ne00));
        }
        ggml_tensor * d = hand_node(ctx, GGML_OP_MUL_MAT, ggml_new_tensor_2d(ctx, GGML_TYPE_F32, dne0, dne1), a, b);
        compute_phases(d, 1 << 16);
    };
    EXPECT_DEATH(mm(7, 5, false, GGML_TYPE_F32, 8), "GGML_ASSERT: .*: ne0 == ne01");
    EXPECT_DEATH(mm(6, 4, false, GGML_TYPE_F32, 8), "GGML_ASSERT: .*: ne1 == ne11");
    EXPECT_DEATH(mm(6, 5, true, GGML_TYPE_F32, 8), "GGML_ASSERT: .*: nb10 == ggml_type_size\\(src1->type\\)");
    // F32 weights accept F32 inputs only
    EXPECT_DEATH(mm(6, 5, false, GGML_TYPE_F16, 8), "GGML_ASSERT: .*: src1->type == GGML_TYPE_F32");

    // weights without a dot product stop instead of calling through null
    auto weights = [](enum ggml_type t) {
        context_holder ctx(1024 * 1024);
        ggml_tensor * a = ggml_new_tensor_2d(ctx, t, 8, 6);
        ggml_tensor * b = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 8, 5);
        ggml_tensor * d = hand_node(ctx, GGML_OP_MUL_MAT, ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 6, 5), a, b);
        compute_phases(d, 1 << 16);
    };
    EXPECT_DEATH(weights(GGML_TYPE_I32), "GGML_ASSERT: .*: vec_dot != NULL");
}

namespace {

const char * k_mul_mat_id_script = R"PY(
import os, sys
os.environ["OPENBLAS_NUM_THREADS"] = "1"
import numpy as np
raw = open(sys.argv[1], 'rb').read()
ne00, ne01, n_as, ne11, n_ids, n_tok, kind = [int(x) for x in np.frombuffer(raw[:56], dtype='<i8')]
off = 56
ids = np.frombuffer(raw[off:off + 4 * n_ids * n_tok], dtype='<i4').reshape(n_tok, n_ids)
off += 4 * n_ids * n_tok
na = ne00 * ne01 * n_as
A = np.frombuffer(raw[off:off + 4 * na], dtype='<f4').astype(np.float64).reshape(n_as, ne01, ne00)
off += 4 * na
nm = na // 32 if kind == 3 else 0
M = np.frombuffer(raw[off:off + 4 * nm], dtype='<f4').astype(np.float64).reshape(n_as, ne01, -1)
off += 4 * nm
B = decode_activations(kind, raw[off:]).reshape(n_tok, ne11, ne00)
E = q8_1_sum_errors(raw[off:]).reshape(n_tok, ne11, -1) if kind == 3 else None
C = np.zeros((n_tok, n_ids, ne01))
S = np.zeros((n_tok, n_ids, ne01))
for t in range(n_tok):
    for s in range(n_ids):
        e = ids[t, s]
        C[t, s] = A[e] @ B[t, s % ne11]
        if kind == 3:
            C[t, s] += M[e] @ E[t, s % ne11]
        S[t, s] = np.abs(A[e]) @ np.abs(B[t, s % ne11])
open(sys.argv[2], 'wb').write(np.stack([C, S]).astype('<f8').tobytes())
)PY";

struct mmid_case {
    enum ggml_type type;
    int64_t ne00, ne01, n_as, ne11, n_ids, n_tok;
    int nth;
};

// Expert ids: n_ids distinct experts per token, never the last one (whose
// matrix is NaN, so reading it would show).
std::vector<int32_t> pick_ids(const mmid_case & c, std::mt19937 & rng) {
    std::vector<int32_t> ids;
    for (int64_t t = 0; t < c.n_tok; t++) {
        std::vector<int32_t> e(c.n_as - 1);
        for (int32_t i = 0; i < (int32_t) e.size(); i++) {
            e[i] = i;
        }
        std::shuffle(e.begin(), e.end(), rng);
        ids.insert(ids.end(), e.begin(), e.begin() + c.n_ids);
    }
    return ids;
}

void check_mul_mat_id(const mmid_case & c) {
    std::ostringstream name;
    name << ggml_type_name(c.type) << " ne00=" << c.ne00 << " ne01=" << c.ne01 << " n_as=" << c.n_as
         << " ne11=" << c.ne11 << " n_ids=" << c.n_ids << " tokens=" << c.n_tok << " nth=" << c.nth;
    SCOPED_TRACE(name.str());
    std::mt19937 rng((uint32_t) (c.ne00 + c.n_as * 17 + c.nth));
    context_holder ctx(64 * 1024 * 1024);
    ggml_tensor * as = ggml_new_tensor_3d(ctx, c.type, c.ne00, c.ne01, c.n_as);
    fill(as, rng);
    // the unused last expert: NaN weights
    std::vector<float> nan_row(c.ne00, NAN);
    for (int64_t r = 0; r < c.ne01; r++) {
        char * row = (char *) as->data + (c.n_as - 1) * as->nb[2] + r * as->nb[1];
        if (c.type == GGML_TYPE_F32) {
            memcpy(row, nan_row.data(), c.ne00 * sizeof(float));
        } else if (c.type == GGML_TYPE_F16) {
            ggml_fp32_to_fp16_row(nan_row.data(), (ggml_fp16_t *) row, c.ne00);
        } else {
            memset(row, 0xFF, as->nb[1]); // scale bits 0xFFFF: a NaN half
        }
    }
    ggml_tensor * b = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, c.ne00, c.ne11, c.n_tok);
    fill(b, rng);
    ggml_tensor * ids = ggml_new_tensor_2d(ctx, GGML_TYPE_I32, c.n_ids, c.n_tok);
    const std::vector<int32_t> idv = pick_ids(c, rng);
    memcpy(ids->data, idv.data(), idv.size() * sizeof(int32_t));

    ggml_tensor * d = ggml_mul_mat_id(ctx, as, b, ids);
    fill_nan(d);
    run_node(ctx, d, c.nth);

    std::vector<float> in = values(as);
    for (int64_t i = (c.n_as - 1) * c.ne00 * c.ne01; i < c.n_as * c.ne00 * c.ne01; i++) {
        in[i] = 0.0f; // never selected
    }
    const enum ggml_type act = type_traits(c.type).vec_dot_type;
    const std::vector<uint8_t> blob = oracle_input({ c.ne00, c.ne01, c.n_as, c.ne11, c.n_ids, c.n_tok }, idv, as,
                                                   in, act, activation_bytes(b, act));
    const std::vector<double> want =
        run_python_as<double>(std::string(k_decode_activations) + k_mul_mat_id_script, blob.data(), blob.size());
    const std::vector<float> got = values(d);
    ASSERT_EQ(want.size(), 2 * got.size());
    int bad = 0;
    for (size_t i = 0; i < got.size() && bad < 5; i++) {
        if (!(fabs(got[i] - want[i]) <= 2e-6 * want[got.size() + i] + 1e-30)) {
            ADD_FAILURE() << "element " << i << ": got " << got[i] << ", want " << want[i];
            bad++;
        }
    }
}

} // namespace

TEST_F(MatMul, MulMatIdMatchesNumpy) {
    const mmid_case cases[] = {
        { GGML_TYPE_F32, 40, 17, 5, 1, 2, 7, 4 },    // one input row per token
        { GGML_TYPE_F32, 40, 17, 5, 3, 3, 6, 3 },    // one input row per slot
        { GGML_TYPE_F16, 64, 33, 4, 1, 3, 9, 8 },    // src1 converted to F16
        { GGML_TYPE_F32, 24, 3, 3, 1, 1, 40, 20 },   // more threads than rows
        { GGML_TYPE_Q4_0, 64, 21, 6, 1, 2, 5, 4 },
        { GGML_TYPE_Q8_0, 32, 19, 4, 2, 2, 4, 3 },
        { GGML_TYPE_Q4_1, 64, 9, 4, 1, 2, 5, 3 },    // partner type Q8_1
        { GGML_TYPE_Q4_K, 256, 7, 3, 1, 2, 4, 5 },   // partner type Q8_K
    };
    for (const mmid_case & c : cases) {
        if (has_row_routines(c.type)) {
            check_mul_mat_id(c);
        }
    }
}

// Ids that would run past an expert's row list are refused: out of range,
// negative, or one expert chosen twice by a token.
TEST_F(MatMul, MulMatIdRefusesIdsOutsideTheRowMap) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto run = [](std::vector<int32_t> idv, int n_ids) {
        context_holder ctx(8 * 1024 * 1024);
        const int64_t n_tok = (int64_t) idv.size() / n_ids;
        ggml_tensor * as  = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 16, 4, 3);
        ggml_tensor * b   = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 16, 1, n_tok);
        ggml_tensor * ids = ggml_new_tensor_2d(ctx, GGML_TYPE_I32, n_ids, n_tok);
        ggml_set_f32(as, 1.0f);
        ggml_set_f32(b, 1.0f);
        memcpy(ids->data, idv.data(), idv.size() * sizeof(int32_t));
        ggml_tensor * d = ggml_mul_mat_id(ctx, as, b, ids);
        run_node(ctx, d, 2);
        return ggml_get_f32_1d(d, 0);
    };
    EXPECT_DEATH(run({ 0, 3 }, 2), "GGML_ASSERT: .*: e >= 0 && e < n_as");
    EXPECT_DEATH(run({ 1, 0, -1, 2 }, 2), "GGML_ASSERT: .*: e >= 0 && e < n_as");
    EXPECT_DEATH(run({ 2, 2, 0, 1 }, 2), "GGML_ASSERT: .*: c == 0 \\|\\| matrix_rows\\[e \\* ne12 \\+ c - 1\\].token != t");
    EXPECT_DEATH(run({ 0, 1, 1, 2, 2, 2 }, 3), "GGML_ASSERT: .*: c == 0 \\|\\| matrix_rows");
    // distinct experts per token are fine, however the tokens share them
    EXPECT_EQ(run({ 0, 1, 1, 0, 2, 1 }, 2), 16.0f);
}

namespace {

const char * k_out_prod_script = R"PY(
import os, sys
os.environ["OPENBLAS_NUM_THREADS"] = "1"
import numpy as np
raw = open(sys.argv[1], 'rb').read()
ne00, ne01, ne02, ne03, ne10, ne12, ne13 = [int(x) for x in np.frombuffer(raw[:56], dtype='<i8')]
v = np.frombuffer(raw[56:], dtype='<f4').astype(np.float64)
na = ne00 * ne01 * ne02 * ne03
A = v[:na].reshape(ne03, ne02, ne01, ne00)
A = np.repeat(np.repeat(A, ne12 // ne02, axis=1), ne13 // ne03, axis=0)
B = v[na:].reshape(ne13, ne12, ne01, ne10)
C = np.einsum('xyki,xykj->xyji', A, B)
S = np.einsum('xyki,xykj->xyji', np.abs(A), np.abs(B))
open(sys.argv[2], 'wb').write(np.stack([C, S]).astype('<f8').tobytes())
)PY";

} // namespace

// ne01 = 70: two 32-row passes and six single rows; a second run over a
// dirty dst gives the same result because INIT clears it. src0's planes
// repeat over src1's as MUL_MAT's do (ne12 = r2 * ne02, ne13 = r3 * ne03).
TEST_F(MatMul, OutProdMatchesNumpy) {
    struct op_case {
        enum ggml_type type;
        int64_t ne00, ne01, ne02, ne03, ne10, ne12, ne13;
        int nth;
    };
    const op_case cases[] = {
        { GGML_TYPE_F32, 13, 70, 1, 1, 9, 1, 1, 4 },
        { GGML_TYPE_F32, 40, 32, 2, 3, 5, 2, 3, 7 },
        { GGML_TYPE_F32, 7, 5, 1, 1, 30, 1, 1, 20 },
        { GGML_TYPE_F32, 33, 100, 3, 1, 17, 3, 1, 3 },
        { GGML_TYPE_F32, 12, 40, 2, 1, 9, 4, 3, 5 },  // r2 = 2, r3 = 3
        { GGML_TYPE_Q8_0, 64, 70, 2, 1, 9, 2, 1, 4 },
        { GGML_TYPE_Q4_0, 32, 6, 1, 2, 5, 1, 2, 3 },
        { GGML_TYPE_Q8_0, 64, 7, 1, 2, 3, 3, 4, 6 },  // r2 = 3, r3 = 2
    };
    for (const op_case & c : cases) {
        std::ostringstream name;
        name << ggml_type_name(c.type) << " [" << c.ne00 << "," << c.ne01 << "," << c.ne02 << "," << c.ne03
             << "] x [" << c.ne10 << "," << c.ne01 << "," << c.ne12 << "," << c.ne13 << "] nth=" << c.nth;
        SCOPED_TRACE(name.str());
        std::mt19937 rng(29);
        context_holder ctx(16 * 1024 * 1024);
        ggml_tensor * a = ggml_new_tensor_4d(ctx, c.type, c.ne00, c.ne01, c.ne02, c.ne03);
        ggml_tensor * b = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, c.ne10, c.ne01, c.ne12, c.ne13);
        fill(a, rng);
        fill(b, rng);
        ggml_tensor * d = ggml_out_prod(ctx, a, b);
        ggml_set_f32(d, 123.0f);
        run_node(ctx, d, c.nth);
        const std::vector<float> first = values(d);
        run_node(ctx, d, c.nth);
        const std::vector<float> got = values(d);
        for (size_t i = 0; i < got.size(); i++) {
            ASSERT_EQ(bits(got[i]), bits(first[i])) << "second run, element " << i;
        }

        const int64_t hdr[7] = { c.ne00, c.ne01, c.ne02, c.ne03, c.ne10, c.ne12, c.ne13 };
        std::vector<float> in = values(a);
        const std::vector<float> bv = values(b);
        in.insert(in.end(), bv.begin(), bv.end());
        std::vector<uint8_t> blob(sizeof(hdr) + in.size() * 4);
        memcpy(blob.data(), hdr, sizeof(hdr));
        memcpy(blob.data() + sizeof(hdr), in.data(), in.size() * 4);
        const std::vector<double> want = run_python_as<double>(k_out_prod_script, blob.data(), blob.size());
        ASSERT_EQ(want.size(), 2 * got.size());
        int bad = 0;
        for (size_t i = 0; i < got.size() && bad < 5; i++) {
            if (!(fabs(got[i] - want[i]) <= 2e-6 * want[got.size() + i] + 1e-30)) {
                ADD_FAILURE() << "element " << i << ": got " << got[i] << ", want " << want[i];
                bad++;
            }
        }
    }
}

TEST_F(MatMul, OutProdSelectsItsKernelBySrc0Type) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto run = [](enum ggml_type t) {
        context_holder ctx(1024 * 1024);
        ggml_tensor * a = ggml_new_tensor_2d(ctx, t, 32, 4);
        ggml_tensor * b = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 3, 4);
        ggml_tensor * d = hand_node(ctx, GGML_OP_OUT_PROD, ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 32, 3), a, b);
        compute_phases(d, 1 << 16);
    };
    EXPECT_DEATH(run(GGML_TYPE_F16), "GGML_ASSERT: .*: false");
    EXPECT_DEATH(run(GGML_TYPE_Q8_1), "GGML_ASSERT: .*: false");
    EXPECT_DEATH(run(GGML_TYPE_I32), "GGML_ASSERT: .*: false");
}
