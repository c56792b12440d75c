#pragma once

// What the kernel tests share: layouts for operands (contiguous, rows with
// gaps, planes with gaps, transposed, permuted), a runner that calls one
// kernel for every phase and thread of a split, a numpy oracle that runs all
// cases of a test in one interpreter, and a table-driven case loop that
// checks every case bit for bit across thread counts and against numpy.

#include "test-util.h"

#include "compute.h"

#include <cmath>
#include <cstring>
#include <functional>
#include <iomanip>
#include <random>
#include <sstream>

namespace lantern_test {

using kernel_fn = void (*)(const GGML_NS::ggml_compute_params *, ggml_tensor *);

enum class layout { contiguous, row_gaps, plane_gaps, transposed, permuted };

inline const char * layout_name(layout l) {
    switch (l) {
        case layout::contiguous: return "contiguous";
        case layout::row_gaps:   return "row_gaps";
        case layout::plane_gaps: return "plane_gaps";
        case layout::transposed: return "transposed";
        case layout::permuted:   return "permuted";
    }
    return "?";
}

// A tensor of sizes ne arranged as l over an owner buffer of its own
// (block types only contiguous or with gaps).
inline ggml_tensor * new_tensor(ggml_context * ctx, ggml_type type, const int64_t ne[4], layout l = layout::contiguous) {
    const size_t  ts = ggml_type_size(type);
    const int64_t u0 = ne[0] / ggml_blck_size(type);
    size_t nb[4] = { 0, 0, 0, 0 };
    switch (l) {
        case layout::contiguous:
            nb[0] = ts; nb[1] = ts * u0; nb[2] = nb[1] * ne[1]; nb[3] = nb[2] * ne[2];
            break;
        case layout::row_gaps: // rows 3 units apart beyond their length, planes packed
            nb[0] = ts; nb[1] = ts * (u0 + 3); nb[2] = nb[1] * ne[1]; nb[3] = nb[2] * ne[2];
            break;
        case layout::plane_gaps: // gaps between planes and batches
            nb[0] = ts; nb[1] = ts * u0; nb[2] = nb[1] * ne[1] + 5 * ts; nb[3] = nb[2] * ne[2] + 7 * ts;
            break;
        case layout::transposed: // owner [ne1, ne0, ne2, ne3]
            nb[0] = ts * ne[1]; nb[1] = ts; nb[2] = ts * ne[0] * ne[1]; nb[3] = nb[2] * ne[2];
            break;
        case layout::permuted: { // owner [ne1, ne2, ne0, ne3]
            const size_t s1 = ts * ne[1], s2 = s1 * ne[2];
            nb[0] = s2; nb[1] = ts; nb[2] = s1; nb[3] = s2 * ne[0];
            break;
        }
    }
    size_t bytes = ts;
    for (int d = 0; d < 4; d++) {
        bytes += ((d == 0 ? u0 : ne[d]) - 1) * nb[d];
    }
    ggml_tensor * owner = ggml_new_tensor_1d(ctx, GGML_TYPE_I8, (int64_t) bytes);
    memset(owner->data, 0x7f, bytes);
    ggml_tensor * t = ggml_new_tensor_impl(ctx, type, 4, ne, owner, 0);
    for (int d = 0; d < 4; d++) {
        t->nb[d] = nb[d];
    }
    return t;
}

inline char * element(const ggml_tensor * t, int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
    return (char *) t->data + i0 * t->nb[0] + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3];
}

// The values of t in logical order (i0 fastest) as floats: F32, F16, I32
// element by element, block types row by row through their decoder.
inline std::vector<float> values(const ggml_tensor * t) {
    std::vector<float> v;
    v.reserve(ggml_nelements(t));
    for (int64_t i3 = 0; i3 < t->ne[3]; i3++)
    for (int64_t i2 = 0; i2 < t->ne[2]; i2++)
    for (int64_t i1 = 0; i1 < t->ne[1]; i1++) {
        if (ggml_is_quantized(t->type)) {
            std::vector<float> row(t->ne[0]);
            GGML_NS::type_traits(t->type).to_float(element(t, 0, i1, i2, i3), row.data(), t->ne[0]);
            v.insert(v.end(), row.begin(), row.end());
            continue;
        }
        for (int64_t i0 = 0; i0 < t->ne[0]; i0++) {
            const char * p = element(t, i0, i1, i2, i3);
            switch (t->type) {
                case GGML_TYPE_F32: v.push_back(*(const float *) p); break;
                case GGML_TYPE_F16: v.push_back(ggml_fp16_to_fp32(*(const ggml_fp16_t *) p)); break;
                case GGML_TYPE_I32: v.push_back((float) *(const int32_t *) p); break;
                default: ADD_FAILURE() << "values: type " << ggml_type_name(t->type); return v;
            }
        }
    }
    return v;
}

