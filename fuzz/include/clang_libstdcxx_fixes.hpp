// Forced into every translation unit of the fuzz build (clang 16 with GCC 12's standard
// library). The protocol's JSON value holds a vector of pairs of itself; clang checks whether
// that pair is implicitly default-constructible while the value is still being completed and
// fails where GCC does not. Saying so up front lets clang go on.
#pragma once

#include <type_traits>

namespace vantrel_shared::json {
struct Value;
}

template <>
struct std::__is_implicitly_default_constructible<vantrel_shared::json::Value> : std::true_type {};
