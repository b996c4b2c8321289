// The application's whole configuration: the record Bootstrap, read from and written to
// config.toml in the configuration folder, shared by reference with every core.
//
//   conf::Bootstrap bc;
//   if (auto r = conf::SetupConfig(bc, path); !r) fail(r.error());
//   bc.ConfigDir = dir;                       // run-time part, never in the file
//   conf::WriteConfig(bc, path);              // numbered copy .1 .. .9, then the file (0600)
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/conf/duration.h"
#include "lib/pkg/fn/reflect.h"

namespace conf {

// Run-time part of Bootstrap: filled by start-up, never read from or written to the file.
struct Memory {
  std::string DaemonAddr;  // supervising daemon's address (-daemon)
  std::string DaemonCA;    // PEM file of an authority trusted for the daemon's certificate (-daemon-ca)
  std::string ConfigDir;   // absolute configuration folder
  std::string Version;
  std::chrono::system_clock::time_point BuildAt{};
  bool Debug = false;  // build mode other than "release"
};

struct ServerPPROF {
  bool Enabled = false;
  std::vector<std::string> AccessIps;
};

struct ServerHTTP {
  std::string LanIP;
  std::string WanIP;
  std::string Port;
  std::vector<std::string> AllowOrigins;
  Duration Timeout;
  std::string JwtSecret;
  ServerPPROF Pprof;
  std::string ThirdAuthURL;
  std::string AuthFailedRedirect;
  std::vector<std::string> RespHead;
  // Peers (addresses or networks) whose X-Forwarded-For / X-Real-IP name the client; none by default.
  std::vector<std::string> TrustedProxies;
};

struct ServerHTTPS {
  std::int64_t Port = 0;
  std::string CertFile;
  std::string KeyFile;
};

struct Server {
  std::string PublicPrefix;
  std::string Domain;
  std::string StorageConsumerName;
  std::string VazSecret;
  ServerHTTP HTTP;
  ServerHTTPS HTTPS;
  std::string WorkDir;
  std::string WWWDir;
  bool EnabledPullStreamAuth = false;
  std::string DefaultUsername;
  std::string DefaultPassword;
  std::optional<bool> DisabledCaptcha;
  // ONVIF cameras looked for on the local networks (WS-Discovery multicast); on unless set off.
  bool EnabledOnvifDiscovery = true;
  // Senders of alarm notifications besides loopback and the stream servers: addresses or networks.
  std::vector<std::string> AlarmSenders;
  // A sender whose X-Alarm-Secret header carries it is let in from anywhere; empty: none is.
  std::string AlarmSecret;
  // Outside lookups, host[:port] each; empty: off. The public-address service is asked over
  // HTTPS (/client/v1/Ip/getInfoNew), the location service over HTTP (/ipJson.jsp).
  std::string PublicIPService;
  std::string IPLocationService;
};

struct Database {
  std::string Dsn;
  std::int32_t MaxIdleConns = 0;
  std::int32_t MaxOpenConns = 0;
  Duration ConnMaxLifetime;
  Duration SlowThreshold;
};

struct Data {
  ::conf::Database Database;
};

// The GB28181 server's settings; also stored in the database as JSON (Value/Scan).
struct Sip {
  std::string Host;
  std::string Port;
  std::string CascadePort;
  std::string Domain;
  std::string UserAgent;
  std::string ID;
  std::string Password;
  // Open registration: devices register without a password (off unless the owner sets it in
  // config.toml; not part of the JSON value).
  bool AllowRegisterWithoutPassword = false;
  std::uint32_t PortStart = 0;
  std::uint32_t PortEnd = 0;
  std::optional<Duration> MaxKeepaliveDuration;
  // The same limit as the bridges read it, in milliseconds (60 s when none is set): one value
  // that every copy of the record shares, so a change made through the live record reaches
  // every bridge at its next pass. Not part of the file or the JSON value.
  std::shared_ptr<std::atomic<std::int64_t>> KeepaliveMs = std::make_shared<std::atomic<std::int64_t>>(60000);
  // Stores MaxKeepaliveDuration into KeepaliveMs.
  void SyncKeepalive() const;
  // TCP connections the device server keeps from one address (devices behind one NAT share it).
  std::uint32_t MaxConnsPerIP = 0;

