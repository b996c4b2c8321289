// The built-in GB28181 server of a running manager against a sipp recorder (our scenarios in
// vidadedav/pkg/gb28181/sip/testdata/sipp) and the PS-over-RTP sender: digest registration,
// the device and channel listing of /api/gb, PTZ bytes, a play that ffprobe reads as HTTP-FLV,
// BYE from either side, bad input refused, and registrations, invites and byes at once.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "lib/gbsdk/pkg/gosip/s/sipp_runner.h"
#include "lib/pkg/system/system.h"
#include "vidadedav/pkg/gb28181/mediaserver/pub_session.h"
#include "vidadedav/pkg/logic/config.h"
#include "vidadedav/pkg/logic/group.h"
#include "vidadedav/pkg/logic/server_manager.h"
#include "vidadedav/pkg/logic/shipped_config_testing.h"
#include "vidadedav/pkg/mpegps/testing/camera_ps.h"

namespace logic {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using sip::testing::FreePort;
using sip::testing::HaveSipp;
using sip::testing::Sipp;

// Each test starts a manager on a thread of its own, lets sipp play the recorder and drives the
// manager with curl, so requests take the same HTTP path as a real client's. SetUp chooses the
// ports that Device, UdpExchange and Call use later, so it has to finish first. Registration and
// hang-up happen in the background, which is why the tests poll with WaitUntil, and a play comes
// only after the device's channels are listed. The sample stream is made once per suite;
// scenarios, logs and sender pids go to a new folder for each test.
const std::string kScenarios = std::string(OMBRINO_SOURCE_DIR) + "/vidadedav/pkg/gb28181/sip/testdata/sipp";
const std::string kDev = "34020000001180000001";
const std::string kCam = "34020000001310000001";

// Returns standard output only and ignores the exit status. A command that fails silently and one
// that cannot be started both give an empty string.
std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  return out;
}

// Checks f every 50 ms on the steady clock, then once more after the limit, so a condition met
// during the last sleep still counts. A slow f is not interrupted and can overrun the limit.
bool WaitUntil(const std::function<bool()>& f, std::chrono::milliseconds limit = 40s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return f();
}

