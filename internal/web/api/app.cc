#include "internal/web/api/app.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "internal/web/api/http.h"
#include "internal/web/api/multipart.h"
#include "internal/web/api/stats.h"
#include <boost/asio/co_spawn.hpp>

#include "lib/pkg/conc/executor_asio.h"
#include "lib/pkg/conc/go.h"
#include "lib/pkg/finder/finder.h"
#include "lib/pkg/xcrypto/random.h"
#include "lib/pkg/logger/slog.h"
#include "lib/pkg/orm/time.h"
#include "lib/pkg/web/access.h"
#include "lib/pkg/web/middleware.h"
#include "lib/pkg/web/response.h"
#include "lib/plugin/plugin/log.h"
#include "pkg/ai/ai.h"
#include "pkg/h3client/client.h"
#include "platform/http/buffered_writer.h"

namespace api {

struct chatMessageInput {
  std::vector<ai::Message> Msgs;
};
struct chatMessageOutput {
  std::string EventURL;
};
struct noAppInput {};

}  // namespace api

OMB_REFLECT(ai::Message, OMB_FIELD(ai::Message, Role, "Role", R"(json:"role")"),
            OMB_FIELD(ai::Message, Content, "Content", R"(json:"content")"));
OMB_REFLECT(api::chatMessageInput, OMB_FIELD(api::chatMessageInput, Msgs, "Msgs", R"(json:"msgs")"));
OMB_REFLECT(api::chatMessageOutput, OMB_FIELD(api::chatMessageOutput, EventURL, "EventURL", R"(json:"event_url")"));
OMB_REFLECT(api::noAppInput);

namespace api {
namespace fs = std::filesystem;

namespace {

// The moment the HTTP API was loaded: the process's launch time as /health and the version show it.
const std::chrono::system_clock::time_point kLaunchTime = std::chrono::system_clock::now();

const web::Error kNoReboot = web::ErrBadRequest.Msg("启动方式不支持重启");
const web::Error kNoUpgrade = web::ErrBadRequest.Msg("启动方式不支持升级");
const web::Error kTooBig = web::ErrBadRequest.Msg("文件大小不能超过200M");

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A version-7 UUID: 48 bits of Unix milliseconds, then random bits.
std::string NewUUIDv7() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) return xcrypto::NewUUID();
  auto ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  for (int i = 0; i < 6; ++i) b[i] = static_cast<unsigned char>(ms >> (40 - 8 * i));
  b[6] = static_cast<unsigned char>(0x70 | (b[6] & 0x0f));
  b[8] = static_cast<unsigned char>(0x80 | (b[8] & 0x3f));
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 15];
  }
  return out;
}

std::string WorkDir(const AppOptions& o) {
  if (!o.work_dir.empty()) return o.work_dir;
  std::error_code ec;
  auto p = fs::current_path(ec);
  return ec ? "." : p.string();
}

// The configured log folder under the working folder; the join always appends.
std::string LogDir(const AppAPI& app, const conf::Bootstrap* bc) {
  std::string dir = bc ? bc->Log.Dir : "./logs";
  std::string base = WorkDir(app.options());
  while (!dir.empty() && dir.front() == '/') dir.erase(0, 1);
  return (fs::path(base) / dir).lexically_normal().string();
}

bool PlainFileName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (unsigned char c : name)
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f || c == '"') return false;
  return true;
}

void corsHandler(http::Context& c) {
  c.Header("Access-Control-Allow-Origin", "*");
  c.Header("Access-Control-Allow-Methods", "POST, GET, OPTIONS, PUT, DELETE,UPDATE");
  c.Header("Access-Control-Allow-Headers", "Content-Type,Access-Token");
  c.Header("Cross-Origin-Resource-Policy", "cross-origin");
  if (c.Method() == "OPTIONS") {
    c.AbortWithStatus(204);
    return;
  }
  c.Next();
}

std::string ProductName() {
  std::string name = ProcVar("app_name");
  std::string low = Lower(name);
  return low == "quenmark" || low == "ombrino" ? "Ombrino" : name;
}

std::string DateTimeText(std::chrono::system_clock::time_point t) { return orm::Time::FromSys(t).DateTime(); }

// ---- upgrade: the form streams to a temporary file beside upgrade.bin ----

struct UpgradeSink {
  std::string tmp_path;
  int fd = -1;
  std::int64_t size = 0;
  bool seen = false;      // the "bin" field arrived
  bool in_bin = false;
  bool too_big = false;
  std::string write_err;

