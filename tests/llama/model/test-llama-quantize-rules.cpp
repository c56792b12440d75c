// The element-type rules of the quantizer as a table: per case a model shape
// (architecture, size class, heads, experts, layers), a file type and a
// sequence of weights in file order, with the type each must get and the
// counters the run keeps.

#include "llama-quantize.h"

#include "llama-test-util.h"

#include <functional>

using namespace LLAMA_NS;

namespace {

// The defaults describe a 7B llama with as many key/value heads as heads and no experts, so a case
// changes only the fields its rule looks at. GGML_TYPE_COUNT is not a real element type; in
// output_type and embd_type it means that nothing is forced and the rules choose.
struct Shape {
    llm_arch arch       = LLM_ARCH_LLAMA;
    e_model type        = MODEL_7B;
    uint32_t n_head     = 32;
    uint32_t n_head_kv  = 32;
    uint32_t n_expert   = 0;
    uint32_t n_layer    = 32;
    // When false, the rules for the output head go to token_embd.weight instead.
    bool has_output     = true;
    // Set by the cases whose name ends in "with weights"; it turns some raises off and others on.
    bool has_imatrix    = false;
    ggml_type output_type = GGML_TYPE_COUNT;
    ggml_type embd_type   = GGML_TYPE_COUNT;
};

struct Weight {
    std::string name;
    ggml_type want;
    // 4096 is 16 x 256, so the 256-value super-blocks of the k-quants fit. The cases with short
    // rows use 4544, which is 17 x 256 + 192 but exactly 142 x 32, so types with blocks of 32
    // still fit.
    int64_t ne0 = 4096;
};

// The weights go through one state in this order and the state counts them as they pass, so the
// position of a weight in the list is part of the case. The two counts are totals over the whole
// list.
struct Case {
    const char * what;
    Shape shape;
    llama_ftype ftype;
    std::vector<Weight> weights;
    int n_fallback    = -1; // -1: not checked
    int n_k_quantized = -1;
};

// Runs the rules over the weights in order; the types they give.
std::vector<ggml_type> run(const Case & c, llama_quantize_state ** state_out = nullptr) {
    // The model, the parameters and the state are static because the state is built from the first
    // two and can be handed to the caller after run has returned. Each call overwrites them.
    static llama_model model; // read through a const reference only
    model.arch                = c.shape.arch;
    model.type                = c.shape.type;
    // A fresh set of hyperparameters keeps values of the previous case from leaking into this one.
    model.hparams             = llama_hparams();
    model.hparams.n_head      = c.shape.n_head;
    model.hparams.n_head_kv   = c.shape.n_head_kv;
    model.hparams.n_expert    = c.shape.n_expert;
    model.hparams.n_layer     = c.shape.n_layer;

    static llama_model_quantize_params params;
    params                      = llama_model_quantize_default_params();
    params.output_tensor_type   = c.shape.output_type;
    params.token_embedding_type = c.shape.embd_type;

    static llama_quantize_state * qs = nullptr;
    // On the first call this deletes a null pointer, which does nothing. Later it frees the state
    // of the previous run, so a pointer obtained through state_out is good only until the next
    // call.
    delete qs;
    qs                 = new llama_quantize_state(model, &params);
    qs->has_output     = c.shape.has_output;
    qs->has_imatrix    = c.shape.has_imatrix;
    // The totals come from the shape and not from the list, so a case may show a single weight and
    // still meet the cuts of a 32-layer model, such as the first 32 / 8 = 4 layers.
    qs->n_attention_wv = (int32_t) c.shape.n_layer;
    qs->n_ffn_down = qs->n_ffn_gate = qs->n_ffn_up = (int32_t) c.shape.n_layer;

    // The last field is no_alloc: the context holds tensor headers only, which is enough for rules
    // that go by name and size.
    struct ggml_init_params ip = {64 * ggml_tensor_overhead(), nullptr, true};
    struct ggml_context * ctx  = ggml_init(ip);
    const ggml_type default_type = llama_ftype_default_type(c.ftype);
    std::vector<ggml_type> got;
    for (const Weight & w : c.weights) {
        // The 64 rows reappear in the message that FallbackWarnings expects.
        struct ggml_tensor * t = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, w.ne0, 64);
        ggml_set_name(t, w.name.c_str());
        got.push_back(llama_tensor_get_type(*qs, default_type, t, c.ftype));
        // The type is already copied into got, so the tensor can go. A new context per weight
        // keeps the pool from filling up, however long the list is.
        ggml_free(ctx);
        ctx = ggml_init(ip);
    }
    ggml_free(ctx);
    if (state_out != nullptr) {
        *state_out = qs;
    }
    return got;
}

std::string blk(int il, const char * kind) {
    return "blk." + std::to_string(il) + "." + kind;
}

