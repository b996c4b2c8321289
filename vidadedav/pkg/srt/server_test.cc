// The SRT server against libsrt callers on loopback: admission by stream id and passphrase,
// and many players joining, being kicked and leaving at once while the stream is fed.
#include "vidadedav/pkg/srt/server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <thread>

#include "vidadedav/pkg/avc/seq_header.h"
#include "vidadedav/pkg/remux/testdata.h"
#include "vidadedav/pkg/srt/srt_test_util.h"

namespace srt {
namespace {

using namespace testing;

// One row is one dial against a server of its own. require and serverPass configure that server,
// sid and callerPass the caller; publish and encrypt are only checked when admitted is true.
struct AdmitCase {
  const char* what;
  bool require;
  const char* serverPass;
  const char* sid;
  const char* callerPass;
  // Reaches libsrt only together with a non-empty callerPass, as Dial leaves the key length alone
  // otherwise.
  int keylen;
  bool admitted;
  bool publish;
  bool encrypt;
};

TEST(SrtServer, AdmitsByStreamIdAndPassphrase) {
  const AdmitCase cases[] = {
      {"publisher", false, "", "#!::h=cam1,m=publish", "", 16, true, true, false},
      {"player", false, "", "#!::m=request,h=cam1", "", 16, true, false, false},
      {"no mode", false, "", "#!::h=cam1", "", 16, false, false, false},
      {"unknown mode", false, "", "#!::h=cam1,m=play", "", 16, false, false, false},
      // libsrt callers enforce encryption by default: a listener with a passphrase refuses them.
      {"unencrypted while a passphrase is set", false, "0123456789", "#!::h=cam1,m=publish", "", 16, false, false, false},
      {"encrypted 16", false, "0123456789", "#!::h=cam1,m=publish", "0123456789", 16, true, true, true},
      {"encrypted 32 player", false, "0123456789", "#!::h=cam1,m=request", "0123456789", 32, true, false, true},
      {"wrong passphrase", false, "0123456789", "#!::h=cam1,m=publish", "9876543210", 16, false, false, false},
      {"passphrase of 9 bytes", false, "012345678", "#!::h=cam1,m=publish", "0123456789", 16, false, false, false},
      {"required, unencrypted", true, "0123456789", "#!::h=cam1,m=publish", "", 16, false, false, false},
      {"required, wrong passphrase", true, "0123456789", "#!::h=cam1,m=publish", "abcdefghijk", 16, false, false, false},
      {"required, encrypted", true, "0123456789", "#!::h=cam1,m=publish", "0123456789", 24, true, true, true},
      {"required, short server passphrase", true, "short", "#!::h=cam1,m=publish", "", 16, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh server and observer for each row, so the session count below starts at zero and
    // nothing of an earlier row can satisfy it.
    Fixture f(c.require, c.serverPass);
    SRTSOCKET s = Dial(f.port(), c.sid, c.callerPass, c.keylen);
    if (c.admitted) {
      ASSERT_NE(s, SRT_INVALID_SOCK) << srt_getlasterror_str();
      // Dial returns when the caller's side of the handshake is done; the observer is told from
      // the server's side in its own time, so the session has to be waited for.
      ASSERT_TRUE(f.obs.waitFor([&] { return f.obs.pubs.size() + f.obs.subs.size() == 1; }));
      // waitFor has let go of the mutex on return, and the observer's callbacks change these
      // vectors on other threads.
      std::lock_guard lk(f.obs.mu);
      if (c.publish) {
        ASSERT_EQ(f.obs.pubs.size(), 1u);
        EXPECT_EQ(f.obs.pubs[0]->StreamName(), "cam1");
        EXPECT_EQ(f.obs.pubs[0]->AppName(), "live");
        EXPECT_EQ(f.obs.pubs[0]->RawQuery(), "");
        EXPECT_EQ(f.obs.pubs[0]->Encrypted(), c.encrypt);
        // The stream id appears in the URL as it was sent, since none of these ids holds a secret
        // to mask.
        EXPECT_EQ(f.obs.pubs[0]->Url(), "srt://" + f.srv->ListenAddr() + "?streamid=" + c.sid);
      } else {
        ASSERT_EQ(f.obs.subs.size(), 1u);
        EXPECT_EQ(f.obs.subs[0]->StreamName(), "cam1");
        EXPECT_EQ(f.obs.subs[0]->Encrypted(), c.encrypt);
      }
    } else if (s != SRT_INVALID_SOCK) {
      // Refused after the handshake: the connection breaks without a session.
      char b[1500];
      // Bounds the blocking receive at 10 seconds, so a connection that stays open cannot hang the
      // run.
      int timeoutMs = 10000;
      srt_setsockflag(s, SRTO_RCVTIMEO, &timeoutMs, sizeof timeoutMs);
      EXPECT_EQ(srt_recvmsg(s, b, sizeof b), SRT_ERROR);
      std::lock_guard lk(f.obs.mu);
      EXPECT_TRUE(f.obs.pubs.empty() && f.obs.subs.empty());
    }
    if (s != SRT_INVALID_SOCK) srt_close(s);
  }
}

// A secret in the stream id reaches stream authentication as the session's query; the
// session's URL (logged, shown in events) carries it redacted.
TEST(SrtServer, StreamSecretIsTheSessionsQuery) {
  // The publisher and the player are separate session types built from the same stream id, so both
  // are checked.
  for (bool publish : {true, false}) {
    SCOPED_TRACE(publish);
    Fixture f(false, "");
    std::string sid = fmt::format("#!::h=cam1,m={},vaz_secret=s3cr3t", publish ? "publish" : "request");
    SRTSOCKET s = Dial(f.port(), sid, "");
    ASSERT_NE(s, SRT_INVALID_SOCK) << srt_getlasterror_str();
    ASSERT_TRUE(f.obs.waitFor([&] { return f.obs.pubs.size() + f.obs.subs.size() == 1; }));
    {
      std::lock_guard lk(f.obs.mu);
      // The two branches have unrelated static types; casting the first to the common base lets
      // the conditional yield one reference for either role.
      base::ISession& session = publish ? static_cast<base::ISession&>(*f.obs.pubs[0]) : *f.obs.subs[0];
      EXPECT_EQ(session.RawQuery(), "vaz_secret=s3cr3t");
      EXPECT_EQ(session.Url(), "srt://" + f.srv->ListenAddr() + "?streamid=" + RedactStreamId(sid));
      // Checked by a plain search as well, so that this does not rest on RedactStreamId, which
      // also built the expected URL above.
      EXPECT_EQ(session.Url().find("s3cr3t"), std::string::npos);
    }
    srt_close(s);
  }
}

// Many players join at once, a third are kicked by the server while the others leave, and
// all the while the stream is fed to whoever is there; every session ends exactly once.
TEST(SrtServer, PlayersChurn) {
  Fixture f(false, "");
  // Entries 0 and 1 are the video and audio sequence headers, the media messages start at 2.
  const auto msgs = Stream();
  std::atomic<bool> feeding{true};
  std::thread feeder([&] {
    size_t i = 2;
    while (feeding.load()) {
      std::vector<std::shared_ptr<SubSession>> subs;
      {
        // Only the list is copied under the mutex. Feeding outside it leaves the observer's
        // callbacks free to run, and the copied pointers keep a session alive that is removed from
        // the list meanwhile.
        std::lock_guard lk(f.obs.mu);
        subs = f.obs.subs;
      }
      for (auto& s : subs) {
        // In this test the flag is touched by the feeder thread alone. A new player needs both
        // sequence headers before its first media message, whatever point of the stream it joins
        // at.
        if (s->IsFresh) {
          s->Feed(msgs[0]);
          s->Feed(msgs[1]);
          s->IsFresh = false;
        }
        s->Feed(msgs[i]);
      }
      // Wraps past the two headers: with the 102 messages of Stream, index 101 is followed by 2,
      // and the timestamps start over from 0.
      i = i + 1 < msgs.size() ? i + 1 : 2;
      std::this_thread::sleep_for(1ms);
    }
  });
  constexpr int kRounds = 3, kPlayers = 40;
  int total = 0;
  for (int round = 0; round < kRounds; ++round) {
    // Sized before the dialers start; each thread writes only its own element, and the joins below
    // make the values visible here.
    std::vector<SRTSOCKET> socks(kPlayers, SRT_INVALID_SOCK);
    std::vector<std::thread> dialers;
    for (int i = 0; i < kPlayers; ++i)
      dialers.emplace_back([&, i] { socks[i] = Dial(f.port(), "#!::h=cam1,m=request", ""); });
    for (auto& t : dialers) t.join();
    for (auto s : socks) ASSERT_NE(s, SRT_INVALID_SOCK);
    total += kPlayers;
    // Compared with kPlayers and not with total, because ended players leave subs and the previous
    // round waited until it was empty.
    ASSERT_TRUE(f.obs.waitFor([&] { return static_cast<int>(f.obs.subs.size()) == kPlayers; }));
    // Every player gets the stream's bytes.
    for (auto s : socks) {
      char b[1500];
      int timeoutMs = 20000;
      srt_setsockflag(s, SRTO_RCVTIMEO, &timeoutMs, sizeof timeoutMs);
      ASSERT_GT(srt_recvmsg(s, b, sizeof b), 0) << srt_getlasterror_str();
    }
    std::vector<std::shared_ptr<SubSession>> kicked;
    {
      std::lock_guard lk(f.obs.mu);
      // Every third entry of 40, indexes 0, 3 and so on to 39, makes 14 sessions. The list is in
      // order of arrival, so an index here does not match the same index in socks.
      for (size_t i = 0; i < f.obs.subs.size(); i += 3) kicked.push_back(f.obs.subs[i]);
    }
    std::thread kicker([&] {
      for (auto& s : kicked) s->Dispose();
    });
    // Closes all sockets, those of the kicked sessions too, while the kicker runs. Such a session
    // may be ended from both sides at once and must still be reported once.
    for (auto s : socks) srt_close(s);
    kicker.join();
    ASSERT_TRUE(f.obs.waitFor([&] { return f.obs.delSub == total && f.obs.subs.empty(); }));
  }
  feeding.store(false);
  feeder.join();
  std::lock_guard lk(f.obs.mu);
  // Looked at again after the feeder has stopped: a second report for some session would have
  // pushed the count past 3 * 40 = 120.
  EXPECT_EQ(f.obs.delSub, total);
}

// Publishers join at once, send, and leave by themselves or are kicked while they send.
TEST(SrtServer, PublishersChurn) {
  Fixture f(false, "");
  // Transport stream packets of one PID without tables: read and dropped by the demuxer.
  std::vector<char> ts(7 * 188, 0);
  // Each 188-byte packet gets the sync byte, PID 0x100 and the payload-only flag with a continuity
  // counter, which runs from 0 to 6 over the seven packets.
  for (size_t i = 0; i < ts.size(); i += 188) {
    ts[i] = 0x47;
    ts[i + 1] = 0x01;
    ts[i + 3] = static_cast<char>(0x10 | (i / 188));
  }
  constexpr int kRounds = 3, kPublishers = 30;
  int total = 0;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<SRTSOCKET> socks(kPublishers, SRT_INVALID_SOCK);
    std::vector<std::thread> dialers;
    for (int i = 0; i < kPublishers; ++i)
      dialers.emplace_back([&, i] { socks[i] = Dial(f.port(), fmt::format("#!::h=pub{},m=publish", i), ""); });
    for (auto& t : dialers) t.join();
    for (auto s : socks) ASSERT_NE(s, SRT_INVALID_SOCK);
    total += kPublishers;
    // The observer keeps ended publishers in pubs, so the size grows by 30 a round (30, 60, 90)
    // and is compared with total.
    ASSERT_TRUE(f.obs.waitFor([&] { return static_cast<int>(f.obs.pubs.size()) == total; }));
    std::atomic<bool> sending{true};
    std::vector<std::thread> senders;
    for (int i = 0; i < kPublishers; ++i) {
      senders.emplace_back([&, i] {
        for (int n = 0; n < 200 && sending.load(); ++n) {
          // A failed send is the expected end for a sender whose connection was kicked or closed
          // under it, so it just stops.
          if (srt_sendmsg2(socks[i], ts.data(), static_cast<int>(ts.size()), nullptr) == SRT_ERROR) return;
          std::this_thread::sleep_for(1ms);
        }
      });
    }
    std::vector<std::shared_ptr<PubSession>> kicked;
    {
      std::lock_guard lk(f.obs.mu);
      // The last kPublishers entries belong to this round; every second one makes 15. They are in
      // order of arrival, so a kicked session may sit on either an odd or an even socket.
      for (size_t i = f.obs.pubs.size() - kPublishers; i < f.obs.pubs.size(); i += 2) kicked.push_back(f.obs.pubs[i]);
    }
    std::thread kicker([&] {
      for (auto& s : kicked) s->Dispose();
    });
    // The odd sockets close while their senders may still be inside a send. The even ones stay
    // open until the senders are joined, so those connections end by a kick or by the later close.
    for (int i = 1; i < kPublishers; i += 2) srt_close(socks[i]);
    kicker.join();
    sending = false;
    for (auto& t : senders) t.join();
    for (int i = 0; i < kPublishers; i += 2) srt_close(socks[i]);
    ASSERT_TRUE(f.obs.waitFor([&] { return f.obs.delPub == total; }));
  }
  std::lock_guard lk(f.obs.mu);
  EXPECT_EQ(f.obs.delPub, total);
}

TEST(SrtServer, ListenFailsOnABadOrTakenAddress) {
  Fixture f(false, "");
  Observer obs;
  // Declared ahead of the two servers, so that it and the observer are destroyed after them.
  Serial exec;
  ServerOption so;
  so.SessionPoster = [&] { return exec.poster(); };
  // The fixture's server holds this very port, so binding it a second time has to fail; an Error
  // that tests true means failure.
  Server taken(f.srv->ListenAddr(), &obs, SrtOption{}, "", so);
  EXPECT_TRUE(taken.Listen());
  Server bad("127.0.0.1:notaport", &obs, SrtOption{}, "", so);
  EXPECT_TRUE(bad.Listen());
}

}  // namespace
}  // namespace srt