  // JSON text of the record (members host, port, cascade_port, ...).
  std::string Value() const;
  // Decodes stored JSON (bytes or text); a null stored value leaves the record unchanged.
  std::expected<void, std::string> Scan(std::optional<std::string_view> stored);
};

// One stream server that the application may use.
struct VAZ {
  std::string ServerID;
  std::string ServerName;
  std::string LanIP;
  std::string WanIP;
  std::int64_t HTTPPort = 0;
  std::int64_t HTTPSPort = 0;
  std::string Domain;
  std::string RTSPAddr;
  std::string RTMPAddr;
  bool EnabledWanPull = false;
  std::int64_t MaxLoadNum = 0;

  std::string HTTP() const { return std::to_string(HTTPPort); }
  std::string HTTPS() const { return std::to_string(HTTPSPort); }
  // LanIP for the network kind "LAN" (exact), WanIP for any other kind.
  const std::string& GetRTPIP(std::string_view network) const { return network == "LAN" ? LanIP : WanIP; }
  // Address of the stream server's control API: LanIP:HTTPPort.
  std::string GetLocalVAZAddr() const { return LanIP + ":" + HTTP(); }
  std::string GetPullAddr(bool https) const;
  const std::string& GetPullIP() const { return EnabledWanPull ? WanIP : LanIP; }
};

struct Log {
  std::string Dir;
  std::string Level;
  Duration MaxAge;
  Duration RotationTime;
  std::int64_t RotationSize = 0;  // megabytes
};

struct NTD {
  std::string Addr;
  std::string VKey;
};

struct Plugin {
  bool NTDEnable = false;
  bool EditPasswordEnable = false;
};

// The help desk's chat-completion service; everything here is the deployment's.
struct AI {
  std::string Endpoint;  // chat-completion URL (http:// or https://); empty: no help desk
  std::string Model;
  std::string Key;        // hex: 16-byte IV, then the API key enciphered with AES-256-CFB
  std::string KeySecret;  // the 32-byte deciphering key
};

struct Bootstrap : Memory {
  ::conf::Server Server;
  ::conf::Data Data;
  ::conf::Sip Sip;
  std::vector<std::shared_ptr<::conf::VAZ>> VAZ;
  ::conf::Log Log;
  ::conf::NTD NTD;
  ::conf::Plugin Plugin;
  ::conf::AI AI;

  // ConfigDir joined with "config.toml".
  std::string ConfigDirPath() const;
  // Server.HTTPS.CertFile / KeyFile: an absolute path unchanged, else joined to ConfigDir.
  std::string Cert() const;
  std::string Key() const;
};

// The record a first start writes (before the brand table changes it).
Bootstrap DefaultConfig();

// Reads the file at path into bc; keys match field names exactly first, else without regard
// to case; unknown keys are ignored; absent keys keep bc's values.
std::expected<void, std::string> SetupConfig(Bootstrap& bc, const std::string& path);
// Decodes TOML text into bc (SetupConfig without the file).
std::expected<void, std::string> DecodeConfig(Bootstrap& bc, std::string_view toml_text);
// The TOML text of the record, with the field comments.
std::string EncodeConfig(const Bootstrap& bc);
// Rewrites the file: the old file is copied to path.N (N counts 1..9 per process, then 1
// again), the new text goes to a temporary file that is renamed over path, mode 0600.
// Rewrites are serialised; the file is never missing or half written.
std::expected<void, std::string> WriteConfig(const Bootstrap& bc, const std::string& path);

// What an operator's whole-file replacement must carry: every section, and values the
// program can start with. Decodes text into a fresh record (out), reports every fault.
std::expected<void, std::vector<std::string>> DecodeWholeConfig(Bootstrap& out, std::string_view toml_text);
// The faults of a record (ports, paths, stream-server entries); empty when it can run.
std::vector<std::string> Validate(const Bootstrap& bc);

// Secrets as the configuration routes show them.
inline constexpr std::string_view kMasked = "******";
// A copy with every secret that is set replaced by kMasked.
Bootstrap Masked(const Bootstrap& bc);
// Where next still holds kMasked, the secret of live is kept. The database source's password
// is masked inside the source text; it is kept only when the rest of the source is unchanged.
void KeepMaskedSecrets(Bootstrap& next, const Bootstrap& live);
// The data source with its password (URI user information, "password=" items) as kMasked.
std::string MaskDsn(std::string_view dsn);
// A fault text when next's data source still carries kMasked as its password (the source was
// changed without writing the password out); empty otherwise.
std::string MaskedDsnLeft(const Bootstrap& next);
// Copies the file's part of next into live field by field, assigning only values that differ,
// so the items other cores hold by reference (the captcha flag, the keep-alive duration,
// the stream-server entries) stay where they are. The run-time part is not touched.
void AssignChanged(Bootstrap& live, const Bootstrap& next);

}  // namespace conf

