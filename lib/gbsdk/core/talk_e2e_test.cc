// Voice broadcast and talk through the facade against sipp cameras (our scenarios in testdata)
// that answer the Broadcast notification with their own INVITE: PCMA RTP reaches the device's
// UDP port (its socket and tshark on loopback see it), or the TCP connection the device opens
// to us; the session ends with our BYE; a second talk is refused as busy; a refusal MESSAGE
// ends the wait with its reason; the SDP cannot aim the audio at another host and only the
// device may take the TCP connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <map>
#include <regex>
#include <set>

#include "lib/gbsdk/core/testing/media_fixture.h"
#include "lib/gbsdk/pkg/gosip/talk.h"

namespace gbtest {
namespace {

using sip::testing::HaveSipp;
const std::string kSSRC = "0100000001";

bool HaveTools() { return HaveSipp() && access("/usr/bin/ffmpeg", X_OK) == 0; }

// One second of a 1 kHz tone as PCMA RTP packets of 20 ms (payload type 8), as an audio source
// of the platform sends them; over TCP each packet carries its RFC 4571 length.
std::vector<std::string> PcmaPackets(const fs::path& dir, bool tcp) {
  const auto out = (dir / "tone.alaw").string();
  RunOutput({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=1000:sample_rate=44100",
             "-t", "1", "-ar", "8000", "-ac", "1", "-c:a", "pcm_alaw", "-f", "alaw", out});
  const auto pcma = ReadBytes(out);
  std::vector<std::string> packets;
  const uint32_t ssrc = static_cast<uint32_t>(std::stoul(kSSRC));
  for (size_t at = 0, seq = 0; at + 160 <= pcma.size(); at += 160, ++seq) {
    std::string p(12, '\0');
    p[0] = char(0x80);
    p[1] = 8;  // PCMA
    p[2] = char(seq >> 8), p[3] = char(seq);
    const uint32_t ts = static_cast<uint32_t>(seq * 160);
    for (int i = 0; i < 4; ++i) p[4 + i] = char(ts >> (24 - 8 * i)), p[8 + i] = char(ssrc >> (24 - 8 * i));
    p.append(reinterpret_cast<const char*>(pcma.data() + at), 160);
    if (tcp) p = std::string{char(p.size() >> 8), char(p.size() & 0xff)} + p;
    packets.push_back(std::move(p));
  }
  return packets;
}

struct PacketReader : gosip::AudioReader {
  explicit PacketReader(std::vector<std::string> p) : packets(std::move(p)) {}
  boost::asio::awaitable<std::expected<size_t, gosip::Error>> Read(std::span<char> buf) override {
    if (next >= packets.size()) co_return size_t{0};
    const auto& p = packets[next++];
    std::memcpy(buf.data(), p.data(), p.size());
    co_return p.size();
  }
  std::vector<std::string> packets;
  size_t next = 0;
};

// A socket of the test on the device's side: UDP bound to ip:port, or TCP dialled from ip;
// a thread gathers what arrives until the peer closes or the test ends.
struct Peer {
  int fd = -1;
  std::thread th;
  std::atomic<bool> stop{false}, eof{false};
  std::mutex mu;
  std::vector<std::string> datagrams;
  std::string stream;
  static sockaddr_in Addr(const std::string& ip, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    return a;
  }
  bool BindUDP(const std::string& ip, uint16_t port) {
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    auto a = Addr(ip, port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    Start(true);
    return true;
  }
  bool DialTCP(const std::string& from, uint16_t port) {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    auto l = Addr(from, 0);
    auto r = Addr("127.0.0.1", port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&l), sizeof l) != 0) return false;
    if (connect(fd, reinterpret_cast<sockaddr*>(&r), sizeof r) != 0) return false;
    Start(false);
    return true;
  }
  uint16_t Port() const {
    sockaddr_in a{};
    socklen_t n = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    return ntohs(a.sin_port);
  }
  void Start(bool udp) {
    th = std::thread([this, udp] {
      char buf[65536];
      while (!stop) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        auto n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0 && !udp) {
          eof = true;
          return;
        }
        if (n <= 0) continue;
        std::lock_guard l(mu);
        if (udp) datagrams.emplace_back(buf, n);
        else stream.append(buf, n);
      }
    });
  }
  // The RTP packets received (TCP: cut at their RFC 4571 lengths).
  std::vector<std::string> Packets() {
    std::lock_guard l(mu);
    if (!datagrams.empty()) return datagrams;
    std::vector<std::string> out;
    for (size_t at = 0; at + 2 <= stream.size();) {
      size_t len = (uint8_t(stream[at]) << 8) | uint8_t(stream[at + 1]);
      if (at + 2 + len > stream.size()) break;
      out.push_back(stream.substr(at + 2, len));
      at += 2 + len;
    }
    return out;
  }
  ~Peer() {
    stop = true;
    if (th.joinable()) th.join();
    if (fd >= 0) close(fd);
  }
};

