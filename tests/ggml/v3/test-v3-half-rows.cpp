// The half rows of the v3 traits table, tested as the current generation's
// (../core/half-row-cases.h), compiled here under the v3 names.

#define HALF_ROW_SUITE(name) V3##name
#include "../core/half-row-cases.h"