// Writes v (logical order) into t: F32, F16, I32.
inline void set_values(ggml_tensor * t, const std::vector<float> & v) {
    size_t k = 0;
    for (int64_t i3 = 0; i3 < t->ne[3]; i3++)
    for (int64_t i2 = 0; i2 < t->ne[2]; i2++)
    for (int64_t i1 = 0; i1 < t->ne[1]; i1++)
    for (int64_t i0 = 0; i0 < t->ne[0]; i0++, k++) {
        char * p = element(t, i0, i1, i2, i3);
        switch (t->type) {
            case GGML_TYPE_F32: *(float *) p = v[k]; break;
            case GGML_TYPE_F16: *(ggml_fp16_t *) p = ggml_fp32_to_fp16(v[k]); break;
            case GGML_TYPE_I32: *(int32_t *) p = (int32_t) v[k]; break;
            default: ADD_FAILURE() << "set_values: type " << ggml_type_name(t->type); return;
        }
    }
}

// Uniform values in [lo, hi).
inline std::vector<float> uniform(size_t n, float lo, float hi, std::mt19937 & rng) {
    std::uniform_real_distribution<float> d(lo, hi);
    std::vector<float> v(n);
    for (float & x : v) {
        x = d(rng);
    }
    return v;
}

// A tensor of F32, F16 or I32 filled with uniform values.
inline ggml_tensor * new_filled(ggml_context * ctx, ggml_type type, const int64_t ne[4], layout l,
                                float lo, float hi, std::mt19937 & rng) {
    ggml_tensor * t = new_tensor(ctx, type, ne, l);
    set_values(t, uniform((size_t) ggml_nelements(t), lo, hi, rng));
    return t;
}

// A node of the given type and sizes (contiguous unless l says otherwise)
// with its sources set.
inline ggml_tensor * new_node(ggml_context * ctx, enum ggml_op op, ggml_type type, const int64_t ne[4],
                              std::initializer_list<ggml_tensor *> srcs, layout l = layout::contiguous) {
    ggml_tensor * t = new_tensor(ctx, type, ne, l);
    t->op = op;
    int i = 0;
    for (ggml_tensor * s : srcs) {
        t->src[i++] = s;
    }
    return t;
}

// A node that shares src's data and strides (an in-place result).
inline ggml_tensor * new_inplace_node(ggml_context * ctx, enum ggml_op op, ggml_tensor * src,
                                      std::initializer_list<ggml_tensor *> srcs) {
    ggml_tensor * t = ggml_view_tensor(ctx, src);
    t->op = op;
    int i = 0;
    for (ggml_tensor * s : srcs) {
        t->src[i++] = s;
    }
    return t;
}

// Calls the kernel as the executor would with nth threads: INIT on every
// thread, then COMPUTE on every thread, then FINALIZE on thread 0.
inline void run_kernel(kernel_fn fn, ggml_tensor * node, int nth, void * wdata = nullptr, size_t wsize = 0) {
    for (GGML_NS::ggml_task_type phase : { GGML_NS::GGML_TASK_TYPE_INIT, GGML_NS::GGML_TASK_TYPE_COMPUTE }) {
        for (int ith = 0; ith < nth; ith++) {
            GGML_NS::ggml_compute_params p = { phase, ith, nth, wsize, wdata };
            fn(&p, node);
        }
    }
    GGML_NS::ggml_compute_params p = { GGML_NS::GGML_TASK_TYPE_FINALIZE, 0, nth, wsize, wdata };
    fn(&p, node);
}

// One interpreter run for many cases. Inputs are numpy arrays of shape
// (ne3, ne2, ne1, ne0); code lines use them; outputs are saved as float32
// in C order, which is the logical order of a ggml tensor.
class numpy_batch {
public:
    numpy_batch() {
        char tmpl[] = "/tmp/lantern-kern-XXXXXX";
        const char * d = mkdtemp(tmpl);
        EXPECT_NE(d, nullptr);
        dir_ = d ? d : "/tmp";
        code_ << "import sys\nimport numpy as np\nD = sys.argv[1]\n"
                 "def half(x):\n    return np.asarray(x, dtype=np.float32).astype(np.float16).astype(np.float32)\n"
                 "def f32(x):\n    return np.asarray(x, dtype=np.float32)\n";
    }
    ~numpy_batch() {
        for (const std::string & f : files_) {
            std::remove(f.c_str());
        }
        rmdir(dir_.c_str());
    }

    void input(const std::string & name, const std::vector<float> & v, const int64_t ne[4]) {
        const std::string path = dir_ + "/" + name + ".in";
        files_.push_back(path);
        FILE * f = fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fwrite(v.data(), sizeof(float), v.size(), f);
        fclose(f);
        code_ << name << " = np.fromfile(D + '/" << name << ".in', dtype=np.float32).reshape(("
              << ne[3] << "," << ne[2] << "," << ne[1] << "," << ne[0] << "))\n";
    }

