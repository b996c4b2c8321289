// The stream server's configuration record, one per start. The manager keeps it and every
// group, listener and handler reads it; only the storage part (Bootstrap) changes while running.
//
// Two forms of every key: the TOML key of vaz.toml is the field name (matched without regard
// to case), the JSON key of the standalone form is the json tag. Embedded parts (members named
// after their type, described with an empty field name) add their keys to the enclosing
// table/object; a `toml` tag on an embedded part makes it a sub-table of that name in TOML only.
//
//   logic::Config cfg;
//   logic::setupConfig(cfg, conf_dir);           // vaz.toml + FENWO_* overrides; throws ConfigError
//   logic::CompleteInProcess(cfg);               // start-up stage (storage, addresses, paths)
//   ... host edits cfg ...
//   logic::loadConfAndInitLog(cfg);              // manager stage; initialises the logger
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "lib/pkg/fn/reflect.h"
#include "vidadedav/pkg/storage/storage.h"
#include "vidadedav/utils/vornikerrors/error.h"
#include "vidadedav/utils/vorniklog/logger.h"

namespace logic {

// The recording storage settings of release.vaz.toml (one table, Storage).
using Bootstrap = ::storage::Bootstrap;
using Storage = ::storage::Storage;

struct RedisConfig {
  std::string Addr;
  std::string Password;
  int64_t DB = 0;
};

struct CommonHttpAddrConfig {
  std::string HttpListenAddr;
  std::string HttpsListenAddr;
  std::string HttpsCertFile;
  std::string HttpsKeyFile;
};

struct CommonHttpServerConfig {
  ::logic::CommonHttpAddrConfig CommonHttpAddrConfig;  // inlined
  bool Enable = false;
  bool EnableHttps = false;
  std::string UrlPattern;
};

// 10 s of a 25 Mbit/s camera (or 16 s at 16 Mbit/s): a GOP of a real camera fits, a publisher
// that never sends another key frame cannot grow the stream without bound.
inline constexpr int64_t kDefaultSingleGopMaxBytes = 32 << 20;

struct GopCacheConfig {
  int64_t GopNum = 0;
  int64_t SingleGopMaxFrameNum = 0;
  // Payload bytes of one GOP (0: no limit). A longer GOP is dropped from the cache whole, and
  // fMP4 and DASH fragments that wait for a key frame are closed at this size.
  int64_t SingleGopMaxBytes = kDefaultSingleGopMaxBytes;
};

struct RtmpConfig {
  bool Enable = false;
  std::string Addr;
  bool RtmpsEnable = false;
  std::string RtmpsAddr;
  bool RtmpOverQuicEnable = false;
  std::string RtmpOverQuicAddr;
  std::string RtmpsCertFile;
  std::string RtmpsKeyFile;
  int64_t MergeWriteSize = 0;
  uint32_t PubTimeoutSec = 0;
  uint32_t PullTimeoutSec = 0;
};

struct InSessionConfig {
  bool AddDummyAudioEnable = false;
  int64_t AddDummyAudioWaitAudioMs = 0;
};

struct DefaultHttpConfig {
  ::logic::CommonHttpAddrConfig CommonHttpAddrConfig;  // inlined
};

struct HttpflvConfig {
  ::logic::CommonHttpServerConfig CommonHttpServerConfig;  // inlined
};
struct HttptsConfig {
  ::logic::CommonHttpServerConfig CommonHttpServerConfig;  // inlined
};
struct HttpFmp4Config {
  ::logic::CommonHttpServerConfig CommonHttpServerConfig;  // inlined
};
struct HttpApiConfig {
  ::logic::CommonHttpServerConfig CommonHttpServerConfig;  // inlined
  // The API has no login: besides the host's own addresses only these peers (IPs or CIDR
  // blocks) may call it, and only these origins get cross-origin answers.
  std::vector<std::string> AllowedAddrs;
  std::vector<std::string> AllowedOrigins;
  // The storage path set through the API must lie in this folder (relative: from the
  // program's folder; empty: the shipped recording folder). The path the settings file gave at
  // start stays allowed too.
  std::string StorageRoot = ::storage::kDefaultPath;
};
struct PprofConfig {
  ::logic::CommonHttpServerConfig CommonHttpServerConfig;  // inlined
  // Peers besides loopback that may use the debug routes (addresses or CIDR blocks).
  std::vector<std::string> AllowAddrs;
};

// The HLS segmenter's keys.
struct MuxerConfig {
  std::string OutPath;
  int64_t FragmentDurationMs = 0;
  int64_t FragmentNum = 0;
  int64_t DeleteThreshold = 0;
  bool BoundaryByVideo = false;
  bool Fmp4InitCombine = false;
  int64_t CleanupMode = 0;
  bool Record = false;                   // recording segmenter (the record plan's own copy)
  std::shared_ptr<::storage::Bootstrap> Conf;  // its storage settings; none for live HLS
};

struct HlsConfig {
  ::logic::CommonHttpServerConfig CommonHttpServerConfig;  // inlined
  ::logic::MuxerConfig MuxerConfig;                        // inlined
  bool UseMemoryAsDiskFlag = false;
  bool DiskUseMmapFlag = false;
  bool UseM3u8MemoryFlag = false;
  int64_t SubSessionTimeoutMs = 0;
  std::string SubSessionHashKey;
  ::logic::CommonHttpServerConfig Fmp4;  // live HLS with fMP4 segments (sub-table)
};

struct ServerAuthConfig {
  bool AuthEnable = false;
  int64_t AuthMethod = 0;
  std::string UserName;
  std::string PassWord;
};

struct RtspConfig {
  bool Enable = false;
  std::string Addr;
  bool RtspsEnable = false;
  std::string RtspsAddr;
  std::string RtspsCertFile;
  std::string RtspsKeyFile;
  // A new player starts at the cached GOP's key frame (gop_cache_num above 0); when none is
  // cached, true makes it wait for the next key frame, false starts it at once (mid-picture).
  bool OutWaitKeyFrameFlag = true;
  bool WsRtspEnable = false;
  std::string WsRtspAddr;
  uint32_t TimeoutSec = 0;
  uint32_t PubTimeoutSec = 0;
  uint32_t PullTimeoutSec = 0;
  // Connections at once from one peer address (players of a video wall or behind a proxy share
  // one); guards against one peer filling the server. 0 or less: 1024.
  int64_t MaxConnsPerAddr = 1024;
  ::logic::ServerAuthConfig ServerAuthConfig;  // inlined
};

struct SrtConfig {
  bool Enable = false;
  std::string Addr;
  int64_t GopNum = 0;
  int64_t SingleGopMaxFrameNum = 0;
  bool EncryptEnable = false;
  int64_t EncryptMode = 0;  // 1: 24-byte key, 2: 32-byte key, else 16-byte key
  std::string Passphrase;
  uint32_t PubTimeoutSec = 0;
};

// The DASH segmenter's keys (TOML sub-table "Config" of DashConfig).
struct DashMuxerConfig {
  std::string OutPath;
  int64_t FragmentNum = 0;
  int64_t FragmentDuration = 0;
  int64_t DeleteThreshold = 0;
};

struct DashConfig {
  ::logic::CommonHttpServerConfig CommonHttpServerConfig;  // TOML sub-table; JSON inlined
  DashMuxerConfig Config;                                  // TOML sub-table "Config"; JSON inlined
  bool UseMemoryAsDiskFlag = false;
  bool DiskUseMmapFlag = false;
  bool UseMpdMemoryFlag = false;
};

struct ICEConfig {
  std::vector<std::string> ICEHostNATToIPs;  // public addresses announced as host candidates
  int64_t ICEUDPMuxPort = 0;
  int64_t ICETCPMuxPort = 0;
};

struct RtcConfig {
  uint32_t PubTimeoutSec = 0;
  ::logic::CommonHttpServerConfig CommonHttpServerConfig;  // inlined (WHIP and WHEP routes)
  ::logic::ICEConfig ICEConfig;                            // inlined
};

struct MediaConfig {
  std::string MediaIp;
  uint16_t ListenPort = 0;
  uint16_t MultiPortMaxIncrement = 0;
};

// Defaults are those the SIP server applies at use.
struct Gb28181Config {
  bool Enable = false;
  std::string ListenAddr = "0.0.0.0";
  std::string SipIP;
  uint16_t SipPort = 5060;
  std::string Serial = "34020000002000000001";
  std::string Realm = "3402000000";
  std::string Username;
  std::string Password;
  int64_t KeepaliveInterval = 60;
  bool QuickLogin = false;
  bool SipLogClose = false;
  ::logic::MediaConfig MediaConfig;
  uint32_t MaxConnsPerIp = 512;  // TCP connections from one address (devices behind one NAT)
};

struct RoomConfig {
  bool Enable = false;
  std::string APIKey;
  std::string APISecret;
};

struct RecordConfig {
  bool EnableFlv = false;
  std::string FlvOutPath;
  bool EnableMpegts = false;
  std::string MpegtsOutPath;
  bool EnableFmp4 = false;
  std::string Fmp4OutPath;
};

struct RelayPushConfig {
  bool Enable = false;
  std::vector<std::string> AddrList;
};

struct StaticRelayPullConfig {
  bool Enable = false;
  std::string Addr;
};

struct HttpNotifyConfig {
  bool Enable = false;
  int64_t UpdateIntervalSec = 0;
  std::string OnServerStart;
  std::string OnUpdate;
  std::string OnPubStart;
  std::string OnPubStop;
  std::string OnSubStart;
  std::string OnSubStop;
  std::string OnRelayPullStart;
  std::string OnRelayPullStop;
  std::string OnRtmpConnect;
  std::string OnHlsMakeTs;
  std::string OnHlsMakeFmp4;
  std::string OnReportStat;
  std::string OnReportFrameInfo;
  std::string OnCallbacdDeviceEvent;  // set by the host; no event uses it
};

struct SimpleAuthConfig {
  std::string Key;
  std::string DangerousMorvoSecret;  // master token
  bool PubRtmpEnable = false;
  bool SubRtmpEnable = false;
  bool SubHttpflvEnable = false;
  bool SubHttptsEnable = false;
  bool PubRtspEnable = false;
  bool SubRtspEnable = false;
  bool HlsM3u8Enable = false;
};

struct DebugConfig {
  int64_t LogGroupIntervalSec = 0;
  int64_t LogGroupMaxGroupNum = 0;
  int64_t LogGroupMaxSubNumPerGroup = 0;
};

// The log section with the standalone loader's defaults, except the file: a record made in
// code logs to standard output only. vaz.toml starts from a zero section (ZeroLogOption), so
// the file must give AssertBehavior and Filename.
vorniklog::Option DefaultLogOption();
vorniklog::Option ZeroLogOption();

inline constexpr std::string_view kConfVersion = "v0.0.1";
inline constexpr std::string_view kDefaultReportStatUrl = "http://127.0.0.1:10000/vaz/groups";

struct Config {
  std::string LanIP;
  std::string WanIP;
  RedisConfig Redis;
  std::string PublicPrefix;
  std::string ConfVersion;
  uint32_t CheckSessionDisposeInterval = 10;
  uint32_t UpdateSessionStateInterval = 5;
  uint32_t ManagerChanSize = 2048;
  bool AdjustPts = false;
  ::logic::GopCacheConfig GopCacheConfig;
  ::logic::RtmpConfig RtmpConfig;
  ::logic::InSessionConfig InSessionConfig;
  ::logic::DefaultHttpConfig DefaultHttpConfig;
  ::logic::HttpflvConfig HttpflvConfig;
  ::logic::HlsConfig HlsConfig;
  ::logic::HttptsConfig HttptsConfig;
  ::logic::RtspConfig RtspConfig;
  ::logic::SrtConfig SrtConfig;
  ::logic::DashConfig DashConfig;
  ::logic::RtcConfig RtcConfig;
  ::logic::Gb28181Config Gb28181Config;
  ::logic::HttpFmp4Config HttpFmp4Config;
  ::logic::RoomConfig RoomConfig;
  ::logic::RecordConfig RecordConfig;
  ::logic::RelayPushConfig RelayPushConfig;
  ::logic::StaticRelayPullConfig StaticRelayPullConfig;
  ::logic::HttpApiConfig HttpApiConfig;
  std::string ServerId;
  ::logic::HttpNotifyConfig HttpNotifyConfig;
  ::logic::SimpleAuthConfig SimpleAuthConfig;
  ::logic::PprofConfig PprofConfig;
  vorniklog::Option LogConfig = DefaultLogOption();
  ::logic::DebugConfig DebugConfig;
  bool ReportStatWithFrameRecord = false;
  ::storage::Bootstrap Bootstrap;
};

// ---------- in-process form (vaz.toml) ----------

// What setupConfig raises: "读取配置失败 ..." (file) or "解析配置失败 ..." (values).
class ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Looks up an environment variable; nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;
// The process environment.
std::optional<std::string> ProcessEnv(const std::string& name);

inline constexpr std::string_view kEnvPrefix = "FENWO";

// Reads <conf_dir>/vaz.toml into cfg (keys without regard to case; FENWO_<PATH> variables
// replace the values of keys the file holds). Raises ConfigError.
void setupConfig(Config& cfg, const std::string& conf_dir);
// The same over text, for tests and tools: errors name the key and the reason.
std::expected<void, std::string> DecodeVazToml(Config& cfg, std::string_view toml_text, const EnvLookup& env,
                                               std::string_view source_name = "vaz.toml");

// The first completion stage, run by the in-process start right after setupConfig.
struct InProcessStage {
  std::string work_dir;  // the process's working folder; empty: the current one
  std::string release_path;  // release.vaz.toml; empty: <work_dir>/configs/release.vaz.toml
  std::function<std::string()> local_ip;  // empty: the host's LAN address
  std::function<std::expected<std::string, std::string>()> external_ip;  // empty: the public-address service
  // Receives the start-up lines for standard output (log path, HLS path, notify switch);
  // empty: not written.
  std::function<void(std::string_view line)> print;
};
// AdjustPts and AddDummyAudioEnable off; Bootstrap read and defaulted; LanIP/WanIP filled
// when empty; LogConfig.Filename and HlsConfig.OutPath joined to the working folder;
// OnReportStat defaulted.
void CompleteInProcess(Config& cfg, const InProcessStage& st = {});

// The second completion stage (manager construction), without the logger: inherited HTTP
// addresses, interval and channel-size defaults, notifications on.
void CompleteAtManager(Config& cfg);
// Initialises the stream server's logger from cfg.LogConfig (every field copied).
vornikerrors::Error InitLogFromConfig(const Config& cfg);
// The manager's stage: logger first (a failure writes "initial log failed. err=..." to
// standard error and ends the process with status 1), then CompleteAtManager.
void loadConfAndInitLog(Config& cfg);

// The default HTTP addresses of default_http fill the empty ones of httpflv, httpts and hls.
void InheritDefaultHttpAddrs(Config& cfg);

// ---------- standalone form (JSON) ----------

// Decodes JSON text with defaults for absent keys and reports absent keys in the log; the
// storage settings get the start's defaults. An undecodable text or a failed logger
// initialisation ends the process with status 1.
Config LoadConfAndInitLog(std::string_view raw_content);
// The same without ending the process: the error is the text it would write to standard
// error. log_mod (tests) adjusts the logger option after it has been copied from the record.
std::expected<Config, std::string> LoadJsonConfig(std::string_view raw_content,
                                                  const vorniklog::ModOption& log_mod = {});
// The manager's choice of source: a given record (loadConfAndInitLog), else JSON text, else a
// JSON file (empty name: the first default file). Without any, usage() (when given) and an
// example go to standard error and the process ends with status 1, as it does for a file
// that cannot be read.
Config ChooseConfig(const Config* given, std::string_view raw_content, const std::string& filename,
                    const std::function<void()>& usage = {});
// The first usable default JSON file name, or "".
std::string firstExistDefaultConfFilename();

// The record as text fit for the log: secret values masked.
std::string MaskedText(const Config& cfg);
// JSON text with the values of secret keys masked (any depth, keys without regard to case).
std::string MaskJsonSecrets(std::string_view json_text);

// ---------- storage settings (release.vaz.toml) ----------

// <working folder>/configs/release.vaz.toml.
std::string ReleaseConfigPath();
// Reads the file into b; the read or decode error (b unchanged then).
std::expected<void, std::string> SetupConfig(Bootstrap& b);
std::expected<void, std::string> SetupConfig(Bootstrap& b, const std::string& path);
// Rewrites the file with comment lines; the present file is kept first as a numbered copy
// (path.1 .. path.9, counted per process, then .1 again). On failure the file is unchanged.
std::expected<void, std::string> WriteConfig(const Bootstrap& b);
std::expected<void, std::string> WriteConfig(const Bootstrap& b, const std::string& path);
// The start's storage defaults (days 0 or less: 31, ... fragment length outside 1..300: 20).
void ApplyStorageDefaults(Storage& s);

}  // namespace logic

