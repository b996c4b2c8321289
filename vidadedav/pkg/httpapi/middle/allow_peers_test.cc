/*
 * Checks PeerAllowed directly, without a router, against one list that mixes single addresses,
 * blocks and unusable entries.
 */
#include "vidadedav/pkg/httpapi/middle/allow_peers.h"

#include <gtest/gtest.h>

namespace {

TEST(AllowPeers, PeerTable) {
  // The prefix 40 exceeds the 32 bits of IPv4 and "x" is no number, so neither entry may match.
  // The mapped entry must match the plain peer 1.2.3.4.
  const std::vector<std::string> allowed = {"10.1.2.3", "192.168.8.0/24", "2001:db8::/32", "bad/x", "::ffff:1.2.3.4",
                                            "172.16.0.0/40"};
  struct Case {
    const char* ip;
    bool want;
  } cases[] = {
      {"127.0.0.1", true},     {"127.9.8.7", true},      {"::1", true},          {"::ffff:127.0.0.1", true},
      {"[::1]", true},         {"10.1.2.3", true},       {"10.1.2.4", false},    {"192.168.8.200", true},
      {"192.168.9.1", false},  {"2001:db8:1::5", true},  {"2001:db9::1", false}, {"1.2.3.4", true},
      {"172.16.0.1", false},   {"", false},              {"not-an-ip", false},   {"::2", false},
      {"128.0.0.1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(middle::PeerAllowed(c.ip, allowed), c.want) << c.ip;
  EXPECT_FALSE(middle::PeerAllowed("10.1.2.3", {}));
  EXPECT_TRUE(middle::PeerAllowed("127.0.0.1", {}));
}

}  // namespace
