// The stream record, its store and snapshot, the identifier rules and the readers of the
// stream server's replies.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <fstream>
#include <thread>

#include "lib/gbsdk/pkg/gosip/server.h"
#include "lib/gbsdk/pkg/gosip/s/request.h"

namespace gosip {
namespace {

namespace fs = std::filesystem;

// Each want value splits into one digit for the kind, five characters of the domain from index 3,
// and n modulo 9000 in four digits. For kind 2, domain 4401020049 and n 9001 that is 2, 10200 and
// 0001, giving 2102000001. The 8999 and 9000 rows pin the wrap to 0000.
TEST(SSRC, TenDigitsByTheRule) {
  struct Case {
    int64_t kind;
    std::string domain;
    int64_t n;
    std::string want;
  };
  const Case cases[] = {
      {0, "3402000000", 1, "0200000001"},
      {1, "3402000000", 2, "1200000002"},
      {0, "3402000000", 8999, "0200008999"},
      {0, "3402000000", 9000, "0200000000"},
      {2, "4401020049", 9001, "2102000001"},
      // a domain too short for five characters still gives ten digits
      {0, "340", 1, "0000000001"},
      {0, "34020", 7, "0200000007"},
      {0, "", 3, "0000000003"},
      // letters would not make a number
      {1, "340abcdefg", 5, "1000000005"},
  };
  // The rows show that the domain part is filled with zeros on the right: 34020 has only 20 from
  // index 3 on, which becomes 20000. A domain part with letters is replaced by 00000 as a whole.
  for (const auto& c : cases) {
    const auto got = MakeSSRC(c.kind, c.domain, c.n);
    EXPECT_EQ(got, c.want) << c.domain << " " << c.n;
    EXPECT_EQ(got.size(), 10u);
  }
  // The ten digits are read as a decimal number and written as eight upper-case hex digits with
  // leading zeros: 200000001 is 0xBEBC201, so one zero is put in front.
  EXPECT_EQ(SSRC2Stream("0200000001"), "0BEBC201");
  EXPECT_EQ(SSRC2Stream("0000000001"), "00000001");
  char want[16];
  // A leading 1 gives a value above 32-bit signed range in other kinds' neighbourhood, so the
  // expected text is formatted from an unsigned long long; 1200000002 becomes 47868C02.
  std::snprintf(want, sizeof want, "%08llX", 1200000002ull);
  EXPECT_EQ(SSRC2Stream("1200000002"), want);
  // Text that is no number gives the hex form of zero, not an error, so a caller cannot tell it
  // from a real zero.
  EXPECT_EQ(SSRC2Stream("x1"), "00000000");
}

// The argument order differs between the helpers: LiveKey and PlaybackKey take the name first and
// the device second, GetPlayingStreamKey the device first. Swapping them still compiles, as both
// are strings, and would look up a key nobody stored. Type 0 selects the live form and type 2 the
// playback form.
TEST(StreamKeys, LiveAndPlaybackForms) {
  EXPECT_EQ(LiveKey("ch", "dev"), "playing:ch:device:dev:stream");
  EXPECT_EQ(PlaybackKey("name", "dev"), "playback:name:device:dev:stream");
  EXPECT_EQ(GetPlayingStreamKey("dev", "x", 0), LiveKey("x", "dev"));
  EXPECT_EQ(GetPlayingStreamKey("dev", "x", 2), PlaybackKey("x", "dev"));
}

// A record with every checked field set to something other than its default, so a field lost in
// the snapshot shows up as a difference. ssrc, streamID and StartAt are filled for the opposite
// reason: the test expects them to come back empty.
std::shared_ptr<Stream> Sample() {
  auto s = std::make_shared<Stream>();
  s->Key = "playing:c1:device:d1:stream";
  s->T = 0;
  s->DeviceID = "d1";
  s->ChannelID = "c1";
  s->VAZStreamName = "d1_c1";
  s->Status = true;
  s->KeepAliveURL = "127.0.0.1:9000";
  s->RTPIP = "127.0.0.1";
  s->RTPPort = 30002;
  // StoreResp is filled by position, so a reordered or inserted member would shift these values;
  // call-1 is the Call-ID the index is tested with, and tt the To tag.
  s->Resp = std::make_shared<StoreResp>(StoreResp{"call-1", "", "ft", "", "tt", "SIP/2.0", "m1", 200, "OK", "v=0\r\n"});
  s->CreatedAt = Time(std::chrono::seconds(1700000000));
  s->LastKeepaliveAt = Time(std::chrono::seconds(1700000010));
  s->ssrc = "0200000001";
  s->streamID = "0BEBC201";
  s->StartAt = Time(std::chrono::seconds(5));
  s->MediaTransport = "TCPA";
  return s;
}

TEST(StreamDB, SnapshotKeepsTheDialogAndRestoresRecordsAsRestored) {
  // The process id in the name keeps test processes running at the same time out of each other's
  // files.
  auto dir = fs::temp_directory_path() / ("streamdb_" + std::to_string(getpid()));
  fs::remove_all(dir);
  {
    // The inner scope ends the first store before the second one is built on the same path, so
    // whatever the second holds can only have come from the file.
    StreamDB db(dir / ".streams.dat");
    EXPECT_EQ(db.Len(), 0u);  // no file: empty, no error
    auto s = Sample();
    db.Store(s->Key, s);
    // One record is found by two names, its ChannelID and its VAZStreamName, as well as by the
    // Call-ID of its stored answer.
    EXPECT_EQ(db.KeyByName("c1"), s->Key);
    EXPECT_EQ(db.KeyByName("d1_c1"), s->Key);
    EXPECT_EQ(db.KeyByCallID("call-1"), s->Key);
    auto bytes = db.Snapshot();
    // ASSERT rather than EXPECT, because the next line dereferences the result.
    ASSERT_TRUE(bytes.has_value());
    ASSERT_TRUE(WriteFileAtomic(db.File(), *bytes).has_value());
  }
  StreamDB db(dir / ".streams.dat");
  auto r = db.Load("playing:c1:device:d1:stream");
  ASSERT_TRUE(r);
  // Sample leaves this flag alone; it is set by loading, and tells a record read from the file
  // from one stored in this run.
  EXPECT_TRUE(r->restored);
  EXPECT_EQ(r->Key, "playing:c1:device:d1:stream");
  EXPECT_EQ(r->KeepAliveURL, "127.0.0.1:9000");
  EXPECT_EQ(r->RTPPort, 30002);
  EXPECT_EQ(r->MediaTransport, "TCPA");
  EXPECT_EQ(r->CreatedAt, Time(std::chrono::seconds(1700000000)));
  ASSERT_TRUE(r->Resp);
  EXPECT_EQ(r->Resp->CallID, "call-1");
  EXPECT_EQ(r->Resp->ToTag, "tt");
  EXPECT_EQ(r->Resp->Body, "v=0\r\n");
  // what is not kept in the file
  EXPECT_EQ(r->ssrc, "");
  EXPECT_EQ(r->streamID, "");
  EXPECT_EQ(r->StartAt, Time{});
  EXPECT_EQ(db.KeyByName("c1"), r->Key);  // the index is rebuilt too
  // a record replaced under another name leaves no stale entry; a removed one none at all
  auto other = Sample();
  other->ChannelID = "c2";
  other->VAZStreamName = "d1_c2";
  // Same key, new names: storing must drop the index entries of the old record (c1, d1_c1) before
  // adding those of the new one, or c1 would still lead to this key.
  db.Store(other->Key, other);
  EXPECT_EQ(db.KeyByName("c1"), "");
  EXPECT_EQ(db.KeyByName("c2"), other->Key);
  db.Delete(other->Key);
  db.Delete(other->Key);  // absent: no error
  EXPECT_EQ(db.KeyByName("c2"), "");
  EXPECT_EQ(db.KeyByCallID("call-1"), "");
  fs::remove_all(dir);
  // damaged file: empty store
  fs::create_directories(dir);
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the next line reads it.
  std::ofstream(dir / ".streams.dat") << "not msgpack";
  EXPECT_EQ(StreamDB(dir / ".streams.dat").Len(), 0u);
  fs::remove_all(dir);
}

// The flag picks the dialect: true reads the result from code, false from error_code. Port 0 turns
// a reported success into 2002 only in the start form, and a code the server did give, such as
// 11001, is kept. Unreadable input yields code 0 with port 0, so code 0 alone does not prove that
// a stream was started.
TEST(StreamData, BothReplyForms) {
  struct Case {
    const char* body;
    bool start;
    int64_t code;
    int64_t port;
  };
  const Case cases[] = {
      // the start route's envelope
      {R"({"code":0,"msg":"success","data":{"stream_name":"s","session_id":"P1","port":30002}})", true, 0, 30002},
      // a port the receiver could not open shows only as port 0: the next port is tried
      {R"({"code":0,"msg":"success","data":{"stream_name":"s","session_id":"","port":0}})", true, 2002, 0},
      {R"({"code":11001,"msg":"group not found"})", true, 11001, 0},
      // the connect route's own form
      {R"({"error_code":3002,"desp":"dial tcp: refused","data":{"port":0}})", false, 3002, 0},
      {R"({"error_code":0,"desp":"succ","data":{"stream_name":"s","port":20001}})", false, 0, 20001},
      // not JSON, wrong types
      {"<html>", true, 0, 0},
      {R"({"error_code":"x","data":{"port":"1"}})", false, 0, 0},
  };
  for (const auto& c : cases) {
    auto d = ParseStreamData(c.body, c.start);
    EXPECT_EQ(d.ErrorCode, c.code) << c.body;
    EXPECT_EQ(d.Port, c.port) << c.body;
  }
}

// The tags are taken from the answer's From and To headers, and the Call-ID and body are copied
// along.
TEST(StoreResp, DialogFromAnswer) {
  auto res = sip::Response::New("id1", "SIP/2.0", 200, "OK", {}, "v=0\r\n");
  res->AppendHeader(std::make_unique<sip::CallID>("abc"));
  auto from = std::make_unique<sip::FromHeader>();
  from->Address = std::make_shared<sip::URI>();
  from->Params.Add("tag", std::string("ours"));
  res->AppendHeader(std::move(from));
  auto to = std::make_unique<sip::ToHeader>();
  to->Address = std::make_shared<sip::URI>();
  res->AppendHeader(std::move(to));  // no tag: one is made up
  auto r = NewStoreRespFromResp(*res);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)->CallID, "abc");
  EXPECT_EQ((*r)->FromTag, "ours");
  // The length is asserted first because the next check compares strings: only among texts of
  // equal length does the order of digits match the order of numbers. Together they demand ten
  // characters with no leading zero.
  ASSERT_EQ((*r)->ToTag.size(), 10u);
  EXPECT_GE((*r)->ToTag, "1000000000");
  EXPECT_EQ((*r)->Body, "v=0\r\n");
  auto bare = sip::Response::New("id2", "SIP/2.0", 200, "OK", {}, "");
  // An answer without Call-ID, From and To cannot describe a dialog and is refused with an error.
  EXPECT_EQ(NewStoreRespFromResp(*bare).error(), ErrDeviceUnsupported);
}