// ---------- field descriptors ----------
// OMB_FIELD(T, member, TOML name, tags): json tag = JSON key; `mask:"1"` marks a secret;
// an empty name is an inlined part; `toml:"X"` on one makes it a TOML sub-table X.
#define LOGIC_F(T, m, json) OMB_FIELD(T, m, #m, "json:\"" json "\"")
#define LOGIC_SECRET(T, m, json) OMB_FIELD(T, m, #m, "json:\"" json "\" mask:\"1\"")
#define LOGIC_EMBED(T, m) OMB_FIELD(T, m, "", "")

OMB_REFLECT(logic::RedisConfig, LOGIC_F(logic::RedisConfig, Addr, "Addr"),
            LOGIC_SECRET(logic::RedisConfig, Password, "Password"), LOGIC_F(logic::RedisConfig, DB, "DB"));
OMB_REFLECT(logic::CommonHttpAddrConfig, LOGIC_F(logic::CommonHttpAddrConfig, HttpListenAddr, "http_listen_addr"),
            LOGIC_F(logic::CommonHttpAddrConfig, HttpsListenAddr, "https_listen_addr"),
            LOGIC_F(logic::CommonHttpAddrConfig, HttpsCertFile, "https_cert_file"),
            LOGIC_F(logic::CommonHttpAddrConfig, HttpsKeyFile, "https_key_file"));
