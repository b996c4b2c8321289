// The HTTP-fMP4 players of one stream, remuxed once for each group of players that would each
// have made the same bytes. A player's remuxer would be fed its catch-up (the sequence headers
// and the cached GOPs) and then every message; a newcomer whose catch-up is exactly what an
// earlier player's remuxer has been fed, before that remuxer sent any fragment, would make the
// same init segment and fragments from then on, so it takes that remuxer's output instead of
// running one of its own. Players that join within one GOP thus share one remuxer, its open
// fragment and the bytes of every fragment. Fan-out only: one caller at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "vidadedav/pkg/base/rtmp_msg.h"
#include "vidadedav/pkg/fmp4/part.h"
#include "vidadedav/pkg/remux/gop_cache.h"
#include "vidadedav/utils/connection/connection.h"

namespace httpfmp4 {

class SharedRemux {
 public:
  class Cohort;
  // What the fan-out keeps for each player.
  struct Player {
    std::shared_ptr<Cohort> cohort;  // none until the player is first served
  };

  // A write of more blocks than this (a long GOP's fragment) is joined into one even for a lone
  // player, so a player's queue holds it as one item.
  static constexpr size_t kMaxBlocksPerUnit = 1024;
  // What a player's queue must be able to hold: two fragments at the remuxer's byte bound (a
  // fragment is queued whole, when it closes).
  static constexpr size_t kQueueBytes = 2 * static_cast<size_t>(fmp4::kDefaultMaxPartBytes) + (1u << 20);

  SharedRemux();
  ~SharedRemux();
  SharedRemux(const SharedRemux&) = delete;
  SharedRemux& operator=(const SharedRemux&) = delete;

  // Starts the fan-out of one message; every player is then served it once.
  void Begin();
  // What player p is sent for msg: push(block) for each block, in order; oneBlockPerUnit asks
  // for each write (the init segment, a fragment) as one block (one WebSocket frame).
  template <class Push>
  void Serve(Player& p, const remux::GopCacheMsg& gop, const base::RtmpMsg& msg, bool oneBlockPerUnit, Push&& push) {
    const std::vector<const Unit*>& units = serve(p, gop, msg);
    const bool join = oneBlockPerUnit || shared(p);
    for (const Unit* u : units) {
      if (join || u->blocks.size() > kMaxBlocksPerUnit) {
        push(u->Joined());
      } else {
        for (const auto& b : u->blocks) push(b);
      }
    }
  }
  // Remuxers alive (one per group of players that share their bytes).
  size_t CohortCount();

  // One write: the init segment, or a fragment's head and its samples' bytes by reference.
  struct Unit {
    std::vector<connection::Block> blocks;
    // The blocks in one buffer, made once when first asked for.
    const connection::Block& Joined() const;
    mutable connection::Block joined;
  };

 private:
  const std::vector<const Unit*>& serve(Player& p, const remux::GopCacheMsg& gop, const base::RtmpMsg& msg);
  // True when more than this player takes the cohort's bytes: one joined copy then serves all.
  static bool shared(const Player& p);
  std::shared_ptr<Cohort> join(const remux::GopCacheMsg& gop, const base::RtmpMsg& msg);

  uint64_t step_ = 0;
  std::vector<std::weak_ptr<Cohort>> cohorts_;
  std::vector<const Unit*> out_;  // what serve answered last
};

}  // namespace httpfmp4
