// The TS form a stream group shares among its HTTP-TS players, against the continuity rule of
// MPEG-TS: players that start at any message of a real stream.
#include "vidadedav/pkg/httpts/shared_remux.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "vidadedav/pkg/aac/aac.h"
#include "vidadedav/pkg/avc/seq_header.h"
#include "vidadedav/pkg/httpflv/sub_test_peer.h"
#include "vidadedav/pkg/httpts/sub_session.h"
#include "vidadedav/pkg/mpegts/ts_demuxer.h"
#include "vidadedav/pkg/remux/testdata.h"

namespace httpts {
namespace {

struct Player {
  bool started = false;
  std::vector<connection::Block> got;
};

// What is wrong with one player's bytes, empty when nothing: whole packets, PAT and PMT first,
// then a video key frame's PES, and every PID's counter one up on each packet with payload.
std::string CheckStream(const std::vector<connection::Block>& blocks) {
  std::vector<uint8_t> b;
  for (const auto& x : blocks) b.insert(b.end(), x.data(), x.data() + x.size());
  if (b.size() % 188 != 0 || b.size() < 3 * 188) return "not whole packets: " + std::to_string(b.size());
  std::map<uint16_t, int> cc;
  for (size_t off = 0; off < b.size(); off += 188) {
    const uint8_t* p = b.data() + off;
    if (p[0] != 0x47) return "no sync at " + std::to_string(off);
    uint16_t pid = static_cast<uint16_t>((p[1] & 0x1F) << 8 | p[2]);
    bool pusi = p[1] & 0x40;
    int afc = (p[3] >> 4) & 3;
    int c = p[3] & 0x0F;
    size_t n = off / 188;
    if (n == 0 && pid != 0) return "PAT is not first";
    if (n == 1 && pid != mpegts::kPidPmt) return "PMT is not second";
    if (n == 2) {
      bool rai = (afc & 2) && p[4] > 0 && (p[5] & 0x40);
      if (pid != mpegts::kPidVideo || !pusi || !rai) return "the first media packet starts no key frame";
    }
    if (auto it = cc.find(pid); it != cc.end() && (afc & 1)) {
      if (c != ((it->second + 1) & 15)) {
        return "pid " + std::to_string(pid) + " counter " + std::to_string(it->second) + " then " + std::to_string(c) +
               " at packet " + std::to_string(n);
      }
    }
    if (afc & 1 || !cc.contains(pid)) cc[pid] = c;
  }
  return {};
}

TEST(SharedRemux, PlayersStartingAnywhereSeeGaplessCountersFromAKeyFrame) {
  const auto& media = subpeer::Media();
  ASSERT_FALSE(media.empty());
  SharedRemux r(Log());
  std::vector<Player> players;
  for (size_t i = 0; i < media.size(); ++i) {
    if (i % 5 == 0) players.emplace_back();  // a player joins before this message
    r.Feed(media[i]);
    for (auto& p : players) {
      if (p.started) {
        p.got.insert(p.got.end(), r.Out().begin(), r.Out().end());
      } else if (r.CanStart()) {
        p.got = r.Start();
        p.started = true;
      }
    }
  }
  int checked = 0;
  for (size_t k = 0; k < players.size(); ++k) {
    if (!players[k].started) continue;
    EXPECT_EQ(CheckStream(players[k].got), "") << "player " << k << " joined before message " << 5 * k;
    ++checked;
  }
  EXPECT_GT(checked, 10);
  // The blocks are shared: a late player holds the very bytes an early one does.
  ASSERT_TRUE(players.front().started && players.back().started);
  EXPECT_EQ(players.back().got.back().data(), players.front().got.back().data());
}

base::RtmpMsg Msg(uint8_t type, uint32_t ts, std::vector<uint8_t> payload) {
  base::RtmpMsg m;
  m.Header = {type == 8 ? 6 : 7, static_cast<uint32_t>(payload.size()), type, 1, ts};
  m.Payload = base::SharedBytes::Adopt(std::move(payload));
  return m;
}

base::RtmpMsg Picture(uint32_t ts, bool key) {
  std::vector<uint8_t> p = {static_cast<uint8_t>(key ? 0x17 : 0x27), 1, 0, 0, 0, 0, 0, 0, 4,
                            static_cast<uint8_t>(key ? 0x65 : 0x41), 0x88, 0x84, 0x21};
  return Msg(9, ts, std::move(p));
}

std::vector<uint8_t> OpusFrame() {
  std::vector<uint8_t> p = {0xD0};  // Opus, one byte of header
  p.resize(40, 0x3C);
  return p;
}

std::vector<uint8_t> AacFrame() {
  std::vector<uint8_t> p = {0xAF, 0x01};
  p.resize(24, 0x5A);
  return p;
}

// Players joining before any message of inputs whose sound and pictures do not come at the
// same time: each player's sound begins at its key frame (neither before it nor a good while
// after it), and its counters stay gapless.
TEST(SharedRemux, PlayersSoundBeginsAtTheirKeyFrame) {
  struct Case {
    const char* name;
    bool opus;
    int bunch;        // frames sent together, once the last is due
    uint32_t leadMs;  // sound sent this long before the pictures of its time
  } cases[] = {{"sound in bunches of seven AAC frames (RTP)", false, 7, 0},
               {"pictures 100 ms after their sound (WebRTC, Opus)", true, 1, 100}};
  for (const auto& c : cases) {
  SCOPED_TRACE(c.name);
  std::vector<base::RtmpMsg> msgs = {Msg(9, 0, *avc::BuildSeqHeaderFromSpsPps(remux::testdata::kSps, remux::testdata::kPps))};
  if (!c.opus) msgs.push_back(Msg(8, 0, *aac::MakeAudioDataSeqHeaderWithAsc(remux::testdata::kAsc)));
  auto soundAt = [&](int k) { return c.opus ? static_cast<uint32_t>(k * 20) : static_cast<uint32_t>(k * 1024 * 1000 / 44100); };
  int sent = 0;  // sound frames sent so far
  for (uint32_t v = 0; v <= 6000; v += 40) {
    msgs.push_back(Picture(v, v % 2000 == 0));
    while (soundAt(sent + c.bunch - 1) <= v + c.leadMs)
      for (int i = 0; i < c.bunch; ++i, ++sent) msgs.push_back(Msg(8, soundAt(sent), c.opus ? OpusFrame() : AacFrame()));
  }
  SharedRemux r(Log());
  std::vector<Player> players;
  std::vector<uint64_t> runs;  // the run each player started with
  for (size_t i = 0; i < msgs.size(); ++i) {
    players.emplace_back();
    runs.push_back(0);
    r.Feed(msgs[i]);
    for (size_t k = 0; k < players.size(); ++k) {
      Player& p = players[k];
      if (p.started) {
        p.got.insert(p.got.end(), r.OutFor(runs[k]).begin(), r.OutFor(runs[k]).end());
      } else if (r.CanStart()) {
        p.got = r.Start();
        p.started = true;
        runs[k] = r.Run();
      }
    }
  }
  int checked = 0;
  for (size_t k = 0; k < players.size(); ++k) {
    if (!players[k].started) continue;
    SCOPED_TRACE("player joined before message " + std::to_string(k));
    EXPECT_EQ(CheckStream(players[k].got), "");
    std::vector<uint8_t> b;
    for (const auto& x : players[k].got) b.insert(b.end(), x.data(), x.data() + x.size());
    std::optional<int64_t> video, audio;
    mpegts::Demuxer d;
    d.OnFrame = [&](uint8_t type, int64_t pts, int64_t dts, std::span<const uint8_t>) {
      if (type == 0x1B && !video) video = dts;
      if ((type == 0x0F || type == 0x06) && !audio) audio = pts;
    };
    d.Feed(b);
    d.Flush();
    if (!video || !audio) continue;  // joined at the very end
    EXPECT_GE(*audio, *video);
    EXPECT_LT(*audio, *video + 2 * 2090) << "the first sound is of the key frame's time";
    ++checked;
  }
  EXPECT_GT(checked, 100);
  }
}

}  // namespace
}  // namespace httpts
