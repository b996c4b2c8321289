#include "vidadedav/pkg/logic/group_catchup_forms.h"

#include <gtest/gtest.h>

#include <string>

namespace logic::detail {
namespace {

int gMade = 0;
connection::Block Tagged(const base::RtmpMsg& m, bool alt) {
  ++gMade;
  std::string s(alt ? "alt:" : "plain:");
  s.append(reinterpret_cast<const char*>(m.Payload.data()), m.Payload.size());
  return connection::Block::Copy(s);
}

base::RtmpMsg Msg(std::string_view body, uint32_t ts, uint8_t type = 9) {
  base::RtmpMsg m;
  m.Header.MsgTypeId = type;
  m.Header.TimestampAbs = ts;
  m.Payload = base::SharedBytes::Copy(body);
  m.Header.MsgLen = static_cast<uint32_t>(body.size());
  return m;
}

std::string Text(const connection::Block& b) { return std::string(b.data(), b.data() + b.size()); }

class CatchupFormsTest : public ::testing::Test {
 protected:
  void SetUp() override { gMade = 0; }
  CatchupForms forms;
};

// Players that catch up in the same or later messages share one form of each cached message.
TEST_F(CatchupFormsTest, FormMadeOnceAndShared) {
  auto a = Msg("key", 0), b = Msg("p", 40);
  for (int player = 0; player < 3; ++player) {
    for (int walk = 0; walk < 2; ++walk) {
      const auto& fa = forms.Get(a, false, &Tagged);
      const auto& fb = forms.Get(b, false, &Tagged);
      EXPECT_EQ(Text(fa), "plain:key");
      EXPECT_EQ(Text(fb), "plain:p");
    }
    forms.EndMessage();
  }
  EXPECT_EQ(gMade, 2);
  const uint8_t* first = forms.Get(a, false, &Tagged).data();
  EXPECT_EQ(forms.Get(a, false, &Tagged).data(), first);
}

// The alternative form is its own; a message copied with the same payload is the same message;
// one with another timestamp or type is not.
TEST_F(CatchupFormsTest, FormsKeptApart) {
  auto a = Msg("x", 0);
  EXPECT_EQ(Text(forms.Get(a, false, &Tagged)), "plain:x");
  EXPECT_EQ(Text(forms.Get(a, true, &Tagged)), "alt:x");
  base::RtmpMsg copy = a;
  forms.Get(copy, true, &Tagged);
  EXPECT_EQ(gMade, 2);
  base::RtmpMsg later = a;
  later.Header.TimestampAbs = 40;
  base::RtmpMsg audio = a;
  audio.Header.MsgTypeId = 8;
  forms.Get(later, false, &Tagged);
  forms.Get(audio, false, &Tagged);
  EXPECT_EQ(gMade, 4);
  EXPECT_EQ(forms.Size(), 3u);
}

// A message that the next catch-up no longer walks has left the cache: its form goes.
TEST_F(CatchupFormsTest, FormsOfMessagesLeftBehindAreDropped) {
  auto a = Msg("a", 0), b = Msg("b", 40), c = Msg("c", 80);
  forms.Get(a, false, &Tagged);
  forms.Get(b, false, &Tagged);
  forms.EndMessage();
  forms.EndMessage();  // no catch-up: nothing changes
  EXPECT_EQ(forms.Size(), 2u);
  forms.Get(b, false, &Tagged);
  forms.Get(c, false, &Tagged);
  forms.EndMessage();
  EXPECT_EQ(forms.Size(), 2u);
  gMade = 0;
  forms.Get(a, false, &Tagged);
  EXPECT_EQ(gMade, 1);
}

// With no player joining for a while, nothing is held; the next joiner makes the forms anew.
TEST_F(CatchupFormsTest, DroppedWhenNobodyJoins) {
  auto a = Msg("a", 0);
  forms.Get(a, false, &Tagged);
  forms.EndMessage();
  for (int i = 0; i < CatchupForms::kIdleMessages - 1; ++i) forms.EndMessage();
  EXPECT_EQ(forms.Size(), 1u);
  forms.EndMessage();
  EXPECT_EQ(forms.Size(), 0u);
  EXPECT_EQ(Text(forms.Get(a, false, &Tagged)), "plain:a");
  EXPECT_EQ(gMade, 2);
}

}  // namespace
}  // namespace logic::detail