// A camera that takes talks: media_device.xml registers it, talk_answers.xml answers.
struct TalkCamera {
  struct Mode {
    int mode = 1;  // 1 invite, 2 refuse, 3 silent
    std::string proto = "RTP/AVP", sdpIP = "127.0.0.1", reason;
    uint16_t talkPort = 9;
  };
  TalkCamera(const fs::path& dir, uint16_t serverPort, Mode m, const std::string& transport = "u1",
             const std::string& device = kDevice, const std::string& channel = kChannel) {
    const std::string src = std::string(OMBRINO_GB_MEDIA_SIPP_DIR);
    home = dir / ("talkcam_" + device);
    fs::create_directories(home);
    const bool tcp = m.proto.rfind("TCP", 0) == 0;
    auto fill = [&](const std::string& name) {
      std::string text = sip::testing::ReadFile(src + "/" + name);
      for (auto [mark, value] : std::vector<std::pair<std::string, std::string>>{
               {"@DEVICE@", device}, {"@MODE@", std::to_string(m.mode)}, {"@PROTO@", m.proto}, {"@SDP_IP@", m.sdpIP},
               {"@REASON@", m.reason}, {"@SETUP@", tcp ? "a=setup:active\r\na=connection:new\r\n" : ""}})
        for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark)) text.replace(at, mark.size(), value);
      std::ofstream(home / name) << text;
      return (home / name).string();
    };
    const auto main = fill("media_device.xml"), answers = fill("talk_answers.xml");
    sipp = std::make_unique<sip::testing::Sipp>(
        home, std::vector<std::string>{"-sf", main, "-oocsf", answers, "-key", "device", device, "-key", "channel",
                                       channel, "-key", "talk_port", std::to_string(m.talkPort), "-m", "1", "-i",
                                       "127.0.0.1", "-p", std::to_string(FreePort()),
                                       // sipp's own RTP sockets, away from the crowded default 6000
                                       "-mp", std::to_string(FreeMediaPort()), "-t", transport, "-timeout", "150s",
                                       "-trace_msg", "-message_file", (home / "msg.log").string(), "-trace_err",
                                       "-error_file", (home / "err.log").string(),
                                       "127.0.0.1:" + std::to_string(serverPort)});
  }
  // sipp writes its screens when it ends: a camera still running is asked to stop first
  std::string Log() const {
    if (sipp->pid > 0) {
      kill(sipp->pid, SIGUSR1);
      sipp->Wait(10s);
    }
    return sipp->Log() + sip::testing::ReadFile(home / "err.log");
  }
  fs::path home;
  std::unique_ptr<sip::testing::Sipp> sipp;
};

// The facade with a record of our answers to the devices' INVITEs.
struct TalkFacade : Facade {
  std::mutex amu;
  std::vector<std::string> answers;
  void Begin(const fs::path& dir, core::CoreOptions o = {}) {
    o.server.sip.trace = [this](const std::string& text) {
      if (text.rfind("SIP/2.0 200 ", 0) != 0 || text.find("\r\nm=audio ") == std::string::npos) return;
      std::lock_guard l(amu);
      // a 200 sent again while its ACK is on the way is the same answer
      if (std::find(answers.begin(), answers.end(), text) == answers.end()) answers.push_back(text);
    };
    Start(dir, o);
  }
  std::vector<std::string> Answers() {
    std::lock_guard l(amu);
    return answers;
  }
  size_t Talks() { return core->DebugServer().TalkCount(); }
  gosip::Result TalkWith(std::vector<std::string> packets, const std::string& device = kDevice,
                         const std::string& channel = kChannel) {
    return Run(core->Talk(device, channel, std::make_shared<PacketReader>(std::move(packets))));
  }
};

