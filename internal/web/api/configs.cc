// The /configs routes: config.toml as text and as fields, the host's addresses, the
// profiling allow-list, one stream-server entry, the base settings and the HTTPS files.
// Every edit is made on a copy that is written to disk first; the live record takes the
// change only once the file holds it, so a failed write changes nothing.
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>

#include <nlohmann/json.hpp>

#include "internal/conf/conf_json.h"
#include "internal/web/api/app.h"
#include "internal/web/api/multipart.h"
#include "lib/pkg/conc/executor_asio.h"
#include "lib/pkg/conc/go.h"
#include "lib/pkg/logger/slog.h"
#include "lib/pkg/system/system.h"
#include "lib/pkg/web/middleware.h"
#include "lib/pkg/web/response.h"
#include "lib/plugin/plugin/log.h"
#include "pkg/brisal/api.h"

namespace api {

struct editIPInput {
  std::string LanIP, WanIP, Domain;
  bool IsPrivate = false;
};
struct GetIPOutput {
  std::string Info, SystemIP, ConfigIP;
};
struct editPProfInput {
  std::vector<std::string> IPs;
};
struct editVAZInput {
  std::string ServerName, LanIP, WanIP;
  std::int64_t HTTPPort = 0, HTTPSPort = 0;
  std::string Domain;
  bool EnabledWanPull = false;
  std::int64_t MaxLoadNum = 0;
  storage::Storage Storage;
};
struct BaseHTTPS {
  std::int64_t Port = 0;
  std::string Cert, Key;
};
// Every field optional: what a request leaves out stays as configured.
struct editBaseInput {
  std::optional<BaseHTTPS> HTTPS;
  std::optional<std::int64_t> MaxKeepaliveDuration;
  std::optional<std::string> ThirdAuthURL;
  std::optional<bool> EnabledPullStreamAuth;
  std::optional<std::vector<std::string>> AllowOrigins;
  std::optional<std::string> Domain;
  std::optional<bool> DisabledCaptcha;
};
struct Base {
  BaseHTTPS HTTPS;
  std::int64_t MaxKeepaliveDuration = 0;
  std::string ThirdAuthURL;
  bool EnabledPullStreamAuth = false;
  std::vector<std::string> AllowOrigins;
  std::string Domain;
  bool DisabledCaptcha = false;
};
struct SORVEX {
  std::string LanIP, WanIP, Domain;
};
struct getConfigsOutput {
  conf::ServerPPROF PProf;
  api::SORVEX SORVEX;
  conf::NTD NTD;
  api::Base Base;
};
struct noConfigInput {};

}  // namespace api

OMB_REFLECT(api::editIPInput, OMB_FIELD(api::editIPInput, LanIP, "LanIP", R"(json:"lan_ip")"),
            OMB_FIELD(api::editIPInput, WanIP, "WanIP", R"(json:"wan_ip")"),
            OMB_FIELD(api::editIPInput, Domain, "Domain", R"(json:"domain")"),
            OMB_FIELD(api::editIPInput, IsPrivate, "IsPrivate", R"(json:"is_private")"));
OMB_REFLECT(api::GetIPOutput, OMB_FIELD(api::GetIPOutput, Info, "Info", R"(json:"info")"),
            OMB_FIELD(api::GetIPOutput, SystemIP, "SystemIP", R"(json:"system_ip")"),
            OMB_FIELD(api::GetIPOutput, ConfigIP, "ConfigIP", R"(json:"config_ip")"));
OMB_REFLECT(api::editPProfInput, OMB_FIELD(api::editPProfInput, IPs, "IPs", R"(json:"ips")"));
OMB_REFLECT(api::editVAZInput, OMB_FIELD(api::editVAZInput, ServerName, "ServerName", R"(json:"server_name")"),
            OMB_FIELD(api::editVAZInput, LanIP, "LanIP", R"(json:"lan_ip")"),
            OMB_FIELD(api::editVAZInput, WanIP, "WanIP", R"(json:"wan_ip")"),
            OMB_FIELD(api::editVAZInput, HTTPPort, "HTTPPort", R"(json:"http_port")"),
            OMB_FIELD(api::editVAZInput, HTTPSPort, "HTTPSPort", R"(json:"https_port")"),
            OMB_FIELD(api::editVAZInput, Domain, "Domain", R"(json:"domain")"),
            OMB_FIELD(api::editVAZInput, EnabledWanPull, "EnabledWanPull", R"(json:"enabled_wan_pull")"),
            OMB_FIELD(api::editVAZInput, MaxLoadNum, "MaxLoadNum", R"(json:"max_load_num")"),
            OMB_FIELD(api::editVAZInput, Storage, "Storage", R"(json:"storage")"));
