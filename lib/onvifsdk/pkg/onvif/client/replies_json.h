// The JSON form of the typed replies, as the device API writes them: objects keyed by exactly
// the records' field names, lists as arrays.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "lib/onvifsdk/pkg/onvif/client/replies.h"

namespace onvif {

// Defined for every reply record of replies.h and for lists of profiles and presets.
template <class T>
nlohmann::json ToJSON(const T& reply);

}  // namespace onvif