// n weights of one kind, layer by layer, with the types given by want(i).
std::vector<Weight> per_layer(const char * kind, int n, std::function<ggml_type(int)> want, int64_t ne0 = 4096) {
    // Layer number and position run together from 0, so want(i) holds both for rules that count
    // weights and for rules that read the layer from the name.
    std::vector<Weight> out;
    for (int i = 0; i < n; ++i) {
        out.push_back({blk(i, kind), want(i), ne0});
    }
    return out;
}

// 32 heads over 4 key/value heads make groups of 8.
Shape gqa8() {
    Shape s;
    s.n_head_kv = 4;
    return s;
}
// The cases use 2 experts where layers are read from names, and 4 or 8 where the number of experts
// itself causes a raise.
Shape experts(uint32_t n) {
    Shape s;
    s.n_expert = n;
    return s;
}
Shape arch(llm_arch a) {
    Shape s;
    s.arch = a;
    return s;
}
// Fewer layers move the cuts: the first eighth is one layer of 8 and two layers of 16.
Shape layers(uint32_t n) {
    Shape s;
    s.n_layer = n;
    return s;
}

constexpr ggml_type Q4_0 = GGML_TYPE_Q4_0, Q4_1 = GGML_TYPE_Q4_1, Q5_0 = GGML_TYPE_Q5_0, Q5_1 = GGML_TYPE_Q5_1,
                    Q8_0 = GGML_TYPE_Q8_0, Q2_K = GGML_TYPE_Q2_K, Q3_K = GGML_TYPE_Q3_K, Q4_K = GGML_TYPE_Q4_K,
                    Q5_K = GGML_TYPE_Q5_K, Q6_K = GGML_TYPE_Q6_K, IQ2_XXS = GGML_TYPE_IQ2_XXS,
                    IQ2_XS = GGML_TYPE_IQ2_XS, IQ3_XXS = GGML_TYPE_IQ3_XXS, IQ4_NL = GGML_TYPE_IQ4_NL,
                    IQ3_S = GGML_TYPE_IQ3_S, IQ2_S = GGML_TYPE_IQ2_S, IQ4_XS = GGML_TYPE_IQ4_XS,
                    IQ1_S = GGML_TYPE_IQ1_S, IQ1_M = GGML_TYPE_IQ1_M;

// True for the first eighth, the last eighth and every third layer between. For n = 16 the edges
// are 2 and 14, and (i - 2) % 3 is 2 at 4, 7, 10 and 13, so the layers picked are 0, 1, 4, 7, 10,
// 13, 14 and 15.
bool more_bits(int i, int n) {
    return i < n / 8 || i >= 7 * n / 8 || (i - n / 8) % 3 == 2;
}

