// The exports a host sizes by its own numbers (the context, the batch, the
// sequences, a picture, a request's budget), given numbers whose memory
// cannot be had: each call fails the way its function fails (false, null,
// an empty record) or clamps, and the process goes on. Each case runs in a
// child whose address space is capped, so that the refusal comes from the
// allocator at once rather than from the machine running out of memory.

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>

#include "llama.h"
#include "service-test-util.h"
#include "stable-diffusion.h"

namespace {

// Well above what the fixture model needs, far below what the sizes below
// ask for.
constexpr rlim_t ADDRESS_SPACE = (rlim_t) 3 << 30;
constexpr int HUGE_COUNT = 2000000000;

struct Case {
    const char * name;
    // true when the call came back with the result the case expects
    std::function<bool()> call;
};

// Exit status of the case run in a capped child: 0 the expected result,
// 1 another result, 2 the cap could not be set; a signal (the abort of an
// exception that left the library) fails the case.
void expect_clean(const Case & c) {
    fflush(stdout);
    fflush(stderr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const rlimit cap = {ADDRESS_SPACE, ADDRESS_SPACE};
        if (setrlimit(RLIMIT_AS, &cap) != 0) {
            _exit(2);
        }
        const bool ok = c.call();
        fflush(stdout);
        fflush(stderr);
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_FALSE(WIFSIGNALED(status)) << c.name << ": killed by signal " << WTERMSIG(status);
    ASSERT_TRUE(WIFEXITED(status)) << c.name;
    EXPECT_EQ(WEXITSTATUS(status), 0) << c.name << ": " << (WEXITSTATUS(status) == 2 ? "no cap" : "wrong result");
}

bool load_with_context(int ctx_size) {
    service_test::LoadRequest req("spm.gguf", ctx_size);
    return !req.load();
}

llama_context * context_with(void (*set)(llama_context_params &)) {
    llama_model_params mp = llama_model_default_params();
    llama_model * model   = llama_load_model_from_file(service_test::model_path("spm.gguf").c_str(), mp);
    if (model == nullptr) {
        fprintf(stderr, "the fixture model does not load\n");
        return nullptr;
    }
    llama_context_params cp = llama_context_default_params();
    cp.n_threads = cp.n_threads_batch = 1;
    set(cp);
    return llama_new_context_with_model(model, cp);
}

bool batch_is_empty(const llama_batch & b) {
    return b.token == nullptr && b.embd == nullptr && b.pos == nullptr && b.n_seq_id == nullptr &&
           b.seq_id == nullptr && b.logits == nullptr;
}

const Case cases[] = {
    {"load_model with a context of two billion tokens", [] { return load_with_context(HUGE_COUNT); }},
    {"llama_new_context_with_model with n_ctx of two billion",
     [] { return context_with([](llama_context_params & p) { p.n_ctx = HUGE_COUNT; }) == nullptr; }},
    {"llama_new_context_with_model with n_ctx and n_batch of two billion",
     [] {
         return context_with([](llama_context_params & p) {
                    p.n_ctx = p.n_batch = p.n_ubatch = HUGE_COUNT;
                }) == nullptr;
     }},
    {"llama_new_context_with_model with four billion sequences",
     [] { return context_with([](llama_context_params & p) { p.n_seq_max = 4000000000u; }) == nullptr; }},
    {"llama_batch_init of two billion tokens of two billion sequences",
     [] { return batch_is_empty(llama_batch_init(HUGE_COUNT, 0, HUGE_COUNT)); }},
    {"llama_batch_init whose embedding size overflows",
     [] { return batch_is_empty(llama_batch_init(0x7fffffff, 0x7fffffff, 1)); }},
    {"generate with a context and a budget of two billion tokens",
     [] {
         service_test::LoadRequest load("spm.gguf");
         if (!load.load()) {
             fprintf(stderr, "the fixture model does not load\n");
             return false;
         }
         service_test::Request req("Once", HUGE_COUNT);
         req.in.ctx_size = HUGE_COUNT;
         req.in.quiet    = true;
         // clamped to the loaded context: a full answer
         return service_test::run(req).status == 1;
     }},
    {"resize_sd_image_f32_t to 40000 x 40000",
     [] {
         float pixel[3]       = {1, 2, 3};
         sd_image_f32_t image = {1, 1, 3, pixel};
         return resize_sd_image_f32_t(image, 40000, 40000).data == nullptr;
     }},
};

class ServiceAlloc : public testing::TestWithParam<size_t> {};

TEST_P(ServiceAlloc, FailsCleanly) {
    expect_clean(cases[GetParam()]);
}

INSTANTIATE_TEST_SUITE_P(Exports, ServiceAlloc, testing::Range<size_t>(0, sizeof(cases) / sizeof(cases[0])));

}  // namespace
