// The application and configuration routes through the whole handler (authentication and
// level gate included), with a stand-in supervising daemon on a loopback port.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/web/api/app.h"
#include "internal/web/api/http.h"
#include "internal/web/api/multipart.h"
#include "lib/pkg/logger/capture.h"
#include "lib/pkg/web/token.h"
#include "pkg/h3client/test_certs.h"
#include "pkg/h3client/test_server.h"
#include "platform/http/router.h"
#include "platform/http/test/server_fixture.h"
#include "platform/http/test/test_writer.h"

namespace api {
namespace {

namespace fs = std::filesystem;
using http::test::MakeRequest;
using http::test::RecordingWriter;

struct Reply {
  int status = 0;
  nlohmann::json body;
  std::string raw;
  http::Header header;
};

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The supervising daemon: HTTP/3 on loopback with a certificate from an authority of its own
// (ca for DaemonCA); answers each path as told and keeps the bodies it got.
struct Daemon {
  explicit Daemon(const fs::path& dir) {
    fs::create_directories(dir);
    auto files = h3client::testing::MakeCerts(dir.string(), {"127.0.0.1"});
    ca = files.ca;
    server = std::make_unique<h3client::testing::Server>(
        h3client::testing::ServerOptions{files.cert, files.key}, [this](const h3client::testing::Got& g) {
          using h3client::testing::Answer;
          if (g.path != "/app/reboot" && g.path != "/app/upgrade" && g.path != "/app/ntd") return Answer{404};
          {
            std::lock_guard lk(mu);
            calls.emplace_back(g.path, g.body);
          }
          if (status == 200) return Answer{200};
          if (json_refusal) return Answer{status, "application/json", R"({"msg":"守护进程拒绝"})"};
          return Answer{status, "text/plain", "down"};
        });
  }
  std::string Addr() { return "127.0.0.1:" + std::to_string(server->Port()); }
  std::vector<std::pair<std::string, std::string>> Calls() {
    std::lock_guard lk(mu);
    return calls;
  }
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> calls;
  std::atomic<int> status{200};
  std::atomic<bool> json_refusal{true};
  std::string ca;
  std::unique_ptr<h3client::testing::Server> server;
};

std::string Multipart(const std::string& field, const std::string& filename, const std::string& data,
                      const std::string& boundary = "XyZ-boundary") {
  return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhello\r\n--" + boundary +
         "\r\nContent-Disposition: form-data; name=\"" + field + "\"; filename=\"" + filename +
         "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + data + "\r\n--" + boundary + "--\r\n";
}

std::string PemKey(EVP_PKEY* k, bool traditional) {
  BIO* b = BIO_new(BIO_s_mem());
  if (traditional) PEM_write_bio_PrivateKey_traditional(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  else PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* d = nullptr;
  long n = BIO_get_mem_data(b, &d);
  std::string out(d, static_cast<std::size_t>(n));
  BIO_free(b);
  return out;
}

std::string PemCert(EVP_PKEY* k) {
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -60);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, k);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509_sign(x, k, EVP_sha256());
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  char* d = nullptr;
  long n = BIO_get_mem_data(b, &d);
  std::string out(d, static_cast<std::size_t>(n));
  BIO_free(b);
  X509_free(x);
  return out;
}

class AppRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("app_routes_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "logs");
    bc_ = conf::DefaultConfig();
    bc_.ConfigDir = dir_.string();
    bc_.Server.HTTP.JwtSecret = "app-test-jwt-secret";
    bc_.Server.HTTP.LanIP = "192.0.2.10";
    bc_.Sip.Password = "sip-secret-1";
    bc_.Server.VazSecret = "stream-key-1";
    bc_.Log.Dir = (dir_ / "logs").string();  // joined to the working folder: stays under dir_
    ASSERT_TRUE(conf::WriteConfig(bc_, bc_.ConfigDirPath()));
  }
  void TearDown() override { fs::remove_all(dir_); }

  void Build() {
    uc_.Log = slog::Logger(capture_);
    uc_.Conf = &bc_;
    h_ = NewHTTPHandler(uc_);
  }

  std::string Token(int level) {
    auto t = web::NewToken(7, 1, 0, "owner", bc_.Server.HTTP.JwtSecret, "user", level, std::chrono::minutes(5));
    EXPECT_TRUE(t);
    return "Bearer " + t.value_or("");
  }