  ~UpgradeSink() {
    if (fd >= 0) ::close(fd);
    if (!tmp_path.empty()) ::unlink(tmp_path.c_str());
  }
  MultipartReader::Handlers Handlers() {
    return {[this](const MultipartReader::Part& p) { in_bin = !seen && p.name == "bin" && !p.filename.empty(); },
            [this](std::string_view d) {
              if (!in_bin) return true;
              size += static_cast<std::int64_t>(d.size());
              if (size > kMaxUpgradeBytes) {
                too_big = true;
                return false;
              }
              while (!d.empty()) {
                ssize_t n = ::write(fd, d.data(), d.size());
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) {
                  write_err = std::string("write ") + tmp_path + ": " + std::strerror(errno);
                  return false;
                }
                d.remove_prefix(static_cast<std::size_t>(n));
              }
              return true;
            },
            [this] {
              if (in_bin) seen = true;
              in_bin = false;
            }};
  }
};

// Reads the rest of a declared-length body from a taken-over connection into the reader.
std::expected<void, std::string> FeedFromSocket(int fd, std::string buffered, std::int64_t length, MultipartReader& mr) {
  std::int64_t left = length;
  auto feed = [&](std::string_view d) -> std::expected<void, std::string> {
    d = d.substr(0, static_cast<std::size_t>(std::min<std::int64_t>(left, static_cast<std::int64_t>(d.size()))));
    left -= static_cast<std::int64_t>(d.size());
    return mr.Feed(d);
  };
  if (auto r = feed(buffered); !r) return r;
  std::string buf(256 << 10, '\0');
  while (left > 0 && !mr.Done()) {
    pollfd p{fd, POLLIN, 0};
    int pr = ::poll(&p, 1, 30000);  // a stalled upload is given up after 30 s of silence
    if (pr == 0) return std::unexpected("i/o timeout");
    if (pr < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::strerror(errno));
    }
    ssize_t n = ::read(fd, buf.data(), std::min<std::int64_t>(left, static_cast<std::int64_t>(buf.size())));
    if (n == 0) return std::unexpected("unexpected EOF");
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::unexpected(std::strerror(errno));
    }
    if (auto r = feed(std::string_view(buf.data(), static_cast<std::size_t>(n))); !r) return r;
  }
  return {};
}

