#pragma once

// Debian's JSON library under the ABI namespace of the 3.11.3 release the
// loader is written against (json_abi_v3_11_3), so its types carry the same
// names whichever 3.11 release is installed.

#define NLOHMANN_JSON_NAMESPACE nlohmann::json_abi_v3_11_3
#define NLOHMANN_JSON_NAMESPACE_BEGIN \
    namespace nlohmann {              \
    inline namespace json_abi_v3_11_3 {
#define NLOHMANN_JSON_NAMESPACE_END \
    }                               \
    }

#include <nlohmann/json.hpp>
