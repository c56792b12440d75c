// Every row of the v1 export table is a function of the shared library
// under its name, and so are the half tables.

#include "ggml-v1-impl.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <string>
#include <vector>

namespace {

struct exported {
    const char * name;
    const void * address;
};

#define GGML_V1_FN(result, name, params, impl, args) { #name, (const void *) &name },
const exported k_table[] = {
#include "ggml-v1-exports.inc"
};
#undef GGML_V1_FN

TEST(V1Exports, EveryTableRowIsExportedFromTheSharedLibrary) {
    void * lib = dlopen(LANTERN_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    std::vector<std::string> missing;
    for (const exported & e : k_table) {
        EXPECT_NE(e.address, nullptr) << e.name;
        if (dlsym(lib, e.name) == nullptr) {
            missing.push_back(e.name);
        }
    }
    for (const char * data : { "ggml_v1_table_f32_f16", "ggml_v1_table_gelu_f16", "ggml_v1_table_exp_f16" }) {
        if (dlsym(lib, data) == nullptr) {
            missing.push_back(data);
        }
    }
    EXPECT_TRUE(missing.empty()) << "not exported: " << testing::PrintToString(missing);
    EXPECT_EQ(std::size(k_table), 51u);
    dlclose(lib);
}

} // namespace