// The table follows the order of the rule steps. Where an entry ends in two numbers, they are the
// expected fallback count and k-quant count. An entry that wants the file type's own type checks
// that a raise does not apply.
std::vector<Case> cases() {
    std::vector<Case> c;
    Shape no_output;
    no_output.has_output = false;

    // step 1: the output head
    c.push_back({"own output weight", {}, LLAMA_FTYPE_MOSTLY_Q4_K_M, {{"output.weight", Q6_K}}, 0, 1});
    // The embedding takes the head's Q6_K here; with an output weight of its own, the same file
    // type gives it Q4_K (step 2).
    c.push_back({"token embedding as the output", no_output, LLAMA_FTYPE_MOSTLY_Q4_K_M,
                 {{"token_embd.weight", Q6_K}}, 0, 1});
    // The head rule picks Q8_0 itself, so step 5 has nothing to replace and the fallback count
    // stays at 0. Q8_0 does not count as a k-quant either.
    c.push_back({"token embedding as the output, short rows", no_output, LLAMA_FTYPE_MOSTLY_Q4_K_M,
                 {{"token_embd.weight", Q8_0, 4544}}, 0, 0});
    // The embedding is treated as the head, while a weight called output.weight is nothing special
    // for this architecture and gets the plain Q5_K.
    c.push_back({"an encoder has no output name", [] { Shape s = arch(LLM_ARCH_BERT); s.has_output = false; return s; }(),
                 LLAMA_FTYPE_MOSTLY_Q5_K_M, {{"token_embd.weight", Q6_K}, {"output.weight", Q5_K}}});
    c.push_back({"falcon's head", arch(LLM_ARCH_FALCON), LLAMA_FTYPE_MOSTLY_Q4_K_M, {{"output.weight", Q8_0}}, 0, 0});
    // The forced type wins over the Q8_0 that falcon's head gets in the case above.
    c.push_back({"forced output type", [] { Shape s = arch(LLM_ARCH_FALCON); s.output_type = Q5_K; return s; }(),
                 LLAMA_FTYPE_MOSTLY_Q4_K_M, {{"output.weight", Q5_K}}, 0, 1});
    // A forced type still has to pass step 5: 4544 is no multiple of 256, so Q5_K becomes Q5_1 and
    // counts as a fallback instead of a k-quant.
    c.push_back({"forced output type, short rows", [] { Shape s; s.output_type = Q5_K; return s; }(),
                 LLAMA_FTYPE_MOSTLY_Q4_K_M, {{"output.weight", Q5_1, 4544}}, 1, 0});
    for (llama_ftype f : {LLAMA_FTYPE_MOSTLY_IQ2_XXS, LLAMA_FTYPE_MOSTLY_IQ3_XXS, LLAMA_FTYPE_MOSTLY_IQ2_M,
                          LLAMA_FTYPE_MOSTLY_IQ1_M}) {
        c.push_back({"very low bits: Q5_K head", {}, f, {{"output.weight", Q5_K}}, 0, 1});
    }
    c.push_back({"Q8_0 keeps its head", {}, LLAMA_FTYPE_MOSTLY_Q8_0, {{"output.weight", Q8_0}}, 0, 0});
    c.push_back({"Q4_0 head", {}, LLAMA_FTYPE_MOSTLY_Q4_0, {{"output.weight", Q6_K}}, 0, 1});

    // step 2: the token embedding
    c.push_back({"embedding, default", {}, LLAMA_FTYPE_MOSTLY_Q4_K_M, {{"token_embd.weight", Q4_K}}, 0, 1});
    c.push_back({"embedding, IQ2_XS", {}, LLAMA_FTYPE_MOSTLY_IQ2_XS, {{"token_embd.weight", Q2_K}}});
    c.push_back({"embedding, IQ1_S", {}, LLAMA_FTYPE_MOSTLY_IQ1_S, {{"token_embd.weight", Q2_K}}});
    // IQ2_M and IQ3_XXS give the embedding IQ3_S, where IQ2_XS and IQ1_S above settle for Q2_K.
    c.push_back({"embedding, IQ2_M", {}, LLAMA_FTYPE_MOSTLY_IQ2_M, {{"token_embd.weight", IQ3_S}}});
    c.push_back({"embedding, IQ3_XXS", {}, LLAMA_FTYPE_MOSTLY_IQ3_XXS, {{"token_embd.weight", IQ3_S}}});
    c.push_back({"embedding forced", [] { Shape s; s.embd_type = Q8_0; return s; }(), LLAMA_FTYPE_MOSTLY_Q2_K,
                 {{"token_embd.weight", Q8_0}}, 0, 0});
    c.push_back({"embedding, short rows", {}, LLAMA_FTYPE_MOSTLY_Q3_K_M, {{"token_embd.weight", IQ4_NL, 4544}}, 1, 0});

    // step 3: very-low-bit file types
    c.push_back({"IQ2_XXS values with GQA", gqa8(), LLAMA_FTYPE_MOSTLY_IQ2_XXS, {{blk(0, "attn_v.weight"), Q4_K}}});
    // Four experts are enough for Q4_K even though the heads are not grouped.
    c.push_back({"IQ2_XXS values with 4 experts", experts(4), LLAMA_FTYPE_MOSTLY_IQ2_XXS,
                 {{blk(0, "attn_v.weight"), Q4_K}}});
    c.push_back({"IQ2_XS values", {}, LLAMA_FTYPE_MOSTLY_IQ2_XS, {{blk(0, "attn_v.weight"), Q2_K}}});
    c.push_back({"IQ2_S values", {}, LLAMA_FTYPE_MOSTLY_IQ2_S, {{blk(0, "attn_v.weight"), IQ3_S}}});
    // Eight experts raise the keys but not the queries, which stay at the file type's own IQ1_M.
    c.push_back({"IQ1_M keys with 8 experts", experts(8), LLAMA_FTYPE_MOSTLY_IQ1_M,
                 {{blk(0, "attn_k.weight"), Q4_K}, {blk(0, "attn_q.weight"), IQ1_M}}});
    {
        // the plain counter: the first n/8 down projections, whatever their names
        Case d{"IQ2_XXS down projections", layers(16), LLAMA_FTYPE_MOSTLY_IQ2_XXS, {}};
        d.weights = per_layer("ffn_down.weight", 16, [](int i) { return i < 2 ? Q2_K : IQ2_XXS; });
        // This name holds no layer number, yet the weight takes position 0. If it were not
        // counted, the weight at index 2 would still get Q2_K.
        d.weights[0].name = "not.a.layer.ffn_down";
        c.push_back(d);
        Case m{"IQ2_M down projections", layers(16), LLAMA_FTYPE_MOSTLY_IQ2_M, {}};
        m.weights = per_layer("ffn_down.weight", 16, [](int i) { return i < 2 ? IQ3_S : IQ2_S; });
        c.push_back(m);
        // Names without a layer make step 4 throw for a model with experts (see LayerFromTheName).
        // Here the down projection is simply the first of 16 and gets Q2_K.
        Case x{"IQ1_S with experts: names are not parsed", [] { Shape s = experts(2); s.n_layer = 16; return s; }(),
               LLAMA_FTYPE_MOSTLY_IQ1_S, {{"ffn_down_exps.weight", Q2_K}, {"ffn_gate_exps.weight", IQ1_S}}};
        c.push_back(x);
    }
    c.push_back({"very low bits: attention outputs", {}, LLAMA_FTYPE_MOSTLY_IQ1_S,
                 {{blk(0, "attn_output.weight"), IQ2_XXS}}});
    c.push_back({"IQ2_S attention outputs", {}, LLAMA_FTYPE_MOSTLY_IQ2_S, {{blk(0, "attn_output.weight"), IQ3_S}}});
    c.push_back({"IQ2_XS attention outputs", {}, LLAMA_FTYPE_MOSTLY_IQ2_XS,
                 {{blk(0, "attn_output.weight"), IQ2_XS}}});
    // The expert count lifts the outputs to Q5_K, well above what IQ1_S and IQ2_S give without
    // experts.
    c.push_back({"8 experts: attention outputs", experts(8), LLAMA_FTYPE_MOSTLY_IQ2_XXS,
                 {{blk(0, "attn_output.weight"), Q5_K}}});

    // step 4a: attention values
    c.push_back({"Q2_K values", {}, LLAMA_FTYPE_MOSTLY_Q2_K, {{blk(0, "attn_v.weight"), Q3_K}}});
    c.push_back({"Q2_K values with GQA", gqa8(), LLAMA_FTYPE_MOSTLY_Q2_K, {{blk(0, "attn_v.weight"), Q4_K}}});
    c.push_back({"Q2_K values of a 70B model",
                 [] { Shape s; s.type = MODEL_70B; s.n_layer = 2; return s; }(), LLAMA_FTYPE_MOSTLY_Q2_K,
                 per_layer("attn_v.weight", 2, [](int) { return Q5_K; })});
    // Grouped heads alone would give Q4_K, as shown above; the size class lifts the result to
    // Q5_K.
    c.push_back({"Q2_K values of a 70B model with GQA",
                 [] { Shape s = gqa8(); s.type = MODEL_70B; return s; }(), LLAMA_FTYPE_MOSTLY_Q2_K,
                 {{blk(0, "attn_v.weight"), Q5_K}}});
    c.push_back({"Q2_K_S values", {}, LLAMA_FTYPE_MOSTLY_Q2_K_S, {{blk(0, "attn_v.weight"), Q2_K}}});
    c.push_back({"IQ3_S values with GQA", gqa8(), LLAMA_FTYPE_MOSTLY_IQ3_S, {{blk(0, "attn_v.weight"), Q4_K}}});
    c.push_back({"IQ3_XXS values", {}, LLAMA_FTYPE_MOSTLY_IQ3_XXS, {{blk(0, "attn_v.weight"), IQ3_S}}});
    // has_imatrix switches off the raise to IQ3_S seen in the case above.
    c.push_back({"IQ3_XXS values with weights", [] { Shape s; s.has_imatrix = true; return s; }(),
                 LLAMA_FTYPE_MOSTLY_IQ3_XXS, {{blk(0, "attn_v.weight"), IQ3_XXS}}});
    // Four weights are enough to see the switch after position 1, although the state is told of 32
    // layers.
    c.push_back({"Q3_K_M values", {}, LLAMA_FTYPE_MOSTLY_Q3_K_M,
                 per_layer("attn_v.weight", 4, [](int i) { return i < 2 ? Q5_K : Q4_K; })});
    c.push_back({"Q3_K_L values", {}, LLAMA_FTYPE_MOSTLY_Q3_K_L, {{blk(0, "attn_v.weight"), Q5_K}}});
    c.push_back({"IQ4_NL values", {}, LLAMA_FTYPE_MOSTLY_IQ4_NL, {{blk(0, "attn_v.weight"), IQ4_NL}}, 0, 0});
    c.push_back({"IQ4_XS values with GQA", gqa8(), LLAMA_FTYPE_MOSTLY_IQ4_XS, {{blk(0, "attn_v.weight"), Q5_K}}});
    c.push_back({"IQ3_M values", {}, LLAMA_FTYPE_MOSTLY_IQ3_M, {{blk(0, "attn_v.weight"), Q4_K}}});
    c.push_back({"Q4_K_S values", {}, LLAMA_FTYPE_MOSTLY_Q4_K_S,
                 per_layer("attn_v.weight", 6, [](int i) { return i < 4 ? Q5_K : Q4_K; })});
    c.push_back({"Q5_K_M values", layers(16), LLAMA_FTYPE_MOSTLY_Q5_K_M,
                 per_layer("attn_v.weight", 16, [](int i) { return more_bits(i, 16) ? Q6_K : Q5_K; })});
    // 4544 is a multiple of Q8_0's block of 32, so the row check changes nothing and both counts
    // stay at 0.
    c.push_back({"8 experts: values and keys in Q8_0", experts(8), LLAMA_FTYPE_MOSTLY_Q4_K_M,
                 {{blk(0, "attn_v.weight"), Q8_0, 4544}, {blk(0, "attn_k.weight"), Q8_0, 4544}}, 0, 0});
    // The expert count decides alone here: file types from Q2_K to Q6_K all end in Q8_0.
    for (llama_ftype f : {LLAMA_FTYPE_MOSTLY_Q2_K, LLAMA_FTYPE_MOSTLY_Q5_0, LLAMA_FTYPE_MOSTLY_IQ4_NL,
                          LLAMA_FTYPE_MOSTLY_Q6_K}) {
        c.push_back({"8 experts: values and keys", experts(8), f,
                     {{blk(0, "attn_v.weight"), Q8_0}, {blk(0, "attn_k.weight"), Q8_0}}});
    }

    // steps 4b, 4c: keys and queries
    c.push_back({"IQ3_XS keys and queries", {}, LLAMA_FTYPE_MOSTLY_IQ3_XS,
                 {{blk(0, "attn_k.weight"), IQ3_XXS}, {blk(0, "attn_q.weight"), IQ3_XXS}}});
    // This rule lowers: keys and queries go below the file type's own IQ3_XXS, while its values go
    // up to IQ3_S (step 4a).
    c.push_back({"IQ3_XXS keys and queries", {}, LLAMA_FTYPE_MOSTLY_IQ3_XXS,
                 {{blk(0, "attn_k.weight"), IQ2_S}, {blk(0, "attn_q.weight"), IQ2_S}}});
    c.push_back({"Q4_K_M keys and queries", {}, LLAMA_FTYPE_MOSTLY_Q4_K_M,
                 {{blk(0, "attn_k.weight"), Q4_K}, {blk(0, "attn_q.weight"), Q4_K}}});

    // step 4d: down projections
    c.push_back({"Q4_K_M down projections of 32 layers", {}, LLAMA_FTYPE_MOSTLY_Q4_K_M,
                 per_layer("ffn_down.weight", 32, [](int i) {
                     // These are the layers of more_bits(i, 32) written out: four at each end and,
                     // between them, 6 to 27 in steps of three, where (i - 4) % 3 is 2. That puts
                     // 16 layers in Q6_K; the k-quant count is still 32 because Q4_K is one too.
                     const bool six = i <= 3 || i == 6 || i == 9 || i == 12 || i == 15 || i == 18 || i == 21 ||
                                      i == 24 || i == 27 || i >= 28;
                     return six ? Q6_K : Q4_K;
                 }),
                 0, 32});
    // Falcon has three levels: Q6_K for layers 0 and 1, Q5_K for the other more_bits layers such
    // as 2, 3 and 6, and Q4_K for the rest, such as 4 and 5.
    c.push_back({"falcon Q4_K_M down projections", arch(LLM_ARCH_FALCON), LLAMA_FTYPE_MOSTLY_Q4_K_M,
                 per_layer("ffn_down.weight", 32, [](int i) { return i < 2 ? Q6_K : more_bits(i, 32) ? Q5_K : Q4_K; })});
    c.push_back({"Q2_K down projections", {}, LLAMA_FTYPE_MOSTLY_Q2_K, {{blk(0, "ffn_down.weight"), Q3_K}}});
    c.push_back({"Q2_K_S down projections", layers(8), LLAMA_FTYPE_MOSTLY_Q2_K_S,
                 per_layer("ffn_down.weight", 8, [](int i) { return i < 1 ? Q4_K : Q2_K; })});
    c.push_back({"IQ3_XXS down projections", layers(8), LLAMA_FTYPE_MOSTLY_IQ3_XXS,
                 per_layer("ffn_down.weight", 8, [](int i) { return i < 1 ? Q4_K : Q3_K; })});
    // Even position 0 stays at IQ3_XXS, so has_imatrix blocks the raise shown in the case above.
    c.push_back({"IQ3_XXS down projections with weights", [] { Shape s = layers(8); s.has_imatrix = true; return s; }(),
                 LLAMA_FTYPE_MOSTLY_IQ3_XXS, per_layer("ffn_down.weight", 2, [](int) { return IQ3_XXS; })});
    c.push_back({"Q3_K_M down projections", {}, LLAMA_FTYPE_MOSTLY_Q3_K_M,
                 per_layer("ffn_down.weight", 4, [](int i) { return i < 2 ? Q5_K : Q4_K; })});
    // The layers split as in falcon's Q4_K_M case, with each group one level lower.
    c.push_back({"falcon Q3_K_M down projections", arch(LLM_ARCH_FALCON), LLAMA_FTYPE_MOSTLY_Q3_K_M,
                 per_layer("ffn_down.weight", 32, [](int i) { return i < 2 ? Q5_K : more_bits(i, 32) ? Q4_K : Q3_K; })});
    c.push_back({"IQ3_M down projections", layers(16), LLAMA_FTYPE_MOSTLY_IQ3_M,
                 per_layer("ffn_down.weight", 16, [](int i) { return i < 2 ? Q4_K : IQ3_S; })});
    // With eight experts the Q4_K layers are spread over the model by more_bits, where the case
    // before raises only layers 0 and 1. The names carry layer numbers because the rule reads them
    // once there are experts.
    c.push_back({"IQ3_M down projections with 8 experts", [] { Shape s = experts(8); s.n_layer = 16; return s; }(),
                 LLAMA_FTYPE_MOSTLY_IQ3_M,
                 per_layer("ffn_down_exps.weight", 16, [](int i) { return more_bits(i, 16) ? Q4_K : IQ3_S; })});
    c.push_back({"Q3_K_L down projections", {}, LLAMA_FTYPE_MOSTLY_Q3_K_L, {{blk(9, "ffn_down.weight"), Q5_K}}});
    c.push_back({"falcon Q3_K_L down projections", arch(LLM_ARCH_FALCON), LLAMA_FTYPE_MOSTLY_Q3_K_L,
                 {{blk(9, "ffn_down.weight"), Q4_K}}});
    c.push_back({"IQ4_XS down projections", layers(8), LLAMA_FTYPE_MOSTLY_IQ4_XS,
                 per_layer("ffn_down.weight", 2, [](int i) { return i < 1 ? Q5_K : IQ4_XS; })});
    c.push_back({"IQ4_NL down projections with weights", [] { Shape s = layers(8); s.has_imatrix = true; return s; }(),
                 LLAMA_FTYPE_MOSTLY_IQ4_NL, per_layer("ffn_down.weight", 2, [](int) { return IQ4_NL; })});
    c.push_back({"Q4_K_S down projections", layers(8), LLAMA_FTYPE_MOSTLY_Q4_K_S,
                 per_layer("ffn_down.weight", 2, [](int i) { return i < 1 ? Q5_K : Q4_K; })});
    // Falcon gets no raise for its first layer, unlike the llama shape above.
    c.push_back({"falcon Q4_K_S down projections", [] { Shape s = arch(LLM_ARCH_FALCON); s.n_layer = 8; return s; }(),
                 LLAMA_FTYPE_MOSTLY_Q4_K_S, per_layer("ffn_down.weight", 2, [](int) { return Q4_K; })});
    // has_imatrix works the other way round here: it turns a raise on, where for IQ3_XXS it turns
    // one off.
    c.push_back({"Q4_0 down projections with weights", [] { Shape s = layers(8); s.has_imatrix = true; return s; }(),
                 LLAMA_FTYPE_MOSTLY_Q4_0, per_layer("ffn_down.weight", 2, [](int i) { return i < 1 ? Q4_1 : Q4_0; })});
    c.push_back({"Q5_0 down projections with weights", [] { Shape s = layers(8); s.has_imatrix = true; return s; }(),
                 LLAMA_FTYPE_MOSTLY_Q5_0, per_layer("ffn_down.weight", 2, [](int i) { return i < 1 ? Q5_1 : Q5_0; })});
    c.push_back({"Q4_0 down projections", layers(8), LLAMA_FTYPE_MOSTLY_Q4_0,
                 per_layer("ffn_down.weight", 2, [](int) { return Q4_0; })});
    {
        // with experts the layer comes from the name, not the count
        Case e{"Q4_K_M expert down projections by name", [] { Shape s = experts(2); s.n_layer = 16; return s; }(),
               LLAMA_FTYPE_MOSTLY_Q4_K_M,
               {{blk(15, "ffn_down_exps.weight"), Q6_K}, {blk(3, "ffn_down_exps.weight"), Q4_K},
                {blk(0, "ffn_down.1.weight"), Q6_K}}};
        // With 16 layers, 15 is in the last eighth and 0 in the first, so both get Q6_K, while 3
        // gives (3 - 2) % 3 = 1 and stays at Q4_K. Going by position (0, 1, 2) the last two
        // answers would be swapped.
        c.push_back(e);
    }

    // step 4e: attention outputs
    c.push_back({"falcon Q3_K_L attention outputs", arch(LLM_ARCH_FALCON), LLAMA_FTYPE_MOSTLY_Q3_K_L,
                 {{blk(0, "attn_output.weight"), Q4_K}}});
    // Falcon leaves these outputs at Q2_K; the llama shape below lifts them to Q3_K.
    c.push_back({"falcon Q2_K attention outputs", arch(LLM_ARCH_FALCON), LLAMA_FTYPE_MOSTLY_Q2_K,
                 {{blk(0, "attn_output.weight"), Q2_K}}});
    c.push_back({"8 experts: Q4_K_M attention outputs", experts(8), LLAMA_FTYPE_MOSTLY_Q4_K_M,
                 {{blk(0, "attn_output.weight"), Q5_K}}});
    // The raise for eight experts does not reach every file type: Q5_0 and, in the next case, Q6_K
    // keep their own type.
    c.push_back({"8 experts: Q5_0 attention outputs", experts(8), LLAMA_FTYPE_MOSTLY_Q5_0,
                 {{blk(0, "attn_output.weight"), Q5_0}}});
    c.push_back({"8 experts: Q6_K attention outputs", experts(8), LLAMA_FTYPE_MOSTLY_Q6_K,
                 {{blk(0, "attn_output.weight"), Q6_K}}});
    c.push_back({"Q2_K attention outputs", {}, LLAMA_FTYPE_MOSTLY_Q2_K, {{blk(0, "attn_output.weight"), Q3_K}}});
    c.push_back({"Q3_K_M attention outputs", {}, LLAMA_FTYPE_MOSTLY_Q3_K_M, {{blk(0, "attn_output.weight"), Q4_K}}});
    c.push_back({"IQ3_M attention outputs", {}, LLAMA_FTYPE_MOSTLY_IQ3_M, {{blk(0, "attn_output.weight"), Q4_K}}});
    c.push_back({"Q3_K_L attention outputs", {}, LLAMA_FTYPE_MOSTLY_Q3_K_L, {{blk(0, "attn_output.weight"), Q5_K}}});
    c.push_back({"IQ3_XXS attention outputs", {}, LLAMA_FTYPE_MOSTLY_IQ3_XXS,
                 {{blk(0, "attn_output.weight"), IQ3_S}}});
    c.push_back({"Q5_1 attention outputs", {}, LLAMA_FTYPE_MOSTLY_Q5_1, {{blk(0, "attn_output.weight"), Q5_1}}});

    // step 4f: fused projections
    c.push_back({"Q3_K_L fused projections", arch(LLM_ARCH_PHI2), LLAMA_FTYPE_MOSTLY_Q3_K_L,
                 {{blk(0, "attn_qkv.weight"), Q4_K}}});
    c.push_back({"Q4_K_M fused projections", arch(LLM_ARCH_PHI2), LLAMA_FTYPE_MOSTLY_Q4_K_M,
                 {{blk(0, "attn_qkv.weight"), Q5_K}}});
    c.push_back({"Q5_K_M fused projections", arch(LLM_ARCH_PHI2), LLAMA_FTYPE_MOSTLY_Q5_K_M,
                 {{blk(0, "attn_qkv.weight"), Q6_K}}});
    // Q4_0 stays as it is, while the three k-quant file types above each go up one level.
    c.push_back({"Q4_0 fused projections", arch(LLM_ARCH_PHI2), LLAMA_FTYPE_MOSTLY_Q4_0,
                 {{blk(0, "attn_qkv.weight"), Q4_0}}});

    // steps 4g, 4h: gate and up projections
    {
        Case g{"IQ3_XS gates and ups", layers(16), LLAMA_FTYPE_MOSTLY_IQ3_XS, {}};
        for (int i = 0; i < 16; ++i) {
            // The outer eighths of 16 layers, 0 and 1 and 14 and 15, get the stronger type.
            const ggml_type t = i >= 2 && i < 14 ? IQ3_XXS : IQ3_S;
            // Gates and ups alternate, which also shows that they are counted apart: with one
            // shared counter the gate of layer 1 would sit at position 2 and get IQ3_XXS.
            g.weights.push_back({blk(i, "ffn_gate.weight"), t});
            g.weights.push_back({blk(i, "ffn_up.weight"), t});
        }
        c.push_back(g);
    }
    c.push_back({"Q4_K_M gates and ups", {}, LLAMA_FTYPE_MOSTLY_Q4_K_M,
                 {{blk(0, "ffn_gate.weight"), Q4_K}, {blk(0, "ffn_up.weight"), Q4_K}}});

    // step 5: rows that do not fit 256-value super-blocks
    c.push_back({"Q4_K_M with rows of 4544", {}, LLAMA_FTYPE_MOSTLY_Q4_K_M,
                 {{blk(0, "attn_q.weight"), Q5_0, 4544}, {blk(0, "ffn_down.weight"), Q8_0, 4544},
                  {blk(0, "ffn_up.weight"), Q4_K}},
                 2, 1});
    // The replacement follows the type the rules chose, not the file type. In the case above the
    // queries' Q4_K becomes Q5_0, while the down projection had been raised to Q6_K and so becomes
    // Q8_0. Here Q5_K becomes Q5_1.
    c.push_back({"Q5_K_S with rows of 4544", {}, LLAMA_FTYPE_MOSTLY_Q5_K_S, {{blk(0, "attn_q.weight"), Q5_1, 4544}}, 1,
                 0});
    c.push_back({"Q3_K_S with rows of 4544", {}, LLAMA_FTYPE_MOSTLY_Q3_K_S,
                 {{blk(0, "attn_q.weight"), IQ4_NL, 4544}}, 1, 0});
    c.push_back({"IQ4_XS with rows of 4544", {}, LLAMA_FTYPE_MOSTLY_IQ4_XS,
                 {{blk(0, "attn_q.weight"), IQ4_NL, 4544}}, 1, 0});
    // Q4_0 has blocks of 32, and 142 of them fill the row exactly, so nothing is replaced or
    // counted.
    c.push_back({"Q4_0 with rows of 4544", {}, LLAMA_FTYPE_MOSTLY_Q4_0, {{blk(0, "attn_q.weight"), Q4_0, 4544}}, 0, 0});
    return c;
}

} // namespace