  Reply Do(std::string method, std::string target, std::string body = {}, int level = 1,
           std::vector<std::pair<std::string, std::string>> headers = {}) {
    auto req = MakeRequest(std::move(method), std::move(target), std::move(body));
    if (level > 0) req.header.Add("Authorization", Token(level));
    for (auto& [k, v] : headers) req.header.Add(k, v);
    RecordingWriter w;
    h_.router->ServeHTTP(req, w);
    return {w.Status(), nlohmann::json::parse(w.body, nullptr, false), w.body, w.header};
  }

  Reply PutToml(const std::string& text, const std::string& query = "") {
    return Do("PUT", "/configs" + query, nlohmann::json(text).dump());
  }

  fs::path dir_;
  conf::Bootstrap bc_;
  std::shared_ptr<slog::CaptureHandler> capture_ = std::make_shared<slog::CaptureHandler>();
  Usecase uc_;
  HTTPHandler h_;
};

TEST_F(AppRoutesTest, ConfigRoutesAreForLevelOneOnly) {
  Build();
  std::string before = Slurp(dir_ / "config.toml");
  for (int level : {2, 3}) {
    for (auto [m, t] : std::vector<std::pair<std::string, std::string>>{
             {"GET", "/configs"}, {"PUT", "/configs"}, {"GET", "/configs/params"}, {"PUT", "/configs/base"},
             {"POST", "/configs/upload/key"}}) {
      auto r = Do(m, t, R"({"https":{"port":1}})", level);
      EXPECT_EQ(r.status, 400) << m << t;
      EXPECT_EQ(r.body.value("msg", ""), "权限不足") << r.raw;
    }
  }
  EXPECT_EQ(Do("GET", "/configs", "", 0).status, 401);
  EXPECT_EQ(Slurp(dir_ / "config.toml"), before);
}

TEST_F(AppRoutesTest, TomlShowsEverySectionWithSecretsMaskedAndRoundTrips) {
  Build();
  auto r = Do("GET", "/configs");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.header.Get("Content-Type"), "application/toml");
  for (const char* s : {"[Server]", "[Server.HTTP]", "[Server.HTTPS]", "[Data.Database]", "[Sip]", "[[VAZ]]", "[Log]", "[NTD]",
                        "[Plugin]", "JwtSecret = '******'", "DefaultPassword = '******'", "VazSecret = '******'"})
    EXPECT_NE(r.raw.find(s), std::string::npos) << s;
  for (const char* secret : {"app-test-jwt-secret", "qelto", "sip-secret-1", "stream-key-1"})
    EXPECT_EQ(r.raw.find(secret), std::string::npos) << secret;

  // The text as shown, one level changed, goes back: the secrets stay, a backup is kept.
  std::string text = r.raw;
  text.replace(text.find("Level = 'info'"), 14, "Level = 'debug'");
  auto put = PutToml(text);
  ASSERT_EQ(put.status, 200) << put.raw;
  EXPECT_EQ(put.body, nlohmann::json({{"msg", "ok"}}));
  EXPECT_EQ(bc_.Log.Level, "debug");
  EXPECT_EQ(bc_.Server.HTTP.JwtSecret, "app-test-jwt-secret");
  EXPECT_EQ(bc_.Sip.Password, "sip-secret-1");
  EXPECT_EQ(bc_.ConfigDir, dir_.string());
  std::string file = Slurp(dir_ / "config.toml");
  EXPECT_NE(file.find("JwtSecret = 'app-test-jwt-secret'"), std::string::npos);
  EXPECT_NE(file.find("Level = 'debug'"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "config.toml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(AppRoutesTest, RefusedTomlChangesNothing) {
  Build();
  const std::string before = Slurp(dir_ / "config.toml");
  const std::string full = conf::EncodeConfig(bc_);
  struct Case {
    std::string name, body, msg;
  } cases[] = {
      {"seven bytes", R"("[Log]")", "错误的文件"},
      {"not a quoted string", full, "invalid syntax"},
      {"an open quote", "\"" + full, "invalid syntax"},
      {"only the log section", nlohmann::json("[Log]\nDir = './logs'\nLevel = 'warn'\n").dump(), "missing section [Server]"},
      {"bad TOML", nlohmann::json("[Server\nPort = 1\n[Log]\n").dump(), "toml: line 1"},
      {"a port that cannot be", nlohmann::json(std::string(full).replace(full.find("Port = '10000'"), 14, "Port = '99999'")).dump(),
       "Server.HTTP.Port: not a port: '99999'"},
  };
  for (const auto& c : cases) {
    auto r = Do("PUT", "/configs", c.body);
    EXPECT_EQ(r.status, 400) << c.name;
    EXPECT_NE(r.body.value("msg", "").find(c.msg), std::string::npos) << c.name << ": " << r.raw;
  }
  EXPECT_EQ(bc_.Log.Level, "info");
  EXPECT_EQ(bc_.Server.HTTP.Port, "10000");
  EXPECT_EQ(Slurp(dir_ / "config.toml"), before);

  // The file cannot be written: a failure, and the live record keeps its values.
  bc_.ConfigDir = (dir_ / "missing" / "dir").string();
  auto r = PutToml(std::string(full).replace(full.find("Level = 'info'"), 14, "Level = 'warn'"));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body.value("reason", ""), "ErrServer") << r.raw;
  EXPECT_EQ(bc_.Log.Level, "info");
}

