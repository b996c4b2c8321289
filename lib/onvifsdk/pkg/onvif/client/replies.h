// The typed replies of the device, media and PTZ calls, shaped after the ONVIF schema, and their
// readers: each takes the operation's response element and matches children by local name
// (whatever prefix the camera uses) and attributes by name. Open extension points of the
// schema (elements of any content) are not kept. Plain C++ over pugixml, no I/O.
#pragma once

#include <string>
#include <vector>

#include <pugixml.hpp>

namespace onvif {

// ---- GetCapabilities ----

struct AnalyticsCapabilities {
  // These structs carry no mark of presence: false, 0 and an empty string are both the defaults
  // and values a camera can send. A caller can't tell a missing element from one that says false.
  std::string XAddr;
  bool RuleSupport = false, AnalyticsModuleSupport = false;
};
struct NetworkCapabilitiesExtension {
  bool Dot11Configuration = false;
};
// Members are held by value, so a nested struct must be complete before the one that holds it.
// Keep the leaves above their containers when adding types.
struct NetworkCapabilities {
  bool IPFilter = false, ZeroConfiguration = false, IPVersion6 = false, DynDNS = false;
  NetworkCapabilitiesExtension Extension;
};
struct OnvifVersion {
  int Major = 0, Minor = 0;
};
struct SystemCapabilitiesExtension {
  bool HttpFirmwareUpgrade = false, HttpSystemBackup = false, HttpSystemLogging = false,
       HttpSupportInformation = false;
};
struct SystemCapabilities {
  bool DiscoveryResolve = false, DiscoveryBye = false, RemoteDiscovery = false, SystemBackup = false,
       SystemLogging = false, FirmwareUpgrade = false;
  // A list, so an empty vector is a normal value here; check its size before taking the first
  // version.
  std::vector<OnvifVersion> SupportedVersions;
  SystemCapabilitiesExtension Extension;
};
struct IOCapabilitiesExtension {
  bool Auxiliary = false;
  std::vector<std::string> AuxiliaryCommands;
};
struct IOCapabilities {
  int InputConnectors = 0, RelayOutputs = 0;
  IOCapabilitiesExtension Extension;
};
// TLS1_0 sits in this extension while TLS1_1 and TLS1_2 are direct members of
// SecurityCapabilities, so a check of the supported TLS versions has to look in both places.
struct SecurityCapabilitiesExtension {
  bool TLS1_0 = false;
};
struct SecurityCapabilities {
  bool TLS1_1 = false, TLS1_2 = false, OnboardKeyGeneration = false, AccessPolicyConfig = false, X_509Token = false,
       SAMLToken = false, KerberosToken = false, RELToken = false;
  SecurityCapabilitiesExtension Extension;
};
struct DeviceCapabilities {
  std::string XAddr;
  NetworkCapabilities Network;
  SystemCapabilities System;
  IOCapabilities IO;
  SecurityCapabilities Security;
};
struct EventCapabilities {
  std::string XAddr;
  bool WSSubscriptionPolicySupport = false, WSPullPointSupport = false,
       WSPausableSubscriptionManagerInterfaceSupport = false;
};
struct ImagingCapabilities {
  std::string XAddr;
};
struct RealTimeStreamingCapabilities {
  bool RTPMulticast = false, RTP_TCP = false, RTP_RTSP_TCP = false;
};
struct ProfileCapabilities {
  int MaximumNumberOfProfiles = 0;
};
struct MediaCapabilitiesExtension {
  // The type is written with onvif:: because the member has the same name. Without the qualifier
  // the name would change its meaning inside the class, which C++ does not allow. The same form is
  // used further down wherever a member repeats its type's name.
  onvif::ProfileCapabilities ProfileCapabilities;
};
struct MediaCapabilities {
  std::string XAddr;
  RealTimeStreamingCapabilities StreamingCapabilities;
  MediaCapabilitiesExtension Extension;
};
struct PTZCapabilities {
  std::string XAddr;
};
struct DeviceIOCapabilities {
  std::string XAddr;
  // RelayOutputs is a separate count from the one in IOCapabilities. Both are kept as read and may
  // differ.
  int VideoSources = 0, VideoOutputs = 0, AudioSources = 0, AudioOutputs = 0, RelayOutputs = 0;
};
struct DisplayCapabilities {
  std::string XAddr;
  bool FixedLayout = false;
};
struct RecordingCapabilities {
  std::string XAddr;
  bool ReceiverSource = false, MediaProfileSource = false, DynamicRecordings = false, DynamicTracks = false;
  int MaxStringLength = 0;
};
struct SearchCapabilities {
  std::string XAddr;
  bool MetadataSearch = false;
};
struct ReplayCapabilities {
  std::string XAddr;
};
struct ReceiverCapabilities {
  std::string XAddr;
  // RTP_Multicast has an underscore here, while RealTimeStreamingCapabilities spells it
  // RTPMulticast. Member names become JSON keys, so the two spellings also show in the output.
  bool RTP_Multicast = false, RTP_TCP = false, RTP_RTSP_TCP = false;
  int SupportedReceivers = 0, MaximumRTSPURILength = 0;
};
struct AnalyticsDeviceCapabilities {
  std::string XAddr;
  bool RuleSupport = false;
};
// The services here are one level deeper than the main ones: the recording address is
// Extension.Recording.XAddr, while the media address is Media.XAddr.
struct CapabilitiesExtension {
  DeviceIOCapabilities DeviceIO;
  DisplayCapabilities Display;
  RecordingCapabilities Recording;
  SearchCapabilities Search;
  ReplayCapabilities Replay;
  ReceiverCapabilities Receiver;
  AnalyticsDeviceCapabilities AnalyticsDevice;
};
struct Capabilities {
  AnalyticsCapabilities Analytics;
  DeviceCapabilities Device;
  EventCapabilities Events;
  ImagingCapabilities Imaging;
  MediaCapabilities Media;
  PTZCapabilities PTZ;
  CapabilitiesExtension Extension;
};

// ---- GetDeviceInformation, SystemReboot ----

struct DeviceInformation {
  // GetDeviceInformationResponse is an alias of this struct, not a second type, so the two can't
  // be overloaded on and need just one JSON mapping.
  std::string Manufacturer, Model, FirmwareVersion, SerialNumber, HardwareId;
};
using GetDeviceInformationResponse = DeviceInformation;

// ---- GetNetworkInterfaces ----

struct PrefixedIPAddress {
  std::string Address;
  // PrefixLength counts the leading network bits: 24 leaves 8 of the 32 bits of an IPv4 address
  // for hosts.
  int PrefixLength = 0;
};
struct NetworkInterfaceInfo {
  std::string Name, HwAddress;
  int MTU = 0;
};
struct NetworkInterfaceConnectionSetting {
  bool AutoNegotiation = false;
  int Speed = 0;
  std::string Duplex;
};
struct NetworkInterfaceLink {
  // Two sets of the same shape: the settings configured for the link and those in operation. With
  // auto-negotiation they can differ, so don't read one for the other.
  NetworkInterfaceConnectionSetting AdminSettings, OperSettings;
  int InterfaceType = 0;
};
// Here just the manual addresses are a list, with room for one link-local and one DHCP address.
// IPv6Configuration keeps a list for each source.
struct IPv4Configuration {
  std::vector<PrefixedIPAddress> Manual;
  PrefixedIPAddress LinkLocal, FromDHCP;
  bool DHCP = false;
};
struct IPv4NetworkInterface {
  bool Enabled = false;
  IPv4Configuration Config;
};
struct IPv6Configuration {
  bool AcceptRouterAdvert = false;
  // Text naming a mode, unlike the bool DHCP of IPv4Configuration, so test its value and not just
  // whether it is set.
  std::string DHCP;
  std::vector<PrefixedIPAddress> Manual, LinkLocal, FromDHCP, FromRA;
};
struct IPv6NetworkInterface {
  bool Enabled = false;
  IPv6Configuration Config;
};
// A Wi-Fi setting; its pre-shared key is never read (nothing here needs it).
struct Dot11SecurityConfiguration {
  std::string Mode, Algorithm, Dot1X;
};
struct Dot11Configuration {
  std::string SSID, Mode, Alias, Priority;
  Dot11SecurityConfiguration Security;
};
struct NetworkInterfaceExtension {
  // NetworkInterfaceLink has an InterfaceType of its own. The two are stored apart and nothing
  // here keeps them equal.
  int InterfaceType = 0;
  std::vector<Dot11Configuration> Dot11;
};
// A camera's network interface; when it lists several, a later one overwrites what the earlier
// ones set.
struct NetworkInterface {
  std::string Token;
  bool Enabled = false;
  NetworkInterfaceInfo Info;
  NetworkInterfaceLink Link;
  IPv4NetworkInterface IPv4;
  IPv6NetworkInterface IPv6;
  NetworkInterfaceExtension Extension;
};

// ---- GetStorageConfigurations ----

struct UserCredential {
  std::string UserName, Password;  // the camera's own storage credentials: never logged
};
struct StorageConfigurationData {
  std::string Type, LocalPath, StorageUri;
  UserCredential User;
};
struct StorageConfiguration {
  std::string Token;
  StorageConfigurationData Data;
};

// ---- GetSystemDateAndTime ----

struct Date {
  // A default Date has month 0 and day 0, which no calendar date has, so an unset date can be
  // recognised. A default Time can't: 0:0:0 is also midnight.
  int Year = 0, Month = 0, Day = 0;
};
struct Time {
  int Hour = 0, Minute = 0, Second = 0;
};
struct DateTime {
  onvif::Date Date;
  onvif::Time Time;
};
struct TimeZone {
  std::string TZ;
};
struct SystemDateTime {
  std::string DateTimeType;
  bool DaylightSavings = false;
  onvif::TimeZone TimeZone;
  // Both times are stored as given; neither is worked out from the other with TimeZone or
  // DaylightSavings. If one is missing it stays at zeros.
  DateTime UTCDateTime, LocalDateTime;
};

// ---- GetStreamUri, GetSnapshotUri ----

struct MediaUri {
  std::string Uri;
  bool InvalidAfterConnect = false, InvalidAfterReboot = false;
  // Kept as the schema's duration text, such as PT60S for sixty seconds. A caller that needs a
  // number must parse it; the same goes for the other timeout, stay time and duration strings
  // below.
  std::string Timeout;
};

// ---- PTZ vectors, presets and tours ----

struct Vector2 {
  // Space names the coordinate space that X and Y belong to, so numbers from two vectors can be
  // compared only when their spaces agree.
  double X = 0, Y = 0;
  std::string Space;
};
struct Vector1 {
  double X = 0;
  std::string Space;
};
// A speed and a position vector have the same shape.
struct PTZSpeed {
  // All zeros is the default and also a real position or a zero speed, so it doesn't show that the
  // vector was missing.
  Vector2 PanTilt;
  Vector1 Zoom;
};
using PTZVector = PTZSpeed;

struct PTZPreset {
  std::string Token, Name;
  PTZVector PTZPosition;
};

struct PTZPresetTourPresetDetail {
  // PresetToken, Home and PTZPosition are different ways to name the spot. All three are stored
  // side by side, so the reader of this struct must choose which one applies.
  std::string PresetToken;
  bool Home = false;
  PTZVector PTZPosition;
};
struct PTZPresetTourSpot {
  PTZPresetTourPresetDetail PresetDetail;
  PTZSpeed Speed;
  std::string StayTime;
};
struct PTZPresetTourStatus {
  std::string State;
  // A whole spot held by value, separate from the entries of PresetTour::TourSpot; changing one
  // does not change the other.
  PTZPresetTourSpot CurrentTourSpot;
};
struct PTZPresetTourStartingCondition {
  bool RandomPresetOrder = false;
  int RecurringTime = 0;
  std::string RecurringDuration, Direction;
};
struct PresetTour {
  std::string Token, Name;
  PTZPresetTourStatus Status;
  bool AutoStart = false;
  PTZPresetTourStartingCondition StartingCondition;
  std::vector<PTZPresetTourSpot> TourSpot;
};
struct GetPresetToursResponse {
  // Room for a single tour, not a list, so callers and the JSON see one object under PresetTour.
  onvif::PresetTour PresetTour;
};

// ---- GetProfiles ----

struct IntRectangle {
  int X = 0, Y = 0, Width = 0, Height = 0;
};
struct Rotate {
  std::string Mode;
  int Degree = 0;
};
struct VideoSourceConfigurationExtension {
  onvif::Rotate Rotate;
};
struct VideoSourceConfiguration {
  std::string Token, Name;
  int UseCount = 0;
  // Token identifies this configuration and SourceToken the physical source it draws on. They are
  // not interchangeable in later calls.
  std::string SourceToken;
  IntRectangle Bounds;
  VideoSourceConfigurationExtension Extension;
};
struct AudioSourceConfiguration {
  std::string Token, Name;
  int UseCount = 0;
  std::string SourceToken;
};
struct VideoResolution {
  int Width = 0, Height = 0;
};
struct VideoRateControl {
  int FrameRateLimit = 0, EncodingInterval = 0, BitrateLimit = 0;
};
struct Mpeg4Configuration {
  int GovLength = 0;
  std::string Mpeg4Profile;
};
struct H264Configuration {
  int GovLength = 0;
  std::string H264Profile;
};
struct IPAddress {
  // Type tells which of the two address strings is meant; the other can stay empty.
  std::string Type, IPv4Address, IPv6Address;
};
struct MulticastConfiguration {
  IPAddress Address;
  int Port = 0, TTL = 0;
  bool AutoStart = false;
};
struct VideoEncoderConfiguration {
  std::string Token, Name;
  int UseCount = 0;
  std::string Encoding;
  VideoResolution Resolution;
  double Quality = 0;
  VideoRateControl RateControl;
  // Both codec blocks are present whatever Encoding says. Read Encoding first: a block the camera
  // did not send holds GovLength 0 and an empty profile.
  Mpeg4Configuration MPEG4;
  H264Configuration H264;
  MulticastConfiguration Multicast;
  std::string SessionTimeout;
};
struct AudioEncoderConfiguration {
  std::string Token, Name;
  int UseCount = 0;
  std::string Encoding;
  int Bitrate = 0, SampleRate = 0;
  MulticastConfiguration Multicast;
  std::string SessionTimeout;
};
struct SimpleItem {
  // Value stays text since the parameter's type isn't known here; "10" is not turned into a
  // number.
  std::string Name, Value;
};
struct ElementItem {
  // Just the name is kept, as the element's content is open in the schema. A configuration with
  // such items can't be rebuilt in full from this struct.
  std::string Name;
};
struct ItemList {
  std::vector<onvif::SimpleItem> SimpleItem;
  std::vector<onvif::ElementItem> ElementItem;
};
struct Config {
  std::string Name, Type;
  ItemList Parameters;
};
struct AnalyticsEngineConfiguration {
  // Modules and rules share the Config shape: a name, a type and parameters. The wrapper struct
  // keeps the nesting of the schema.
  std::vector<Config> AnalyticsModule;
};
struct RuleEngineConfiguration {
  std::vector<Config> Rule;
};
struct VideoAnalyticsConfiguration {
  std::string Token, Name;
  int UseCount = 0;
  onvif::AnalyticsEngineConfiguration AnalyticsEngineConfiguration;
  onvif::RuleEngineConfiguration RuleEngineConfiguration;
};
struct FloatRange {
  // A default range is the single point 0, not an unlimited one: clamping 0.5 to it gives 0. Check
  // that limits were given before applying them.
  double Min = 0, Max = 0;
};
struct Space2DDescription {
  std::string URI;
  FloatRange XRange, YRange;
};
struct Space1DDescription {
  std::string URI;
  FloatRange XRange;
};
struct PanTiltLimits {
  Space2DDescription Range;
};
struct ZoomLimits {
  Space1DDescription Range;
};
struct PTZConfiguration {
  std::string Token, Name;
  int UseCount = 0;
  // PantTilt is the ONVIF schema's own spelling. The member name is also the JSON key, so
  // respelling it would change the output.
  std::string NodeToken, DefaultAbsolutePantTiltPositionSpace, DefaultAbsoluteZoomPositionSpace,
      DefaultRelativePanTiltTranslationSpace, DefaultRelativeZoomTranslationSpace,
      DefaultContinuousPanTiltVelocitySpace, DefaultContinuousZoomVelocitySpace;
  PTZSpeed DefaultPTZSpeed;
  std::string DefaultPTZTimeout;
  onvif::PanTiltLimits PanTiltLimits;
  onvif::ZoomLimits ZoomLimits;
};
struct PTZFilter {
  bool Status = false, Position = false;
};
struct MetadataConfiguration {
  std::string Token, Name;
  int UseCount = 0;
  // Two flags saying which PTZ data goes into the metadata stream, not the PTZ state itself.
  PTZFilter PTZStatus;
  bool Analytics = false;
  MulticastConfiguration Multicast;
  std::string SessionTimeout;
  onvif::AnalyticsEngineConfiguration AnalyticsEngineConfiguration;
};
struct AudioOutputConfiguration {
  std::string Token, Name;
  int UseCount = 0;
  std::string OutputToken, SendPrimacy;
  int OutputLevel = 0;
};
struct AudioDecoderConfiguration {
  std::string Token, Name;
  int UseCount = 0;
};
struct ProfileExtension {
  onvif::AudioOutputConfiguration AudioOutputConfiguration;
  onvif::AudioDecoderConfiguration AudioDecoderConfiguration;
};
struct Profile {
  // The token is what later calls use to refer to the profile; Name is a label and should not be
  // used as a key.
  std::string Token;
  bool Fixed = false;
  std::string Name;
  // Each configuration is held by value, so a profile without, say, PTZ still has a
  // PTZConfiguration. An empty Token in it is the practical sign that none was attached.
  onvif::VideoSourceConfiguration VideoSourceConfiguration;
  onvif::AudioSourceConfiguration AudioSourceConfiguration;
  onvif::VideoEncoderConfiguration VideoEncoderConfiguration;
  onvif::AudioEncoderConfiguration AudioEncoderConfiguration;
  onvif::VideoAnalyticsConfiguration VideoAnalyticsConfiguration;
  onvif::PTZConfiguration PTZConfiguration;
  onvif::MetadataConfiguration MetadataConfiguration;
  ProfileExtension Extension;
};

// ---- Readers: each takes the operation's response element (an empty node gives empty) ----

Capabilities ReadGetCapabilitiesResponse(const pugi::xml_node& response);
// The results own their strings and keep no pugixml nodes, so the document behind the response may
// be destroyed once a reader returns. This goes for all the readers here.
DeviceInformation ReadGetDeviceInformationResponse(const pugi::xml_node& response);
NetworkInterface ReadGetNetworkInterfacesResponse(const pugi::xml_node& response);
StorageConfiguration ReadGetStorageConfigurationsResponse(const pugi::xml_node& response);
// The signatures carry no error: an empty node and a response without content can look alike. A
// caller that must tell them apart has to test the node first.
SystemDateTime ReadGetSystemDateAndTimeResponse(const pugi::xml_node& response);
std::string ReadSystemRebootResponse(const pugi::xml_node& response);
// Returns a vector, so no profiles means an empty one; test for that before taking the first.
std::vector<Profile> ReadGetProfilesResponse(const pugi::xml_node& response);
// GetStreamUriResponse and GetSnapshotUriResponse.
MediaUri ReadMediaUriResponse(const pugi::xml_node& response);
std::vector<PTZPreset> ReadGetPresetsResponse(const pugi::xml_node& response);
// The result is a bare string with no struct around it, as with ReadSystemRebootResponse, and it
// is empty for an empty node.
std::string ReadSetPresetResponse(const pugi::xml_node& response);
GetPresetToursResponse ReadGetPresetToursResponse(const pugi::xml_node& response);

}  // namespace onvif
