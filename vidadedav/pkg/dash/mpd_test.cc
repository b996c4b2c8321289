/*
 * Pins the exact text of the manifest and of the UTC time strings, using hand-made MpdInfo values
 * and no files. One test compares a whole document character by character, so a change in
 * attribute order or spacing shows up there. The next looks only for the pieces that differ when
 * video is absent and the stream name needs XML escaping. The last checks how fractions of a
 * second are cut off.
 */
#include "vidadedav/pkg/dash/mpd.h"

#include <gtest/gtest.h>

#include <vector>

namespace dash {
namespace {

using namespace std::chrono;

const system_clock::time_point kStart = system_clock::time_point(seconds(1765791900));  // 2025-12-15T09:45:00Z

// The expected text shows where each value goes: startNumber is the id of the first listed
// segment, and each S entry takes t from the start and d from the duration, both in milliseconds
// to match timescale 1000. The segments' file paths do not appear, since the media template is
// built from the stream name. Nothing in info sets the two bandwidth values.
TEST(DashMpd, VideoAndAudioDocument) {
  // The fields are id, duration, file name and start. Segment 2 starts at 2000 and lasts 2000, so
  // segment 3 starts at 4000 and the timeline has no gap.
  std::vector<Segment> v = {{2, 2000, "/o/cam1/cam1-2.m4v", 2000}, {3, 1960, "/o/cam1/cam1-3.m4v", 4000}};
  std::vector<Segment> a = {{2, 2020, "/o/cam1/cam1-2.m4a", 2003}};
  MpdInfo info;
  info.streamName = "cam1";
  info.availabilityStartTime = kStart;
  // 61 seconds carries into the minutes: 09:45:00 becomes 09:46:01.
  info.publishTime = kStart + seconds(61);
  info.minBufferTimeSec = 3;
  info.minimumUpdatePeriodSec = 2;
  info.timeShiftBufferDepthSec = 9;
  info.video = {v, "avc1.64001f"};
  info.frameRate = 25;
  info.width = 320;
  info.height = 240;
  info.audio = {a, "mp4a.40.2"};
  info.audioSamplingRate = 44100;
  EXPECT_EQ(BuildMpd(info),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\" profiles=\"urn:mpeg:dash:profile:isoff-live:2011\" "
            "type=\"dynamic\" minBufferTime=\"PT3S\" availabilityStartTime=\"2025-12-15T09:45:00Z\" "
            "minimumUpdatePeriod=\"PT2S\" publishTime=\"2025-12-15T09:46:01Z\" timeShiftBufferDepth=\"PT9S\">\n"
            "  <BaseURL>cam1/</BaseURL>\n"
            "  <Period start=\"PT0S\">\n"
            "    <AdaptationSet id=\"video\" mimeType=\"video/mp4\" scanType=\"progressive\" "
            "segmentAlignment=\"true\" startWithSAP=\"1\">\n"
            "      <SegmentTemplate initialization=\"cam1-init.m4v\" media=\"cam1-$Number$.m4v\" startNumber=\"2\" "
            "timescale=\"1000\">\n"
            "        <SegmentTimeline>\n"
            "          <S t=\"2000\" d=\"2000\"/>\n"
            "          <S t=\"4000\" d=\"1960\"/>\n"
            "        </SegmentTimeline>\n"
            "      </SegmentTemplate>\n"
            "      <Representation id=\"video\" bandwidth=\"800000\" codecs=\"avc1.64001f\" frameRate=\"25\" "
            "width=\"320\" height=\"240\"/>\n"
            "    </AdaptationSet>\n"
            "    <AdaptationSet id=\"audio\" lang=\"\" mimeType=\"audio/mp4\" segmentAlignment=\"true\" "
            "startWithSAP=\"1\">\n"
            "      <SegmentTemplate initialization=\"cam1-init.m4a\" media=\"cam1-$Number$.m4a\" startNumber=\"2\" "
            "timescale=\"1000\">\n"
            "        <SegmentTimeline>\n"
            "          <S t=\"2003\" d=\"2020\"/>\n"
            "        </SegmentTimeline>\n"
            "      </SegmentTemplate>\n"
            "      <Representation id=\"audio\" audioSamplingRate=\"44100\" bandwidth=\"48000\" codecs=\"mp4a.40.2\"/>\n"
            "    </AdaptationSet>\n"
            "  </Period>\n"
            "  <UTCTiming schemeIdUri=\"urn:mpeg:dash:utc:http-iso:2014\" value=\"time\"/>\n"
            "</MPD>\n");
}

TEST(DashMpd, AudioOnlyAndEscapedName) {
  std::vector<Segment> a = {{1, 2000, "x", 0}};
  MpdInfo info;
  info.streamName = "a&b";
  info.availabilityStartTime = info.publishTime = kStart;
  info.audio = {a, "mp4a.40.5"};
  std::string doc = BuildMpd(info);
  EXPECT_EQ(doc.find("AdaptationSet id=\"video\""), std::string::npos);
  EXPECT_NE(doc.find("AdaptationSet id=\"audio\""), std::string::npos);
  EXPECT_NE(doc.find("<BaseURL>a&amp;b/</BaseURL>"), std::string::npos);
  EXPECT_NE(doc.find("initialization=\"a&amp;b-init.m4a\""), std::string::npos);
  // An escaped name reads "a&amp;b", which does not contain "a&b", so this finds a raw name left
  // anywhere, including the media attribute that has no check of its own.
  EXPECT_EQ(doc.find("a&b"), std::string::npos);
  // Every manifest names the server's clock, after its Period and last in the document.
  size_t timing = doc.find("<UTCTiming schemeIdUri=\"urn:mpeg:dash:utc:http-iso:2014\" value=\"time\"/>");
  ASSERT_NE(timing, std::string::npos);
  EXPECT_GT(timing, doc.rfind("</Period>"));
  EXPECT_EQ(doc.substr(doc.find('>', timing) + 1), "\n</MPD>\n");
}

TEST(DashMpd, UtcTimeText) {
  // Fractions are dropped, not rounded: 999 ms after the epoch is still second 0.
  EXPECT_EQ(FormatUtcSeconds(system_clock::time_point(seconds(0)) + milliseconds(999)), "1970-01-01T00:00:00Z");
  EXPECT_EQ(FormatUtcSeconds(kStart), "2025-12-15T09:45:00Z");
  EXPECT_EQ(FormatUtcMillis(kStart), "2025-12-15T09:45:00.000Z");
  // 7999 microseconds is 7.999 ms and prints as .007, so milliseconds are truncated as well.
  EXPECT_EQ(FormatUtcMillis(kStart + microseconds(7999)), "2025-12-15T09:45:00.007Z");
  EXPECT_EQ(FormatUtcMillis(kStart + milliseconds(59999)), "2025-12-15T09:45:59.999Z");
}

}  // namespace
}  // namespace dash
