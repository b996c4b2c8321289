// Replies of the /cascades routes (superior platforms and the channels shared with them); the
// handlers are methods of the device API (cascade.cc).
#pragma once

#include <string>

#include "internal/core/cascade/core.h"
#include "lib/pkg/fn/reflect.h"
#include "lib/pkg/web/jsonx.h"
#include "lib/pkg/web/time_codec.h"

namespace api {

struct cascadeListOutput {
  jsonx::Array<cascade::app::FindCascadesOutput> Items;
};

struct cascadeIDOutput {
  std::string CascadeID;
};

struct cascadeStatusOutput {
  std::string Status;
};

struct editCustomIDForChannelOutput {
  std::string ChannelID, CustomID;
  bool Enable = false;
  bool IsRepeat = false;
};

}  // namespace api

OMB_REFLECT(api::cascadeListOutput, OMB_FIELD(api::cascadeListOutput, Items, "Items", R"(json:"items")"));
OMB_REFLECT(api::cascadeIDOutput, OMB_FIELD(api::cascadeIDOutput, CascadeID, "CascadeID", R"(json:"cascade_id")"));
OMB_REFLECT(api::cascadeStatusOutput, OMB_FIELD(api::cascadeStatusOutput, Status, "Status", R"(json:"status")"));
OMB_REFLECT(api::editCustomIDForChannelOutput,
            OMB_FIELD(api::editCustomIDForChannelOutput, ChannelID, "ChannelID", R"(json:"channel_id")"),
            OMB_FIELD(api::editCustomIDForChannelOutput, CustomID, "CustomID", R"(json:"custom_id")"),
            OMB_FIELD(api::editCustomIDForChannelOutput, Enable, "Enable", R"(json:"enable")"),
            OMB_FIELD(api::editCustomIDForChannelOutput, IsRepeat, "IsRepeat", R"(json:"is_repeat")"));