// Field descriptors: the TOML key is the field name, the JSON key the json tag.
OMB_REFLECT(conf::ServerPPROF,
            OMB_FIELD(conf::ServerPPROF, Enabled, "Enabled", R"(json:"enabled")"),
            OMB_FIELD(conf::ServerPPROF, AccessIps, "AccessIps", R"(json:"access_ips")"));
OMB_REFLECT(conf::ServerHTTP,
            OMB_FIELD(conf::ServerHTTP, LanIP, "LanIP", ""),
            OMB_FIELD(conf::ServerHTTP, WanIP, "WanIP", ""),
            OMB_FIELD(conf::ServerHTTP, Port, "Port", ""),
            OMB_FIELD(conf::ServerHTTP, AllowOrigins, "AllowOrigins", ""),
            OMB_FIELD(conf::ServerHTTP, Timeout, "Timeout", ""),
            OMB_FIELD(conf::ServerHTTP, JwtSecret, "JwtSecret", ""),
            OMB_FIELD(conf::ServerHTTP, Pprof, "Pprof", ""),
            OMB_FIELD(conf::ServerHTTP, ThirdAuthURL, "ThirdAuthURL", ""),
            OMB_FIELD(conf::ServerHTTP, AuthFailedRedirect, "AuthFailedRedirect", ""),
            OMB_FIELD(conf::ServerHTTP, RespHead, "RespHead", ""),
            OMB_FIELD(conf::ServerHTTP, TrustedProxies, "TrustedProxies", ""));
OMB_REFLECT(conf::ServerHTTPS,
            OMB_FIELD(conf::ServerHTTPS, Port, "Port", ""),
            OMB_FIELD(conf::ServerHTTPS, CertFile, "CertFile", ""),
            OMB_FIELD(conf::ServerHTTPS, KeyFile, "KeyFile", ""));
OMB_REFLECT(conf::Server,
            OMB_FIELD(conf::Server, PublicPrefix, "PublicPrefix", ""),
            OMB_FIELD(conf::Server, Domain, "Domain", ""),
            OMB_FIELD(conf::Server, StorageConsumerName, "StorageConsumerName", ""),
            OMB_FIELD(conf::Server, VazSecret, "VazSecret", ""),
            OMB_FIELD(conf::Server, HTTP, "HTTP", ""),
            OMB_FIELD(conf::Server, HTTPS, "HTTPS", ""),
            OMB_FIELD(conf::Server, WorkDir, "WorkDir", ""),
            OMB_FIELD(conf::Server, WWWDir, "WWWDir", ""),
            OMB_FIELD(conf::Server, EnabledPullStreamAuth, "EnabledPullStreamAuth", ""),
            OMB_FIELD(conf::Server, DefaultUsername, "DefaultUsername", ""),
            OMB_FIELD(conf::Server, DefaultPassword, "DefaultPassword", ""),
            OMB_FIELD(conf::Server, DisabledCaptcha, "DisabledCaptcha", ""),
            OMB_FIELD(conf::Server, EnabledOnvifDiscovery, "EnabledOnvifDiscovery", ""),
            OMB_FIELD(conf::Server, AlarmSenders, "AlarmSenders", ""),
            OMB_FIELD(conf::Server, AlarmSecret, "AlarmSecret", ""),
            OMB_FIELD(conf::Server, PublicIPService, "PublicIPService", ""),
            OMB_FIELD(conf::Server, IPLocationService, "IPLocationService", ""));
OMB_REFLECT(conf::Database,
            OMB_FIELD(conf::Database, Dsn, "Dsn", ""),
            OMB_FIELD(conf::Database, MaxIdleConns, "MaxIdleConns", ""),
            OMB_FIELD(conf::Database, MaxOpenConns, "MaxOpenConns", ""),
            OMB_FIELD(conf::Database, ConnMaxLifetime, "ConnMaxLifetime", ""),
            OMB_FIELD(conf::Database, SlowThreshold, "SlowThreshold", ""));
