/*
 * Turns the typed camera replies into JSON with nlohmann::json. One macro line per struct maps its
 * members to keys of the same name, and ToJSON starts the conversion at the outermost reply;
 * nested structs and vectors follow through their own mappings. The template's body lives here, so
 * the explicit instantiations at the end decide which reply types other source files can link
 * against. A new reply therefore needs a macro line for each new struct, placed after those of its
 * members, and an instantiation if it is passed to ToJSON directly.
 */
#include "lib/onvifsdk/pkg/onvif/client/replies_json.h"

#include <nlohmann/json.hpp>

namespace onvif {

// The macro defines to_json and from_json for the struct. They must be in namespace onvif, beside
// the types, because nlohmann finds them by argument-dependent lookup. Keep leaves before
// containers so that a nested mapping is already declared when it is needed. A member left out of
// its line compiles without complaint and is simply absent from the JSON, and renaming a member
// renames its key. In the reading direction, from_json throws when a listed key is missing.
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(AnalyticsCapabilities, XAddr, RuleSupport, AnalyticsModuleSupport)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(NetworkCapabilitiesExtension, Dot11Configuration)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(NetworkCapabilities, IPFilter, ZeroConfiguration, IPVersion6, DynDNS, Extension)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(OnvifVersion, Major, Minor)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(SystemCapabilitiesExtension, HttpFirmwareUpgrade, HttpSystemBackup, HttpSystemLogging, HttpSupportInformation)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(SystemCapabilities, DiscoveryResolve, DiscoveryBye, RemoteDiscovery, SystemBackup, SystemLogging, FirmwareUpgrade, SupportedVersions, Extension)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(IOCapabilitiesExtension, Auxiliary, AuxiliaryCommands)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(IOCapabilities, InputConnectors, RelayOutputs, Extension)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(SecurityCapabilitiesExtension, TLS1_0)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(SecurityCapabilities, TLS1_1, TLS1_2, OnboardKeyGeneration, AccessPolicyConfig, X_509Token, SAMLToken, KerberosToken, RELToken, Extension)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(DeviceCapabilities, XAddr, Network, System, IO, Security)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(EventCapabilities, XAddr, WSSubscriptionPolicySupport, WSPullPointSupport, WSPausableSubscriptionManagerInterfaceSupport)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(ImagingCapabilities, XAddr)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(RealTimeStreamingCapabilities, RTPMulticast, RTP_TCP, RTP_RTSP_TCP)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(ProfileCapabilities, MaximumNumberOfProfiles)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(MediaCapabilitiesExtension, ProfileCapabilities)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(MediaCapabilities, XAddr, StreamingCapabilities, Extension)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(PTZCapabilities, XAddr)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(DeviceIOCapabilities, XAddr, VideoSources, VideoOutputs, AudioSources, AudioOutputs, RelayOutputs)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(DisplayCapabilities, XAddr, FixedLayout)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(RecordingCapabilities, XAddr, ReceiverSource, MediaProfileSource, DynamicRecordings, DynamicTracks, MaxStringLength)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(SearchCapabilities, XAddr, MetadataSearch)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(ReplayCapabilities, XAddr)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(ReceiverCapabilities, XAddr, RTP_Multicast, RTP_TCP, RTP_RTSP_TCP, SupportedReceivers, MaximumRTSPURILength)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(AnalyticsDeviceCapabilities, XAddr, RuleSupport)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(CapabilitiesExtension, DeviceIO, Display, Recording, Search, Replay, Receiver, AnalyticsDevice)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Capabilities, Analytics, Device, Events, Imaging, Media, PTZ, Extension)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(DeviceInformation, Manufacturer, Model, FirmwareVersion, SerialNumber, HardwareId)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(PrefixedIPAddress, Address, PrefixLength)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(NetworkInterfaceInfo, Name, HwAddress, MTU)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(NetworkInterfaceConnectionSetting, AutoNegotiation, Speed, Duplex)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(NetworkInterfaceLink, AdminSettings, OperSettings, InterfaceType)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(IPv4Configuration, Manual, LinkLocal, FromDHCP, DHCP)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(IPv4NetworkInterface, Enabled, Config)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(IPv6Configuration, AcceptRouterAdvert, DHCP, Manual, LinkLocal, FromDHCP, FromRA)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(IPv6NetworkInterface, Enabled, Config)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Dot11SecurityConfiguration, Mode, Algorithm, Dot1X)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Dot11Configuration, SSID, Mode, Alias, Priority, Security)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(NetworkInterfaceExtension, InterfaceType, Dot11)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(NetworkInterface, Token, Enabled, Info, Link, IPv4, IPv6, Extension)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(UserCredential, UserName, Password)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(StorageConfigurationData, Type, LocalPath, StorageUri, User)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(StorageConfiguration, Token, Data)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Date, Year, Month, Day)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Time, Hour, Minute, Second)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(DateTime, Date, Time)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(TimeZone, TZ)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(SystemDateTime, DateTimeType, DaylightSavings, TimeZone, UTCDateTime, LocalDateTime)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(MediaUri, Uri, InvalidAfterConnect, InvalidAfterReboot, Timeout)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Vector2, X, Y, Space)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Vector1, X, Space)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(PTZSpeed, PanTilt, Zoom)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(PTZPreset, Token, Name, PTZPosition)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(PTZPresetTourPresetDetail, PresetToken, Home, PTZPosition)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(PTZPresetTourSpot, PresetDetail, Speed, StayTime)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(PTZPresetTourStatus, State, CurrentTourSpot)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(PTZPresetTourStartingCondition, RandomPresetOrder, RecurringTime, RecurringDuration, Direction)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(PresetTour, Token, Name, Status, AutoStart, StartingCondition, TourSpot)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(GetPresetToursResponse, PresetTour)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(IntRectangle, X, Y, Width, Height)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Rotate, Mode, Degree)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(VideoSourceConfigurationExtension, Rotate)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(VideoSourceConfiguration, Token, Name, UseCount, SourceToken, Bounds, Extension)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(AudioSourceConfiguration, Token, Name, UseCount, SourceToken)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(VideoResolution, Width, Height)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(VideoRateControl, FrameRateLimit, EncodingInterval, BitrateLimit)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Mpeg4Configuration, GovLength, Mpeg4Profile)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(H264Configuration, GovLength, H264Profile)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(IPAddress, Type, IPv4Address, IPv6Address)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(MulticastConfiguration, Address, Port, TTL, AutoStart)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(VideoEncoderConfiguration, Token, Name, UseCount, Encoding, Resolution, Quality, RateControl, MPEG4, H264, Multicast, SessionTimeout)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(AudioEncoderConfiguration, Token, Name, UseCount, Encoding, Bitrate, SampleRate, Multicast, SessionTimeout)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(SimpleItem, Name, Value)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(ElementItem, Name)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(ItemList, SimpleItem, ElementItem)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Config, Name, Type, Parameters)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(AnalyticsEngineConfiguration, AnalyticsModule)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(RuleEngineConfiguration, Rule)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(VideoAnalyticsConfiguration, Token, Name, UseCount, AnalyticsEngineConfiguration, RuleEngineConfiguration)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(FloatRange, Min, Max)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Space2DDescription, URI, XRange, YRange)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Space1DDescription, URI, XRange)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(PanTiltLimits, Range)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(ZoomLimits, Range)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(PTZConfiguration, Token, Name, UseCount, NodeToken, DefaultAbsolutePantTiltPositionSpace, DefaultAbsoluteZoomPositionSpace, DefaultRelativePanTiltTranslationSpace, DefaultRelativeZoomTranslationSpace, DefaultContinuousPanTiltVelocitySpace, DefaultContinuousZoomVelocitySpace, DefaultPTZSpeed, DefaultPTZTimeout, PanTiltLimits, ZoomLimits)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(PTZFilter, Status, Position)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(MetadataConfiguration, Token, Name, UseCount, PTZStatus, Analytics, Multicast, SessionTimeout, AnalyticsEngineConfiguration)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(AudioOutputConfiguration, Token, Name, UseCount, OutputToken, SendPrimacy, OutputLevel)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(AudioDecoderConfiguration, Token, Name, UseCount)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(ProfileExtension, AudioOutputConfiguration, AudioDecoderConfiguration)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Profile, Token, Fixed, Name, VideoSourceConfiguration, AudioSourceConfiguration, VideoEncoderConfiguration, AudioEncoderConfiguration, VideoAnalyticsConfiguration, PTZConfiguration, MetadataConfiguration, Extension)

