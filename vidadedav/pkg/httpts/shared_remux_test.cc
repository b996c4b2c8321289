// The TS form a stream group shares among its HTTP-TS players, against the continuity rule of
// MPEG-TS: players that start at any message of a real stream.
#include "vidadedav/pkg/httpts/shared_remux.h"

#include <gtest/gtest.h>

#include <map>

#include "vidadedav/pkg/httpflv/sub_test_peer.h"
#include "vidadedav/pkg/httpts/sub_session.h"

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

}  // namespace
}  // namespace httpts
