#pragma once

// The arena of the second- and first-generation tensor libraries: the
// process-wide table of contexts behind a spin lock, each context's bump
// pool of object headers and tensor records with its scratch buffer, the
// tensor allocator, the one-element constants and element access. One
// template over a generation policy G, which gives the records and the
// rules in which the generations differ:
//
//   context, tensor, object, scratch, init_params, type   the records
//   ne_t                   the element-count type of tensor::ne
//   kMaxContexts, kObjectSize, kMemAlign
//   kRoundPool             an owned pool is rounded up to kMemAlign and
//                          aligned to it, and pools and records are
//                          asserted aligned; else a plain allocation
//   kMaxElements           the most elements a tensor may have
//   prefix                 the generation's lower-case name prefix, for
//                          messages that name the function printing them
//   no_alloc(ctx), set_no_alloc(ctx, flag)
//   no_alloc_of(params)
//   first_init()           once per process, under the lock: the tables
//   every_init()           on every init, under the lock
//   type_size(t), blck_size(t), kind(t), kTypeI32, kTypeF32
//   assert_fail(line, cond)
//
// Everything a file or host hands in (counts, sizes) is checked with
// overflow-checked 64-bit arithmetic: a tensor too large for the pool or
// for the generation's counts gives the pool message and no tensor.

#include "v1v2-assert.h"

#include <math.h>
#include <sched.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include <immintrin.h>

// The generations' dimension limit, for the conditions of the templates.
#define V1V2_MAX_DIMS 4

