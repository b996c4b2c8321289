// Server session against real peers: ffmpeg publishes; what reaches the AV sink, written as
// FLV, must match what ffmpeg itself writes for the same input.
#include "vidadedav/pkg/rtmp/server_session.h"

#include <gtest/gtest.h>

#include "tests/rtmp/test_util.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "vidadedav/pkg/httpflv/flv.h"
#include "vidadedav/pkg/rtmp/metadata.h"
#include "vidadedav/pkg/rtmp/server_tls.h"
#include "tests/rtmp/test_relay.h"

#include <fstream>

#include <sys/socket.h>

namespace rtmp {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

using rtmptest::Sh;

// Admits every publisher and writes its messages to an FLV file.
class FlvRecorder : public IServerSessionObserver, public IPubSessionObserver {
 public:
  explicit FlvRecorder(std::string path) {
    EXPECT_FALSE(w_.Open(path));
    w_.WriteFlvHeader();
  }
  Error OnNewRtmpPubSession(ServerSession* s) override {
    ++pubs;
    url = s->Url();
    app = s->AppName();
    stream = s->StreamName();
    s->SetPubSessionObserver(this);
    return {};
  }
  Error OnNewRtmpSubSession(ServerSession*) override { return Error::New("no players here"); }
  void OnRtmpConnect(ServerSession*, const ObjectPairArray&) override {}
  void OnReadRtmpAvMsg(const base::RtmpMsg& m) override {
    std::vector<uint8_t> body = m.Payload.ToVector();
    if (m.Header.MsgTypeId == 18) body = MetadataEnsureWithoutSdf(body).first;
    w_.WriteRaw(httpflv::PackHttpflvTag(m.Header.MsgTypeId, m.Header.TimestampAbs, body));
  }
  void Close() { w_.Dispose(); }
  int pubs = 0;
  std::string app, stream, url;