OMB_REFLECT(logic::CommonHttpServerConfig, LOGIC_EMBED(logic::CommonHttpServerConfig, CommonHttpAddrConfig),
            LOGIC_F(logic::CommonHttpServerConfig, Enable, "enable"),
            LOGIC_F(logic::CommonHttpServerConfig, EnableHttps, "enable_https"),
            LOGIC_F(logic::CommonHttpServerConfig, UrlPattern, "url_pattern"));
OMB_REFLECT(logic::GopCacheConfig, LOGIC_F(logic::GopCacheConfig, GopNum, "gop_cache_num"),
            LOGIC_F(logic::GopCacheConfig, SingleGopMaxFrameNum, "single_gop_max_frame_num"),
            LOGIC_F(logic::GopCacheConfig, SingleGopMaxBytes, "single_gop_max_bytes"));
OMB_REFLECT(logic::RtmpConfig, LOGIC_F(logic::RtmpConfig, Enable, "enable"), LOGIC_F(logic::RtmpConfig, Addr, "addr"),
            LOGIC_F(logic::RtmpConfig, RtmpsEnable, "rtmps_enable"), LOGIC_F(logic::RtmpConfig, RtmpsAddr, "rtmps_addr"),
            LOGIC_F(logic::RtmpConfig, RtmpOverQuicEnable, "rtmp_over_quic_enable"),
            LOGIC_F(logic::RtmpConfig, RtmpOverQuicAddr, "rtmp_over_quic_addr"),
            LOGIC_F(logic::RtmpConfig, RtmpsCertFile, "rtmps_cert_file"),
            LOGIC_F(logic::RtmpConfig, RtmpsKeyFile, "rtmps_key_file"),
            LOGIC_F(logic::RtmpConfig, MergeWriteSize, "merge_write_size"),
            LOGIC_F(logic::RtmpConfig, PubTimeoutSec, "pub_timeout_sec"),
            LOGIC_F(logic::RtmpConfig, PullTimeoutSec, "pull_timeout_sec"));
