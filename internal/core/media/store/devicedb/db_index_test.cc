// The counts and the channel search the store keeps beside the tables: after every kind of
// write they equal a fresh count and a LIKE scan of the tables, on both engines.
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <thread>

#include "internal/core/media/store/devicedb/channel_index.h"
#include "internal/core/media/store/devicedb/db_fixture.h"
#include "internal/core/media/store/devicedb/stmt.h"

namespace devicedb {
namespace {

using media::Channel;
using media::Device;

// Compares two answers to the same question: the one the store gives from memory and the one plain
// SQL gives from the tables. No expected numbers are written down, so a test can add or change
// steps freely as long as both sides still agree.
class KeptIndexTest : public TracedStoreTest {
 protected:
  // What the home page counted before the store kept anything.
  media::StoreCounts Fresh() {
    // The four values fill StoreCounts by position, so their order must follow its fields. A
    // channel counts as online only if its device row exists and is online too; the inner join
    // drops channels whose device has no row.
    return {Count("SELECT count(*) FROM devices"), Count("SELECT count(*) FROM devices WHERE status = TRUE"),
            Count("SELECT count(*) FROM channels"),
            Count("SELECT count(*) FROM channels JOIN devices ON devices.id = channels.device_id WHERE "
                  "channels.status = TRUE AND devices.status = TRUE")};
  }
  void ExpectCounts(const std::string& step) {
    auto kept = store().Counts();
    // Counts is empty when the index is not live and cannot be loaded. It reloads a dropped index
    // by itself, so this compares what a caller receives and does not tell whether a reload took
    // place in between.
    ASSERT_TRUE(kept) << step;
    auto fresh = Fresh();
    EXPECT_EQ(kept->Devices, fresh.Devices) << step;
    EXPECT_EQ(kept->OnlineDevices, fresh.OnlineDevices) << step;
    EXPECT_EQ(kept->Channels, fresh.Channels) << step;
    EXPECT_EQ(kept->OnlineChannels, fresh.OnlineChannels) << step;
  }

