// Start-up registration of the device API messages with the protocol-buffer runtime.
#pragma once

#include <expected>
#include <string>

namespace apidevice {

// Builds the descriptors of "device/device.proto" and "device/error.proto" in the runtime's
// generated pool and links every message type to its descriptor. Linking this into a program
// is what puts the two files in the pool; an error means they are missing or incomplete.
std::expected<void, std::string> Register();

}  // namespace apidevice
