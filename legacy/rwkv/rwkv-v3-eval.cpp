// Evaluation on a context: one token on the serial graph, or a run of
// tokens on a sequence graph kept for the next run of the same length. A
// run longer than one graph can hold goes through it piece by piece, the
// state handed from piece to piece inside the context.

#include <string.h>

#include "rwkv-v3-context.h"
#include "rwkv-v3-error.h"
#include "rwkv.h"

using namespace lantern_rwkv;

namespace {

// Fails the calling evaluation with `value` set (not ORed) on the context.
#define RWKV_CTX_ENSURE_MSG(context, value, cond, ...)                                                          \
    do {                                                                                                        \
        if (!(cond)) {                                                                                          \
            (context)->last_error = RWKV_ERROR_NONE;                                                            \
            rwkv_report((context)->last_error, (context)->print_errors, (value), __FILE__, __LINE__, #cond,     \
                        __VA_ARGS__);                                                                           \
            return false;                                                                                       \
        }                                                                                                       \
    } while (0)

// Overwrites the whole input state either way, so nothing from an earlier evaluation leaks in. A
// caller's buffer must hold rwkv_get_state_len floats; null starts from the initial state.
void set_inputs(rwkv_context & ctx, const float * state_in) {
    if (state_in != nullptr) {
        memcpy(ctx.input_state->data, state_in, rwkv_nbytes_old(ctx.input_state));
    } else {
        rwkv_init_state(&ctx, (float *) ctx.input_state->data);
    }
}

// Null outputs are skipped. The logits tensor is current only if the last computation ran with
// logits, which both callers arrange by testing the same `logits_out` pointer.
void get_outputs(const rwkv_context & ctx, float * state_out, float * logits_out) {
    if (state_out != nullptr) {
        memcpy(state_out, ctx.output_state->data, rwkv_nbytes_old(ctx.output_state));
    }
    if (logits_out != nullptr) {
        memcpy(logits_out, ctx.logits->data, rwkv_nbytes_old(ctx.logits));
    }
}

// The next piece starts from the state the last one left.
void carry_state(rwkv_context & ctx) {
    memcpy(ctx.input_state->data, ctx.output_state->data, rwkv_nbytes_old(ctx.input_state));
}

// Runs before the count is cast to unsigned, where a negative number would turn into a huge one.
bool check_threads(rwkv_context & ctx, int32_t n_threads) {
    RWKV_CTX_ENSURE_MSG(&ctx, RWKV_ERROR_ARGS, n_threads > 0, "Thread count (%d) is not positive", n_threads);
    return true;
}

void eval_serial(rwkv_context & ctx, uint32_t n_threads, uint32_t token, bool with_logits) {
    ggml_v3_set_i32(ctx.serial_graph.tokens, (int32_t) token);
    rwkv_compute(ctx, ctx.serial_graph, n_threads, with_logits);
}

// Needs a non-null context. Both checks come before any tensor is written, so a refused call
// leaves the caller's buffers and the context's state as they were.
bool eval(rwkv_context * ctx, int32_t n_threads, uint32_t token, const float * state_in, float * state_out,
          float * logits_out) {
    ctx->last_error = RWKV_ERROR_NONE;
    const rwkv_file_header & header = ctx->instance->model.header;
    RWKV_CTX_ENSURE_MSG(ctx, RWKV_ERROR_ARGS, token < header.n_vocab, "Token (%d) is out of range (0 .. %zu)",
                        (int) token, (size_t) header.n_vocab - 1);
    if (!check_threads(*ctx, n_threads)) {
        return false;
    }
    set_inputs(*ctx, state_in);
    eval_serial(*ctx, (uint32_t) n_threads, token, logits_out != nullptr);
    get_outputs(*ctx, state_out, logits_out);
    return true;
}

// With null `tokens` it only prepares the graph for the given length. Otherwise it computes full
// pieces, then single tokens: 10 tokens with a limit of 4 run as 4, 4, 1, 1, and only the last
// step produces logits.
bool eval_sequence(rwkv_context * ctx, int32_t n_threads, const uint32_t * tokens, size_t sequence_len,
                   const float * state_in, float * state_out, float * logits_out) {
    ctx->last_error = RWKV_ERROR_NONE;
    const rwkv_file_header & header = ctx->instance->model.header;
    // All tokens are checked up front, so a bad one late in the run cannot leave a partly advanced
    // state.
    if (tokens != nullptr) {
        for (size_t i = 0; i < sequence_len; i++) {
            RWKV_CTX_ENSURE_MSG(ctx, RWKV_ERROR_ARGS, tokens[i] < header.n_vocab,
                                "Token at index %zu (%d) is out of range (0 .. %zu)", i, (int) tokens[i],
                                (size_t) header.n_vocab - 1);
        }
    }
    RWKV_CTX_ENSURE_MSG(ctx, RWKV_ERROR_ARGS, sequence_len > 0, "The sequence is empty");
    // Preparing a graph computes nothing, so the thread count is not looked at then.
    if (tokens != nullptr && !check_threads(*ctx, n_threads)) {
        return false;
    }

    // The graph is built for the whole run, or for the longest piece that
    // fits its node capacity.
    const size_t graph_len = sequence_len < ctx->max_sequence_len ? sequence_len : ctx->max_sequence_len;
    // A graph of the right length is reused. The new one is built in a local and swapped in only
    // on success, so after a failed build the old graph and its recorded length still match.
    if (graph_len > 0 && graph_len != ctx->sequence_len) {
        rwkv_graph graph;
        RWKV_ENSURE(RWKV_ERROR_NONE, rwkv_build_sequence(*ctx, graph_len, graph));
        ctx->sequence_graph.replace(graph);
        ctx->sequence_len = graph_len;
    }
    if (tokens == nullptr) {
        return true;
    }

    set_inputs(*ctx, state_in);
    size_t done = 0;
    // Without the test for 0, a model with no usable sequence length would loop here forever,
    // since `done` would never advance.
    while (graph_len > 0 && sequence_len - done >= graph_len) {
        // The first piece keeps the state that set_inputs loaded; carrying here would replace it
        // with an old output.
        if (done > 0) {
            carry_state(*ctx);
        }
        memcpy(ctx->sequence_graph.tokens->data, tokens + done, graph_len * sizeof(uint32_t));
        done += graph_len;
        // `done` already includes this piece, so the comparison picks the piece that ends the run.
        // For 8 tokens in pieces of 4, the second one computes the logits.
        rwkv_compute(*ctx, ctx->sequence_graph, (uint32_t) n_threads, logits_out != nullptr && done == sequence_len);
    }
    // What is left is shorter than one piece: token by token.
    for (; done < sequence_len; done++) {
        if (done > 0) {
            carry_state(*ctx);
        }
        // Here `done` still points at the current token, hence the + 1.
        eval_serial(*ctx, (uint32_t) n_threads, tokens[done], logits_out != nullptr && done + 1 == sequence_len);
    }
    get_outputs(*ctx, state_out, logits_out);
    return true;
}

}  // namespace