  // The search as the table scan answers it: the LIKE conditions the listing always had.
  std::pair<std::int64_t, std::vector<std::string>> Scan(const media::FindChannelsInput& in) {
    // A name of blanks alone adds no condition when there is no code either, so such a search
    // lists every channel.
    const std::string bid = detail::Trim(in.BID), name = detail::Trim(in.Name);
    detail::Builder where;
    where.Add("");
    // With both fields given, a row may match on either of them. With one given, only that column
    // is looked at.
    if (!bid.empty() && !in.Name.empty())
      where.Cond("(channels.bid LIKE ? ESCAPE '\\' OR channels.name LIKE ? ESCAPE '\\')", detail::Contains(in.BID),
                 detail::Contains(in.Name));
    else if (!bid.empty())
      where.Cond("channels.bid LIKE ? ESCAPE '\\'", detail::Contains(in.BID));
    else if (!name.empty())
      where.Cond("channels.name LIKE ? ESCAPE '\\'", detail::Contains(in.Name));
    // An empty status means no filter; "true" asks for online rows and any other text for offline
    // ones.
    if (!in.Status.empty()) where.Cond("channels.status = ?", in.Status == "true");
    // Both statements start from the same arguments. The limit and offset go only into the copy
    // held by the row query, since the count has no placeholders for them.
    std::vector<orm::Arg> args = where.stmt().args;
    orm::Stmt count{"SELECT count(*) FROM channels" + where.stmt().sql, args};
    orm::Stmt rows{"SELECT id FROM channels" + where.stmt().sql + " ORDER BY channels.id ASC LIMIT ? OFFSET ?", args};
    rows.args.push_back(orm::ToArg(in.PagerFilter.Limit()));
    rows.args.push_back(orm::ToArg(in.PagerFilter.Offset()));
    std::pair<std::int64_t, std::vector<std::string>> out;
    auto n = db().Exec(count);
    EXPECT_TRUE(n) << n.error().message();
    // EXPECT does not stop the function, so a failed query must not be dereferenced; the loop
    // below checks r for the same reason.
    if (n) EXPECT_TRUE(orm::detail::ScanInt(n->rows[0][0], out.first));
    auto r = db().Exec(rows);
    EXPECT_TRUE(r) << r.error().message();
    for (std::size_t i = 0; r && i < r->rows.size(); ++i) {
      std::string id;
      EXPECT_TRUE(orm::detail::ScanText(r->rows[i][0], id));
      out.second.push_back(id);
    }
    return out;
  }
  void ExpectSearch(const media::FindChannelsInput& in, const std::string& what) {
    std::vector<Channel> out;
    auto total = store().FindChannels(out, in);
    ASSERT_TRUE(total) << what << ": " << total.error().message();
    auto want = Scan(in);
    // The total covers the matches on all pages, while the ids are compared for the requested page
    // only, order included.
    EXPECT_EQ(*total, want.first) << what;
    EXPECT_EQ(IDs(out), want.second) << what;
  }
};
OMB_BOTH_ENGINES(KeptIndexTest);

media::FindChannelsInput ByName(std::string name, int page = 1, int size = 20) {
  media::FindChannelsInput in;
  in.Name = std::move(name);
  in.PagerFilter.Page = page;
  in.PagerFilter.Size = size;
  return in;
}

// The id is built from device and code, so Row("D1", "a", ...) has the id "D1_a". Later steps
// address channels by ids of this form.
Channel Row(const std::string& device, const std::string& bid, const std::string& name, bool status) {
  return Channel{.ID = device + "_" + bid, .DeviceID = device, .Name = name, .BID = bid, .Status = status};
}

// Every write the store offers, one after the other; a write it forgot to follow shows here.
TEST_P(KeptIndexTest, CountsFollowEveryWrite) {
  // These rows exist before the explicit load, so they check the reading of whole tables; the
  // steps that follow check the upkeep after single writes.
  AddDevice("D0", "before the first count", "GB28181", true);
  AddChannel("D0_1", "D0", "1", "counted at start", true);
  ASSERT_TRUE(store().Recount());
  ExpectCounts("start");
  const std::function<orm::Status()> none;
  // The steps run in order, and each works on the rows the earlier ones left, so moving one can
  // change what a later one covers. A failed ASSERT inside a step ends that step alone; the counts
  // are still compared and the loop goes on.
  struct Step {
    const char* what;
    std::function<void()> run;
  } steps[] = {
      {"devices created", [&] {
         AddDevice("D1", "one", "GB28181", true);
         AddDevice("D2", "two", "GB28181", false);
         AddDevice("O1", "onvif", "ONVIF", true);
       }},
      {"channels saved one by one", [&] {
         AddChannel("D1_a", "D1", "a", "a", true);
         AddChannel("D1_b", "D1", "b", "b", false);
         AddChannel("D2_a", "D2", "a", "a", true);  // online, its device not
         AddChannel("G_a", "G", "a", "a", true);    // no device row
       }},
      {"device goes online", [&] {
         // Only the device row is written, yet the online channels go from 2 to 3, because D2_a
         // was already online and waited for its device.
         Device d;
         ASSERT_TRUE(store().UpdateDevice(d, "D2", [](Device& x) { x.Status = true; }));
       }},
      {"device renamed", [&] {
         Device d;
         // A name is not counted, so the totals must stay as they were.
         ASSERT_TRUE(store().UpdateDevice(d, "D2", [](Device& x) { x.Name = "renamed"; }));
       }},
      {"device goes offline", [&] {
         Device d;
         ASSERT_TRUE(store().UpdateDevice(d, "D1", [](Device& x) { x.Status = false; }));
       }},
      {"device back online", [&] {
         Device d;
         ASSERT_TRUE(store().UpdateDevice(d, "D1", [](Device& x) { x.Status = true; }));
       }},
      {"channel goes online", [&] {
         Channel c;
         ASSERT_TRUE(store().UpdateChannel(c, "D1_b", [](Channel& x) { x.Status = true; }));
       }},
      {"channel goes offline", [&] {
         Channel c;
         ASSERT_TRUE(store().UpdateChannel(c, "D1_a", [](Channel& x) { x.Status = false; }));
       }},
      {"all channels of a device offline", [&] { ASSERT_TRUE(store().UpdateChannelsStatus("D1", false)); }},
      {"all channels of a device online", [&] { ASSERT_TRUE(store().UpdateChannelsStatus("D1", true)); }},
      {"catalog saved", [&] {
         // One batch changes a known channel, D1_a, to offline and brings two new ones, D1_c and
         // D1_d.
         std::vector<Channel> rows{Row("D1", "a", "a", false), Row("D1", "c", "c", true), Row("D1", "d", "d", true)};
         ASSERT_TRUE(store().SaveChannels(rows));
       }},
      {"catalog of two devices", [&] {
         // The rows belong to two devices, so following only the first row's device would leave O1
         // behind by one channel.
         std::vector<Channel> rows{Row("D2", "b", "b", true), Row("O1", "1", "1", true)};
         ASSERT_TRUE(store().SaveChannels(rows));
       }},
      {"catalog keeps some", [&] { ASSERT_TRUE(store().DeleteChannel("D1", {"D1_a", "D1_c"})); }},
      {"device saved new", [&] {
         // D4 has no row yet, so this save creates it; the next step runs the same call on the
         // existing D2.
         Device d;
         ASSERT_TRUE(store().SaveDevice(d, "D4", [](Device& x) { x.Status = true; }));
       }},
      {"device saved offline", [&] {
         // D2_a and D2_b are online themselves but stop counting once their device is offline.
         Device d;
         ASSERT_TRUE(store().SaveDevice(d, "D2", [](Device& x) { x.Status = false; }));
       }},
      {"device row for orphan channels", [&] { AddDevice("G", "late", "GB28181", true); }},
      {"channel moves to another device", [&] {
         Channel c = Row("D4", "x", "moved", true);
         // Row gives the id "D4_x"; replacing it with "D1_c" makes this a save of an existing
         // channel under a new device. The index has to take it from D1 and add it to D4, which is
         // why NoteChannel locks the stripes of both.
         c.ID = "D1_c";
         ASSERT_TRUE(store().SaveChannel(c));
       }},
      {"device deleted with its channels", [&] { ASSERT_TRUE(store().DeleteDevice("D1", none)); }},
      {"a failing catalog changes nothing", [&] {
         FailOn("channels", "name", "poison");
         // The row named "fine" shares the batch with the refused one. If the index took it in
         // although the batch failed, the kept channel count would be one too high.
         std::vector<Channel> rows{Row("D4", "y", "fine", true), Row("D4", "z", "poison", true)};
         EXPECT_FALSE(store().SaveChannels(rows));
       }},
      {"a failing delete changes nothing", [&] {
         // The last argument is a step of the delete that reports an error here, so the whole call
         // fails and the kept counts must still match the tables.
         EXPECT_FALSE(store().DeleteDevice("D4", [] { return orm::Status{std::unexpected(orm::ErrRecordNotFound)}; }));
       }},
      {"last channels gone", [&] {
         // The list names the channels to keep, so an empty one clears the device.
         ASSERT_TRUE(store().DeleteChannel("D4", {}));
         ASSERT_TRUE(store().DeleteChannel("G", {}));
       }},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    s.run();
    ExpectCounts(s.what);
  }
  // Rows written by another program: a recount takes them.
  Exec("INSERT INTO channels (id, name, device_id, bid, status) VALUES ('X_1', 'x', 'D4', '1', TRUE)");
  ASSERT_TRUE(store().Recount());
  ExpectCounts("recount");
}

// The search answers exactly as the LIKE scan: rows, order and total, for texts of every kind.
TEST_P(KeptIndexTest, SearchAnswersAsTheScan) {
  // The ids are padded to three digits, F_000 to F_299, so that sorting them as text gives number
  // order. The codes are not padded, and even numbers are online.
  for (int i = 0; i < 300; ++i) {
    std::string n = std::to_string(i);
    AddChannel("F_" + std::string(3 - n.size(), '0') + n, "F", "3402000000131" + n, "camera-" + n, i % 2 == 0);
  }
  // These rows give the special searches something to hit: Chinese text, mixed and upper case, the
  // LIKE wildcards with a backslash, a code that contains 0077 and a name of two letters.
  AddChannel("N_1", "N", "N1", "东门 通道 1", true);
  AddChannel("N_2", "N", "N2", "西门通道2", false);
  AddChannel("N_3", "N", "N3", "Camera-77 Lobby", true);
  AddChannel("N_4", "N", "N4", "100%_off\\x", true);
  AddChannel("N_5", "N", "0077", "ab", true);
  AddChannel("N_6", "N", "N6", "CAMERA-770", true);
  ASSERT_TRUE(store().Recount());
  // After the load too: a rename and a delete are searched as they stand.
  Channel c;
  ASSERT_TRUE(store().UpdateChannel(c, "F_007", [](Channel& x) { x.Name = "通道 renamed"; }));
  ASSERT_TRUE(store().DeleteChannel("F", {"F_000", "F_001", "F_007", "F_077", "F_177", "F_277"}));
  AddChannel("F_500", "F", "3402000000131500", "camera-77 late", true);

  // The term is the same in both fields, and N_5 has it in its code but not in its name, so the
  // row is found only if either column may match.
  media::FindChannelsInput both = ByName("0077");
  both.BID = "0077";
  media::FindChannelsInput bidOnly;
  bidOnly.BID = "3402000000131";
  bidOnly.PagerFilter.Page = 2;
  bidOnly.PagerFilter.Size = 2;
  // F_077 is offline because 77 is odd, while N_3, N_6 and F_500 are online. The status must
  // therefore be applied on top of the text match, and to the total as well.
  media::FindChannelsInput withStatus = ByName("camera-77");
  withStatus.Status = "false";
  // The expected rows come from the scan on the same engine. This matters for "CAMERA-77": LIKE in
  // SQLite ignores the case of ASCII letters, and SearchIDs tells the index to do so for that
  // dialect only.
  struct Case {
    const char* what;
    media::FindChannelsInput in;
  } cases[] = {
      {"ASCII", ByName("camera-77")},
      {"ASCII of another case", ByName("CAMERA-77")},
      {"Chinese", ByName("通道")},
      {"one Chinese character", ByName("通")},
      {"digits only", ByName("77")},
      {"one character", ByName("7")},
      {"two characters", ByName("ab")},
      {"percent is literal", ByName("%")},
      {"underscore is literal", ByName("_")},
      {"both wildcards are literal", ByName("0%_")},
      {"backslash is literal", ByName("f\\x")},
      {"blank", ByName(" ")},
      {"empty", ByName("")},
      {"no match", ByName("camera-999")},
      {"second page", ByName("camera-1", 2, 5)},
      {"name or code", both},
      {"code only", bidOnly},
      {"with status", withStatus},
  };
  for (const auto& k : cases) ExpectSearch(k.in, k.what);

  // A term of three bytes or more is read by key, not scanned.
  Trace(true);
  std::vector<Channel> out;
  ASSERT_TRUE(store().FindChannels(out, ByName("camera-77")));
  Trace(false);
  // Without this flag an empty trace would pass the loop unnoticed, as there would be no line to
  // look at.
  bool read = false;
  for (const auto& line : Lines()) {
    read = read || line.find("FROM channels") != std::string::npos;
    EXPECT_EQ(line.find("LIKE"), std::string::npos) << line;
  }
  EXPECT_TRUE(read);

  // Rows another program wrote while the server runs: a search the index finds nothing for
  // asks the table, and the index then takes them (the counts too).
  Exec("INSERT INTO channels (id, name, device_id, bid, status) VALUES ('X_1', 'imported-42', 'N', 'X1', TRUE)");
  ExpectSearch(ByName("imported-42"), "a row written past the store");
  // X_1 raises the channel count but not the online one, although its status is true: device N has
  // no row in this test.
  ExpectCounts("after a search found a row written past the store");
  ExpectSearch(ByName("imported"), "the index holds it afterwards");
}

// Writers on several threads at once, over the same devices: what is kept still equals the
// tables once they are done.
TEST_P(KeptIndexTest, CountsUnderConcurrentWrites) {
  // Four threads make 60 writes each, 240 in all, over just six devices, so different threads
  // often write to the same one.
  constexpr int kDevices = 6, kThreads = 4, kOps = 60;
  for (int d = 0; d < kDevices; ++d) AddDevice("C" + std::to_string(d), "c", "GB28181", d % 2 == 0);
  ASSERT_TRUE(store().Recount());
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([this, t] {
      // Each thread has its own generator, seeded with its number. The choices repeat from run to
      // run, and only the way the threads interleave varies.
      std::mt19937 rng(t);
      for (int i = 0; i < kOps; ++i) {
        const std::string dev = "C" + std::to_string(rng() % kDevices);
        const bool on = rng() % 2;
        // The results of the writes are dropped on purpose: a channel picked at random may not
        // exist at that moment. Only the agreement at the end matters.
        switch (rng() % 5) {
          case 0: {
            Device d;
            (void)store().UpdateDevice(d, dev, [on](Device& x) { x.Status = on; });
            break;
          }
          case 1: {
            std::vector<Channel> rows;
            // Three picks out of four codes often repeat, so a batch may hold one id twice, for
            // example C0_2 as "n0" and again as "n2".
            for (int k = 0; k < 3; ++k) rows.push_back(Row(dev, std::to_string(rng() % 4), "n" + std::to_string(k), on));
            (void)store().SaveChannels(rows);
            break;
          }
          case 2:
            (void)store().UpdateChannelsStatus(dev, on);
            break;
          case 3:
            (void)store().DeleteChannel(dev, {dev + "_" + std::to_string(rng() % 4)});
            break;
          default: {
            Channel c;
            (void)store().UpdateChannel(c, dev + "_" + std::to_string(rng() % 4), [on](Channel& x) { x.Status = on; });
          }
        }
      }
    });
  // The kept state equals the tables only once the writes have settled, so the comparison has to
  // wait for the last thread.
  for (auto& th : threads) th.join();
  ExpectCounts("after the writers");
  ExpectSearch(ByName("n1"), "search after the writers");
}

}  // namespace
}  // namespace devicedb