OMB_REFLECT(conf::Data, OMB_FIELD(conf::Data, Database, "Database", ""));
OMB_REFLECT(conf::Sip,
            OMB_FIELD(conf::Sip, Host, "Host", R"(json:"host")"),
            OMB_FIELD(conf::Sip, Port, "Port", R"(json:"port")"),
            OMB_FIELD(conf::Sip, CascadePort, "CascadePort", R"(json:"cascade_port")"),
            OMB_FIELD(conf::Sip, Domain, "Domain", R"(json:"domain")"),
            OMB_FIELD(conf::Sip, UserAgent, "UserAgent", R"(json:"user_agent")"),
            OMB_FIELD(conf::Sip, ID, "ID", R"(json:"id")"),
            OMB_FIELD(conf::Sip, Password, "Password", R"(json:"password")"),
            OMB_FIELD(conf::Sip, AllowRegisterWithoutPassword, "AllowRegisterWithoutPassword", R"(json:"-")"),
            OMB_FIELD(conf::Sip, PortStart, "PortStart", R"(json:"port_start")"),
            OMB_FIELD(conf::Sip, PortEnd, "PortEnd", R"(json:"port_end")"),
            OMB_FIELD(conf::Sip, MaxKeepaliveDuration, "MaxKeepaliveDuration", R"(json:"max_keepalive_duration")"),
            OMB_FIELD(conf::Sip, MaxConnsPerIP, "MaxConnsPerIP", R"(json:"max_conns_per_ip")"));
OMB_REFLECT(conf::VAZ,
            OMB_FIELD(conf::VAZ, ServerID, "ServerID", ""),
            OMB_FIELD(conf::VAZ, ServerName, "ServerName", ""),
            OMB_FIELD(conf::VAZ, LanIP, "LanIP", ""),
            OMB_FIELD(conf::VAZ, WanIP, "WanIP", ""),
            OMB_FIELD(conf::VAZ, HTTPPort, "HTTPPort", ""),
            OMB_FIELD(conf::VAZ, HTTPSPort, "HTTPSPort", ""),
            OMB_FIELD(conf::VAZ, Domain, "Domain", ""),
            OMB_FIELD(conf::VAZ, RTSPAddr, "RTSPAddr", ""),
            OMB_FIELD(conf::VAZ, RTMPAddr, "RTMPAddr", ""),
            OMB_FIELD(conf::VAZ, EnabledWanPull, "EnabledWanPull", ""),
            OMB_FIELD(conf::VAZ, MaxLoadNum, "MaxLoadNum", ""));
OMB_REFLECT(conf::Log,
            OMB_FIELD(conf::Log, Dir, "Dir", ""),
            OMB_FIELD(conf::Log, Level, "Level", ""),
            OMB_FIELD(conf::Log, MaxAge, "MaxAge", ""),
            OMB_FIELD(conf::Log, RotationTime, "RotationTime", ""),
            OMB_FIELD(conf::Log, RotationSize, "RotationSize", ""));
OMB_REFLECT(conf::NTD,
            OMB_FIELD(conf::NTD, Addr, "Addr", R"(json:"addr")"),
            OMB_FIELD(conf::NTD, VKey, "VKey", R"(json:"vkey")"));
OMB_REFLECT(conf::Plugin,
            OMB_FIELD(conf::Plugin, NTDEnable, "NTDEnable", R"(json:"ntd_enable")"),
            OMB_FIELD(conf::Plugin, EditPasswordEnable, "EditPasswordEnable", R"(json:"edit_password_enable")"));
OMB_REFLECT(conf::AI,
            OMB_FIELD(conf::AI, Endpoint, "Endpoint", R"(json:"endpoint")"),
            OMB_FIELD(conf::AI, Model, "Model", R"(json:"model")"),
            OMB_FIELD(conf::AI, Key, "Key", R"(json:"-")"),
            OMB_FIELD(conf::AI, KeySecret, "KeySecret", R"(json:"-")"));
OMB_REFLECT(conf::Bootstrap,
            OMB_FIELD(conf::Bootstrap, Server, "Server", ""),
            OMB_FIELD(conf::Bootstrap, Data, "Data", ""),
            OMB_FIELD(conf::Bootstrap, Sip, "Sip", ""),
            OMB_FIELD(conf::Bootstrap, VAZ, "VAZ", ""),
            OMB_FIELD(conf::Bootstrap, Log, "Log", ""),
            OMB_FIELD(conf::Bootstrap, NTD, "NTD", ""),
            OMB_FIELD(conf::Bootstrap, Plugin, "Plugin", ""),
            OMB_FIELD(conf::Bootstrap, AI, "AI", ""));