extern "C" {

bool rwkv_eval(struct rwkv_context * ctx, int32_t n_threads, uint32_t token, const float * state_in,
               float * state_out, float * logits_out) {
    // An exception becomes false, with its code in the thread's error value and not in the
    // context's.
    return rwkv_guard(__func__, false, [&] { return eval(ctx, n_threads, token, state_in, state_out, logits_out); });
}

bool rwkv_eval_sequence(struct rwkv_context * ctx, int32_t n_threads, const uint32_t * tokens, size_t sequence_len,
                        const float * state_in, float * state_out, float * logits_out) {
    return rwkv_guard(__func__, false, [&] {
        return eval_sequence(ctx, n_threads, tokens, sequence_len, state_in, state_out, logits_out);
    });
}

// Fills rwkv_get_state_len floats. In each layer all parts but the last are zero and the last is
// set to RWKV_STATE_MAX_INIT. With 5 parts and n_embed 4, layer 1 has zeros at 20 to 35 and that
// constant at 36 to 39.
void rwkv_init_state(const struct rwkv_context * ctx, float * state) {
    const rwkv_file_header & header = ctx->instance->model.header;
    for (uint32_t i = 0; i < header.n_layer; i++) {
        float * layer = state + (size_t) i * RWKV_STATE_PARTS * header.n_embed;
        memset(layer, 0, (RWKV_STATE_PARTS - 1) * header.n_embed * sizeof(float));
        for (uint32_t j = 0; j < header.n_embed; j++) {
            layer[(RWKV_STATE_PARTS - 1) * header.n_embed + j] = RWKV_STATE_MAX_INIT;
        }
    }
}

}  // extern "C"