namespace v1v2 {

using v1v2_fp16_t = uint16_t;

// How element access treats a type.
enum class elem_kind { i8, i16, i32, f16, f32, block, none };

// Saturating truncation toward zero (NaN gives 0), for float to integer
// element conversions.
int32_t trunc_to_i32(float v);

template <class G> struct arena {
    using context  = typename G::context;
    using tensor   = typename G::tensor;
    using object   = typename G::object;
    using scratch  = typename G::scratch;
    using params_t = typename G::init_params;
    using type_t   = typename G::type;
    using ne_t     = typename G::ne_t;

    // the generation's alignment, under the name the conditions print
    static constexpr size_t V1V2_MEM_ALIGN = G::kMemAlign;

    static_assert(sizeof(object) == G::kObjectSize, "object header size");
    static_assert(sizeof(tensor) % G::kMemAlign == 0, "tensor record size");

    struct slot {
        bool    used;
        context ctx;
    };

    static inline slot             slots[G::kMaxContexts];
    static inline std::atomic<int> table_lock{ 0 };
    static inline bool             first_call = true;

    static void lock() {
        while (table_lock.fetch_add(1) > 0) {
            table_lock.fetch_sub(1);
            sched_yield();
        }
    }

    static void unlock() { table_lock.fetch_sub(1); }

    static size_t end_of(const context * ctx) {
        return ctx->objects_end == nullptr ? 0 : ctx->objects_end->offs + ctx->objects_end->size;
    }

    static context * init(params_t params) {
        lock();
        if (first_call) {
            G::first_init();
            for (auto & s : slots) {
                s.used = false;
            }
            first_call = false;
        }
        G::every_init();

        slot * free_slot = nullptr;
        for (auto & s : slots) {
            if (!s.used) {
                free_slot = &s;
                break;
            }
        }
        if (free_slot == nullptr) {
            unlock();
            return nullptr;
        }

        context * ctx = &free_slot->ctx;
        memset(ctx, 0, sizeof(*ctx));
        if (params.mem_buffer != nullptr) {
            ctx->mem_size   = params.mem_size;
            ctx->mem_buffer = params.mem_buffer;
        } else {
            // An owned pool that cannot be had leaves the slot free.
            size_t size = params.mem_size;
            if (G::kRoundPool) {
                if (size > SIZE_MAX - (G::kMemAlign - 1)) {
                    unlock();
                    return nullptr;
                }
                size = (size + G::kMemAlign - 1) / G::kMemAlign * G::kMemAlign;
            }
            void * buffer = G::kRoundPool ? aligned_alloc(G::kMemAlign, size == 0 ? G::kMemAlign : size)
                                          : malloc(size == 0 ? 1 : size);
            if (buffer == nullptr) {
                unlock();
                return nullptr;
            }
            ctx->mem_size         = size;
            ctx->mem_buffer       = buffer;
            ctx->mem_buffer_owned = true;
        }
        G::set_no_alloc(ctx, G::no_alloc_of(params));
        free_slot->used = true;
        if (G::kRoundPool) {
            V1V2_ASSERT(ctx->mem_buffer != NULL);
            V1V2_ASSERT(((uintptr_t) (ctx->mem_buffer))%V1V2_MEM_ALIGN == 0);
        }
        unlock();
        return ctx;
    }

    static void release(context * ctx) {
        lock();
        for (auto & s : slots) {
            if (s.used && &s.ctx == ctx) {
                s.used = false;
                if (ctx->mem_buffer_owned) {
                    free(ctx->mem_buffer);
                }
                break;
            }
        }
        unlock();
    }

    static size_t used_mem(const context * ctx) { return end_of(ctx); }

    static size_t set_scratch(context * ctx, scratch s) {
        const size_t result = ctx->scratch.data != nullptr ? ctx->scratch.offs : 0;
        ctx->scratch = s;
        return result;
    }

    static void scratch_save(context * ctx) {
        ctx->scratch_save = ctx->scratch;
        ctx->scratch.data = nullptr;
    }

    static void scratch_load(context * ctx) { ctx->scratch = ctx->scratch_save; }

    static void print_object(const object * obj) {
        printf(" - %sobject: offset = %zu, size = %zu, next = %p\n", G::prefix, obj->offs, obj->size,
               (const void *) obj->next);
    }

    static void print_objects(const context * ctx) {
        printf("%s%s: objects in context %p:\n", G::prefix, __func__, (const void *) ctx);
        for (const object * obj = ctx->objects_begin; obj != nullptr; obj = obj->next) {
            print_object(obj);
        }
        printf("%s%s: --- end ---\n", G::prefix, __func__);
    }

    static void pool_message(const char * func, size_t needed, size_t available) {
        printf("%s%s: not enough space in the context's memory pool (needed %zu, available %zu)\n", G::prefix,
               func, needed, available);
    }

    // The bytes of a new tensor's data, rounded to kMemAlign; false when the
    // counts are negative, exceed kMaxElements or the size overflows.
    static bool data_bytes(type_t type, int n_dims, const ne_t * ne, size_t * bytes) {
        int64_t elements = 1;
        int64_t blocks   = 1;
        for (int i = 0; i < n_dims; ++i) {
            if (ne[i] < 0 || __builtin_mul_overflow(elements, (int64_t) ne[i], &elements)) {
                return false;
            }
            const int64_t count = i == 0 ? (int64_t) ne[0] / G::blck_size(type) : (int64_t) ne[i];
            if (__builtin_mul_overflow(blocks, count, &blocks)) {
                return false;
            }
        }
        uint64_t size;
        if (elements > G::kMaxElements || __builtin_mul_overflow((uint64_t) blocks, (uint64_t) G::type_size(type), &size) ||
            size > SIZE_MAX - (G::kMemAlign - 1)) {
            return false;
        }
        *bytes = (size + G::kMemAlign - 1) / G::kMemAlign * G::kMemAlign;
        return true;
    }

    static tensor * new_tensor_impl(context * ctx, type_t type, int n_dims, const ne_t * ne, void * data) {
        V1V2_ASSERT(n_dims >= 1 && n_dims <= V1V2_MAX_DIMS);
        const size_t cur_end = end_of(ctx);
        size_t       data_size;
        if (!data_bytes(type, n_dims, ne, &data_size)) {
            pool_message(__func__, SIZE_MAX, ctx->mem_size);
            return nullptr;
        }
        if (data != nullptr || G::no_alloc(ctx)) {
            data_size = 0;
        }

        const size_t record = sizeof(tensor);
        size_t       obj_size;
        if (ctx->scratch.data == nullptr || data != nullptr) {
            obj_size = data_size + record;
            size_t needed;
            if (__builtin_add_overflow(cur_end, obj_size + G::kObjectSize, &needed)) {
                needed = SIZE_MAX;
            }
            if (needed > ctx->mem_size) {
                pool_message(__func__, needed, ctx->mem_size);
                return nullptr;
            }
        } else {
            if (ctx->scratch.offs + data_size > ctx->scratch.size || ctx->scratch.offs > ctx->scratch.size) {
                printf("%s%s: not enough space in the scratch memory\n", G::prefix, __func__);
                return nullptr;
            }
            const size_t needed = cur_end + G::kObjectSize + record;
            if (needed > ctx->mem_size) {
                pool_message(__func__, needed, ctx->mem_size);
                return nullptr;
            }
            data = (char *) ctx->scratch.data + ctx->scratch.offs;
            ctx->scratch.offs += data_size;
            obj_size = record;
        }

        object * obj = (object *) ((char *) ctx->mem_buffer + cur_end);
        memset(obj, 0, sizeof(*obj));
        obj->offs = cur_end + G::kObjectSize;
        obj->size = obj_size;
        if (ctx->objects_end != nullptr) {
            ctx->objects_end->next = obj;
        } else {
            ctx->objects_begin = obj;
        }
        ctx->objects_end = obj;

        tensor * const result = (tensor *) ((char *) ctx->mem_buffer + obj->offs);
        if (G::kRoundPool) {
            V1V2_ASSERT(((uintptr_t) (result))%V1V2_MEM_ALIGN == 0);
        }
        memset(result, 0, sizeof(*result));
        result->type   = type;
        result->n_dims = n_dims;
        for (int i = 0; i < V1V2_MAX_DIMS; ++i) {
            result->ne[i] = i < n_dims ? ne[i] : 1;
        }
        if (data == nullptr && !G::no_alloc(ctx)) {
            data = result + 1;
        }
        result->data  = data;
        result->nb[0] = G::type_size(type);
        result->nb[1] = result->nb[0] * (result->ne[0] / G::blck_size(type));
        result->nb[2] = result->nb[1] * result->ne[1];
        result->nb[3] = result->nb[2] * result->ne[2];
        ctx->n_objects++;
        return result;
    }

    // A 1-D tensor of n elements that always has its data, since the
    // caller writes the values right away: no_alloc is parked around it.
    static tensor * new_with_data(context * ctx, type_t type, ne_t n) {
        const bool no_alloc = G::no_alloc(ctx);
        G::set_no_alloc(ctx, false);
        tensor * t = new_tensor_impl(ctx, type, 1, &n, nullptr);
        G::set_no_alloc(ctx, no_alloc);
        return t;
    }

    // The same, always in the pool: the scratch is parked too.
    static tensor * new_in_pool(context * ctx, type_t type, ne_t n) {
        scratch_save(ctx);
        tensor * t = new_with_data(ctx, type, n);
        scratch_load(ctx);
        return t;
    }

    // new_tensor_impl with 1 to 4 extents and no data
    template <class... N> static tensor * new_tensor_nd(context * ctx, type_t type, N... extents) {
        const ne_t ne[] = { (ne_t) extents... };
        return new_tensor_impl(ctx, type, (int) sizeof...(N), ne, nullptr);
    }

    static tensor * new_i32(context * ctx, int32_t value) {
        tensor * t = new_in_pool(ctx, G::kTypeI32, 1);
        return t == nullptr ? nullptr : fill(t, value, 0.0f, false);
    }

    static tensor * new_f32(context * ctx, float value) {
        tensor * t = new_in_pool(ctx, G::kTypeF32, 1);
        return t == nullptr ? nullptr : fill(t, 0, value, true);
    }

    // src's type and extents with storage of its own (contents not copied)
    static tensor * dup_tensor(context * ctx, const tensor * src) {
        return new_tensor_impl(ctx, src->type, src->n_dims, src->ne, nullptr);
    }

    static int64_t nrows(const tensor * t) { return (int64_t) t->ne[1] * t->ne[2] * t->ne[3]; }

    template <class V> static void fill_rows(tensor * t, V v) {
        const int64_t n = t->ne[0];
        for (int64_t r = 0; r < nrows(t); ++r) {
            V * row = (V *) ((char *) t->data + r * t->nb[1]);
            for (int64_t i = 0; i < n; ++i) {
                row[i] = v;
            }
        }
    }

    // Every element of the rows addressed by nb[1]; integer tensors take
    // the integer (float values truncated toward zero), F16 the half.
    static tensor * fill(tensor * t, int32_t iv, float fv, bool is_float) {
        const int32_t as_int   = is_float ? trunc_to_i32(fv) : iv;
        const float   as_float = is_float ? fv : (float) iv;
        switch (G::kind(t->type)) {
            case elem_kind::i8:  fill_rows<int8_t>(t, (int8_t) as_int); break;
            case elem_kind::i16: fill_rows<int16_t>(t, (int16_t) as_int); break;
            case elem_kind::i32: fill_rows<int32_t>(t, as_int); break;
            case elem_kind::f16: fill_rows<v1v2_fp16_t>(t, (v1v2_fp16_t) _cvtss_sh(as_float, _MM_FROUND_TO_NEAREST_INT)); break;
            case elem_kind::f32: fill_rows<float>(t, as_float); break;
            case elem_kind::block: V1V2_ASSERT(false); break;
            case elem_kind::none: break;
        }
        return t;
    }

    template <class V> static V * element(const tensor * tensor, int i) {
        return (V *) ((char *) tensor->data + (int64_t) i * tensor->nb[0]);
    }

    static float get_f32_1d(const tensor * tensor, int i) {
        switch (G::kind(tensor->type)) {
            case elem_kind::i8:
                V1V2_ASSERT(tensor->nb[0] == sizeof(int8_t));
                return *element<int8_t>(tensor, i);
            case elem_kind::i16:
                V1V2_ASSERT(tensor->nb[0] == sizeof(int16_t));
                return *element<int16_t>(tensor, i);
            case elem_kind::i32:
                V1V2_ASSERT(tensor->nb[0] == sizeof(int32_t));
                return (float) *element<int32_t>(tensor, i);
            case elem_kind::f16:
                V1V2_ASSERT(tensor->nb[0] == sizeof(v1v2_fp16_t));
                return _cvtsh_ss(*element<v1v2_fp16_t>(tensor, i));
            case elem_kind::f32:
                V1V2_ASSERT(tensor->nb[0] == sizeof(float));
                return *element<float>(tensor, i);
            case elem_kind::block: V1V2_ASSERT(false);
            case elem_kind::none: break;
        }
        return 0.0f;
    }

    static int32_t get_i32_1d(const tensor * tensor, int i) {
        switch (G::kind(tensor->type)) {
            case elem_kind::i8:
            case elem_kind::i16:
                return (int32_t) get_f32_1d(tensor, i);
            case elem_kind::i32:
                V1V2_ASSERT(tensor->nb[0] == sizeof(int32_t));
                return *element<int32_t>(tensor, i);
            case elem_kind::f16:
            case elem_kind::f32:
                return trunc_to_i32(get_f32_1d(tensor, i));
            case elem_kind::block: V1V2_ASSERT(false);
            case elem_kind::none: break;
        }
        return 0;
    }

    static void set_1d(const tensor * tensor, int i, int32_t iv, float fv, bool is_float) {
        const int32_t as_int   = is_float ? trunc_to_i32(fv) : iv;
        const float   as_float = is_float ? fv : (float) iv;
        switch (G::kind(tensor->type)) {
            case elem_kind::i8:
                V1V2_ASSERT(tensor->nb[0] == sizeof(int8_t));
                *element<int8_t>(tensor, i) = (int8_t) as_int;
                break;
            case elem_kind::i16:
                V1V2_ASSERT(tensor->nb[0] == sizeof(int16_t));
                *element<int16_t>(tensor, i) = (int16_t) as_int;
                break;
            case elem_kind::i32:
                V1V2_ASSERT(tensor->nb[0] == sizeof(int32_t));
                *element<int32_t>(tensor, i) = as_int;
                break;
            case elem_kind::f16:
                V1V2_ASSERT(tensor->nb[0] == sizeof(v1v2_fp16_t));
                *element<v1v2_fp16_t>(tensor, i) = (v1v2_fp16_t) _cvtss_sh(as_float, _MM_FROUND_TO_NEAREST_INT);
                break;
            case elem_kind::f32:
                V1V2_ASSERT(tensor->nb[0] == sizeof(float));
                *element<float>(tensor, i) = as_float;
                break;
            case elem_kind::block: V1V2_ASSERT(false);
            case elem_kind::none: break;
        }
    }
};

} // namespace v1v2