OMB_REFLECT(logic::InSessionConfig, LOGIC_F(logic::InSessionConfig, AddDummyAudioEnable, "add_dummy_audio_enable"),
            LOGIC_F(logic::InSessionConfig, AddDummyAudioWaitAudioMs, "add_dummy_audio_wait_audio_ms"));
OMB_REFLECT(logic::DefaultHttpConfig, LOGIC_EMBED(logic::DefaultHttpConfig, CommonHttpAddrConfig));
OMB_REFLECT(logic::HttpflvConfig, LOGIC_EMBED(logic::HttpflvConfig, CommonHttpServerConfig));
OMB_REFLECT(logic::HttptsConfig, LOGIC_EMBED(logic::HttptsConfig, CommonHttpServerConfig));
OMB_REFLECT(logic::HttpFmp4Config, LOGIC_EMBED(logic::HttpFmp4Config, CommonHttpServerConfig));
OMB_REFLECT(logic::HttpApiConfig, LOGIC_EMBED(logic::HttpApiConfig, CommonHttpServerConfig),
            LOGIC_F(logic::HttpApiConfig, AllowedAddrs, "allowed_addrs"),
            LOGIC_F(logic::HttpApiConfig, AllowedOrigins, "allowed_origins"),
            LOGIC_F(logic::HttpApiConfig, StorageRoot, "storage_root"));
