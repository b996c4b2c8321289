#include "vidadedav/pkg/dash/mpd.h"

#include <algorithm>
#include <ctime>

#include <fmt/format.h>

namespace dash {

namespace {

// Attribute values come from stream names and codec records.
std::string Escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

void AppendTemplate(std::string& out, const std::string& stream, const MpdTrack& t, std::string_view ext) {
  fmt::format_to(std::back_inserter(out),
                 "      <SegmentTemplate initialization=\"{0}-init.{1}\" media=\"{0}-$Number$.{1}\" "
                 "startNumber=\"{2}\" timescale=\"1000\">\n        <SegmentTimeline>\n",
                 stream, ext, t.listed.front().id);
  for (const Segment& s : t.listed) {
    fmt::format_to(std::back_inserter(out), "          <S t=\"{}\" d=\"{}\"/>\n", s.startDts,
                   static_cast<int64_t>(s.duration));
  }
  out += "        </SegmentTimeline>\n      </SegmentTemplate>\n";
}

}  // namespace

std::string AddQueryToTemplates(std::string_view mpd, std::string_view rawQuery) {
  if (rawQuery.empty()) return std::string(mpd);
  // A '$' would open a template identifier: "$$" stands for it.
  std::string dollars;
  for (char ch : rawQuery) dollars += ch == '$' ? std::string("$$") : std::string(1, ch);
  const std::string query = Escape(dollars);
  std::string out;
  out.reserve(mpd.size() + 4 * (query.size() + 1));
  size_t at = 0;
  while (true) {
    // The template's two addresses: initialization="..." and media="...".
    size_t init = mpd.find(" initialization=\"", at), media = mpd.find(" media=\"", at);
    size_t attr = std::min(init, media);
    if (attr == std::string_view::npos) break;
    size_t open = mpd.find('"', attr) + 1;
    size_t close = mpd.find('"', open);
    if (close == std::string_view::npos) break;
    std::string_view value = mpd.substr(open, close - open);
    out.append(mpd.substr(at, close - at));
    out += value.find('?') == std::string_view::npos ? "?" : "&amp;";
    out += query;
    at = close;
  }
  out.append(mpd.substr(at));
  return out;
}

std::string FormatUtcSeconds(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

std::string FormatUtcMillis(std::chrono::system_clock::time_point t) {
  auto ms = std::chrono::floor<std::chrono::milliseconds>(t);
  auto s = std::chrono::floor<std::chrono::seconds>(ms);
  std::string out = FormatUtcSeconds(s);
  out.insert(out.size() - 1, fmt::format(".{:03}", (ms - s).count()));
  return out;
}

std::string BuildMpd(const MpdInfo& info) {
  const std::string stream = Escape(info.streamName);
  std::string out;
  out.reserve(1024 + 40 * (info.video.listed.size() + info.audio.listed.size()));
  auto o = std::back_inserter(out);
  out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  fmt::format_to(o,
                 "<MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\" profiles=\"urn:mpeg:dash:profile:isoff-live:2011\" "
                 "type=\"dynamic\" minBufferTime=\"PT{}S\" availabilityStartTime=\"{}\" minimumUpdatePeriod=\"PT{}S\" "
                 "publishTime=\"{}\" timeShiftBufferDepth=\"PT{}S\">\n",
                 info.minBufferTimeSec, FormatUtcSeconds(info.availabilityStartTime), info.minimumUpdatePeriodSec,
                 FormatUtcSeconds(info.publishTime), info.timeShiftBufferDepthSec);
  fmt::format_to(o, "  <BaseURL>{}/</BaseURL>\n  <Period start=\"PT0S\">\n", stream);
  if (!info.video.listed.empty()) {
    out += "    <AdaptationSet id=\"video\" mimeType=\"video/mp4\" scanType=\"progressive\" "
           "segmentAlignment=\"true\" startWithSAP=\"1\">\n";
    AppendTemplate(out, stream, info.video, "m4v");
    fmt::format_to(o,
                   "      <Representation id=\"video\" bandwidth=\"800000\" codecs=\"{}\" frameRate=\"{}\" "
                   "width=\"{}\" height=\"{}\"/>\n    </AdaptationSet>\n",
                   Escape(info.video.codecs), info.frameRate, info.width, info.height);
  }
  if (!info.audio.listed.empty()) {
    out += "    <AdaptationSet id=\"audio\" lang=\"\" mimeType=\"audio/mp4\" segmentAlignment=\"true\" "
           "startWithSAP=\"1\">\n";
    AppendTemplate(out, stream, info.audio, "m4a");
    fmt::format_to(o,
                   "      <Representation id=\"audio\" audioSamplingRate=\"{}\" bandwidth=\"48000\" codecs=\"{}\"/>\n"
                   "    </AdaptationSet>\n",
                   info.audioSamplingRate, Escape(info.audio.codecs));
  }
  out += "  </Period>\n";
  // After the Periods, where the schema places it.
  fmt::format_to(o, "  <UTCTiming schemeIdUri=\"{}\" value=\"{}\"/>\n</MPD>\n", kUtcTimingScheme, kUtcTimingName);
  return out;
}

}  // namespace dash
