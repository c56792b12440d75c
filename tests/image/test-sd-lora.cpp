// LoRA files: the update arithmetic against numpy, the difference
// application of prompt tags through the image context (a repeated tag does
// nothing, removing a tag restores the weights exactly), and malformed files,
// which are skipped with a message.

#include "lora-weights.h"
#include "lora.h"
#include "sd-test-util.h"
#include "stable-diffusion-impl.h"
#include "util.h"

#include <cmath>
#include <dirent.h>

using namespace SD_NS;

namespace {

// The bytes are read through the backend rather than from t->data, so the weight need not lie in
// host memory. F32 bytes are copied as they are; other types go through ggml's own decoder, which
// takes the whole tensor as a single row. For a block-quantized type that needs an element count
// that is a multiple of the block size.
std::vector<float> floats_of(ggml_tensor * t) {
    std::vector<uint8_t> raw(ggml_nbytes(t));
    ggml_backend_tensor_get(t, raw.data(), 0, raw.size());
    std::vector<float> out((size_t) ggml_nelements(t));
    if (t->type == GGML_TYPE_F32) {
        memcpy(out.data(), raw.data(), raw.size());
    } else {
        ggml_internal_get_type_traits(t->type).to_float(raw.data(), out.data(), (int64_t) out.size());
    }
    return out;
}

// A linear search over ggml's own type names, so types.txt must spell them as ggml does.
// ADD_FAILURE fails the test without leaving the function, so a value still has to be returned;
// F32 merely lets the caller go on.
ggml_type type_named(const std::string & name) {
    for (int t = 0; t < GGML_TYPE_COUNT; t++) {
        if (name == ggml_type_name((ggml_type) t)) {
            return (ggml_type) t;
        }
    }
    ADD_FAILURE() << "unknown type " << name;
    return GGML_TYPE_F32;
}

// The log level is global: it is raised to 1 while fn runs and then set to 0, whatever it was
// before. The captured text is the sole return value, so callers pass lambdas that store other
// results in outer variables.
std::string with_log(const std::function<void()> & fn) {
    set_sd_log_level(1);
    const std::string log = sd_test::capture_stdout(fn);
    set_sd_log_level(0);
    return log;
}

TEST(SdLora, UpdatesMatchNumpy) {
    sd_test::scratch_dir dir;
    // The script gets the multiplier as its argument and writes the weights, the LoRA and the
    // expected sums into the scratch folder. The same 0.5 is set on the LoraModel below; changing
    // one without the other makes the patched weights miss the reference.
    ASSERT_TRUE(sd_test::run_oracle("lora_ref.py", dir.path, { "0.5" }));
    const auto base     = sd_test::read_fixture(dir.file("base.safetensors"));
    const auto expected = sd_test::read_fixture(dir.file("expected.safetensors"));
    std::map<std::string, ggml_type> types;
    std::ifstream list(dir.file("types.txt"));
    for (std::string name, type; list >> name >> type;) {
        types[name] = type_named(type);
    }
    // Catches a list that ended early or names a tensor twice, since a repeated name overwrites
    // its map entry.
    ASSERT_EQ(types.size(), base.size());

    ggml_backend_t cpu = ggml_backend_cpu_init();
    // Room for the tensor headers only. The data lives in the backend buffer allocated once all
    // the weights have been declared.
    lantern_test::context_holder ctx(base.size() * ggml_tensor_overhead(), true);
    std::map<std::string, ggml_tensor *> weights;
    for (const auto & pair : base) {
        // Fixture shapes run from the outermost dimension to the innermost and ggml's ne the other
        // way, so the order is reversed: a shape of { 8, 16 } becomes ne = { 16, 8, 1, 1 }.
        int64_t ne[4] = { 1, 1, 1, 1 };
        const size_t n = pair.second.shape.size();
        for (size_t i = 0; i < n; i++) {
            ne[i] = pair.second.shape[n - 1 - i];
        }
        weights[pair.first] = ggml_new_tensor(ctx, types.at(pair.first), (int) n, ne);
    }
    ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(ctx, cpu);
    {
        // The weights in their types, converted by the loader.
        ModelLoader loader;
        ASSERT_TRUE(loader.init_from_file(dir.file("base.safetensors")));
        ASSERT_TRUE(loader.load_tensors(weights, cpu));

        LoraModel lora(cpu, GGML_TYPE_F32, dir.file("case.safetensors"));
        EXPECT_EQ(lora.get_desc(), "lora");
        EXPECT_GT(lora.get_params_mem_size(), 0u);
        ASSERT_TRUE(lora.load_from_file());
        lora.multiplier = 0.5f;
        bool ok = false;
        const std::string log = with_log([&] { ok = lora.apply(weights, 4); });
        ASSERT_TRUE(ok) << log;
        for (const auto & pair : expected) {
            const std::vector<float> got = floats_of(weights.at(pair.first));
            const std::vector<float> & want = pair.second.data;
            ASSERT_EQ(got.size(), want.size()) << pair.first;
            // Half-precision weights may round the sum the other way (one
            // half ulp); a block-quantized weight is requantized.
            float peak = 0;
            for (float v : want) {
                peak = std::max(peak, std::fabs(v));
            }
            const ggml_type type = types.at(pair.first);
            int bad = 0;
            for (size_t i = 0; i < got.size(); i++) {
                // F32 is relative with a floor at magnitude 1: a wanted 200 allows 2e-3, a wanted
                // 0.01 still allows 1e-5. The small constant for F16 keeps a wanted 0 from
                // demanding an exact match. The other types are judged against the tensor's peak,
                // as the values of a block share their scale.
                const float tol = type == GGML_TYPE_F32   ? 1e-5f * std::max(1.0f, std::fabs(want[i]))
                                  : type == GGML_TYPE_F16 ? 1e-3f * std::fabs(want[i]) + 1e-7f
                                                          : peak / 100;
                // Written as a negated <= so that a NaN, for which each comparison is false,
                // counts as bad.
                bad += !(std::fabs(got[i] - want[i]) <= tol);
            }
            EXPECT_EQ(bad, 0) << pair.first;
        }
        // The leading newline ties the message to the start of a log line.
        EXPECT_NE(log.find("\nunused lora tensor lora.blk_alone.lora_up.weight"), std::string::npos) << log;
        EXPECT_NE(log.find("\nunused lora tensor lora.blk.lora_down.weight"), std::string::npos) << log;
        EXPECT_EQ(sd_test::count_occurrences(log, "do not fit the weight; skipped"), 3) << log;
    }
    // The inner scope has ended by now, so the loader and the LoraModel, which were handed this
    // backend, are destroyed before it is freed.
    ggml_backend_buffer_free(buffer);
    ggml_backend_free(cpu);
}

// An image context over the weight set, its LoRA folder the seed corpus.
struct lora_context {
    StableDiffusionGGML sd;
    lora_test_weights * weights = nullptr;
    // sd.tensors gets the same tensor pointers that the weight set owns, so whatever apply_loras
    // changes shows up in the next snapshot of weights.
    lora_context() {
        sd.backend         = ggml_backend_cpu_init();
        sd.n_threads       = 2;
        sd.model_data_type = GGML_TYPE_F16;
        sd.lora_model_dir  = SD_LORA_CORPUS;
        weights            = new lora_test_weights(sd.backend);
        sd.tensors         = weights->tensors;
    }
    // The destructor's body runs before the members are destroyed, so the weights are released
    // while sd still exists.
    ~lora_context() { delete weights; }
    // Copied into an ordered map so that a test can compare the state with a literal in one step,
    // names and multipliers alike.
    std::map<std::string, float> state() const {
        return std::map<std::string, float>(sd.curr_lora_state.begin(), sd.curr_lora_state.end());
    }
};

// The stages share one context and build on each other: each apply_loras call starts from the
// state the previous one left, so their order matters. Snapshots are compared byte for byte,
// without a tolerance.
TEST(SdLora, TagsApplyDifferencesAndRestoreTheWeights) {
    lora_context c;
    const auto before = c.weights->snapshot();
    std::string log = with_log([&] { c.sd.apply_loras({ { "ok-linear", 1.0f }, { "ok-half-conv", 1.0f } }); });
    const auto first = c.weights->snapshot();
    for (const char * name : { "w.lin.weight", "w.half.weight", "w.conv.weight" }) {
        EXPECT_NE(first.at(name), before.at(name)) << name;
    }
    // Neither LoRA names these two weights, so their bytes must stay as they were.
    EXPECT_EQ(first.at("w.q.weight"), before.at("w.q.weight"));
    EXPECT_EQ(first.at("w.bias"), before.at("w.bias"));
    EXPECT_EQ(sd_test::count_occurrences(log, "applied, taking"), 2) << log;
    EXPECT_EQ(c.state(), (std::map<std::string, float>{ { "ok-linear", 1.0f }, { "ok-half-conv", 1.0f } }));

    // The same tags again: no LoRA work at all.
    log = with_log([&] { c.sd.apply_loras({ { "ok-linear", 1.0f }, { "ok-half-conv", 1.0f } }); });
    EXPECT_EQ(log.find("loading LoRA"), std::string::npos) << log;
    EXPECT_EQ(c.weights->snapshot(), first);

    // A changed multiplier is applied as the difference; a dropped tag is
    // taken back.
    log = with_log([&] { c.sd.apply_loras({ { "ok-linear", 0.5f } }); });
    // Two applications are expected although the list names one tag: the changed multiplier and
    // the dropped tag each need work.
    EXPECT_EQ(sd_test::count_occurrences(log, "applied, taking"), 2) << log;
    EXPECT_EQ(c.state(), (std::map<std::string, float>{ { "ok-linear", 0.5f } }));
    const auto half = c.weights->snapshot();
    // Adding an update to a half-precision weight and subtracting it again can leave a rounding
    // residue. The byte comparison would show it.
    EXPECT_EQ(half.at("w.half.weight"), before.at("w.half.weight"));
    EXPECT_EQ(half.at("w.conv.weight"), before.at("w.conv.weight"));
    std::vector<float> b(16 * 8), f(16 * 8), h(16 * 8);
    memcpy(b.data(), before.at("w.lin.weight").data(), b.size() * 4);
    memcpy(f.data(), first.at("w.lin.weight").data(), f.size() * 4);
    memcpy(h.data(), half.at("w.lin.weight").data(), h.size() * 4);
    for (size_t i = 0; i < b.size(); i++) {
        // Going from 1.0 to 0.5 must land halfway between the plain and the fully patched value: b
        // = 1 and f = 1.5 give h = 1.25. The comparison is exact.
        EXPECT_EQ(h[i], b[i] + 0.5f * (f[i] - b[i])) << i;
    }

    // No tags: the weights without LoRA, to the bit.
    c.sd.apply_loras({});
    EXPECT_TRUE(c.sd.curr_lora_state.empty());
    EXPECT_EQ(c.weights->snapshot(), before);

    // A half-precision down side under a single-precision up side, and a
    // block-quantized weight, are patched too.
    c.sd.apply_loras({ { "ok-mixed", 1.0f }, { "ok-q8", 1.0f } });
    const auto mixed = c.weights->snapshot();
    EXPECT_NE(mixed.at("w.lin.weight"), before.at("w.lin.weight"));
    EXPECT_NE(mixed.at("w.q.weight"), before.at("w.q.weight"));
    c.sd.apply_loras({});
    EXPECT_EQ(c.weights->snapshot().at("w.lin.weight"), before.at("w.lin.weight"));
}

TEST(SdLora, MalformedFilesAreSkipped) {
    std::vector<std::string> bad;
    DIR * d = opendir(SD_LORA_CORPUS);
    ASSERT_NE(d, nullptr);
    for (dirent * e = readdir(d); e != nullptr; e = readdir(d)) {
        if (std::string(e->d_name).rfind("bad-", 0) == 0) {
            bad.push_back(e->d_name);
        }
    }
    closedir(d);
    // Pins the size of the corpus, so that a wrong folder cannot turn the loop below into one that
    // checks nothing. Adding or removing a bad- file means changing this number.
    ASSERT_EQ(bad.size(), 11u);
    lora_context c;
    const auto before = c.weights->snapshot();
    for (const std::string & file : bad) {
        const std::string path = std::string(SD_LORA_CORPUS) + "/" + file;
        const std::string log = with_log([&] {
            LoraModel lora(c.sd.backend, GGML_TYPE_F16, path);
            // A file can be turned down at two points. Either loading returns false, or it loads
            // and apply still returns true while passing over the tensors it cannot use; a misfit
            // tensor is not an error of apply.
            if (lora.load_from_file()) {
                EXPECT_TRUE(lora.apply(c.sd.tensors, 2)) << file;
            }
        });
        // One context serves all the files: since each must leave the weights as they were, none
        // needs a reset and the order of readdir does not matter.
        EXPECT_EQ(c.weights->snapshot(), before) << file;
        const bool told = log.find("init lora model loader from file failed") != std::string::npos ||
                          log.find("holds no tensor") != std::string::npos ||
                          log.find("more than 4 dimensions") != std::string::npos ||
                          log.find("do not fit the weight; skipped") != std::string::npos;
        EXPECT_TRUE(told) << file << log;
    }
    // A file that does not load does not enter the state; a missing one
    // neither.
    const std::string log = with_log([&] { c.sd.apply_loras({ { "bad-truncated", 1.0f }, { "absent", 1.0f } }); });
    EXPECT_NE(log.find("load lora tensors from"), std::string::npos) << log;
    EXPECT_NE(log.find("can not find"), std::string::npos) << log;
    EXPECT_TRUE(c.sd.curr_lora_state.empty());
    EXPECT_EQ(c.weights->snapshot(), before);
}

} // namespace