OMB_REFLECT(api::BaseHTTPS, OMB_FIELD(api::BaseHTTPS, Port, "Port", R"(json:"port")"),
            OMB_FIELD(api::BaseHTTPS, Cert, "Cert", R"(json:"cert")"),
            OMB_FIELD(api::BaseHTTPS, Key, "Key", R"(json:"key")"));
OMB_REFLECT(api::editBaseInput, OMB_FIELD(api::editBaseInput, HTTPS, "HTTPS", R"(json:"https")"),
            OMB_FIELD(api::editBaseInput, MaxKeepaliveDuration, "MaxKeepaliveDuration", R"(json:"max_keepalive_duration")"),
            OMB_FIELD(api::editBaseInput, ThirdAuthURL, "ThirdAuthURL", R"(json:"third_auth_url")"),
            OMB_FIELD(api::editBaseInput, EnabledPullStreamAuth, "EnabledPullStreamAuth", R"(json:"enabled_pull_stream_auth")"),
            OMB_FIELD(api::editBaseInput, AllowOrigins, "AllowOrigins", R"(json:"allow_origins")"),
            OMB_FIELD(api::editBaseInput, Domain, "Domain", R"(json:"domain")"),
            OMB_FIELD(api::editBaseInput, DisabledCaptcha, "DisabledCaptcha", R"(json:"disabled_captcha")"));
OMB_REFLECT(api::Base, OMB_FIELD(api::Base, HTTPS, "HTTPS", R"(json:"https")"),
            OMB_FIELD(api::Base, MaxKeepaliveDuration, "MaxKeepaliveDuration", R"(json:"max_keepalive_duration")"),
            OMB_FIELD(api::Base, ThirdAuthURL, "ThirdAuthURL", R"(json:"third_auth_url")"),
            OMB_FIELD(api::Base, EnabledPullStreamAuth, "EnabledPullStreamAuth", R"(json:"enabled_pull_stream_auth")"),
            OMB_FIELD(api::Base, AllowOrigins, "AllowOrigins", R"(json:"allow_origins")"),
            OMB_FIELD(api::Base, Domain, "Domain", R"(json:"domain")"),
            OMB_FIELD(api::Base, DisabledCaptcha, "DisabledCaptcha", R"(json:"disabled_captcha")"));
OMB_REFLECT(api::SORVEX, OMB_FIELD(api::SORVEX, LanIP, "LanIP", R"(json:"lan_ip")"),
            OMB_FIELD(api::SORVEX, WanIP, "WanIP", R"(json:"wan_ip")"),
            OMB_FIELD(api::SORVEX, Domain, "Domain", R"(json:"domain")"));
OMB_REFLECT(api::getConfigsOutput, OMB_FIELD(api::getConfigsOutput, PProf, "PProf", R"(json:"pprof")"),
            OMB_FIELD(api::getConfigsOutput, SORVEX, "SORVEX", R"(json:"sorvex")"),
            OMB_FIELD(api::getConfigsOutput, NTD, "NTD", R"(json:"ntd")"),
            OMB_FIELD(api::getConfigsOutput, Base, "Base", R"(json:"base")"));
OMB_REFLECT(api::noConfigInput);

// The base settings arrive as JSON only; a query never fills these.
template <>
struct web::form::FormCodec<std::optional<api::BaseHTTPS>> {
  static std::optional<std::string> Parse(std::string_view, std::optional<api::BaseHTTPS>&) { return std::nullopt; }
};
template <>
struct web::form::FormCodec<std::optional<std::vector<std::string>>> {
  static std::optional<std::string> Parse(std::string_view, std::optional<std::vector<std::string>>&) { return std::nullopt; }
};

