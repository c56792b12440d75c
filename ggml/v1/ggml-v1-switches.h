// The first generation's answers to the switches of the sources it shares
// with the second (ggml/v1v2-core): read in front of those, and taken back
// with their words by v1v2-names-end.h. No include guard.

// element counts of the records and of the callers
#define V1V2_GEN_NE_T int32_t
// contexts always hold their tensors' data (no no_alloc mode)
#define V1V2_GEN_NO_ALLOC 0
// an owned pool is a plain allocation of the size asked for
#define V1V2_GEN_ROUND_POOL 0
// a view's strides are computed afresh
#define V1V2_GEN_VIEW_KEEPS_STRIDES 0
// no GPU offload
#define V1V2_GEN_OFFLOAD_SEAM 0
// a built graph leaves the thread count to the compute, which makes it 8
#define V1V2_GEN_BUILD_THREADS 0
#define V1V2_GEN_DEFAULT_THREADS 8
// the work buffer's byte count must fit the 32-bit element count
#define V1V2_GEN_WORK_COUNT_CHECK 1
// the workers spin bare
#define V1V2_GEN_PAUSE 0
// the attention scale 1/sqrt(D) formed in double and narrowed; the four
// partial sums of the exponentials joined in float, narrowed after each
// addition, and 1/sum in float
#define V1V2_GEN_FUSED_SCALE_IN_DOUBLE 1
#define V1V2_GEN_FUSED_NARROW_EACH_PARTIAL 1
// the optimizers build the backward graph without keep
#define V1V2_GEN_OPT_KEEP 0