namespace devicedb {
namespace {

// Renamed and removed rows leave the index as a fresh one would be, also once their old
// pieces are swept out of the lists.
TEST(ChannelIndexTest, ManyRenamesAnswerAsAFreshIndex) {
  // Builds n channels of device D with codes from 100000 upward; every third one is online.
  auto rows = [](const std::string& prefix, int n) {
    std::vector<ChannelIndex::Row> out;
    for (int i = 0; i < n; ++i)
      out.push_back({.ID = "D_" + std::to_string(i), .DeviceID = "D", .Name = prefix + std::to_string(i),
                     .BID = std::to_string(100000 + i), .Status = i % 3 == 0});
    return out;
  };
  ChannelIndex kept, fresh;
  // Starts with 3000 rows, while the later sets hold 2500, so D_2500 to D_2999 must vanish when
  // the device's channels are replaced.
  kept.Reset({{"D", true}}, rows("cam-", 3000));
  // The last round restores the first names, so the index should end up equal to the fresh one.
  // "new-" and "NEW-" differ in case alone, which tests the replacing of names that look alike
  // when case is ignored.
  for (const char* prefix : {"new-", "NEW-", "cam-"}) kept.SetChannelsOf("D", rows(prefix, 2500));
  fresh.Reset({{"D", true}}, rows("cam-", 2500));
  // Both sides should report one online device and 2500 channels, 834 of them online.
  EXPECT_EQ(kept.Totals(), fresh.Totals());
  // "cam-2999" and "new-" belong only to rows or names that are gone and must find nothing.
  // "am-24" starts inside a word, and "10024" finds the ten codes 100240 to 100249.
  for (const char* term : {"cam-1", "cam-2999", "new-", "am-24", "10024"})
    for (bool asciiCase : {true, false}) {
      // The bound of 5000 is above the number of rows either index ever held. Each term is tried
      // as a name here and as a code in the next check.
      EXPECT_EQ(kept.Match(term, "", asciiCase, 5000), fresh.Match(term, "", asciiCase, 5000)) << term;
      EXPECT_EQ(kept.Match("", term, asciiCase, 5000), fresh.Match("", term, asciiCase, 5000)) << term;
    }
}

}  // namespace
}  // namespace devicedb
