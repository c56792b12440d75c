// The MPT loader: the eight header fields with their two floats, a context
// of the smaller of max_seq_len and the request, no vocabulary count, and
// every record mismatch a failure; the four matrices of the first gpu_layers
// layers on the GPU where the offload is built in and has a device.

#include "mpt-model.h"

#include "gpt-header.h"
#include "gpt-gpu-offload.h"
#include "gpt-load.h"
#include "gpt-record-types.h"
#include "gpt-tensor-table.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>

using namespace legacy_gpt;

namespace {

// Supplies the shared header reader with MPT's rules and checks, passed as a template argument;
// nothing here is instantiated as an object.
struct mpt_header : header_defaults {
    using hparams = mpt_hparams;
    static constexpr header_rules rules = {" - please wait ...", 14, false, false, vocab_count::none};
    static constexpr int32_t mpt_hparams::*layers = &mpt_hparams::n_layers;

    // Returns the reason for refusing the header, or an empty string to accept it. The remainder
    // relies on n_heads being at least 1, which the field table demands. A d_model of 4100 with 32
    // heads leaves 4 and is refused, since the evaluator splits rows into equal heads.
    static std::string fault(const mpt_hparams & hp) {
        if (hp.d_model % hp.n_heads != 0) {
            return "d_model is not a multiple of n_heads";
        }
        if (!std::isfinite(hp.alibi_bias_max) || !std::isfinite(hp.clip_qkv)) {
            return "alibi_bias_max or clip_qkv is not finite";
        }
        return "";
    }
    // A max_seq_len of 8192 with a request of 2048 settles n_ctx at 2048. A negative request
    // passes through here and is raised to 0 by after_checks.
    static void before_lines(mpt_hparams & hp, int32_t request) { hp.n_ctx = std::min(hp.max_seq_len, request); }
    // a context the memory cannot hold (none requested, or beyond the
    // longest) leaves no position to evaluate
    static void after_checks(mpt_hparams & hp, int32_t) { hp.n_ctx = std::max(0, std::min(hp.n_ctx, max_context)); }
};

bool read_front(container_file & file, const char * loader, const std::string & fname, int32_t n_ctx_req,
                mpt_hparams & hp, gpt_vocab & vocab) {
    using H = mpt_hparams;
    // Eight of the nine rows come from the file. The n_ctx row is marked as absent from it,
    // because before_lines computes that value. Integer fields fill the first member slot and the
    // two floats the second, with the other left null.
    const std::vector<header_field<H>> fields = {
        {"d_model", &H::d_model, nullptr, header_line::value, true, true, 1, INT32_MAX},
        {"max_seq_len", &H::max_seq_len, nullptr, header_line::value, true, true, 1, INT32_MAX},
        {"n_ctx", &H::n_ctx, nullptr, header_line::value, false, false, 0, 0},
        {"n_heads", &H::n_heads, nullptr, header_line::value, true, true, 1, INT32_MAX},
        {"n_layers", &H::n_layers, nullptr, header_line::value, true, true, 1, INT32_MAX},
        {"n_vocab", &H::n_vocab, nullptr, header_line::value, true, true, 1, INT32_MAX},
        {"alibi_bias_max", nullptr, &H::alibi_bias_max, header_line::real, true, false, 0, 0},
        {"clip_qkv", nullptr, &H::clip_qkv, header_line::real, true, false, 0, 0},
        file_type_field<H>(),
    };
    // The namespace must be spelled out: the function of the same name in this unnamed namespace
    // would otherwise hide the shared template.
    return legacy_gpt::read_front<mpt_header>(file, loader, fname, fields, mpt_graph, n_ctx_req, hp, vocab);
}

// The hooks through which gpt_load handles MPT. weight_bytes, pool_size and create describe the
// same set of tensors, so a tensor added to one has to be added to the others where it counts.
struct mpt_policy : policy_base<lib_v3, mpt_model> {
    static constexpr bool whole_names = false;
    static constexpr bool dots = true;