// The stop request names the stream in its query: percent-encoded, so a name cannot add keys
// or reach another path.
TEST(Receivers, StreamNameIsEscapedInTheStopRequest) {
  boost::asio::io_context io;
  // Without the guard run() would return at once for lack of work, and the coroutine started later
  // would never be resumed.
  auto guard = boost::asio::make_work_guard(io);
  std::thread th([&] { io.run(); });
  boost::asio::io_context peerIo;
  // Port 0 lets the system choose a free port. The acceptor listens before the peer thread starts,
  // so a connection made early waits in the backlog. peerIo is never run, since the peer uses
  // blocking calls only.
  boost::asio::ip::tcp::acceptor acc(peerIo, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const auto port = acc.local_endpoint().port();
  std::string requestLine;
  std::thread peer([&] {
    boost::asio::ip::tcp::socket s(peerIo);
    acc.accept(s);
    boost::asio::streambuf buf;
    boost::asio::read_until(s, buf, "\r\n\r\n");
    std::istream in(&buf);
    std::getline(in, requestLine);
    // Content-Length counts the 21 characters of the JSON and the closing line break, 23 in all.
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 23\r\nConnection: close\r\n\r\n{\"code\":0,\"msg\":\"ok\"}\r\n";
    boost::asio::write(s, boost::asio::buffer(reply));
  });
  auto cfg = std::make_shared<Config>();
  cfg->Host = "127.0.0.1";
  cfg->Port = "0";
  Options o;
  auto dir = fs::temp_directory_path() / ("vaz_" + std::to_string(getpid()));
  o.snapshotFile = dir / ".devices.dat";
  o.streamSnapshotFile = dir / ".streams.dat";
  auto srv = Server::NewServer(io.get_executor(), cfg, o);
  // get() blocks this thread until the coroutine ends, which works because io runs on the other
  // thread.
  auto r = boost::asio::co_spawn(srv->Executor(), srv->CloseVAZStream("127.0.0.1:" + std::to_string(port), "a b&x=1/../y"),
                                 boost::asio::use_future)
               .get();
  // requestLine is written by the peer thread, so it may be read only after this join.
  peer.join();
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
  // getline removes the line feed but leaves the carriage return, hence the trailing \r. Dots stay
  // as they are; with the slashes encoded they no longer form a path step.
  EXPECT_EQ(requestLine, "DELETE /api/ctrl/stop_rtp_pub?stream_name=a%20b%26x%3D1%2F..%2Fy HTTP/1.1\r");
  // The server is closed and released while io still runs, so its pending work can finish;
  // dropping the guard then lets run() return and the join succeed.
  srv->Close();
  srv.reset();
  guard.reset();
  th.join();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace gosip