namespace api {
namespace {

namespace fs = std::filesystem;

inline constexpr std::size_t kMaxTomlBody = 20480;
inline constexpr std::size_t kMaxPemFile = 10240;

using Out = std::expected<nlohmann::json, web::Error>;

// strconv.ParseBool.
bool ParseReload(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"})
    if (s == t) return true;
  return false;
}

// strconv.Unquote of a double-quoted or back-quoted literal.
std::optional<std::string> Unquote(std::string_view s) {
  if (s.size() < 2) return std::nullopt;
  if (s.front() == '`' && s.back() == '`') {
    std::string_view in = s.substr(1, s.size() - 2);
    if (in.find('`') != std::string_view::npos) return std::nullopt;
    std::string out;
    for (char c : in)
      if (c != '\r') out += c;
    return out;
  }
  if (s.front() != '"' || s.back() != '"') return std::nullopt;
  auto j = nlohmann::json::parse(s, nullptr, false);
  if (j.is_discarded() || !j.is_string()) return std::nullopt;
  return j.get<std::string>();
}

std::expected<void, web::Error> Write(const conf::Bootstrap& next) {
  if (auto w = conf::WriteConfig(next, next.ConfigDirPath()); !w) return std::unexpected(web::ErrServer.Msg(w.error()));
  return {};
}

// Writes the edited copy, then lets the live record take it.
std::expected<void, web::Error> Commit(conf::Bootstrap& live, const conf::Bootstrap& next) {
  if (auto w = Write(next); !w) return w;
  conf::AssignChanged(live, next);
  return {};
}

void RebootLater(std::shared_ptr<AppAPI> app, std::chrono::milliseconds wait) {
  auto t = std::make_shared<boost::asio::steady_timer>(conc::TimerExecutor(), wait);
  t->async_wait([t, app](boost::system::error_code ec) {
    if (ec) return;
    conc::Go([app] { (void)app->processReboot(); }, "processReboot");
  });
}

// ---- certificate and key files ----

struct Pem {
  std::string type;
  std::string der;
};

std::optional<Pem> FirstPem(std::string_view text) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), BIO_free);
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  Pem p{name, std::string(reinterpret_cast<char*>(data), static_cast<std::size_t>(len))};
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return p;
}

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

std::expected<Cert, std::string> loadCertificate(std::string_view text) {
  auto p = FirstPem(text);
  if (!p || p->type != "CERTIFICATE") return std::unexpected("证书解析失败");
  const unsigned char* d = reinterpret_cast<const unsigned char*>(p->der.data());
  Cert c(d2i_X509(nullptr, &d, static_cast<long>(p->der.size())), X509_free);
  if (!c) {
    ERR_clear_error();
    return std::unexpected("x509: malformed certificate");
  }
  return c;
}

std::expected<PKey, std::string> loadPrivateKey(std::string_view text) {
  auto p = FirstPem(text);
  if (!p || (p->type != "RSA PRIVATE KEY" && p->type != "PRIVATE KEY")) return std::unexpected("解析私钥失败");
  const unsigned char* d = reinterpret_cast<const unsigned char*>(p->der.data());
  PKey k(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &d, static_cast<long>(p->der.size())), EVP_PKEY_free);
  if (k) return k;
  ERR_clear_error();
  d = reinterpret_cast<const unsigned char*>(p->der.data());
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> info(
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &d, static_cast<long>(p->der.size())), PKCS8_PRIV_KEY_INFO_free);
  PKey any(info ? EVP_PKCS82PKEY(info.get()) : nullptr, EVP_PKEY_free);
  if (!any) {
    ERR_clear_error();
    return std::unexpected("x509: failed to parse private key");
  }
  if (EVP_PKEY_base_id(any.get()) != EVP_PKEY_RSA) return std::unexpected("私钥错误");
  return any;
}

std::string ReadSmallFile(const std::string& path) {
  std::string out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0 && out.size() < (1 << 20)) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

std::string Stamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &tm);
  return buf;
}