    void input(const std::string & name, const ggml_tensor * t) { input(name, values(t), t->ne); }

    void code(const std::string & line) { code_ << line << "\n"; }

    // Saves the numpy variable `name` for get(name).
    void output(const std::string & name) {
        const std::string path = dir_ + "/" + name + ".out";
        files_.push_back(path);
        code_ << "np.ascontiguousarray(np.asarray(" << name << "), dtype=np.float32).tofile(D + '/" << name
              << ".out')\n";
    }

    void run() {
        const std::string py = dir_ + "/oracle.py";
        files_.push_back(py);
        {
            FILE * f = fopen(py.c_str(), "w");
            ASSERT_NE(f, nullptr);
            const std::string s = code_.str();
            fwrite(s.data(), 1, s.size(), f);
            fclose(f);
        }
        const lantern_test::process_result run = lantern_test::run_process({ LANTERN_PYTHON, py, dir_ });
        ASSERT_TRUE(run.ok()) << run;
    }

    std::vector<float> get(const std::string & name) const {
        std::vector<float> v;
        FILE * f = fopen((dir_ + "/" + name + ".out").c_str(), "rb");
        EXPECT_NE(f, nullptr) << name;
        if (!f) {
            return v;
        }
        float x;
        while (fread(&x, sizeof(x), 1, f) == 1) {
            v.push_back(x);
        }
        fclose(f);
        return v;
    }

private:
    std::string dir_;
    std::ostringstream code_;
    std::vector<std::string> files_;
};

// got and want agree when |got - want| <= atol + rtol*|want|, or both are
// NaN, or both are the same infinity.
inline void expect_close(const std::vector<float> & got, const std::vector<float> & want, double rtol, double atol,
                         const std::string & what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    int bad = 0;
    for (size_t i = 0; i < got.size() && bad < 5; i++) {
        const double g = got[i], w = want[i];
        const bool ok = (std::isnan(g) && std::isnan(w)) || g == w || std::fabs(g - w) <= atol + rtol * std::fabs(w);
        if (!ok) {
            ADD_FAILURE() << what << ": element " << i << " got " << g << " want " << w;
            bad++;
        }
    }
}

inline bool same_bits(const std::vector<float> & a, const std::vector<float> & b) {
    return a.size() == b.size() && (a.empty() || memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

// One table row: build() makes the operands and the node in ctx, registers
// the inputs with the oracle and the code that computes `<prefix>out`.
struct kernel_case {
    std::string name;
    kernel_fn   fn;
    bool        split;  // the kernel divides its work among threads
    std::function<ggml_tensor *(ggml_context *, numpy_batch &, const std::string & prefix, std::mt19937 &)> build;
    double rtol = 0.0, atol = 0.0;
};

// Runs every case on 1, 2, 7 and 16 threads (1 only for single-thread
// kernels), requires bitwise equal results, then checks them against numpy.
inline void run_cases(const std::vector<kernel_case> & cases) {
    ensure_initialized();
    numpy_batch oracle;
    std::vector<std::vector<float>> results(cases.size());
    std::vector<uint8_t> work(1 << 20);

    for (size_t c = 0; c < cases.size(); c++) {
        const kernel_case & kc = cases[c];
        SCOPED_TRACE(kc.name);
        context_holder ctx(16u << 20);
        std::mt19937 rng(1234 + (unsigned) c);
        const std::string prefix = "c" + std::to_string(c) + "_";
        ggml_tensor * node = kc.build(ctx, oracle, prefix, rng);
        oracle.output(prefix + "out");

        // every run starts from the same bytes (in-place nodes overwrite their source)
        const size_t used = ggml_used_mem(ctx);
        std::vector<uint8_t> snapshot((uint8_t *) ggml_get_mem_buffer(ctx), (uint8_t *) ggml_get_mem_buffer(ctx) + used);

        for (int nth : { 1, 2, 7, 16 }) {
            if (!kc.split && nth > 1) {
                break;
            }
            memcpy(ggml_get_mem_buffer(ctx), snapshot.data(), used);
            run_kernel(kc.fn, node, nth, work.data(), work.size());
            std::vector<float> r = values(node);
            if (nth == 1) {
                results[c] = r;
            } else {
                EXPECT_TRUE(same_bits(r, results[c])) << kc.name << ": " << nth << " threads differ from 1";
            }
        }
    }

    oracle.run();
    for (size_t c = 0; c < cases.size(); c++) {
        const kernel_case & kc = cases[c];
        expect_close(results[c], oracle.get("c" + std::to_string(c) + "_out"), kc.rtol, kc.atol, kc.name);
    }
}

inline std::string shape_str(const int64_t ne[4]) {
    std::ostringstream s;
    s << "[" << ne[0] << "," << ne[1] << "," << ne[2] << "," << ne[3] << "]";
    return s.str();
}

} // namespace lantern_test