TEST_F(AppRoutesTest, BaseSettings) {
  Build();
  // No "https": the HTTPS settings stay, nothing asks for a restart.
  auto r = Do("PUT", "/configs/base", R"({"domain":"cams.example","allow_origins":["https://a.example"],"max_keepalive_duration":90})");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(bc_.Server.HTTPS.Port, 10010);
  EXPECT_EQ(bc_.Server.HTTPS.CertFile, "cert.pem");
  EXPECT_EQ(r.body["https"]["port"], 10010);
  EXPECT_EQ(r.body["domain"], "https://cams.example");
  EXPECT_EQ(bc_.Sip.MaxKeepaliveDuration->Count(), 90'000'000'000);
  EXPECT_NE(Slurp(dir_ / "config.toml").find("Domain = 'https://cams.example'"), std::string::npos);

  for (auto [in, want] : std::vector<std::pair<std::string, std::string>>{
           {"http://x.example", "http://x.example"}, {"HTTPS://y.example", "https://HTTPS://y.example"}, {"", "https://HTTPS://y.example"}}) {
    ASSERT_EQ(Do("PUT", "/configs/base", nlohmann::json{{"domain", in}}.dump()).status, 200);
    EXPECT_EQ(bc_.Server.Domain, want) << in;
  }

  // A new HTTPS port without a daemon: saved, but the restart is refused.
  auto p = Do("PUT", "/configs/base", R"({"https":{"port":0,"cert":"cert.pem","key":"key.pem"}})");
  EXPECT_EQ(p.status, 400);
  EXPECT_EQ(p.body.value("reason", ""), "ErrServer");
  EXPECT_EQ(p.body.value("msg", ""), "启动方式不支持重启");
  EXPECT_EQ(bc_.Server.HTTPS.Port, 0);
  auto params = Do("GET", "/configs/params");
  ASSERT_EQ(params.status, 200) << params.raw;
  EXPECT_EQ(params.body["base"]["https"]["port"], 0);
  EXPECT_EQ(params.body["base"]["max_keepalive_duration"], 90);
  EXPECT_EQ(params.body["sorvex"]["lan_ip"], "192.0.2.10");
}

TEST_F(AppRoutesTest, AddressesAndProfilingList) {
  Build();
  auto r = Do("PUT", "/configs/ip", R"({"lan_ip":"","wan_ip":"203.0.113.5","domain":"d.example","is_private":false})");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(bc_.Server.HTTP.LanIP, "192.0.2.10");
  EXPECT_EQ(bc_.Sip.Host, "203.0.113.5");
  EXPECT_EQ(bc_.VAZ.front()->LanIP, "");
  EXPECT_TRUE(bc_.VAZ.front()->EnabledWanPull);
  auto p = Do("PUT", "/configs/pprof", R"({"ips":["a","b","a"]})");
  ASSERT_EQ(p.status, 200) << p.raw;
  EXPECT_EQ(p.body["ips"], nlohmann::json({"a", "b", "a"}));
  EXPECT_EQ(bc_.Server.HTTP.Pprof.AccessIps, (std::vector<std::string>{"a", "b"}));
  auto ip = Do("GET", "/configs/ip");
  ASSERT_EQ(ip.status, 200) << ip.raw;
  ASSERT_EQ(ip.body.size(), 1u);  // the public-address lookup is off: one row
  EXPECT_EQ(ip.body[0]["info"], "局域网配置");
  EXPECT_EQ(ip.body[0]["config_ip"], "192.0.2.10");
}

TEST_F(AppRoutesTest, CertificateAndKeyUploads) {
  Build();
  EVP_PKEY* rsa = EVP_RSA_gen(2048);
  EVP_PKEY* rsa2 = EVP_RSA_gen(2048);
  EVP_PKEY* ec = EVP_EC_gen("P-256");
  const std::string ct = "multipart/form-data; boundary=XyZ-boundary";
  auto upload = [&](const std::string& what, const std::string& data, const std::string& field = "file") {
    return Do("POST", "/configs/upload/" + what, Multipart(field, "f.pem", data), 1, {{"Content-Type", ct}});
  };
  struct Case {
    std::string name, what, data, field, msg;  // msg empty: taken
  } cases[] = {
      {"an RSA certificate", "cert", PemCert(rsa), "file", ""},
      {"its PKCS#1 key", "key", PemKey(rsa, true), "file", ""},
      {"its PKCS#8 key", "key", PemKey(rsa, false), "file", ""},
      {"another RSA key", "key", PemKey(rsa2, false), "file", "私钥与证书不匹配"},
      {"an EC key block", "key", PemKey(ec, true), "file", "解析私钥失败"},
      {"an EC key in PKCS#8", "key", PemKey(ec, false), "file", "私钥错误"},
      {"not PEM at all", "cert", "hello", "file", "证书解析失败"},
      {"a key as certificate", "cert", PemKey(rsa, true), "file", "证书解析失败"},
      {"no file field", "cert", PemCert(rsa), "other", "http: no such file"},
      {"exactly the limit", "cert", std::string(10240, 'x'), "file", "证书解析失败"},
      {"one byte over", "cert", std::string(10241, 'x'), "file", "文件超过限制"},
  };
  for (const auto& c : cases) {
    auto r = upload(c.what, c.data, c.field);
    if (c.msg.empty()) {
      EXPECT_EQ(r.status, 200) << c.name << r.raw;
      EXPECT_EQ(r.body["path"], c.what + ".pem") << c.name;
    } else {
      EXPECT_EQ(r.status, 400) << c.name;
      EXPECT_EQ(r.body.value("msg", ""), c.msg) << c.name << ": " << r.raw;
    }
  }
  EXPECT_TRUE(Slurp(dir_ / "cert.pem").starts_with("-----BEGIN CERTIFICATE-----"));
  EXPECT_EQ(Slurp(dir_ / "key.pem"), PemKey(rsa, false));
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "key.pem").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Two key uploads in one second kept both older files.
  int asides = 0;
  for (const auto& e : fs::directory_iterator(dir_))
    if (e.path().filename().string().starts_with("key.pem.")) ++asides;
  EXPECT_EQ(asides, 1);  // the first key had nothing to move aside; the second moved the first
  EVP_PKEY_free(rsa);
  EVP_PKEY_free(rsa2);
  EVP_PKEY_free(ec);
}

TEST_F(AppRoutesTest, HealthVersionAndLogs) {
  Build();
  auto h = Do("GET", "/health", "", 0);
  ASSERT_EQ(h.status, 200) << h.raw;
  EXPECT_EQ(h.body["company"], "hi");
  for (const char* k : {"version", "start_at", "git_branch", "git_hash", "build_at"}) EXPECT_TRUE(h.body.contains(k)) << k;
  auto v = Do("GET", "/app/version");
  ASSERT_EQ(v.status, 200) << v.raw;
  EXPECT_EQ(v.body["platfrom"], "linux");
  EXPECT_TRUE(v.body["server_time"].is_number_integer());

  // The log folder counts from the working folder, whatever the configured text.
  bc_.Log.Dir = "/logs";
  auto cwd = fs::current_path();
  fs::current_path(dir_);
  struct Back {
    fs::path p;
    ~Back() { fs::current_path(p); }
  } back{cwd};
  auto empty = Do("GET", "/app/logs");
  ASSERT_EQ(empty.status, 200) << empty.raw;
  EXPECT_EQ(empty.body, nlohmann::json::parse(R"({"items":[]})"));
  std::ofstream(dir_ / "logs" / "2024-01-01.log") << "a";
  std::ofstream(dir_ / "logs" / "2024-01-02.log") << "bb";
  auto list = Do("GET", "/app/logs");
  EXPECT_EQ(list.body, nlohmann::json::parse(
                           R"({"items":[{"name":"2024-01-02.log","size":2},{"name":"2024-01-01.log","size":1}]})"));
  auto file = Do("GET", "/app/logs/2024-01-02.log");
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.header.Get("Content-Disposition"), "attachment;filename=2024-01-02.log");
  EXPECT_NE(Do("GET", "/app/logs/..").status, 200);
  EXPECT_NE(Do("GET", "/app/logs/%2e%2e%2fconfig.toml").status, 200);
  EXPECT_EQ(Do("GET", "/app/logs/a%22b").status, 400);
  // A link planted in the log folder is not followed out of it.
  std::ofstream(dir_ / "config.toml") << "[Server]";
  fs::create_symlink(dir_ / "config.toml", dir_ / "logs" / "planted.log");
  auto planted = Do("GET", "/app/logs/planted.log");
  EXPECT_EQ(planted.status, 404);
  EXPECT_EQ(planted.raw.find("[Server]"), std::string::npos);
}

