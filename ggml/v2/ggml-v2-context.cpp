// What only the second generation's contexts have: the saved scratch, and
// the layout switch of the block types.

#include "ggml-v2-impl.h"

char quants_unshuffled = 0;

namespace ggml_v2 {

void scratch_save(context * ctx) { arena::scratch_save(ctx); }
void scratch_load(context * ctx) { arena::scratch_load(ctx); }

void set_quants_unshuffled(int unshuffled) { quants_unshuffled = (char) (unshuffled & 0xff); }
int get_quants_unshuffled() { return (unsigned char) quants_unshuffled; }

} // namespace ggml_v2