TEST(LlamaQuantizeRules, Table) {
    llama_test::LogCapture log; // the fallback warnings
    for (const Case & c : cases()) {
        SCOPED_TRACE(c.what);
        llama_quantize_state * qs = nullptr;
        // qs points to the state that run owns, so the counts must be read before the loop reaches
        // the next case.
        const std::vector<ggml_type> got = run(c, &qs);
        // The two lists are indexed together below. A mismatch ends the whole test, not only this
        // case.
        ASSERT_EQ(got.size(), c.weights.size());
        for (size_t i = 0; i < got.size(); ++i) {
            // Comparing names makes a failure readable, and the std::string makes it a comparison
            // of text rather than of pointers.
            EXPECT_EQ(ggml_type_name(got[i]), std::string(ggml_type_name(c.weights[i].want)))
                << c.weights[i].name << " (weight " << i << ")";
        }
        if (c.n_fallback >= 0) {
            EXPECT_EQ(qs->n_fallback, c.n_fallback);
        }
        if (c.n_k_quantized >= 0) {
            EXPECT_EQ(qs->n_k_quantized, c.n_k_quantized);
        }
    }
}

// The text must match to the letter, with the empty lines before it and the newline after it. One
// weight must give exactly one warning.
TEST(LlamaQuantizeRules, FallbackWarnings) {
    llama_test::LogCapture log;
    Case c{"", {}, LLAMA_FTYPE_MOSTLY_Q4_K_M, {{blk(0, "attn_q.weight"), Q5_0, 4544}}};
    run(c);
    EXPECT_EQ(log.warnings, "\n\nllama_tensor_get_type : tensor cols 4544 x 64 are not divisible by 256, required for "
                            "q4_K - using fallback quantization q5_0\n");
}

