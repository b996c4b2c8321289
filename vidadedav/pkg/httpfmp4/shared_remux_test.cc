// Players served by the shared remux get, write by write, the bytes a remuxer of their own made
// of the same messages, whenever they join.
#include "vidadedav/pkg/httpfmp4/shared_remux.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>

#include "tests/fmp4/boxes.h"
#include "tests/fmp4/peer.h"
#include "vidadedav/pkg/remux/rtmp2fmp4_remuxer.h"

namespace httpfmp4 {
namespace {

using Writes = std::vector<std::string>;

// A camera-like stream read back as RTMP messages: B-frames, a key frame every gop frames.
std::vector<base::RtmpMsg> Stream(const std::string& args, double seconds) {
  fmp4peer::TempDir dir;
  std::string path = dir / "in.flv";
  if (!fmp4peer::MakeFlv(path, args, seconds)) return {};
  return fmp4peer::ReadFlvAsRtmp(path);
}

// Where CodecChange's second stream starts (its sequence headers).
size_t gChangeAt = 0;

// The same stream with its codec changed half way (a new sequence header, larger pictures).
std::vector<base::RtmpMsg> CodecChange() {
  auto a = Stream("-c:v libx264 -g 50 -bf 2 -pix_fmt yuv420p -c:a aac -ar 44100", 4);
  fmp4peer::TempDir dir;
  std::string path = dir / "b.flv";
  std::string cmd = "ffmpeg -v error -y -f lavfi -i testsrc2=size=480x270:rate=25 -f lavfi -i sine=f=440:r=8000 -t 4 "
                    "-c:v libx264 -g 50 -bf 2 -pix_fmt yuv420p -c:a aac -ar 44100 -f flv " + path;
  if (a.empty() || fmp4peer::Run(cmd).rc != 0) return {};
  auto b = fmp4peer::ReadFlvAsRtmp(path);
  uint32_t shift = a.back().Header.TimestampAbs + 40;
  gChangeAt = a.size();
  for (auto m : b) {
    if (m.Header.MsgTypeId == base::kRtmpTypeIdMetadata) continue;
    m.Header.TimestampAbs += shift;
    a.push_back(std::move(m));
  }
  return a;
}

// What a player's own remuxer made: each write (the init segment, a fragment) whole.
struct OwnPlayer final : remux::IRtmp2Fmp4muxerObserver {
  remux::Rtmp2Fmp4Remuxer r{this};
  bool fresh = true, waiting = true;
  Writes writes;
  void OnInitFmp4(std::vector<uint8_t> b) override { writes.emplace_back(b.begin(), b.end()); }
  void OnFmp4Packets(std::vector<uint8_t> b, int64_t, bool) override { writes.emplace_back(b.begin(), b.end()); }