// Our requests without their retransmissions over UDP (same Via branch).
std::vector<std::string> Unique(const std::vector<std::string>& sent) {
  std::vector<std::string> out;
  std::set<std::string> vias;
  for (auto& m : sent)
    if (vias.insert(Header(m, "Via")).second) out.push_back(m);
  return out;
}

std::vector<std::string> Broadcasts(Facade& f) {
  std::vector<std::string> out;
  for (auto& m : Unique(f.Sent("MESSAGE")))
    if (m.find("<CmdType>Broadcast</CmdType>") != std::string::npos) out.push_back(m);
  return out;
}

uint16_t AnswerPort(const std::string& answer) {
  std::smatch m;
  return std::regex_search(answer, m, std::regex("\r\nm=audio ([0-9]+) ")) ? uint16_t(std::stoi(m[1])) : 0;
}

std::string Tag(const std::string& header) {
  auto at = header.find(";tag=");
  return at == std::string::npos ? "" : header.substr(at + 5, header.find_first_of(";>", at + 5) - at - 5);
}

// Every packet arrived in order as PCMA with the SSRC of the device's offer.
void ExpectSameAudio(const std::vector<std::string>& got, const std::vector<std::string>& sent, bool tcp) {
  ASSERT_EQ(got.size(), sent.size());
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_GE(got[i].size(), 12u);
    EXPECT_EQ(got[i][1] & 0x7f, 8) << i;
    EXPECT_EQ(got[i], tcp ? sent[i].substr(2) : sent[i]) << i;
  }
}

struct GbTalk : ::testing::Test {
  void SetUp() override {
    if (!HaveTools()) GTEST_SKIP() << "sipp or ffmpeg not installed";
  }
};

