#pragma once

// The bodies of both legacy LLaMA generations' exported samplers, written
// once over the generation G: the shared sampler arithmetic with G's rules,
// booked on the context's counters with G's clock, drawing from the
// context's random engine, and what a body throws reported through G's
// failure report under the export's name. G gives:
//   context, rules        the context type and the sampler rules
//   now_us()              the generation's microsecond clock
//   failure(fn)           the report of an export's guard
//   model_of(ctx)         the context's model, or null where it has none

#include "ggml-guard.h"
#include "llama-sampler.h"

#include <cstddef>
#include <cstdint>

namespace legacy_llama {

template <class G> struct sampler_entries {
    using context = typename G::context;
    using rules   = typename G::rules;

    static llama_sampler::clock clock_of(context * ctx) {
        if (ctx == nullptr) {
            return { nullptr, nullptr, G::now_us };
        }
        return { &ctx->sample_time_us, &ctx->n_sample, G::now_us };
    }

    static bool has_context(const context * ctx, const char * fn) {
        if (ctx == nullptr) {
            G::failure(fn)("needs a context");
            return false;
        }
        return true;
    }

    template <class Array> static void softmax(context * ctx, Array * c) {
        llama_sampler::softmax<rules>(clock_of(ctx), c);
    }

    template <class Array> static void top_k(context * ctx, Array * c, int32_t k, size_t min_keep) {
        llama_sampler::top_k<rules>(clock_of(ctx), c, k, min_keep);
    }

    template <class Array> static void top_p(context * ctx, Array * c, float p, size_t min_keep) {
        llama_sampler::top_p<rules>(clock_of(ctx), c, p, min_keep);
    }

    template <class Array> static void tail_free(const char * fn, context * ctx, Array * c, float z, size_t min_keep) {
        ggml_guard(G::failure(fn), [&] { llama_sampler::tail_free<rules>(clock_of(ctx), c, z, min_keep); });
    }

    template <class Array> static void typical(const char * fn, context * ctx, Array * c, float p, size_t min_keep) {
        ggml_guard(G::failure(fn), [&] { llama_sampler::typical<rules>(clock_of(ctx), c, p, min_keep); });
    }

    template <class Array> static void temperature(context * ctx, Array * c, float temp) {
        llama_sampler::temperature(clock_of(ctx), c, temp);
    }

    template <class Array, class Token>
    static void repetition_penalty(context * ctx, Array * c, const Token * last, size_t n_last, float penalty) {
        llama_sampler::penalties(clock_of(ctx), c, last, n_last, penalty, 0.0f, 0.0f);
    }

    template <class Array, class Token>
    static void frequency_and_presence(const char * fn, context * ctx, Array * c, const Token * last, size_t n_last,
                                       float alpha_frequency, float alpha_presence) {
        ggml_guard(G::failure(fn), [&] {
            llama_sampler::penalties(clock_of(ctx), c, last, n_last, 1.0f, alpha_frequency, alpha_presence);
        });
    }

    template <class Array> static int32_t greedy(context * ctx, Array * c) {
        return llama_sampler::greedy<rules>(clock_of(ctx), c);
    }

    template <class Array> static int32_t token(const char * fn, context * ctx, Array * c) {
        return ggml_guard((int32_t) -1, G::failure(fn), [&]() -> int32_t {
            if (!has_context(ctx, fn)) {
                return -1;
            }
            return llama_sampler::token<rules>(clock_of(ctx), ctx->rng, c);
        });
    }

    template <class Array>
    static int32_t mirostat(const char * fn, context * ctx, Array * c, float tau, float eta, int32_t m, float * mu) {
        return ggml_guard((int32_t) -1, G::failure(fn), [&]() -> int32_t {
            if (!has_context(ctx, fn) || G::model_of(ctx) == nullptr) {
                return -1;
            }
            return llama_sampler::mirostat<rules>(clock_of(ctx), ctx->rng, G::model_of(ctx)->hparams.n_vocab, c, tau,
                                                  eta, m, mu);
        });
    }

    template <class Array>
    static int32_t mirostat_v2(const char * fn, context * ctx, Array * c, float tau, float eta, float * mu) {
        return ggml_guard((int32_t) -1, G::failure(fn), [&]() -> int32_t {
            if (!has_context(ctx, fn)) {
                return -1;
            }
            return llama_sampler::mirostat_v2<rules>(clock_of(ctx), ctx->rng, c, tau, eta, mu);
        });
    }
};

} // namespace legacy_llama
