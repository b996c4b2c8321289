// The typed ONVIF calls of the device, media and PTZ services: a request record written as
// XML, sent through Device::CallMethod, and the reply decoded by local names.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "lib/onvifsdk/pkg/onvif/client/device.h"
#include "lib/onvifsdk/pkg/onvif/client/replies.h"

namespace onvif {

// A stream setup's transport: the protocol and an optional tunnel it travels in.
struct Transport {
  std::string Protocol;
  std::shared_ptr<const Transport> Tunnel;  // none: no onvif:Tunnel element
};

struct RelativeMove {
  std::string ProfileToken;
  PTZSpeed Translation;  // a vector: same shape, written without a prefix
  PTZSpeed Speed;
};

// Shortest text that reads back as the same double; exponent form below 0.0001 and from 1e6.
std::string FormatNumber(double v);

namespace sdkdevice {
boost::asio::awaitable<Result<Capabilities>> Call_GetCapabilities(Device d, std::string category);
boost::asio::awaitable<Result<DeviceInformation>> Call_GetDeviceInformation(Device d);
boost::asio::awaitable<Result<NetworkInterface>> Call_GetNetworkInterfaces(Device d);
boost::asio::awaitable<Result<StorageConfiguration>> Call_GetStorageConfigurations(Device d);
boost::asio::awaitable<Result<SystemDateTime>> Call_GetSystemDateAndTime(Device d);
// The device's message.
boost::asio::awaitable<Result<std::string>> Call_SystemReboot(Device d);
}  // namespace sdkdevice

namespace sdkmedia {
boost::asio::awaitable<Result<std::vector<Profile>>> Call_GetProfiles(Device d);
// A null tunnel leaves onvif:Tunnel out.
boost::asio::awaitable<Result<MediaUri>> Call_GetStreamUri(Device d, std::string stream, std::string protocol,
                                                           std::shared_ptr<const Transport> tunnel,
                                                           std::string profileToken);
boost::asio::awaitable<Result<MediaUri>> Call_GetSnapshotUri(Device d, std::string profileToken);
}  // namespace sdkmedia

namespace sdkptz {
// An empty timeout leaves tptz:Timeout out.
boost::asio::awaitable<Result<void>> Call_ContinuousMove(Device d, std::string profileToken, PTZSpeed velocity,
                                                         std::string timeout);
boost::asio::awaitable<Result<void>> Call_RelativeMove(Device d, RelativeMove req);
boost::asio::awaitable<Result<void>> Call_Stop(Device d, std::string profileToken, bool panTilt, bool zoom);
boost::asio::awaitable<Result<std::vector<PTZPreset>>> Call_GetPresets(Device d, std::string profileToken);
// An empty preset token leaves tptz:PresetToken out; gives the token of the reply.
boost::asio::awaitable<Result<std::string>> Call_SetPreset(Device d, std::string profileToken,
                                                           std::string presetName, std::string presetToken);
boost::asio::awaitable<Result<void>> Call_GotoPreset(Device d, std::string profileToken,
                                                     std::string presetToken, PTZSpeed speed);
boost::asio::awaitable<Result<void>> Call_RemovePreset(Device d, std::string profileToken,
                                                       std::string presetToken);
boost::asio::awaitable<Result<GetPresetToursResponse>> Call_GetPresetTours(Device d, std::string profileToken);
}  // namespace sdkptz

}  // namespace onvif