OMB_REFLECT(logic::PprofConfig, LOGIC_EMBED(logic::PprofConfig, CommonHttpServerConfig),
            LOGIC_F(logic::PprofConfig, AllowAddrs, "allow_addrs"));
OMB_REFLECT(logic::MuxerConfig, LOGIC_F(logic::MuxerConfig, OutPath, "out_path"),
            LOGIC_F(logic::MuxerConfig, FragmentDurationMs, "fragment_duration_ms"),
            LOGIC_F(logic::MuxerConfig, FragmentNum, "fragment_num"),
            LOGIC_F(logic::MuxerConfig, DeleteThreshold, "delete_threshold"),
            LOGIC_F(logic::MuxerConfig, BoundaryByVideo, "boundary_by_video"),
            LOGIC_F(logic::MuxerConfig, Fmp4InitCombine, "fmp4_init_combine"),
            LOGIC_F(logic::MuxerConfig, CleanupMode, "cleanup_mode"), LOGIC_F(logic::MuxerConfig, Record, "Record"),
            LOGIC_F(logic::MuxerConfig, Conf, "Conf"));
OMB_REFLECT(logic::HlsConfig, LOGIC_EMBED(logic::HlsConfig, CommonHttpServerConfig),
            LOGIC_EMBED(logic::HlsConfig, MuxerConfig),
            LOGIC_F(logic::HlsConfig, UseMemoryAsDiskFlag, "use_memory_as_disk_flag"),
            LOGIC_F(logic::HlsConfig, DiskUseMmapFlag, "disk_use_mmap_flag"),
            LOGIC_F(logic::HlsConfig, UseM3u8MemoryFlag, "use_m3u8_memory_flag"),
            LOGIC_F(logic::HlsConfig, SubSessionTimeoutMs, "sub_session_timeout_ms"),
            LOGIC_SECRET(logic::HlsConfig, SubSessionHashKey, "sub_session_hash_key"),
            LOGIC_F(logic::HlsConfig, Fmp4, "fmp4"));