TEST_F(AppRoutesTest, DaemonRoutes) {
  Daemon d(dir_ / "daemon");
  bc_.DaemonCA = d.ca;
  Build();
  for (const char* t : {"/app/reboot", "/app/upgrade", "/app/ntd"})
    EXPECT_EQ(Do("POST", t, "{}", 3).body.value("msg", ""), "权限不足") << t;
  auto reboot = Do("POST", "/app/reboot");
  EXPECT_EQ(reboot.body.value("msg", ""), "启动方式不支持重启");
  bc_.DaemonAddr = "x";  // one character: no daemon
  auto ntd = Do("POST", "/app/ntd", R"({"addr":"10.1.1.1","vkey":"vk-secret"})");
  EXPECT_EQ(ntd.body.value("msg", ""), "启动方式不支持升级");
  EXPECT_NE(Slurp(dir_ / "config.toml").find("VKey = 'vk-secret'"), std::string::npos);

  bc_.DaemonAddr = d.Addr();
  ASSERT_EQ(Do("POST", "/app/ntd", R"({"addr":"10.1.1.2","vkey":"k2"})").status, 200);
  ASSERT_EQ(Do("POST", "/app/reboot").body, nlohmann::json({{"msg", "ok"}}));
  for (int i = 0; i < 500 && d.Calls().size() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto calls = d.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], (std::pair<std::string, std::string>{"/app/ntd", R"({"addr":"10.1.1.2","vkey":"k2"})"}));
  EXPECT_EQ(calls[1].first, "/app/reboot");

  d.status = 500;
  auto refused = Do("POST", "/app/ntd", R"({"addr":"a","vkey":"b"})");
  EXPECT_EQ(refused.body.value("reason", ""), "ErrServer");
  EXPECT_EQ(refused.body.value("msg", ""), "守护进程拒绝");
  d.status = 503;
  d.json_refusal = false;
  EXPECT_EQ(Do("POST", "/app/ntd", R"({"addr":"a","vkey":"b"})").body.value("msg", ""), "503 Service Unavailable");
}

