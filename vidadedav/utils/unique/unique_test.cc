// Keys, build information and the JSON field check.
#include "vidadedav/utils/unique/unique.h"

#include <gtest/gtest.h>

#include "vidadedav/utils/bininfo/bininfo.h"
#include "vidadedav/utils/vornikjson/json.h"

// Each generator owns its counter, so ten keys from g leave h where it was: h goes from PUBSUB1
// straight to PUBSUB2. A counter shared between them would give PUBSUB12 here.
TEST(Unique, GeneratorsCountIndependently) {
  auto g = unique::NewSingleGenerator("GROUP");
  auto h = unique::NewSingleGenerator("PUBSUB");
  EXPECT_EQ(h.GenUniqueKey(), "PUBSUB1");
  std::string k;
  for (int i = 0; i < 10; ++i) k = g.GenUniqueKey();
  EXPECT_EQ(k, "GROUP10");
  EXPECT_EQ(h.GenUniqueKey(), "PUBSUB2");
}

TEST(BinInfo, StatusOnOneLine) {
  EXPECT_EQ(bininfo::NormalizeStatus(""), "cleanly");
  // A newline turns into " |", which keeps a status of several changed files on one log line. In
  // the next case the "\r" before a newline vanishes and the trailing newline still leaves its own
  // " |".
  EXPECT_EQ(bininfo::NormalizeStatus("M a.cc\nM b.cc"), "M a.cc |M b.cc");
  EXPECT_EQ(bininfo::NormalizeStatus("M a.cc\r\nM b.cc\n"), "M a.cc |M b.cc |");
  std::string s = bininfo::StringifySingleLine();
  // The texts git gave at configure time ("unknown" without git), the status on one line.
  EXPECT_EQ(s.rfind("GitTag=" + bininfo::GitTag() + ". GitCommitLog=" + bininfo::GitCommitLog() + ". GitStatus=" +
                        bininfo::GitStatus() + ". BuildTime=" + bininfo::BuildTime() + ". ",
                    0),
            0u)
      << s;
  EXPECT_EQ(s.find('\n'), std::string::npos) << s;
  EXPECT_TRUE(s.ends_with(". runtime=linux/amd64."));
}

namespace {
struct LogSec {
  int level;
  std::string filename;
};
struct Inner {
  int x;
};
struct Conf {
  // Registered below with an empty name and tag, so the key of Inner is looked up at the top level
  // of the document, as "x" and not "inner.x".
  Inner inner;  // embedded
  LogSec log;
  // Registered without a tag, so the check has no key to look for and its absence is not reported.
  int untagged;
};
}  // namespace
OMB_REFLECT(LogSec, OMB_FIELD(LogSec, level, "Level", R"(json:"level")"),
            OMB_FIELD(LogSec, filename, "Filename", R"(json:"filename")"));
OMB_REFLECT(Inner, OMB_FIELD(Inner, x, "X", R"(json:"x")"));
OMB_REFLECT(Conf, OMB_FIELD(Conf, inner, "", ""), OMB_FIELD(Conf, log, "Log", R"(json:"log")"),
            OMB_FIELD(Conf, untagged, "Untagged", ""));

TEST(VornikJson, CollectNotExistFields) {
  // The document has x and log.level, which leaves log.filename as the one tagged field without a
  // key. Nested fields are reported by their dotted path.
  auto [miss, err] = vornikjson::CollectNotExistFields<Conf>(R"({"x":1,"log":{"level":1}})");
  ASSERT_FALSE(err);
  EXPECT_EQ(miss, std::vector<std::string>{"log.filename"});
  // The second argument lists path prefixes to ignore: "log." hides the missing log.filename, and
  // only x remains.
  auto [miss2, err2] = vornikjson::CollectNotExistFields<Conf>(R"({"log":{"level":1}})", {"log."});
  EXPECT_EQ(miss2, std::vector<std::string>{"x"});
  auto [miss3, err3] = vornikjson::CollectNotExistFields<Conf>("{bad");
  EXPECT_TRUE(err3);
  // The document parses, but int has no registered fields to compare it with, so the call fails
  // with ErrJson itself.
  auto [miss4, err4] = vornikjson::CollectNotExistFields<int>("{}");
  EXPECT_TRUE(err4 == vornikjson::ErrJson);
}

// Presence is what counts, not the value: c holding 0 exists. A path that tries to go below a
// number, such as "a.b" when a is 1, is absent and not an error.
TEST(VornikJson, Exist) {
  struct Case {
    const char* doc;
    const char* path;
    bool want;
  } cases[] = {
      {R"({"a":{"b":{}}})", "a.b.c", false},
      {R"({"a":{"b":{"c":0}}})", "a.b.c", true},
      {R"({"a":1})", "a.b", false},
      {R"({"a":1})", "a", true},
      {R"({"a":1})", "b", false},
  };
  for (auto& c : cases) {
    auto [j, err] = vornikjson::New(c.doc);
    ASSERT_FALSE(err);
    EXPECT_EQ(j.Exist(c.path), c.want) << c.doc << " " << c.path;
  }
}