OMB_REFLECT(logic::ServerAuthConfig, LOGIC_F(logic::ServerAuthConfig, AuthEnable, "auth_enable"),
            LOGIC_F(logic::ServerAuthConfig, AuthMethod, "auth_method"),
            LOGIC_F(logic::ServerAuthConfig, UserName, "username"),
            LOGIC_SECRET(logic::ServerAuthConfig, PassWord, "password"));
OMB_REFLECT(logic::RtspConfig, LOGIC_F(logic::RtspConfig, Enable, "enable"), LOGIC_F(logic::RtspConfig, Addr, "addr"),
            LOGIC_F(logic::RtspConfig, RtspsEnable, "rtsps_enable"), LOGIC_F(logic::RtspConfig, RtspsAddr, "rtsps_addr"),
            LOGIC_F(logic::RtspConfig, RtspsCertFile, "rtsps_cert_file"),
            LOGIC_F(logic::RtspConfig, RtspsKeyFile, "rtsps_key_file"),
            LOGIC_F(logic::RtspConfig, OutWaitKeyFrameFlag, "out_wait_key_frame_flag"),
            LOGIC_F(logic::RtspConfig, WsRtspEnable, "ws_rtsp_enable"),
            LOGIC_F(logic::RtspConfig, WsRtspAddr, "ws_rtsp_addr"), LOGIC_F(logic::RtspConfig, TimeoutSec, "timeout_sec"),
            LOGIC_F(logic::RtspConfig, PubTimeoutSec, "pub_timeout_sec"),
            LOGIC_F(logic::RtspConfig, PullTimeoutSec, "pull_timeout_sec"),
            LOGIC_F(logic::RtspConfig, MaxConnsPerAddr, "max_conns_per_addr"),
            LOGIC_EMBED(logic::RtspConfig, ServerAuthConfig));
OMB_REFLECT(logic::SrtConfig, LOGIC_F(logic::SrtConfig, Enable, "enable"), LOGIC_F(logic::SrtConfig, Addr, "addr"),
            LOGIC_F(logic::SrtConfig, GopNum, "gop_num"),
            LOGIC_F(logic::SrtConfig, SingleGopMaxFrameNum, "single_gop_max_frame_num"),
            LOGIC_F(logic::SrtConfig, EncryptEnable, "encrypt_enable"),
            LOGIC_F(logic::SrtConfig, EncryptMode, "encrypt_mode"),
            LOGIC_SECRET(logic::SrtConfig, Passphrase, "passphrase"),
            LOGIC_F(logic::SrtConfig, PubTimeoutSec, "pub_timeout_sec"));
OMB_REFLECT(logic::DashMuxerConfig, LOGIC_F(logic::DashMuxerConfig, OutPath, "out_path"),
            LOGIC_F(logic::DashMuxerConfig, FragmentNum, "fragment_num"),
            LOGIC_F(logic::DashMuxerConfig, FragmentDuration, "fragment_duration"),
            LOGIC_F(logic::DashMuxerConfig, DeleteThreshold, "delete_threshold"));
OMB_REFLECT(logic::DashConfig,
            OMB_FIELD(logic::DashConfig, CommonHttpServerConfig, "", R"(toml:"CommonHttpServerConfig")"),
            OMB_FIELD(logic::DashConfig, Config, "", R"(toml:"Config")"),
            LOGIC_F(logic::DashConfig, UseMemoryAsDiskFlag, "use_memory_as_disk_flag"),
            LOGIC_F(logic::DashConfig, DiskUseMmapFlag, "disk_use_mmap_flag"),
            LOGIC_F(logic::DashConfig, UseMpdMemoryFlag, "use_mpd_memory_flag"));
OMB_REFLECT(logic::ICEConfig, LOGIC_F(logic::ICEConfig, ICEHostNATToIPs, "iceHostNatToIps"),
            LOGIC_F(logic::ICEConfig, ICEUDPMuxPort, "iceUdpMuxPort"),
            LOGIC_F(logic::ICEConfig, ICETCPMuxPort, "iceTcpMuxPort"));