// UDP: the device offers 127.0.0.2 in its SDP while it registered from 127.0.0.1; the audio goes
// to its own address only. A second broadcast and a second talk are refused as busy.
TEST_F(GbTalk, UdpAudioReachesTheDevicesOwnAddressAndByeEndsIt) {
  TempDir tmp("gb_talk_udp");
  const auto packets = PcmaPackets(tmp.path, false);
  ASSERT_EQ(packets.size(), 50u);
  // the device's port, and the same port on the host its SDP names
  std::unique_ptr<Peer> dev, other;
  for (int i = 0; i < 50 && !other; ++i) {
    dev = std::make_unique<Peer>();
    other = std::make_unique<Peer>();
    if (!dev->BindUDP("127.0.0.1", 0) || !other->BindUDP("127.0.0.2", dev->Port())) other.reset();
  }
  ASSERT_TRUE(other);
  Peer& device = *dev;
  Peer& elsewhere = *other;
  TalkFacade f;
  f.Begin(tmp.path);
  TalkCamera cam(tmp.path, f.port, {1, "RTP/AVP", "127.0.0.2", "", device.Port()});
  ASSERT_TRUE(Eventually([&] { return DeviceReady(f); })) << cam.Log();

  auto [transport, r] = f.Run(f.core->SipBroadcast(kDevice, kChannel));
  ASSERT_TRUE(r.has_value()) << r.error() << cam.Log();
  EXPECT_EQ(transport, "udp");
  auto notes = Broadcasts(f);
  ASSERT_EQ(notes.size(), 1u);
  const auto& note = notes.back();
  EXPECT_NE(note.find("<CmdType>Broadcast</CmdType>"), std::string::npos) << note;
  EXPECT_NE(note.find("<SourceID>" + f.cfg->ID + "</SourceID>"), std::string::npos) << note;
  EXPECT_NE(note.find("<TargetID>" + kChannel + "</TargetID>"), std::string::npos) << note;
  auto answers = f.Answers();
  ASSERT_EQ(answers.size(), 1u);
  const auto& a = answers[0];
  EXPECT_NE(a.find(" RTP/AVP 8\r\n"), std::string::npos) << a;
  EXPECT_NE(a.find("\r\na=sendonly\r\na=rtpmap:8 PCMA/8000\r\n"), std::string::npos) << a;
  EXPECT_NE(a.find("\r\ny=" + kSSRC + "\r\n"), std::string::npos) << a;
  EXPECT_NE(a.find("\r\nf=v/////a/1/8/1\r\n"), std::string::npos) << a;
  EXPECT_EQ(a.find("a=setup"), std::string::npos) << a;
  EXPECT_EQ(Tag(Header(a, "To")), Header(a, "Call-ID")) << a;
  EXPECT_GT(AnswerPort(a), 0);

  // one talk per device
  auto again = f.Run(f.core->SipBroadcast(kDevice, kChannel));
  EXPECT_EQ(again.second.error(), gosip::ErrDeviceBusy);
  EXPECT_EQ(Broadcasts(f).size(), 1u);
  // tshark on loopback, filtered on the device's port, decodes what arrives there as RTP
  std::unique_ptr<testsupport::ChildProcess> shark;
  if (access("/usr/bin/tshark", X_OK) == 0) {
    const auto p = std::to_string(device.Port());
    auto c = testsupport::ChildProcess::Start({"/bin/sh", "-c",
                                               "exec /usr/bin/tshark -l -n -i lo -f 'udp dst port " + p +
                                                   "' -d udp.port==" + p + ",rtp -T fields -e rtp.p_type -e rtp.ssrc 2>&1"});
    ASSERT_TRUE(c.has_value());
    shark = std::move(*c);
    bool started = false;
    for (auto until = std::chrono::steady_clock::now() + 40s; !started && std::chrono::steady_clock::now() < until;)
      if (auto l = shark->ReadLine(1s)) started = l->find("Capture started") != std::string::npos;
    // without the right to capture on lo the socket of the test still sees every packet
    if (!started) shark.reset();
  }
  auto first = boost::asio::co_spawn(f.core->Executor(),
                                     f.core->Talk(kDevice, kChannel, std::make_shared<PacketReader>(packets)),
                                     boost::asio::use_future);
  auto second = f.TalkWith(packets);
  EXPECT_EQ(second.error(), gosip::ErrDeviceBusy);
  auto done = first.get();
  EXPECT_TRUE(done.has_value()) << done.error();

  ASSERT_TRUE(Eventually([&] { return device.Packets().size() >= packets.size(); })) << device.Packets().size();
  ExpectSameAudio(device.Packets(), packets, false);
  EXPECT_TRUE(elsewhere.Packets().empty());
  if (shark) {
    size_t seen = 0;  // payload type 8 with the offer's SSRC 100000001
    for (auto until = std::chrono::steady_clock::now() + 40s; seen < packets.size() && std::chrono::steady_clock::now() < until;)
      if (auto l = shark->ReadLine(1s); l && *l == "8\t0x05f5e101") ++seen;
    EXPECT_EQ(seen, packets.size());
    shark->Stop();
  }
  auto byes = Unique(f.Sent("BYE"));
  ASSERT_EQ(byes.size(), 1u);
  EXPECT_EQ(Header(byes[0], "Call-ID"), Header(a, "Call-ID"));
  EXPECT_EQ(Tag(Header(byes[0], "From")), Header(a, "Call-ID"));
  EXPECT_EQ(Tag(Header(byes[0], "To")), Tag(Header(a, "From")));
  EXPECT_EQ(f.Talks(), 0u);

  // nothing left to end or to talk into
  auto bye = f.Run(f.core->DebugServer().HandlerBroadcastBye(kDevice, kChannel));
  EXPECT_EQ(bye.error(), "未在对讲，无需调用");
  EXPECT_EQ(f.TalkWith(packets).error(), gosip::ErrDeviceResponseTimeout);
  EXPECT_EQ(Unique(f.Sent("BYE")).size(), 1u);
  // the device can be asked again once the talk ended
  auto third = f.Run(f.core->SipBroadcast(kDevice, kChannel));
  EXPECT_TRUE(third.second.has_value()) << third.second.error();
  EXPECT_TRUE(f.TalkWith({}).has_value());  // a source that ends at once still ends the talk
  EXPECT_EQ(Unique(f.Sent("BYE")).size(), 2u);
}

