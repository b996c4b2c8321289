// The stand-in reader of the bridge's queues: what it takes is counted, and a closed set
// drops what is left at once.
#include "pkg/gbcms/drain.h"

#include <gtest/gtest.h>

#include <thread>

namespace gbcms {
namespace {

using namespace std::chrono_literals;

void Fill(DrainQueues& q) {
  media::DeviceStatus st;
  st.DeviceID = "d";
  EXPECT_TRUE(q.status->TrySend(st));
  EXPECT_TRUE(q.devices->TrySend({"d", nullptr}));
  EXPECT_TRUE(q.channels->TrySend({std::make_shared<media::Channel>()}));
  EXPECT_TRUE(q.logs->TrySend(std::make_shared<media::DeviceLog>()));
  EXPECT_TRUE(q.alarms->TrySend(std::make_shared<alarmcore::Alarm>()));
  EXPECT_TRUE(q.sipLogs->TrySend("REGISTER sip:x SIP/2.0"));
}

bool All(const DrainQueues::Counts& c, uint64_t n) {
  return c.status == n && c.devices == n && c.channelLists == n && c.logs == n && c.alarms == n && c.sipLogs == n;
}

TEST(DrainQueues, EveryQueueIsEmptiedAndCounted) {
  auto q = DrainQueues::Start();
  Fill(*q);
  for (int i = 0; i < 3000 && !All(q->Dropped(), 1); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(All(q->Dropped(), 1));
  EXPECT_EQ(q->status->Len() + q->devices->Len() + q->channels->Len() + q->logs->Len() + q->alarms->Len() +
                q->sipLogs->Len(),
            0u);
  Fill(*q);
  q->Close();  // what is left goes now (a pass already running may count its last items)
  for (int i = 0; i < 3000 && !All(q->Dropped(), 2); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(All(q->Dropped(), 2));
  EXPECT_FALSE(q->status->TrySend({}));  // closed: a late event is refused, never waited on
  q->Close();
}

}  // namespace
}  // namespace gbcms
