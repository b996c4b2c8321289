// JSON text pieces of a log line.
#pragma once

#include <string>
#include <string_view>

#include "lib/pkg/logger/slog.h"

namespace logger {

// Appends s as a JSON string; invalid UTF-8 becomes U+FFFD so every line stays valid JSON.
void AppendJSONString(std::string& out, std::string_view s);
// Appends the value in its log form (duration: seconds with a fraction; time: the ts form).
void AppendJSONValue(std::string& out, const slog::Value& v);
// Appends ,"key":value for each attribute.
void AppendAttrs(std::string& out, std::span<const slog::Attr> attrs);

}  // namespace logger
