// The record download's media path without sockets: reordering, the file sink with its media
// time and write failures, the file name and the month summary.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "lib/gbsdk/core/rtp_unpacker.h"

namespace core {
namespace {

// A 12-byte RTP header (version 2, PT 96) with the sequence number and timestamp, then payload.
std::vector<uint8_t> Rtp(uint16_t seq, uint32_t ts = 0, std::vector<uint8_t> payload = {0xAA, 0xBB}) {
  // 0x80 sets version 2 and leaves padding, extension and CSRC count at zero, so the payload
  // starts right after byte 12. The casts keep the low byte of each shift: sequence number 600
  // becomes 0x02, 0x58. The last four bytes are the SSRC, the same for every packet built here.
  std::vector<uint8_t> b = {0x80, 96, uint8_t(seq >> 8), uint8_t(seq), uint8_t(ts >> 24), uint8_t(ts >> 16),
                            uint8_t(ts >> 8), uint8_t(ts), 0x0B, 0xAD, 0xCA, 0xFE};
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}
// Starts with the MPEG program stream pack start code 00 00 01 BA, which is what the unpacker
// looks for when it gives up on a gap.
const std::vector<uint8_t> kPackStart = {0x00, 0x00, 0x01, 0xBA, 0x44};

// What one run of Feed produced: the sequence numbers in the order they were handed on, and the
// error text of each refused packet.
struct Fed {
  std::vector<uint16_t> out;
  std::vector<std::string> errors;
};

// Uses a fresh unpacker per call, so nothing carries over between runs. A refused packet is noted
// and feeding goes on. Without flush, packets still waiting behind a gap do not show up in out.
Fed Feed(const std::vector<std::vector<uint8_t>>& packets, bool flush = false) {
  Fed f;
  RTPUnpacker u([&f](const RtpPacket& p) { f.out.push_back(p.Seq); });
  for (auto& p : packets)
    if (auto r = u.Input(p); !r) f.errors.push_back(r.error());
  if (flush) u.Flush();
  return f;
}

std::vector<uint16_t> Range(uint16_t from, uint16_t to) {  // [from, to], wrapping
  std::vector<uint16_t> v;
  // The end is tested by equality after the push, since a `<=` condition would fail across the
  // wrap: Range(65534, 1) gives 65534, 65535, 0, 1. With from equal to to it gives one number.
  for (uint16_t s = from;; ++s) {
    v.push_back(s);
    if (s == to) break;
  }
  return v;
}

TEST(RTPUnpacker, PutsPacketsBackInOrder) {
  struct Case {
    const char* name;
    std::vector<uint16_t> in;
    std::vector<uint16_t> want;
    // How many inputs must be refused with ErrStalePacket. In {1, 3, 2, 2} the second 2 comes
    // after 3 was handed on, so it counts; in {1, 3, 3, 2} the second 3 matches one still waiting
    // and is dropped without an error.
    size_t stale;
  } cases[] = {
      {"in order", {1, 2, 3}, {1, 2, 3}, 0},
      {"swapped", {1, 3, 2}, {1, 2, 3}, 0},
      {"late copy is stale", {1, 3, 2, 2}, {1, 2, 3}, 1},
      {"copy while waiting is dropped", {1, 3, 3, 2}, {1, 2, 3}, 0},
      {"wrap-around", {65534, 0, 65535, 1}, {65534, 65535, 0, 1}, 0},
      {"behind the last is stale", {10, 11, 9}, {10, 11}, 1},
  };
  for (auto& c : cases) {
    std::vector<std::vector<uint8_t>> pk;
    for (auto s : c.in) pk.push_back(Rtp(s));
    auto f = Feed(pk);
    EXPECT_EQ(f.out, c.want) << c.name;
    EXPECT_EQ(f.errors.size(), c.stale) << c.name;
    for (auto& e : f.errors) EXPECT_EQ(e, ErrStalePacket) << c.name;
  }
}

TEST(RTPUnpacker, AGapWaitsUntilTheListIsFullThenResumesAtAPackStart) {
  // 5 is lost; 6 onward wait; when 1,024 wait, 6..599 are given up and 600 (a pack start) goes next
  std::vector<std::vector<uint8_t>> pk;
  for (uint16_t s = 1; s <= 4; ++s) pk.push_back(Rtp(s));
  // Queues 6 to 1028, which is 1,023 packets, one short of a full list. Only 600 carries a pack
  // start, so it is the one place to resume.
  for (uint16_t s = 6; s < 6 + 1023; ++s) pk.push_back(Rtp(s, 0, s == 600 ? kPackStart : std::vector<uint8_t>{1, 2}));
  auto f = Feed(pk);
  EXPECT_EQ(f.out, Range(1, 4)) << "the gap holds everything back";
  // Packet 1029 is the 1,024th to wait and triggers the resume. The whole list is then fed again
  // from the start, because Feed keeps no state.
  pk.push_back(Rtp(6 + 1023));
  f = Feed(pk);
  auto want = Range(1, 4);
  for (auto s : Range(600, 6 + 1023)) want.push_back(s);
  EXPECT_EQ(f.out, want);
  // Giving up 6 to 599 is not reported through Input.
  EXPECT_TRUE(f.errors.empty());
}

TEST(RTPUnpacker, TheEndHandsOnWhatWaitsBehindAGap) {
  // 4, 6 and 5 wait for the lost 3; the flush hands them on by sequence number, not by arrival.
  auto f = Feed({Rtp(1), Rtp(2), Rtp(4), Rtp(6), Rtp(5)}, true);
  EXPECT_EQ(f.out, (std::vector<uint16_t>{1, 2, 4, 5, 6}));
}

TEST(RTPUnpacker, ParsesHeadersAndRefusesBrokenOnes) {
  // CSRC count 1, extension of one word, 2 bytes of padding
  std::vector<uint8_t> b = {0xB1, 96, 0, 7, 0, 0, 0, 9, 0, 0, 0, 1, /*csrc*/ 1, 2, 3, 4,
                            /*ext*/ 0xBE, 0xDE, 0, 1, 9, 9, 9, 9, /*payload*/ 0x11, 0x22, /*pad*/ 0, 2};
  auto p = ParseRtpPacket(b);
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->Seq, 7);
  EXPECT_EQ(p->Timestamp, 9u);
  EXPECT_EQ(std::vector<uint8_t>(p->Payload().begin(), p->Payload().end()), (std::vector<uint8_t>{0x11, 0x22}));
  // Refused in turn: shorter than the fixed header; version 1; 15 CSRCs announced with no bytes
  // for them; a padding count of 9 when two bytes follow the header.
  for (auto bad : {std::vector<uint8_t>{0x80, 96, 0}, std::vector<uint8_t>{0x40, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0},
                   std::vector<uint8_t>{0x8F, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0},
                   std::vector<uint8_t>{0xA0, 96, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 9}}) {
    EXPECT_FALSE(ParseRtpPacket(bad)) << bad.size();
    // The handler can be null because a refused packet must not reach it.
    RTPUnpacker u(nullptr);
    EXPECT_FALSE(u.Input(bad));
  }
}

TEST(DownloadSink, MediaTimeAndPayloadsGoToTheFile) {
  std::string file;
  DownloadSink sink([&](std::string_view b) -> std::expected<void, std::string> {
    file.append(b);
    return {};
  }, 4);
  // The base lies 65,536 ticks below the wrap and each step is 270,000 ticks, 3 seconds at 90 kHz.
  // So the second packet already has a smaller timestamp than the first, and the times must still
  // come out as 0, 3, 6, 9.
  const uint32_t base = 0xFFFF0000u;  // the 32-bit clock wraps during the span
  for (uint32_t i = 0; i < 4; ++i) {
    auto p = ParseRtpPacket(Rtp(uint16_t(i), base + i * 90000 * 3, {uint8_t('a' + i)}));
    sink.Packet(*p);
  }
  EXPECT_EQ(sink.DoneSeconds(), 9);
  // The media time as it stood at the packet before the last one.
  EXPECT_EQ(sink.PrevSeconds(), 6);
  ASSERT_TRUE(sink.Flush());
  EXPECT_EQ(file, "abcd");
  EXPECT_EQ(sink.Bytes(), 4u);
}

TEST(DownloadSink, AWriteFailureIsKeptAndReported) {
  // On Linux each write to this device fails as if the disk were full.
  const int fd = ::open("/dev/full", O_WRONLY);
  if (fd < 0) GTEST_SKIP() << "no /dev/full";
  int writes = 0;
  DownloadSink sink([&](std::string_view b) -> std::expected<void, std::string> {
    ++writes;
    // A short write counts as a failure too. The text returned here is the one WriteError must
    // give back.
    if (::write(fd, b.data(), b.size()) != static_cast<ssize_t>(b.size())) return std::unexpected(std::string("no space"));
    return {};
  }, 1);
  for (uint16_t i = 0; i < 3; ++i) sink.Packet(*ParseRtpPacket(Rtp(i, i * 90000)));
  ::close(fd);
  EXPECT_EQ(sink.WriteError(), "no space");
  EXPECT_EQ(writes, 1) << "nothing is written after a failure";
  EXPECT_FALSE(sink.Flush());
  EXPECT_EQ(sink.Bytes(), 0u);
  EXPECT_EQ(sink.DoneSeconds(), 2) << "the media time still counts";
}

TEST(RecordFileName, FromValidatedIdsOnly) {
  // The file name holds calendar times, so the zone is pinned and tzset makes the C library read
  // it; 1704067200 is then 2024-01-01 00:00:00.
  setenv("TZ", "UTC", 1);
  tzset();
  const gosip::Time from(std::chrono::seconds(1704067200)), to(std::chrono::seconds(1704067210));
  auto n = RecordFileName("34020000001310000001", from, to);
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, "34020000001310000001_20240101000000_20240101000010.mp4");
  // The second id has the right length of 20 characters but contains a slash, so a length check
  // alone would let it through.
  for (auto bad : {"../../../etc/passwd", "3402000000131/000001", "", "short", "34020000001310000001\"x"})
    EXPECT_FALSE(RecordFileName(bad, from, to)) << bad;
}