// One UDP datagram to the SIP server from a socket of its own; the answer's status line.
std::string UdpExchange(uint16_t port, const std::string& text) {
  // The socket is not bound, so sendto gives it a port of its own and the datagram does not come
  // from the recorder's address.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  std::string out;
  pollfd pf{fd, POLLIN, 0};
  // With no answer in 20 seconds the result is an empty string, so the caller's comparison fails
  // and the test does not hang.
  if (::poll(&pf, 1, 20000) > 0) {
    char buf[4096];
    auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) out.assign(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out.substr(0, out.find("\r\n"));
}

// localPort appears only in the Via; the callers pass 9, which is not the sending port, and rport
// asks for the answer at the real source. The random branch and Call-ID keep one message from
// passing as a repeat of another.
std::string Keepalive(const std::string& dev, uint16_t localPort) {
  const std::string body = "<?xml version=\"1.0\" encoding=\"GB2312\"?>\n<Notify>\n<CmdType>Keepalive</CmdType>\n<SN>9</SN>\n<DeviceID>" +
                           dev + "</DeviceID>\n<Status>OK</Status>\n</Notify>\n";
  return "MESSAGE sip:34020000002000000001@3402000000 SIP/2.0\r\n"
         "Via: SIP/2.0/UDP 127.0.0.1:" + std::to_string(localPort) + ";rport;branch=z9hG4bK" + std::to_string(rand()) +
         "\r\nFrom: <sip:" + dev + "@3402000000>;tag=77\r\nTo: <sip:34020000002000000001@3402000000>\r\n"
         "Call-ID: ka" + std::to_string(rand()) + "\r\nCSeq: 20 MESSAGE\r\nContent-Type: Application/MANSCDP+xml\r\n"
         "Max-Forwards: 70\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

struct Param {
  std::string sipTransport;  // sipp's -t
  std::string media;         // the play's network
};

class GbBuiltin : public ::testing::TestWithParam<Param> {
 protected:
  // Runs for each suite, the derived fixture's included. Both use the same folder name, so the
  // second suite makes the folder and stream again after the first has removed them.
  static void SetUpTestSuite() {
    dir_ = fs::temp_directory_path() / ("gb_builtin_" + std::to_string(getpid()));
    fs::create_directories(dir_);
    ps_ = mpegps::testing::MakeCameraPs(dir_, 12);
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    // Setting GB_KEEP to anything keeps the logs and scenario copies for a look after a failure.
    if (!getenv("GB_KEEP")) fs::remove_all(dir_, ec);
  }
  void SetUp() override {
    if (!HaveSipp()) GTEST_SKIP() << "sipp (sip-tester) not installed";
    run_ = dir_ / ("run" + std::to_string(++runs_));
    fs::create_directories(run_);
    auto cfg = testing::LoopbackApiFlvConfig();
    auto& gb = cfg->Gb28181Config;
    gb.Enable = true;
    gb.ListenAddr = "127.0.0.1";
    gb.SipIP = "127.0.0.1";
    gb.SipPort = sipPort_ = FreePort();
    gb.Password = "12345678";
    gb.MediaConfig.MediaIp = "127.0.0.1";
    // Tune comes after the defaults and before the manager is built, so a derived fixture can
    // still change what was set above.
    Tune(gb);
    cfg_ = cfg;
    mgr_ = NewServerManager({[&](Option& o) { o.Config = cfg_; }});
    // RunLoop blocks until the manager is disposed, so it needs a thread. The lambda holds its own
    // shared pointer, which keeps the manager alive while the loop runs.
    loop_ = std::async(std::launch::async, [m = mgr_] { return m->RunLoop(); });
    ASSERT_TRUE(mgr_->WaitRunning(20000));
    http_ = "http://" + mgr_->GetBoundAddrs().Http;
  }
  virtual void Tune(Gb28181Config&) {}
  void TearDown() override {
    // The senders that sipp started for the invitations end with the test.
    std::ifstream pids(run_ / "sender.pid");
    // Only positive pids are signalled, because kill with zero or a negative number would reach
    // whole process groups. A test that started no sender has no pid file and the loop does
    // nothing.
    for (pid_t pid; pids >> pid;)
      if (pid > 0) ::kill(pid, SIGKILL);
    // Dispose has to come before the wait, since the loop thread returns only after it. Both
    // checks are needed because TearDown also runs after a skipped SetUp, with no manager and no
    // future.
    if (mgr_) mgr_->Dispose();
    if (loop_.valid()) loop_.wait();
  }

  // One recorder (dev) or, with count, that many of ids 3402000000118 and seven digits from
  // first (the churn scenario's answers).
  std::unique_ptr<Sipp> Device(const std::string& dev, int devByeMs, const std::string& transport, int count = 0,
                               int first = 0) {
    // The device's media: a script that sipp runs with the offered port (no shell syntax
    // survives sipp's command attribute).
    const auto script = run_ / "sender.sh";
    // The sender runs in the background so that the script returns at once to sipp. Its pid is
    // appended, as one test may start several senders, and TearDown ends them from that list.
    std::ofstream(script) << std::string(PS_RTP_SENDER) << " --file " << ps_.string() << " --realtime"
                          << (GetParam().media == "tcp" ? " --tcp" : "") << " --port \"$1\" >/dev/null 2>&1 &\n"
                          << "echo $! >> " << (run_ / "sender.pid").string() << "\n";
    const std::string sender = "sh " + script.string();
    // sipp fills keys into message texts only: the scenarios are copied with theirs filled in.
    auto copy = [&](const std::string& name, std::vector<std::pair<std::string, std::string>> keys) {
      std::string text = sip::testing::ReadFile(kScenarios + "/" + name);
      // Keys are replaced in the order given, so a longer key that contains a shorter one must
      // come first: "username=[dev]" goes before "[dev]". The search resumes behind the inserted
      // value, so a value holding its own key cannot loop for ever.
      for (const auto& [key, value] : keys)
        for (auto p = text.find(key); p != std::string::npos; p = text.find(key, p + value.size())) text.replace(p, key.size(), value);
      std::ofstream(run_ / name, std::ios::binary) << text;
      return (run_ / name).string();
    };
    // Two batches run at the same time in the churn test, so each gets a folder for its message
    // log.
    const fs::path where = count > 0 ? run_ / ("batch" + std::to_string(first)) : run_;
    fs::create_directories(where);
    std::vector<std::string> args;
    // The -m, -r and -l options all take count: with 16, sipp makes 16 calls, starts them at 16 a
    // second and allows all of them open together.
    if (count > 0) {
      const auto csv = run_ / ("ids" + std::to_string(first) + ".csv");
      std::ofstream ids(csv);
      // This first line makes sipp take the rows in order, one for each call, and [field0] in the
      // scenario becomes that row's id.
      ids << "SEQUENTIAL\n";
      for (int i = 0; i < count; ++i) ids << ChurnDev(first + i) << ";\n";
      // (sipp takes no field inside its authentication keyword; the user name is any)
      args = {"-sf", copy("builtin_device.xml", {{"username=[dev]", "username=gb"}, {"[dev]", "[field0]"}}), "-oocsf", kScenarios + "/churn_answers.xml",
              "-inf", csv.string(), "-m", std::to_string(count), "-r", std::to_string(count), "-l", std::to_string(count)};
    } else {
      // A single recorder makes one call. The second scenario answers requests that arrive outside
      // that call, such as the server's INVITE, and devByeMs sets when it hangs up.
      args = {"-sf", copy("builtin_device.xml", {{"[dev]", dev}}), "-oocsf",
              copy("builtin_answers.xml", {{"[dev]", dev}, {"[sender]", sender}, {"[devbye_ms]", std::to_string(devByeMs)}}),
              "-m", "1"};
    }
    for (auto a : {"-i", "127.0.0.1", "-p"}) args.push_back(a);
    args.push_back(std::to_string(FreePort()));
    for (auto a : std::vector<std::string>{"-t", transport, "-timeout", "110s", "-trace_msg", "-message_file",
                                           (where / "msg.log").string(),
                                           "127.0.0.1:" + std::to_string(sipPort_)})
      args.push_back(a);
    return std::make_unique<Sipp>(where, args);
  }
  // Pads to the 20 digits of a device id: 1000 gives 34020000001180001000. ChurnCam uses the same
  // seven last digits, so device i owns camera i.
  static std::string ChurnDev(int i) { return fmt::format("3402000000118{:07d}", i); }
  static std::string ChurnCam(int i) { return fmt::format("3402000000131{:07d}", i); }
  // The default body "\x01" stands for no body at all, which differs from an empty object. The
  // body sits in single quotes on a shell command line, so it must not contain one.
  json Call(const std::string& method, const std::string& path, const std::string& body = "\x01") {
    std::string cmd = "curl -s -m 60 -X " + method + " '" + http_ + "/api/gb" + path + "'";
    if (body != "\x01") cmd += " -H 'Content-Type: application/json' --data-binary '" + body + "'";
    auto out = Shell(cmd);
    auto j = json::parse(out, nullptr, false);
    // An answer that is not JSON is wrapped, so a later look at "code" finds null and fails the
    // check with the raw text shown.
    return j.is_discarded() ? json{{"raw", out}} : j;
  }
  json Devices() { return Call("GET", "/device_infos"); }
  // Gives 0 for a failed call, an unlisted device and a null channel list alike, which lets
  // WaitUntil poll it from before the registration.
  size_t ChannelCount(const std::string& dev) {
    auto j = Devices();
    if (!j.contains("data")) return 0;
    for (auto& d : j["data"]["device_items"])
      if (d["device_id"] == dev) return d["channels"].is_array() ? d["channels"].size() : 0;
    return 0;
  }
  // Asks the manager directly and not over HTTP. A group can exist without a PS input, so both are
  // checked.
  bool HasPsInput(const std::string& name) {
    auto g = mgr_->GetGroup("", name);
    return g && g->PsPubSession();
  }
  // The configured pattern must contain ":streamName", otherwise replace throws. A pattern
  // "/live/:streamName" and the name "cam" would give "/live/cam.flv" behind the host.
  std::string FlvUrl(const std::string& name) const {
    std::string path = cfg_->HttpflvConfig.CommonHttpServerConfig.UrlPattern;
    path.replace(path.find(":streamName"), std::string(":streamName").size(), name + ".flv");
    return http_ + path;
  }
  json Play(const std::string& dev, const std::string& cam) {
    return Call("POST", "/start_play",
                json{{"device_id", dev}, {"channel_id", cam}, {"network", GetParam().media}}.dump());
  }

  static inline fs::path dir_, ps_;
  // Never reset, so no two tests in a process share a run folder.
  static inline int runs_ = 0;
  fs::path run_;
  uint16_t sipPort_ = 0;
  std::shared_ptr<Config> cfg_;
  std::shared_ptr<ServerManager> mgr_;
  std::future<vornikerrors::Error> loop_;
  std::string http_;
};

TEST_P(GbBuiltin, DeviceRegistersListsPlaysSteersAndStops) {
  // Nothing registered yet: an empty list, not null.
  auto empty = Devices();
  EXPECT_EQ(empty["code"], 0) << empty;
  EXPECT_EQ(empty["data"]["device_items"], json::array()) << empty;

  // The recorder's own hang-up is set to 100 seconds, far behind the stop below, so that the BYE
  // comes from the server.
  auto dev = Device(kDev, 100000, GetParam().sipTransport);
  ASSERT_TRUE(WaitUntil([&] { return ChannelCount(kDev) == 2; })) << Devices() << dev->Log();
  auto list = Devices();
  for (auto& c : list["data"]["device_items"][0]["channels"]) {
    if (c["channel_id"] != kCam) continue;
    EXPECT_EQ(c["name"], "摄像机");  // sent in GB2312
    EXPECT_EQ(c["civilCode"], "340200");
    EXPECT_EQ(c["status"], "ON");
    EXPECT_EQ(c["longitude"], "116.39");
  }

  struct Bad {
    const char* path;
    std::string body;
    int code;
  };
  const std::string ids = "\"device_id\":\"" + kDev + "\",\"channel_id\":\"" + kCam + "\"";
  // These run before any play, so the last row finds nothing to stop. Each row differs from an
  // acceptable request in one respect, such as a speed of 0 or 9, a string for a flag or an
  // unlisted channel.
  const Bad bad[] = {
      {"/ptz_direction", "{" + ids + ",\"left\":true,\"speed\":0}", 10001},
      {"/ptz_direction", "{" + ids + ",\"left\":true,\"speed\":9}", 10001},
      {"/ptz_direction", "{\"device_id\":\"34020000001180000099\",\"channel_id\":\"x\",\"speed\":1}", 12002},
      {"/ptz_direction", "{" + ids + ",\"left\":\"yes\",\"speed\":1}", 10001},
      {"/ptz_preset", "{" + ids + ",\"cmd\":2,\"point\":51}", 10001},
      {"/ptz_preset", "{" + ids + ",\"cmd\":3,\"point\":1}", 12005},
      {"/update_notify", "{}", 12002},
      {"/update_notify", "\x01", 10001},
      {"/start_play", "{" + ids + ",\"single_port\":\"x\"}", 10001},
      {"/start_play", "{\"device_id\":\"" + kDev + "\",\"channel_id\":\"34020000001310000077\"}", 12002},
      {"/stop_play", "{" + ids + "}", 12004},
  };
  for (const auto& b : bad) EXPECT_EQ(Call("POST", b.path, b.body)["code"], b.code) << b.path << " " << b.body;
  EXPECT_FALSE(HasPsInput(kCam));  // the stop closed nothing that was not there

  // UdpExchange speaks UDP only, so the check is left out when the recorder registers over TCP.
  if (GetParam().sipTransport == "u1") {
    // Only the registered address speaks for the device; an unknown one is not registered by
    // its keep-alive.
    EXPECT_EQ(UdpExchange(sipPort_, Keepalive(kDev, 9)), "SIP/2.0 403 Forbidden");
    EXPECT_EQ(UdpExchange(sipPort_, Keepalive("34020000001180000055", 9)), "SIP/2.0 400 device not found");
  }

  // LEFT at API speed 2: the device answers 200 only to exactly these bytes.
  auto ptz = Call("POST", "/ptz_direction", "{" + ids + ",\"left\":true,\"speed\":2}");
  EXPECT_EQ(ptz["code"], 0) << ptz << dev->Log();

  auto play = Play(kDev, kCam);
  ASSERT_EQ(play["code"], 0) << play << dev->Log();
  EXPECT_EQ(play["msg"], "success");
  EXPECT_EQ(play["data"]["stream_name"], kCam);
  // The read timeout is in microseconds, so 20 seconds, and the outer timeout ends ffprobe after
  // 40 in any case. One codec name is printed per line.
  const std::string codecs = Shell("timeout 40 ffprobe -v error -rw_timeout 20000000 -show_entries stream=codec_name -of csv=p=0 '" +
                                   FlvUrl(kCam) + "' 2>/dev/null");
  EXPECT_NE(codecs.find("h264"), std::string::npos) << codecs << dev->Log();

  auto stop = Call("POST", "/stop_play", "{" + ids + "}");
  EXPECT_EQ(stop["code"], 0) << stop;
  EXPECT_TRUE(WaitUntil([&] { return !HasPsInput(kCam); }));
  // The device saw our BYE in the INVITE's dialog and answered it.
  EXPECT_TRUE(WaitUntil([&] { return dev->Messages().find("\nBYE sip:" + kDev) != std::string::npos; })) << dev->Log();
  EXPECT_EQ(Call("POST", "/stop_play", "{" + ids + "}")["code"], 12004);
}

TEST_P(GbBuiltin, DeviceByeEndsTheStream) {
  auto dev = Device(kDev, 3000, GetParam().sipTransport);
  ASSERT_TRUE(WaitUntil([&] { return ChannelCount(kDev) == 2; })) << Devices() << dev->Log();
  auto play = Play(kDev, kCam);
  ASSERT_EQ(play["code"], 0) << play << dev->Log();
  // The device hangs up three seconds after the ACK: the receiver goes, the call is over.
  EXPECT_TRUE(WaitUntil([&] { return dev->Messages().find("SIP/2.0 200 OK") != std::string::npos &&
                                     !HasPsInput(kCam); }))
      << dev->Log();
  EXPECT_TRUE(WaitUntil([&] { return Call("POST", "/stop_play", "{\"device_id\":\"" + kDev + "\",\"channel_id\":\"" + kCam + "\"}")["code"] == 12004; }));
}

// Recorders registering while others are invited and hung up, all at once: every play and stop
// succeeds, no receiver is left behind and every device ends up listed with its camera.
TEST_P(GbBuiltin, ChurnRegistrationsInvitesAndByesAtOnce) {
  constexpr int kN = 16;
  // With a count the dev argument is not used; the ids come from the CSV file.
  auto first = Device("", 0, GetParam().sipTransport, kN, 0);
  auto listed = [&](int from) {
    auto j = Devices();
    int n = 0;
    for (auto& d : j["data"]["device_items"]) {
      const std::string id = d["device_id"];
      // A device counts only with exactly one channel, so one that has registered but not yet sent
      // its list is left out.
      for (int i = from; i < from + kN; ++i)
        if (id == ChurnDev(i) && d["channels"].size() == 1) ++n;
    }
    return n;
  };
  ASSERT_TRUE(WaitUntil([&] { return listed(0) == kN; }, 60s)) << Devices() << first->Log();
  // Ids 1000 to 1015 register while the calls below play and stop cameras 0 to 15. The first batch
  // had to be listed before, or its plays would name unknown channels.
  auto second = Device("", 0, GetParam().sipTransport, kN, 1000);
  std::vector<std::future<std::pair<json, json>>> calls;
  for (int i = 0; i < kN; ++i)
    calls.push_back(std::async(std::launch::async, [&, i] {
      auto play = Play(ChurnDev(i), ChurnCam(i));
      auto stop = Call("POST", "/stop_play", json{{"device_id", ChurnDev(i)}, {"channel_id", ChurnCam(i)}}.dump());
      return std::make_pair(play, stop);
    }));
  for (int i = 0; i < kN; ++i) {
    auto [play, stop] = calls[i].get();
    EXPECT_EQ(play["code"], 0) << i << " " << play;
    EXPECT_EQ(stop["code"], 0) << i << " " << stop;
  }
  // Checked once without waiting: the receivers must be gone when all the stops have answered.
  for (int i = 0; i < kN; ++i) EXPECT_FALSE(HasPsInput(ChurnCam(i))) << i;
  EXPECT_TRUE(WaitUntil([&] { return listed(1000) == kN; }, 60s)) << Devices() << second->Log();
  EXPECT_EQ(listed(0), kN);
}

// The shipped configuration leaves sip_ip and media_ip empty.
class GbBuiltinEmptyAddrs : public GbBuiltin {
  void Tune(Gb28181Config& gb) override {
    // ListenAddr stays on loopback, so the recorder still reaches the server; only the addresses
    // named in messages are left empty.
    gb.SipIP.clear();
    gb.MediaConfig.MediaIp.clear();
  }
};

TEST_P(GbBuiltinEmptyAddrs, InviteNamesTheHostAddressAndTheAnswerIsTaken) {
  const std::string host = sys::LocalIP();
  ASSERT_FALSE(host.empty());
  auto dev = Device(kDev, 100000, GetParam().sipTransport);
  ASSERT_TRUE(WaitUntil([&] { return ChannelCount(kDev) == 2; })) << Devices() << dev->Log();
  auto play = Play(kDev, kCam);
  EXPECT_EQ(play["code"], 0) << play << dev->Log();
  const std::string msgs = dev->Messages();
  const auto at = msgs.find("INVITE sip:" + kCam);
  ASSERT_NE(at, std::string::npos) << msgs;
  // Cuts one message out of the log, up to the dashed line before the next. For the last message
  // find gives npos and substr runs to the end.
  const std::string invite = msgs.substr(at, msgs.find("\n---", at) - at);
  EXPECT_NE(invite.find("Via: SIP/2.0/UDP " + host + ":" + std::to_string(sipPort_) + ";"), std::string::npos) << invite;
  EXPECT_NE(invite.find("\nc=IN IP4 " + host + "\r"), std::string::npos) << invite;
}

// UDP only, as the test looks for "SIP/2.0/UDP" in the Via.
INSTANTIATE_TEST_SUITE_P(Transports, GbBuiltinEmptyAddrs, ::testing::Values(Param{"u1", "udp"}),
                         [](const auto&) { return std::string("Udp"); });

INSTANTIATE_TEST_SUITE_P(Transports, GbBuiltin,
                         ::testing::Values(Param{"u1", "udp"}, Param{"t1", "tcp"}),
                         [](const auto& info) { return info.param.sipTransport == "u1" ? std::string("Udp") : std::string("Tcp"); });

}  // namespace
}  // namespace logic
