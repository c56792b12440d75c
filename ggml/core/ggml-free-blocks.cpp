// The free-block rules of the graph allocators: a list of free ranges
// sorted by offset, never two touching, from which a request takes the
// smallest block that holds it (the later of equal sizes, the last block
// only when no other fits), and into which a released range merges with its
// neighbours. Every generation's allocator places tensors by these rules.

#include "ggml-free-blocks.h"

#include <stdlib.h>

namespace GGML_NS {

size_t free_blocks_aligned_size(size_t size, size_t alignment) {
    const size_t rem = size % alignment;
    return rem == 0 ? size : size + (alignment - rem);
}

static void remove_block(struct ggml_dyn_tallocr * alloc, int i) {
    for (int j = i; j < alloc->n_free_blocks - 1; j++) {
        alloc->free_blocks[j] = alloc->free_blocks[j + 1];
    }
    alloc->n_free_blocks--;
}

bool free_blocks_take(struct ggml_dyn_tallocr * alloc, size_t size, size_t * offset, size_t * max_avail) {
    size = free_blocks_aligned_size(size, alloc->alignment);

    // best fit among all blocks but the last one; the later of equal sizes
    size_t largest = 0;
    int best_fit_block = -1;
    size_t best_fit_size = SIZE_MAX;
    for (int i = 0; i < alloc->n_free_blocks - 1; i++) {
        struct free_block * block = &alloc->free_blocks[i];
        largest = block->size > largest ? block->size : largest;
        if (block->size >= size && block->size <= best_fit_size) {
            best_fit_block = i;
            best_fit_size = block->size;
        }
    }

    if (best_fit_block == -1 && alloc->n_free_blocks > 0) {
        struct free_block * block = &alloc->free_blocks[alloc->n_free_blocks - 1];
        largest = block->size > largest ? block->size : largest;
        if (block->size >= size) {
            best_fit_block = alloc->n_free_blocks - 1;
        }
    }
    if (best_fit_block == -1) {
        *max_avail = largest;
        return false;
    }

    struct free_block * block = &alloc->free_blocks[best_fit_block];
    *offset = block->offset;
    block->offset += size;
    block->size   -= size;
    if (block->size == 0) {
        remove_block(alloc, best_fit_block);
    }

    alloc->max_size = *offset + size > alloc->max_size ? *offset + size : alloc->max_size;
    return true;
}

bool free_blocks_give(struct ggml_dyn_tallocr * alloc, size_t offset, size_t size) {
    size = free_blocks_aligned_size(size, alloc->alignment);

    // merge with a neighbour where possible
    for (int i = 0; i < alloc->n_free_blocks; i++) {
        struct free_block * block = &alloc->free_blocks[i];
        if (block->offset + block->size == offset) {
            block->size += size;
            if (i < alloc->n_free_blocks - 1 && block->offset + block->size == alloc->free_blocks[i + 1].offset) {
                block->size += alloc->free_blocks[i + 1].size;
                remove_block(alloc, i + 1);
            }
            return true;
        }
        if (offset + size == block->offset) {
            block->offset = offset;
            block->size  += size;
            if (i > 0 && alloc->free_blocks[i - 1].offset + alloc->free_blocks[i - 1].size == block->offset) {
                alloc->free_blocks[i - 1].size += block->size;
                remove_block(alloc, i);
            }
            return true;
        }
    }

    if (alloc->n_free_blocks == MAX_FREE_BLOCKS) {
        return false;
    }

    int insert_pos = 0;
    while (insert_pos < alloc->n_free_blocks && alloc->free_blocks[insert_pos].offset < offset) {
        insert_pos++;
    }
    for (int i = alloc->n_free_blocks; i > insert_pos; i--) {
        alloc->free_blocks[i] = alloc->free_blocks[i - 1];
    }
    alloc->free_blocks[insert_pos].offset = offset;
    alloc->free_blocks[insert_pos].size   = size;
    alloc->n_free_blocks++;
    return true;
}

bool op_can_inplace(enum ggml_op op) {
    switch (op) {
        case GGML_OP_SCALE:
        case GGML_OP_DIAG_MASK_ZERO:
        case GGML_OP_DIAG_MASK_INF:
        case GGML_OP_ADD:
        case GGML_OP_ADD1:
        case GGML_OP_SUB:
        case GGML_OP_MUL:
        case GGML_OP_DIV:
        case GGML_OP_SQR:
        case GGML_OP_SQRT:
        case GGML_OP_LOG:
        case GGML_OP_UNARY:
        case GGML_OP_ROPE:
        case GGML_OP_RMS_NORM:
        case GGML_OP_SOFT_MAX:
#if GGML_GEN_CONT_IN_PLACE
        case GGML_OP_CONT:
#endif
            return true;
        default:
            return false;
    }
}

} // namespace GGML_NS
