#include "api/device/catalogue.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "device/device.pb.h"
#include "device/error.pb.h"

namespace apidevice {

namespace {

namespace pb = google::protobuf;

// Every message type of d and below, each resolved to its generated prototype.
int LinkTypes(const pb::Descriptor* d) {
  int n = pb::MessageFactory::generated_factory()->GetPrototype(d) ? 1 : 0;
  for (int i = 0; i < d->nested_type_count(); ++i) n += LinkTypes(d->nested_type(i));
  return n;
}

}  // namespace

std::expected<void, std::string> Register() {
  // Naming the generated descriptors keeps both files' objects (and their registration) in
  // the program.
  const pb::FileDescriptor* device = api::device::ReplyOK::descriptor()->file();
  const pb::FileDescriptor* error = api::device::ErrorReason_descriptor()->file();
  const auto* pool = pb::DescriptorPool::generated_pool();
  if (pool->FindFileByName("device/device.proto") != device || pool->FindFileByName("device/error.proto") != error)
    return std::unexpected("device API schemas are not registered");
  int messages = 0;
  for (int i = 0; i < device->message_type_count(); ++i) messages += LinkTypes(device->message_type(i));
  if (messages != 96 || device->service_count() != 1 || error->enum_type_count() != 1)
    return std::unexpected("device API schemas are incomplete: " + std::to_string(messages) + " message types");
  // The serving-status names are read once here so their tables exist before any caller.
  if (api::device::HealthCheckResponse_ServingStatus_Name(api::device::HealthCheckResponse::SERVING) != "SERVING")
    return std::unexpected("device API serving status table is wrong");
  return {};
}

}  // namespace apidevice
