// The stream server's concurrent map: the toolkit's read-mostly map (one implementation for
// both halves). Player sets key sessions by identity with an empty value.
#pragma once

#include <functional>
#include <variant>

#include "lib/pkg/conc/map.h"

namespace base {

template <class K, class V, class Hash = std::hash<K>, class Eq = std::equal_to<K>>
using Map = conc::Map<K, V, Hash, Eq>;

// The value of a set.
using Empty = std::monostate;

}  // namespace base