// TCP: we listen on a port of the range and the device connects; a stranger who connects
// first is turned away; a device that never connects ends the wait with the accept error, and
// the talk is closed by the idle watcher.
TEST_F(GbTalk, TcpDeviceConnectsToOurListener) {
  TempDir tmp("gb_talk_tcp");
  const auto packets = PcmaPackets(tmp.path, true);
  auto clock = std::make_shared<conc::FakeClock>();
  core::CoreOptions o;
  o.server.clock = clock;
  o.server.talkAcceptWait = 3s;
  o.server.talkIdleCheck = 100ms;
  TalkFacade f;
  f.Begin(tmp.path, o);
  TalkCamera cam(tmp.path, f.port, {1, "TCP/RTP/AVP", "127.0.0.1", "", 9}, "t1");
  ASSERT_TRUE(Eventually([&] { return DeviceReady(f); })) << cam.Log();

  // the device never connects
  auto [t0, r0] = f.Run(f.core->SipBroadcast(kDevice, kChannel));
  EXPECT_EQ(t0, "tcp");
  ASSERT_FALSE(r0.has_value());
  EXPECT_NE(r0.error().find("i/o timeout"), std::string::npos) << r0.error();
  EXPECT_EQ(f.Run(f.core->SipBroadcast(kDevice, kChannel)).second.error(), gosip::ErrDeviceBusy);
  clock->Advance(11s);
  ASSERT_TRUE(Eventually([&] { return f.Talks() == 0; }));

  auto pending = boost::asio::co_spawn(f.core->Executor(), f.core->SipBroadcast(kDevice, kChannel), boost::asio::use_future);
  ASSERT_TRUE(Eventually([&] { return f.Answers().size() == 2; })) << cam.Log();
  const auto a = f.Answers().back();
  EXPECT_NE(a.find(" TCP/RTP/AVP 8\r\n"), std::string::npos) << a;
  EXPECT_NE(a.find("\r\na=setup:passive\r\na=connection:new\r\n"), std::string::npos) << a;
  EXPECT_NE(a.find("\r\ny=" + kSSRC + "\r\n"), std::string::npos) << a;
  const auto port = AnswerPort(a);
  EXPECT_GE(port, f.cfg->PortStart);
  EXPECT_LT(port, f.cfg->PortEnd);
  Peer stranger, device;
  ASSERT_TRUE(stranger.DialTCP("127.0.0.2", port));
  ASSERT_TRUE(Eventually([&] { return stranger.eof.load(); }));
  ASSERT_TRUE(device.DialTCP("127.0.0.1", port));
  auto [transport, r] = pending.get();
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(transport, "tcp");
  auto done = f.TalkWith(packets);
  EXPECT_TRUE(done.has_value()) << done.error();
  ASSERT_TRUE(Eventually([&] { return device.Packets().size() >= packets.size(); })) << device.Packets().size();
  ExpectSameAudio(device.Packets(), packets, true);
  EXPECT_TRUE(stranger.stream.empty());
  EXPECT_TRUE(Eventually([&] { return device.eof.load(); }));  // closed with the talk
  ASSERT_EQ(f.Sent("BYE").size(), 1u);
  EXPECT_EQ(Header(f.Sent("BYE")[0], "Call-ID"), Header(a, "Call-ID"));
  EXPECT_EQ(f.Talks(), 0u);
}