// The old file moves aside under its time stamp (a second upload in the same second gets
// its own name), then the content goes in through a temporary file, owner-only.
std::expected<void, std::string> saveHTTPSCertOrKey(const std::string& dir, const std::string& name, std::string_view data) {
  std::string target = (fs::path(dir) / name).string();
  std::string aside = target + "." + Stamp();
  for (int i = 1; ::access(aside.c_str(), F_OK) == 0 && i < 100; ++i) aside = target + "." + Stamp() + "-" + std::to_string(i);
  (void)::rename(target.c_str(), aside.c_str());
  std::string tmp = target + ".tmp-XXXXXX";
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return std::unexpected("open " + target + ": " + std::strerror(errno));
  bool ok = ::fchmod(fd, 0600) == 0;
  std::size_t off = 0;
  while (ok && off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) off += static_cast<std::size_t>(n);
  }
  ok = ok && ::fsync(fd) == 0;
  std::string err = ok ? "" : "write " + target + ": " + std::strerror(errno);
  ::close(fd);
  if (ok && ::rename(tmp.c_str(), target.c_str()) != 0) {
    ok = false;
    err = "rename " + target + ": " + std::strerror(errno);
  }
  if (!ok) {
    ::unlink(tmp.c_str());
    return std::unexpected(err);
  }
  return {};
}

// The "file" field of an in-memory form, at most limit+1 bytes of it.
std::expected<std::string, std::string> FormFile(http::Context& c, std::size_t limit, bool& too_big) {
  auto boundary = MultipartBoundary(c.GetHeader("Content-Type"));
  if (!boundary) return std::unexpected("request Content-Type isn't multipart/form-data");
  std::string data;
  bool in_file = false, seen = false;
  MultipartReader mr(*boundary, {[&](const MultipartReader::Part& p) { in_file = !seen && p.name == "file" && !p.filename.empty(); },
                                 [&](std::string_view d) {
                                   if (!in_file) return true;
                                   if (data.size() + d.size() > limit) {
                                     too_big = true;
                                     return false;
                                   }
                                   data.append(d);
                                   return true;
                                 },
                                 [&] {
                                   if (in_file) seen = true;
                                   in_file = false;
                                 }});
  auto r = mr.Feed(c.Body());
  if (too_big) return std::unexpected("文件超过限制");
  if (!r) return std::unexpected("multipart: " + r.error());
  if (!seen) return std::unexpected("http: no such file");
  return data;
}

class ConfigAPI {
 public:
  ConfigAPI(conf::Bootstrap* cfg, Usecase& uc, std::shared_ptr<AppAPI> app) : cfg_(cfg), uc_(&uc), app_(std::move(app)) {}

  // The live record takes next (under the configuration lock); selection gets a copy of the
  // stream-server list it now holds, since plays and listings never read the record's own.
  std::expected<void, web::Error> commit(const conf::Bootstrap& next) {
    if (auto w = Commit(*cfg_, next); !w) return w;
    publishServers();
    return {};
  }
  void publishServers() const {
    if (uc_->Lookupd) uc_->Lookupd.Publish(cfg_->VAZ);
  }

  void getToml(http::Context& c) {
    std::string text;
    {
      std::lock_guard lk(ConfigMutex());
      text = conf::EncodeConfig(conf::Masked(*cfg_));
    }
    c.Data(200, "application/toml", text);
  }

  void editToml(http::Context& c) {
    bool reload = ParseReload(c.Query("is_reload"));
    std::string_view body = c.Body();
    if (c.BodyTooLarge() || body.size() > kMaxTomlBody) body = body.substr(0, kMaxTomlBody);
    if (c.BodyTooLarge() && body.empty()) return web::Fail(c, web::ErrBadRequest.Msg("invalid syntax"));
    if (body.size() <= 10) return web::Fail(c, web::ErrBadRequest.Msg("错误的文件"));
    auto text = Unquote(body);
    if (!text) return web::Fail(c, web::ErrBadRequest.Msg("invalid syntax"));
    conf::Bootstrap next;
    if (auto r = conf::DecodeWholeConfig(next, *text); !r) {
      const auto& errs = r.error();
      return web::Fail(c, web::ErrBadRequest.Msg(errs.front()).With(errs));
    }
    {
      std::lock_guard lk(ConfigMutex());
      conf::KeepMaskedSecrets(next, *cfg_);
      if (auto left = conf::MaskedDsnLeft(next); !left.empty()) return web::Fail(c, web::ErrBadRequest.Msg(left).With(left));
      static_cast<conf::Memory&>(next) = static_cast<const conf::Memory&>(*cfg_);
      if (auto w = commit(next); !w) return web::Fail(c, w.error());
    }
    if (reload) RebootLater(app_, std::chrono::seconds(2));
    c.JSON(200, {{"msg", "ok"}});
  }

