// Decoding when compute memory, tensor contexts or the host's patience run
// out: the graph of a micro-batch, and the cache maintenance before it, fail
// with an error status; the cache stays as it was and its maintenance stays
// pending, and the next decode gives the logits of a context that never
// failed. Contexts are not made without the tensor contexts they need.

#include "decode-test-util.h"
#include "test-util.h"

#include "ggml-backend-impl.h"
#include "llama-context.h"
#include "llama-graph.h"

#include <atomic>
#include <memory>
#include <set>

using namespace llama_test;
using namespace llama_test::decode;

namespace {

json configs() {
    json configs = json::array();
    configs.push_back({{"name", "f32.gguf"}});
    // a key depends only on its token and position
    configs.push_back({{"name", "one-layer.gguf"}, {"n_layer", 1}});
    return configs;
}

const auto * const g_env = ::testing::AddGlobalTestEnvironment(new FixtureFiles(configs));

// A way to make the next graph of a context fail, for as long as it lives.
struct Fault {
    virtual ~Fault() = default;
};

const char * failing_name(ggml_backend_buffer_type_t) { return "FAILING"; }
ggml_backend_buffer_t failing_alloc(ggml_backend_buffer_type_t, size_t) { return nullptr; }
size_t failing_alignment(ggml_backend_buffer_type_t) { return 32; }
bool failing_supports(ggml_backend_buffer_type_t, ggml_backend_t) { return true; }

// The context's scheduler swapped for one whose compute memory comes from a
// buffer type that never allocates.
struct NoComputeMemory : Fault {
    llama_context * ctx;
    ggml_backend_sched_t saved;
    ggml_backend_buffer_type failing = {
        {failing_name, failing_alloc, failing_alignment, nullptr, nullptr, failing_supports, nullptr}, nullptr};

    explicit NoComputeMemory(llama_context * c) : ctx(c), saved(c->sched) {
        std::vector<ggml_backend_buffer_type_t> bufts(c->backends.size(), &failing);
        c->sched = ggml_backend_sched_new(c->backends.data(), bufts.data(), (int) bufts.size(),
                                          LLAMA_NS::LLAMA_MAX_NODES, false);
    }
    ~NoComputeMemory() override {
        ggml_backend_sched_free(ctx->sched);
        ctx->sched = saved;
    }
};

// Every tensor-context slot of the process taken but `spare` of them.
struct NoTensorContext : Fault {
    lantern_test::context_slots_taken slots;
    explicit NoTensorContext(int spare = 0) : slots(spare) {}
};

// The host's abort callback, answering yes the first time it is asked (by
// any of the computation's threads).
struct AbortOnce : Fault {
    llama_context * ctx;
    std::atomic<int> asked{0};
    explicit AbortOnce(llama_context * c) : ctx(c) {
        llama_set_abort_callback(c, [](void * self) { return ++((AbortOnce *) self)->asked == 1; }, this);
    }
    ~AbortOnce() override { llama_set_abort_callback(ctx, nullptr, nullptr); }
};

struct FaultCase {
    const char * what;
    std::function<std::unique_ptr<Fault>(llama_context *)> arm;
    int32_t status;
};

const FaultCase fault_cases[] = {
    {"no compute memory", [](llama_context * c) { return std::unique_ptr<Fault>(new NoComputeMemory(c)); }, -2},
    {"no tensor context", [](llama_context *) { return std::unique_ptr<Fault>(new NoTensorContext()); }, -2},
    {"aborted", [](llama_context * c) { return std::unique_ptr<Fault>(new AbortOnce(c)); }, -3},
};

// What the cache's bookkeeping holds, pending work included.
struct CacheState {
    std::vector<llama_pos> pos, delta;
    std::vector<std::set<llama_seq_id>> seqs;
    uint32_t used, head;
    bool has_shift, do_defrag;

    explicit CacheState(const llama_context * ctx)
        : used(ctx->kv_self.used), head(ctx->kv_self.head), has_shift(ctx->kv_self.has_shift),
          do_defrag(ctx->kv_self.do_defrag) {
        for (const llama_kv_cell & cell : ctx->kv_self.cells) {
            pos.push_back(cell.pos);
            delta.push_back(cell.delta);
            seqs.push_back(cell.seq_id);
        }
    }
    bool operator==(const CacheState & o) const {
        return pos == o.pos && delta == o.delta && seqs == o.seqs && used == o.used && head == o.head &&
               has_shift == o.has_shift && do_defrag == o.do_defrag;
    }
};

// Decodes tokens at positions from pos0 under the fault, expecting its
// status and the refusal in the log.
void decode_under(const FaultCase & f, llama_context * ctx, const std::vector<llama_token> & tokens, llama_pos pos0) {
    Batch batch((int) tokens.size());
    for (size_t i = 0; i < tokens.size(); ++i) {
        batch.add(tokens[i], pos0 + (llama_pos) i, {0}, true);
    }
    LogCapture log;
    const std::unique_ptr<Fault> fault = f.arm(ctx);
    EXPECT_EQ(llama_decode(ctx, batch.b), f.status);
    EXPECT_NE(log.errors.find("llama_decode: failed to decode, ret = " + std::to_string(f.status)),
              std::string::npos)
        << log.errors;
}

} // namespace