// With experts the layer of a per-layer weight is read from its name.
TEST(LlamaQuantizeRules, LayerFromTheName) {
    // The arguments are the expert count, the running position, the layer total and the name. With
    // one expert the position 5 comes back and the name need not hold a number; with eight, the 17
    // in the name replaces it.
    EXPECT_EQ(tensor_layer_index(1, 5, 32, "anything"), std::make_pair(5, 32));
    EXPECT_EQ(tensor_layer_index(8, 5, 32, "blk.17.ffn_down_exps.weight"), std::make_pair(17, 32));
    struct Bad {
        const char * name;
        const char * message;
    };
    // The first two names yield no layer number at all, the last two yield one outside the range.
    // Layers count from 0, so 32 is already too high, and -1 is read as a number before it is
    // refused.
    for (const Bad & b : {Bad{"ffn_down_exps.weight", "Failed to determine layer for tensor ffn_down_exps.weight"},
                          Bad{"blk.x.ffn_down", "Failed to determine layer for tensor blk.x.ffn_down"},
                          Bad{"blk.32.ffn_up", "Bad layer 32 for tensor blk.32.ffn_up. Must be in [0, 32)"},
                          Bad{"blk.-1.ffn_gate", "Bad layer -1 for tensor blk.-1.ffn_gate. Must be in [0, 32)"}}) {
        try {
            tensor_layer_index(2, 0, 32, b.name);
            // Reached only when nothing was thrown; it records the failure and lets the loop go on
            // with the next name.
            ADD_FAILURE() << b.name;
        } catch (const std::runtime_error & e) {
            EXPECT_STREQ(e.what(), b.message);
        }
    }
    // under step 4 a weight of a model with experts must name its layer; the
    // very-low-bit step does not parse names
    Case bad{"", [] { Shape s = experts(2); return s; }(), LLAMA_FTYPE_MOSTLY_Q4_K_M,
             {{"ffn_gate_exps.weight", Q4_K}}};
    // The same gate name passes in the table's IQ1_S case, which is settled in step 3.
    EXPECT_THROW(run(bad), std::runtime_error);
    for (const char * kind : {"ffn_down_exps.weight", "ffn_up_exps.weight"}) {
        // The wanted Q5_0 is only a filler, since run throws before there is a type to compare.
        // Each kind gets its own run, so one throw cannot hide the lack of the other.
        Case k{"", experts(2), LLAMA_FTYPE_MOSTLY_Q5_0, {{kind, Q5_0}}};
        EXPECT_THROW(run(k), std::runtime_error) << kind;
    }
}