  Out getConfigs(http::Context&, noConfigInput*) {
    std::lock_guard lk(ConfigMutex());
    getConfigsOutput out;
    const auto& s = cfg_->Server;
    out.PProf = s.HTTP.Pprof;
    out.SORVEX = {s.HTTP.LanIP, s.HTTP.WanIP, s.Domain};
    out.NTD = cfg_->NTD;
    out.NTD.VKey = conf::Masked(*cfg_).NTD.VKey;
    out.Base.HTTPS = {s.HTTPS.Port, s.HTTPS.CertFile, s.HTTPS.KeyFile};
    out.Base.MaxKeepaliveDuration = cfg_->Sip.MaxKeepaliveDuration ? cfg_->Sip.MaxKeepaliveDuration->Count() / 1000000000 : 0;
    out.Base.ThirdAuthURL = s.HTTP.ThirdAuthURL;
    out.Base.EnabledPullStreamAuth = s.EnabledPullStreamAuth;
    out.Base.AllowOrigins = s.HTTP.AllowOrigins;
    out.Base.Domain = s.Domain;
    out.Base.DisabledCaptcha = s.DisabledCaptcha.value_or(false);
    return nlohmann::json::parse(jsonx::Marshal(out));
  }

  Out editIP(http::Context&, editIPInput* in) {
    std::lock_guard lk(ConfigMutex());
    conf::Bootstrap next = *cfg_;
    auto& h = next.Server.HTTP;
    if (!in->LanIP.empty()) h.LanIP = in->LanIP;
    if (!in->WanIP.empty()) h.WanIP = in->WanIP;
    next.Server.Domain = in->Domain;
    if (!in->IsPrivate) {
      next.Sip.Host = in->WanIP;
      for (auto& v : next.VAZ) {
        v = std::make_shared<conf::VAZ>(*v);  // the copy must not reach the live entries
        v->EnabledWanPull = true;
        if (v->ServerID == "local") {
          v->LanIP = in->LanIP;
          v->WanIP = in->WanIP;
          v->Domain = in->Domain;
        }
      }
    }
    if (auto w = commit(next); !w) return std::unexpected(w.error());
    return nlohmann::json::parse(jsonx::Marshal(*in));
  }

  Out getIP(http::Context&, noConfigInput*) {
    std::string lan = sys::LocalIP();
    std::string config_ip, sip_host;
    {
      std::lock_guard lk(ConfigMutex());
      config_ip = cfg_->Server.HTTP.LanIP;
      sip_host = cfg_->Sip.Host;
    }
    std::vector<GetIPOutput> rows{{"局域网配置", lan, config_ip}};
    if (auto wan = sys::ExternalIP(); wan && sip_host != lan && sip_host != *wan)
      rows.push_back({"SIP信令地址", lan + "," + *wan, sip_host});
    return nlohmann::json::parse(jsonx::Marshal(rows));
  }

  Out editPProf(http::Context&, editPProfInput* in) {
    std::vector<std::string> ips;
    for (const auto& ip : in->IPs)
      if (std::find(ips.begin(), ips.end(), ip) == ips.end()) ips.push_back(ip);
    std::lock_guard lk(ConfigMutex());
    conf::Bootstrap next = *cfg_;
    next.Server.HTTP.Pprof.AccessIps = std::move(ips);
    if (auto w = commit(next); !w) return std::unexpected(w.error());
    return nlohmann::json::parse(jsonx::Marshal(*in));
  }

