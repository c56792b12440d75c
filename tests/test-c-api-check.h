/* What every test of a C surface starts from: the table in which the
 * generated check (gen-api-check.py) takes the address of every function
 * the surface's headers declare, and the check that each one links. */

#ifndef LANTERN_TEST_C_API_CHECK_H
#define LANTERN_TEST_C_API_CHECK_H

#include <stdio.h>

extern const void * const lantern_api_functions[];
extern const unsigned lantern_api_function_count;

/* 1 when every declared function has an address; otherwise 0, having said
 * which has none. */
static inline int lantern_api_functions_link(void) {
    for (unsigned i = 0; i < lantern_api_function_count; i++) {
        if (lantern_api_functions[i] == NULL) {
            fprintf(stderr, "function %u has no address\n", i);
            return 0;
        }
    }
    return 1;
}

#endif