// Without an answer the route fails with the transport's text; a daemon whose certificate is
// not trusted never hears the request.
TEST_F(AppRoutesTest, DaemonTransportFailures) {
  Daemon d(dir_ / "daemon");  // its authority is not configured
  Build();
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);  // nothing listens there now
  struct {
    const char* what;
    std::string addr, want;
  } cases[] = {
      {"untrusted certificate", d.Addr(), "failed to verify the server's certificate"},
      {"nothing listening", "127.0.0.1:" + std::to_string(ntohs(sa.sin_port)), "refused"},
  };
  for (const auto& k : cases) {
    bc_.DaemonAddr = k.addr;
    auto r = Do("POST", "/app/ntd", R"({"addr":"a","vkey":"b"})");
    EXPECT_EQ(r.body.value("reason", ""), "ErrServer") << k.what << ": " << r.raw;
    EXPECT_NE(r.body.value("msg", "").find(k.want), std::string::npos) << k.what << ": " << r.raw;
  }
  EXPECT_TRUE(d.Calls().empty());
}

TEST_F(AppRoutesTest, ChatLinkComesFromTheConfiguredAddressNotTheHostHeader) {
  Build();
  auto none = Do("POST", "/app/chat", R"({"msgs":[{"role":"assistant","content":"x"},{"role":"system","content":"y"}]})");
  EXPECT_EQ(none.body.value("msg", ""), "user message is empty");
  EXPECT_EQ(Do("POST", "/app/chat", "").body.value("msg", ""), "user message is empty");

  auto r = Do("POST", "/app/chat", R"({"msgs":[{"role":"user","content":"q"}]})", 1, {{"Host", "evil.example"}});
  ASSERT_EQ(r.status, 200) << r.raw;
  std::string url = r.body["event_url"];
  EXPECT_TRUE(url.starts_with("http://192.0.2.10:10000/chat/events?stream=")) << url;
  EXPECT_EQ(url.size(), std::string("http://192.0.2.10:10000/chat/events?stream=").size() + 36);
  EXPECT_EQ(url[url.size() - 36 + 14], '7');  // a version-7 id

  bc_.Server.Domain = "https://cams.example/";
  r = Do("POST", "/app/chat", R"({"msgs":[{"role":"user","content":"q"}]})");
  EXPECT_TRUE(r.body["event_url"].get<std::string>().starts_with("https://cams.example/chat/events?stream=")) << r.raw;

  auto opt = Do("OPTIONS", "/chat/events", "", 0);
  EXPECT_EQ(opt.status, 204);
  EXPECT_EQ(opt.header.Get("Access-Control-Allow-Origin"), "*");
}