  Out editVAZ(http::Context& c, editVAZInput* in) {
    std::string id(c.Param("id"));
    std::lock_guard lk(ConfigMutex());
    if (!brisal::GetConfig(in->LanIP + ":" + std::to_string(in->HTTPPort)))
      return std::unexpected(web::ErrServer.Msg("流媒体端口或地址错误"));
    bool found = false;
    for (const auto& v : cfg_->VAZ) found = found || (v && v->ServerID == id);
    if (!found) return std::unexpected(web::ErrBadRequest.Msg("没有找到 brisal"));
    for (const auto& v : cfg_->VAZ) {
      if (!v || v->ServerID != id) continue;
      conf::VAZ e = *v;
      e.ServerName = in->ServerName;
      e.LanIP = in->LanIP;
      e.WanIP = in->WanIP;
      e.EnabledWanPull = in->EnabledWanPull;
      e.MaxLoadNum = in->MaxLoadNum;
      e.HTTPPort = in->HTTPPort;
      e.HTTPSPort = in->HTTPSPort;
      e.Domain = in->Domain;
      *v = e;
    }
    publishServers();
    auto entry = uc_->Lookupd.SMSIDToIP(id);
    if (!entry) return std::unexpected(web::ErrServer.Msg(entry.error()));
    brisal::Config bc;
    bc.Storage = in->Storage;
    if (auto r = brisal::SetConfig(entry->LanIP + ":" + entry->HTTP(), bc); !r) {
      slog::Error("设置 brisal 配置失败", slog::String("err", r.error()));
      return std::unexpected(web::ErrServer.Msg(r.error()));
    }
    if (auto w = Write(*cfg_); !w) return std::unexpected(w.error());
    return nlohmann::json::parse(jsonx::Marshal(*in));
  }

  Out editBase(http::Context& c, editBaseInput* in) {
    bool restart = ParseReload(c.Query("is_reload"));
    Base reply;
    {
      std::lock_guard lk(ConfigMutex());
      conf::Bootstrap next = *cfg_;
      auto& s = next.Server;
      if (in->EnabledPullStreamAuth) s.EnabledPullStreamAuth = *in->EnabledPullStreamAuth;
      if (in->MaxKeepaliveDuration)
        next.Sip.MaxKeepaliveDuration = conf::Duration(std::chrono::seconds(*in->MaxKeepaliveDuration));
      if (in->ThirdAuthURL) s.HTTP.ThirdAuthURL = *in->ThirdAuthURL;
      if (in->Domain && !in->Domain->empty()) {
        std::string d = *in->Domain;
        if (!d.starts_with("http://") && !d.starts_with("https://")) d = "https://" + d;
        s.Domain = d;
      }
      if (in->HTTPS) {
        if (in->HTTPS->Port != s.HTTPS.Port) {
          if (sys::PortUsed("tcp", in->HTTPS->Port)) return std::unexpected(web::ErrBadRequest.Msg("端口被占用"));
          s.HTTPS.Port = in->HTTPS->Port;
          restart = true;
        }
        if (in->HTTPS->Cert != s.HTTPS.CertFile) s.HTTPS.CertFile = in->HTTPS->Cert, restart = true;
        if (in->HTTPS->Key != s.HTTPS.KeyFile) s.HTTPS.KeyFile = in->HTTPS->Key, restart = true;
      }
      if (in->AllowOrigins) s.HTTP.AllowOrigins = *in->AllowOrigins;
      if (in->DisabledCaptcha) s.DisabledCaptcha = *in->DisabledCaptcha;
      if (auto w = commit(next); !w) return std::unexpected(w.error());
      const auto& l = cfg_->Server;
      reply.HTTPS = {l.HTTPS.Port, l.HTTPS.CertFile, l.HTTPS.KeyFile};
      reply.MaxKeepaliveDuration = cfg_->Sip.MaxKeepaliveDuration ? cfg_->Sip.MaxKeepaliveDuration->Count() / 1000000000 : 0;
      reply.ThirdAuthURL = l.HTTP.ThirdAuthURL;
      reply.EnabledPullStreamAuth = l.EnabledPullStreamAuth;
      reply.AllowOrigins = l.HTTP.AllowOrigins;
      reply.Domain = l.Domain;
      reply.DisabledCaptcha = l.DisabledCaptcha.value_or(false);
    }
    if (restart) {
      if (auto r = app_->processReboot(); !r) return std::unexpected(web::ErrServer.Msg(r.error().Message()));
    }
    return nlohmann::json::parse(jsonx::Marshal(reply));
  }

