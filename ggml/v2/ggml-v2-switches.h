// The second generation's answers to the switches of the sources it shares
// with the first (ggml/v1v2-core): read in front of those, and taken back
// with their words by v1v2-names-end.h. No include guard.

// element counts of the records and of the callers
#define V1V2_GEN_NE_T int64_t
// contexts may hold tensors without data (no_alloc)
#define V1V2_GEN_NO_ALLOC 1
// an owned pool is rounded up to MEM_ALIGN and aligned to it, and pools and
// records are asserted aligned
#define V1V2_GEN_ROUND_POOL 1
// a view keeps its source's strides
#define V1V2_GEN_VIEW_KEEPS_STRIDES 1
// the GPU offload seam (ggml-v2-offload.h): started with each context, and
// BLAS answers whether a build compiles an offload in
#define V1V2_GEN_OFFLOAD_SEAM 1
// a built graph carries the default thread count; a compute takes at least
// one thread
#define V1V2_GEN_BUILD_THREADS GGML_V2_DEFAULT_N_THREADS
#define V1V2_GEN_DEFAULT_THREADS 0
// the work buffer's count is 64-bit like every count
#define V1V2_GEN_WORK_COUNT_CHECK 0
// the workers spin with the processor's pause hint
#define V1V2_GEN_PAUSE 1
// the attention scale 1/sqrt(D) in single precision; the four partial sums
// of the exponentials joined in double and 1/sum formed in double
#define V1V2_GEN_FUSED_SCALE_IN_DOUBLE 0
#define V1V2_GEN_FUSED_NARROW_EACH_PARTIAL 0
// the optimizers build the backward graph with keep (fresh gradients,
// in-place accumulation)
#define V1V2_GEN_OPT_KEEP 1
