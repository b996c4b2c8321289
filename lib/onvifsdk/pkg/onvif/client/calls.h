// The typed ONVIF calls of the device, media and PTZ services: a request record written as
// XML, sent through Device::CallMethod, and the reply decoded by local names.
#pragma once

#include <string>
#include <vector>

#include "lib/onvifsdk/pkg/onvif/client/device.h"

namespace onvif {

struct Capabilities {
  struct Media {
    std::string XAddr;
    bool RTPMulticast = false, RTP_TCP = false, RTP_RTSP_TCP = false;
  };
  std::string AnalyticsXAddr, DeviceXAddr, EventsXAddr, ImagingXAddr, PTZXAddr;
  Media Media;
};

struct DeviceInformation {
  std::string Manufacturer, Model, FirmwareVersion, SerialNumber, HardwareId;
};

struct Profile {
  std::string Token, Name;
  bool Fixed = false;
};

struct MediaUri {
  std::string Uri, Timeout;
  bool InvalidAfterConnect = false, InvalidAfterReboot = false;
};

struct Vector2 {
  double X = 0, Y = 0;
  std::string Space;
};
struct Vector1 {
  double X = 0;
  std::string Space;
};
struct PTZSpeed {
  Vector2 PanTilt;
  Vector1 Zoom;
};

struct PTZPreset {
  std::string Token, Name;
  double PanX = 0, TiltY = 0, ZoomX = 0;
};

struct PrefixedIPAddress {
  std::string Address;
  int PrefixLength = 0;
};

// A camera's network interface; when it lists several, a later one overwrites what the earlier
// ones set.
struct NetworkInterface {
  std::string Token;
  bool Enabled = false;
  struct {
    std::string Name, HwAddress;
    int MTU = 0;
  } Info;
  struct LinkSettings {
    bool AutoNegotiation = false;
    int Speed = 0;
    std::string Duplex;
  };
  struct {
    LinkSettings AdminSettings, OperSettings;
    int InterfaceType = 0;
  } Link;
  struct {
    bool Enabled = false;
    struct {
      std::vector<PrefixedIPAddress> Manual;
      PrefixedIPAddress LinkLocal, FromDHCP;
      bool DHCP = false;
    } Config;
  } IPv4;
  struct {
    bool Enabled = false;
    struct {
      bool AcceptRouterAdvert = false;
      std::string DHCP;
      std::vector<PrefixedIPAddress> Manual, LinkLocal, FromDHCP, FromRA;
    } Config;
  } IPv6;
  struct {
    int InterfaceType = 0;
  } Extension;
};

struct StorageConfiguration {
  std::string Token;
  struct {
    std::string Type, LocalPath, StorageUri;
    struct {
      std::string UserName, Password;  // the camera's own storage credentials: never logged
    } User;
  } Data;
};

struct DateTime {
  struct {
    int Year = 0, Month = 0, Day = 0;
  } Date;
  struct {
    int Hour = 0, Minute = 0, Second = 0;
  } Time;
};

struct SystemDateTime {
  std::string DateTimeType;
  bool DaylightSavings = false;
  struct {
    std::string TZ;
  } TimeZone;
  DateTime UTCDateTime, LocalDateTime;
};

struct PresetTour {
  std::string Token, Name;
  struct {
    std::string State, CurrentTourSpot;
  } Status;
  bool AutoStart = false;
  struct {
    int RecurringTime = 0;
    std::string RecurringDuration, Direction;
    bool RandomPresetOrder = false;
  } StartingCondition;
  struct Spot {
    std::string PresetToken, StayTime;
  };
  std::vector<Spot> TourSpot;
};
struct GetPresetToursResponse {
  onvif::PresetTour PresetTour;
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
boost::asio::awaitable<Result<MediaUri>> Call_GetStreamUri(Device d, std::string stream, std::string protocol,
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