  void upload(http::Context& c, bool cert) {
    bool too_big = c.BodyTooLarge();
    if (too_big) return web::Fail(c, web::ErrBadRequest.Msg("文件超过限制"));
    auto data = FormFile(c, kMaxPemFile, too_big);
    if (!data) return web::Fail(c, web::ErrBadRequest.Msg(data.error()));
    std::string dir;
    std::string other;
    {
      std::lock_guard lk(ConfigMutex());
      dir = cfg_->ConfigDir;
      other = cert ? "" : cfg_->Cert();
    }
    if (cert) {
      if (auto r = loadCertificate(*data); !r) return web::Fail(c, web::ErrBadRequest.Msg(r.error()));
    } else {
      auto key = loadPrivateKey(*data);
      if (!key) return web::Fail(c, web::ErrBadRequest.Msg(key.error()));
      // A key that does not belong to the stored certificate would keep HTTPS from starting.
      if (auto crt = loadCertificate(ReadSmallFile(other))) {
        EVP_PKEY* pub = X509_get0_pubkey(crt->get());
        if (pub && EVP_PKEY_eq(pub, key->get()) != 1) {
          ERR_clear_error();
          return web::Fail(c, web::ErrBadRequest.Msg("私钥与证书不匹配"));
        }
      }
    }
    const std::string name = cert ? "cert.pem" : "key.pem";
    if (auto s = saveHTTPSCertOrKey(dir, name, *data); !s) return web::Fail(c, web::ErrBadRequest.Msg(s.error()));
    c.JSON(200, {{"path", name}});
  }

 private:
  conf::Bootstrap* cfg_;
  Usecase* uc_;
  std::shared_ptr<AppAPI> app_;
};

}  // namespace

void registerConfig(http::RouterGroup& r, conf::Bootstrap* cfg, Usecase& uc, const std::shared_ptr<AppAPI>& app,
                    http::HandlerFunc auth) {
  if (!cfg) return;
  auto api = std::make_shared<ConfigAPI>(cfg, uc, app);
  plugin::Log recorder(uc.Bzlog);
  http::RouterGroup g = r.GroupChain("/configs", {std::move(auth), web::AuthLevel(1)});
  auto logged = [&](std::string remark, http::HandlerFunc h) {
    return http::HandlersChain{recorder.RecordLog(std::move(remark)), std::move(h)};
  };
  auto plain = [api](void (ConfigAPI::*m)(http::Context&)) -> http::HandlerFunc {
    return [api, m](http::Context& c) { ((*api).*m)(c); };
  };
  g.HandleChain("GET", "", logged("查询 toml 配置", plain(&ConfigAPI::getToml)));
  g.HandleChain("PUT", "", logged("修改 toml 配置", plain(&ConfigAPI::editToml)));
  g.HandleChain("GET", "/params", {web::WarpH([api](http::Context& c, noConfigInput* in) { return api->getConfigs(c, in); })});
  g.HandleChain("PUT", "/ip", logged("修改本机IP配置", web::WarpH([api](http::Context& c, editIPInput* in) { return api->editIP(c, in); })));
  g.HandleChain("GET", "/ip", {web::WarpH([api](http::Context& c, noConfigInput* in) { return api->getIP(c, in); })});
  g.HandleChain("PUT", "/pprof",
                logged("修改 PPROF 配置", web::WarpH([api](http::Context& c, editPProfInput* in) { return api->editPProf(c, in); })));
  g.HandleChain("PUT", "/vaz/:id",
                logged("修改流媒体流服务配置", web::WarpH([api](http::Context& c, editVAZInput* in) { return api->editVAZ(c, in); })));
  g.HandleChain("PUT", "/base", logged("修改基础配置", web::WarpH([api](http::Context& c, editBaseInput* in) { return api->editBase(c, in); })));
  g.HandleChain("POST", "/upload/cert", logged("更新 https cert", [api](http::Context& c) { api->upload(c, true); }));
  g.HandleChain("POST", "/upload/key", logged("更新 https key", [api](http::Context& c) { api->upload(c, false); }));
}

}  // namespace api