// A device that refuses answers with a Broadcast MESSAGE (Result ERROR); one that sends nothing
// leaves an empty transport and no error after the wait.
TEST_F(GbTalk, RefusalAndSilence) {
  TempDir tmp("gb_talk_refuse");
  core::CoreOptions o;
  o.server.broadcastWait = 2s;
  TalkFacade f;
  f.Begin(tmp.path, o);
  struct Case {
    int mode;
    std::string reason, transport, error;
  };
  const std::vector<Case> cases = {
      {2, "", "tcp", "设备语音繁忙，请稍后再试"},
      {2, "speaker in use", "tcp", "speaker in use"},
      {3, "", "", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string dev = "3402000000132000010" + std::to_string(n), ch = "3402000000137000010" + std::to_string(n);
    ++n;
    TalkCamera cam(tmp.path, f.port, {c.mode, "RTP/AVP", "127.0.0.1", c.reason, 9}, "u1", dev, ch);
    ASSERT_TRUE(Eventually([&] { return DeviceReady(f, dev, ch); })) << cam.Log();
    auto [transport, r] = f.Run(f.core->SipBroadcast(dev, ch));
    EXPECT_EQ(transport, c.transport) << c.reason;
    if (c.error.empty()) EXPECT_TRUE(r.has_value()) << r.error();
    else EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(f.Talks(), 0u);
  }
  EXPECT_TRUE(f.Answers().empty());
  // an unknown device and one that is not online are not asked
  EXPECT_EQ(f.Run(f.core->SipBroadcast("34020000001320000999", kChannel)).second.error(), core::ErrDeviceIsOffline);
  EXPECT_EQ(f.Run(f.core->DebugServer().SipBroadcast("34020000001320000999", kChannel)).second.error(),
            gosip::ErrDeviceOfflineOrUnregistered);
}

// INVITEs the server must not act on: one that names the registered device but comes from
// another socket gets 404 and no audio; an SDP that does not decode gets 400; one without media
// gets no answer.
TEST_F(GbTalk, InvitesFromAnotherPeerOrWithBadSdp) {
  TempDir tmp("gb_talk_bad");
  TalkFacade f;
  f.Begin(tmp.path);
  TalkCamera cam(tmp.path, f.port, {3, "RTP/AVP", "127.0.0.1", "", 9});
  ASSERT_TRUE(Eventually([&] { return DeviceReady(f); })) << cam.Log();
  Peer sink, other;
  ASSERT_TRUE(sink.BindUDP("127.0.0.1", 0));
  ASSERT_TRUE(other.BindUDP("127.0.0.1", 0));
  auto invite = [&](const std::string& callID, const std::string& sdp) {
    std::string msg = "INVITE sip:34020000002000000001@3402000000 SIP/2.0\r\n"
                      "Via: SIP/2.0/UDP 127.0.0.1:" + std::to_string(other.Port()) + ";rport;branch=z9hG4bK" + callID + "\r\n"
                      "From: <sip:" + kDevice + "@3402000000>;tag=t" + callID + "\r\n"
                      "To: <sip:34020000002000000001@3402000000>\r\n"
                      "Call-ID: " + callID + "\r\nCSeq: 1 INVITE\r\n"
                      "Contact: <sip:" + kDevice + "@127.0.0.1:" + std::to_string(other.Port()) + ">\r\n"
                      "Content-Type: APPLICATION/SDP\r\nMax-Forwards: 70\r\n"
                      "Content-Length: " + std::to_string(sdp.size()) + "\r\n\r\n" + sdp;
    auto to = Peer::Addr("127.0.0.1", f.port);
    ASSERT_EQ(sendto(other.fd, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              ssize_t(msg.size()));
  };
  auto answers = [&](const std::string& callID) {
    std::vector<std::string> codes;
    for (auto& d : other.Packets())
      // a final answer may come again until an ACK that this peer never sends
      if (Header(d, "Call-ID") == callID && (codes.empty() || codes.back() != d.substr(8, 3))) codes.push_back(d.substr(8, 3));
    return codes;
  };
  const std::string port = std::to_string(sink.Port());
  invite("nomedia1", "v=0\r\no=" + kDevice + " 0 0 IN IP4 127.0.0.1\r\ns=Talk\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\ny=0100000001\r\n");
  invite("badsdp1", "v=0\r\nm=audio\r\n");
  invite("spoofed1", "v=0\r\no=" + kDevice + " 0 0 IN IP4 127.0.0.1\r\ns=Talk\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio " + port +
                         " RTP/AVP 8\r\na=sendonly\r\na=rtpmap:8 PCMA/8000\r\ny=0100000001\r\n");
  ASSERT_TRUE(Eventually([&] { return answers("spoofed1").size() >= 2 && !answers("badsdp1").empty(); }));
  EXPECT_EQ(answers("spoofed1"), (std::vector<std::string>{"100", "404"}));
  EXPECT_EQ(answers("badsdp1"), std::vector<std::string>{"400"});
  EXPECT_TRUE(answers("nomedia1").empty());
  EXPECT_EQ(f.Talks(), 0u);
  EXPECT_TRUE(f.Answers().empty());
  EXPECT_TRUE(sink.Packets().empty());
}

// Many broadcasts, talks and ends at once on three devices: every call ends, at most one talk
// per device ran at a time, and nothing is left open.
TEST_F(GbTalk, ChurnOfBroadcastsTalksAndByes) {
  TempDir tmp("gb_talk_churn");
  const auto packets = PcmaPackets(tmp.path, false);
  core::CoreOptions o;
  o.server.talkByeDelay = 20ms;
  TalkFacade f;
  f.Begin(tmp.path, o);
  std::vector<std::unique_ptr<Peer>> sinks;
  std::vector<std::unique_ptr<TalkCamera>> cams;
  std::vector<std::pair<std::string, std::string>> devs;
  for (int i = 0; i < 3; ++i) {
    devs.emplace_back("3402000000132000020" + std::to_string(i), "3402000000137000020" + std::to_string(i));
    sinks.push_back(std::make_unique<Peer>());
    ASSERT_TRUE(sinks.back()->BindUDP("127.0.0.1", 0));
    cams.push_back(std::make_unique<TalkCamera>(tmp.path, f.port,
                                                TalkCamera::Mode{1, "RTP/AVP", "127.0.0.1", "", sinks.back()->Port()},
                                                "u1", devs.back().first, devs.back().second));
  }
  for (auto& [d, c] : devs) ASSERT_TRUE(Eventually([&] { return DeviceReady(f, d, c); }));
  std::atomic<int> done{0}, failed{0}, talked{0};
  int spawned = 0;
  auto session = [](std::shared_ptr<core::Core> c, std::string d, std::string ch, std::vector<std::string> p,
                    std::atomic<int>* talked) -> boost::asio::awaitable<void> {
    // a BYE of another task may end the talk at any step
    auto [t, r] = co_await c->SipBroadcast(d, ch);
    if (!r) {
      EXPECT_EQ(r.error(), gosip::ErrDeviceBusy);
      co_return;
    }
    auto w = co_await c->Talk(d, ch, std::make_shared<PacketReader>(p));
    if (w) ++*talked;
    else
      EXPECT_TRUE(w.error() == gosip::ErrDeviceBusy || w.error() == gosip::ErrDeviceResponseTimeout ||
                  w.error() == "use of closed network connection")
          << w.error();
  };
  auto end = [](std::shared_ptr<core::Core> c, std::string d, std::string ch) -> boost::asio::awaitable<void> {
    co_await c->SipBroadcastBye(d, ch);
  };
  auto count = [&](std::exception_ptr e) {
    if (e) ++failed;
    ++done;
  };
  const std::vector<std::string> few(packets.begin(), packets.begin() + 5);
  for (int round = 0; round < 5; ++round) {
    for (auto& [d, c] : devs) {
      for (int i = 0; i < 3; ++i, ++spawned)
        boost::asio::co_spawn(f.core->Executor(), session(f.core, d, c, few, &talked), count);
      for (int i = 0; i < 2; ++i, ++spawned) boost::asio::co_spawn(f.core->Executor(), end(f.core, d, c), count);
    }
    ASSERT_TRUE(Eventually([&] { return done.load() == spawned; }, 60s)) << done.load() << "/" << spawned;
  }
  EXPECT_EQ(failed.load(), 0);
  EXPECT_GE(talked.load(), 1);
  EXPECT_TRUE(Eventually([&] { return f.Talks() == 0; }));
  size_t got = 0;
  for (auto& s : sinks) got += s->Packets().size();
  EXPECT_GE(got, size_t(talked.load()) * few.size());
  // one BYE per dialog at most (a BYE sent again over UDP keeps its branch)
  std::map<std::string, std::set<std::string>> byes;
  for (auto& b : f.Sent("BYE")) byes[Header(b, "Call-ID")].insert(Header(b, "Via"));
  EXPECT_LE(byes.size(), f.Answers().size());
  for (auto& [call, vias] : byes) EXPECT_EQ(vias.size(), 1u) << call;
}

}  // namespace
}  // namespace gbtest