void WriteAll(int fd, std::string_view d) {
  while (!d.empty()) {
    ssize_t n = ::write(fd, d.data(), d.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    d.remove_prefix(static_cast<std::size_t>(n));
  }
}

void upgrade(AppAPI& app, http::Context& c) {
  std::lock_guard lk(app.DaemonMutex());
  auto boundary = MultipartBoundary(c.GetHeader("Content-Type"));
  if (!boundary) return web::Fail(c, web::ErrBadRequest.Msg("request Content-Type isn't multipart/form-data"));
  std::string work = WorkDir(app.options());
  std::string target = (fs::path(work) / "upgrade.bin").string();
  UpgradeSink sink;
  sink.tmp_path = target + ".part-" + xcrypto::NewUUID().substr(0, 8);
  // Never executable: the daemon installs it, this process only stores it.
  sink.fd = ::open(sink.tmp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (sink.fd < 0) {
    std::string e = "open " + sink.tmp_path + ": " + std::strerror(errno);
    sink.tmp_path.clear();
    return web::Fail(c, web::ErrBadRequest.Msg(e));
  }
  MultipartReader mr(*boundary, sink.Handlers());

  // A body over the server's in-memory limit is read here from the connection, a piece at a
  // time; the answer then goes out on that connection too.
  std::optional<http::HijackedConn> taken;
  http::BufferedWriter local;
  // The stand-in writer lives on this frame: the chain gets its own back on every way out.
  struct Restore {
    http::Context& c;
    http::ResponseWriter& w;
    ~Restore() { c.SetWriter(w); }
  } restore{c, c.Writer()};
  std::expected<void, std::string> fed;
  if (!c.BodyTooLarge()) {
    fed = mr.Feed(c.Body());
  } else {
    std::int64_t length = c.Req().content_length;
    if (length > kMaxUpgradeBytes + (1 << 20)) return web::Fail(c, kTooBig);
    if (length < 0) return web::Fail(c, web::ErrBadRequest.Msg("http: request body too large"));
    auto hc = c.Writer().Hijack();
    if (!hc) return web::Fail(c, web::ErrBadRequest.Msg("http: request body too large"));
    taken.emplace(std::move(*hc));
    int fl = ::fcntl(taken->Fd(), F_GETFL);
    if (fl >= 0) ::fcntl(taken->Fd(), F_SETFL, fl & ~O_NONBLOCK);  // poll gives the time limit
    c.SetWriter(local);
    fed = FeedFromSocket(taken->Fd(), std::move(taken->buffered), length, mr);
  }
  auto answer = [&](auto&& respond) {
    respond();
    if (!taken) return;
    std::string out = "HTTP/1.1 " + std::to_string(local.Status()) + " " +
                      (local.Status() == 200 ? "OK" : local.Status() == 500 ? "Internal Server Error" : "Bad Request") +
                      "\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " +
                      std::to_string(local.BodyView().size()) + "\r\nConnection: close\r\n\r\n";
    out += local.BodyView();
    WriteAll(taken->Fd(), out);
  };
  if (sink.too_big) return answer([&] { web::Fail(c, kTooBig); });
  if (!sink.write_err.empty()) return answer([&] { web::Fail(c, web::ErrBadRequest.Msg(sink.write_err)); });
  if (!fed) return answer([&] { web::Fail(c, web::ErrBadRequest.Msg("multipart: " + fed.error())); });
  if (!mr.Done() || !sink.seen) return answer([&] { web::Fail(c, web::ErrBadRequest.Msg("http: no such file")); });
  if (::fsync(sink.fd) != 0 || ::close(sink.fd) != 0) {
    sink.fd = -1;
    return answer([&] { web::Fail(c, web::ErrBadRequest.Msg(std::string("write: ") + std::strerror(errno))); });
  }
  sink.fd = -1;
  if (::rename(sink.tmp_path.c_str(), target.c_str()) != 0)
    return answer([&] { web::Fail(c, web::ErrBadRequest.Msg("rename " + target + ": " + std::strerror(errno))); });
  sink.tmp_path.clear();
  // Readable for the daemon, never executable.
  if (::chmod(target.c_str(), 0644) != 0)
    return answer([&] { c.JSON(500, {{"message", "Failed to set file permissions"}}); });
  if (!app.DaemonConfigured()) return answer([&] { web::Fail(c, kNoUpgrade); });
  slog::Info(">>> upgrade", slog::String("path", target));
  nlohmann::ordered_json body = {{"path", target}};
  auto r = app.CallDaemon("/app/upgrade", body.dump());
  if (!r) return answer([&] { web::Fail(c, r.error()); });
  answer([&] { c.JSON(200, {{"msg", "ok"}}); });
}

}  // namespace

AppAPI::AppAPI(Usecase& uc, std::shared_ptr<ai::AI> desk, AppOptions o)
    : uc_(&uc), ai_(std::move(desk)), opts_(std::move(o)),
      daemon_(std::make_shared<h3client::Client>(
          h3client::Options{.ca_file = uc.Conf ? uc.Conf->DaemonCA : std::string(), .timeout = opts_.daemon_limit})) {}

bool AppAPI::DaemonConfigured() const { return uc_->Conf && uc_->Conf->DaemonAddr.size() >= 2; }

std::expected<void, web::Error> AppAPI::CallDaemon(const std::string& path, const std::string& body) {
  h3client::Request req{"POST", "https://" + uc_->Conf->DaemonAddr + path, {{"Content-Type", "application/json"}}, body,
                        [](int status) { return status != 200; }};  // success needs no body
  auto r = daemon_->Do(std::move(req));
  if (!r) return std::unexpected(web::ErrServer.Msg(r.error()));
  if (r->status == 200) return {};
  auto j = nlohmann::json::parse(r->body, nullptr, false);
  if (j.is_object()) {
    auto m = j.find("msg");
    if (m != j.end() && m->is_string() && !m->get<std::string>().empty())
      return std::unexpected(web::ErrServer.Msg(m->get<std::string>()));
  }
  return std::unexpected(web::ErrServer.Msg(r->status_line));
}

std::expected<void, web::Error> AppAPI::processReboot() {
  // Always the daemon lock first: the cloud-networking route holds it while writing the file.
  std::lock_guard lk(daemon_mu_);
  std::lock_guard cfg(ConfigMutex());
  if (!DaemonConfigured()) return std::unexpected(kNoReboot);
  return CallDaemon("/app/reboot", "");
}

std::shared_ptr<AppAPI> NewApp(Usecase& uc) {
  conf::AI cfg = uc.Conf ? uc.Conf->AI : conf::AI{};
  return std::make_shared<AppAPI>(uc, ai::NewAI(cfg));
}

std::string generateLink(const http::Context& c, const std::string& domain) {
  std::string base = domain.empty() ? web::GetBaseURL(c) : domain;
  if (!base.starts_with("http://") && !base.starts_with("https://")) base = (c.IsTLS() ? "https://" : "http://") + base;
  while (base.size() > 8 && base.back() == '/') base.pop_back();
  return base;
}

std::string generateLink(const http::Context& c, const conf::Bootstrap& bc) {
  if (!bc.Server.Domain.empty()) return generateLink(c, bc.Server.Domain);
  const std::string& lan = bc.Server.HTTP.LanIP;
  if (lan.empty()) return generateLink(c, std::string());
  std::string host = lan.find(':') != std::string::npos ? "[" + lan + "]" : lan;
  std::string port = c.IsTLS() ? std::to_string(bc.Server.HTTPS.Port) : bc.Server.HTTP.Port;
  if (auto colon = port.rfind(':'); colon != std::string::npos) port = port.substr(colon + 1);  // a listen address
  return std::string(c.IsTLS() ? "https://" : "http://") + host + (port.empty() ? "" : ":" + port);
}

void healthcheck(http::Context& c, const conf::Bootstrap* bc) {
  nlohmann::ordered_json j;
  j["version"] = ProcVar("version");
  j["start_at"] = orm::Time::FromSys(kLaunchTime).MarshalText();
  j["git_branch"] = ProcVar("git_branch");
  j["git_hash"] = ProcVar("git_hash");
  j["company"] = "hi";
  j["build_at"] = DateTimeText(bc ? bc->BuildAt : std::chrono::system_clock::time_point{});
  c.JSONText(200, j.dump());
}

void registerApp(http::RouterGroup& r, const std::shared_ptr<AppAPI>& app, std::vector<http::HandlerFunc> auth) {
  Usecase& uc = app->uc();
  if (uc.Sse) StartStatsFeed(uc.Sse, WorkDir(app->options()));
  RegisterStats(r, auth);
  plugin::Log recorder(uc.Bzlog);
  auto logged = [&](std::string remark, http::HandlerFunc h) {
    return http::HandlersChain{recorder.RecordLog(std::move(remark)), std::move(h)};
  };
  // Restart, upgrade and cloud networking change the installation: administrators only.
  auto admin = [&](std::string remark, http::HandlerFunc h) {
    return http::HandlersChain{web::AuthLevel(2), recorder.RecordLog(std::move(remark)), std::move(h)};
  };
  http::RouterGroup g = r.GroupChain("/app", std::move(auth));
  std::shared_ptr<AppAPI> a = app;  // the routes keep the record alive

  // The application's own logs: administrators only.
  g.HandleChain("GET", "/logs", {web::AuthLevel(2), web::WarpH([a](http::Context& c, noAppInput*) -> std::expected<nlohmann::json, std::string> {
                  std::string dir = LogDir(*a, a->uc().Conf);
                  std::error_code ec;
                  fs::directory_iterator it(dir, ec);
                  if (ec) return std::unexpected("open " + dir + ": " + ec.message());
                  std::vector<std::pair<std::string, std::int64_t>> rows;
                  for (; it != fs::directory_iterator(); it.increment(ec)) {
                    if (ec) break;
                    struct stat st {};
                    if (::lstat(it->path().c_str(), &st) != 0) continue;
                    rows.emplace_back(it->path().filename().string(), static_cast<std::int64_t>(st.st_size));
                  }
                  std::sort(rows.begin(), rows.end(), [](const auto& x, const auto& y) { return x.first > y.first; });
                  nlohmann::json items = nlohmann::json::array();
                  for (const auto& [n, s] : rows) items.push_back(nlohmann::json{{"name", n}, {"size", s}});
                  return nlohmann::json{{"items", items}};
                })});
  g.HandleChain("GET", "/logs/:name", admin("下载系统日志", [a](http::Context& c) {
                  std::string name(c.Param("name"));
                  if (!PlainFileName(name)) return web::Fail(c, web::ErrBadRequest.Msg("文件名错误"));
                  // A link in the folder is not followed: only the logs themselves are served.
                  auto opened = finder::OpenBelow(LogDir(*a, a->uc().Conf), name);
                  if (!opened) return c.String(404, "404 page not found");
                  c.Header("Content-Disposition", "attachment;filename=" + name);
                  c.FileAt(opened->first.fd(), name);
                }));
  g.HandleChain("POST", "/reboot", admin("服务重启", web::WarpH([a](http::Context& c, noAppInput*) -> std::expected<nlohmann::json, web::Error> {
                  if (!a->DaemonConfigured()) return std::unexpected(kNoReboot);
                  conc::Go(
                      [a] {
                        if (auto r = a->processReboot(); !r) slog::Error("processReboot", slog::String("err", r.error().Text()));
                      },
                      "processReboot");
                  return nlohmann::json{{"msg", "ok"}};
                })));
  g.HandleChain("POST", "/upgrade", admin("服务升级", [a](http::Context& c) { upgrade(*a, c); }));
  g.HandleChain("GET", "/version", {[a](http::Context& c) {
                  nlohmann::ordered_json j;
                  j["server_time"] = std::chrono::duration_cast<std::chrono::seconds>(
                                         std::chrono::system_clock::now().time_since_epoch())
                                         .count();
                  j["version"] = ProcVar("version");
                  j["launch_time"] = DateTimeText(kLaunchTime);
                  j["platfrom"] = "linux";
                  j["build_at"] = DateTimeText(a->uc().Conf ? a->uc().Conf->BuildAt : std::chrono::system_clock::time_point{});
                  j["build_info"] = ProcVar("git_branch") + " " + ProcVar("git_hash");
                  j["product_name"] = ProductName();
                  c.JSONText(200, j.dump());  // the record's field order
                }});
  g.HandleChain("POST", "/chat", {[a](http::Context& c) {
                  // Bound by hand: the form binder has no text form for a list of messages.
                  chatMessageInput input;
                  if (web::JSONBodyTooLarge(c))
                    return web::Fail(c, web::ErrBadRequest.With(std::string(web::kBodyTooLarge)));
                  if (!c.Body().empty()) {
                    if (auto r = jsonx::Unmarshal(c.Body(), input); !r)
                      return web::Fail(c, web::ErrBadRequest.With(
                                              web::HanddleJSONErr(web::BindError{std::move(r.error()), {}}).value_or("")));
                  }
                  chatMessageInput* in = &input;
                  std::string id = NewUUIDv7();
                  bool user = std::any_of(in->Msgs.begin(), in->Msgs.end(), [](const ai::Message& m) { return m.Role == "user"; });
                  if (!user) return web::Fail(c, web::ErrBadRequest.Msg("user message is empty"));
                  auto desk = a->desk();
                  boost::asio::co_spawn(conc::TimerExecutor(), desk->QuestionAsync(in->Msgs, id),
                                        [desk](std::exception_ptr e, std::optional<std::string> err) {
                                          if (e) err = conc::ExceptionText(e);
                                          if (err) slog::Error("ai question failed", slog::String("err", *err));
                                        });
                  std::string base = a->uc().Conf ? generateLink(c, *a->uc().Conf) : generateLink(c, std::string());
                  web::Success(c, chatMessageOutput{base + "/chat/events?stream=" + id});
                }});
  // Open: the stream id is the answer's secret.
  r.HandleChain("GET", "/chat/events", {web::Public(), corsHandler, [a](http::Context& c) { a->desk()->ServerHTTP(c); }});
  r.HandleChain("OPTIONS", "/chat/events", {web::Public(), corsHandler});
  g.HandleChain("POST", "/ntd", admin("更新云组网", web::WarpH([a](http::Context& c, conf::NTD* in) -> std::expected<conf::NTD, web::Error> {
                  std::lock_guard lk(a->DaemonMutex());
                  conf::Bootstrap* bc = a->uc().Conf;
                  if (!bc) return std::unexpected(web::ErrServer.Msg("no configuration"));
                  {
                    std::lock_guard cfg(ConfigMutex());
                    bc->NTD.Addr = in->Addr;
                    bc->NTD.VKey = in->VKey;
                    if (auto w = conf::WriteConfig(*bc, bc->ConfigDirPath()); !w) return std::unexpected(web::ErrServer.Msg(w.error()));
                  }
                  if (!a->DaemonConfigured()) return std::unexpected(kNoUpgrade);
                  nlohmann::ordered_json body = {{"addr", in->Addr}, {"vkey", in->VKey}};
                  if (auto d = a->CallDaemon("/app/ntd", body.dump()); !d) return std::unexpected(d.error());
                  return *in;
                })));
}

}  // namespace api