TEST(LlamaDecodeFailures, AFailedMicroBatchLeavesTheCacheAsItWas) {
    Model model(fixture("f32.gguf"));
    ASSERT_NE(model.m, nullptr);
    const auto prefix = test_tokens(8);
    const auto next   = test_tokens(3, 4);
    for (const FaultCase & f : fault_cases) {
        SCOPED_TRACE(f.what);
        Context ctx(model, params()), control(model, params());
        ASSERT_NE(ctx.c, nullptr);
        decode_all(ctx.c, prefix, 8);
        decode_all(control.c, prefix, 8);
        const CacheState before(ctx.c);
        decode_under(f, ctx.c, next, 8);
        EXPECT_TRUE(CacheState(ctx.c) == before);
        EXPECT_EQ(decode_all(ctx.c, next, 3, 0, 8), decode_all(control.c, next, 3, 0, 8));
    }
}

// A shift whose keys were not rotated stays pending, with its deltas; so
// does a compaction whose rows did not move, with the cells where they were.
TEST(LlamaDecodeFailures, FailedCacheMaintenanceStaysPending) {
    Model model(fixture("one-layer.gguf"));
    ASSERT_NE(model.m, nullptr);
    const auto tokens = test_tokens(12, 5);
    auto f32_cache = [](llama_context_params & p) { p.type_k = p.type_v = GGML_TYPE_F32; };
    for (const FaultCase & f : fault_cases) {
        SCOPED_TRACE(f.what);
        Context shifted(model, params(f32_cache)), reference(model, params(f32_cache));
        for (llama_context * c : {shifted.c, reference.c}) {
            decode_all(c, std::vector<llama_token>(tokens.begin(), tokens.begin() + 10), 10);
            ASSERT_TRUE(llama_kv_cache_seq_rm(c, 0, 2, 5));
            llama_kv_cache_seq_add(c, 0, 5, -1, -3);
        }
        const CacheState before(shifted.c);
        ASSERT_TRUE(before.has_shift);
        decode_under(f, shifted.c, {tokens[10], tokens[11]}, 7);
        EXPECT_TRUE(CacheState(shifted.c) == before);
        EXPECT_EQ(decode_all(shifted.c, {tokens[10], tokens[11]}, 2, 0, 7),
                  decode_all(reference.c, {tokens[10], tokens[11]}, 2, 0, 7));
        EXPECT_FALSE(shifted.c->kv_self.has_shift);
    }

    Model wide(fixture("f32.gguf"));
    ASSERT_NE(wide.m, nullptr);
    const auto a = test_tokens(20, 7);
    const auto b = test_tokens(20, 8);
    for (const FaultCase & f : fault_cases) {
        SCOPED_TRACE(f.what);
        Context ctx(wide, params(f32_cache)), reference(wide, params(f32_cache));
        // two interleaved sequences, one dropped: every other cell a hole
        for (llama_context * c : {ctx.c, reference.c}) {
            Batch batch(40);
            for (int i = 0; i < 20; ++i) {
                batch.add(a[i], i, {0}, false);
                batch.add(b[i], i, {1}, false);
            }
            ASSERT_EQ(llama_decode(c, batch.b), 0);
            ASSERT_TRUE(llama_kv_cache_seq_rm(c, 1, -1, -1));
        }
        llama_kv_cache_defrag(ctx.c);
        const CacheState before(ctx.c);
        {
            LogCapture log;
            const std::unique_ptr<Fault> fault = f.arm(ctx.c);
            llama_kv_cache_update(ctx.c);
            EXPECT_NE(log.errors, "");
        }
        EXPECT_TRUE(CacheState(ctx.c) == before);
        llama_kv_cache_update(ctx.c);
        EXPECT_FALSE(ctx.c->kv_self.do_defrag);
        EXPECT_EQ(LLAMA_NS::llama_kv_cache_cell_max(ctx.c->kv_self), 20u);
        EXPECT_LT(rel_diff(decode_all(reference.c, test_tokens(4, 9), 1, 0, 20),
                           decode_all(ctx.c, test_tokens(4, 9), 1, 0, 20)),
                  1e-5);
    }
}

// Creating a context takes a tensor context for its cache, one its scheduler
// keeps and, for a while, one for each graph it sizes; with fewer free it
// fails with a message. A decode needs one more, for its graph.
TEST(LlamaDecodeFailures, ContextsNeedFreeTensorContexts) {
    Model model(fixture("f32.gguf"));
    ASSERT_NE(model.m, nullptr);
    std::vector<llama_token> tokens = test_tokens(4);
    int spare = 0;
    for (;; ++spare) {
        ASSERT_LT(spare, 8);
        NoTensorContext slots(spare);
        LogCapture log;
        Context ctx(model, params());
        if (ctx.c != nullptr) {
            EXPECT_EQ(llama_decode(ctx.c, llama_batch_get_one(tokens.data(), 4, 0, 0)), -2);
            EXPECT_EQ(llama_get_kv_cache_used_cells(ctx.c), 0);
            break;
        }
        EXPECT_NE(log.errors.find("llama_new_context_with_model"), std::string::npos) << log.errors;
    }
    EXPECT_EQ(spare, 2);
    NoTensorContext slots(spare + 1);
    Context ctx(model, params());
    ASSERT_NE(ctx.c, nullptr);
    EXPECT_EQ(llama_decode(ctx.c, llama_batch_get_one(tokens.data(), 4, 0, 0)), 0);
}
