// Contexts and tensors of the first and second generations over the shared
// arena, their shape predicates and their assertion report. Compiled once
// per generation under its names (ggml/v1v2-core/CMakeLists.txt).

namespace V1V2_NS {

// Line and condition come from the failing assertion, the names from this build, so a report shows
// which generation stopped.
void assert_fail(int line, const char * cond) {
    v1v2::assert_fail(V1V2_UPPER, V1V2_LOWER, GGML_SOURCE_NAME, line, cond);
}

// Tests extents, not n_dims: {5, 1, 1, 1} passes however many dimensions were declared. A single
// element is also a vector, and every vector is a matrix by the next test.
bool v1v2_is_vector(const tensor * t) { return t->ne[1] == 1 && t->ne[2] == 1 && t->ne[3] == 1; }
bool v1v2_is_matrix(const tensor * t) { return t->ne[2] == 1 && t->ne[3] == 1; }

// nb[1] is deliberately free, so rows may be padded while elements, planes and volumes stay
// tightly stepped. F32 with ne {3, 2, 4, 1} and nb {4, 16, 32, 128} passes, although a row fills
// only 12 of its 16 bytes.
bool v1v2_is_padded_1d(const tensor * t) {
    return t->nb[0] == type_size(t->type) && t->nb[2] == t->nb[1] * t->ne[1] && t->nb[3] == t->nb[2] * t->ne[2];
}

// An empty operand repeats only onto an empty one.
bool v1v2_can_repeat(const tensor * a, const tensor * b) {
    for (int i = 0; i < V1V2_MAX_DIMS; ++i) {
        // Zero is tested first because the remainder by a zero extent is undefined. Extents 2 onto
        // 4 pass (4 % 2 = 0), 2 onto 5 fail, and an empty b accepts any a.
        if (a->ne[i] == 0 ? b->ne[i] != 0 : b->ne[i] % a->ne[i] != 0) {
            return false;
        }
    }
    return true;
}

// ne[1] may differ: {64, 10, 2, 1} goes with {64, 7, 2, 1}. The outer extents must be equal, so 1
// against 2 is refused, not broadcast.
bool v1v2_can_mul_mat(const tensor * a, const tensor * b) {
    return a->ne[0] == b->ne[0] && a->ne[2] == b->ne[2] && a->ne[3] == b->ne[3];
}

context * init(v1v2_init_params params) { return arena::init(params); }
void free_context(context * ctx) { arena::release(ctx); }
size_t used_mem(const context * ctx) { return arena::used_mem(ctx); }
size_t set_scratch(context * ctx, v1v2_scratch scratch) { return arena::set_scratch(ctx, scratch); }
void print_object(const v1v2_object * obj) { arena::print_object(obj); }
void print_objects(const context * ctx) { arena::print_objects(ctx); }

tensor * new_tensor_impl(context * ctx, v1v2_type type, int n_dims, const ne_t * ne, void * data) {
    return arena::new_tensor_impl(ctx, type, n_dims, ne, data);
}

tensor * new_tensor(context * ctx, v1v2_type type, int n_dims, const ne_t * ne) {
    return new_tensor_impl(ctx, type, n_dims, ne, nullptr);
}

tensor * new_tensor_1d(context * ctx, v1v2_type type, ne_t ne0) { return arena::new_tensor_nd(ctx, type, ne0); }

tensor * new_tensor_2d(context * ctx, v1v2_type type, ne_t ne0, ne_t ne1) {
    return arena::new_tensor_nd(ctx, type, ne0, ne1);
}

tensor * new_tensor_3d(context * ctx, v1v2_type type, ne_t ne0, ne_t ne1, ne_t ne2) {
    return arena::new_tensor_nd(ctx, type, ne0, ne1, ne2);
}

tensor * new_tensor_4d(context * ctx, v1v2_type type, ne_t ne0, ne_t ne1, ne_t ne2, ne_t ne3) {
    return arena::new_tensor_nd(ctx, type, ne0, ne1, ne2, ne3);
}

tensor * new_i32(context * ctx, int32_t value) { return arena::new_i32(ctx, value); }
tensor * new_f32(context * ctx, float value) { return arena::new_f32(ctx, value); }
tensor * dup_tensor(context * ctx, const tensor * src) { return arena::dup_tensor(ctx, src); }

// The view keeps src's strides where the generation's views do; otherwise
// its strides are those of a contiguous tensor, whatever src's are.
tensor * view_tensor(context * ctx, const tensor * src) {
    // Passing src->data makes both tensors share storage: a write through one shows in the other,
    // and the view is valid only as long as that memory.
    tensor * result = new_tensor_impl(ctx, src->type, src->n_dims, src->ne, src->data);
#if V1V2_GEN_VIEW_KEEPS_STRIDES
    // Creation can yield null, which is passed on to the caller, so the copy must be skipped then.
    if (result != nullptr) {
        // A transposed F32 src with ne {3, 2} and nb {8, 4, 24, 24} keeps its 8-byte step;
        // contiguous strides would step 4 bytes and visit the elements in another order.
        memcpy(result->nb, src->nb, sizeof(result->nb));
    }
#endif
    return result;
}

tensor * set_zero(tensor * t) {
    // All-zero bytes mean 0 in the integer and IEEE float types alike, so no switch on the type is
    // needed.
    memset(t->data, 0, nbytes(t));
    return t;
}

// fill takes both an integer and a float, and the last argument says which one counts; the other
// is a placeholder. set_1d below follows the same convention.
tensor * set_i32(tensor * t, int32_t value) { return arena::fill(t, value, 0.0f, false); }
tensor * set_f32(tensor * t, float value) { return arena::fill(t, 0, value, true); }

int32_t get_i32_1d(const tensor * t, int i) { return arena::get_i32_1d(t, i); }
// const covers the tensor record only; the element data it points to is still written.
void set_i32_1d(const tensor * t, int i, int32_t value) { arena::set_1d(t, i, value, 0.0f, false); }
float get_f32_1d(const tensor * t, int i) { return arena::get_f32_1d(t, i); }
void set_f32_1d(const tensor * t, int i, float value) { arena::set_1d(t, i, 0, value, true); }

void * get_data(const tensor * t) { return t->data; }
// A plain cast without check or conversion: the pointer is meaningful only for F32 data, and F16
// elements would be misread.
float * get_data_f32(const tensor * t) { return (float *) t->data; }

} // namespace V1V2_NS