  // The group's rules for a player fed with messages: the headers and the cached GOPs when it
  // joins, then from the first key frame on (at once without video).
  void Serve(const remux::GopCacheMsg& gop, const base::RtmpMsg& msg) {
    if (fresh) {
      if (gop.VideoSeqHeaderMsg) r.Push(*gop.VideoSeqHeaderMsg);
      if (gop.AacSeqHeaderMsg) r.Push(*gop.AacSeqHeaderMsg);
      if (gop.GetGopCount() > 0) {
        for (int i = 0; i < gop.GetGopCount(); ++i) {
          for (const auto& m : gop.GetGopDataAt(i)) r.Push(m);
        }
        waiting = false;
      }
      if (!gop.IsHaveVideo && !msg.IsVideo()) waiting = false;
      fresh = false;
    }
    if (waiting) {
      if (msg.IsVideoKeyNalu()) {
        waiting = false;
      } else if (msg.Header.MsgTypeId != base::kRtmpTypeIdMetadata && !msg.IsVideoKeySeqHeader() &&
                 !msg.IsAacSeqHeader()) {
        return;
      }
    }
    r.Push(msg);
  }
};

struct SharedPlayer {
  SharedRemux::Player p;
  bool ws = false;
  Writes writes;  // one entry per block pushed
};

std::string Cat(const Writes& w) {
  std::string s;
  for (const auto& x : w) s += x;
  return s;
}

struct Case {
  const char* name;
  std::vector<base::RtmpMsg> (*stream)();
  int gopNum;
  // When the players join: the index of the first message each is served.
  std::vector<size_t> joins;
  // How many remuxers the players need at most.
  size_t maxRemuxers;
  // joins count from where the codec changes.
  bool fromChange = false;
};

std::vector<base::RtmpMsg> Aac48kGop3s() {
  return Stream("-c:v libx264 -g 75 -bf 2 -pix_fmt yuv420p -c:a aac -ar 48000", 10);
}
std::vector<base::RtmpMsg> Aac44kGop2s() {
  return Stream("-c:v libx264 -g 50 -bf 2 -pix_fmt yuv420p -c:a aac -ar 44100", 8);
}
std::vector<base::RtmpMsg> AudioOnly() { return Stream("-vn -c:a aac -ar 44100", 6); }

TEST(Fmp4SharedRemux, EveryPlayerGetsTheBytesOfItsOwnRemuxer) {
  const Case cases[] = {
      // Before the stream, with the headers, twice within one GOP (same and later message), at
      // and after key frames, late.
      {"48 kHz, GOP 3 s, cached GOP", &Aac48kGop3s, 1, {0, 0, 2, 30, 31, 31, 90, 140, 141, 300}, 10},
      {"48 kHz, GOP 3 s, no cache", &Aac48kGop3s, 0, {0, 2, 30, 31, 90, 140, 300}, 7},
      {"44.1 kHz, GOP 2 s, two GOPs cached", &Aac44kGop2s, 2, {0, 5, 60, 61, 200, 201, 400}, 7},
      {"44.1 kHz, GOP 2 s, cached GOP", &Aac44kGop2s, 1, {3, 3, 20, 40, 120, 121, 122, 350}, 8},
      {"codec change half way", &CodecChange, 1, {0, 20, 150, 200, 201, 260, 330}, 7},
      // Just before the new headers (in the last GOP of the old codec), between them and the
      // key frame that follows, and at that key frame.
      {"joining as the codec changes", &CodecChange, 1, {0, 10, 12, 14, 15, 16, 17, 18, 19, 40}, 10, true},
      {"audio only", &AudioOnly, 1, {0, 0, 1, 2, 50, 51, 100}, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto msgs = c.stream();
    ASSERT_GT(msgs.size(), 200u);
    remux::GopCacheMsg gop("gop", "test", c.gopNum, 0);
    std::vector<std::unique_ptr<OwnPlayer>> own;
    std::vector<SharedPlayer> shared;
    SharedRemux sr;
    uint64_t videoId = 0, audioId = 0;
    size_t maxRemuxers = 0;
    for (size_t i = 0; i < msgs.size(); ++i) {
      base::RtmpMsg msg = msgs[i];
      // Numbered as the group numbers them.
      if (msg.IsVideo() && !msg.IsVideoKeySeqHeader()) {
        msg.Id = videoId++;
      } else if (msg.IsAudioDataMsg()) {
        msg.Id = audioId++;
      }
      for (size_t j = 0; j < c.joins.size(); ++j) {
        if (c.joins[j] + (c.fromChange ? gChangeAt - 15 : 0) != i) continue;
        own.push_back(std::make_unique<OwnPlayer>());
        shared.push_back(SharedPlayer{{}, j % 2 == 1, {}});
      }
      for (auto& o : own) o->Serve(gop, msg);
      sr.Begin();
      for (auto& s : shared) {
        sr.Serve(s.p, gop, msg, s.ws, [&](const connection::Block& b) { s.writes.emplace_back(b.data(), b.data() + b.size()); });
      }
      maxRemuxers = std::max(maxRemuxers, sr.CohortCount());
      gop.Feed(msg);
    }
    ASSERT_EQ(own.size(), c.joins.size());
    for (size_t j = 0; j < own.size(); ++j) {
      SCOPED_TRACE("player " + std::to_string(j) + " joining at " + std::to_string(c.joins[j]));
      ASSERT_GE(own[j]->writes.size(), 2u);
      // A WebSocket player gets each write as one block (one frame); the others the same bytes.
      if (shared[j].ws) {
        EXPECT_TRUE(shared[j].writes == own[j]->writes) << shared[j].writes.size() << " vs " << own[j]->writes.size();
      } else {
        EXPECT_TRUE(Cat(shared[j].writes) == Cat(own[j]->writes));
      }
    }
    EXPECT_LE(maxRemuxers, c.maxRemuxers);
  }
}

// Players that join within one GOP share one remuxer; one that joins later has its own, and the
// first one's is let go with its players.
TEST(Fmp4SharedRemux, PlayersOfOneGopShareOneRemuxer) {
  auto msgs = Aac48kGop3s();
  ASSERT_GT(msgs.size(), 300u);
  remux::GopCacheMsg gop("gop", "test", 1, 0);
  SharedRemux sr;
  std::vector<std::optional<SharedRemux::Player>> players(6);
  std::set<const void*> remuxers;
  size_t firstKey = 0, secondKey = 0;
  for (size_t i = 0, keys = 0; i < msgs.size(); ++i) {
    if (msgs[i].IsVideoKeyNalu() && ++keys == 2) firstKey = i;
    if (msgs[i].IsVideoKeyNalu() && keys == 3 && !secondKey) secondKey = i;
  }
  ASSERT_GT(secondKey, firstKey + 10);
  uint64_t id = 0;
  for (size_t i = 0; i < msgs.size(); ++i) {
    base::RtmpMsg msg = msgs[i];
    if (msg.IsVideo() && !msg.IsVideoKeySeqHeader()) msg.Id = id++;
    if (msg.IsAudioDataMsg()) msg.Id = 1'000'000 + id++;
    sr.Begin();
    for (size_t j = 0; j < players.size(); ++j) {
      // Three join in the second GOP, three in the third.
      size_t at = j < 3 ? firstKey + 1 + j * 3 : secondKey + 1 + (j - 3) * 3;
      if (i == at) players[j].emplace();
      if (i == secondKey + 20 && j < 3) players[j].reset();  // the first three leave
      if (!players[j]) continue;
      sr.Serve(*players[j], gop, msg, false, [](const connection::Block&) {});
      remuxers.insert(players[j]->cohort.get());
    }
    if (i == secondKey - 1) {
      EXPECT_EQ(sr.CohortCount(), 1u);
    }
    if (i == secondKey + 19) {
      EXPECT_EQ(sr.CohortCount(), 2u);
    }
    if (i == secondKey + 21) {
      EXPECT_EQ(sr.CohortCount(), 1u);
    }
    gop.Feed(msg);
  }
  EXPECT_EQ(remuxers.size(), 2u);
}

// A lone player of a camera with a long GOP (20 s) gets each fragment as few queue items as a
// crowd does, not a block per sample, so its queue's item bound is never reached by one
// fragment; the bytes are still its own remuxer's.
TEST(Fmp4SharedRemux, LongGopFragmentsOfALonePlayerComeWhole) {
  auto msgs = Stream("-c:v libx264 -preset ultrafast -g 500 -bf 2 -pix_fmt yuv420p -c:a aac -ar 44100", 45);
  ASSERT_GT(msgs.size(), 2500u);
  remux::GopCacheMsg gop("gop", "test", 1, 0);
  OwnPlayer own;
  SharedPlayer lone;
  SharedRemux sr;
  size_t most = 0;
  for (const auto& m : msgs) {
    own.Serve(gop, m);
    sr.Begin();
    size_t n = 0;
    sr.Serve(lone.p, gop, m, false, [&](const connection::Block& b) {
      ++n;
      lone.writes.emplace_back(b.data(), b.data() + b.size());
    });
    most = std::max(most, n);
    gop.Feed(m);
  }
  ASSERT_GE(own.writes.size(), 3u);
  EXPECT_TRUE(Cat(lone.writes) == Cat(own.writes));
  EXPECT_LE(most, SharedRemux::kMaxBlocksPerUnit);
}

}  // namespace
}  // namespace httpfmp4