template <class T>
nlohmann::json ToJSON(const T& reply) {
  // Parentheses matter: with braces, nlohmann may take the value as a one-element list and wrap it
  // in an array. Keys come out sorted, not in macro order: a Vector2 with X 0.5, Y -1 and an empty
  // Space dumps as {"Space":"","X":0.5,"Y":-1.0}. Defaults are written too, so the set of keys
  // doesn't depend on what the camera sent. Strings are not checked for valid UTF-8 here; a later
  // dump() with its default settings throws on bad bytes.
  return nlohmann::json(reply);
}

// An explicit instantiation emits the code for this one type. Without it, a caller in another
// source file that sees just the declaration compiles but fails to link. Even an empty
// Capabilities gives an object with its seven top-level keys.
template nlohmann::json ToJSON(const Capabilities&);
// This also serves GetDeviceInformationResponse, which is the same type; a second line for the
// alias would be a duplicate instantiation and an error.
template nlohmann::json ToJSON(const DeviceInformation&);
// One object, not an array, to match what ReadGetNetworkInterfacesResponse returns.
template nlohmann::json ToJSON(const NetworkInterface&);
// The JSON includes User with its UserName and Password, so the rule that these are never logged
// covers the resulting text as well.
template nlohmann::json ToJSON(const StorageConfiguration&);
template nlohmann::json ToJSON(const SystemDateTime&);
// Serves both the stream and the snapshot address, as the two calls share MediaUri.
template nlohmann::json ToJSON(const MediaUri&);
// The wrapper is kept, so the tour is found under the key PresetTour and not at the top level.
template nlohmann::json ToJSON(const GetPresetToursResponse&);
// A single profile gives an object; the vector form below gives an array of such objects. They are
// separate types to the template, so each needs its own line.
template nlohmann::json ToJSON(const Profile&);
// An empty vector becomes an empty array, not null, so a consumer can loop over the result without
// a special case.
template nlohmann::json ToJSON(const std::vector<Profile>&);
// Presets are instantiated in list form, matching ReadGetPresetsResponse. The elements use the
// PTZPreset mapping, so passing a single preset from another file would need a line of its own.
template nlohmann::json ToJSON(const std::vector<PTZPreset>&);
// For the replies that are plain text, such as those of ReadSystemRebootResponse and
// ReadSetPresetResponse. The result is a JSON string value: the text is not parsed as JSON, and an
// empty reply dumps as a pair of quotes.
template nlohmann::json ToJSON(const std::string&);

}  // namespace onvif