OMB_REFLECT(logic::RtcConfig, LOGIC_F(logic::RtcConfig, PubTimeoutSec, "pub_timeout_sec"),
            LOGIC_EMBED(logic::RtcConfig, CommonHttpServerConfig), LOGIC_EMBED(logic::RtcConfig, ICEConfig));
OMB_REFLECT(logic::MediaConfig, LOGIC_F(logic::MediaConfig, MediaIp, "media_ip"),
            LOGIC_F(logic::MediaConfig, ListenPort, "listen_port"),
            LOGIC_F(logic::MediaConfig, MultiPortMaxIncrement, "multi_port_max_increment"));
OMB_REFLECT(logic::Gb28181Config, LOGIC_F(logic::Gb28181Config, Enable, "enable"),
            LOGIC_F(logic::Gb28181Config, ListenAddr, "listen_addr"), LOGIC_F(logic::Gb28181Config, SipIP, "sip_ip"),
            LOGIC_F(logic::Gb28181Config, SipPort, "sip_port"), LOGIC_F(logic::Gb28181Config, Serial, "serial"),
            LOGIC_F(logic::Gb28181Config, Realm, "realm"), LOGIC_F(logic::Gb28181Config, Username, "username"),
            LOGIC_SECRET(logic::Gb28181Config, Password, "password"),
            LOGIC_F(logic::Gb28181Config, KeepaliveInterval, "keepalive_interval"),
            LOGIC_F(logic::Gb28181Config, QuickLogin, "quick_login"),
            LOGIC_F(logic::Gb28181Config, SipLogClose, "sip_log_close"),
            LOGIC_F(logic::Gb28181Config, MediaConfig, "media_config"),
            LOGIC_F(logic::Gb28181Config, MaxConnsPerIp, "max_conns_per_ip"));
OMB_REFLECT(logic::RoomConfig, LOGIC_F(logic::RoomConfig, Enable, "enable"),
            LOGIC_SECRET(logic::RoomConfig, APIKey, "api_key"), LOGIC_SECRET(logic::RoomConfig, APISecret, "api_secret"));
OMB_REFLECT(logic::RecordConfig, LOGIC_F(logic::RecordConfig, EnableFlv, "enable_flv"),
            LOGIC_F(logic::RecordConfig, FlvOutPath, "flv_out_path"),
            LOGIC_F(logic::RecordConfig, EnableMpegts, "enable_mpegts"),
            LOGIC_F(logic::RecordConfig, MpegtsOutPath, "mpegts_out_path"),
            LOGIC_F(logic::RecordConfig, EnableFmp4, "enable_fmp4"),
            LOGIC_F(logic::RecordConfig, Fmp4OutPath, "fmp4_out_path"));
OMB_REFLECT(logic::RelayPushConfig, LOGIC_F(logic::RelayPushConfig, Enable, "enable"),
            LOGIC_F(logic::RelayPushConfig, AddrList, "addr_list"));
OMB_REFLECT(logic::StaticRelayPullConfig, LOGIC_F(logic::StaticRelayPullConfig, Enable, "enable"),
            LOGIC_F(logic::StaticRelayPullConfig, Addr, "addr"));
OMB_REFLECT(logic::HttpNotifyConfig, LOGIC_F(logic::HttpNotifyConfig, Enable, "enable"),
            LOGIC_F(logic::HttpNotifyConfig, UpdateIntervalSec, "update_interval_sec"),
            LOGIC_F(logic::HttpNotifyConfig, OnServerStart, "on_server_start"),
            LOGIC_F(logic::HttpNotifyConfig, OnUpdate, "on_update"),
            LOGIC_F(logic::HttpNotifyConfig, OnPubStart, "on_pub_start"),
            LOGIC_F(logic::HttpNotifyConfig, OnPubStop, "on_pub_stop"),
            LOGIC_F(logic::HttpNotifyConfig, OnSubStart, "on_sub_start"),
            LOGIC_F(logic::HttpNotifyConfig, OnSubStop, "on_sub_stop"),
            LOGIC_F(logic::HttpNotifyConfig, OnRelayPullStart, "on_relay_pull_start"),
            LOGIC_F(logic::HttpNotifyConfig, OnRelayPullStop, "on_relay_pull_stop"),
            LOGIC_F(logic::HttpNotifyConfig, OnRtmpConnect, "on_rtmp_connect"),
            LOGIC_F(logic::HttpNotifyConfig, OnHlsMakeTs, "on_hls_make_ts"),
            LOGIC_F(logic::HttpNotifyConfig, OnHlsMakeFmp4, "on_hls_make_fmp4"),
            LOGIC_F(logic::HttpNotifyConfig, OnReportStat, "on_report_stat"),
            LOGIC_F(logic::HttpNotifyConfig, OnReportFrameInfo, "on_report_frame_info"),
            LOGIC_F(logic::HttpNotifyConfig, OnCallbacdDeviceEvent, "OnCallbacdDeviceEvent"));