 private:
  httpflv::FlvFileWriter w_;
};

struct Server {
  asio::io_context io;
  tcp::acceptor acc{io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  std::thread th;
  std::promise<Error> ended;
  IServerSessionObserver* obs;
  std::shared_ptr<asio::ssl::context> tls;

  explicit Server(IServerSessionObserver* o, std::shared_ptr<asio::ssl::context> t = nullptr) : obs(o), tls(t) {
    asio::co_spawn(io, AcceptOne(this), asio::detached);
    th = std::thread([this] { io.run(); });
  }
  ~Server() {
    io.stop();
    th.join();
  }
  int Port() const { return acc.local_endpoint().port(); }
  static asio::awaitable<void> AcceptOne(Server* self) {
    auto sock = co_await self->acc.async_accept(asio::use_awaitable);
    std::shared_ptr<connection::Connection> conn;
    if (self->tls) {
      auto [c, err] = co_await AcceptTls(self->tls, std::move(sock));
      if (err) {
        self->ended.set_value(err);
        co_return;
      }
      conn = c;
    } else {
      conn = connection::New(std::move(sock), {[](connection::Option& o) { o.ReadBufSize = 4096; }});
    }
    auto s = std::make_shared<ServerSession>(self->obs, conn);
    Error err = co_await s->RunLoop();
    self->ended.set_value(err);
  }
};

std::string PacketTimes(const std::string& file, const char* stream) {
  return Sh(fmt::format("ffprobe -v error -select_streams {} -show_entries packet=pts,dts,flags -of csv=p=0 '{}'", stream, file));
}

TEST(ServerSession, FfmpegPublishMatchesDirectRecording) {
  auto dir = std::filesystem::temp_directory_path() / ("rtmp_pub_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // A self-signed certificate for the RTMPS case.
  std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
  ASSERT_EQ(std::system(fmt::format("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -days 1 "
                                    "-keyout '{}' -out '{}' 2>/dev/null", key, cert).c_str()), 0);
  auto [tls, terr] = NewTlsServerContext(cert, key);
  ASSERT_FALSE(terr) << terr.Text();
  struct Case {
    const char* name;
    const char* extra;
    bool rtmps;
  };
  for (auto c : {Case{"plain", "", false}, Case{"extended timestamps", "-output_ts_offset 16778", false},
                 Case{"rtmps", "", true}}) {
    SCOPED_TRACE(c.name);
    std::string ours = (dir / "ours.flv").string(), ref = (dir / "ref.flv").string();
    const std::string src =
        "-f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i sine=sample_rate=44100 -t 2 "
        "-c:v libx264 -g 50 -bf 2 -c:a aac -fflags +bitexact";
    ASSERT_EQ(std::system(fmt::format("ffmpeg -nostdin -loglevel error -y {} {} -f flv '{}'", src, c.extra, ref).c_str()), 0);
    FlvRecorder rec(ours);
    {
      Server srv(&rec, c.rtmps ? tls : nullptr);
      int rc = std::system(fmt::format("ffmpeg -nostdin -loglevel error {} {} -f flv {}://127.0.0.1:{}/live/t",
                                       src, c.extra, c.rtmps ? "rtmps" : "rtmp", srv.Port())
                               .c_str());
      ASSERT_EQ(rc, 0);
      auto f = srv.ended.get_future();
      ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
      rec.Close();
    }
    EXPECT_EQ(rec.pubs, 1);
    EXPECT_EQ(rec.app, "live");
    EXPECT_EQ(rec.stream, "t");
    std::string refV = PacketTimes(ref, "v"), ourV = PacketTimes(ours, "v");
    EXPECT_FALSE(refV.empty());
    EXPECT_EQ(ourV, refV);
    EXPECT_EQ(PacketTimes(ours, "a"), PacketTimes(ref, "a"));
    auto frames = Sh(fmt::format("ffprobe -v error -select_streams v -count_frames -show_entries stream=nb_read_frames -of csv=p=0 '{}'", ours));
    EXPECT_EQ(std::stoi(frames), 50);
  }
  std::filesystem::remove_all(dir);
}

TEST(ServerSession, NamesAndUrls) {
  EXPECT_TRUE(IsSafeName("live"));
  for (const char* bad : {"", "..", "a/b", "a\\b", "x..y", "a\nb", "\x7f"}) EXPECT_FALSE(IsSafeName(bad)) << bad;
  EXPECT_FALSE(IsSafeName(std::string_view("a\0b", 3)));
  EXPECT_EQ(RedactUrl("rtmp://user:pw@host:1935/live/t?a=b"), "rtmp://***@host:1935/live/t?a=b");
  EXPECT_EQ(RedactUrl("rtmp://host/live/a@b"), "rtmp://host/live/a@b");
}

}  // namespace
}  // namespace rtmp

namespace rtmp {
namespace {

// First tags of a recorded FLV: metadata and both sequence headers come before the first
// video frame, and that frame is a key frame.
void ExpectStartsAtKeyFrame(const std::string& file) {
  std::ifstream f(file, std::ios::binary);
  std::vector<uint8_t> all((std::istreambuf_iterator<char>(f)), {});
  ASSERT_GT(all.size(), 13u) << file;
  std::vector<httpflv::Tag> tags;
  httpflv::TagReader r(true);
  r.Feed(all, [&](httpflv::Tag& t) -> Error {
    tags.push_back(std::move(t));
    return {};
  });
  bool meta = false, vseq = false, aseq = false;
  for (auto& t : tags) {
    if (t.IsMetadata()) meta = true;
    else if (t.IsAvcKeySeqHeader()) vseq = true;
    else if (t.IsAacSeqHeader()) aseq = true;
    else if (t.Header.Type == 9) {
      EXPECT_TRUE(t.IsAvcKeyNalu()) << file;
      break;
    }
  }
  EXPECT_TRUE(meta && vseq && aseq) << file << " meta=" << meta << " vseq=" << vseq << " aseq=" << aseq;
  size_t video = 0;
  for (auto& t : tags) video += t.Header.Type == 9;
  EXPECT_GT(video, 5u) << file;
}

TEST(ServerSession, PlayersStartAtKeyFrame) {
  auto dir = std::filesystem::temp_directory_path() / ("rtmp_play_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  asio::io_context io;
  rtmptest::TestRelay relay(io);
  rtmptest::TestServer srv(io, &relay);
  const std::string url = fmt::format("rtmp://127.0.0.1:{}/live/t", srv.Port());
  // A live publisher for a few seconds; players join once a GOP is cached.
  std::thread pub([&] {
    std::system(fmt::format("ffmpeg -nostdin -loglevel error -re -f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi "
                            "-i sine=sample_rate=44100 -t 6 -c:v libx264 -g 25 -bf 2 -c:a aac -f flv {}", url)
                    .c_str());
  });
  for (int i = 0; i < 200 && relay.keyFrames < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  struct Player {
    const char* name;
    std::string cmd;
  };
  std::string out1 = (dir / "ffmpeg.flv").string(), out2 = (dir / "rtmpdump.flv").string(),
              out3 = (dir / "gst.flv").string();
  std::vector<Player> players = {
      {"ffmpeg", fmt::format("ffmpeg -nostdin -loglevel error -y -i {} -t 1.5 -c copy -f flv '{}'", url, out1)},
      {"rtmpdump", fmt::format("timeout 3 rtmpdump -q --live -r {} -o '{}' --stop 2", url, out2)},
      {"gst", fmt::format("timeout -s INT 2 gst-launch-1.0 -q -e rtmp2src location={} ! filesink location='{}'", url, out3)},
  };
  std::vector<std::thread> ths;
  for (auto& p : players) ths.emplace_back([cmd = p.cmd] { std::system(cmd.c_str()); });
  for (auto& t : ths) t.join();
  pub.join();
  EXPECT_TRUE(relay.publishing);
  EXPECT_EQ(relay.players, 3);
  for (const auto& f : {out1, out2, out3}) ExpectStartsAtKeyFrame(f);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace rtmp

namespace rtmp {
namespace {

// A scripted client built from our own codecs: a peer that breaks the rules must be closed
// with the matching error.
struct RawClient {
  asio::io_context io;
  tcp::socket sock{io};
  MessagePacker packer;
  explicit RawClient(int port) {
    sock.connect(tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)));
    HandshakeClientSimple hs;
    asio::write(sock, asio::buffer(hs.WriteC0C1().data(), hs.WriteC0C1().size()));
    std::vector<uint8_t> s(kHandshakeS0S1S2Len);
    asio::read(sock, asio::buffer(s));
    hs.ReadS0S1(std::span<const uint8_t>(s).first(kHandshakeC0C1Len));
    asio::write(sock, asio::buffer(hs.WriteC2().data(), hs.WriteC2().size()));
  }
  void Send(std::span<const uint8_t> b) {
    boost::system::error_code ec;
    asio::write(sock, asio::buffer(b.data(), b.size()), ec);
  }
};

std::vector<uint8_t> Cmd(std::initializer_list<std::string> strs, bool nullAfterTid = true) {
  std::vector<uint8_t> b;
  auto it = strs.begin();
  amf0::WriteString(b, *it++);
  amf0::WriteNumber(b, 3);
  if (nullAfterTid) amf0::WriteNull(b);
  for (; it != strs.end(); ++it) amf0::WriteString(b, *it);
  return b;
}

TEST(ServerSession, RuleBreakersAreClosed) {
  struct Case {
    const char* name;
    std::function<void(RawClient&)> script;
    Error want;
  };
  auto connect = [](RawClient& c, const char* app) {
    std::vector<uint8_t> b;
    amf0::WriteString(b, "connect");
    amf0::WriteNumber(b, 1);
    ObjectPairArray o;
    if (app) o.push_back({"app", std::string(app)});
    o.push_back({"tcUrl", std::string("rtmp://u:secret@127.0.0.1/live")});
    amf0::WriteObject(b, o);
    c.Send(c.packer.writeRaw(3, 20, 0, b));
  };
  std::vector<Case> cases = {
      {"connect without app", [&](RawClient& c) { connect(c, nullptr); }, ErrAmfNotExist},
      {"second publish",
       [&](RawClient& c) {
         connect(c, "live");
         c.Send(c.packer.writeRaw(5, 20, 1, Cmd({"publish", "a", "live"})));
         c.Send(c.packer.writeRaw(5, 20, 1, Cmd({"publish", "b", "live"})));
       },
       ErrSecondPublishPlay},
      {"play after publish",
       [&](RawClient& c) {
         connect(c, "live");
         c.Send(c.packer.writeRaw(5, 20, 1, Cmd({"publish", "a", "live"})));
         c.Send(c.packer.writeRaw(5, 20, 1, Cmd({"play", "a"})));
       },
       ErrSecondPublishPlay},
      {"path in stream name",
       [&](RawClient& c) {
         connect(c, "live");
         c.Send(c.packer.writeRaw(5, 20, 1, Cmd({"publish", "../../etc/x", "live"})));
       },
       ErrInvalidName},
      {"control character in app",
       [&](RawClient& c) {
         connect(c, "li\nve");
         c.Send(c.packer.writeRaw(5, 20, 1, Cmd({"play", "a"})));
       },
       ErrInvalidName},
      {"audio before publish",
       [&](RawClient& c) {
         connect(c, "live");
         c.Send(c.packer.writeRaw(6, 8, 1, std::vector<uint8_t>{0xAF, 1, 0}));
       },
       ErrUnexpectedMsg},
      {"set chunk size 0",
       [&](RawClient& c) { c.Send(c.packer.writeProtocolControlMessage(1, 0)); }, ErrInvalidChunkSize},
  };
  for (auto& c : cases) {
    FlvRecorder rec((std::filesystem::temp_directory_path() / ("rule_" + std::to_string(::getpid()) + ".flv")).string());
    Server srv(&rec);
    RawClient cli(srv.Port());
    c.script(cli);
    auto f = srv.ended.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready) << c.name;
    Error err = f.get();
    EXPECT_TRUE(err.Is(c.want)) << c.name << ": " << err.Text();
    if (rec.pubs) EXPECT_EQ(rec.url, "rtmp://***@127.0.0.1/live/a");
    rec.Close();
  }
  std::filesystem::remove(std::filesystem::temp_directory_path() / ("rule_" + std::to_string(::getpid()) + ".flv"));
}

// Admits every player and keeps nothing.
class AdmitPlayers : public IServerSessionObserver {
 public:
  Error OnNewRtmpPubSession(ServerSession*) override { return Error::New("no publishers here"); }
  Error OnNewRtmpSubSession(ServerSession*) override {
    ++players;
    return {};
  }
  void OnRtmpConnect(ServerSession*, const ObjectPairArray&) override {}
  std::atomic<int> players{0};
};

// After play the session reads the player's control messages by callbacks: a ping is still
// answered, the next one too (reading resumes after the reply is written), and the player's
// hang-up ends the session.
TEST(ServerSession, APlayerIsAnsweredWhileItWaitsAndEndsWithItsPeer) {
  AdmitPlayers obs;
  Server srv(&obs);
  RawClient cli(srv.Port());
  // Whatever goes wrong, the reads below end.
  std::atomic<bool> done{false};
  std::thread guard([&] {
    for (int i = 0; i < 200 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ::shutdown(cli.sock.native_handle(), SHUT_RDWR);
  });
  ChunkComposer in;
  std::vector<std::pair<uint8_t, std::vector<uint8_t>>> got;
  auto readUntil = [&](auto pred) {
    std::array<uint8_t, 4096> buf;
    while (!pred()) {
      boost::system::error_code ec;
      size_t n = cli.sock.read_some(asio::buffer(buf), ec);
      if (ec) return false;
      auto err = in.Feed(std::span<const uint8_t>(buf.data(), n), [&](Stream& st) {
        auto b = st.msg.Bytes();
        got.emplace_back(st.header.MsgTypeId, std::vector<uint8_t>(b.begin(), b.end()));
        return Error{};
      });
      if (err) return false;
    }
    return true;
  };
  auto has = [&](uint8_t type, std::string_view text) {
    for (auto& [t, b] : got)
      if (t == type && std::string_view(reinterpret_cast<const char*>(b.data()), b.size()).find(text) != std::string_view::npos)
        return true;
    return false;
  };
  std::vector<uint8_t> c;
  amf0::WriteString(c, "connect");
  amf0::WriteNumber(c, 1);
  ObjectPairArray o;
  o.push_back({"app", std::string("live")});
  o.push_back({"tcUrl", std::string("rtmp://127.0.0.1/live")});
  amf0::WriteObject(c, o);
  cli.Send(cli.packer.writeRaw(3, 20, 0, c));
  cli.Send(cli.packer.writeRaw(8, 20, 1, Cmd({"play", "a"})));
  ASSERT_TRUE(readUntil([&] { return has(20, "NetStream.Play.Start"); }));
  EXPECT_EQ(obs.players, 1);
  for (uint32_t stamp : {0x01020304u, 0x0A0B0C0Du}) {
    // User control: Ping Request (event 6) with a timestamp; the answer is event 7 with the same.
    std::vector<uint8_t> ping = {0, 6};
    for (int sh = 24; sh >= 0; sh -= 8) ping.push_back(static_cast<uint8_t>(stamp >> sh));
    cli.Send(cli.packer.writeRaw(2, 4, 0, ping));
    auto answered = [&] {
      for (auto& [t, b] : got)
        if (t == 4 && b.size() == 6 && b[1] == 7 && std::equal(ping.begin() + 2, ping.end(), b.begin() + 2)) return true;
      return false;
    };
    ASSERT_TRUE(readUntil(answered)) << std::hex << stamp;
  }
  cli.sock.close();
  auto f = srv.ended.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_TRUE(f.get()) << "a read error ends the player";
  done = true;
  guard.join();
}

// rtmpdump sends FCSubscribe before play: a known command, ignored at debug level, where an
// unknown one is an error.
TEST(ServerSession, FcSubscribeIsIgnoredQuietly) {
  std::mutex mu;
  std::vector<std::pair<vorniklog::Level, std::string>> lines;
  vorniklog::DefaultLogger().Init({[&](vorniklog::Option& o) {
    o.IsToStdout = false;
    o.Level = vorniklog::LevelDebug;
    o.HookBackendOutFn = [&](vorniklog::Level l, std::span<const uint8_t> b) {
      std::lock_guard lk(mu);
      lines.emplace_back(l, std::string(b.begin(), b.end()));
    };
  }});
  {
    FlvRecorder rec((std::filesystem::temp_directory_path() / ("fcsub_" + std::to_string(::getpid()) + ".flv")).string());
    Server srv(&rec);
    RawClient cli(srv.Port());
    cli.Send(cli.packer.writeRaw(3, 20, 0, Cmd({"FCSubscribe", "a"})));
    cli.Send(cli.packer.writeRaw(3, 20, 0, Cmd({"noSuchCommand", "a"})));
    cli.Send(cli.packer.writeProtocolControlMessage(1, 0));  // ends the session
    auto f = srv.ended.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    rec.Close();
  }
  vorniklog::DefaultLogger().Init();
  std::filesystem::remove(std::filesystem::temp_directory_path() / ("fcsub_" + std::to_string(::getpid()) + ".flv"));
  std::lock_guard lk(mu);
  auto levelOf = [&](const std::string& what) {
    for (const auto& [l, text] : lines)
      if (text.find(what) != std::string::npos) return l;
    return vorniklog::LevelLogNothing;
  };
  EXPECT_EQ(levelOf("read command message, ignore it. cmd=FCSubscribe"), vorniklog::LevelDebug);
  EXPECT_EQ(levelOf("cmd=FCSubscribe"), vorniklog::LevelDebug);
  EXPECT_EQ(levelOf("read unknown command message. cmd=noSuchCommand"), vorniklog::LevelError);
}

}  // namespace
}  // namespace rtmp