TEST(MonthSummary, OneDayPerCharacterFromTheDevicesRecords) {
  int y = 0, m = 0;
  ASSERT_TRUE(ParseMonth("202402", y, m));
  EXPECT_EQ(y, 2024);
  EXPECT_EQ(m, 2);
  for (auto bad : {"2024-02", "20240", "202413", "202400", "abcdef", "2024021"}) EXPECT_FALSE(ParseMonth(bad, y, m)) << bad;
  EXPECT_EQ(MonthDays(2024, 2, {}), std::string(29, '0'));
  EXPECT_EQ(MonthDays(2023, 2, {}), std::string(28, '0'));
  auto rec = [](std::string a, std::string b) {
    gosip::Record r;
    r.StartTime = std::move(a);
    r.EndTime = std::move(b);
    return r;
  };
  std::string want(29, '0');
  // Day d sits at index d - 1. The record with an unreadable start and the one that ends before it
  // starts mark nothing, so the 10th to the 12th stay '0'.
  for (int d : {1, 3, 15, 16, 29}) want[d - 1] = '1';
  EXPECT_EQ(MonthDays(2024, 2,
                      {rec("2024-01-31T22:00:00", "2024-02-01T01:00:00"),   // from the month before
                       rec("2024-02-03T08:00:00", "2024-02-03T09:00:00"),
                       rec("2024-02-15T23:00:00", "2024-02-16T01:00:00"),   // over midnight
                       rec("2024-02-20T23:00:00", "2024-02-21T00:00:00"),   // ends at midnight: not the 21st
                       rec("2024-02-29T23:00:00", "2024-03-01T02:00:00"),   // into the next month
                       rec("garbage", "2024-02-10T00:00:00"), rec("2024-02-12T05:00:00", "2024-02-11T05:00:00")}),
            [&] {
              auto w = want;
              // Index 19 is the 20th: a record from 23:00 to midnight marks that day and not the
              // 21st.
              w[19] = '1';
              return w;
            }());
}

}  // namespace
}  // namespace core
