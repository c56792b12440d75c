// Contexts of the second generation over the shared legacy arena: the
// 64-slot table, pools rounded to 16 bytes with no_alloc and scratch, the
// first initialisation (tables), the offload start, and the layout switch.

#include "ggml-v2-impl.h"

char quants_unshuffled = 0;

namespace ggml_v2 {

void assert_fail(int line, const char * cond) {
    legacy::assert_fail("GGML_V2_", "ggml_v2_", GGML_SOURCE_NAME, line, cond);
}

void policy::assert_fail(int line, const char * cond) { ggml_v2::assert_fail(line, cond); }

bool policy::no_alloc(const context * ctx) { return ctx->no_alloc; }
void policy::set_no_alloc(context * ctx, bool no_alloc) { ctx->no_alloc = no_alloc; }

void policy::first_init() { init_tables(); }

// Each layout's offload twin starts when a context is first made under it.
void policy::every_init() { offload_start(); }

context * init(ggml_v2_init_params params) { return arena::init(params); }
void free_context(context * ctx) { arena::release(ctx); }
size_t used_mem(const context * ctx) { return arena::used_mem(ctx); }
size_t set_scratch(context * ctx, ggml_v2_scratch scratch) { return arena::set_scratch(ctx, scratch); }
void scratch_save(context * ctx) { arena::scratch_save(ctx); }
void scratch_load(context * ctx) { arena::scratch_load(ctx); }
void print_object(const ggml_v2_object * obj) { arena::print_object(obj); }
void print_objects(const context * ctx) { arena::print_objects(ctx); }

void set_quants_unshuffled(int unshuffled) { quants_unshuffled = (char) (unshuffled & 0xff); }
int get_quants_unshuffled() { return (unsigned char) quants_unshuffled; }

} // namespace ggml_v2