    static bool front(container_file & file, const char * loader, const std::string & fname,
                      const load_request & request, model & m, gpt_vocab & vocab) {
        return read_front(file, loader, fname, request.n_ctx, m.hparams, vocab);
    }
    static bool weight_type(const char * loader, const std::string & fname, const load_request &, const model & m,
                            ggml_v3_type & out) {
        return pick_weight_type<lib>(loader, fname, m.hparams.ftype, m.hparams.d_model, "d_model", out);
    }
    // no biases, and wte serves as the head
    static double weight_bytes(const model & m, double s) {
        // The factor 12 is the four matrices of a layer in units of E * E: 3 for the fused
        // projection, 1 for the output projection, 4 each for the two feed-forward ones. The small
        // norm weights are left out, which keeps the result a lower bound. Starting from 12.0
        // makes the layer product a double, so it cannot overflow an integer.
        const int64_t E = m.hparams.d_model, V = m.hparams.n_vocab, L = m.hparams.n_layers;
        return s * (V * E + 12.0 * L * E * E);
    }
    static bool pool_size(const char * loader, const std::string &, const load_request &, const model & m,
                          ggml_v3_type wtype, size_t & pool) {
        const double s = ggml_v3_type_sizef(wtype), f32 = ggml_v3_type_sizef(GGML_V3_TYPE_F32),
                     f16 = ggml_v3_type_sizef(GGML_V3_TYPE_F16);
        const int64_t E = m.hparams.d_model, V = m.hparams.n_vocab, C = m.hparams.n_ctx, L = m.hparams.n_layers;
        pool = 0;
        // The terms follow the tensors in order: wte, final norm, then per layer norm_1, fused
        // projection, output projection, norm_2, up and down projection, and last the key and
        // value memory at 16 bits per value. Each is added on its own through add_truncated, not
        // summed as doubles first.
        for (double term : {s * E * V, f32 * E, f32 * E * L, s * 3 * E * E * L, s * E * E * L, f32 * E * L,
                            s * 4 * E * E * L, s * 4 * E * E * L, f16 * E * C * L, f16 * E * C * L}) {
            pool = add_truncated(pool, term);
        }
        // Room for the tensor objects themselves, 512 bytes each. The tables and the memory make 4
        // + 6 * L tensors, so two spare places remain; with 32 layers this adds 198 * 512 = 101376
        // bytes.
        pool += (6 + 6 * L) * 512;
        printf("%s: ggml ctx size = %6.2f MB\n", loader, pool / (1024.0 * 1024.0));
        return true;
    }
    static void create(ggml_v3_context * ctx, ggml_v3_type wtype, const char * loader, const load_request &,
                       model & m) {
        using L = mpt_layer;
        const mpt_hparams & hp = m.hparams;
        // Each row ties a file name to a member, says whether it takes the file's weight type, and
        // gives its extents. Layer names begin with a dot because the prefix and the layer number
        // go in front, as in transformer.blocks.0.norm_1.weight.
        create_table<lib, model, L>(
            ctx, wtype, {hp.d_model, hp.n_vocab, hp.n_ctx}, hp.n_layers, false,
            {
                {"transformer.wte.weight", &mpt_base::wte, true, extent::embd, extent::vocab, false},
                {"transformer.norm_f.weight", &mpt_base::norm_f_weight, false, extent::embd, extent::none, false},
            },
            "transformer.blocks.",
            {
                {".norm_1.weight", &L::norm_1_weight, false, extent::embd, extent::none, false},
                {".attn.Wqkv.weight", &L::attn_wqkv_weight, true, extent::embd, extent::embd3, false},
                {".attn.out_proj.weight", &L::attn_out_proj_weight, true, extent::embd, extent::embd, false},
                {".norm_2.weight", &L::norm_2_weight, false, extent::embd, extent::none, false},
                {".ffn.up_proj.weight", &L::ffn_up_proj_weight, true, extent::embd, extent::embd4, false},
                {".ffn.down_proj.weight", &L::ffn_down_proj_weight, true, extent::embd4, extent::embd, false},
            },
            m);
        // Widened before multiplying so that the product is 64-bit. With 32 layers and n_ctx 2048
        // there are 65536 positions, and at d_model 4096 that makes 268435456 values for the keys
        // and as many for the values.
        const int64_t n_mem = static_cast<int64_t>(hp.n_layers) * hp.n_ctx;
        create_memory<lib>(ctx, loader, "memory_size", hp.d_model * n_mem, n_mem, m);
    }
    static loader_rules rules(const char * loader, const load_request &) {
        return {loader, shape_wording::padded, false, false, false, v3_record_type_size};
    }
};

} // namespace

ModelLoadStatus mpt_model_load(const std::string & fname, mpt_model & model, gpt_vocab & vocab, int gpu_layers) {
    // the file tells MPT apart by itself: no FileFormat
    const ModelLoadStatus status = gpt_load<mpt_policy>(__func__, fname, model, vocab, FileFormat());
    // Offloading needs layers whose tensors are filled, so it waits for a successful load. The
    // status is already fixed by then and is returned whatever the offload does.
    if (status == MODEL_LOAD_SUCCESS) {
        offload_layers(__func__, model.layers, gpu_layers,
                       {&mpt_layer::ffn_up_proj_weight, &mpt_layer::ffn_down_proj_weight,
                        &mpt_layer::attn_wqkv_weight, &mpt_layer::attn_out_proj_weight});
    }
    return status;
}
