#include "vidadedav/pkg/rtc/sctp_association.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace rtc {
namespace {

using Packets = std::vector<std::vector<uint8_t>>;

// Two associations back to back; the test carries their packets, and may hold ours back as a
// player that stopped reading does.
struct Link {
  std::shared_ptr<SctpAssociation> ours = SctpAssociation::New(kSctpPort, "cam1", 5, [] {});
  std::shared_ptr<SctpAssociation> peer = SctpAssociation::New(kSctpPort, "peer", 5, [] {});
  Packets held;  // ours, not yet carried
  bool opened = false, writable = false;

  // Carries packets both ways until both ends are quiet; ours are kept while holding.
  void pump(bool holding) {
    for (int round = 0; round < 10000; round++) {
      auto o = ours->Take();
      auto p = peer->Take();
      opened |= o.opened;
      writable |= o.writable;
      for (auto& b : o.packets) held.push_back(std::move(b));
      bool moved = !p.packets.empty();
      for (auto& b : p.packets) ours->Input(b);
      if (!holding && !held.empty()) {
        Packets now = std::move(held);
        held.clear();
        for (auto& b : now) peer->Input(b);
        moved = true;
      }
      if (!moved) return;
    }
  }
};

TEST(SctpAssociation, FullSendBufferIsReportedAndRoomComesBack) {
  Link l;
  ASSERT_FALSE(l.ours->Start());
  ASSERT_FALSE(l.peer->Start());
  l.pump(false);
  ASSERT_TRUE(l.opened);

  // A reader that takes nothing: the buffer fills, and the message that does not fit is refused
  // as full, not as a failed association.
  const std::vector<uint8_t> msg(60000, 0x5a);
  int taken = 0;
  Error err;
  while (taken < 200 && !(err = l.ours->Send(msg))) {
    taken++;
    l.pump(true);
  }
  EXPECT_EQ(err, ErrSctpFull) << err.Text();
  EXPECT_TRUE(l.ours->Blocked());
  EXPECT_GE(taken * msg.size(), size_t{SctpAssociation::kSendBuffer} / 2);
  EXPECT_LE(taken * msg.size(), size_t{SctpAssociation::kSendBuffer});
  EXPECT_FALSE(l.writable);

  // The reader goes on: its acknowledgements make room, and we hear of it.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!l.writable && std::chrono::steady_clock::now() < until) {
    l.pump(false);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    SctpAssociation::HandleTimers();  // the peer's delayed acknowledgement
  }
  EXPECT_TRUE(l.writable);
  EXPECT_FALSE(l.ours->Send(msg));
  EXPECT_FALSE(l.ours->Blocked());

  // A closed association fails for good.
  l.ours->Close();
  EXPECT_EQ(l.ours->Send(msg), ErrSctp);
}

}  // namespace
}  // namespace rtc