OMB_REFLECT(logic::SimpleAuthConfig, LOGIC_SECRET(logic::SimpleAuthConfig, Key, "key"),
            LOGIC_SECRET(logic::SimpleAuthConfig, DangerousMorvoSecret, "dangerous_morvo_secret"),
            LOGIC_F(logic::SimpleAuthConfig, PubRtmpEnable, "pub_rtmp_enable"),
            LOGIC_F(logic::SimpleAuthConfig, SubRtmpEnable, "sub_rtmp_enable"),
            LOGIC_F(logic::SimpleAuthConfig, SubHttpflvEnable, "sub_httpflv_enable"),
            LOGIC_F(logic::SimpleAuthConfig, SubHttptsEnable, "sub_httpts_enable"),
            LOGIC_F(logic::SimpleAuthConfig, PubRtspEnable, "pub_rtsp_enable"),
            LOGIC_F(logic::SimpleAuthConfig, SubRtspEnable, "sub_rtsp_enable"),
            LOGIC_F(logic::SimpleAuthConfig, HlsM3u8Enable, "hls_m3u8_enable"));
OMB_REFLECT(logic::DebugConfig, LOGIC_F(logic::DebugConfig, LogGroupIntervalSec, "log_group_interval_sec"),
            LOGIC_F(logic::DebugConfig, LogGroupMaxGroupNum, "log_group_max_group_num"),
            LOGIC_F(logic::DebugConfig, LogGroupMaxSubNumPerGroup, "log_group_max_sub_num_per_group"));
OMB_REFLECT(logic::Config, LOGIC_F(logic::Config, LanIP, "LanIP"), LOGIC_F(logic::Config, WanIP, "WanIP"),
            LOGIC_F(logic::Config, Redis, "Redis"), LOGIC_F(logic::Config, PublicPrefix, "PublicPrefix"),
            LOGIC_F(logic::Config, ConfVersion, "conf_version"),
            LOGIC_F(logic::Config, CheckSessionDisposeInterval, "check_session_dispose_interval"),
            LOGIC_F(logic::Config, UpdateSessionStateInterval, "update_session_state_interval"),
            LOGIC_F(logic::Config, ManagerChanSize, "manager_chan_size"),
            LOGIC_F(logic::Config, AdjustPts, "adjust_pts"),
            LOGIC_F(logic::Config, GopCacheConfig, "gop_cache_config"), LOGIC_F(logic::Config, RtmpConfig, "rtmp"),
            LOGIC_F(logic::Config, InSessionConfig, "in_session"),
            LOGIC_F(logic::Config, DefaultHttpConfig, "default_http"),
            LOGIC_F(logic::Config, HttpflvConfig, "httpflv"), LOGIC_F(logic::Config, HlsConfig, "hls"),
            LOGIC_F(logic::Config, HttptsConfig, "httpts"), LOGIC_F(logic::Config, RtspConfig, "rtsp"),
            LOGIC_F(logic::Config, SrtConfig, "srt"), LOGIC_F(logic::Config, DashConfig, "dash"),
            LOGIC_F(logic::Config, RtcConfig, "rtc"), LOGIC_F(logic::Config, Gb28181Config, "gb28181"),
            LOGIC_F(logic::Config, HttpFmp4Config, "httpfmp4"), LOGIC_F(logic::Config, RoomConfig, "room"),
            LOGIC_F(logic::Config, RecordConfig, "record"), LOGIC_F(logic::Config, RelayPushConfig, "relay_push"),
            LOGIC_F(logic::Config, StaticRelayPullConfig, "static_relay_pull"),
            LOGIC_F(logic::Config, HttpApiConfig, "http_api"), LOGIC_F(logic::Config, ServerId, "server_id"),
            LOGIC_F(logic::Config, HttpNotifyConfig, "http_notify"),
            LOGIC_F(logic::Config, SimpleAuthConfig, "simple_auth"), LOGIC_F(logic::Config, PprofConfig, "pprof"),
            LOGIC_F(logic::Config, LogConfig, "log"), LOGIC_F(logic::Config, DebugConfig, "debug"),
            LOGIC_F(logic::Config, ReportStatWithFrameRecord, "report_stat_with_frame_record"),
            LOGIC_F(logic::Config, Bootstrap, "Bootstrap"));

#undef LOGIC_F
#undef LOGIC_SECRET
#undef LOGIC_EMBED