// An upgrade over the server's in-memory body limit streams to disk through a small buffer.
TEST_F(AppRoutesTest, UpgradeStreamsToAFileThatIsNeverExecutable) {
  Daemon d(dir_ / "daemon");
  bc_.DaemonCA = d.ca;
  Build();
  http::ServerOptions o;
  o.max_body_bytes = 64 << 10;
  http::testing::TestServer srv(*h_.router, o);
  std::string payload(3 << 20, '\0');
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>((i * 131) ^ (i >> 7));
  fs::path form = dir_ / "form.bin";
  std::ofstream(form, std::ios::binary) << Multipart("bin", "ombrino.bin", payload);
  auto cwd = fs::current_path();
  fs::current_path(dir_);
  struct Back {
    fs::path p;
    ~Back() { fs::current_path(p); }
  } back{cwd};
  auto post = [&] {
    return http::testing::Curl({"-X", "POST", "-H", "Authorization: " + Token(1), "-H",
                                "Content-Type: multipart/form-data; boundary=XyZ-boundary", "--data-binary", "@" + form.string(),
                                srv.Url("/app/upgrade")});
  };
  auto r = post();
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(r.body.find("启动方式不支持升级"), std::string::npos) << r.body;
  ASSERT_EQ(Slurp(dir_ / "upgrade.bin"), payload);
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "upgrade.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0111, 0u);

  bc_.DaemonAddr = d.Addr();
  r = post();
  EXPECT_EQ(r.status, 200) << r.body;
  ASSERT_EQ(d.Calls().size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(d.Calls()[0].second)["path"], (dir_ / "upgrade.bin").string());
  for (const auto& e : fs::directory_iterator(dir_)) EXPECT_FALSE(e.path().filename().string().starts_with("upgrade.bin.part"));
}

TEST(Multipart, PartsSplitAtEveryByteBoundary) {
  const std::string body = Multipart("bin", "a.bin", std::string("ab\r\n--XyZ-boundar") + "cd");
  for (std::size_t step : {1u, 2u, 7u, 4096u}) {
    std::string got, names;
    MultipartReader mr("XyZ-boundary", {[&](const MultipartReader::Part& p) { names += p.name + "/" + p.filename + ";"; },
                                        [&](std::string_view d) {
                                          got.append(d);
                                          return true;
                                        },
                                        [&] { got += "|"; }});
    for (std::size_t i = 0; i < body.size(); i += step) ASSERT_TRUE(mr.Feed(std::string_view(body).substr(i, step)));
    EXPECT_TRUE(mr.Done());
    EXPECT_EQ(names, "note/;bin/a.bin;") << step;
    EXPECT_EQ(got, "hello|ab\r\n--XyZ-boundarcd|") << step;
  }
  EXPECT_EQ(MultipartBoundary("multipart/form-data; boundary=\"q b\""), "q b");
  EXPECT_FALSE(MultipartBoundary("application/json"));
}

}  // namespace
}  // namespace api
